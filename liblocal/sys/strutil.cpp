// String utilities and number texts.

#include "kbstring.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kbcodeset.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "kbtsd.h"

namespace {

// ---- UTF-8 <-> wide, through the code-set unit's codec -------------------------

// Decodes one character at s into *out; its length in bytes. An invalid or
// cut sequence yields "?" for one byte.
size_t decode_char(const unsigned char *s, wchar_t *out) {
  int cp = 0;
  size_t used = 0;
  // A zero length counts as a failure, because the callers' loops advance by the returned length
  // and would otherwise never end.
  if (utf8_decode(&cp, reinterpret_cast<const char *>(s), 6, &used) != 0 || used == 0) {
    *out = L'?';
    return 1;
  }
  *out = static_cast<wchar_t>(cp);
  return used;
}

// Appends the UTF-8 form of wc (or "?" when it has none) to out.
void append_char(std::string &out, wint_t wc) {
  char enc[6];
  size_t n = 0;
  if (utf8_encode(enc, static_cast<int>(wc), &n) != 0) {
    enc[0] = '?';
    n = 1;
  }
  out.append(enc, n);
}

// Maps every character of text through fn in place, one character at a
// time. A character whose other case takes more bytes than it does, and a
// byte that begins no UTF-8 character, stay as they are; a shorter form
// moves the rest of the text up. The text never grows.
char *map_case(char *text, wint_t (*fn)(wint_t)) {
  if (text == nullptr) return nullptr;
  const size_t len = std::strlen(text);
  size_t in = 0, out = 0;
  while (in < len) {
    int cp = 0;
    size_t used = 0;
    // A byte that doesn't decode is copied alone, so decoding resumes at the very next byte.
    if (utf8_decode(&cp, text + in, len - in, &used) != 0 || used == 0) {
      text[out++] = text[in++];
      continue;
    }
    char enc[8];
    size_t n = 0;
    const int mapped = static_cast<int>(fn(static_cast<wint_t>(cp)));
    // The n <= used test keeps out at or behind in, so a write never reaches bytes that are still
    // to be decoded.
    if (utf8_encode(enc, mapped, &n) == 0 && n <= used) {
      std::memcpy(text + out, enc, n);
      out += n;
    } else {
      // Once an earlier character has shrunk, source and target can overlap, hence memmove.
      std::memmove(text + out, text + in, used);
      out += used;
    }
    in += used;
  }
  text[out] = '\0';
  return text;
}

// Maps ASCII a-z to A-Z and every other byte to itself, whatever the locale. It is built at
// compile time, so it needs no start-up code.
struct FoldTable {
  unsigned char map[256];
  constexpr FoldTable() : map() {
    for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
    for (int c = 'a'; c <= 'z'; ++c) map[c] = static_cast<unsigned char>(c - 'a' + 'A');
  }
};
constexpr FoldTable kFold;

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

// ---- Bounded copies ---------------------------------------------------------------

size_t kb_strlcpy(char *dst, const char *src, size_t size) {
  // A null source returns 0 and leaves dst untouched, without even terminating it.
  if (src == nullptr) return 0;
  const size_t len = std::strlen(src);
  if (dst == nullptr || size == 0) return len;
  // Keeps one place for the terminator. With size 4, "hello" is stored as "hel" and 5 is returned,
  // so a result >= size tells the caller that the text was cut.
  const size_t n = len < size ? len : size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return len;
}

// Appends within a buffer of size bytes in all and returns the length the full result would have
// had. With "ab" in dst, "cdef" as src and size 5, room is 2, dst becomes "abcd" and 6 is
// returned.
size_t kb_strlcat(char *dst, const char *src, size_t size) {
  const size_t slen = src == nullptr ? 0 : std::strlen(src);
  if (dst == nullptr) return slen;
  const size_t dlen = strnlen(dst, size);
  // No terminator within size bytes, or size is 0: nothing is written. Returning here also keeps
  // the subtraction below from wrapping.
  if (dlen == size) return size + slen;
  const size_t room = size - dlen - 1;
  const size_t n = slen < room ? slen : room;
  std::memcpy(dst + dlen, src == nullptr ? "" : src, n);
  dst[dlen + n] = '\0';
  return dlen + slen;
}

// Wide counterpart of kb_strlcpy; count and the result are in wide characters, not bytes.
size_t kb_wcslcpy(wchar_t *dst, const wchar_t *src, size_t count) {
  if (src == nullptr) return 0;
  const size_t len = std::wcslen(src);
  if (dst == nullptr || count == 0) return len;
  const size_t n = len < count ? len : count - 1;
  std::wmemcpy(dst, src, n);
  dst[n] = L'\0';
  return len;
}

// Wide counterpart of kb_strlcat, with the same truncation rule and everything counted in wide
// characters.
size_t kb_wcslcat(wchar_t *dst, const wchar_t *src, size_t count) {
  const size_t slen = src == nullptr ? 0 : std::wcslen(src);
  if (dst == nullptr) return slen;
  const size_t dlen = wcsnlen(dst, count);
  if (dlen == count) return count + slen;
  const size_t room = count - dlen - 1;
  const size_t n = slen < room ? slen : room;
  // src may be null here, but then slen and n are 0 and the copy is skipped.
  if (n > 0) std::wmemcpy(dst + dlen, src, n);
  dst[dlen + n] = L'\0';
  return dlen + slen;
}

size_t kb_strlen(const char *text) { return text == nullptr ? 0 : std::strlen(text); }

// ---- Case ----------------------------------------------------------------------------

int kb_strcasecmp(const char *a, const char *b) {
  // Also covers two nulls. Below, a single null compares as an empty text, unlike in
  // kb_strcasecmp_safe.
  if (a == b) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(a == nullptr ? "" : a);
  const auto *q = reinterpret_cast<const unsigned char *>(b == nullptr ? "" : b);
  for (;; ++p, ++q) {
    const int d = kFold.map[*p] - kFold.map[*q];
    // Only the zero byte folds to 0, so when the folded bytes are equal and *p is the terminator,
    // both texts end here.
    if (d != 0 || *p == '\0') return d;
  }
}

char *kb_strcasestr(const char *haystack, const char *needle) {
  if (haystack == nullptr) return nullptr;
  if (needle == nullptr || *needle == '\0') return const_cast<char *>(haystack);
  // Upper-case copies of both, keeping for each byte of the haystack's copy
  // the offset of its character in the haystack: upper case may change a
  // character's length in bytes.
  std::string hay, pat;
  // origin holds one entry per byte of hay. If towupper turns the two-byte "ı" into "I", the
  // haystack "ıab" gives hay "IAB" and origin 0, 2, 3; searching for "ab" hits index 1, which maps
  // back to offset 2.
  std::vector<size_t> origin;
  try {
    hay.reserve(std::strlen(haystack));
    origin.reserve(hay.capacity());
    for (const auto *p = reinterpret_cast<const unsigned char *>(haystack); *p != '\0';) {
      wchar_t wc;
      const size_t in = decode_char(p, &wc);
      const size_t before = hay.size();
      append_char(hay, towupper(static_cast<wint_t>(wc)));
      // One upper-case character can take several bytes, and each of them gets the offset of the
      // character's first byte.
      origin.insert(origin.end(), hay.size() - before,
                    static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(haystack)));
      p += in;
    }
    for (const auto *p = reinterpret_cast<const unsigned char *>(needle); *p != '\0';) {
      wchar_t wc;
      p += decode_char(p, &wc);
      append_char(pat, towupper(static_cast<wint_t>(wc)));
    }
  } catch (const std::bad_alloc &) {
    // Running out of memory looks the same to the caller as no match.
    return nullptr;
  }
  const size_t at = hay.find(pat);
  if (at == std::string::npos) return nullptr;
  // The result points into the caller's haystack, not into the temporary copy.
  return const_cast<char *>(haystack) + origin[at];
}

// Changes the text in place through map_case, so the byte length may shrink but never grows, and
// the caller's buffer is large enough.
char *kb_strlower(char *text) { return map_case(text, towlower); }

char *kb_strupper(char *text) { return map_case(text, towupper); }

// Compares one wide character at a time by its towupper form, which depends on the locale. A null
// counts as empty text.
int kb_wcscasecmp(const wchar_t *a, const wchar_t *b) {
  if (a == b) return 0;
  if (a == nullptr) a = L"";
  if (b == nullptr) b = L"";
  for (;; ++a, ++b) {
    const int ua = static_cast<int>(towupper(static_cast<wint_t>(*a)));
    const int ub = static_cast<int>(towupper(static_cast<wint_t>(*b)));
    if (ua != ub || *a == L'\0') return ua - ub;
  }
}

// Like kb_wcscasecmp but looks at no more than n characters; texts equal up to there compare as 0,
// as does n = 0.
int kb_wcsncasecmp(const wchar_t *a, const wchar_t *b, size_t n) {
  if (n == 0 || a == b) return 0;
  if (a == nullptr) a = L"";
  if (b == nullptr) b = L"";
  for (size_t i = 0; i < n; ++i) {
    const int ua = static_cast<int>(towupper(static_cast<wint_t>(a[i])));
    const int ub = static_cast<int>(towupper(static_cast<wint_t>(b[i])));
    if (ua != ub || a[i] == L'\0') return ua - ub;
  }
  return 0;
}

// ---- Predicates ----------------------------------------------------------------------

int text_has_alnum_or_high(const char *text) {
  if (text == nullptr) return 0;
  // Bytes are read as unsigned because isalnum accepts only values from 0 to 255 and EOF.
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
    if ((*p & 0x80) || std::isalnum(*p)) return 1;
  return 0;
}

// Empty text yields 0, not 1, so text_is_digits("") is false. The predicate gets each byte as a
// value from 1 to 255, which the ctype functions require.
int text_all(const char *text, int (*predicate)(int)) {
  if (text == nullptr || *text == '\0' || predicate == nullptr) return 0;
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
    if (!predicate(*p)) return 0;
  return 1;
}

int text_is_digits(const char *text) { return text_all(text, isdigit); }

int text_equal_or_null(const char *a, const char *b) {
  // Two nulls are equal, but null and "" are not.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// ---- String arrays ---------------------------------------------------------------------

char *strarray_join(const char *const *array, char separator) {
  if (array == nullptr) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return nullptr;
  }
  size_t count = 0, total = 0;
  for (; array[count] != nullptr; ++count) total += std::strlen(array[count]);
  // With a separator, count covers count - 1 separators and the terminator. {"ab", "c"} joined by
  // ',' needs 3 + 2 = 5 bytes for "ab,c". Without one, only the terminator is added.
  size_t len = total + (separator != '\0' ? count : 1);
  // An empty array with a separator comes to 0, yet the terminator still needs its byte.
  if (len == 0) len = 1;
  char *out = static_cast<char *>(std::malloc(len));
  if (out == nullptr) {
    kb_set_error(errno, KB_ERR_ERRNO);
    return nullptr;
  }
  out[0] = '\0';
  char *pos = out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && separator != '\0') {
      *pos++ = separator;
      *pos = '\0';
    }
    const size_t room = len - static_cast<size_t>(pos - out);
    // pos is at the terminator, so this appends at the end without rescanning the text already
    // joined. room is what is left from pos on.
    const size_t ret = kb_strlcat(pos, array[i], room);
    const size_t slen = std::strlen(array[i]);
    if (dprintf_on(6))
      dprintf_printer(6)(
          "len=%d ;       ret_value = %d; strp=%s ;   strvp=%s;    strvp_len=%d; "
          "available_strp_len=%d; \n",
          static_cast<int>(len), static_cast<int>(ret), out, array[i], static_cast<int>(slen), static_cast<int>(room));
    pos += slen < room ? slen : room - 1;
  }
  return out;
}

// Makes a deep copy: the array and each string are allocated separately, and the caller releases
// them with strarray_free.
char **strarray_dup(const char *const *array) {
  if (array == nullptr) return nullptr;
  const size_t count = strarray_count(array);
  auto **copy = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    copy[i] = strdup(array[i]);
    if (copy[i] == nullptr) {
      // calloc zeroed the slots, so the partial array already ends in null at the failed entry and
      // strarray_free releases just the strings made so far.
      strarray_free(copy);
      return nullptr;
    }
  }
  return copy;
}

char **strarray_alloc(size_t count, size_t size) {
  // count + 1 would wrap to 0 and give an array without room for the closing null.
  if (count == SIZE_MAX) return nullptr;
  auto **array = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    // Each string starts out zeroed, so it reads as empty. Size 0 still gets one byte, so a null
    // entry can only mean failure or the end of the array.
    array[i] = static_cast<char *>(std::calloc(size > 0 ? size : 1, 1));
    if (array[i] == nullptr) {
      strarray_free(array);
      return nullptr;
    }
  }
  return array;
}

// Counts entries before the first null; a null array counts as 0.
size_t strarray_count(const char *const *array) {
  size_t n = 0;
  if (array != nullptr)
    while (array[n] != nullptr) ++n;
  return n;
}

// Stops at the first null entry, so an array must have no gaps: strings stored after a null would
// not be freed.
void strarray_free(char **array) {
  if (array == nullptr) return;
  for (char **p = array; *p != nullptr; ++p) std::free(*p);
  std::free(array);
}

// ---- Edits and searches ------------------------------------------------------------------

void text_unescape_backslashes(char *text) {
  if (text == nullptr) return;
  char *out = text;
  for (const char *p = text; *p != '\0'; ++p) {
    *out++ = *p;
    // Only a pair collapses, and its second half is skipped so it can't start another pair. Three
    // backslashes in a row become two, and a single one stays.
    if (p[0] == '\\' && p[1] == '\\') ++p;
  }
  *out = '\0';
}

int text_replace_char(const char *src, char *buf, size_t size, char c, const char *replacement) {
  if (src == nullptr || buf == nullptr || replacement == nullptr) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  // Clears the whole buffer before src is read, so the two must not overlap. When the result
  // doesn't fit, buf stays zeroed.
  std::memset(buf, 0, size);
  const size_t rlen = std::strlen(replacement);
  size_t need = 0;
  int count = 0;
  for (const char *p = src; *p != '\0'; ++p) {
    if (*p == c) {
      need += rlen;
      ++count;
    } else {
      ++need;
    }
  }
  // need excludes the terminator, so equality is already too long. Replacing ' ' by "%20" in "a b"
  // gives need = 5 and takes a size of at least 6. A size of 0 always ends here.
  if (need >= size) {
    kb_set_error(ENOSPC, KB_ERR_ERRNO);
    return -1;
  }
  char *out = buf;
  for (const char *p = src; *p != '\0'; ++p) {
    if (*p == c) {
      std::memcpy(out, replacement, rlen);
      out += rlen;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  return count;
}

// Finds needle only where it lies entirely within the first n bytes of haystack. An empty or null
// needle matches at the start.
char *kb_strnstr(const char *haystack, const char *needle, size_t n) {
  if (haystack == nullptr) return nullptr;
  if (needle == nullptr || *needle == '\0' || needle == haystack) return const_cast<char *>(haystack);
  // haystack may lack a terminator within n bytes, so the search uses memmem with an explicit
  // length instead of strstr.
  const size_t hlen = strnlen(haystack, n);
  return static_cast<char *>(memmem(haystack, hlen, needle, std::strlen(needle)));
}

// Returns a new string that the caller frees, even when there is nothing to replace. Matches are
// taken left to right without overlap.
char *text_replace_all(const char *text, const char *old_text, const char *new_text) {
  if (text == nullptr) return nullptr;
  if (old_text == nullptr || new_text == nullptr || *old_text == '\0') return strdup(text);
  const size_t olen = std::strlen(old_text), nlen = std::strlen(new_text);
  size_t count = 0;
  // This walk must step exactly as the copying loop below does, since its count sets the buffer
  // size.
  for (const char *p = std::strstr(text, old_text); p != nullptr; p = std::strstr(p + olen, old_text)) ++count;
  const size_t tlen = std::strlen(text);
  // Rejects growth that would push the size past SIZE_MAX.
  if (nlen > olen && count > (SIZE_MAX - tlen - 1) / (nlen - olen)) return nullptr;
  // count * olen never exceeds tlen, so the subtraction can't wrap. Replacing "," by "; " in
  // "a,b,c" gives 5 - 2 + 4 + 1 = 8 bytes.
  char *out = static_cast<char *>(std::malloc(tlen - count * olen + count * nlen + 1));
  if (out == nullptr) return nullptr;
  char *o = out;
  const char *p = text;
  for (const char *hit = std::strstr(p, old_text); hit != nullptr; hit = std::strstr(p, old_text)) {
    std::memcpy(o, p, static_cast<size_t>(hit - p));
    o += hit - p;
    std::memcpy(o, new_text, nlen);
    o += nlen;
    // Continues in the source after the match, so inserted text is never searched again.
    p = hit + olen;
  }
  std::strcpy(o, p);
  return out;
}

// Replaces *text by a longer allocation; *text must be null or come from malloc, because it is
// freed here. On failure null is returned and *text stays valid and unchanged.
char *text_append_sep(char **text, const char *separator, const char *addition) {
  if (text == nullptr) return nullptr;
  if (addition == nullptr) return *text;
  const char *old = *text;
  // The separator goes in only if there is an old text. An empty but non-null one counts, so ""
  // plus "," plus "x" gives ",x".
  const char *sep = (old != nullptr && separator != nullptr) ? separator : "";
  const size_t olen = old != nullptr ? std::strlen(old) : 0;
  const size_t slen = std::strlen(sep), alen = std::strlen(addition);
  char *out = static_cast<char *>(std::malloc(olen + slen + alen + 1));
  if (out == nullptr) {
    kb_set_error(ENOMEM, KB_ERR_ERRNO);
    return nullptr;
  }
  if (olen > 0) std::memcpy(out, old, olen);
  std::memcpy(out + olen, sep, slen);
  std::memcpy(out + olen + slen, addition, alen + 1);
  // Freed only after the copies, so addition may point into the old text.
  std::free(*text);
  *text = out;
  return out;
}

char *skip_spaces(const char *text) {
  if (text == nullptr) return nullptr;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  return const_cast<char *>(text);
}

// Parses the entire text as a decimal number. INT64_MAX stands for a failure, so callers can't
// tell it from that same number given as valid input.
int64_t kb_strtoll_checked(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  const int saved = errno;
  // strtoll doesn't reset errno on success, so an old ERANGE would look like an overflow. The
  // caller's value is put back afterwards.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Text without digits leaves end at its start, so the *end test catches "abc" as well as "12x".
  // LLONG_MIN is rejected even when written out exactly.
  const bool bad = errno == ERANGE || *end != '\0' || v == LLONG_MIN;
  errno = saved;
  return bad ? INT64_MAX : static_cast<int64_t>(v);
}

// ---- Number texts ------------------------------------------------------------------------

char *numtext_buf_next() { return liblocal_numbuf_next(nullptr); }

// Writes digits from the end of buf backwards, so the text usually starts somewhere inside buf:
// use the returned pointer, not buf. buf must hold KB_NUMTEXT_SIZE bytes. Zero ignores the
// negative flag, so "-0" never appears.
char *num_to_text(char *buf, uint64_t magnitude, int negative, unsigned base) {
  if (buf == nullptr || base < 2 || base > 36) return nullptr;
  if (magnitude == 0) {
    buf[0] = '0';
    buf[1] = '\0';
    return buf;
  }
  char *p = buf + KB_NUMTEXT_SIZE - 1;
  *p = '\0';
  do {
    *--p = kDigits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return p;
}

char *kb_ultoa_r(char *buf, uint64_t value) { return num_to_text(buf, value, 0, 10); }

char *kb_ltoa_r(char *buf, int64_t value) {
  // Negating INT64_MIN as a signed value would overflow; subtracting from 0 in unsigned arithmetic
  // gives its magnitude, 2^63.
  const uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return num_to_text(buf, mag, value < 0, 10);
}

char *kb_ultoa(uint64_t value) { return kb_ultoa_r(numtext_buf_next(), value); }

char *kb_ltoa(int64_t value) { return kb_ltoa_r(numtext_buf_next(), value); }

char *kb_ultohex(uint64_t value) { return num_to_text(numtext_buf_next(), value, 0, 16); }

char *kb_ptoa(const void *pointer) {
  char *buf = numtext_buf_next();
  auto v = reinterpret_cast<uintptr_t>(pointer);
  buf[0] = '0';
  buf[1] = 'x';
  // Fills 16 digits from the lowest nibble at index 17 down to index 2, keeping leading zeros.
  // 0x1a2b becomes "0x0000000000001a2b", and with the terminator 19 bytes are used.
  for (int i = 17; i >= 2; --i, v >>= 4) buf[i] = kDigits[v & 0xf];
  buf[18] = '\0';
  return buf;
}

// ---- Text to number ------------------------------------------------------------------------

uint64_t kb_strtoul_core(const char *text, int *negative, int base, char **end, int *error) {
  // EINVAL stands until the first valid digit clears it, so null, empty and digitless texts all
  // report it. Leading blanks aren't skipped, so " 12" is EINVAL too.
  int neg = 0, err = EINVAL;
  uint64_t result = 0;
  const char *p = text;
  if (p != nullptr) {
    if (*p == '-') {
      neg = 1;
      ++p;
    } else if (*p == '+') {
      ++p;
    }
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    // A base of 0 or below becomes 0, for which no digit is valid; the base is never guessed from
    // a prefix.
    const auto b = static_cast<uint64_t>(base < 0 ? 0 : base);
    for (;; ++p) {
      int c = static_cast<unsigned char>(*p);
      // Folding to upper case lets one range test serve both cases of letter digits.
      if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
      uint64_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<uint64_t>(c - '0');
      else if (c >= 'A' && c <= 'Z')
        digit = static_cast<uint64_t>(c - 'A' + 10);
      else
        break;
      // A digit too large for the base ends the number like any other character: "129" in base 8
      // yields 10 and leaves end at '9'.
      if (digit >= b) break;
      uint64_t next;
      // Computes result * b + digit with both steps checked. For "-7f" in base 16, result goes 7,
      // then 7 * 16 + 15 = 127, with the sign reported apart in *negative.
      if (__builtin_mul_overflow(result, b, &next) || __builtin_add_overflow(next, digit, &next)) {
        err = ERANGE;
        // On overflow the value sticks at UINT64_MAX and end stays at the digit that no longer
        // fitted.
        result = UINT64_MAX;
        break;
      }
      result = next;
      err = 0;
    }
  }
  if (end != nullptr) *end = const_cast<char *>(p);
  if (negative != nullptr) *negative = neg;
  if (error != nullptr) *error = err;
  return result;
}

// Unsigned front end of kb_strtoul_core; error receives 0, EINVAL or ERANGE, and errno is left
// alone.
uint64_t kb_strtoul(const char *text, char **end, int base, int *error) {
  int neg = 0, err = 0;
  uint64_t v = kb_strtoul_core(text, &neg, base, end, &err);
  // A leading minus overrides whatever the core returned. Even "-0" reports ERANGE, where the C
  // library's strtoul would negate the value.
  if (neg) {
    v = 0;
    err = ERANGE;
  }
  if (error != nullptr) *error = err;
  return v;
}

// Applies the sign to the core's magnitude and clamps to the int64_t range with ERANGE; text
// without digits gives 0 with EINVAL.
int64_t kb_strtol(const char *text, char **end, int base, int *error) {
  int neg = 0, err = 0;
  const uint64_t mag = kb_strtoul_core(text, &neg, base, end, &err);
  int64_t v;
  if (err == EINVAL) {
    v = 0;
  } else if (err == ERANGE) {
    v = neg ? INT64_MIN : INT64_MAX;
  } else if (neg) {
    // The negative side reaches one further than the positive. A magnitude of 2^63 is still valid,
    // and the unsigned subtraction turns it into INT64_MIN without signed overflow.
    if (mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
      v = static_cast<int64_t>(0 - mag);
    } else {
      v = INT64_MIN;
      err = ERANGE;
    }
  } else if (mag > static_cast<uint64_t>(INT64_MAX)) {
    v = INT64_MAX;
    err = ERANGE;
  } else {
    v = static_cast<int64_t>(mag);
  }
  if (error != nullptr) *error = err;
  return v;
}

// ---------------------------------------------------------------------------
// Path prefixes, quotes, blanks and substrings
// ---------------------------------------------------------------------------

int kb_path_prefix_len(const char *path, const char *prefix) {
  if (!path || !prefix) return 0;
  size_t n = strlen(prefix);
  // The root needs its own case because the character after its slash is normally neither a slash
  // nor the end.
  if (n == 1 && prefix[0] == '/') return path[0] == '/' ? 1 : 0;
  if (n == 0 || strncmp(path, prefix, n) != 0) return 0;
  // The match must end at a component boundary: "/usr" matches "/usr/lib" and returns 4, but
  // "/usrlocal" returns 0.
  if (path[n] == '\0' || path[n] == '/') return static_cast<int>(n);
  return 0;
}

int kb_strip_quote_pair(char *text) {
  if (!text) return 1;
  size_t n = strlen(text);
  // n >= 2 keeps a lone quote from counting as both ends of a pair. Only one pair goes, and both
  // ends must be the same quote.
  if (n >= 2 && text[0] == text[n - 1] && (text[0] == '"' || text[0] == '\'' || text[0] == '`')) {
    memmove(text, text + 1, n - 2);
    text[n - 2] = '\0';
  }
  return 0;
}

int kb_trim(char *text) {
  if (!text) return 1;
  size_t n = strlen(text);
  while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) n--;
  // The tail is cut first, so an all-blank text has n = 0 here and the leading scan stops at once.
  text[n] = '\0';
  size_t lead = 0;
  while (lead < n && isspace(static_cast<unsigned char>(text[lead]))) lead++;
  // The extra byte moves the terminator along with the text.
  if (lead) memmove(text, text + lead, n - lead + 1);
  return 0;
}

// Removes surrounding blanks and one quote pair, but only if nothing except blanks lies outside
// the quotes. Blanks inside are kept. The result is 0 in every case, so it doesn't tell whether
// the text changed.
int kb_strip_quotes(char *text) {
  if (!text) return 0;
  static const char quotes[] = {'"', '\'', '`'};
  for (char q : quotes) {
    char *first = strchr(text, q);
    if (!first) continue;
    char *last = strrchr(text, q);
    // A quote that occurs once can't be a pair, so the next kind is tried. The first kind that
    // occurs twice decides the outcome.
    if (last == first) continue;
    for (char *p = text; p < first; p++)
      if (!isspace(static_cast<unsigned char>(*p))) return 0;
    for (char *p = last + 1; *p; p++)
      if (!isspace(static_cast<unsigned char>(*p))) return 0;
    // Trimming must come first: it moves the quotes to both ends, where kb_strip_quote_pair looks
    // for them.
    kb_trim(text);
    kb_strip_quote_pair(text);
    return 0;
  }
  return 0;
}

int kb_is_blank(const char *text) {
  // Null counts as blank, as does the empty text.
  if (!text) return 1;
  for (const char *p = text; *p; p++)
    if (!isspace(static_cast<unsigned char>(*p))) return 0;
  return 1;
}

int kb_has_suffix(const char *text, const char *suffix) {
  if (!text || !suffix) return 0;
  size_t n = strlen(text), m = strlen(suffix);
  // m <= n is tested first, so the comparison never starts before the text. An empty suffix
  // matches any text.
  return m <= n && memcmp(text + n - m, suffix, m) == 0 ? 1 : 0;
}

char *kb_substr(const char *text, size_t offset, size_t n) {
  if (!text) return nullptr;
  size_t len = strlen(text);
  // An offset equal to the length is allowed and yields an empty string.
  if (offset > len) return nullptr;  // the offset must lie within the text
  size_t avail = len - offset;
  // Limiting n to what remains also keeps n + 1 from wrapping when a caller passes SIZE_MAX to
  // mean the rest.
  if (n > avail) n = avail;
  // The zeroed extra byte is the terminator. The caller frees the result.
  char *out = static_cast<char *>(calloc(n + 1, 1));
  if (!out) return nullptr;
  memcpy(out, text + offset, n);
  return out;
}

// Orders null before any text, including "", and treats two nulls as equal.
int kb_strcmp_safe(const char *a, const char *b) {
  if (!a && !b) return 0;
  if (!b) return 1;
  if (!a) return -1;
  return strcmp(a, b);
}

int kb_strcasecmp_safe(const char *a, const char *b) {
  // Equal pointers include two nulls, so at most one side is null below.
  if (a == b) return 0;
  if (!b) return 1;
  if (!a) return -1;
  return strcasecmp(a, b);
}

int kb_count_substr(const char *text, const char *sub) {
  if (!text || !sub) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  size_t m = strlen(sub);
  // strstr finds an empty text at every position, and stepping by 0 would never end the loop.
  if (m == 0) return 0;
  int n = 0;
  // Steps past each whole match, so overlaps aren't counted: "aa" occurs twice in "aaaa", not
  // three times.
  for (const char *p = strstr(text, sub); p; p = strstr(p + m, sub)) n++;
  return n;
}
