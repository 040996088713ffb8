// Message rendering and the positional formatter.
//
// Messages travel as an English format and argument texts; they become text
// only when rendered. i18n_vsnprintf is a printf replacement that takes
// positional arguments (%N$, positions 1 to 255), fetches each argument through
// a table of fetchers chosen by the conversion's class, counts %s widths and
// precisions in display columns of UTF-8 text, and writes into a fixed buffer,
// a new allocation or a growing allocation.
//
// Texts returned by the msgarg_*, msg_idtext, msg_lookup_copy and
// msg_xlate_idtext calls come from the thread's ring of 200 x 3072 bytes; those
// of msg_vrender and structext_render from its ring of 50 x 18432 bytes. They
// are borrowed: never freed, overwritten when the ring comes round.
//
// Implemented in liblocal/msg/render.cpp.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "structext.h"

// Argument classes of a conversion, by the first letter after flags, width
// and precision.
enum : int {
  FMT_CLASS_UNKNOWN = 0,  // unidentified letter: fetched and printed as int
  FMT_CLASS_INT = 1,      // c d h i
  FMT_CLASS_UINT = 2,     // X o u x
  FMT_CLASS_LONG = 3,     // l (not ll, not lu)
  FMT_CLASS_LLONG = 4,    // ll
  FMT_CLASS_DOUBLE = 5,   // E G e f g
  FMT_CLASS_LDOUBLE = 6,  // L
  FMT_CLASS_TEXT = 7,     // s
  FMT_CLASS_PTR = 8,      // p
  FMT_CLASS_ULONG = 9,    // lu
};

// Highest argument position a format may use.
constexpr int FMT_MAX_POS = 255;

// One fetched argument, wide enough for a long double.
union msg_argval {
  int32_t i;
  uint32_t u;
  int64_t l;
  uint64_t ul;
  double d;
  long double ld;
  const char *s;
  void *p;
};

// A fetcher stores the next argument of `source`, as the class it stands for,
// in *value. For the pair and array tables `context` points to the locale name
// (const char *) used by the text class; the native table ignores it.
typedef void (*msg_fetcher)(void *source, const void *context, msg_argval *value);

// Sources: msg_pair_fetchers and native_arg_fetchers read a va_list through a
// pointer to it; strtxt_arg_fetchers read a msgarg_cursor and give "null" or 0
// once it has reached its end.
struct msgarg_cursor {
  msgarg *const *next;
  msgarg *const *end;
};
extern const msg_fetcher msg_pair_fetchers[10];
extern const msg_fetcher strtxt_arg_fetchers[10];
extern const msg_fetcher native_arg_fetchers[10];

// Translation. msg_translate returns `text` itself unless a catalog gives a
// translation whose arguments (positions and classes) match `text`'s.
const char *msg_translate(int msgid, const char *locale, const char *text);
char *msg_lookup_copy(int msgid, const char *locale, const char *text, char *out);
char *msg_catalog_text(int msgid, const char *text);
char *msg_idtext(int msgid, const char *text);
char *msg_idtext_noid(const char *text);
const char *msg_xlate_idtext(const char *locale, const char *idtext, char *out);
// 1 when `translated` takes the same argument positions with the same classes
// as `english`, else 0.
int format_same_args(const char *english, const char *translated);

// Rendering. `pairs` holds one (int descriptor, const char *value) pair per
// argument position.
char *msg_vrender(int msgid, const char *locale, const char *format, va_list pairs);
int i18n_vsnprintf_pairs(char *buf, size_t size, const char *locale, const char *format, va_list pairs);
char *structext_render(const char *locale, const structext *st);
void structext_render_alloc(char **out, const char *locale, const structext *st);
int structext_render_into(char *buf, size_t size, char **out, const char *locale, const structext *st);

// Formatting. Modes: buf with size > 0 bounded (size - 1 bytes and a NUL);
// buf with size 0 unbounded (the caller guarantees room); no buf, out given,
// size > 0: a new zeroed buffer of size bytes, bounded, in *out; no buf, out
// given, size 0: a growing buffer in *out. Result: bytes in the output (not
// counting the NUL), 0 on failure. The caller frees *out.
int i18n_vsnprintf(char *buf, size_t size, char **out, const msg_fetcher *fetchers, const void *context,
                   const char *format, void *source);
int i18n_vsnprintf_native(char *buf, size_t size, char **out, const char *format, va_list ap);
int i18n_vasprintf(char *buf, char **out, const char *format, va_list ap);
int i18n_sprintf(char *buf, const char *format, ...);
int i18n_sprintf_unbounded(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int kb_vsprintf_copy(char *buf, const char *format, va_list ap);
int kb_vsnprintf_copy(char *buf, size_t size, const char *format, va_list ap);

// For the runtime's own writers: formats as the growing mode does, but starts
// in the caller's scratch buffer (size > 0) and moves to the heap only when
// the text outgrows it. *text receives scratch or a heap buffer, which the
// caller frees when it is not scratch. Result: the text's length, or -1 (and
// *text NULL) when nothing can be formatted.
namespace render_internal {
int vformat_scratch(char *scratch, size_t size, char **text, const msg_fetcher *fetchers, const void *context,
                    const char *format, void *source);
int vformat_native_scratch(char *scratch, size_t size, char **text, const char *format, va_list ap);
}  // namespace render_internal

// Number of arguments the format takes (0 for a format that uses a position
// above FMT_MAX_POS, which renders nothing).
int format_arg_count(const char *format);
// Highest position used + 1 (at least 1); fills classes[pos] for positions up
// to FMT_MAX_POS when classes is not NULL (room for FMT_MAX_POS + 1 entries,
// zeroed by the call).
int format_scan_args(const char *format, unsigned char *classes);
int format_arg_class(const char *conv);

// Number arguments as texts (small ring).
char *msgarg_int(int value);
char *msgarg_long(long value);
char *msgarg_ulong(unsigned long value);
char *msgarg_uint(unsigned int value);
char *msgarg_float(float value);
char *msgarg_ptr(const void *value);
char *msgarg_char(char value);

// UTF-8 display widths.
int utf8_char_width(const char *text, size_t *index);
int utf8_columns(const char *text);
int utf8_width_n(const char *text, int n);
int mbs_width(const char *text, int n);
