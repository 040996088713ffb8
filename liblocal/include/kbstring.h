// String utilities and number texts.
//
// Every routine accepts NULL where noted without failing. Number texts made by
// kb_ultoa, kb_ltoa, kb_ultohex and kb_ptoa are borrowed from a per-thread
// ring of KB_NUMTEXT_COUNT buffers: a thread may hold that many at once.
//
// Implemented in liblocal/sys/strutil.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

constexpr size_t KB_NUMTEXT_SIZE = 65;
constexpr size_t KB_NUMTEXT_COUNT = 20;

// Bounded copy: at most size - 1 characters, always terminated when size > 0.
// Returns strlen(src); a result >= size means the copy was cut. NULL src
// returns 0, NULL dst returns strlen(src); neither writes.
size_t kb_strlcpy(char *dst, const char *src, size_t size);
// Bounded append; returns the length the full result would have. When dst
// holds no NUL within size bytes nothing is written and the result is
// size + strlen(src).
size_t kb_strlcat(char *dst, const char *src, size_t size);
// The same contracts for wide strings; counts in characters.
size_t kb_wcslcpy(wchar_t *dst, const wchar_t *src, size_t count);
size_t kb_wcslcat(wchar_t *dst, const wchar_t *src, size_t count);
size_t kb_strlen(const char *text);

// ASCII letters compare as upper case; other bytes as they are. NULL
// compares as the empty text.
int kb_strcasecmp(const char *a, const char *b);
char *kb_strcasestr(const char *haystack, const char *needle);
// Case conversion of UTF-8 text in place (never grows past strlen + 1).
char *kb_strlower(char *text);
char *kb_strupper(char *text);

int text_has_alnum_or_high(const char *text);
int text_all(const char *text, int (*predicate)(int));
int text_is_digits(const char *text);

// NULL-terminated heap arrays of heap strings.
char *strarray_join(const char *const *array, char separator);
char **strarray_dup(const char *const *array);
char **strarray_alloc(size_t count, size_t size);
size_t strarray_count(const char *const *array);
void strarray_free(char **array);

int text_equal_or_null(const char *a, const char *b);
int kb_wcscasecmp(const wchar_t *a, const wchar_t *b);
int kb_wcsncasecmp(const wchar_t *a, const wchar_t *b, size_t n);
void text_unescape_backslashes(char *text);
// Copies src into buf with every c replaced by replacement; the count of
// replacements, or -1 (EINVAL for NULL, ENOSPC when it does not fit).
int text_replace_char(const char *src, char *buf, size_t size, char c, const char *replacement);
char *kb_strnstr(const char *haystack, const char *needle, size_t n);
// New heap text with every old_text replaced by new_text (caller frees).
char *text_replace_all(const char *text, const char *old_text, const char *new_text);
// *text becomes a new heap text: old text, separator and addition.
char *text_append_sep(char **text, const char *separator, const char *addition);
char *skip_spaces(const char *text);
// Decimal int64; INT64_MAX ("not a number") for overflow, trailing
// characters or INT64_MIN.
int64_t kb_strtoll_checked(const char *text);

// Number texts.
char *numtext_buf_next();
char *num_to_text(char *buf, uint64_t magnitude, int negative, unsigned base);
char *kb_ultoa(uint64_t value);
char *kb_ultoa_r(char *buf, uint64_t value);  // buf of KB_NUMTEXT_SIZE bytes
char *kb_ltoa(int64_t value);
char *kb_ltoa_r(char *buf, int64_t value);  // buf of KB_NUMTEXT_SIZE bytes
char *kb_ultohex(uint64_t value);
char *kb_ptoa(const void *pointer);

// Text to number. No white space is skipped; base 16 skips "0x"; no automatic
// base. *error: 0, 22 (no digits) or 34 (out of range). end, negative and
// error may be NULL.
uint64_t kb_strtoul_core(const char *text, int *negative, int base, char **end, int *error);
uint64_t kb_strtoul(const char *text, char **end, int base, int *error);
int64_t kb_strtol(const char *text, char **end, int base, int *error);

// ---------------------------------------------------------------------------
// Path prefixes, quotes, blanks and substrings.
// ---------------------------------------------------------------------------

int kb_path_prefix_len(const char *path, const char *prefix);
int kb_strip_quotes(char *text);
int kb_strip_quote_pair(char *text);
int kb_trim(char *text);
int kb_is_blank(const char *text);
int kb_has_suffix(const char *text, const char *suffix);
// calloc'd copy of at most n bytes from text + offset (caller frees).
char *kb_substr(const char *text, size_t offset, size_t n);
int kb_strcmp_safe(const char *a, const char *b);
int kb_strcasecmp_safe(const char *a, const char *b);
// Non-overlapping occurrences; -1 with EINVAL recorded for a NULL argument.
int kb_count_substr(const char *text, const char *sub);
