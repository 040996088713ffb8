// Fuzzes qdxssltrust's URL split: the input is a URL. The host text is
// terminated within its buffer and never longer than the URL after its
// scheme.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string url(reinterpret_cast<const char *>(data), size);
  url = url.c_str();  // up to its first NUL
  for (size_t host_size : {static_cast<size_t>(TRUST_TEXT_MAX), static_cast<size_t>(16)}) {
    char host[TRUST_TEXT_MAX];
    memset(host, 'z', sizeof host);
    int port = -1;
    trust_split_url(url.c_str(), host, host_size, &port);
    const char *end = static_cast<const char *>(memchr(host, '\0', host_size));
    if (end == nullptr) abort();
    const size_t rest = url.size() >= 8 ? url.size() - 8 : 0;
    if (static_cast<size_t>(end - host) > rest) abort();
  }
  return 0;
}
