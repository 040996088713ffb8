// Semantic steps of the OIL grammar: value records and their conversion into
// typed values, attributes, objects, messages, constants, inline blocks and
// imports. Every step takes the values it is given (frees them on failure)
// and records its error in the context.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kbstring.h"
#include "kbtsd.h"
#include "oil_internal.h"

namespace {

// oil_collect_attr compares its meta argument with this number; an attribute that arrives with
// another one goes to the ordinary list.
constexpr int TOK_META = 276;
// Type keywords by token number.
constexpr struct {
  int token;
  qe_type_t type;
} keyword_types[] = {
    {277, QE_TYPE_INT},    {278, QE_TYPE_UINT},    {279, QE_TYPE_ULONG},  {280, QE_TYPE_FLOAT},
    {281, QE_TYPE_DOUBLE}, {268, QE_TYPE_BOOLEAN}, {282, QE_TYPE_STRING}, {283, QE_TYPE_OPAQUE},
    {284, QE_TYPE_REF},    {285, QE_TYPE_LIST},    {286, QE_TYPE_TIME},
};

constexpr struct {
  const char *name;
  int language;
} languages[] = {{"any", QE_OIL_LANG_ANY}, {"c", QE_OIL_LANG_C}, {"java", QE_OIL_LANG_JAVA}};

// For a list record, data points to an attribute list, so reading it as characters would be wrong.
// Such a record gives the empty text, which lets error reports call this for records of either
// sort.
const char *text_of(const qe_oil_token_t *t) {
  return t->kind == QE_OIL_TOK_LIST ? "" : static_cast<const char *>(t->data);
}

// Walks the whole declaration list and skips inline blocks. While an import is parsed the
// importer's list is lent to the nested context, so the lookup also sees constants defined before
// the import, and afterwards the importer sees those of the imported file.
qe_oil_const_t *find_const(const qe_oil_ctx_t *ctx, const char *name) {
  for (qe_oil_decl_t *d = ctx->decls; d; d = d->next) {
    if (d->kind != QE_OIL_DECL_CONST) continue;
    auto *c = static_cast<qe_oil_const_t *>(d->data);
    if (strcmp(c->name, name) == 0) return c;
  }
  return nullptr;
}

// Appends at the end by walking from the head, so declarations keep the order in which they were
// read. Takes data, which qe_oil_decl_free later frees according to kind.
void append_decl(qe_oil_ctx_t *ctx, int kind, void *data) {
  auto *node = static_cast<qe_oil_decl_t *>(xcalloc(1, sizeof(qe_oil_decl_t)));
  node->kind = kind;
  node->data = data;
  qe_oil_decl_t **p = &ctx->decls;
  while (*p) p = &(*p)->next;
  *p = node;
}

// A name as written, or the text of the string constant it names; NULL with
// the error recorded for a constant of another kind. Takes name.
char *resolve_name(qe_oil_ctx_t *ctx, char *name) {
  const qe_oil_const_t *c = find_const(ctx, name);
  if (!c) return name;
  // The error is recorded before name is recycled, because qe_oil_set_error copies the token text
  // out of it. The line reported is the one where the constant was defined.
  if (c->value->kind != QE_OIL_TOK_WORD && c->value->kind != QE_OIL_TOK_QSTRING) {
    qe_oil_set_error(ctx, 0, c->value->line, name, "constant is not a string type");
    oil_block_recycle(name);
    return nullptr;
  }
  oil_block_recycle(name);
  // The constant keeps its own text, which belongs to the declaration list, and the caller gets a
  // copy that it may recycle. One lookup is made: a constant whose value is again a word yields
  // that word as it stands.
  const char *text = text_of(c->value);
  return oil_text(text, strlen(text));
}

// ---- Conversions ------------------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal bytes after an optional "0x"; NULL for an odd count, a non-hex
// character or no bytes at all (the writer could not write such a value).
qe_val_t *hex_value(std::string_view text, bool ref) {
  // For "0x1aF0" the prefix goes and "1aF0" remains: four digits, so two bytes, 1 * 16 + 10 = 26
  // and 15 * 16 + 0 = 240. A bare "0x" leaves nothing and is refused by the next check.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() % 2 != 0) return nullptr;
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); i++) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  const int n = static_cast<int>(bytes.size());
  return ref ? qe_val_make_ref_bytes(bytes.data(), n) : qe_val_make_opaque(bytes.data(), n);
}

// The token's text without a leading "+", which std::from_chars does not
// take.
std::string_view number_text(const char *text) {
  std::string_view t(text);
  // "+5" becomes "5", but "+-5" stays whole: stripping its plus would turn a malformed number into
  // a valid -5.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  return t;
}

// strtoll's reading of the whole text in base 10. The scanner has matched
// the digits already, so std::from_chars reads them once; strtoll answers
// what from_chars does not read.
bool whole_long(const char *text, long long *out) {
  const std::string_view t = number_text(text);
  const std::from_chars_result r = std::from_chars(t.data(), t.data() + t.size(), *out);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return true;
  // Digits beyond long long have been recognised as a number already, so strtoll could give no
  // better answer. Other failures and partly read texts fall through to it.
  if (r.ec == std::errc::result_out_of_range) return false;
  errno = 0;
  char *end = nullptr;
  *out = strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// strtod's reading of the whole text in the "C" locale. std::from_chars
// rounds as strtod does; a result that is not a normal number (zero, an
// underflow, an overflow) is left to strtod for its ERANGE.
bool whole_double(const char *text, double *out) {
  const std::string_view t = number_text(text);
  const std::from_chars_result r = std::from_chars(t.data(), t.data() + t.size(), *out);
  // "0.0" reads as zero, which is not a normal number, so strtod reads it again and accepts it
  // without ERANGE. "1e400" overflows here and is refused below by the ERANGE check.
  if (r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isnormal(*out)) return true;
  errno = 0;
  char *end = nullptr;
  const locale_t c = qe_oil_c_locale();
  *out = c ? strtod_l(text, &end, c) : strtod(text, &end);
  return errno != ERANGE && end != text && *end == '\0';
}

qe_val_t *int_value(qe_type_t type, const char *text) {
  switch (type) {
    case QE_TYPE_INT: {
      long long n = 0;
      // whole_long covers the 64-bit range, so the narrower bounds are checked before the cast:
      // 2147483648 passes whole_long but exceeds INT32_MAX and is refused.
      if (!whole_long(text, &n) || n < INT32_MIN || n > INT32_MAX) return nullptr;
      return qe_val_make_int(static_cast<int32_t>(n));
    }
    case QE_TYPE_UINT: {
      errno = 0;
      char *end = nullptr;
      // strtoull accepts a minus sign and wraps the result: "-1" becomes 2^64 - 1, which the
      // comparison with UINT32_MAX refuses, as it does 4294967296. errno is cleared first because
      // strtoull sets it on overflow but leaves it alone on success.
      const unsigned long long n = strtoull(text, &end, 10);
      if (errno != 0 || end == text || *end != '\0' || n > UINT32_MAX) return nullptr;
      return qe_val_make_uint(static_cast<uint32_t>(n));
    }
    case QE_TYPE_ULONG: {
      int err = 0;
      char *end = nullptr;
      const uint64_t n = kb_strtoul(text, &end, 10, &err);
      if (err != 0 || *end != '\0') return nullptr;
      return qe_val_make_ulong(n);
    }
    case QE_TYPE_TIME: {
      int err = 0;
      char *end = nullptr;
      const int64_t n = kb_strtol(text, &end, 10, &err);
      // Unlike the ulong case, an error code alone does not refuse the text: it counts when the
      // result is also 0 or one of the two extremes. Trailing characters are refused whatever the
      // code says.
      if (*end != '\0' || (err != 0 && (n == 0 || n == INT64_MAX || n == INT64_MIN))) return nullptr;
      return qe_val_make_time(n);
    }
    default:
      return nullptr;
  }
}

qe_val_t *float_value(qe_type_t type, const char *text) {
  double d = 0;
  if (!whole_double(text, &d)) return nullptr;
  if (type == QE_TYPE_DOUBLE) return qe_val_make_double(d);
  // The range is checked while the number is still a double, since casting one that float cannot
  // represent is undefined. 1e39 is a valid double but is refused here.
  if (std::fabs(d) > 3.4028234663852886e38) return nullptr;
  return qe_val_make_float(static_cast<float>(d));
}

// The value of one record for an attribute of the type, or NULL when the
// record does not fit.
qe_val_t *convert(qe_type_t type, qe_oil_token_t *rec) {
  const char *text = text_of(rec);
  switch (type) {
    case QE_TYPE_INT:
    case QE_TYPE_UINT:
    case QE_TYPE_ULONG:
    case QE_TYPE_TIME:
      // The record's kind must match before its text is read, and there is no widening: an integer
      // record is refused for a float attribute, and a floating one for an integer attribute.
      return rec->kind == QE_OIL_TOK_INTNUM ? int_value(type, text) : nullptr;
    case QE_TYPE_FLOAT:
    case QE_TYPE_DOUBLE:
      return rec->kind == QE_OIL_TOK_FLOATNUM ? float_value(type, text) : nullptr;
    case QE_TYPE_BOOLEAN:
      // The comparison is exact, so a boolean record with any text other than "true" gives false.
      return rec->kind == QE_OIL_TOK_BOOLEAN ? qe_val_make_boolean(strcmp(text, "true") == 0) : nullptr;
    case QE_TYPE_STRING:
      // The text goes into the value's own block; the record's text goes
      // back to the block cache.
      if (rec->kind != QE_OIL_TOK_QSTRING && rec->kind != QE_OIL_TOK_JI18N) return nullptr;
      return qe_val_new_text(text, strlen(text));
    case QE_TYPE_OPAQUE:
      return rec->kind == QE_OIL_TOK_WORD ? hex_value(text, false) : nullptr;
    case QE_TYPE_REF:
      if (rec->kind != QE_OIL_TOK_WORD && rec->kind != QE_OIL_TOK_QSTRING) return nullptr;
      // The prefix decides the form for good: a reference that starts with "0x" but has bad or
      // missing digits is refused, not kept as text.
      if (strlen(text) >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return hex_value(text, true);
      return qe_val_make_ref_text(text);
    case QE_TYPE_LIST: {
      if (rec->kind != QE_OIL_TOK_LIST) return nullptr;
      qe_val_t *v = qe_val_new_list(static_cast<qe_attrlist_t *>(rec->data));
      // The value now holds the attribute list. The mark makes oil_values_free and
      // qe_oil_token_free leave data alone, which would otherwise be freed twice.
      rec->taken = 1;
      return v;
    }
    default:
      return nullptr;
  }
}

// Step 4 of building an attribute: a word naming a constant becomes a copy of
// the constant's value record.
void substitute_constant(const qe_oil_ctx_t *ctx, qe_oil_token_t *rec) {
  if (rec->kind != QE_OIL_TOK_WORD) return;
  const qe_oil_const_t *c = find_const(ctx, text_of(rec));
  // A word that names no constant stays a word, which opaque and reference attributes accept. A
  // list constant is not substituted either, as its data is no text that could be copied.
  if (!c || c->value->kind == QE_OIL_TOK_LIST) return;
  // The word's block may be handed straight back by oil_text below. That is harmless, as the
  // source text sits in the constant's own record. The result is not looked up again, so a
  // constant naming another constant is followed for one step.
  oil_block_recycle(rec->data);
  rec->kind = c->value->kind;
  const char *text = text_of(c->value);
  rec->data = oil_text(text, strlen(text));
  rec->line = c->value->line;
}

qe_type_t keyword_type(int token) {
  for (const auto &k : keyword_types)
    if (k.token == token) return k.type;
  // convert has no case for this type, so the first value of such an attribute ends in "invalid
  // type".
  return QE_TYPE_NONE;
}

// Which file an open stream is, for finding import cycles.
bool same_file(FILE *a, FILE *b) {
  struct stat sa, sb;
  // A context over a text has no stream and so matches no file.
  if (!a || !b || fstat(fileno(a), &sa) != 0 || fstat(fileno(b), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens a regular file for reading: a directory would fail the scanner's
// first read (which ends the process) and a FIFO or device could block.
FILE *open_regular(const char *path) {
  // O_NONBLOCK keeps open() from waiting on a FIFO that has no writer. The type is then checked on
  // the descriptor, not the path, so the file checked is the file read, and F_SETFL with 0
  // restores blocking reads.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE *fp = fdopen(fd, "r");
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  if (!fp) close(fd);
  return fp;
}

FILE *open_import(const qe_oil_ctx_t *ctx, const char *name) {
  // A name starting with "." or "/" is opened as written, relative to the process's working
  // directory in the first case, and the include directories are not tried.
  if (name[0] == '.' || name[0] == '/') return open_regular(name);
  // Directories are tried in the order they were added and the first regular file that opens wins.
  // With directory "inc", the name "sub/a" is looked up as "inc/sub/a". Without include
  // directories such a name is not found, even if the file is in the working directory.
  for (char **dir = ctx->include_dirs; dir && *dir; dir++) {
    const std::string path = std::string(*dir) + "/" + name;
    if (FILE *fp = open_regular(path.c_str())) return fp;
  }
  return nullptr;
}

// The per-thread cache behind oil_block_get: freed blocks linked through
// their first word.
struct BlockCache {
  // count is the length of the chain at head, so push and pop must change both together. The
  // destructor runs when the thread ends and returns the remaining blocks to malloc.
  void *head = nullptr;
  size_t count = 0;
  ~BlockCache() {
    while (head) {
      void *next = *static_cast<void **>(head);
      free(head);
      head = next;
    }
  }
};
// Limits the blocks each thread keeps: 4096 blocks of 32 bytes make 128 KiB. Recycled long texts
// may be larger than 32 bytes, so this bounds the number of blocks, not their total size.
constexpr size_t kBlocksKept = 4096;
thread_local BlockCache block_cache;

// A list node holding item, last in its list.
qe_list_t *new_node(void *item) {
  auto *node = static_cast<qe_list_t *>(xmalloc(sizeof(qe_list_t)));
  node->item = item;
  node->next = nullptr;
  return node;
}

}  // namespace

// ---- Records and collections ----------------------------------------------------------

void *oil_block_take(void) {
  BlockCache &c = block_cache;
  void *b = c.head;
  if (b) {
    // The link sits in the block's first word and must be read before the block is handed out. The
    // caller gets the old contents, including that link, unless it goes through oil_block_get.
    c.head = *static_cast<void **>(b);
    c.count--;
  } else if (!(b = malloc(OIL_BLOCK_SIZE))) {
    qe_oil_scanner_fatal("out of dynamic memory in yy_get_next_buffer()");
  }
  return b;
}

void *oil_block_get(void) { return memset(oil_block_take(), 0, OIL_BLOCK_SIZE); }

void oil_block_recycle(void *block) {
  if (!block) return;
  BlockCache &c = block_cache;
  if (c.count >= kBlocksKept) {
    free(block);
    return;
  }
  *static_cast<void **>(block) = c.head;
  c.head = block;
  c.count++;
}

void oil_block_release(void *block) {
  // A block shorter than OIL_BLOCK_SIZE must not enter the cache: oil_block_get would later clear
  // 32 bytes in it and write past its end.
  if (block && malloc_usable_size(block) < OIL_BLOCK_SIZE)
    free(block);
  else
    oil_block_recycle(block);
}

char *oil_text(const char *text, size_t length) {
  // The comparison leaves room for the final NUL: 31 characters and the NUL fill a block exactly,
  // while 32 characters need malloc(33). Either way the result is large enough for
  // oil_block_recycle.
  char *copy = static_cast<char *>(length < OIL_BLOCK_SIZE ? oil_block_take() : malloc(length + 1));
  if (!copy) qe_oil_scanner_fatal("out of dynamic memory in yy_get_next_buffer()");
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void qe_oil_token_free(qe_oil_token_t *token) {
  if (!token) return;
  if (!token->taken) {
    if (token->kind == QE_OIL_TOK_LIST)
      qe_attrlist_free(static_cast<qe_attrlist_t *>(token->data));
    else
      oil_block_release(token->data);
  }
  oil_block_release(token);
}

void qe_oil_decl_free(qe_oil_decl_t *list) {
  while (list) {
    qe_oil_decl_t *next = list->next;
    switch (list->kind) {
      case QE_OIL_DECL_VALUE:
        qe_oil_token_free(static_cast<qe_oil_token_t *>(list->data));
        break;
      case QE_OIL_DECL_CONST: {
        auto *c = static_cast<qe_oil_const_t *>(list->data);
        free(c->name);
        qe_oil_token_free(c->value);
        free(c);
        break;
      }
      case QE_OIL_DECL_INLINE: {
        auto *b = static_cast<qe_oil_inline_t *>(list->data);
        for (char **l = b->lines; l && *l; l++) free(*l);
        free(b->lines);
        free(b);
        break;
      }
      default:
        break;
    }
    // The nodes come from two sources, the block cache in oil_values_add and xcalloc in
    // append_decl. The latter may be smaller than a cache block, hence the release with its size
    // check.
    oil_block_release(list);
    list = next;
  }
}

// These records are placed in cache blocks without a size check at run time, so a field that made
// one outgrow 32 bytes has to stop the build.
static_assert(sizeof(qe_oil_token_t) <= OIL_BLOCK_SIZE && sizeof(qe_oil_decl_t) <= OIL_BLOCK_SIZE &&
              sizeof(oil_values) <= OIL_BLOCK_SIZE && sizeof(oil_attrs) <= OIL_BLOCK_SIZE);

qe_oil_token_t *oil_token(qe_oil_ctx_t *ctx, int kind, char *text) {
  auto *t = static_cast<qe_oil_token_t *>(oil_block_get());
  t->kind = kind;
  // Takes text without copying it. The line is the one the context has reached when the record is
  // made, and later conversion errors report it.
  t->data = text;
  t->line = ctx->line;
  return t;
}

qe_oil_token_t *oil_list_token(qe_oil_ctx_t *ctx, qe_attrlist_t *list) {
  auto *t = static_cast<qe_oil_token_t *>(oil_block_get());
  t->kind = QE_OIL_TOK_LIST;
  t->data = list;
  t->line = ctx->line;
  return t;
}

// NULL stands for an empty list, so the caller must go on with the returned pointer. tail points
// at the link to fill next, first head and then the last node's next, so adding needs no walk and
// keeps source order. Blocks come zeroed, which terminates the list.
oil_values *oil_values_add(oil_values *list, qe_oil_token_t *value) {
  if (!list) {
    list = static_cast<oil_values *>(oil_block_get());
    list->tail = &list->head;
  }
  auto *node = static_cast<qe_oil_decl_t *>(oil_block_get());
  node->kind = QE_OIL_DECL_VALUE;
  node->data = value;
  *list->tail = node;
  list->tail = &node->next;
  return list;
}

void oil_values_free(oil_values *list) {
  if (!list) return;
  // Every part of the list is the parse's own (oil_values_add, oil_token and
  // the scanner's texts).
  for (qe_oil_decl_t *n = list->head; n;) {
    qe_oil_decl_t *next = n->next;
    auto *rec = static_cast<qe_oil_token_t *>(n->data);
    if (rec && !rec->taken) {
      if (rec->kind == QE_OIL_TOK_LIST)
        qe_attrlist_free(static_cast<qe_attrlist_t *>(rec->data));
      else
        oil_block_recycle(rec->data);
    }
    oil_block_recycle(rec);
    oil_block_recycle(n);
    n = next;
  }
  oil_block_recycle(list);
}

oil_attrs *oil_attrs_add(oil_attrs *list, qe_attr_t *attr) {
  if (!list) {
    list = static_cast<oil_attrs *>(oil_block_get());
    list->tail = &list->head;
  }
  qe_list_t *node = new_node(attr);
  *list->tail = node;
  list->tail = &node->next;
  return list;
}

void oil_attrs_free(oil_attrs *list) {
  if (!list) return;
  qe_attrlist_free(list->head);
  oil_block_release(list);
}

qe_attrlist_t *oil_attrs_take(oil_attrs *list) {
  // An empty "{}" is an empty list (one empty node), so that it can be
  // written back.
  if (!list) return static_cast<qe_attrlist_t *>(xcalloc(1, sizeof(qe_list_t)));
  qe_attrlist_t *head = list->head;
  // Just the holder goes back; the nodes and attributes now belong to the caller.
  oil_block_release(list);
  return head;
}

oil_lines *oil_lines_add(oil_lines *lines, char *line) {
  if (!lines) lines = static_cast<oil_lines *>(xcalloc(1, sizeof(oil_lines)));
  // Two slots beyond count: one for the new line and one for the closing NULL. The array is thus
  // terminated after each call, and oil_add_inline can hand it over as it is. realloc of the
  // initial NULL acts as malloc.
  auto *grown = static_cast<char **>(realloc(lines->lines, (lines->count + 2) * sizeof(char *)));
  if (!grown) qe_oil_scanner_fatal("out of dynamic memory in yy_get_next_buffer()");
  lines->lines = grown;
  lines->lines[lines->count++] = line;
  lines->lines[lines->count] = nullptr;
  return lines;
}

void oil_lines_free(oil_lines *lines) {
  if (!lines) return;
  for (size_t i = 0; i < lines->count; i++) free(lines->lines[i]);
  free(lines->lines);
  free(lines);
}

// ---- Steps -------------------------------------------------------------------------------

qe_attr_t *oil_build_attr(qe_oil_ctx_t *ctx, int type_kw, char *name, oil_values *values) {
  char *resolved = resolve_name(ctx, name);
  // resolve_name has recorded the error and recycled the name already, so just the values are left
  // to free.
  if (!resolved) {
    oil_values_free(values);
    return nullptr;
  }
  const qe_type_t type = keyword_type(type_kw);
  // The name goes into the attribute's own block.
  qe_attr_t *attr = qe_attr_new_named(resolved, strlen(resolved), type);
  oil_block_recycle(resolved);
  if (!values) return attr;
  qe_list_t **tail = &attr->values;
  for (qe_oil_decl_t *n = values->head; n; n = n->next) {
    auto *rec = static_cast<qe_oil_token_t *>(n->data);
    substitute_constant(ctx, rec);
    qe_val_t *v = convert(type, rec);
    if (!v) {
      // The error copies the record's text, so it has to be set before the values are freed.
      // Values converted so far hang on attr already and go with it.
      qe_oil_set_error(ctx, 0, rec->line, text_of(rec), "invalid type");
      oil_values_free(values);
      qe_attr_free(attr);
      return nullptr;
    }
    qe_list_t *node = new_node(v);
    *tail = node;
    tail = &node->next;
  }
  oil_values_free(values);
  return attr;
}

void oil_reset_collected(qe_oil_ctx_t *ctx) {
  // Frees whatever was collected but not yet moved into an object, so a caller that has handed the
  // lists on must clear both pointers first, as oil_make_object does.
  qe_attrlist_free(ctx->meta_attrs);
  qe_attrlist_free(ctx->attrs);
  ctx->meta_attrs = ctx->attrs = nullptr;
  ctx->meta_tail = &ctx->meta_attrs;
  ctx->attrs_tail = &ctx->attrs;
}

int oil_collect_attr(qe_oil_ctx_t *ctx, int meta, qe_attr_t *attr) {
  // A fresh context is zero-filled, so its tails may still be NULL; they have to point at the list
  // heads before the first node is stored through them.
  if (!ctx->meta_tail || !ctx->attrs_tail) oil_reset_collected(ctx);
  qe_list_t **&tail = meta == TOK_META ? ctx->meta_tail : ctx->attrs_tail;
  qe_list_t *node = new_node(attr);
  *tail = node;
  tail = &node->next;
  return 1;
}

qe_obj_t *oil_make_object(qe_oil_ctx_t *ctx) {
  qe_obj_t *obj = nullptr;
  if (!qe_obj_new("libqeo/pars_oil", 946, &obj)) {
    // The attributes stay with the context here and are freed by the next reset or by qe_oil_free.
    // The two NULLs make the error use the last token and the text "Internal error".
    qe_oil_set_error(ctx, 0, 0, nullptr, nullptr);
    return nullptr;
  }
  obj->meta = ctx->meta_attrs;
  obj->attrs = ctx->attrs;
  // The object owns both lists now. Without this line the reset below would free them under it.
  ctx->meta_attrs = ctx->attrs = nullptr;
  oil_reset_collected(ctx);
  return obj;
}

int oil_add_object(qe_oil_ctx_t *ctx, qe_obj_t *obj) {
  if (!ctx->parsed_tail) ctx->parsed_tail = &ctx->parsed;
  qe_list_t *node = new_node(obj);
  *ctx->parsed_tail = node;
  ctx->parsed_tail = &node->next;
  ctx->current = nullptr;
  return 1;
}

int oil_add_message(qe_oil_ctx_t *ctx, char *type, char *srcfile, qe_obj_t *obj) {
  char *resolved = resolve_name(ctx, type);
  // qe_oil_get_result looks these two attributes up by the same names and removes them from the
  // object it returns, so the names must stay equal in both places.
  if (!resolved || !qe_attrlist_append(&obj->meta, qe_attr_new_string("zorchat_msgtype", resolved)) ||
      !qe_attrlist_append(&obj->meta, qe_attr_new_string("zorchat_srcfile", srcfile))) {
    // When the name could not be resolved, resolve_name has recorded the precise error, which must
    // not be overwritten by the general one.
    if (resolved) qe_oil_set_error(ctx, 0, 0, nullptr, nullptr);
    free(resolved);
    free(srcfile);
    qe_obj_free(obj);
    ctx->current = nullptr;
    return 0;
  }
  free(resolved);
  free(srcfile);
  oil_add_object(ctx, obj);
  ctx->message_seen = 1;
  return 1;
}

int oil_define_const(qe_oil_ctx_t *ctx, char *name, qe_oil_token_t *value) {
  // Keeps names unique, so the first match of find_const is the sole one. Imported declarations
  // count too: importing a file that defines constants twice fails here on the second import.
  if (find_const(ctx, name)) {
    qe_oil_set_error(ctx, 0, 0, name, "constant redefined");
    free(name);
    qe_oil_token_free(value);
    return 0;
  }
  auto *c = static_cast<qe_oil_const_t *>(xcalloc(1, sizeof(qe_oil_const_t)));
  c->name = name;
  c->value = value;
  append_decl(ctx, QE_OIL_DECL_CONST, c);
  return 1;
}

int oil_add_inline(qe_oil_ctx_t *ctx, char *word, oil_lines *lines) {
  for (const auto &l : languages) {
    if (strcmp(l.name, word) != 0) continue;
    auto *b = static_cast<qe_oil_inline_t *>(xcalloc(1, sizeof(qe_oil_inline_t)));
    b->language = l.language;
    if (lines) {
      // The array and its lines move into the block and just the holder is freed; oil_lines_free
      // here would leave the block with freed lines.
      b->lines = lines->lines;
      free(lines);
    } else {
      // A block without lines still gets an array holding just the closing NULL, so readers can
      // loop over it without a special case.
      b->lines = static_cast<char **>(xcalloc(1, sizeof(char *)));
    }
    append_decl(ctx, QE_OIL_DECL_INLINE, b);
    free(word);
    return 1;
  }
  qe_oil_set_error(ctx, 0, 0, word, "language unknown");
  free(word);
  oil_lines_free(lines);
  return 0;
}

int oil_import(qe_oil_ctx_t *ctx, const char *name) {
  if (!name[0]) return qe_oil_set_error(ctx, 0, 0, name, "File not found");
  // The outermost context has depth 0 and each import adds one, so a context at depth 31 may still
  // import and one at depth 32 may not.
  if (ctx->import_depth >= QE_OIL_IMPORT_DEPTH) return qe_oil_set_error(ctx, 0, 0, name, "imports nested too deeply");
  FILE *fp = open_import(ctx, name);
  if (!fp) return qe_oil_set_error(ctx, 0, 0, name, "File not found");
  // Compares with the files being read now, from this context up through its importers, and by
  // device and inode, so another path or a link to the same file is caught. A file imported
  // earlier and finished is no cycle.
  for (const qe_oil_ctx_t *c = ctx; c; c = c->importer) {
    if (same_file(fp, c->stream)) {
      fclose(fp);
      return qe_oil_set_error(ctx, 0, 0, name, "import cycle");
    }
  }
  qe_oil_ctx_t *nested = oil_import_context(ctx, name, fp);
  // oil_import_context moves the declarations after the nested context exists, so on failure ctx
  // still has its list and the stream is still ours to close.
  if (!nested) {
    fclose(fp);
    return qe_oil_set_error(ctx, 0, 0, name, nullptr);
  }
  const int ok = qe_oil_parse(nested);
  // The nested context held the importer's list and appended to it. It comes back even after a
  // failed parse, and the nested pointer is cleared because qe_oil_free would free the list.
  // Objects read from the imported file are not taken over and go with the nested context.
  ctx->decls = nested->decls;
  nested->decls = nullptr;
  // The whole record is copied, so the error keeps the file name and line of the imported file.
  if (!ok) ctx->error = nested->error;
  // The context closes its scanner buffer over fp first, then the stream is closed. Freeing it
  // also makes the importer the context opened last again, which its own qe_oil_free requires.
  qe_oil_free(nested);
  fclose(fp);
  return ok;
}
