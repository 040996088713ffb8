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
#include <vector>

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

namespace {

std::vector<PinnedDir *> g_pinned;  // the tool is single-threaded

// dir cut at its last "/": parent and name ("." for a bare name).
void split(std::string dir, std::string &parent, std::string &name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t cut = dir.rfind('/');
  parent = cut == std::string::npos ? "." : cut == 0 ? "/" : dir.substr(0, cut);
  name = cut == std::string::npos ? dir : dir.substr(cut + 1);
}

}  // namespace

bool PinnedDir::open(const std::string &dir) {
  close();
  std::string parent, name;
  split(dir, parent, name);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int up = name.empty() ? -1 : ::open(kb_path_to_local(parent.c_str()), flags);
  fd_ = up < 0 ? -1 : openat(up, kb_path_to_local(name.c_str()), flags);
  int err = errno;
  if (up >= 0) ::close(up);
  if (fd_ < 0 && err == ENOENT && !name.empty()) {
    // Nothing is there yet: it stays missing for this run (every path below
    // it then fails with ENOENT), whatever is put there later.
    shown_ = dir;
    missing_ = true;
    g_pinned.push_back(this);
    return true;
  }
  if (fd_ < 0) {
    if (name.empty()) err = EINVAL;
    msg_print(0, SEV_ERROR, MSG_STDERR, "Unable to open the data directory %s: %s\n", ARG_PATH, dir.c_str(),
              ARG_ERRTEXT, kb_strerror(err == ELOOP ? ENOTDIR : err));
    return false;
  }
  shown_ = dir;
  g_pinned.push_back(this);
  return true;
}

void PinnedDir::close(void) {
  if (fd_ < 0 && !missing_) return;
  for (auto it = g_pinned.begin(); it != g_pinned.end(); ++it)
    if (*it == this) {
      g_pinned.erase(it);
      break;
    }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  missing_ = false;
  shown_.clear();
}

std::string local(const std::string &path) {
  for (auto it = g_pinned.rbegin(); it != g_pinned.rend(); ++it) {
    const std::string &dir = (*it)->shown_;
    if (path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/'))
      return "/proc/self/fd/" + ((*it)->missing_ ? std::string("missing") : std::to_string((*it)->fd_)) +
             path.substr(dir.size());
  }
  return path;
}

}  // namespace dbsetup
