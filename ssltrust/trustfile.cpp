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
// A new certificate file: read by every component, written by its owner
// only (less the umask).
constexpr mode_t kNewFileMode = 0644;

// Opens the certificate file for reading under the runtime's rule for
// rewritten files: its status in *sb, or -1 after the line saying why.
int open_for_reading(const char *path, kb_statbuf *sb) {
  const int fd = kb_open_rewritable(path, sb);
  if (fd >= 0) return fd;
  if (errno == EPERM)
    kb_printf("Could not open file %s: %s\n", path, "a symbolic link owned by another account");
  else if (errno == EISDIR || errno == EINVAL)
    kb_printf("Could not open file %s: %s\n", path, "not a regular file");
  else if (errno == ENOENT || errno == ENOTDIR)  // nothing at the path: there is no status to read
    kb_printf("Could not stat the certificate file %s: %s\n", path, kb_strerror(errno));
  else
    kb_printf("Could not open file %s: %s\n", path, kb_strerror(errno));
  return -1;
}

}  // namespace

char *trust_read_file(const char *path) {
  if (path == nullptr) return nullptr;
  kb_statbuf sb;
  const int fd = open_for_reading(path, &sb);
  if (fd < 0) return nullptr;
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

msgrec *trust_write_file(const char *path, const char *text) {
  std::string target;
  KBSafeFile out;
  kb_statbuf old;
  bool found = false;
  if (kb_follow_own_links(path, &target) != 0 || kb_rewrite_existing(target, &old, &found) != 0 ||
      !out.create_beside(target, kNewFileMode) || (found && kb_take_mode_and_owner(fileno(out.stream()), &old) != 0)) {
    const int err = errno != 0 ? errno : EIO;
    out.discard();
    return msg_report(141609, sys_code(SEV_CRITICAL, err), "Failed to open cert store file %s", ARG_TEXT, path);
  }
  if (out.write(text, strlen(text)) && out.commit(target)) return nullptr;
  const int err = errno != 0 ? errno : EIO;
  out.discard();
  return msg_report(141607, sys_code(SEV_CRITICAL, err), "Write operation to file %s failed.", ARG_TEXT, path);
}
