// Message catalogs and the locale.
//
// Translations come from X/Open message catalogs (catopen/catgets), one
// directory per catalog locale under the catalog directory ($QDXCATALOGDIR,
// default "/opt/qdx/"), each holding the catalog file ($QDXCATALOGNAME,
// default "varonl.cat"). catalog_init scans that directory once, reads each
// catalog's header messages (set 1: 1 "QDXYOLGMT:<value>:", 2
// "QDXSETCOUNT:<count>:", 4 "$Id: <name> <version> ..."), applies
// "/opt/qdx/configcat" (dir lines add locale aliases to a catalog, mod lines
// list the catalogs of a module; the module "varonel" is the default) and
// picks the current catalog locale. Row 0 of the catalog table is the
// built-in English "en" without a catalog.
//
// A message id N >= 1 is message (N - 1) % count + 1 of set (N - 1) / count
// + 1, count being the catalog's set count (10000 unless its header says
// otherwise).
//
// Lookups return texts from one process-wide ring of 200 x 6144 bytes shared
// by all threads: a text stays valid until 200 further lookups have been made
// in the process. Callers copy what they keep.
//
// The table, module lists and locale state are written by catalog_init and
// catalog_select_module (start-up, main thread) and only read afterwards.
#pragma once

#include <nl_types.h>

#include <cstddef>

// Sizes of the catalog text ring.
constexpr int MSGCAT_RING_COUNT = 200;
constexpr size_t MSGCAT_TEXT_SIZE = 6144;
// Messages per set when a catalog does not declare its own count.
constexpr int MSGCAT_DEFAULT_SETCOUNT = 10000;
// Descriptor value of "no catalog".
#define MSGCAT_NO_CATD (reinterpret_cast<nl_catd>(-1))

// ---- set-up and switches ---------------------------------------------------

// First call: sets the locale from the environment, scans the catalog
// directory, reads configcat, enables the catalogs of the module "varonel",
// sets the process and current catalog locales; 0. `locale` (NULL or empty:
// the environment's) is the locale whose setlocale result
// msgcat_process_locale reports. Later calls (after fork or setsid) close
// and reopen every catalog when translation is on and return the translation
// flag (1 on, 0 off).
int catalog_init(const char *product, const char *locale);
// 1 once catalog_init has run (the code-set converters then take the locale
// as it stands instead of setting it from the environment).
int catalog_initialised();
// Disables every catalog but row 0, then enables those configcat lists for
// `module` (none when it is not listed).
void catalog_select_module(const char *module);
// Translation off / on. While off, msgcat_lookup returns its default.
void catalog_disable();
void catalog_enable();

// ---- lookups ---------------------------------------------------------------

// The catalog text of msgid in `locale` (copied into the ring), or `text`
// itself when msgid <= 0, translation is off, or the locale has no enabled
// catalog. errno is preserved.
const char *msgcat_lookup(const char *locale, int msgid, const char *text);
// The current catalog locale; NULL before catalog_init.
const char *msg_current_locale();
// The enabled catalog of `locale` and its set count (10000 when undeclared),
// or MSGCAT_NO_CATD (count untouched). MSGCAT_NO_CATD before catalog_init.
nl_catd msgcat_catd_for_locale(const char *locale, int *count);
// Row of a locale: 0 for NULL, "C" and names beginning "en"; otherwise the
// first row from 1 whose aliases hold the name cut at its last "." (case
// ignored); the row count when none does.
int msgcat_row_by_locale(const char *locale);
// Row of a catalog directory name: 0 for NULL, "C" and "en"; otherwise the
// first row from 1 with exactly that name; the row count when none.
int msgcat_row_by_name(const char *name);
// "en" for NULL, "C" and names beginning "en" or "PO" (case ignored);
// otherwise the name of the catalog whose aliases hold the locale cut at its
// last "."; "en" when there is none.
const char *msgcat_canonical_locale(const char *locale);
// Set and message number of msgid; a count <= 0 means 10000.
void msgcat_split_msgid(int msgid, int count, int *set, int *message);
// The next ring buffer holding catgets(catd, set, message, text) (or `text`,
// NULL: ""), cut to 6143 bytes. errno is preserved.
char *msgcat_get(nl_catd catd, int set, int message, const char *text);
// catalog directory + canonical locale + "/" + file when that exists, else
// the same under "en", else NULL. One process-wide buffer of 12288 bytes.
const char *msgcat_locale_file(const char *locale, const char *file);
// The three texts (NULL: "") joined in the next ring buffer, cut to 6143 bytes.
char *msgcat_concat3(const char *a, const char *b, const char *c);
// ((high | 0x800) << 16) + low.
unsigned int msgcat_key(unsigned int high, unsigned int low);

// ---- state -----------------------------------------------------------------

const char *msgcat_dir();             // catalog directory, ends with "/"
const char *msgcat_file_name();       // catalog file name
const char *msgcat_canonical();       // canonical locale of the process locale
const char *msgcat_default_locale();  // "en"
const char *msgcat_process_locale();  // setlocale's result for catalog_init's locale
// By catalog directory name; MSGCAT_NO_CATD or NULL for an unknown name.
nl_catd msgcat_catd_by_name(const char *name);
const char *msgcat_yolgmt_by_name(const char *name);
const char *msgcat_version_by_name(const char *name);
// Header readers on an open catalog. The texts are in process-wide buffers.
int msgcat_catd_setcount(nl_catd catd);  // 10000 when missing or <= 0
const char *msgcat_catd_yolgmt(nl_catd catd);
const char *msgcat_catd_version(nl_catd catd);

// ---- rows and configuration lines ------------------------------------------

// With a locale: closes its row's catalog. Without: closes every catalog and
// turns translation off.
void msgcat_close(const char *locale);
// Reopens every named catalog row without a descriptor; translation on.
void msgcat_open_all();
int msgcat_row_enabled(int row);
void msgcat_row_enable(int row, int enabled);
// Applies one configcat line (comment cut; dir and mod lines, others ignored).
void configcat_line(const char *line);

// ---- answers typed by a user -------------------------------------------------

// Each accepts the current locale's translation and the English text.
int answer_is_no(const char *text);     // n, N, no, NO, No, with or without "\n"
int answer_is_yes(const char *text);    // y, Y, yes, Yes, YES, with or without "\n"
int answer_is_quit(const char *text);   // begins with q or Q (as translated)
int answer_is_retry(const char *text);  // begins with r or R (as translated)
// The translated letters N, R and Y (small ring of the thread).
char *answer_letter_no();
char *answer_letter_retry();
char *answer_letter_yes();
