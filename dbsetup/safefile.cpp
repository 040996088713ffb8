// The link-refusing reader and the in-place writer of pemodbsetup.
// (Bytes go straight to the descriptor: the in-place file holds a password,
// and no stdio buffer should keep a copy.)
#include "safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "liblocal.h"

namespace dbsetup {

FILE *open_for_reading(const std::string &path, struct stat *st) {
  const int fd = kb_open_safe(kb_path_to_local(path.c_str()), O_RDONLY, 0, nullptr);
  if (fd < 0) {
    if (errno == EMLINK) errno = EINVAL;  // one answer for "not a plain file"
    return nullptr;
  }
  struct stat own;
  FILE *fp = fstat(fd, st ? st : &own) == 0 ? fdopen(fd, "r") : nullptr;
  if (!fp) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return fp;
}

bool create_new_file(const std::string &path, const void *data, size_t n, mode_t mode, uid_t uid, gid_t gid) {
  const int fd = kb_create_fresh(path.c_str(), mode, uid, gid);
  if (fd < 0) return false;
  int err = kb_write_all(fd, data, n) == 0 ? 0 : errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(kb_path_to_local(path.c_str()));
    errno = err;
    return false;
  }
  return true;
}

}  // namespace dbsetup
