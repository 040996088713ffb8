// File wrappers on UTF-8 paths, the runtime's stat records and the UTF-8
// byte-order mark.
#include "kbfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kbdirs.h"
#include "kbfilelock.h"
#include "kbprint.h"

namespace {

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};

bool is_bom(const unsigned char *b) { return b[0] == kBom[0] && b[1] == kBom[1] && b[2] == kBom[2]; }

// The path in the local code set (the thread's path buffer), or NULL with
// errno EINVAL for a NULL path.
const char *to_local(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const char *local = kb_path_to_local(path);
  if (local == nullptr) errno = EINVAL;
  return local;
}

// Reads up to 3 bytes, retrying interrupted and short reads; the count read,
// or -1 with errno set when nothing could be read.
ssize_t read3(int fd, unsigned char *b) {
  size_t got = 0;
  while (got < 3) {
    const ssize_t n = ::read(fd, b + got, 3 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got > 0) break;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Restores errno on scope exit: post-open mark handling must not disturb it.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

bool path_exists(const char *path) { return path != nullptr && kb_access(path, F_OK) == 0; }

// Mode text with the letters that do not change the open mode ('b', 'e')
// removed, for the exact "a+" comparison.
bool mode_is_append_update(const char *mode) {
  char plain[8];
  size_t n = 0;
  for (const char *p = mode; *p != '\0'; ++p) {
    if (*p == 'b' || *p == 'e') continue;
    if (n + 1 >= sizeof plain) return false;
    plain[n++] = *p;
  }
  plain[n] = '\0';
  return std::strcmp(plain, "a+") == 0;
}

// BOM handling after a successful fopen/freopen.
void after_fopen(FILE *fp, const char *path, const char *mode, unsigned bom, bool existed, int convert) {
  ErrnoKeeper keep;
  if (bom & KB_BOM_SKIP) {
    if (std::strchr(mode, 'r') != nullptr || mode_is_append_update(mode)) {
      if (check_for_utf8_file(fp, convert) != 0) {
        const int e = errno;
        DPRINTF(3, "check_for_utf8_file \"%s\" failed, errno = %d\n", path ? path : "", e);
      }
    }
  } else if (bom & KB_BOM_MARK_NEW) {
    if (std::strchr(mode, 'w') != nullptr || (std::strchr(mode, 'a') != nullptr && !existed)) {
      kb_stream_noconv(fp);
    }
  }
}

// stat or lstat of a UTF-8 path into the runtime's record; `trace` is the
// level-10 line written before the call.
int stat_path(const char *path, kb_statbuf *sb, int (*call)(const char *, struct stat *), const char *trace) {
  const char *local = to_local(path);
  if (local == nullptr || sb == nullptr) {
    errno = EINVAL;
    return -1;
  }
  DPRINTF(10, "%s", trace);
  const int rc = call(local, &sb->st);
  if (rc == 0) kb_statbuf_set64(path, sb);
  return rc;
}

// The seven statistics both statvfs wrappers report; the file-system id is
// the caller's.
void copy_statvfs(const struct statvfs &v, kb_statvfsbuf *buf) {
  buf->f_bsize = v.f_bsize;
  buf->f_frsize = v.f_frsize;
  buf->f_blocks = v.f_blocks;
  buf->f_bfree = v.f_bfree;
  buf->f_bavail = v.f_bavail;
  buf->f_files = v.f_files;
  buf->f_ffree = v.f_ffree;
}

}  // namespace

void kb_statbuf_set64(const char *path, kb_statbuf *sb) {
  (void)path;
  if (sb == nullptr) return;
  sb->ino64 = static_cast<uint64_t>(sb->st.st_ino);
  sb->size64 = static_cast<int64_t>(sb->st.st_size);
  sb->blocks64 = static_cast<int64_t>(sb->st.st_blocks);
}

int kb_open(const char *path, int flags, mode_t mode, unsigned bom_flags) {
  const bool existed = (bom_flags & KB_BOM_MARK_NEW) ? path_exists(path) : false;
  const char *local = to_local(path);
  if (local == nullptr) return -1;
  DPRINTF(10, "kb_open(): Calling open().\n");
  const int fd = ::open(local, flags, mode);
  if (fd < 0) return fd;
  ErrnoKeeper keep;
  if (bom_flags & KB_BOM_SKIP) {
    if ((flags & O_WRONLY) == 0 && check_for_utf8_fd(fd) != 0) {
      const int e = errno;
      DPRINTF(3, "check_for_utf8_fd failed, errno = %d\n", e);
    }
  } else if (bom_flags & KB_BOM_MARK_NEW) {
    const bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
    if (writing && ((flags & O_TRUNC) != 0 || (!existed && (flags & O_CREAT) != 0))) kb_fd_noconv(fd);
  }
  return fd;
}

int kb_check_safe_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (st.st_nlink != 1) {
    errno = EMLINK;
    return -1;
  }
  return 0;
}

int kb_open_safe(const char *path, int access, mode_t mode, int *created) {
  if (created != nullptr) *created = 0;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int truncate = access & O_TRUNC;
  const int base = (access & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const bool reading = (access & O_ACCMODE) == O_RDONLY;  // creates nothing
  int fd = reading ? -1 : ::open(path, base | O_CREAT | O_EXCL, mode);
  if (reading) errno = EEXIST;
  const bool is_new = fd >= 0;
  if (fd < 0) {
    if (errno != EEXIST) return -1;
    fd = ::open(path, base);
    if (fd < 0) return -1;
  }
  const bool ok = is_new || (kb_check_safe_fd(fd) == 0 && (truncate == 0 || ::ftruncate(fd, 0) == 0));
  const int fl = ok ? ::fcntl(fd, F_GETFL) : -1;
  if (!ok || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (created != nullptr) *created = is_new ? 1 : 0;
  return fd;
}

int kb_write_all(int fd, const void *buf, size_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int kb_creat(const char *path, mode_t mode) {
  const char *local = to_local(path);
  if (local == nullptr) return -1;
  DPRINTF(10, "kb_creat(): Calling creat().\n");
  return ::creat(local, mode);
}

int kb_stat(const char *path, kb_statbuf *sb) { return stat_path(path, sb, ::stat, "kb_stat(): Calling stat().\n"); }

int kb_lstat(const char *path, kb_statbuf *sb) {
  return stat_path(path, sb, ::lstat, "kb_lstat(): Calling lstat().\n");
}

int kb_fstat(int fd, kb_statbuf *sb) {
  if (sb == nullptr) {
    errno = EINVAL;
    return -1;
  }
  DPRINTF(10, "kb_fstat(): Calling fstat().\n");
  const int rc = ::fstat(fd, &sb->st);
  if (rc == 0) kb_statbuf_set64(nullptr, sb);
  return rc;
}

int kb_statvfs(const char *path, kb_statvfsbuf *buf) {
  const char *local = to_local(path);
  if (local == nullptr || buf == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statvfs v;
  DPRINTF(10, "kb_statvfs(): Calling statvfs().\n");
  const int rc = ::statvfs(local, &v);
  if (rc != 0) return rc;
  copy_statvfs(v, buf);
  buf->f_fsid = v.f_fsid;
  return 0;
}

int kb_fstatvfs(int fd, kb_statvfsbuf *buf) {
  if (buf == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statvfs v;
  DPRINTF(10, "kb_fstatvfs(): Calling fstatvfs().\n");
  const int rc = ::fstatvfs(fd, &v);
  if (rc != 0) return rc;
  copy_statvfs(v, buf);
  buf->f_fsid = 0;
  return 0;
}

FILE *kb_fopen(const char *path, const char *mode, unsigned bom_flags) {
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const bool existed = (bom_flags & KB_BOM_MARK_NEW) ? path_exists(path) : false;
  const char *local = to_local(path);
  if (local == nullptr) return nullptr;
  FILE *fp = ::fopen(local, mode);
  if (fp != nullptr) after_fopen(fp, path, mode, bom_flags, existed, (bom_flags & KB_BOM_CONV_NOMARK) ? 1 : 0);
  return fp;
}

FILE *kb_freopen(const char *path, const char *mode, FILE *fp, unsigned bom_flags) {
  if (mode == nullptr || fp == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // A NULL path reopens the stream's own file with a new mode.
  const bool existed = (bom_flags & KB_BOM_MARK_NEW) ? (path == nullptr || path_exists(path)) : false;
  const char *local = nullptr;
  if (path != nullptr) {
    local = to_local(path);
    if (local == nullptr) return nullptr;
  }
  FILE *nfp = ::freopen(local, mode, fp);
  if (nfp != nullptr) after_fopen(nfp, path, mode, bom_flags, existed, 0);
  return nfp;
}

FILE *kb_fdopen(int fd, const char *mode) {
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return ::fdopen(fd, mode);
}

namespace {

// Notes fd's position in *pos (through seek, named seek_name in the debug
// output) and reads up to the 3 bytes there into b, their count in *n.
// 0, or the errno value of the step that failed.
int read_mark(int fd, off_t (*seek)(int, off_t, int), const char *seek_name, off_t *pos, unsigned char *b, ssize_t *n) {
  *pos = seek(fd, 0, SEEK_CUR);
  if (*pos < 0) {
    const int e = errno;
    DPRINTF(3, "%s failed, errno = %d\n", seek_name, e);
    return e;
  }
  *n = read3(fd, b);
  if (*n < 0) {
    const int e = errno;
    DPRINTF(3, "read failed, errno = %d\n", e);
    return e;
  }
  return 0;
}

}  // namespace

int check_for_utf8_file(FILE *fp, int convert_if_no_mark) {
  if (fp == nullptr) return EINVAL;
  const int fd = ::fileno(fp);
  off_t pos = 0;
  unsigned char b[3] = {0, 0, 0};
  ssize_t n = 0;
  if (const int e = read_mark(fd, kb_lseek, "kb_lseek", &pos, b, &n)) return e;
  if (n == 3 && is_bom(b)) {
    kb_stream_noconv(fp);
    return 0;
  }
  int result = 0;
  if (n > 0) {
    DPRINTF(3, "Bytes 0x%x 0x%x 0x%x are not UTF-8 BOM\n", b[0], b[1], b[2]);
    if (kb_lseek(fd, pos, SEEK_SET) < 0) {
      result = errno;
      DPRINTF(3, "kb_lseek reset failed, errno = %d\n", result);
    }
  }
  if (convert_if_no_mark) kb_stream_conv(fp);
  return result;
}

int check_for_utf8_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    DPRINTF(3, "fstat failed in check_for_utf8_fd, errno = %d\n", e);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    DPRINTF(3, "skip check_for_utf8_fd for non-regular file\n");
    return 0;
  }
  off_t pos = 0;
  unsigned char b[3] = {0, 0, 0};
  ssize_t n = 0;
  if (const int e = read_mark(fd, ::lseek, "lseek", &pos, b, &n)) return e;
  if (n == 0) return 0;
  if (n == 3) {
    if (is_bom(b)) {
      kb_fd_noconv(fd);
      return 0;
    }
    DPRINTF(3, "Bytes 0x%x 0x%x 0x%x are not UTF-8 BOM\n", b[0], b[1], b[2]);
  }
  if (::lseek(fd, pos, SEEK_SET) < 0) {
    const int e = errno;
    DPRINTF(3, "Failed to restore original file position, errno = %d\n", e);
    return e;
  }
  return 0;
}

int kb_write_bom_file(FILE *fp) {
  if (fp == nullptr) return EINVAL;
  errno = 0;
  if (::fwrite(kBom, 1, sizeof kBom, fp) < sizeof kBom) return errno != 0 ? errno : EIO;
  return 0;
}

int kb_write_bom_fd(int fd) {
  const ssize_t n = ::write(fd, kBom, sizeof kBom);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == sizeof kBom) return 0;
  const size_t rest = sizeof kBom - static_cast<size_t>(n);
  const ssize_t m = ::write(fd, kBom + n, rest);
  if (m < 0) return errno;
  if (static_cast<size_t>(m) < rest) {
    DPRINTF(3, "Failed to write all bytes in UTF-8 BOM\n");
    return ENOBUFS;
  }
  return 0;
}

int kb_remove_ex(const char *path, kb_statbuf *sb, int missing_ok) {
  kb_statbuf scratch;
  if (sb == nullptr) sb = &scratch;
  if (kb_lstat(path, sb) != 0) {
    std::memset(sb, 0, sizeof *sb);
    return missing_ok ? 0 : -1;
  }
  if ((sb->st.st_mode & S_IFMT) == S_IFDIR) {
    const char *local = to_local(path);
    return local != nullptr ? ::rmdir(local) : -1;
  }
  if (kb_unlink(path) == 0) return 0;
  // A link is removed itself or not at all: its target's mode is never
  // touched.
  if (S_ISLNK(sb->st.st_mode)) return -1;
  // One retry with the entry opened up to 0777. The mode change never
  // follows a link (the path may have been replaced since the lstat), and
  // the old mode comes back when the second unlink fails too.
  const char *local = to_local(path);
  if (local == nullptr) return -1;
  if (::fchmodat(AT_FDCWD, local, 0777, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (::unlink(local) == 0) return 0;
  const int e = errno;
  (void)::fchmodat(AT_FDCWD, local, sb->st.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
  errno = e;
  return -1;
}

int kb_remove(const char *path) {
  kb_statbuf scratch;
  return kb_remove_ex(path, &scratch, 0);
}

void kb_remove_quiet(const char *path) { (void)kb_remove(path); }

int kb_unlink(const char *path) {
  const char *local = to_local(path);
  if (local == nullptr) return -1;
  return ::unlink(local);
}

int kb_chmod(const char *path, mode_t mode) {
  const char *local = to_local(path);
  if (local == nullptr) return -1;
  return ::chmod(local, mode);
}

int kb_chmod2(const char *path, mode_t mode) { return kb_chmod(path, mode); }

void KBFd::reset(int f) {
  // kb_closefd leaves descriptor 0 open, so a guard that holds it closes it itself.
  if (fd > 0)
    kb_closefd(fd);
  else if (fd == 0)
    close(0);
  fd = f;
}
