// Advisory file locks on the first byte of a file, shared between the threads
// of one process (a per-descriptor recursive mutex) and between processes (an
// fcntl record lock).
// Also: descriptor I/O wrappers that record the thread's last error, read-fully
// routines, and the mount table with mount points in MBTS form.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdio>

// Mode 0 takes a write (exclusive) lock, mode 1 a read (shared) lock.
// Returns 0 with the lock held, or -1 with the thread's last error set.
int kb_lock(int fd, int mode);
// Releases one kb_lock; returns 0, or -1 (EBADF) for a negative descriptor.
int kb_unlock(int fd);
// One lock attempt: 0 with the lock held, or -1 with the last error set (a
// file system without record locks fails here). Waits while another thread of
// the process holds the descriptor.
int kb_trylock(int fd, int mode);
// One unlock attempt: 0 and the descriptor released, or -1 with the last error
// set and the lock still held.
int kb_tryunlock(int fd);

// ---- Descriptor I/O: the system call's result; the last error set on failure ----

int kb_fsync(int fd);
// Moves the offset back to length when it was past the new end.
int kb_ftruncate(int fd, off_t length);
int kb_truncate(const char *path, off_t length);
off_t kb_lseek(int fd, off_t offset, int whence);
ssize_t kb_writev(int fd, const struct iovec *iov, int count);

// Reads until size bytes are in, end of file (fewer bytes) or an error (-1).
// EINTR is retried.
ssize_t kb_read_full(int fd, void *buf, size_t size);
// kb_read_full over each element in turn; stops at a short element. The
// total read; on an error the total so far when above 0, else -1.
ssize_t kb_readv_full(int fd, const struct iovec *iov, int count);

// ---- The mount table ------------------------------------------------------------

struct kb_mntent {
  char *mnt_fsname;
  char *mnt_dir;  // in MBTS form when the conversion succeeded
  char *mnt_type;
  char *mnt_opts;
  int mnt_passno;
};

FILE *kb_setmntent(const char *path, const char *mode);
int kb_endmntent(FILE *stream);
// The next entry, or NULL at the end of the table. The record and its texts
// belong to the calling thread and stay valid until its next call.
struct kb_mntent *kb_getmntent(FILE *stream);
