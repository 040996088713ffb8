// OIL writer: the type table, value formatters and the forms of objects,
// attributes, value lists and zorchat messages.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kbstring.h"
#include "oil_internal.h"
#include "qe_oil.h"

namespace {

// Room for any number: "%.15f" of the largest double is 326 characters.
constexpr size_t NUMBER_AREA = 512;

int put(qe_oil_sink_t *sink, int indent, const char *text) { return sink->write(sink, indent, text); }

// Numbers are formatted with std::to_chars: the text of printf's "%ld",
// "%lu" and "%.*f" in the "C" locale (a decimal point whatever the process
// locale), without switching locales per number.
template <typename T, typename... Format>
int put_number(qe_oil_sink_t *sink, T value, Format... format) {
  char area[NUMBER_AREA];
  const std::to_chars_result r = std::to_chars(area, area + sizeof area - 1, value, format...);
  if (r.ec != std::errc()) return 0;
  *r.ptr = '\0';
  return put(sink, 0, area);
}

int fmt_int(qe_oil_sink_t *s, int, const qe_val_t *v) { return put_number(s, static_cast<long>(v->v.i)); }
int fmt_ulong(qe_oil_sink_t *s, int, const qe_val_t *v) {
  char area[KB_NUMTEXT_SIZE];
  return put(s, 0, kb_ultoa_r(area, v->v.ul));
}
int fmt_float(qe_oil_sink_t *s, int, const qe_val_t *v) {
  return put_number(s, static_cast<double>(v->v.f), std::chars_format::fixed, 6);
}
int fmt_double(qe_oil_sink_t *s, int, const qe_val_t *v) { return put_number(s, v->v.d, std::chars_format::fixed, 15); }
int fmt_boolean(qe_oil_sink_t *s, int, const qe_val_t *v) { return put(s, 0, v->v.i ? "true" : "false"); }
int fmt_time(qe_oil_sink_t *s, int, const qe_val_t *v) {
  char area[KB_NUMTEXT_SIZE];
  return put(s, 0, kb_ltoa_r(area, v->v.t));
}
int fmt_uint(qe_oil_sink_t *s, int, const qe_val_t *v) { return put_number(s, static_cast<unsigned long>(v->v.u)); }

int fmt_string(qe_oil_sink_t *s, int, const qe_val_t *v) {
  if (!v->v.s) return 0;
  if (strncmp(v->v.s, "JI18N", 5) == 0) return put(s, 0, "<") && put(s, 0, v->v.s);
  return put(s, 0, "\"") && qe_oil_escape_quotes(s, v->v.s) && put(s, 0, "\"");
}

int fmt_bytes(qe_oil_sink_t *s, const qe_val_t *v) {
  if (!v->data) return 0;
  const auto *bytes = static_cast<const unsigned char *>(v->data);
  std::string hex;
  hex.reserve(2 + 2 * static_cast<size_t>(v->v.u));
  static const char digits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < v->v.u; i++) {
    if (i == 0) hex += "0x";
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex.empty() ? 1 : put(s, 0, hex.c_str());
}

int fmt_opaque(qe_oil_sink_t *s, int, const qe_val_t *v) { return fmt_bytes(s, v); }

int fmt_ref(qe_oil_sink_t *s, int, const qe_val_t *v) {
  if (v->kind == QE_REF_BYTES) return fmt_bytes(s, v);
  if (v->kind != QE_REF_TEXT || !v->data) return 0;
  // The text without its NUL, bounded by the length.
  std::string text(static_cast<const char *>(v->data), strnlen(static_cast<const char *>(v->data), v->v.u));
  return put(s, 0, "\"") && put(s, 0, text.c_str()) && put(s, 0, "\"");
}

// The column of the "}" that closes a list whose attributes stand at indent.
int closing_indent(int indent) { return indent - 4 > 0 ? indent - 4 : 0; }

int fmt_list(qe_oil_sink_t *s, int indent, const qe_val_t *v) {
  if (!v->v.list) return 0;
  return put(s, 0, "{") && put(s, 0, "\n") && qe_oil_write_attrlist(s, indent, v->v.list) &&
         put(s, closing_indent(indent), "}");
}

struct TypeInfo {
  qe_type_t type;
  const char *name;
  qe_oil_format_fn format;
};

const TypeInfo type_table[] = {
    {QE_TYPE_INT, "int", fmt_int},
    {QE_TYPE_ULONG, "ulong", fmt_ulong},
    {QE_TYPE_FLOAT, "float", fmt_float},
    {QE_TYPE_DOUBLE, "double", fmt_double},
    {QE_TYPE_BOOLEAN, "boolean", fmt_boolean},
    {QE_TYPE_STRING, "string", fmt_string},
    {QE_TYPE_OPAQUE, "opaque", fmt_opaque},
    {QE_TYPE_REF, "ref", fmt_ref},
    {QE_TYPE_LIST, "list", fmt_list},
    {QE_TYPE_TIME, "time", fmt_time},
    {QE_TYPE_UINT, "uint", fmt_uint},
    {QE_TYPE_NONE, nullptr, nullptr},
};

const struct {
  const char *name;
  qe_type_t type;
} name_table[] = {
    {"int", QE_TYPE_INT},         {"long", QE_TYPE_ULONG},    {"float", QE_TYPE_FLOAT},   {"double", QE_TYPE_DOUBLE},
    {"boolean", QE_TYPE_BOOLEAN}, {"string", QE_TYPE_STRING}, {"opaque", QE_TYPE_OPAQUE}, {"ref", QE_TYPE_REF},
    {"list", QE_TYPE_LIST},       {"time", QE_TYPE_TIME},     {"uint", QE_TYPE_UINT},     {nullptr, QE_TYPE_NONE},
};

bool needs_quotes(const char *name) { return strpbrk(name, " \t.") != nullptr; }

// The first value of a meta attribute, or NULL.
qe_val_t *meta_first(qe_obj_t *obj, const char *name, qe_attr_t **attr) {
  qe_val_t *v = nullptr;
  if (!qe_obj_find_meta(obj, attr, name) || !qe_attr_first_value(*attr, &v)) return nullptr;
  return v;
}

// The types whose values can carry a secret's text: strings, text or byte
// references and opaque bytes.
bool holds_text_or_bytes(qe_type_t type) {
  return type == QE_TYPE_STRING || type == QE_TYPE_REF || type == QE_TYPE_OPAQUE;
}

// One mask in place of each value, so the text keeps its form.
int write_masked(qe_oil_sink_t *sink, const qe_vallist_t *list) {
  qe_iter_t it{};
  qe_val_t *v = nullptr;
  bool first = true;
  while (qe_vallist_next(list, &v, &it)) {
    if (!first && !put(sink, 0, ", ")) return 0;
    if (!put(sink, 0, "\"" QE_SECRET_MASK "\"")) return 0;
    first = false;
  }
  return 1;
}

}  // namespace

locale_t qe_oil_c_locale(void) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

int qe_type_info(qe_type_t type, const char **name, qe_oil_format_fn *format) {
  if (name) *name = nullptr;
  if (format) *format = nullptr;
  if (type == QE_TYPE_NONE) return 0;
  for (const TypeInfo *t = type_table; t->name; t++) {
    if (t->type != type) continue;
    if (name) *name = t->name;
    if (format) *format = t->format;
    break;
  }
  return 1;
}

const char *qe_type_name(qe_type_t type) {
  const char *name = nullptr;
  qe_type_info(type, &name, nullptr);
  return name;
}

qe_type_t qe_type_from_name(const char *name) {
  if (!name) return QE_TYPE_NONE;
  for (const auto *t = name_table; t->name; t++)
    if (strcmp(t->name, name) == 0) return t->type;
  return QE_TYPE_NONE;
}

int qe_oil_escape_quotes(qe_oil_sink_t *sink, const char *text) {
  std::string out;
  out.reserve(strlen(text) + 8);
  for (const char *p = text; *p; p++) {
    if (*p == '"') {
      out += "\\\"";
    } else if (*p == '\\' && (p[1] == '\0' || p[1] == '"' || p[1] == '\\')) {
      // Doubled, so that the reader does not take it as an escape.
      out += "\\\\";
    } else {
      out += *p;
    }
  }
  return put(sink, 0, out.c_str());
}

int qe_oil_write_val(qe_oil_sink_t *sink, int indent, const qe_val_t *value) {
  if (!sink || !value) return 0;
  qe_oil_format_fn format = nullptr;
  if (!qe_type_info(value->type, nullptr, &format) || !format) return 0;
  return format(sink, indent, value);
}

int qe_oil_write_vallist(qe_oil_sink_t *sink, int indent, const qe_vallist_t *list) {
  if (!sink || !list) return 0;
  qe_iter_t it{};
  qe_val_t *v = nullptr;
  bool first = true;
  while (qe_vallist_next(list, &v, &it)) {
    if (!first && !put(sink, 0, ", ")) return 0;
    if (!qe_oil_write_val(sink, indent + 4, v)) return 0;
    first = false;
  }
  return 1;
}

namespace {

// An attribute up to its values: type, name and " = " when it has values.
// *values receives the values still to be written (NULL when there are none
// or they were written masked).
int write_attr_head(qe_oil_sink_t *sink, int indent, const qe_attr_t *attr, const qe_vallist_t **values) {
  *values = nullptr;
  if (!sink || !attr || !attr->name) return 0;
  const char *type = qe_type_name(attr->type);
  if (!type) return 0;
  if (!put(sink, indent, type) || !put(sink, 0, " ")) return 0;
  const bool quoted = needs_quotes(attr->name);
  if (quoted && !put(sink, 0, "\"")) return 0;
  if (!put(sink, 0, attr->name)) return 0;
  if (quoted && !put(sink, 0, "\"")) return 0;
  if (!attr->values) return 1;
  if (!put(sink, 0, " = ")) return 0;
  if (sink->mask_secrets && holds_text_or_bytes(attr->type) && qe_attr_name_is_secret(attr->name))
    return write_masked(sink, attr->values);
  *values = attr->values;
  return 1;
}

// One attribute list being written: where its attributes and the values of
// the current attribute stand.
struct ListFrame {
  const qe_attrlist_t *list;
  int indent;
  qe_iter_t attrs;
  const qe_vallist_t *values;  // of the attribute being written, or NULL
  qe_iter_t value_cursor;
  bool first_value;
};

}  // namespace

int qe_oil_write_attr(qe_oil_sink_t *sink, int indent, const qe_attr_t *attr) {
  const qe_vallist_t *values = nullptr;
  if (!write_attr_head(sink, indent, attr, &values)) return 0;
  return !values || qe_oil_write_vallist(sink, indent, values);
}

// Nested list values are written from an explicit stack of lists, so that
// the depth of nesting costs heap, never stack. The text is that of writing
// each list value with fmt_list.
int qe_oil_write_attrlist(qe_oil_sink_t *sink, int indent, const qe_attrlist_t *list) {
  if (!sink || !list) return 0;
  std::vector<ListFrame> stack;
  stack.push_back({list, indent, {}, nullptr, {}, true});
  while (!stack.empty()) {
    ListFrame &f = stack.back();
    if (!f.values) {
      qe_attr_t *a = nullptr;
      if (!qe_attrlist_next(f.list, &a, &f.attrs)) {
        const int close = closing_indent(f.indent);
        stack.pop_back();
        if (!stack.empty() && !put(sink, close, "}")) return 0;
        continue;
      }
      const qe_vallist_t *values = nullptr;
      if (!write_attr_head(sink, f.indent, a, &values)) return 0;
      if (!values) {
        if (!put(sink, 0, ";") || !put(sink, 0, "\n")) return 0;
        continue;
      }
      f.values = values;
      f.value_cursor = {};
      f.first_value = true;
    }
    qe_val_t *v = nullptr;
    if (!qe_vallist_next(f.values, &v, &f.value_cursor)) {
      f.values = nullptr;
      if (!put(sink, 0, ";") || !put(sink, 0, "\n")) return 0;
      continue;
    }
    if (!f.first_value && !put(sink, 0, ", ")) return 0;
    f.first_value = false;
    const int value_indent = f.indent + 4;
    if (v->type != QE_TYPE_LIST) {
      if (!qe_oil_write_val(sink, value_indent, v)) return 0;
      continue;
    }
    if (!v->v.list || !put(sink, 0, "{") || !put(sink, 0, "\n")) return 0;
    stack.push_back({v->v.list, value_indent, {}, nullptr, {}, true});
  }
  return 1;
}

int qe_oil_write_obj(qe_oil_sink_t *sink, int indent, qe_obj_t *obj) {
  if (!sink || !obj) return 0;
  if (!put(sink, 0, "{") || !put(sink, 0, "\n")) return 0;
  qe_iter_t it{};
  qe_attr_t *a = nullptr;
  while (qe_obj_next_meta(obj, &a, &it))
    if (!put(sink, indent + 4, "meta ") || !qe_oil_write_attr(sink, 0, a) || !put(sink, 0, ";") || !put(sink, 0, "\n"))
      return 0;
  it = {};
  while (qe_obj_next_attr(obj, &a, &it))
    if (!qe_oil_write_attr(sink, indent + 4, a) || !put(sink, 0, ";") || !put(sink, 0, "\n")) return 0;
  return put(sink, indent, "}");
}

int qe_oil_write_objlist(qe_oil_sink_t *sink, int indent, qe_objlist_t *list, qe_oil_obj_writer_fn writer) {
  if (!sink || !list || !writer) return 0;
  qe_iter_t it{};
  qe_obj_t *o = nullptr;
  while (qe_objlist_next(list, &o, &it))
    if (!writer(sink, indent, o) || !put(sink, indent, ";") || !put(sink, 0, "\n")) return 0;
  return 1;
}

int qe_oil_write_msg(qe_oil_sink_t *sink, int indent, qe_obj_t *obj) {
  if (!sink || !obj) return 0;
  qe_attr_t *type_attr = nullptr, *file_attr = nullptr;
  qe_val_t *type = meta_first(obj, "zorchat_msgtype", &type_attr);
  qe_val_t *file = meta_first(obj, "zorchat_srcfile", &file_attr);
  if (!type || !file || !type->v.s) return 0;
  if (!put(sink, indent, "sendmsg ") || !put(sink, 0, type->v.s) || !put(sink, 0, " ")) return 0;
  if (file->v.s && (!put(sink, 0, file->v.s) || !put(sink, 0, " "))) return 0;
  if (!qe_obj_remove_meta(obj, type_attr) || !qe_obj_remove_meta(obj, file_attr)) return 0;
  return qe_oil_write_obj(sink, 0, obj);
}
