// configcat lines from outside: the catalog set-up reads any text without
// harm, and lookups keep working after it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbcatalog.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  catalog_init("pemo", "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  // Line by line, as the file reader hands them over.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    configcat_line(line.c_str());
    start = end + 1;
  }
  catalog_select_module("varonel");
  const char *t = msgcat_lookup("C", 12556, "%s is not a valid directory\n");
  if (t == nullptr) std::abort();
  return 0;
}
