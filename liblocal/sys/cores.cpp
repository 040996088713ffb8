// Core-file collection: per-program core directories, dated names for earlier
// cores, the ".qdx" directive file and the list of known core files.
#include "kbcores.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kbdirs.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbsafefile.h"
#include "kbstring.h"
#include "kbtime.h"
#include "kbvallist.h"
#include "msgrec.h"
#include "msgrender.h"

namespace {

constexpr size_t kPathMax = 12288;    // longest directory text the walk accepts
constexpr size_t kNameMax = 255;      // longest file name
constexpr size_t kDateSuffix = 14;    // room kept after the program name for ".MM.DD.YY.NNN"
constexpr int kMaxLinks = 40;         // symbolic links followed before the walk gives up
constexpr int kNumberedNames = 1000;  // dated names with ".0" to ".999"

constexpr char kListName[] = ".qdxcorelist.txt";
constexpr char kDirective[] = "skip: *\n";
constexpr char kStars[] = "****************************************************.";
static_assert(sizeof kStars == 54, "52 asterisks and a full stop");

// The local (system) form of a UTF-8 path or name; the thread's conversion
// buffer is reused by the next call, so it is copied out.
std::string local(const std::string &text) { return kb_path_to_local(text.c_str()); }

std::string_view base_name(std::string_view program) {
  const size_t slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

bool owner_given(uid_t uid) { return uid != CORE_OWNER_SELF; }

// Whether a directory is one in which no one but root or this process's
// user can write (so that its entries are not someone else's plants).
bool only_ours(const struct stat &st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the directory `name` below dirfd without following a link. The walk
// holds O_PATH descriptors: searching a directory needs no read permission
// (a service passes through 0711 parents).
int open_dir_at(int dirfd, const char *name) {
  return openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A descriptor of the same directory on which owner and mode can be changed.
int reopen_dir(int path_fd) { return openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Creates one missing directory of the walk below dirfd and opens it. The
// program's own directory (last) belongs to the given owner; parents made
// for another owner are left traversable for it (0711). The descriptor, -1
// on failure, or -2 when someone else made the name meanwhile.
int make_component(int dirfd, const std::string &name, const std::string &shown, bool last, uid_t uid, gid_t gid) {
  const mode_t mode = (!last && owner_given(uid)) ? 0711 : 0700;
  if (mkdirat(dirfd, name.c_str(), mode) != 0) return errno == EEXIST ? -2 : -1;
  DPRINTF(3, "core_dir_prepare: created %s\n", shown.c_str());
  KBFd dir(open_dir_at(dirfd, name.c_str()));
  if (dir.fd < 0) return -1;
  if (last && owner_given(uid)) {
    KBFd made(reopen_dir(dir.fd));
    if (made.fd >= 0 && fchown(made.fd, uid, gid) == 0 && fchmod(made.fd, 0700) == 0) {
      const int fd = dir.fd;
      dir.fd = -1;
      return fd;
    }
    DPRINTF(1, "core_dir_prepare: cannot give %s to uid %d: %s\n", shown.c_str(), static_cast<int>(uid),
            strerror(errno));
    return -1;
  }
  const int fd = dir.fd;
  dir.fd = -1;
  return fd;
}

// A core directory that root made earlier for a service runs as root's
// (0700, as a root program's own set-up leaves it): it is given to the
// service's user, so that the service can enter it.
void give_to_owner(int fd, const std::string &shown, uid_t uid, gid_t gid) {
  struct stat st;
  if (!owner_given(uid) || fstat(fd, &st) != 0 || st.st_uid == uid) return;
  if (st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) return;
  KBFd dir(reopen_dir(fd));
  if (dir.fd < 0 || fchown(dir.fd, uid, gid) != 0)
    DPRINTF(1, "core_dir_prepare: cannot give %s to uid %d: %s\n", shown.c_str(), static_cast<int>(uid),
            strerror(errno));
}

// A child running as another user must pass through the cores directory to
// reach its own: a cores directory of ours that others cannot search (an
// earlier 0700 one) gets the search bits, nothing more.
void let_owner_through(int parent_fd, const std::string &shown) {
  struct stat st;
  if (fstat(parent_fd, &st) != 0 || st.st_uid != geteuid()) return;
  const mode_t search = S_IXGRP | S_IXOTH;
  if ((st.st_mode & search) == search) return;
  KBFd dir(reopen_dir(parent_fd));
  if (dir.fd < 0 || fchmod(dir.fd, (st.st_mode & 07777) | search) != 0)
    DPRINTF(1, "core_dir_prepare: cannot open %s to its services: %s\n", shown.c_str(), strerror(errno));
}

// The directories a walk ends in: the program's and its parent.
struct WalkEnd {
  int dir = -1;
  int parent = -1;
  ~WalkEnd() {
    if (dir >= 0) close(dir);
    if (parent >= 0) close(parent);
  }
};

// Splits a path text into its components ("." and empty ones dropped).
std::vector<std::string> components(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    if (slash > pos) {
      std::string c = text.substr(pos, slash - pos);
      if (c != ".") out.push_back(std::move(c));
    }
    pos = slash + 1;
  }
  return out;
}

// Walks `text` component by component with descriptors (openat), creating
// missing directories. A symbolic link is followed only where it is root's
// (or this process's user's) and sits in a directory that no one else can
// write: a link planted in a shared directory ends the walk before anything
// is created, renamed or given away through it.
bool walk_dir(const std::string &text, uid_t uid, gid_t gid, WalkEnd *end) {
  std::vector<std::string> rest = components(text);
  std::reverse(rest.begin(), rest.end());  // the next component at the back
  int cur = open(text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return false;
  int parent = -1;
  int links = 0;
  int races = 0;  // a component made by someone else meanwhile is looked at again
  std::string shown = text[0] == '/' ? "" : ".";
  while (!rest.empty()) {
    const std::string name = local(rest.back());
    const bool last = rest.size() == 1;
    int next = open_dir_at(cur, name.c_str());
    if (next < 0 && errno == ENOENT) {
      next = make_component(cur, name, shown + "/" + rest.back(), last, uid, gid);
      if (next == -2 && ++races <= 10) continue;
    } else if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat lst, dst;
      if (fstatat(cur, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(lst.st_mode)) break;
      if (fstat(cur, &dst) != 0 || !only_ours(dst) || (lst.st_uid != 0 && lst.st_uid != geteuid())) {
        DPRINTF(1, "core_dir_prepare: %s/%s is a link in a directory others may write\n", shown.c_str(),
                rest.back().c_str());
        break;
      }
      if (++links > kMaxLinks) {
        DPRINTF(1, "core_dir_prepare: too many symbolic links in %s\n", text.c_str());
        break;
      }
      char target[kNameMax];
      const ssize_t n = readlinkat(cur, name.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) break;
      const std::string to(target, static_cast<size_t>(n));
      rest.pop_back();
      std::vector<std::string> more = components(to);
      for (auto it = more.rbegin(); it != more.rend(); ++it) rest.push_back(*it);
      if (to[0] == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) break;
        close(cur);
        cur = root;
        shown.clear();
      }
      continue;
    }
    if (next < 0) break;
    shown += "/" + rest.back();
    rest.pop_back();
    if (parent >= 0) close(parent);
    parent = cur;
    cur = next;
  }
  if (!rest.empty() || parent < 0) {
    close(cur);
    if (parent >= 0) close(parent);
    return false;
  }
  end->dir = cur;
  end->parent = parent;
  return true;
}

// Moves an earlier "core" to "<program>.MM.DD.YY" (or with ".0" to ".999"
// after it) without replacing any file; when every name is taken the core
// stays where it is.
void rename_old_core(int dirfd, const std::string &program) {
  struct stat st;
  if (fstatat(dirfd, "core", &st, 0) != 0) return;
  char name[kNameMax + 1];
  struct tm tm;
  if (kb_localtime_r(st.st_ctime, &tm))
    kb_snprintf(name, sizeof name, "%s.%2.2d.%2.2d.%2.2d", program.c_str(), tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year % 100);
  else
    kb_snprintf(name, sizeof name, "%s.unknown", program.c_str());
  const std::string stem = name;
  for (int n = -1; n < kNumberedNames; ++n) {
    const std::string candidate = n < 0 ? stem : stem + "." + std::to_string(n);
    const std::string target = local(candidate);
    if (renameat2(dirfd, "core", dirfd, target.c_str(), RENAME_NOREPLACE) == 0) {
      DPRINTF(3, "core_dir_prepare: core moved to %s\n", candidate.c_str());
      return;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return;
    // No replace-free rename on this file system: link, then unlink.
    if (linkat(dirfd, "core", dirfd, target.c_str(), 0) == 0) {
      unlinkat(dirfd, "core", 0);
      return;
    }
    if (errno != EEXIST) return;
  }
  DPRINTF(1, "core_dir_prepare: every dated name of %s is taken; core kept\n", stem.c_str());
}

// Lays down ".qdx" when it is missing; never rewrites it.
void write_directive(int dirfd, uid_t uid, gid_t gid) {
  struct stat st;
  if (fstatat(dirfd, ".qdx", &st, 0) == 0 || errno != ENOENT) return;
  KBFd fd(openat(dirfd, ".qdx", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.fd < 0) return;
  fchmod(fd.fd, 0644);
  if (owner_given(uid) && fchown(fd.fd, uid, gid) != 0)
    DPRINTF(1, "core_dir_prepare: cannot give .qdx to uid %d\n", static_cast<int>(uid));
  const size_t len = sizeof kDirective - 1;
  if (write(fd.fd, kDirective, len) != static_cast<ssize_t>(len))
    DPRINTF(1, "core_dir_prepare: cannot write .qdx: %s\n", strerror(errno));
}

// Prepares the program's directory and leaves its descriptor in *end.
bool prepare_dir(const char *cores_dir, const char *program, uid_t uid, gid_t gid, WalkEnd *end) {
  if (!cores_dir || !program || !*cores_dir) return false;
  const std::string base(base_name(program));
  // An empty name, "." or ".." would name the cores directory or its parent.
  if (base.empty() || base == "." || base == "..") return false;
  if (strlen(cores_dir) + base.size() + 3 > kPathMax || base.size() + kDateSuffix > kNameMax) {
    DPRINTF(1, "core_dir_prepare: name too long: %s/%s\n", cores_dir, base.c_str());
    return false;
  }
  const std::string shown = std::string(cores_dir) + "/" + base;
  if (!walk_dir(shown + "/", uid, gid, end)) {
    DPRINTF(1, "core_dir_prepare: cannot prepare %s/\n", shown.c_str());
    return false;
  }
  if (owner_given(uid)) {
    let_owner_through(end->parent, cores_dir);
    give_to_owner(end->dir, shown, uid, gid);
  }
  rename_old_core(end->dir, base);
  write_directive(end->dir, uid, gid);
  return true;
}

// The program name without a final ".exe" (any case).
std::string strip_exe(const char *program) {
  std::string name(program);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && kb_strcasecmp(name.c_str() + dot + 1, "exe") == 0) name.erase(dot);
  return name;
}

int setup_core_dir(const char *cores_dir, const char *program, uid_t uid, gid_t gid) {
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &unlimited);  // a lower hard limit stays; that is all right
  if (!cores_dir || !program) return -2;
  const std::string name = strip_exe(program);
  WalkEnd end;
  if (!prepare_dir(cores_dir, name.c_str(), uid, gid, &end)) return -2;
  // The directory the walk checked is entered by its descriptor, not by a
  // name that could be looked up differently now.
  if (fchdir(end.dir) != 0) {
    DPRINTF(1, "kb_setup_core_dir: cannot change to %s/%s/: %s\n", cores_dir, std::string(base_name(name)).c_str(),
            strerror(errno));
    return -1;
  }
  return 1;
}

// ASCII lower case, for case-blind comparison of listed paths.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The previous list of a cores directory; false when it cannot be read.
bool read_list(const std::string &path, std::unordered_set<std::string> *known) {
  // The cores directory may be writable by others: a link, FIFO or file
  // with other links planted as the list is not read.
  const int fd = kb_open_safe(path.c_str(), O_RDONLY, 0, nullptr);
  if (fd < 0) return false;
  FILE *fp = kb_fdopen(fd, "r");
  if (!fp) {
    close(fd);
    return false;
  }
  check_for_utf8_file(fp, 0);
  std::vector<char> line(kPathMax);
  while (kb_fgets(line.data(), static_cast<int>(line.size()), fp)) {
    std::string_view text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.empty()) known->insert(fold(text));
  }
  kb_fclose(fp);
  return true;
}

// Writes every file two levels down to `out`; the paths go to *found. False
// when the cores directory cannot be read or a write fails.
bool scan_cores(const std::string &dir, FILE *out, std::vector<std::string> *found) {
  DIR *top = kb_opendir(dir.c_str());
  if (!top) return false;
  bool ok = true;
  struct dirent entry;
  while (ok && kb_readdir(top, &entry)) {
    if (entry.d_name[0] == '.') continue;
    const std::string sub = dir + "/" + entry.d_name;
    kb_statbuf sb;
    if (kb_stat(sub.c_str(), &sb) != 0 || !S_ISDIR(sb.st.st_mode)) continue;
    DIR *inner = kb_opendir(sub.c_str());
    if (!inner) continue;
    struct dirent file;
    while (kb_readdir(inner, &file)) {
      if (file.d_name[0] == '.') continue;
      std::string path = sub + "/" + file.d_name;
      if (kb_fprintf(out, "%s\n", path.c_str()) < 0) {
        ok = false;
        break;
      }
      found->push_back(std::move(path));
    }
    closedir(inner);
  }
  closedir(top);
  return ok;
}

// The program directory of a listed path: its second-to-last component.
std::string program_of(const std::string &path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return std::string();
  const size_t before = last == 0 ? std::string::npos : path.rfind('/', last - 1);
  const size_t start = before == std::string::npos ? 0 : before + 1;
  return path.substr(start, last - start);
}

}  // namespace

int kb_setup_core_dir(const char *cores_dir, const char *program) {
  return setup_core_dir(cores_dir, program, CORE_OWNER_SELF, static_cast<gid_t>(-1));
}

int kb_setup_core_dir_owner(const char *cores_dir, const char *program, uid_t uid, gid_t gid) {
  return setup_core_dir(cores_dir, program, uid, gid);
}

int core_dir_prepare(const char *cores_dir, const char *program) {
  return core_dir_prepare_owner(cores_dir, program, CORE_OWNER_SELF, static_cast<gid_t>(-1));
}

int core_dir_prepare_owner(const char *cores_dir, const char *program, uid_t uid, gid_t gid) {
  WalkEnd end;
  return prepare_dir(cores_dir, program, uid, gid, &end) ? 1 : -1;
}

int core_list_update(const char *cores_dir, vallist_t **new_files) {
  if (!cores_dir) return -1;
  const std::string dir(cores_dir);
  char name[kPathMax];
  kb_snprintf(name, sizeof name, "%s%c%s", cores_dir, '/', kListName);
  const std::string list_path(name);
  kb_snprintf(name, sizeof name, "%s%c%s.%d", cores_dir, '/', kListName, static_cast<int>(getpid()));
  const std::string temp_path(name);

  std::unordered_set<std::string> known;
  const bool had_list = read_list(list_path, &known);

  // The cores directory may be writable by others: the new list is made
  // afresh, never through a link, and renamed over the old one.
  KBSafeFile out;
  if (!out.create(temp_path, 0644)) {
    DPRINTF(1, "core_list_update: cannot create %s: %s\n", temp_path.c_str(), strerror(errno));
    return -1;
  }
  std::vector<std::string> found;
  if (!scan_cores(dir, out.stream(), &found) || !out.commit(list_path)) return -1;
  if (had_list && new_files)
    for (const std::string &path : found)
      if (!known.count(fold(path))) vallist_add(new_files, path.c_str());
  return static_cast<int>(found.size());
}

int core_report_new(const char *const *cores_dirs, char *names, size_t size) {
  if (size && names) names[0] = '\0';
  if (!cores_dirs) return 0;
  vallist_t *fresh = nullptr;
  int total = 0;
  for (const char *const *d = cores_dirs; *d; ++d) {
    const int count = core_list_update(*d, &fresh);
    if (count > 0) total += count;
  }
  const int count = vallist_count(fresh);
  if (count == 0) {
    vallist_free(fresh);
    return 0;
  }
  const int code = 54000;
  msg_print(173354, code, MSG_STDERR, kStars);
  msg_print(173355, code, MSG_STDERR, "A core file can indicate a problem in Varonel software.");
  msg_print(173356, code, MSG_STDERR,
            "If the problem persists, investigate, collect the core file and the daemon.raw log.");
  for (const vallist_t *v = fresh; v; v = v->next) {
    char when[64] = "";
    kb_statbuf sb;
    if (kb_stat(v->text, &sb) != 0 || time_to_iso_local(when, sizeof when, sb.st.st_mtime, 0) <= 0) when[0] = '\0';
    msg_print(174008, code, MSG_STDERR, "New Core File Created %s %s\n", ARG_COREFILE, when, ARG_COREFILE, v->text);
  }
  msg_print(173358, code, MSG_STDERR, "New Cores = %d, Total Core Files = %d\n", ARG_INT, msgarg_int(count), ARG_INT,
            msgarg_int(total));
  msg_print(173354, code, MSG_STDERR, kStars);

  if (size && names) {
    std::vector<std::string> programs;
    for (const vallist_t *v = fresh; v; v = v->next) {
      bool again = false;
      for (const vallist_t *w = v->next; w && !again; w = w->next) again = kb_strcasecmp(v->text, w->text) == 0;
      if (again) continue;
      std::string prog = program_of(v->text);
      const auto at = std::lower_bound(
          programs.begin(), programs.end(), prog,
          [](const std::string &a, const std::string &b) { return kb_strcasecmp(a.c_str(), b.c_str()) < 0; });
      if (at == programs.end() || kb_strcasecmp(at->c_str(), prog.c_str()) != 0) programs.insert(at, std::move(prog));
    }
    for (size_t i = 0; i < programs.size(); ++i) {
      if (i) kb_strlcat(names, ", ", size);
      kb_strlcat(names, programs[i].c_str(), size);
    }
  }
  vallist_free(fresh);
  return count;
}

int core_report_new_dir(const char *cores_dir, char *names, size_t size) {
  const char *dirs[2] = {cores_dir, nullptr};
  return core_report_new(dirs, names, size);
}

int core_console_server_dir(const char *program, char *buf, size_t size) {
  static constexpr char kConsoleCores[] = "/opt/trwaquelt/cores";
  if (buf && size) buf[0] = '\0';
  if (!program || !buf || strcmp(program, "davo") != 0) return 0;
  if (kb_strlcpy(buf, kConsoleCores, size) >= size || !path_is_directory(kConsoleCores)) {
    if (size) buf[0] = '\0';
    return 0;
  }
  return 1;
}
