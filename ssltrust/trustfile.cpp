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

msgrec *trust_write_file(const char *path, const char *text) {
  KBSafeFile out;
  if (!out.create_beside(path, 0666))
    return msg_report(141609, 15000 + errno, "Failed to open cert store file %s", ARG_TEXT, path);
  if (out.write(text, strlen(text)) && out.commit(path)) return nullptr;
  const int err = errno != 0 ? errno : EIO;
  out.discard();
  return msg_report(141607, 15000 + err, "Write operation to file %s failed.", ARG_TEXT, path);
}
