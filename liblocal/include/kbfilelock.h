// Advisory file locks on the first byte of a file, shared between the threads
// of one process (a per-descriptor recursive mutex) and between processes (an
// fcntl record lock).
#pragma once

// Mode 0 takes a write (exclusive) lock, mode 1 a read (shared) lock.
// Returns 0 with the lock held, or -1 with the thread's last error set.
int kb_lock(int fd, int mode);
// Releases one kb_lock; returns 0, or -1 (EBADF) for a negative descriptor.
int kb_unlock(int fd);
