// Fuzzes the Serviceguard map-file reader: logical lines (comments,
// continuations, overlong lines), the delimiter keyword and the data-line
// split, on the input as the file's contents. Every path found must be
// non-empty and free of the delimiter.
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "liblocal/host/cluster_flavour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (fp == nullptr) return 0;
  char line[1024];
  char value[4096];
  char delim = ':';
  while (get_line(fp, line, sizeof line) != nullptr) {
    if (strlen(line) >= sizeof line) abort();
    if (find_keyword_value("QDX_CLUSTER_DELIMITER=", line, value, nullptr, nullptr, nullptr)) {
      if (value[0] != '\0') delim = value[0];
      continue;
    }
    sg_map_line out;
    if (!sg_split_map_line(line, delim, &out)) continue;
    if (out.pkgname.empty() || out.address.empty()) abort();
    for (const std::string &p : out.paths)
      if (p.empty() || p.find(delim) != std::string::npos) abort();
  }
  fclose(fp);
  return 0;
}
