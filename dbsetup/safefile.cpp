// Temporary-file-and-rename writer and the link-refusing reader.
#include "safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "liblocal.h"

namespace dbsetup {

namespace {

// Unlinks a stale entry (file or link, never a link's target) at path.
int unlink_stale(const char *local) {
  if (unlink(local) == 0 || errno == ENOENT) return 0;
  return -1;
}

int open_new(const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
  std::string local = kb_path_to_local(path.c_str());
  if (unlink_stale(local.c_str()) != 0) return -1;
  const int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // The mode is set again through the descriptor: the umask may have taken
  // bits away at creation.
  if ((uid != static_cast<uid_t>(-1) && fchown(fd, uid, gid) != 0) || fchmod(fd, mode) != 0) {
    const int err = errno;
    close(fd);
    unlink(local.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

bool SafeFile::create(const std::string &tmp_path, mode_t mode, uid_t uid, gid_t gid) {
  discard();
  const int fd = open_new(tmp_path, mode, uid, gid);
  if (fd < 0) return false;
  fp_ = fdopen(fd, "w");
  if (!fp_) {
    const int err = errno;
    close(fd);
    unlink(kb_path_to_local(tmp_path.c_str()));
    errno = err;
    return false;
  }
  tmp_ = tmp_path;
  err_ = 0;
  return true;
}

bool SafeFile::write(const void *data, size_t n) {
  if (!fp_) {
    errno = EBADF;
    return false;
  }
  if (n > 0 && fwrite(data, 1, n, fp_) != n) {
    if (err_ == 0) err_ = errno ? errno : EIO;
    errno = err_;
    return false;
  }
  return true;
}

bool SafeFile::finish() {
  if (!fp_) {
    errno = EBADF;
    return false;
  }
  int err = err_;
  if (fflush(fp_) != 0 && err == 0) err = errno;
  if (ferror(fp_) && err == 0) err = EIO;
  if (fsync(fileno(fp_)) != 0 && err == 0) err = errno;
  if (kb_fclose(fp_) != 0 && err == 0) err = errno;
  fp_ = nullptr;
  if (err != 0) {
    discard();
    errno = err;
    return false;
  }
  return true;
}

bool SafeFile::rename_to(const std::string &target) {
  if (fp_ || tmp_.empty()) {
    errno = EBADF;
    return false;
  }
  std::string from = kb_path_to_local(tmp_.c_str());
  std::string to = kb_path_to_local(target.c_str());
  if (rename(from.c_str(), to.c_str()) == 0) {
    tmp_.clear();
    return true;
  }
  const int err = errno;
  discard();
  errno = err;
  return false;
}

bool SafeFile::commit(const std::string &target) { return finish() && rename_to(target); }

void SafeFile::discard() {
  const int saved = errno;
  if (fp_) {
    kb_fclose(fp_);
    fp_ = nullptr;
  }
  if (!tmp_.empty()) {
    unlink(kb_path_to_local(tmp_.c_str()));
    tmp_.clear();
  }
  errno = saved;
}

FILE *open_for_reading(const std::string &path, struct stat *st) {
  const int fd = open(kb_path_to_local(path.c_str()), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat own;
  struct stat *s = st ? st : &own;
  int err = 0;
  if (fstat(fd, s) != 0)
    err = errno;
  else if (!S_ISREG(s->st_mode) || s->st_nlink != 1)
    err = EINVAL;
  else if (int fl = fcntl(fd, F_GETFL); fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    err = errno;
  FILE *fp = err ? nullptr : fdopen(fd, "r");
  if (!fp) {
    if (!err) err = errno;
    close(fd);
    errno = err;
  }
  return fp;
}

bool create_new_file(const std::string &path, const void *data, size_t n, mode_t mode, uid_t uid,
                     gid_t gid) {
  const int fd = open_new(path, mode, uid, gid);
  if (fd < 0) return false;
  const char *p = static_cast<const char *>(data);
  int err = 0;
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(kb_path_to_local(path.c_str()));
    errno = err;
    return false;
  }
  return true;
}

}  // namespace dbsetup
