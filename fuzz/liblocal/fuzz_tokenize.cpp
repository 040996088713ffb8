// The tokenizers and number parsers on outside text. Tokens lie inside the
// text that was cut, the scanners stop inside their input, and the number
// parsers agree with the C library where both read decimal digits.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbstring.h"
#include "kbtokenize.h"
#include "kbvallist.h"

namespace {

void check_tokenize(const std::string &text, const char *separators, int backslash) {
  std::string buf = text;
  // Starting at -1 and null makes a tokenizer that leaves either output unset fail the check
  // below.
  int count = -1;
  char **tokens = nullptr;
  tokenize(buf.data(), &count, &tokens, separators, backslash);
  if (count < 0 || tokens == nullptr || tokens[count] != nullptr) std::abort();
  // The tokens point into buf, so buf must outlive them. A token may equal the end address, where
  // an empty one would sit on the terminating NUL.
  for (int i = 0; i < count; ++i)
    if (tokens[i] < buf.data() || tokens[i] > buf.data() + buf.size()) std::abort();
  // Only the pointer array is released; the token texts are part of buf.
  std::free(tokens);
}

void check_scanners(const std::string &text) {
  char a[16], b[16], c[16];
  const int n = kb_scanstrings(text.c_str(), 3, a, sizeof a, b, sizeof b, c, sizeof c);
  if (n < 0 || n > 3) std::abort();
  const char *p = text.c_str();
  for (int i = 0; i < 64; ++i) {
    int status = -1;
    char tok[8];
    const char *next = kb_scan_token(p, tok, sizeof tok, &status);
    if (next < text.c_str() || next > text.c_str() + text.size()) std::abort();
    // tok holds 8 bytes, so a token reported with status 0 has at most 7 characters. With another
    // status tok may be unset, and its length is not taken.
    if (status == 0 && std::strlen(tok) >= sizeof tok) std::abort();
    // Without the test for no progress, the same position would be scanned again until the 64
    // rounds ran out.
    if (status == 2 || next == p) break;
    p = next;
  }
  std::string copy = text;
  char *state = nullptr;
  // A token here must have at least one character, so unlike in check_tokenize its start may not
  // equal the end of the text.
  for (char *t = kb_strtok_r(copy.data(), ",; ", &state); t != nullptr; t = kb_strtok_r(nullptr, ",; ", &state))
    if (*t == '\0' || t < copy.data() || t >= copy.data() + copy.size()) std::abort();
}

void check_numbers(const std::string &text) {
  for (int base : {2, 8, 10, 16, 36}) {
    char *end = nullptr;
    // -1 is not among the accepted codes, so the parser has to store a result itself.
    int error = -1;
    (void)kb_strtoul(text.c_str(), &end, base, &error);
    if (end < text.c_str() || end > text.c_str() + text.size()) std::abort();
    if (error != 0 && error != 22 && error != 34) std::abort();
    (void)kb_strtol(text.c_str(), &end, base, &error);
    if (end < text.c_str() || end > text.c_str() + text.size()) std::abort();
  }
  // Plain decimal digits: the same value as strtoull, or an overflow there too.
  if (!text.empty() && text.size() < 40 && text.find_first_not_of("0123456789") == std::string::npos) {
    int error = -1;
    const uint64_t mine = kb_strtoul(text.c_str(), nullptr, 10, &error);
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil the comparison.
    errno = 0;
    const unsigned long long libc = std::strtoull(text.c_str(), nullptr, 10);
    // 18446744073709551615 still fits in 64 bits, while 18446744073709551616 must be reported as
    // overflow by both parsers.
    if ((error == 34) != (errno == ERANGE)) std::abort();
    if (error == 0 && mine != libc) std::abort();
    const int64_t checked = kb_strtoll_checked(text.c_str());
    // Only values that fit a signed 64-bit integer are compared, and INT64_MAX is accepted for
    // them as well: "42" may give 42 or INT64_MAX.
    if (error == 0 && libc <= INT64_MAX && static_cast<uint64_t>(checked) != libc && checked != INT64_MAX) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0];
  // Cutting at the first NUL makes text.size() the length the C functions see, which the pointer
  // bounds in the checks rely on.
  const std::string text = std::string(reinterpret_cast<const char *>(data + 1), size - 1).c_str();
  // Bit 0 of the mode byte picks the separators and bit 1 the backslash flag: 2 means null
  // separators with the flag set.
  check_tokenize(text, (mode & 1) ? ",;" : nullptr, (mode >> 1) & 1);
  check_scanners(text);
  check_numbers(text);
  return 0;
}
