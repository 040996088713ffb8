// Write-then-read: text that parses is written, read again and written
// again; the two written texts must be the same. (Object equality is not
// asked for: with two attributes of one name it holds by design for neither.)
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qe_oil.h"
#include "qe_oil_parse.h"

namespace {

qe_objlist_t *read_text(const std::string &text) {
  qe_oil_ctx_t *ctx = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "fuzz", text.c_str());
  qe_objlist_t *list = nullptr;
  if (ctx && qe_oil_parse(ctx)) qe_oil_get_result(ctx, &list, nullptr, nullptr, nullptr);
  qe_oil_free(ctx);
  return list;
}

// The list in text order as OIL text; false when it cannot be written.
bool write_text(qe_objlist_t *list, std::string *text) {
  qe_objlist_t *ordered = nullptr;
  qe_objlist_copy_reversed(&ordered, list);
  char *out = nullptr;
  qe_oil_sink_t *sink = qe_oil_sink_growbuf(&out);
  const bool ok = qe_oil_write_objlist(sink, 0, ordered, qe_oil_write_obj);
  qe_oil_sink_free(sink);
  if (ok) *text = out;
  free(out);
  qe_objlist_free(ordered);
  return ok;
}

// Names the writer writes so that the reader reads them back: a single
// word of the scanner that is no keyword, or (between quotes) a text with a
// blank, TAB or "." and no quote or backslash.
bool readable_name(const char *name) {
  static const char *const keywords[] = {"true",   "false", "inline", "import", "const",   "meta",    "int",
                                         "uint",   "long",  "ulong",  "float",  "double",  "boolean", "string",
                                         "opaque", "ref",   "list",   "time",   "sendmsg", "END"};
  if (!name || !*name || strlen(name) > 1000) return false;
  if (strpbrk(name, " \t.")) return !strpbrk(name, "\"\\");
  for (const char *k : keywords)
    if (strcmp(name, k) == 0) return false;
  const unsigned char c = static_cast<unsigned char>(name[0]);
  const bool start = isalpha(c) || strchr("_!#$%(/@", c) || (name[0] == '0' && (name[1] == 'x' || name[1] == 'X'));
  if (!start || strncmp(name, "//", 2) == 0 || strncmp(name, "ASCII(", 6) == 0 || strncmp(name, "JI18N(", 6) == 0)
    return false;
  return !strpbrk(name, "\r\n\",;={}");
}

size_t escaped_length(const char *text) {
  size_t n = 0;
  for (const char *p = text; *p; p++) n += (*p == '"' || *p == '\\') ? 2 : 1;
  return n;
}

// Values and names the reader cannot read back by design: JI18N strings
// (written with "<"), floating-point values (fixed decimals), ref texts
// (written unescaped).
bool readable_list(const qe_attrlist_t *list) {
  qe_iter_t it{};
  qe_attr_t *a = nullptr;
  while (qe_attrlist_next(list, &a, &it)) {
    if (!readable_name(a->name)) return false;
    if (a->type == QE_TYPE_FLOAT || a->type == QE_TYPE_DOUBLE || a->type == QE_TYPE_REF) return false;
    qe_iter_t vi{};
    qe_val_t *v = nullptr;
    while (qe_vallist_next(a->values, &v, &vi)) {
      if (v->type == QE_TYPE_STRING && v->v.s && strncmp(v->v.s, "JI18N", 5) == 0) return false;
      // The reader keeps 1023 characters of a token; escapes make a text longer.
      if (v->type == QE_TYPE_STRING && v->v.s && escaped_length(v->v.s) > 1023) return false;
      if (v->type == QE_TYPE_LIST && !readable_list(v->v.list)) return false;
    }
  }
  return true;
}

bool readable(const qe_objlist_t *list) {
  qe_iter_t it{};
  qe_obj_t *o = nullptr;
  while (qe_objlist_next(list, &o, &it))
    if (!readable_list(o->meta) || !readable_list(o->attrs)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  if (input.find('\0') != std::string::npos) return 0;
  qe_objlist_t *first = read_text(input);
  if (!first) return 0;
  std::string text1;
  if (readable(first) && write_text(first, &text1)) {
    qe_objlist_t *second = read_text(text1);
    if (!second) abort();
    std::string text2;
    if (!write_text(second, &text2) || text1 != text2) abort();
    qe_objlist_free(second);
  }
  qe_objlist_free(first);
  return 0;
}
