// Fuzzes getenv_ulong: the input gives the caller's value (8 bytes), the two
// bounds (4 bytes each; 0xFFFFFFFF means "*") and the variable's value (the
// rest, up to its first NUL; non-ASCII values are folded into a bounded set).
// The result must respect the bounds
// (the minimum is applied first, the maximum only when the minimum did not).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kbenv.h"

namespace {

// The runtime keeps the conversion of every non-ASCII value it has handed out
// for the whole process, so such values come from a bounded set: up to four
// characters of a small alphabet that mixes digits, the specification's
// signs and bytes above 0x7F. ASCII values are used as they come.
std::string bounded_value(const std::string &text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return text;
  static const char kAlphabet[16] = {'0', '1', '5', '9', '%', '<', '>', '-',
                                     ' ', 'x', '\xc3', '\xa9', '\xe2', '\x82', '\xac', '\xff'};
  std::string v;
  for (size_t i = 0; i < text.size() && i < 4; ++i) v += kAlphabet[static_cast<unsigned char>(text[i]) & 15];
  return v;
}

uint64_t take(const uint8_t *&data, size_t &size, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && size > 0; ++i, ++data, --size) v = (v << 8) | *data;
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint64_t value = take(data, size, 8);
  const uint64_t min = take(data, size, 4);
  const uint64_t max = take(data, size, 4);
  std::string text(reinterpret_cast<const char *>(data), size);
  text = bounded_value(text.c_str());

  const bool has_min = min != 0xFFFFFFFFu;
  const uint64_t upper = max != 0xFFFFFFFFu ? max : 4294967295u;
  std::string spec = "FUZZ_GETENV_N=D,";
  spec += has_min ? std::to_string(min) : "*";
  spec += ":";
  spec += max != 0xFFFFFFFFu ? std::to_string(max) : "*";

  // Removing the variable through the runtime drops a conversion cached by an
  // earlier input; setenv alone would leave it in place.
  kb_putenv("FUZZ_GETENV_N");
  setenv("FUZZ_GETENV_N", text.c_str(), 1);
  const uint64_t result = getenv_ulong(spec.c_str(), value);
  // With min above max a result clamped down to max lies below min.
  if (has_min && result < min && result != upper) abort();
  if (result > upper && !(has_min && result == min)) abort();
  return 0;
}
