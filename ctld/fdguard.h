// Closes a descriptor when the guard goes out of scope (-1: nothing to close).
// Shared by the daemon's file units, which each hold descriptors of files
// they open safely and must not leak on an early return.
#pragma once

#include <unistd.h>

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};
