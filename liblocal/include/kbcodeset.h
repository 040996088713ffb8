// Code sets: conversions between the runtime's internal UTF-8 and the
// locale's code set (the "local" code set), the MBTS form, the UTF-8 codec,
// wide-character conversions, ASCII-only character classes, UTF-8-safe
// truncation and strftime/strptime with UTF-8 texts.
//
// MBTS carries local bytes inside UTF-8 text: bytes below 0x80 stand for
// themselves; a byte b of 0x80 or above is the UTF-8 form of U+F800 + b
// (0xEF 0xA2 b for 0x80-0xBF, 0xEF 0xA3 (b & 0x3F | 0x80) for 0xC0-0xFF), so
// any byte string survives a trip through UTF-8 text.
//
// Conversions take (dst, src, size of dst including the terminator, optional
// out length = bytes written without the terminator). They return a kb_status:
// 0 success, 31 missing or empty input, 3 output too small (the text is cut
// after the last whole character and terminated), 46 an intermediate buffer
// too small, otherwise the status of the last errno iconv reported (a
// character that does not convert becomes "?" and the work goes on).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <cwchar>
#include <iconv.h>

#include "kbstatus.h"

// Fixed temporary used where a conversion goes through local bytes.
constexpr size_t KB_CODESET_TMP_SIZE = 12288;

// ---- Converters ----------------------------------------------------------------

// The process-wide descriptors UTF-8 -> local and local -> UTF-8, opened once
// on first call with the code set nl_langinfo(CODESET) reports ("646" and
// "ANSI_X3.4-1968" are opened as "ISO8859-1"). NULL when the local code set
// is UTF-8 (conversion is then not needed). A descriptor that cannot be opened
// ends the process with exit status 1 after a notice on descriptor 2.
// iconv_to_local sets the locale categories from the environment first.
iconv_t iconv_to_local();
iconv_t iconv_from_local();
// 1 while conversions between UTF-8 and the local code set are needed
// (initially; cleared by the first opener that finds a UTF-8 code set).
int kb_conversion_needed();

// ---- Conversions -----------------------------------------------------------------

kb_status kb_local_to_utf8(char *dst, const char *src, size_t size, size_t *out_len);
// MBTS escapes become their raw bytes, also when the local code set is UTF-8.
kb_status kb_utf8_to_local(char *dst, const char *src, size_t size, size_t *out_len);
namespace codeset_internal {
// kb_utf8_to_local for the first len bytes of src, which need not end in a
// NUL: writers hand over joined lines by length and the conversion must not
// read past them.
kb_status utf8_to_local_n(char *dst, const char *src, size_t len, size_t size, size_t *out_len);
}  // namespace codeset_internal
// A text that may be UTF-8, MBTS or local, to UTF-8.
kb_status kb_text_to_utf8(char *dst, const char *src, size_t size, size_t *out_len);
// Local bytes to MBTS form. 0 ok, 1 output too small.
int kb_to_mbts(char *dst, const char *src, size_t size, size_t *out_len);
// MBTS form back to local bytes. 0 ok, 1 invalid escape or output too small.
int kb_mbts_to_local(char *dst, const char *src, size_t size, size_t *out_len);
// UTF-8 -> local -> MBTS; the status of the first step, or 1 from the second.
kb_status kb_utf8_to_mbts(char *dst, const char *src, size_t size, size_t *out_len);

// Heap results (free with free()); NULL for NULL input, a text invalid in its
// code set, or no memory.
char *kb_local_to_utf8_dup(const char *text);
char *kb_utf8_to_local_dup(const char *text);

// Wide text to UTF-8. 0; 1 a character could not be encoded ("?" written);
// 46 the result does not fit in size bytes (with a NULL dst only the total is
// measured); 31 NULL text. *out_total = bytes counted.
kb_status kb_wide_to_utf8(char *dst, const wchar_t *src, size_t size, size_t *out_total);
// UTF-8 to wide text, at most count - 1 characters and a terminator. 0; 1 an
// invalid byte became "?"; 31 a NULL argument or a count of 0.
kb_status kb_utf8_to_wide(wchar_t *dst, const char *src, size_t count, size_t *out_count);
char *kb_wide_to_utf8_dup(const wchar_t *text);
wchar_t *kb_utf8_to_wide_dup(const char *text);

// ---- UTF-8 codec (RFC 2279: 1 to 6 bytes, code points below 2^31) --------------

// Decodes the first character of text reading at most count bytes.
// 0 ok; 1 invalid (overlong, bad continuation, needs more than count bytes);
// 31 count 0 or NULL argument. An empty text gives 0, code point 0, 0 bytes.
int utf8_decode(int *codepoint, const char *text, size_t count, size_t *used);
// Writes the shortest sequence for codepoint (no terminator; up to 6 bytes).
// 0 ok; 1 negative code point; 31 NULL buffer (*out_count 0).
int utf8_encode(char *buf, int codepoint, size_t *out_count);
// Bytes of the first character, -1 when invalid.
int utf8_char_len(const char *text, size_t count);
// Characters of a UTF-8 text; -1 when any is invalid; 0 for NULL.
ssize_t utf8_strlen(const char *text);
// Characters judged by lead bytes alone; -1 for a stray continuation or
// 0xFE/0xFF lead, or a last character running past the end; 0 for NULL.
ssize_t utf8_lead_count(const char *text);
// 0 for NULL or empty; 1 for a short text or a first byte below 0xC0; else 1
// plus the continuation bytes that follow, at most 6 in all.
int kb_utf8_seqlen(const char *text);
int kb_utf8_first_valid(const char *text, size_t count);
int kb_is_utf8(const char *text);
// 1 when every byte of 0x80 or more starts an MBTS escape (ASCII text counts).
int kb_is_mbts_text(const char *text);
// 1 when the text holds an MBTS escape.
int kb_has_mbts(const char *text);
// 1 for a non-empty text of bytes below 0x80 only.
int kb_is_ascii(const char *text);
// Characters of a local text (mblen); -1 at an invalid one; 0 for NULL.
ssize_t kb_mbstrlen(const char *text);

// isspace / isprint for characters below 128, 0 for all others in any locale.
int kb_isspace(unsigned int c);
int kb_isprint(unsigned int c);

// Copies at most size - 1 bytes of text into buf without leaving a partial
// UTF-8 character; buf, or NULL for a NULL/empty text, NULL buffer, size <= 6
// or no lead byte within six bytes of the cut.
char *kb_utf8_truncate(const char *text, char *buf, size_t size);

// strftime with a UTF-8 format and a UTF-8 result; length of the result, 0 on
// failure or for a NULL buffer.
size_t kb_strftime(char *buf, size_t size, const char *format, const struct tm *tm);
// strptime of a UTF-8 text (converted to the local code set in the thread's
// path buffer); the result points into that converted copy.
char *kb_strptime(const char *text, const char *format, struct tm *tm);
