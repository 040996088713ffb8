// What a service writes, cut into pieces by the output thread's pipe input,
// fed in reads of varying size and with a partial line's wait running out at
// varying moments (no pipe and no waiting: the first bytes of the input pick
// the read sizes and the moments). The pieces join up to the input, in
// order; each is a line through its one newline, or 1023 bytes of one, or a
// partial line logged when its wait ran out or at the end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stdio_norm.h"

namespace {

void check_piece(const char *p, size_t n, bool partial_allowed, std::string *joined) {
  if (n == 0 || n > CTLD_LINE_SIZE - 1) std::abort();
  const void *nl = std::memchr(p, '\n', n);
  if (nl && static_cast<const char *>(nl) != p + n - 1) std::abort();  // a newline only at the end
  if (!nl && n != CTLD_LINE_SIZE - 1 && !partial_allowed) std::abort();
  joined->append(p, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: the read size step; byte 1: how often a partial line's wait ends.
  const size_t step = 1 + (static_cast<size_t>(data[0]) * 37) % CTLD_READ_SIZE;
  const unsigned wait_every = 1 + data[1] % 8;
  const char *in = reinterpret_cast<const char *>(data + 2);
  const size_t n = size - 2;

  static ctld_pipe_input input;
  input = ctld_pipe_input();
  std::string joined;
  size_t at = 0;
  unsigned round = 0;
  while (at < n) {
    size_t room = 0;
    char *dst = input.room(&room);
    if (room == 0) std::abort();  // a read always has room once the pieces are logged
    const size_t take = std::min({room, step, n - at});
    std::memcpy(dst, in + at, take);
    input.appended(take);
    at += take;
    // One slice, as between two poll passes, then the rest.
    for (int pass = 0; pass < 2; ++pass) {
      const char *piece;
      size_t len, done = 0;
      while ((pass == 1 || done < CTLD_SLICE_SIZE) && input.next_piece(&piece, &len, false)) {
        check_piece(piece, len, false, &joined);
        done += len;
      }
    }
    if (input.has_piece()) std::abort();
    if (input.buffered() >= CTLD_LINE_SIZE - 1) std::abort();  // a partial line is shorter than a piece
    // The wait of a partial line ran out: it is logged as it stands.
    if (++round % wait_every == 0) {
      const char *piece;
      size_t len;
      if (input.next_piece(&piece, &len, true)) check_piece(piece, len, true, &joined);
      if (!input.empty()) std::abort();
    }
  }
  const char *piece;
  size_t len;
  while (input.next_piece(&piece, &len, true)) check_piece(piece, len, true, &joined);
  if (!input.empty() || joined.size() != n || std::memcmp(joined.data(), in, n) != 0) std::abort();
  return 0;
}
