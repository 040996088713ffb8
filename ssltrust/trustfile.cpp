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
#include "kbstatus.h"
#include "trust.h"

char *trust_read_file(const char *path) {
  if (path == nullptr) return nullptr;
  kb_statbuf sb;
  if (kb_stat(path, &sb) != 0) {
    kb_printf("Could not stat the certificate file %s: %s\n", path, kb_strerror(errno));
    return nullptr;
  }
  const int fd = kb_open(path, O_RDONLY, 0666, 0);
  if (fd < 0) {
    kb_printf("Could not open file %s: %s\n", path, kb_strerror(errno));
    return nullptr;
  }
  const size_t size = static_cast<size_t>(sb.size64);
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

// A new file next to path, made with O_EXCL and O_NOFOLLOW (so nothing
// planted there is opened); its name in tmp.
int create_beside(const char *path, std::string &tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = std::string(path) + ".tmp" + std::to_string(getpid()) + "." + std::to_string(attempt);
    const int fd = kb_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666, 0);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool write_all(int fd, const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

msgrec *trust_write_file(const char *path, const char *text) {
  std::string tmp;
  const int fd = create_beside(path, tmp);
  if (fd < 0)
    return msg_report(141609, 15000 + errno, "Failed to open cert store file %s", ARG_TEXT, path);
  bool ok = write_all(fd, text);
  int err = ok ? 0 : (errno != 0 ? errno : EIO);
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && kb_rename(tmp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (ok) return nullptr;
  unlink(tmp.c_str());
  return msg_report(141607, 15000 + err, "Write operation to file %s failed.", ARG_TEXT, path);
}
