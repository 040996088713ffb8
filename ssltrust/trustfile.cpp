// The certificate file of qdxssltrust: reading it whole and replacing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbdirs.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbsafefile.h"
#include "kbstatus.h"
#include "trust.h"
#include "vesl_chain.h"

namespace {

// Largest certificate file read: the fetch's own limit on a chain's text.
constexpr size_t kFileMax = VESL_CHAIN_TEXT_MAX;
// Most symbolic links followed from the path to the file they name.
constexpr int kMaxLinks = 40;
// A new certificate file: read by every component, written by its owner
// only (less the umask).
constexpr mode_t kNewFileMode = 0644;

// How the links at a path led to the file they name.
enum class Walk { ok, refused, failed };

// A symbolic link is followed only when the caller or root owns it: another
// account's link in a directory it may write (/tmp) could name any file.
bool trusted_link(const kb_statbuf &link) {
  return link.st.st_uid == geteuid() || link.st.st_uid == 0;
}

// The file a path names: the path itself, or the final target of the
// symbolic links at it (which need not exist yet). refused at the first
// link that another account owns; failed with errno set.
Walk final_target(const std::string &path, std::string &target) {
  target = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    kb_statbuf sb;
    if (kb_lstat(target.c_str(), &sb) != 0) return errno == ENOENT ? Walk::ok : Walk::failed;  // a new file
    if (!S_ISLNK(sb.st.st_mode)) return Walk::ok;
    if (!trusted_link(sb)) return Walk::refused;
    char text[KB_PATH_MAX];
    const ssize_t n = kb_readlink(target.c_str(), text, sizeof text);
    if (n < 0) return Walk::failed;
    const std::string next(text, static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    const bool absolute = !next.empty() && next[0] == '/';
    target = absolute || slash == std::string::npos ? next : target.substr(0, slash + 1) + next;
  }
  errno = ELOOP;
  return Walk::failed;
}

// Opens the file for reading without waiting on a FIFO or a device: the
// path's final target, and never through a link that appears there after
// the walk. -1 after the line saying why.
int open_for_reading(const char *path) {
  std::string target;
  const Walk walk = final_target(path, target);
  if (walk == Walk::refused) {
    kb_printf("Could not open file %s: %s\n", path, "a symbolic link owned by another account");
    return -1;
  }
  const int fd = walk == Walk::ok ? kb_open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0, 0) : -1;
  if (fd < 0) {
    // Nothing at the path: there is no status to read.
    if (errno == ENOENT || errno == ENOTDIR)
      kb_printf("Could not stat the certificate file %s: %s\n", path, kb_strerror(errno));
    else
      kb_printf("Could not open file %s: %s\n", path, kb_strerror(errno));
  }
  return fd;
}

}  // namespace

char *trust_read_file(const char *path) {
  if (path == nullptr) return nullptr;
  const int fd = open_for_reading(path);
  if (fd < 0) return nullptr;
  kb_statbuf sb;
  if (kb_fstat(fd, &sb) != 0) {
    kb_printf("Could not stat the certificate file %s: %s\n", path, kb_strerror(errno));
    kb_closefd(fd);
    return nullptr;
  }
  if (!S_ISREG(sb.st.st_mode)) {
    kb_printf("Could not open file %s: %s\n", path, "not a regular file");
    kb_closefd(fd);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(sb.size64);
  if (sb.size64 < 0 || size > kFileMax) {
    kb_printf("File read error: %s\n", "the file is larger than 204800 bytes");
    kb_closefd(fd);
    return nullptr;
  }
  char *text = static_cast<char *>(calloc(1, size + 1));
  if (text == nullptr) {
    kb_printf("Insufficient memory: %s\n", kb_strerror(errno));
    kb_closefd(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, text + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that ends before its size was read has changed under us.
      kb_printf("File read error: %s\n", n < 0 ? kb_strerror(errno) : "unexpected end of file");
      free(text);
      kb_closefd(fd);
      return nullptr;
    }
    got += static_cast<size_t>(n);
  }
  text[got] = '\0';
  kb_closefd(fd);
  return text;
}

namespace {

// Whether the file sits in a directory every account may write whose
// sticky bit lets each account keep its own names (/tmp), and belongs to
// neither the caller nor the directory's owner. false with errno set when
// the directory's status cannot be read.
bool planted_by_another(const std::string &target, const kb_statbuf &file, bool &planted) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  kb_statbuf sb;
  if (kb_stat(dir.c_str(), &sb) != 0) return false;
  const uid_t owner = file.st.st_uid;
  planted = (sb.st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && owner != geteuid() &&
            owner != sb.st.st_uid;
  return true;
}

// The file the text replaces, looked at once: none yet (found false), or a
// regular file that may be replaced. A device, a FIFO or a directory
// (/dev/null, say) is never swapped for a file, and neither is a file that
// another account planted in a shared directory: the new file would take
// that account's ownership. false with errno set.
bool file_to_replace(const std::string &target, kb_statbuf &old, bool &found) {
  found = false;
  if (kb_lstat(target.c_str(), &old) != 0) return errno == ENOENT;
  found = true;
  if (!S_ISREG(old.st.st_mode)) {
    errno = S_ISDIR(old.st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  bool planted = false;
  if (!planted_by_another(target, old, planted)) return false;
  if (planted) errno = EACCES;
  return !planted;
}

// Gives the new file the mode and owner of the file it replaces; a new
// file keeps what create_beside gave it (at most 0644 under the umask).
bool keep_mode_and_owner(KBSafeFile &out, const kb_statbuf &old) {
  const int fd = fileno(out.stream());
  if ((old.st.st_uid != geteuid() || old.st.st_gid != getegid()) &&
      fchown(fd, old.st.st_uid, old.st.st_gid) != 0)
    return false;
  return fchmod(fd, old.st.st_mode & 07777) == 0;
}

}  // namespace

msgrec *trust_write_file(const char *path, const char *text) {
  std::string target;
  KBSafeFile out;
  kb_statbuf old;
  bool found = false;
  const Walk walk = final_target(path, target);
  if (walk != Walk::ok || !file_to_replace(target, old, found) || !out.create_beside(target, kNewFileMode) ||
      (found && !keep_mode_and_owner(out, old))) {
    const int err = walk == Walk::refused ? EPERM : errno != 0 ? errno : EIO;
    out.discard();
    return msg_report(141609, 15000 + err, "Failed to open cert store file %s", ARG_TEXT, path);
  }
  if (out.write(text, strlen(text)) && out.commit(target)) return nullptr;
  const int err = errno != 0 ? errno : EIO;
  out.discard();
  return msg_report(141607, 15000 + err, "Write operation to file %s failed.", ARG_TEXT, path);
}
