// Conversions between the runtime's internal UTF-8 and the locale's code set,
// and the MBTS form (local bytes of 0x80 and above carried as the UTF-8 form
// of U+F800 + byte).
//
// Conversions take (dst, src, size of dst including the terminator, optional
// out length = bytes written without the terminator) and return a kb_status:
// 0 success, 31 missing or empty input, 3 output too small (local to UTF-8).
#pragma once

#include <cstddef>
#include <ctime>

#include "kbstatus.h"

kb_status kb_local_to_utf8(char *dst, const char *src, size_t size, size_t *out_len);
kb_status kb_utf8_to_local(char *dst, const char *src, size_t size, size_t *out_len);
// 0 ok, 1 output too small.
int kb_to_mbts(char *dst, const char *src, size_t size, size_t *out_len);
// 0 ok, 1 invalid escape or output too small.
int kb_mbts_to_local(char *dst, const char *src, size_t size, size_t *out_len);
kb_status kb_utf8_to_mbts(char *dst, const char *src, size_t size, size_t *out_len);

// strftime with a UTF-8 format and a UTF-8 result; length of the result, 0 on
// failure or for a NULL buffer.
size_t kb_strftime(char *buf, size_t size, const char *format, const struct tm *tm);
