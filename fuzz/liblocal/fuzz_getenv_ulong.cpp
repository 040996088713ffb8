// Fuzzes getenv_ulong: the input gives the caller's value (8 bytes), the two
// bounds (4 bytes each; 0xFFFFFFFF means "*") and the variable's value (the
// rest, up to its first NUL). The result must respect the bounds (the minimum
// is applied first, the maximum only when the minimum did not).
//
// The process keeps memory for every environment change: the C library's
// setenv keeps each distinct entry, and the runtime keeps the conversion of
// every non-ASCII value it has handed out. So the target changes one
// variable only with ASCII values, through kb_putenv and two buffers of its
// own (nothing is copied), and reads non-ASCII values from a bounded set of
// variables, each set once: up to two characters of a small alphabet that
// mixes digits, the signs getenv_ulong reads ("%", "<", ">", "-"), and bytes
// above 0x7F.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kbenv.h"

namespace {

uint64_t take(const uint8_t *&data, size_t &size, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && size > 0; ++i, ++data, --size) v = (v << 8) | *data;
  return v;
}

bool is_ascii(const std::string &text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

constexpr char kAlphabet[16] = {'0', '1', '5',    '9',    '%',    '<',    '>',    '-',
                                ' ', 'x', '\xc3', '\xa9', '\xe2', '\x82', '\xac', '\xff'};

// The variable that holds `text` and its name: the changing ASCII variable,
// or one of the fixed non-ASCII ones.
std::string variable_for(const std::string &text) {
  if (is_ascii(text)) {
    static std::string entries[2];
    static int next = 0;
    std::string &entry = entries[next];
    next ^= 1;
    entry = "FUZZ_GETENV_N=" + text;
    kb_putenv(entry.c_str());
    return "FUZZ_GETENV_N";
  }
  std::string value;
  unsigned index = 1;
  for (size_t i = 0; i < text.size() && i < 2; ++i) {
    const unsigned symbol = static_cast<unsigned char>(text[i]) & 15;
    value += kAlphabet[symbol];
    index = index * 16 + symbol;
  }
  if (is_ascii(value)) return variable_for(value);
  const std::string name = "FUZZ_GETENV_H" + std::to_string(index);
  if (getenv(name.c_str()) == nullptr) setenv(name.c_str(), value.c_str(), 1);
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint64_t value = take(data, size, 8);
  const uint64_t min = take(data, size, 4);
  const uint64_t max = take(data, size, 4);
  const std::string text = std::string(reinterpret_cast<const char *>(data), size).c_str();

  const bool has_min = min != 0xFFFFFFFFu;
  const uint64_t upper = max != 0xFFFFFFFFu ? max : 4294967295u;
  std::string spec = variable_for(text) + "=D,";
  spec += has_min ? std::to_string(min) : "*";
  spec += ":";
  spec += max != 0xFFFFFFFFu ? std::to_string(max) : "*";

  const uint64_t result = getenv_ulong(spec.c_str(), value);
  // With min above max a result clamped down to max lies below min.
  if (has_min && result < min && result != upper) abort();
  if (result > upper && !(has_min && result == min)) abort();
  return 0;
}
