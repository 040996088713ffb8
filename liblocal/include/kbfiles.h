// File wrappers on UTF-8 paths and the UTF-8 byte-order mark.
//
// Every path argument is UTF-8 and is converted to the local code set in the
// calling thread's path buffer before the system call; results and errno are
// the system call's own. A UTF-8 byte-order mark (EF BB BF) found on a file
// opened for reading, or a file newly created or emptied for writing, can mark
// the stream or descriptor as UTF-8 so that the converting I/O leaves its text
// alone (kb_fd_noconv / kb_stream_noconv).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Owns a descriptor and closes it (through kb_closefd, which also forgets
// the descriptor's conversion exemption) when the guard goes; -1 holds
// nothing. release() hands the descriptor back without closing it.
struct KBFd {
  int fd = -1;
  KBFd() = default;
  explicit KBFd(int f) : fd(f) {}
  ~KBFd() { reset(); }
  KBFd(const KBFd &) = delete;
  KBFd &operator=(const KBFd &) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
  // Closes what is held and holds f instead.
  void reset(int f = -1);
};

// The system's stat record followed by 64-bit copies of the inode number, the
// size in bytes and the number of 512-byte blocks, filled by every successful
// kb_stat, kb_lstat and kb_fstat.
struct kb_statbuf {
  struct stat st;
  uint64_t ino64;
  int64_t size64;
  int64_t blocks64;
};

// File-system statistics. kb_fstatvfs fills the first seven fields and sets
// f_fsid to 0.
struct kb_statvfsbuf {
  uint64_t f_bsize;   // block size
  uint64_t f_frsize;  // fragment size
  uint64_t f_blocks;  // total blocks
  uint64_t f_bfree;   // free blocks
  uint64_t f_bavail;  // blocks available to unprivileged users
  uint64_t f_files;   // total inodes
  uint64_t f_ffree;   // free inodes
  uint64_t f_fsid;    // file-system id
};

// Byte-order-mark flags of kb_open, kb_fopen and kb_freopen.
// KB_BOM_SKIP: opening for reading, skip a leading mark and mark the stream or
// descriptor as UTF-8 when one is found. KB_BOM_MARK_NEW: opening a new or
// emptied file for writing, mark it as UTF-8 (no mark is written); ignored
// with KB_BOM_SKIP. KB_BOM_CONV_NOMARK: with KB_BOM_SKIP, in kb_fopen only, put
// a file without a mark explicitly back under code-set conversion.
constexpr unsigned KB_BOM_SKIP = 1;
constexpr unsigned KB_BOM_MARK_NEW = 2;
constexpr unsigned KB_BOM_CONV_NOMARK = 4;

// Descriptor or -1.
int kb_open(const char *path, int flags, mode_t mode, unsigned bom_flags);
int kb_creat(const char *path, mode_t mode);

// The one opener for a file that a root process writes where others may
// write (logs, debug files, lists in core directories). It never follows a
// symbolic link in the last component and never blocks on a FIFO. A missing
// file is created exclusively with `mode` (under the umask); an
// existing one must be a regular file with exactly one link, and O_TRUNC in
// `access` (O_WRONLY or O_RDWR, with O_APPEND or O_TRUNC) empties it only
// after that check; opened for reading (O_RDONLY) nothing is created.
// *created (when given) tells whether the file is new. The
// descriptor, blocking and close-on-exec; -1 with errno: ELOOP a symbolic
// link, EINVAL not a regular file, EMLINK more than one link, else open's.
int kb_open_safe(const char *path, int access, mode_t mode, int *created);
// The check kb_open_safe makes of an existing file, on a descriptor: 0, or -1
// with errno EINVAL or EMLINK. Both call the system directly (no debug
// output, no code-set conversion of the path), so that the debug and log
// openers may use them.
int kb_check_safe_fd(int fd);

// Writes all n bytes of buf to fd, again after a short write or EINTR.
// 0, or -1 with errno set (EIO when the system writes nothing).
int kb_write_all(int fd, const void *buf, size_t n);

// 0, or -1 with errno set.
int kb_stat(const char *path, kb_statbuf *sb);
int kb_lstat(const char *path, kb_statbuf *sb);
int kb_fstat(int fd, kb_statbuf *sb);
// Fills the 64-bit copies from the stat fields of the same record; the path
// is not used.
void kb_statbuf_set64(const char *path, kb_statbuf *sb);

// 0, or the system call's result.
int kb_statvfs(const char *path, kb_statvfsbuf *buf);
int kb_fstatvfs(int fd, kb_statvfsbuf *buf);

// Stream or NULL.
FILE *kb_fopen(const char *path, const char *mode, unsigned bom_flags);
FILE *kb_freopen(const char *path, const char *mode, FILE *fp, unsigned bom_flags);
FILE *kb_fdopen(int fd, const char *mode);

// Mark checks; 0 or an errno value. Reading goes to the descriptor directly,
// so check_for_utf8_file must run before anything is read through the stream.
// A found mark is left behind (the next read starts after it).
int check_for_utf8_file(FILE *fp, int convert_if_no_mark);
int check_for_utf8_fd(int fd);

// Write the 3-byte mark. 0, errno, or (kb_write_bom_fd) ENOBUFS when a second
// write still leaves bytes unwritten.
int kb_write_bom_file(FILE *fp);
int kb_write_bom_fd(int fd);

// Removes a file, symbolic link (the link itself) or empty directory; sb
// receives the lstat of the path. 0 or -1; with missing_ok any lstat failure
// counts as nothing to remove (0).
int kb_remove_ex(const char *path, kb_statbuf *sb, int missing_ok);
int kb_remove(const char *path);
void kb_remove_quiet(const char *path);
int kb_unlink(const char *path);
int kb_chmod(const char *path, mode_t mode);
int kb_chmod2(const char *path, mode_t mode);
