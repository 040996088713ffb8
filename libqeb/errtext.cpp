// Console error texts: collecting the message texts of an error, the text of
// a whole chain, logging, printing with the severity gates, traces,
// re-rendering the messages in a locale or as XML, and collapsing an error
// into one message. Every visible piece is a catalogued message rendered with
// msg_text; rendered texts are written as data, never used as formats.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ascii.h"
#include "kbprint.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "msgrender.h"
#include "qe_error.h"
#include "structext.h"

namespace {

// Longest format and most arguments a message is rendered again with.
constexpr size_t kRenderFormatMax = 19455;
constexpr int kRenderArgsMax = 256;

qe_attr_t *find(const qe_attrlist_t *list, const char *name) {
  qe_attr_t *a = nullptr;
  qe_attrlist_find(list, &a, name);
  return a;
}

// The nested list of a list attribute's first value.
qe_attrlist_t *first_list(const qe_attr_t *attr) { return attr ? qe_attr_get_list(attr) : nullptr; }

char *copy_text(const char *text) { return xstrdup(text ? text : ""); }

char *out_of_memory_text() { return copy_text(msg_text(19831, nullptr, "Out of memory!")); }

bool severity_gate_open(int severity) {
  const int d = Debug.load(std::memory_order_relaxed);
  switch (severity) {
    case QE_SEV_FYI:
      return d > 4;
    case QE_SEV_WARNING:
      return d > 2;
    case QE_SEV_FATAL:
      return true;
    default:
      return d > 0;
  }
}

// The message text of the list's first "msg", NULL without one.
const char *list_msg_text(const qe_attrlist_t *list) { return qe_error_msg_text(find(list, "msg")); }

// What the chain text needs of one error's list (or of a trace record),
// found in one pass: the first attribute of each name, as a lookup finds it.
struct Level {
  const qe_attr_t *msg = nullptr;
  const qe_attr_t *trace = nullptr;
  const qe_attr_t *next = nullptr;
  const qe_attr_t *filename = nullptr;
  const qe_attr_t *line = nullptr;
};

void take_if(const qe_attr_t *&slot, const qe_attr_t *a, const char *want) {
  if (!slot && qe_ascii_casecmp(a->name, want) == 0) slot = a;
}

Level read_level(const qe_attrlist_t *list) {
  Level l;
  for (const qe_list_t *n = list; n; n = n->next) {
    const auto *a = static_cast<const qe_attr_t *>(n->item);
    if (!a || !a->name) continue;
    switch (a->name[0] | 0x20) {
      case 'm':
        take_if(l.msg, a, "msg");
        break;
      case 't':
        take_if(l.trace, a, "trace");
        break;
      case 'n':
        take_if(l.next, a, "next");
        break;
      case 'f':
        take_if(l.filename, a, "filename");
        break;
      case 'l':
        take_if(l.line, a, "line");
        break;
      default:
        break;
    }
  }
  return l;
}

const char *level_text(const Level &l) { return l.msg ? qe_error_msg_text(const_cast<qe_attr_t *>(l.msg)) : nullptr; }

// One line of the chain text for an error. Its message is in its own list,
// or once a trace has taken the message over, in the oldest trace record
// that holds one (the message, file name and line moved there together).
void add_chain_line(std::string &out, const Level &level, bool &first) {
  Level from = level;
  if (!level_text(level) && level.trace) {
    qe_iter_t it{};
    qe_val_t *v = nullptr;
    while (qe_attr_next_value(level.trace, &v, &it)) {
      if (v->type != QE_TYPE_LIST || !v->v.list) continue;
      const Level record = read_level(v->v.list);
      if (level_text(record)) from = record;
    }
  }
  const char *text = level_text(from);
  if (!text) return;
  if (!first) out += "\n";
  first = false;
  const char *file = from.filename ? qe_attr_get_string(from.filename) : nullptr;
  const int line = from.line ? qe_attr_get_int(from.line) : 0;
  if (file && line != 0) {
    out += file;
    out += " line ";
    out += std::to_string(line);
    out += " : ";
  }
  out += text;
}

// Reads the values of a message record's "arg" and "argdesc" attributes.
bool read_args(const qe_attrlist_t *rec, int count, std::vector<std::string> &texts, std::vector<int> &descs) {
  qe_attr_t *arg = find(rec, "arg");
  qe_attr_t *desc = find(rec, "argdesc");
  if (!arg || !desc) return false;
  qe_iter_t ai{}, di{};
  qe_val_t *av = nullptr, *dv = nullptr;
  for (int i = 0; i < count; ++i) {
    if (!qe_attr_next_value(arg, &av, &ai) || !qe_attr_next_value(desc, &dv, &di)) return false;
    const char *s = qe_val_get_string(av);
    texts.emplace_back(s ? s : "");
    descs.push_back(qe_val_get_int(dv));
  }
  return true;
}

}  // namespace

int qe_error_collect_text(qe_obj_t *err, char **text, int *level) {
  if (!text) return 0;
  *text = nullptr;
  if (!err) return 0;
  int m = 1;
  const char *fallback = nullptr;
  try {
    std::string out;
    bool have = false;
    qe_iter_t it{};
    qe_attrlist_t *rec = nullptr;
    while (qe_error_next_record(err, &rec, &it)) {
      qe_attr_t *msg = find(rec, "msg");
      if (!msg) continue;
      const int l = qe_error_msg_level(msg);
      m = std::max(m, l);
      const char *s = qe_error_msg_text(msg);
      if (l <= 7 && !fallback) fallback = s;
      if (l >= QE_MSG_TEXT_LEVEL && s) {
        if (have) out += " : ";
        out += s;
        have = true;
      }
    }
    if (have)
      *text = copy_text(out.c_str());
    else if (fallback)
      *text = copy_text(fallback);
  } catch (const std::bad_alloc &) {
    *text = out_of_memory_text();
  }
  if (level) *level = m;
  return *text != nullptr;
}

char *qe_error_text(qe_obj_t *err) {
  if (!err) return nullptr;
  try {
    // The chain's lists, newest first; their lines go out oldest first.
    std::vector<Level> chain;
    for (const qe_attrlist_t *l = err->attrs; l;) {
      chain.push_back(read_level(l));
      l = first_list(chain.back().next);
    }
    std::string out;
    bool first = true;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) add_chain_line(out, *it, first);
    if (first) return copy_text(msg_text(19825, nullptr, "<no error text>\n"));
    return copy_text(out.c_str());
  } catch (const std::bad_alloc &) {
    return out_of_memory_text();
  }
}

void qe_error_log(qe_obj_t *err) {
  char *text = qe_error_text(err);
  if (!text) return;
  char *save = nullptr;
  for (char *piece = strtok_r(text, "\n", &save); piece; piece = strtok_r(nullptr, "\n", &save))
    msg_print(0, SEV_WARNING, MSG_STDERR, "%s\n", ARG_ERRTEXT, piece);
  free(text);
}

void qe_error_print(FILE *out, const char *prefix, qe_obj_t *err) {
  if (!err) return;
  if (!out) out = stderr;
  if (!severity_gate_open(qe_error_get_severity(err))) return;
  if (prefix) kb_fprintf(out, "%s ", prefix);
  kb_fprintf(out, "%s", qe_error_severity_name(qe_error_get_severity(err)));
  const int reason = qe_error_get_reason(err);
  if (reason != 0) kb_fprintf(out, "%s", msg_text(19824, nullptr, ", reason %d", ARG_INT, msgarg_int(reason)));
  kb_fprintf(out, ": ");
  char *text = nullptr;
  if (qe_error_collect_text(err, &text, nullptr)) {
    kb_fprintf(out, "%s", msg_text(4690, nullptr, "%s\n", ARG_TEXT, text));
    free(text);
  } else {
    kb_fprintf(out, "%s", msg_text(19825, nullptr, "<no error text>\n"));
  }
  if (Debug.load(std::memory_order_relaxed) >= 6) qe_error_print_trace(out, err);
}

void qe_error_print_trace(FILE *out, qe_obj_t *err) {
  if (!err) return;
  if (!out) out = stderr;
  int depth = 1;
  qe_iter_t it{};
  qe_attrlist_t *rec = nullptr;
  while (qe_error_next_record(err, &rec, &it)) {
    for (int i = 0; i < depth; ++i) kb_fprintf(out, "%s", msg_text(19827, nullptr, "%c", ARG_CHAR, "."));
    const char *file = qe_attrlist_get_string(rec, "filename");
    const char *vers = qe_attrlist_get_string(rec, "filevers");
    const char *function = qe_attrlist_get_string(rec, "function");
    kb_fprintf(out, "%s",
               msg_text(19828, nullptr, "%s[%s]:%i:%s()", ARG_TEXT, file ? file : "???", ARG_TEXT, vers ? vers : "",
                        ARG_INT, msgarg_int(qe_attrlist_get_int(rec, "line")), ARG_TEXT, function ? function : "?"));
    const char *text = list_msg_text(rec);
    if (text)
      kb_fprintf(out, "%s", msg_text(19829, nullptr, " - %s", ARG_TEXT, text));
    else
      kb_fprintf(out, "%s", msg_text(19830, nullptr, "<return>"));
    kb_fprintf(out, "\n");
    ++depth;
  }
  kb_fprintf(out, "\n");
}

int qe_error_render(const char *locale, qe_obj_t *err) {
  qe_attr_t *msg = qe_error_first_msg(err);
  if (!msg || !qe_error_msg_render(locale, msg)) return 0;
  qe_attr_t *next_msg = find(first_list(find(err->attrs, "next")), "msg");
  return next_msg ? qe_error_msg_render(locale, next_msg) : 1;
}

int qe_error_msg_render(const char *locale, qe_attr_t *msgattr) {
  if (!msgattr) return 0;
  const qe_attrlist_t *rec = first_list(msgattr);
  const char *form = qe_attrlist_get_string(rec, "form");
  if (!form) return 1;
  int32_t id = 0;
  if (!qe_attrlist_get_value(rec, "id", QE_TYPE_INT, &id)) return 0;
  int32_t count = 0;
  qe_attrlist_get_value(rec, "argcount", QE_TYPE_INT, &count);
  if (std::strlen(form) > kRenderFormatMax || count > kRenderArgsMax) return 0;
  std::vector<std::string> texts;
  std::vector<int> descs;
  if (count > 0 && !read_args(rec, count, texts, descs)) return 0;
  if (!*form) return 1;
  qe_attr_t *text_attr = find(rec, "text");
  if (!text_attr) return 0;
  std::vector<const char *> ptrs;
  for (const std::string &t : texts) ptrs.push_back(t.c_str());
  const std::string format(form);
  structext *st = structext_create(id, format.c_str(), count > 0 ? count : 0, descs.data(), ptrs.data());
  if (!st) return 1;
  int rc;
  if (locale && std::strcmp(locale, "xml") == 0) {
    char *xml = structext_to_xml(st);
    rc = xml && qe_attr_replace_value(text_attr, QE_TYPE_STRING, xml, 0);
    free(xml);
  } else {
    const char *rendered = structext_render(locale, st);
    rc = rendered && qe_attr_replace_value(text_attr, QE_TYPE_STRING, rendered, 0);
  }
  structext_clear(st);
  return rc;
}

void qe_error_collapse(qe_obj_t *err) {
  if (!err) return;
  char *text = nullptr;
  int level = 1;
  if (!qe_error_collect_text(err, &text, &level)) text = copy_text(msg_text(19826, nullptr, "<no error text>"));
  if (qe_attr_t *trace = qe_error_trace(err)) qe_attrlist_remove(&err->attrs, trace);
  // The message is built directly (id 6211, "%s"), so a colon in the
  // collected text cannot change its id or format.
  structext *st = structext_new(6211, "%s", ARG_TEXT, text);
  qe_attr_t *msg = qe_error_msg_from_structext(level, st);
  if (msg && !qe_error_msg_add_args(msg, st)) {
    qe_attr_free(msg);
    msg = nullptr;
  }
  if (msg && !qe_attrlist_append(&err->attrs, msg)) qe_attr_free(msg);
  structext_clear(st);
  free(text);
}
