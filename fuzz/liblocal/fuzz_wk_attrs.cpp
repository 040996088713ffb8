// Fuzzes the WK map reader: lines of the input read with the line reader at
// a small line size, then every attribute name and value of each line. The
// values must fit their buffer and the reading position must only move on.
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "liblocal/host/cluster_flavour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (fp == nullptr) return 0;
  std::vector<char> line(512);
  std::vector<char> value(12288);
  int n;
  while ((n = wkmap_read_line(fp, line.data(), static_cast<int>(line.size()))) >= 0) {
    if (n >= static_cast<int>(line.size())) abort();
    char *pos = line.data();
    get_attr_name(&pos);
    for (int i = 0; i < 64 && *pos != '\0' && *pos != ';'; i++) {
      char *before = pos;
      get_attr_val(&pos, value.data());
      if (strlen(value.data()) >= value.size()) abort();
      if (pos < before) abort();
      if (pos == before && *pos != '\0' && *pos != ';') abort();
    }
  }
  fclose(fp);
  return 0;
}
