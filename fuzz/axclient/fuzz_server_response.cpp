// Reply envelopes of arbitrary text: parse, bind, free; error texts at
// small buffers never overrun.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "server_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  char err[64];
  server_response *r = nullptr;
  if (server_response_from_string(&r, text.c_str(), err, size % sizeof err) == 0) server_response_free(r);
  return 0;
}
