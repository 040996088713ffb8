// The message record structext and its text forms.
//
// A message that can be rendered later, in any locale, is kept as its message
// id, its English format and its arguments as (descriptor, text) pairs. Its
// text forms are the structured text (strtxt: "msgid fmtlen format [argc
// {desc len value}...]"), the XML message form, a value-list form, the dual
// form (rendered text, blank, structured text) and the exchange form of a
// whole log record.
//
// Records from structext_alloc and the *_create calls belong to the calling
// thread's pool and are never freed (structext_clear marks them free); records
// from strtxt_parse are allocated on their own: structext_clear, then free().
// Texts returned as "new" are malloc'd and freed by the caller with free().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// One message argument: an argument descriptor (ARG_*) and a value text.
struct msgarg {
  uint32_t argdesc;
  char *value;  // owned
};

// The message record.
struct structext {
  int32_t msgid;  // message id, 0 = none; STRUCTEXT_FREE marks a free pool slot
  char *form;     // owned English format
  int32_t argc;   // number of arguments
  msgarg **args;  // owned array of argc owned arguments; NULL when argc is 0
};

// Message id of a free pool slot.
constexpr int32_t STRUCTEXT_FREE = -5;

struct msgrec;
struct vallist_t;

// Making records.
structext *structext_alloc(void);
structext *structext_vcreate(int msgid, const char *format, va_list pairs);
structext *structext_new(int msgid, const char *format, ...);
structext *structext_create(int msgid, const char *format, int argc, const int *argdescs, const char *const *values);
structext *structext_vset(structext *st, int msgid, const char *format, va_list pairs);
structext *structext_set(structext *st, int msgid, const char *format, ...);
// Stores a copy of `value`; for ARG_MSGREC `value` is a msgrec pointer whose
// structured text is stored with ARG_STRTXT. NULL stores "null" as ARG_TEXT.
void msgarg_set(msgarg *arg, int argdesc, const void *value, int msgid);
void msgargs_from_va(structext *st, va_list pairs);
void msgargs_from_arrays(structext *st, const int *argdescs, const char *const *values);
structext *structext_copy(const structext *src, structext *dst);
void structext_clear(structext *st);
void structext_clear_cb(void *st);
// The text a %s conversion shows for one argument (borrowed from a ring, or
// the value itself). For ARG_MSGREC `value` is a msgrec pointer.
const char *msgarg_display_text(const char *locale, int argdesc, const char *value);

// Structured text.
char *structext_to_strtxt(const structext *st);
char *structext_to_strtxt_full(const structext *st);
char *strtxt_new(int msgid, const char *format, ...);
char *strtxt_to_buf(int msgid, char *buf, size_t size, const char *format, ...);
char *strtxt_from_plain(const char *text);
char *strtxt_from_idtext(const char *idtext);
structext *structext_from_plain(const char *text);
structext *strtxt_parse(const char *strtxt);
char *strtxt_render(const char *locale, const char *strtxt);
char *strtxt_arg_render(const char *locale, const char *strtxt);

// XML and the other forms.
char *structext_to_xml(const structext *st);
structext *structext_from_xml(const char *xml);
char *strtxt_to_xml(const char *strtxt);
char *xmlmsg_new(int msgid, const char *format, ...);
char *msgarg_xmlmsg(int msgid, const char *format, ...);
char *xmlmsg_render_all(const char *locale, const char *text);
int is_xml_msg(const char *text);
char *xml_escape(const char *text);
char *xml_unescape(const char *text);
vallist_t *structext_to_vallist(const structext *st);
structext *structext_from_vallist(const vallist_t *list);
char *structext_to_dual(const structext *st, size_t *textlen);
structext *structext_from_dual(const char *dual, structext *st, size_t textlen);
char *msgrec_to_exchange(const msgrec *rec, size_t *textlen);
msgrec *msgrec_from_exchange(const char *data, msgrec *rec, size_t textlen);
char *rawline_render(const char *locale, const char *line);
void text_drop_escaped_newlines(char *text);
char *locale_strip_i18n(const char *locale);
