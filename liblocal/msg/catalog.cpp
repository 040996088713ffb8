// Message catalogs, the catalog configuration file and translation.
//
// The table of catalogs is built once by catalog_init on the main thread and
// only read afterwards; the catalog text ring is the one piece of state that
// changes at run time, its index moving by one atomic step. Paths and the
// environment are used in the local code set as the system hands them over,
// so start-up does not go through the code-set converters.
#include "kbcatalog.h"

#include <dirent.h>
#include <langinfo.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kbattrlist.h"
#include "kbenv.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "kbvallist.h"
#include "msgrender.h"

namespace {

constexpr size_t kPathSize = 12288;
constexpr size_t kLocaleSize = 100;  // locale names keep at most 99 characters
constexpr size_t kLineSize = 1024;
// The table grows by this many rows at a time: capacity goes 0, 10, 20, and the first ten rows
// include row 0.
constexpr int kRowStep = 10;
constexpr const char kProductDir[] = "/opt/qdx/";
constexpr const char kDefaultFile[] = "varonl.cat";
constexpr const char kDefaultLocale[] = "en";

// One catalog of the table.
struct msgcat_entry {
  // MSGCAT_NO_CATD while no catalog is open for the row; msgcat_open_all uses that mark to decide
  // which rows to open again.
  nl_catd catd;
  char *name;          // locale directory name; NULL for a free row
  int setcount;        // messages per set; 0 means the default
  char *yolgmt;        // QDXYOLGMT value
  char *version;       // version word of the identification line
  int enabled;         // lookups use enabled rows only
  // Filled from the "dir" lines of configcat. A scanned row without such a line keeps an empty
  // list, so it can be found by its name but not by a locale.
  vallist_t *aliases;  // locale names selecting the row, descending, case ignored
};

// Row 0 is the built-in English; rows 1 and up come from the directory scan. Growing the table
// replaces the block, so no pointer or reference to a row may be kept across msgcat_table_grow.
msgcat_entry *g_rows = nullptr;
int g_row_count = 0;  // rows in use (row 0 included)
int g_row_capacity = 0;

attrlist_t *g_modules = nullptr;  // module -> its catalog locales
// g_current points into the text of these nodes, so a node must stay alive once its name has been
// made current.
vallist_t *g_interned = nullptr;  // current-locale names handed out

// Ends in "/" when usable, because msgcat_path joins directory and locale without adding a
// separator between them.
char g_dir[kPathSize];
// While this is false the scan does nothing, relative locales open no catalog and
// msgcat_locale_file finds no file.
bool g_dir_usable = false;
char g_file[kPathSize];
char g_locale_name[kLocaleSize];     // LC_MESSAGES of the environment
char g_process_locale[kLocaleSize];  // setlocale's result for catalog_init's locale
char g_canonical[kLocaleSize];
// Holds the result of msgcat_locale_file; the next call overwrites it, so a caller that needs the
// path longer has to copy it.
char g_locale_file[kPathSize];
char g_hdr_yolgmt[20];
char g_hdr_version[40];

std::atomic<int> g_initialised{0};
// Switches lookups on and off. It is separate from the open catalogs: msgcat_close without a
// locale clears it, msgcat_open_all sets it, and catalog_disable leaves the catalogs open.
std::atomic<int> g_translate{1};
// NULL until first_init has run; msg_translate then hands back its own text when it is given no
// locale.
std::atomic<const char *> g_current{nullptr};

// ---- catalog text ring ------------------------------------------------------

// The index moves with one atomic step, so lookups on many threads do not
// queue behind a lock; each still gets the next buffer in turn.
char g_ring[MSGCAT_RING_COUNT][MSGCAT_TEXT_SIZE];
// The counter itself just runs on; its remainder by MSGCAT_RING_COUNT picks the buffer. A text
// from the ring is overwritten after MSGCAT_RING_COUNT further requests, counted over all threads
// together.
std::atomic<uint64_t> g_ring_next{0};

// The next ring buffer; the caller owns it until the ring comes round.
char *msgcat_ring_next() { return g_ring[g_ring_next.fetch_add(1, std::memory_order_relaxed) % MSGCAT_RING_COUNT]; }

// A message that is not in the catalog comes back as an empty string, which is what the header
// readers test for.
char *msgcat_get_default(nl_catd catd, int set, int message) { return msgcat_get(catd, set, message, ""); }

// ---- small text helpers -----------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Includes the NUL, so a word scan stops at the end of the string at the latest. Newline and
// carriage return end a word but are not blanks, so the skipping of blanks halts at the line end
// too.
bool ends_word(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char *cfg_skip_blanks(const char *p) {
  while (is_blank(*p)) ++p;
  return p;
}

const char *cfg_skip_word(const char *p) {
  while (!ends_word(*p)) ++p;
  return p;
}

// Copies the locale name cut at its last "." into buf (at most size - 1 bytes).
void locale_strip_codeset(const char *locale, char *buf, size_t size) {
  // "de_DE.UTF-8" becomes "de_DE"; a name without a dot is copied whole. size must be at least 1,
  // since size - 1 is the room for the text.
  std::string_view name(locale);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  const size_t n = std::min(name.size(), size - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
}

bool is_c_locale(const char *locale) { return std::strcmp(locale, "C") == 0; }

// ---- value lists kept in descending order, case ignored ---------------------

int cfg_name_compare(const char *a, const char *b) { return -strcasecmp(a, b); }

// Returns 1 when the name was added and 0 when it was there already in any letter case. With "fr",
// "de" in the list, adding "es" passes "fr" (negative result), stops at "de" (positive result) and
// gives "fr", "es", "de".
int cfg_sorted_add(vallist_t **list, const char *name) {
  // link is the address of the pointer to change, so an insertion at the head needs no case of its
  // own.
  vallist_t **link = list;
  while (*link != nullptr) {
    const int c = cfg_name_compare((*link)->text, name);
    if (c == 0) return 0;
    if (c > 0) break;
    link = &(*link)->next;
  }
  vallist_t *node = vallist_new(name);
  node->next = *link;
  *link = node;
  return 1;
}

// Adds each word of text (up to a newline) to the list.
void cfg_add_words(vallist_t **list, const char *text) {
  char word[kLineSize];
  // Blanks are skipped before each test, so trailing blanks do not produce an empty word; a text
  // of blanks alone adds nothing.
  for (const char *p = cfg_skip_blanks(text); !ends_word(*p);) {
    const char *end = cfg_skip_word(p);
    const size_t n = std::min(static_cast<size_t>(end - p), sizeof word - 1);
    std::memcpy(word, p, n);
    word[n] = '\0';
    cfg_sorted_add(list, word);
    p = cfg_skip_blanks(end);
  }
}

bool aliases_hold(const vallist_t *list, const char *name) {
  for (; list != nullptr; list = list->next)
    if (strcasecmp(list->text, name) == 0) return true;
  return false;
}

// ---- the table --------------------------------------------------------------

void msgcat_table_grow() {
  const int capacity = g_row_capacity + kRowStep;
  auto *rows = static_cast<msgcat_entry *>(xcalloc(static_cast<size_t>(capacity), sizeof(msgcat_entry)));
  // The byte copy hands the strings, lists and catalog descriptors over to the new block. Only the
  // old block is freed below, not what its rows point to.
  if (g_rows != nullptr) std::memcpy(rows, g_rows, sizeof(msgcat_entry) * static_cast<size_t>(g_row_capacity));
  for (int i = g_row_capacity; i < capacity; ++i) rows[i].catd = MSGCAT_NO_CATD;
  std::free(g_rows);
  g_rows = rows;
  g_row_capacity = capacity;
}

// A NULL name keeps the present one. The descriptor is replaced without closing the old one, so a
// caller must not use this on a row whose catalog is open.
void msgcat_row_set(int row, const char *name, nl_catd catd) {
  if (name != nullptr) {
    std::free(g_rows[row].name);
    g_rows[row].name = xstrdup(name);
  }
  g_rows[row].catd = catd;
}

// Must run before the scan, which appends its rows after row 0. The texts are allocated copies, so
// the code that frees and replaces a row's fields works for this row as well.
void msgcat_table_init() {
  msgcat_table_grow();
  msgcat_entry &en = g_rows[0];
  msgcat_row_set(0, kDefaultLocale, MSGCAT_NO_CATD);
  en.enabled = 1;
  en.setcount = 0;
  en.yolgmt = xstrdup("01010700");
  en.version = xstrdup("1.1");
  en.aliases = vallist_new(kDefaultLocale);
  g_row_count = 1;
}

// A count of 0, left by a missing or malformed header, and a row outside the table both give the
// default.
int msgcat_row_setcount(int row) {
  const int n = row >= 0 && row < g_row_count ? g_rows[row].setcount : 0;
  return n > 0 ? n : MSGCAT_DEFAULT_SETCOUNT;
}

// Starts at row 1, so selecting a module does not touch the built-in English.
void msgcat_disable_all_rows() {
  for (int i = 1; i < g_row_count; ++i) g_rows[i].enabled = 0;
}

// Enables the row of each name; the names without a row come back as a new list.
vallist_t *msgcat_enable_locales(const vallist_t *list) {
  // The caller owns this list and has to free it, even where it has no interest in the names.
  vallist_t *missing = nullptr;
  for (; list != nullptr; list = list->next) {
    const int row = msgcat_row_by_name(list->text);
    if (row < g_row_count)
      g_rows[row].enabled = 1;
    else
      vallist_add(&missing, list->text);
  }
  return missing;
}

// With a NULL list every row from 1 on ends up disabled.
void msgcat_enable_only(const vallist_t *list) {
  msgcat_disable_all_rows();
  vallist_free(msgcat_enable_locales(list));
}

// A locale that selects no row makes "en" current instead of leaving the previous choice in force.
void msgcat_set_current_locale(const char *locale) {
  if (locale == nullptr || msgcat_row_by_locale(locale) >= g_row_count) {
    g_current.store(kDefaultLocale, std::memory_order_relaxed);
    return;
  }
  // The name is kept as given, code set included, and not replaced by the row's name. A locale
  // selected before reuses its node, so switching back and forth does not lengthen the list.
  vallist_t *node = vallist_find_exact(g_interned, locale);
  if (node == nullptr) node = vallist_prepend(&g_interned, locale);
  g_current.store(node->text, std::memory_order_relaxed);
}

// ---- paths and locale -------------------------------------------------------

// dir + locale + "/" (for a non-empty locale) + file; NULL when a part is
// missing or the path does not fit.
char *msgcat_path(const char *dir, const char *locale, const char *file, char *buf, size_t size) {
  if (dir == nullptr || locale == nullptr || file == nullptr) return nullptr;
  // The copy routines return the length they needed, so a result of size or more means the text
  // was cut. The fits flag carries one cut through all later steps. "/a/", "de" and "x.cat" give
  // "/a/de/x.cat"; an empty file gives "/a/de/".
  bool fits = kb_strlcpy(buf, dir, size) < size;
  fits = kb_strlcat(buf, locale, size) < size && fits;
  if (locale[0] != '\0') fits = kb_strlcat(buf, "/", size) < size && fits;
  fits = kb_strlcat(buf, file, size) < size && fits;
  return fits ? buf : nullptr;
}

int path_is_absolute(const char *path) { return path != nullptr && path[0] == '/'; }

// An absolute locale takes the place of the catalog directory: "/x/de" leads to "/x/de/" plus the
// file name. A path that cannot be built counts as a catalog that cannot be opened.
nl_catd msgcat_open(const char *locale, const char *file) {
  char path[kPathSize];
  const char *p = path_is_absolute(locale)
                      ? msgcat_path("", locale, file, path, sizeof path)
                      : msgcat_path(g_dir_usable ? g_dir : nullptr, locale, file, path, sizeof path);
  if (p == nullptr) return MSGCAT_NO_CATD;
  // The path contains a slash, so catopen takes it as it is and does not search NLSPATH.
  return catopen(p, 0);
}

void msgcat_close_catd(nl_catd catd) {
  if (catd != MSGCAT_NO_CATD) catclose(catd);
}

void msgcat_name_from_env() {
  const char *name = kb_getenv_raw("QDXCATALOGNAME");
  kb_strlcpy(g_file, name ? name : kDefaultFile, sizeof g_file);
}

void msgcat_dir_init(const char *fallback) {
  const char *dir = kb_getenv_raw("QDXCATALOGDIR");
  if (dir == nullptr) dir = fallback;
  size_t n = kb_strlcpy(g_dir, dir, sizeof g_dir);
  if (n == 0 || g_dir[n - 1] != '/') n = kb_strlcat(g_dir, "/", sizeof g_dir);
  // A directory that does not fit is not cut into another one.
  g_dir_usable = n < sizeof g_dir;
}

// LC_MESSAGES from the environment after all categories were set from it.
const char *env_messages_locale() {
  // This can fail as a whole when a single category names an unknown locale; asking for
  // LC_MESSAGES alone afterwards can still succeed. The string returned belongs to setlocale and
  // may change with its next call, so callers copy it at once.
  setlocale(LC_ALL, "");
  return setlocale(LC_MESSAGES, "");
}

void msgcat_paths_init() {
  msgcat_name_from_env();
  msgcat_dir_init(kProductDir);
  const char *name = env_messages_locale();
  kb_strlcpy(g_locale_name, name ? name : kDefaultLocale, sizeof g_locale_name);
}

void msgcat_paths_init_ctx(const char *) { msgcat_paths_init(); }

// NULL or an empty name means the environment; passed on as it is, NULL would only query the
// locale. When setlocale refuses the name, "en" is returned although the process locale has not
// changed.
const char *msgcat_setlocale(const char *locale) {
  const char *result = (locale == nullptr || locale[0] == '\0') ? env_messages_locale() : setlocale(LC_ALL, locale);
  return result ? result : kDefaultLocale;
}

// ---- catalog headers --------------------------------------------------------

// The word after `key` at the start of text (up to size - 1 characters, no
// white space) cut at its last colon; false when the key is missing.
bool header_word(const char *text, const char *key, char *out, size_t size) {
  // Emptied first, so that out is a valid string on every return, also when the key is missing.
  out[0] = '\0';
  const size_t klen = std::strlen(key);
  if (text == nullptr || std::strncmp(text, key, klen) != 0) return false;
  const char *p = text + klen;
  size_t n = 0;
  while (p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n])) && n < size - 1) ++n;
  std::string_view word(p, n);
  const size_t colon = word.rfind(':');
  // A word without a colon still counts as found but leaves out empty. With the key
  // "QDXSETCOUNT:", the text "QDXSETCOUNT:500:" gives "500" and "QDXSETCOUNT:500" gives "". A word
  // so long that its colon lies beyond size - 1 characters is treated the same way.
  if (colon == std::string_view::npos) return true;
  std::memcpy(out, p, colon);
  out[colon] = '\0';
  return true;
}

// Returns 0 for a header that is missing, not a number, not positive or beyond the range of int;
// the callers turn 0 into the default count.
int parse_setcount(const char *text) {
  char word[20];
  if (!header_word(text, "QDXSETCOUNT:", word, sizeof word) || word[0] == '\0') return 0;
  char *end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an old value
  // would reject a good number.
  errno = 0;
  const long n = std::strtol(word, &end, 10);
  if (errno != 0 || end == word || n <= 0 || n > 0x7fffffffL) return 0;
  return static_cast<int>(n);
}

bool parse_version(const char *text, char *out, size_t size) {
  char name[256];
  char version[40];
  // The widths 255 and 39 leave room for the NUL in name and version. "$Id: x.msg 1.7 rest" gives
  // "1.7"; with fewer than two words after the key, out is left untouched.
  if (text == nullptr || std::sscanf(text, "$Id: %255s %39s", name, version) != 2) return false;
  kb_strlcpy(out, version, size);
  return true;
}

// A text without the key keeps the row's present value, whereas msgcat_read_version replaces its
// value with NULL when parsing fails.
void msgcat_read_yolgmt(int row, const char *text) {
  char word[20];
  if (!header_word(text, "QDXYOLGMT:", word, sizeof word)) return;
  std::free(g_rows[row].yolgmt);
  g_rows[row].yolgmt = xstrdup(word);
}

void msgcat_read_setcount(int row, const char *text) { g_rows[row].setcount = parse_setcount(text); }

void msgcat_read_version(int row, const char *text) {
  char version[40];
  std::free(g_rows[row].version);
  g_rows[row].version = parse_version(text, version, sizeof version) ? xstrdup(version) : nullptr;
}

// ---- directory scan ---------------------------------------------------------

void msgcat_add_locale_dir(const char *dir, const char *name, char *buf, size_t size) {
  // The empty file name yields the directory path with a closing slash. stat follows links, so a
  // link to a directory is accepted too.
  if (msgcat_path(dir, name, "", buf, size) == nullptr) return;
  struct stat sb;
  if (stat(buf, &sb) != 0 || !S_ISDIR(sb.st_mode)) return;
  // Opened before a row is taken, so a directory without a usable catalog leaves no gap in the
  // table.
  const nl_catd catd = msgcat_open(name, g_file);
  if (catd == MSGCAT_NO_CATD) return;
  if (g_row_count == g_row_capacity) msgcat_table_grow();
  const int row = g_row_count++;
  // The header texts are messages 1, 2 and 4 of set 1. An empty one leaves the zeroed field of the
  // new row: no value, or the default set count.
  const char *text = msgcat_get_default(catd, 1, 1);
  if (*text) msgcat_read_yolgmt(row, text);
  text = msgcat_get_default(catd, 1, 2);
  if (*text) msgcat_read_setcount(row, text);
  text = msgcat_get_default(catd, 1, 4);
  if (*text) msgcat_read_version(row, text);
  // The row stays disabled here; lookups ignore it until a module's list or msgcat_row_enable
  // turns it on.
  msgcat_row_set(row, name, catd);
}

void msgcat_scan() {
  if (!g_dir_usable) return;
  DIR *d = opendir(g_dir);
  if (d == nullptr) return;
  char buf[kPathSize];
  while (const dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    msgcat_add_locale_dir(g_dir, e->d_name, buf, sizeof buf);
  }
  closedir(d);
}

void msgcat_sort_rows() {
  if (g_row_count <= 2) return;
  // Row 0 stays in place because lookups count on English being there. The order matters when two
  // rows share an alias: the search by locale takes the first match, so the name later in the
  // alphabet wins. Row numbers obtained before the sort are no longer valid after it.
  std::sort(g_rows + 1, g_rows + g_row_count,
            [](const msgcat_entry &a, const msgcat_entry &b) { return strcasecmp(a.name, b.name) > 0; });
}

// ---- configcat --------------------------------------------------------------

void configcat_dir_line(const char *words) {
  const char *p = cfg_skip_blanks(words);
  const char *end = cfg_skip_word(p);
  if (end == p) return;
  char name[kLineSize];
  const size_t n = std::min(static_cast<size_t>(end - p), sizeof name - 1);
  std::memcpy(name, p, n);
  name[n] = '\0';
  const int row = msgcat_row_by_name(name);
  if (row >= g_row_count) return;
  // Starts behind the directory name, so that name is an alias only if the line repeats it. "dir:
  // de de_DE de_AT" gives row "de" the aliases "de_DE" and "de_AT". Several lines for one
  // directory add up.
  cfg_add_words(&g_rows[row].aliases, end);
}

void configcat_mod_line(const char *words) {
  const char *p = cfg_skip_blanks(words);
  const char *end = cfg_skip_word(p);
  if (end == p) return;
  char module[kLineSize];
  const size_t n = std::min(static_cast<size_t>(end - p), sizeof module - 1);
  std::memcpy(module, p, n);
  module[n] = '\0';
  // The first line for a module that lists a locale wins. A line without locales records nothing,
  // so a later one can still define the module.
  if (attrlist_find(g_modules, module) != nullptr) return;
  vallist_t *locales = nullptr;
  cfg_add_words(&locales, end);
  if (locales != nullptr) attrlist_set_values(&g_modules, module, locales);
}

// Reads configcat; false when it cannot be opened.
bool configcat_read(const char *path) {
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[kLineSize];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const size_t n = std::strlen(line);
    // The rest of an over-long line is not read as a line of its own.
    if (n > 0 && line[n - 1] != '\n' && !std::feof(f)) {
      // An int, because EOF has to stay distinct from every byte value.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    configcat_line(line);
  }
  std::fclose(f);
  return true;
}

void write_stderr(const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t w = write(2, text, left);
    // An interrupted write is repeated with the same rest. Any other error, or a write of zero
    // bytes, gives up, as going on could loop for ever.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    left -= static_cast<size_t>(w);
  }
}

// The order of steps matters: the paths need the environment's locale, the scan needs the table
// and the paths, and configcat needs the scanned rows because its "dir" lines look them up by
// name. The canonical name and the current locale are worked out last, from the aliases read
// there.
void first_init(const char *product, const char *locale) {
  setlocale(LC_ALL, "");
  msgcat_table_init();
  msgcat_paths_init_ctx(product);
  msgcat_scan();

  char path[kPathSize];
  kb_strlcpy(path, kProductDir, sizeof path);
  kb_strlcat(path, "configcat", sizeof path);
  // Without configcat the scanned rows have no aliases, so locales other than English select no
  // row.
  if (configcat_read(path)) {
    msgcat_sort_rows();
  } else if (product != nullptr && std::strcmp(product, "zor") == 0) {
    write_stderr("\n\n!!! File open failed: ");
    write_stderr(path);
    write_stderr("\n!!! UI would not display correctly in Locale for VL resources.\n\n");
  }

  if (const attrlist_t *varonel = attrlist_find(g_modules, "varonel"))
    vallist_free(msgcat_enable_locales(varonel->values));

  kb_strlcpy(g_process_locale, msgcat_setlocale(locale), sizeof g_process_locale);
  kb_strlcpy(g_canonical, msgcat_canonical_locale(g_locale_name), sizeof g_canonical);

  g_initialised.store(1, std::memory_order_relaxed);
  g_current.store(kDefaultLocale, std::memory_order_relaxed);
  // Only the first two letters count, so "en_GB" stays at "en". "C" does pass this test, selects
  // row 0 and becomes current under its own name; msg_translate treats it as English.
  if (strncasecmp(g_locale_name, kDefaultLocale, 2) != 0) msgcat_set_current_locale(g_locale_name);
  g_translate.store(1, std::memory_order_relaxed);
}

// Locales whose messages are the built-in English formats.
bool locale_is_english(const char *locale) {
  // "en" and "en_GB" are not listed and go through the lookup, which ends at row 0 without a
  // catalog and gives the same English text.
  static const char *const english[] = {"C", "en_US", "en_US.UTF-8", "en_US.utf8"};
  for (const char *e : english)
    if (strcasecmp(locale, e) == 0) return true;
  return std::strstr(locale, "English") != nullptr;
}

}  // namespace

// ---- set-up and switches ------------------------------------------------------

int catalog_init(const char *product, const char *locale) {
  // The first call returns 0 after the full set-up. Later calls ignore both arguments: they reopen
  // the catalogs and return 1, or return 0 and leave everything alone while translation is off.
  // Aliases, enabled flags and header values are not read again.
  if (!g_initialised.load(std::memory_order_relaxed)) {
    first_init(product, locale);
    return 0;
  }
  if (g_translate.load(std::memory_order_relaxed)) {
    msgcat_close(nullptr);
    msgcat_open_all();
  }
  return g_translate.load(std::memory_order_relaxed);
}

int catalog_initialised() { return g_initialised.load(std::memory_order_relaxed); }

void catalog_select_module(const char *module) {
  if (!catalog_initialised()) return;
  const attrlist_t *mod = module ? attrlist_find(g_modules, module) : nullptr;
  // An unknown module, or NULL, leaves no translated catalog enabled.
  msgcat_enable_only(mod ? mod->values : nullptr);
}

void catalog_disable() { g_translate.store(0, std::memory_order_relaxed); }
// Does not open anything: after msgcat_close without a locale, msgcat_open_all is needed before
// lookups find text again.
void catalog_enable() { g_translate.store(1, std::memory_order_relaxed); }

// ---- lookups ------------------------------------------------------------------

const char *msgcat_lookup(const char *locale, int msgid, const char *text) {
  // Here and without a catalog the caller's own pointer comes back; otherwise the result is a ring
  // buffer, even when the message is missing and the buffer holds a copy of text.
  if (msgid <= 0 || !g_translate.load(std::memory_order_relaxed)) return text;
  int count = 0;
  const nl_catd catd = msgcat_catd_for_locale(locale, &count);
  if (catd == MSGCAT_NO_CATD) return text;
  int set;
  int message;
  msgcat_split_msgid(msgid, count, &set, &message);
  return msgcat_get(catd, set, message, text);
}

const char *msg_current_locale() { return g_current.load(std::memory_order_relaxed); }

nl_catd msgcat_catd_for_locale(const char *locale, int *count) {
  if (!catalog_initialised()) return MSGCAT_NO_CATD;
  const int row = msgcat_row_by_locale(locale);
  // The row number g_row_count stands for "not found" and must be ruled out before the row is
  // read. count is written only when a catalog is returned.
  if (row >= g_row_count || !g_rows[row].enabled || g_rows[row].catd == MSGCAT_NO_CATD) return MSGCAT_NO_CATD;
  if (count) *count = msgcat_row_setcount(row);
  return g_rows[row].catd;
}

int msgcat_row_by_locale(const char *locale) {
  // Any name beginning with lower-case "en" is row 0, whatever follows it.
  if (locale == nullptr || is_c_locale(locale) || std::strncmp(locale, "en", 2) == 0) return 0;
  char name[kLocaleSize];
  locale_strip_codeset(locale, name, sizeof name);
  for (int i = 1; i < g_row_count; ++i)
    if (aliases_hold(g_rows[i].aliases, name)) return i;
  return g_row_count;
}

// Compares directory names exactly, with letter case, and keeps a code set suffix;
// msgcat_row_by_locale is the search that strips it and ignores case.
int msgcat_row_by_name(const char *name) {
  if (name == nullptr || is_c_locale(name) || std::strcmp(name, kDefaultLocale) == 0) return 0;
  for (int i = 1; i < g_row_count; ++i)
    if (g_rows[i].name != nullptr && std::strcmp(g_rows[i].name, name) == 0) return i;
  return g_row_count;
}

const char *msgcat_canonical_locale(const char *locale) {
  // Looser than msgcat_row_by_locale: "en" matches in any case, and "PO" brings in "POSIX" along
  // with every other name that begins so.
  if (locale == nullptr || is_c_locale(locale) || strncasecmp(locale, "en", 2) == 0 ||
      strncasecmp(locale, "PO", 2) == 0)
    return kDefaultLocale;
  char name[kLocaleSize];
  locale_strip_codeset(locale, name, sizeof name);
  for (int i = 1; i < g_row_count; ++i)
    if (aliases_hold(g_rows[i].aliases, name)) return g_rows[i].name;
  return kDefaultLocale;
}

void msgcat_split_msgid(int msgid, int count, int *set, int *message) {
  if (count <= 0) count = MSGCAT_DEFAULT_SETCOUNT;
  // Message numbers start at 1, hence the shift before dividing and the 1 added after. With a
  // count of 1000, msgid 1000 is set 1, message 1000; 1001 is set 2, message 1; 2393 is set 3,
  // message 393. msgid must be positive, which msgcat_lookup checks.
  const int index = msgid - 1;
  if (set) *set = index / count + 1;
  if (message) *message = index % count + 1;
}

char *msgcat_get(nl_catd catd, int set, int message, const char *text) {
  char *buf = msgcat_ring_next();
  // catgets may set errno for a missing message; restoring it lets a caller fetch an error text
  // without losing the error it is about to report.
  const int saved = errno;
  const char *found = catd != MSGCAT_NO_CATD ? catgets(catd, set, message, text) : text;
  kb_strlcpy(buf, found ? found : "", MSGCAT_TEXT_SIZE);
  errno = saved;
  return buf;
}

const char *msgcat_locale_file(const char *locale, const char *file) {
  if (!g_dir_usable) return nullptr;
  struct stat sb;
  const char *p = msgcat_path(g_dir, msgcat_canonical_locale(locale), file, g_locale_file, sizeof g_locale_file);
  // The file has to exist, not just the path fit; otherwise the English directory is tried, and
  // NULL means that neither has it.
  if (p != nullptr && stat(p, &sb) == 0) return p;
  p = msgcat_path(g_dir, kDefaultLocale, file, g_locale_file, sizeof g_locale_file);
  if (p != nullptr && stat(p, &sb) == 0) return p;
  return nullptr;
}

// Uses the same ring as the lookups, so the result has the same short life; NULL parts count as
// empty and a long result is cut.
char *msgcat_concat3(const char *a, const char *b, const char *c) {
  char *buf = msgcat_ring_next();
  kb_strlcpy(buf, a ? a : "", MSGCAT_TEXT_SIZE);
  kb_strlcat(buf, b ? b : "", MSGCAT_TEXT_SIZE);
  kb_strlcat(buf, c ? c : "", MSGCAT_TEXT_SIZE);
  return buf;
}

// High 1 and low 5 give 0x08010005. low has to fit in 16 bits, as a larger value would carry into
// the high half.
unsigned int msgcat_key(unsigned int high, unsigned int low) { return ((high | 0x800u) << 16) + low; }

// ---- state ----------------------------------------------------------------------

const char *msgcat_dir() { return g_dir; }
const char *msgcat_file_name() { return g_file; }
const char *msgcat_canonical() { return g_canonical; }
const char *msgcat_default_locale() { return kDefaultLocale; }
const char *msgcat_process_locale() { return g_process_locale; }

// Finds disabled rows too, unlike msgcat_catd_for_locale.
nl_catd msgcat_catd_by_name(const char *name) {
  const int row = msgcat_row_by_name(name);
  return row < g_row_count ? g_rows[row].catd : MSGCAT_NO_CATD;
}

const char *msgcat_yolgmt_by_name(const char *name) {
  const int row = msgcat_row_by_name(name);
  return row < g_row_count ? g_rows[row].yolgmt : nullptr;
}

const char *msgcat_version_by_name(const char *name) {
  const int row = msgcat_row_by_name(name);
  return row < g_row_count ? g_rows[row].version : nullptr;
}

// Reads the header from the catalog itself, so it also works for a descriptor that is not in the
// table.
int msgcat_catd_setcount(nl_catd catd) {
  const int n = parse_setcount(msgcat_get_default(catd, 1, 2));
  return n > 0 ? n : MSGCAT_DEFAULT_SETCOUNT;
}

// The result lives in one shared buffer until the next call, and is empty when the header is
// missing.
const char *msgcat_catd_yolgmt(nl_catd catd) {
  header_word(msgcat_get_default(catd, 1, 1), "QDXYOLGMT:", g_hdr_yolgmt, sizeof g_hdr_yolgmt);
  return g_hdr_yolgmt;
}

const char *msgcat_catd_version(nl_catd catd) {
  // parse_version leaves its output alone on failure, so without the clearing the version of an
  // earlier catalog would be returned.
  if (!parse_version(msgcat_get_default(catd, 1, 4), g_hdr_version, sizeof g_hdr_version)) g_hdr_version[0] = '\0';
  return g_hdr_version;
}

// ---- rows and configuration lines -------------------------------------------------

void msgcat_close(const char *locale) {
  if (locale != nullptr) {
    int row = msgcat_row_by_name(locale);
    // The directory name is tried first, then the aliases, so both "de" and "de_DE.UTF-8" can name
    // the same catalog.
    if (row >= g_row_count) row = msgcat_row_by_locale(locale);
    if (row < g_row_count) {
      msgcat_close_catd(g_rows[row].catd);
      // The mark keeps a second close from touching the descriptor again and lets msgcat_open_all
      // reopen the row. Closing one locale leaves translation switched on.
      g_rows[row].catd = MSGCAT_NO_CATD;
    }
    return;
  }
  g_translate.store(0, std::memory_order_relaxed);
  for (int i = 0; i < g_row_count; ++i) {
    msgcat_close_catd(g_rows[i].catd);
    g_rows[i].catd = MSGCAT_NO_CATD;
  }
}

void msgcat_open_all() {
  // Row 0 is the built-in English and has no catalog.
  for (int i = 1; i < g_row_count; ++i)
    if (g_rows[i].name != nullptr && g_rows[i].catd == MSGCAT_NO_CATD)
      g_rows[i].catd = msgcat_open(g_rows[i].name, g_file);
  // Set even if some catalogs could not be opened; lookups in those rows return the caller's text.
  g_translate.store(1, std::memory_order_relaxed);
}

int msgcat_row_enabled(int row) { return row >= 0 && row < g_row_count ? g_rows[row].enabled : 0; }

void msgcat_row_enable(int row, int enabled) {
  if (row >= 0 && row < g_row_count) g_rows[row].enabled = enabled ? 1 : 0;
}

void configcat_line(const char *text) {
  // Without a table there are no rows for a line to refer to, so lines given before the set-up are
  // dropped.
  if (text == nullptr || g_row_count == 0) return;
  char line[kLineSize];
  kb_strlcpy(line, text, sizeof line);
  // Comments are cut before the colon is looked for, so a colon inside a comment does not make a
  // line valid. The work is done on a copy, leaving the caller's text whole.
  if (char *hash = std::strchr(line, '#')) *hash = '\0';
  char *colon = std::strchr(line, ':');
  if (colon == nullptr) return;
  if (std::strncmp(line, "dir", 3) == 0)
    configcat_dir_line(colon + 1);
  else if (std::strncmp(line, "mod", 3) == 0)
    configcat_mod_line(colon + 1);
}

// ---- translation ----------------------------------------------------------------

const char *msg_translate(int msgid, const char *locale, const char *text) {
  if (text == nullptr || msgid <= 0) return text;
  if (locale == nullptr) locale = msg_current_locale();
  if (locale == nullptr || locale_is_english(locale)) return text;
  const char *translated = msgcat_lookup(locale, msgid, text);
  // The pointer test is not enough, because a missing message comes back as a copy of text in a
  // ring buffer; equal contents therefore also count as untranslated.
  if (translated == nullptr || translated == text || std::strcmp(translated, text) == 0) return text;
  // Catalog text never becomes a format that reads its arguments differently.
  return format_same_args(text, translated) ? translated : text;
}

// ---- answers typed by a user ------------------------------------------------------

namespace {

struct answer {
  int msgid;
  const char *english;
};

// Each answer is listed with and without the newline because answer_equals compares whole strings,
// so a line as read by fgets matches as well as a stripped one.
constexpr answer kNo[] = {{191061, "n\n"}, {191062, "N\n"}, {191063, "no\n"}, {191064, "NO\n"}, {191065, "No\n"},
                          {422, "n"},      {423, "N"},      {7737, "no"},     {39890, "NO"},    {2393, "No"}};
constexpr answer kYes[] = {{191066, "y\n"}, {191068, "Y\n"}, {191067, "yes\n"}, {191069, "Yes\n"}, {191070, "YES\n"},
                           {428, "y"},      {429, "Y"},      {7736, "yes"},     {2392, "Yes"},     {39889, "YES"}};
// Compared as prefixes by answer_begins, so no forms with a newline are needed.
constexpr answer kQuit[] = {{424, "q"}, {425, "Q"}};
constexpr answer kRetry[] = {{426, "r"}, {427, "R"}};

template <size_t N>
int answer_equals(const char *text, const answer (&table)[N]) {
  if (text == nullptr) return 0;
  for (const answer &a : table) {
    // The English answer is accepted in every locale, before any translation is looked up.
    if (std::strcmp(text, a.english) == 0) return 1;
    // An empty translation would accept an empty answer; it is not taken.
    const char *t = msg_lookup_copy(a.msgid, nullptr, a.english, nullptr);
    if (t != nullptr && t[0] != '\0' && std::strcmp(text, t) == 0) return 1;
  }
  return 0;
}

template <size_t N>
int answer_begins(const char *text, const answer (&table)[N]) {
  if (text == nullptr) return 0;
  for (const answer &a : table) {
    // An empty translation would be a prefix of every answer; it is not taken.
    const char *t = msg_lookup_copy(a.msgid, nullptr, a.english, nullptr);
    // Only the start has to match: where the text found for 424 is "q", "quit\n" is accepted, and
    // so is any other answer beginning with "q".
    if (t != nullptr && t[0] != '\0' && std::strncmp(text, t, std::strlen(t)) == 0) return 1;
  }
  return 0;
}

}  // namespace

int answer_is_no(const char *text) { return answer_equals(text, kNo); }
int answer_is_yes(const char *text) { return answer_equals(text, kYes); }
int answer_is_quit(const char *text) { return answer_begins(text, kQuit); }
int answer_is_retry(const char *text) { return answer_begins(text, kRetry); }

// Message 423 is also the "N" of kNo, as 427 and 429 are in kRetry and kYes; the letter and the
// accepted answer must stay on the same number.
char *answer_letter_no() { return msg_catalog_text(423, "N"); }
char *answer_letter_retry() { return msg_catalog_text(427, "R"); }
char *answer_letter_yes() { return msg_catalog_text(429, "Y"); }
