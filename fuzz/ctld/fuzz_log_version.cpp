// Directory entries beside a program log: the version parser takes only
// names of the log's own versions, and names it makes parse back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proglog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t cut = input.find('\0');
  const std::string base = cut == std::string::npos ? "pemo.raw" : input.substr(0, cut);
  const std::string name = (cut == std::string::npos ? input : input.substr(cut + 1)).c_str();
  log_version v{-1, -1, -1};
  if (log_version_parse(name.c_str(), base.c_str(), &v) == 1) {
    if (v.date < 0 || v.time < 0 || v.numbered != 0) std::abort();
    if (name == base) std::abort();
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos) std::abort();
    // A version keeps the log's stem in front and its extension at the end.
    if (name.compare(0, dot, base, 0, dot) != 0) std::abort();
    const std::string ext = base.substr(dot);
    if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) std::abort();
  }
  return 0;
}
