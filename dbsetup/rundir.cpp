// The run's own directories below /tmp: initdb's password file, the started
// server's socket directory with its client authentication file, and the
// ODBC settings of the connection.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dbsetup_internal.h"
#include "liblocal.h"

namespace dbsetup {

bool RunDir::create(const char *prefix) {
  remove();
  std::string templ = std::string("/tmp/") + prefix + ".XXXXXX";
  if (!mkdtemp(templ.data())) return false;
  fd_ = open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    rmdir(templ.c_str());
    errno = err;
    return false;
  }
  path_ = templ;
  return true;
}

bool RunDir::give_to(uid_t uid, gid_t gid) { return fd_ >= 0 && fchown(fd_, uid, gid) == 0; }

bool RunDir::add_file(const char *name, const void *data, size_t n, uid_t uid, gid_t gid) {
  const int fd = openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int err = fchown(fd, uid, gid) == 0 && kb_write_all(fd, data, n) == 0 ? 0 : errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlinkat(fd_, name, 0);
    errno = err;
    return false;
  }
  return true;
}

int RunDir::open_new(const char *name) {
  return openat(fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void RunDir::remove_file(const char *name) {
  if (fd_ >= 0) unlinkat(fd_, name, 0);
}

void RunDir::remove(void) {
  if (fd_ < 0) return;
  // Everything but sub-directories goes (unlinkat never follows a link);
  // a directory that is not empty then stays.
  const int scan = dup(fd_);
  if (DIR *d = scan >= 0 ? fdopendir(scan) : nullptr) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(fd_, e->d_name, 0);
    closedir(d);
  } else if (scan >= 0) {
    close(scan);
  }
  rmdir(path_.c_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace dbsetup
