// The formatter with an outside format: every buffer mode, with a fixed set
// of argument texts that the format may use in any way (or run past).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgrec.h"
#include "msgrender.h"

namespace {

msgarg g_args[] = {
    {ARG_TEXT, const_cast<char *>("text")},
    {ARG_INT, const_cast<char *>("-42")},
    {ARG_ULONG, const_cast<char *>("18446744073709551615")},
    {ARG_TEXT, const_cast<char *>("\xe6\x97\xa5\xe6\x9c\xac\xe3\x81")},
    {ARG_TEXT, const_cast<char *>("0x7fff0000")},
    {ARG_CHAR, const_cast<char *>("c")},
    {ARG_TEXT, const_cast<char *>("1e308")},
    {ARG_CATTEXT, const_cast<char *>("12:cat %s text")},
    {ARG_STRTXT, const_cast<char *>("0 4 <%s> 1 49 6 0 2 %s")},
    {ARG_MSGREC, const_cast<char *>("0 2 %n")},
    {ARG_INT, const_cast<char *>("2147483647")},
};
msgarg *g_ptrs[sizeof g_args / sizeof g_args[0]];

int run(char *buf, size_t bufsize, char **out, const char *format) {
  msgarg_cursor cur{g_ptrs, g_ptrs + sizeof g_ptrs / sizeof g_ptrs[0]};
  const char *locale = nullptr;
  return i18n_vsnprintf(buf, bufsize, out, strtxt_arg_fetchers, &locale, format, &cur);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (size_t i = 0; i < sizeof g_args / sizeof g_args[0]; ++i) g_ptrs[i] = &g_args[i];
  if (size == 0) return 0;
  const size_t small = data[0];
  const std::string format(reinterpret_cast<const char *>(data) + 1, size - 1);
  const char *f = format.c_str();

  // Bounded into a heap buffer of exactly the size given, so overruns show.
  char *buf = static_cast<char *>(std::malloc(small + 1));
  const int n = run(buf, small + 1, nullptr, f);
  if (static_cast<size_t>(n) > small || std::strlen(buf) != static_cast<size_t>(n)) std::abort();
  std::free(buf);

  char *out = nullptr;
  const int a = run(nullptr, small + 1, &out, f);
  if (out != nullptr && std::strlen(out) != static_cast<size_t>(a)) std::abort();
  std::free(out);

  out = nullptr;
  const int g = run(nullptr, 0, &out, f);
  if (out != nullptr && std::strlen(out) != static_cast<size_t>(g)) std::abort();
  std::free(out);

  format_arg_count(f);
  return 0;
}
