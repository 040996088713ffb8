// What a service writes, read back by the output thread's line reader from
// a real pipe whose write end is closed: the pieces join up to the input,
// each is a line, or 1023 bytes of one, or the rest before the end of file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stdio_norm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A pipe holds 64 KiB; more would need a writer running alongside.
  if (size > 60000) size = 60000;
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
  if (size > 0 && write(p[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  close(p[1]);
  const std::string input(reinterpret_cast<const char *>(data), size);
  const bool has_nul = input.find('\0') != std::string::npos;
  ctld_stream s{p[0], {}, 0};
  std::string joined;
  char buf[CTLD_LINE_SIZE];
  for (;;) {
    if (ctld_read_line(&s, buf, sizeof buf) != 0) {
      if (errno != -1) std::abort();  // only the end of file ends it
      break;
    }
    const size_t n = std::strlen(buf);
    if ((n == 0 && !has_nul) || n > CTLD_LINE_SIZE - 1) std::abort();
    // A NUL in the data ends the text that is logged; the bytes are taken.
    joined += buf;
    if (std::memchr(buf, '\n', n) != nullptr && buf[n - 1] != '\n') std::abort();
  }
  close(p[0]);
  // Without NUL bytes in the input every byte comes out once, in order.
  if (!has_nul && joined != input) std::abort();
  return 0;
}
