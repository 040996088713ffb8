// Run files: creation with prerequisites and dependants, removal, and the
// sweep of stale files.
//
// Files under the run directory are opened through the runtime's safe-file
// check, so that a planted symbolic or hard link never redirects a write and
// a planted FIFO never blocks. A line is added to a dependant's run
// file under the file's write lock, after the file was read under that lock:
// two processes adding the same name at once then add it once.
#include "runfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "instdirs.h"
#include "kbdirs.h"
#include "kbfilelock.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbvallist.h"

namespace {

constexpr mode_t kRunDirMode = 0755;
constexpr mode_t kRunFileMode = 0644;
constexpr size_t kNameListMax = 8191;  // longest prerequisite list taken
constexpr int kLineMax = 8192;         // line buffer of a run file read
constexpr size_t kStalePathMax = 1024;

// Closes a stream when the guard goes.
struct FileGuard {
  FILE *fp;
  ~FileGuard() {
    if (fp) kb_fclose(fp);
  }
};

// The blank-separated names of a list (empty names skipped).
std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < list.size()) {
    const size_t end = std::min(list.find(' ', pos), list.size());
    if (end > pos) names.emplace_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// "<dir>/<program>.<pid>" of this process into path; false when it does not fit.
bool own_runfile_path(const char *dir, const char *prog, char *path, size_t size) {
  const int n = kb_snprintf(path, size, "%s/%s.%d", dir, prog, static_cast<int>(getpid()));
  return n > 0 && static_cast<size_t>(n) < size;
}

// Makes the run directory when it is missing, and the marker ".qdx" in it.
void prepare_run_dir(const char *dir) {
  kb_statbuf sb;
  if (kb_stat(dir, &sb) != 0 && errno == ENOENT) (void)make_dir_path(dir, kRunDirMode);
  const std::string marker = std::string(dir) + "/.qdx";
  if (kb_access(marker.c_str(), F_OK) == 0) return;
  // Exclusive: a marker another process makes meanwhile is left alone.
  const int fd = kb_open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRunFileMode, 0);
  if (fd < 0) return;
  FILE *fp = kb_fdopen(fd, "w");
  if (fp == nullptr) {
    ::close(fd);
    return;
  }
  kb_fprintf(fp, "%s\n", "skip: *");
  kb_fclose(fp);
}

// An existing run file opened for update through the runtime's safe-file
// check: no symbolic link, no wait on a FIFO, a regular file with one link
// (so nothing is written through to another name). -1 with errno set.
int open_existing_runfile(const char *path) {
  const int fd = kb_open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, 0);
  if (fd < 0) return -1;
  const int fl = kb_check_safe_fd(fd) == 0 ? fcntl(fd, F_GETFL) : -1;
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Writes this process's run file: one prerequisite a line. A leftover of a
// reused pid is emptied; a link or FIFO there is refused.
bool write_own_runfile(const char *path, const char *prerequisites) {
  const int fd = kb_open_safe(path, O_WRONLY | O_TRUNC, kRunFileMode, nullptr);
  FILE *fp = fd >= 0 ? kb_fdopen(fd, "w") : nullptr;
  if (fp == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    DPRINTF(1, "Failed to create run file: %s\n", kb_strerror(err));
    return false;
  }
  if (prerequisites != nullptr) {
    const std::string_view list(prerequisites, strnlen(prerequisites, kNameListMax));
    for (const std::string &name : split_names(list)) kb_fprintf(fp, "%s\n", name.c_str());
  }
  kb_fclose(fp);
  return true;
}

// True when a line of the stream, without its line end, is `name`.
bool lists_name(FILE *fp, const char *name) {
  std::vector<char> line(kLineMax);
  while (kb_fgets(line.data(), kLineMax, fp) != nullptr) {
    std::string_view l(line.data());
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (l == name) return true;
  }
  return false;
}

// Adds `prog` as a line of the dependant's run file at `path` unless the file
// lists it already; read and append both happen under the file's write lock.
void add_to_dependant(const char *prog, const char *path) {
  const int fd = open_existing_runfile(path);
  FileGuard f{fd >= 0 ? kb_fdopen(fd, "r+") : nullptr};
  if (f.fp == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    DPRINTF(1, "Failed to add '%s' as a prerequisite in file '%s': Could not open '%s': %s.\n", prog, path, path,
            kb_strerror(err));
    return;
  }
  if (kb_lock(fd, 0) != 0) {
    DPRINTF(1, "Failed to lock run file: %s\n", kb_strerror(errno));
    return;
  }
  if (!lists_name(f.fp, prog) && fseek(f.fp, 0, SEEK_END) == 0) {
    kb_fprintf(f.fp, "%s\n", prog);
    if (fflush(f.fp) != 0) DPRINTF(1, "Failed to add '%s' to run file '%s': %s\n", prog, path, kb_strerror(errno));
  }
  kb_unlock(fd);
}

// The names of the directory's entries; false when it cannot be opened.
bool list_dir(const char *dir, vallist_t **names) {
  DIR *d = kb_opendir(dir);
  if (d == nullptr) return false;
  struct dirent entry;
  while (struct dirent *e = kb_readdir(d, &entry)) vallist_add(names, e->d_name);
  closedir(d);
  return true;
}

// Appends the program to the run files of each dependant: every entry named
// "<dependant>." followed by anything.
void add_to_dependants(const char *dir, const char *prog, const char *dependants) {
  vallist_t *entries = nullptr;
  if (!list_dir(dir, &entries)) {
    DPRINTF(1, "Failed to gather %s listing: %s\n", dir, kb_strerror(errno));
    return;
  }
  for (const std::string &dep : split_names(dependants)) {
    const std::string prefix = dep + ".";
    for (const vallist_t *e = entries; e; e = e->next) {
      if (strncmp(e->text, prefix.c_str(), prefix.size()) != 0) continue;
      const std::string path = std::string(dir) + "/" + e->text;
      add_to_dependant(prog, path.c_str());
    }
  }
  vallist_free(entries);
}

}  // namespace

int runfile_create(const char *prerequisites, const char *dependants) {
  const char *dir = qdx_run_dir();
  if (dir == nullptr) return -1;
  std::vector<char> prog(KB_PATH_MAX);
  kb_get_progname(prog.data(), prog.size());
  prepare_run_dir(dir);
  std::vector<char> path(KB_PATH_MAX);
  if (!own_runfile_path(dir, prog.data(), path.data(), path.size())) {
    DPRINTF(1, "Failed to create run file: %s\n", kb_strerror(ENAMETOOLONG));
    return -1;
  }
  if (!write_own_runfile(path.data(), prerequisites)) return -1;
  if (dependants != nullptr) add_to_dependants(dir, prog.data(), dependants);
  return 0;
}

int runfile_remove(void) {
  const char *dir = qdx_run_dir();
  if (!dir) return 0;
  char prog[256];
  kb_get_progname(prog, sizeof prog);
  char path[KB_PATH_MAX];
  if (!own_runfile_path(dir, prog, path, sizeof path)) return -1;
  kb_statbuf st;
  if (kb_stat(path, &st) != 0 && errno == ENOENT) return 0;
  if (kb_remove(path) == 0) return 0;
  DPRINTF(1, "Failed to remove %s run file: %s\n", prog, kb_strerror(errno));
  return -1;
}

void runfile_remove_stale(void) {
  DPRINTF(2, "Removing stale /qdx/run files...\n");
  const char *dir = qdx_run_dir();
  if (dir == nullptr) return;
  DIR *d = kb_opendir(dir);
  if (d == nullptr) {
    DPRINTF(1, "Unable to open %s directory: %s\n", dir, kb_strerror(errno));
    return;
  }
  struct dirent entry;
  while (struct dirent *e = kb_readdir(d, &entry)) {
    if (e->d_name[0] == '.') continue;
    char path[kStalePathMax];
    const int n = kb_snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) continue;
    kb_statbuf sb;
    if (kb_stat(path, &sb) != 0)
      DPRINTF(1, "Unable to stat file '%s': %s\n", path, kb_strerror(errno));
    else if (S_ISDIR(sb.st.st_mode))
      continue;
    if (kb_unlink(path) != 0)
      DPRINTF(1, "Unable to remove run file '%s': %s\n", path, kb_strerror(errno));
    else
      DPRINTF(2, "Removing stale run file '%s'\n", path);
  }
  closedir(d);
}
