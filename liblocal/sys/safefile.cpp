// Temporary-file-and-rename writer.
#include "kbsafefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kbdirs.h"
#include "kbfiles.h"
#include "kbprint.h"

namespace {

// Builds new content in a temporary file and renames it over the target, so a reader opens either
// the old file or the finished one. The order is create or create_beside, then write, finish and
// rename_to. While fp_ is set the stream is still open, and while tmp_ is set a file on disk is
// still to be renamed or removed; discard drops both and keeps errno, so error paths can call it.
// The functions after the class resolve links, check the file being replaced and carry its owner
// and mode over.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kBesideAttempts = 100;

std::string local_path(const std::string &path) { return kb_path_to_local(path.c_str()); }

// Closes fd and removes the file just made at local; errno is kept.
void undo_create(int fd, const std::string &local) {
  const int err = errno;
  close(fd);
  unlink(local.c_str());
  errno = err;
}

}  // namespace

// Any file already at path is unlinked first, because O_EXCL makes open fail on an existing name.
// A uid of -1 skips fchown altogether, gid included. The owner is set before the mode because a
// change of owner can clear the set-user-ID and set-group-ID bits.
int kb_create_fresh(const char *path, mode_t mode, uid_t uid, gid_t gid) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string local = kb_path_to_local(path);
  if (unlink(local.c_str()) != 0 && errno != ENOENT) return -1;
  const int fd = open(local.c_str(), kCreateFlags, mode);
  if (fd < 0) return -1;
  // The mode is set again through the descriptor: the umask may have taken
  // bits away at creation.
  if ((uid != static_cast<uid_t>(-1) && fchown(fd, uid, gid) != 0) || fchmod(fd, mode) != 0) {
    undo_create(fd, local);
    return -1;
  }
  return fd;
}

bool KBSafeFile::adopt(int fd, const std::string &tmp_path) {
  fp_ = fdopen(fd, "w");
  if (!fp_) {
    undo_create(fd, local_path(tmp_path));
    return false;
  }
  // tmp_ is set only once fdopen has succeeded; on failure undo_create has already removed the
  // file, so a later discard has nothing to unlink.
  tmp_ = tmp_path;
  err_ = 0;
  return true;
}

bool KBSafeFile::create(const std::string &tmp_path, mode_t mode, uid_t uid, gid_t gid) {
  discard();
  const int fd = kb_create_fresh(tmp_path.c_str(), mode, uid, gid);
  return fd >= 0 && adopt(fd, tmp_path);
}

bool KBSafeFile::create_beside(const std::string &target, mode_t mode) {
  discard();
  // For target a.conf and process 812 the names tried run from a.conf.tmp812.0 to
  // a.conf.tmp812.99; only EEXIST moves on to the next.
  const std::string stem = target + ".tmp" + std::to_string(getpid()) + ".";
  for (int attempt = 0; attempt < kBesideAttempts; ++attempt) {
    const std::string tmp_path = stem + std::to_string(attempt);
    const int fd = open(local_path(tmp_path).c_str(), kCreateFlags, mode);
    if (fd >= 0) return adopt(fd, tmp_path);
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool KBSafeFile::write(const void *data, size_t n) {
  if (!fp_) {
    errno = EBADF;
    return false;
  }
  if (n > 0 && fwrite(data, 1, n, fp_) != n) {
    // The first error stays in err_, so finish fails even if the caller ignored this result.
    if (err_ == 0) err_ = errno ? errno : EIO;
    errno = err_;
    return false;
  }
  return true;
}

bool KBSafeFile::finish() {
  if (!fp_) {
    errno = EBADF;
    return false;
  }
  // Each step below runs even after an error, so that the stream gets closed; the first error
  // found is the one reported.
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

bool KBSafeFile::rename_to(const std::string &target) {
  // An open stream means finish has not run yet, and an empty tmp_ means there is no file to
  // rename.
  if (fp_ || tmp_.empty()) {
    errno = EBADF;
    return false;
  }
  if (rename(local_path(tmp_).c_str(), local_path(target).c_str()) == 0) {
    tmp_.clear();
    return true;
  }
  const int err = errno;
  discard();
  errno = err;
  return false;
}

void KBSafeFile::discard() {
  const int saved = errno;
  if (fp_) {
    kb_fclose(fp_);
    fp_ = nullptr;
  }
  if (!tmp_.empty()) {
    unlink(local_path(tmp_).c_str());
    tmp_.clear();
  }
  errno = saved;
}

// ---- Rewriting a file that other programs read -----------------------------

namespace {
constexpr int kMaxLinks = 40;

bool own_link(const kb_statbuf &link) { return link.st.st_uid == geteuid() || link.st.st_uid == 0; }

// 0 when the open file fd is a regular file, then made blocking, with its
// status in *sb; else the errno that refuses it.
int check_readable(int fd, kb_statbuf *sb) {
  if (kb_fstat(fd, sb) != 0) return errno;
  if (!S_ISREG(sb->st.st_mode)) return S_ISDIR(sb->st.st_mode) ? EISDIR : EINVAL;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}
}  // namespace

int kb_follow_own_links(const char *path, std::string *target) {
  if (path == nullptr || target == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *target = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    kb_statbuf sb;
    if (kb_lstat(target->c_str(), &sb) != 0) return errno == ENOENT ? 0 : -1;  // a new file
    if (!S_ISLNK(sb.st.st_mode)) return 0;
    if (!own_link(sb)) {
      errno = EPERM;
      return -1;
    }
    char text[KB_PATH_MAX];
    const ssize_t n = kb_readlink(target->c_str(), text, sizeof text);
    if (n < 0) return -1;
    const std::string next(text, static_cast<size_t>(n));
    // A relative link counts from the directory that holds it: conf/a with the text ../b becomes
    // conf/../b.
    const size_t slash = target->rfind('/');
    const bool absolute = !next.empty() && next[0] == '/';
    *target = absolute || slash == std::string::npos ? next : target->substr(0, slash + 1) + next;
  }
  errno = ELOOP;
  return -1;
}

int kb_rewrite_existing(const std::string &target, kb_statbuf *old, bool *found) {
  *found = false;
  if (kb_lstat(target.c_str(), old) != 0) return errno == ENOENT ? 0 : -1;
  *found = true;
  if (!S_ISREG(old->st.st_mode)) {
    errno = S_ISDIR(old->st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return kb_check_not_planted_stat(&old->st, target.c_str());
}

int kb_take_mode_and_owner(int fd, const kb_statbuf *old) {
  if ((old->st.st_uid != geteuid() || old->st.st_gid != getegid()) && fchown(fd, old->st.st_uid, old->st.st_gid) != 0)
    return -1;
  // The mask drops the file type bits, so 0100644 gives 0644. This follows fchown for the same
  // reason as in kb_create_fresh.
  return fchmod(fd, old->st.st_mode & 07777);
}

int kb_open_rewritable(const char *path, kb_statbuf *st) {
  std::string target;
  if (kb_follow_own_links(path, &target) != 0) return -1;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; check_readable then
  // refuses the FIFO, or clears the flag for a regular file.
  KBFd fd(kb_open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0, 0));
  if (fd.fd < 0) return -1;
  kb_statbuf sb;
  if (const int err = check_readable(fd.fd, &sb); err != 0) {
    fd.reset();
    errno = err;
    return -1;
  }
  if (st != nullptr) *st = sb;
  return fd.release();
}
