// Product and installation roots, the standard directories, path joining and
// splitting, directory trees and the UTF-8 path calls.
//
// Tree removal and copying work on directory descriptors (openat, unlinkat,
// O_NOFOLLOW), so a symbolic link inside a tree is handled as a link and never
// followed, and they walk the tree with an explicit stack rather than by
// recursion, so a deep tree cannot exhaust the call stack.
#include "kbdirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kbcodeset.h"
#include "kbfiles.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbsafefile.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"

namespace {

// ---- Directory module -----------------------------------------------------------

KBOnce dirs_once = KB_ONCE_INIT;
KBMutex *dirs_mutex = nullptr;

void dirs_cleanup() {
  kb_mutex_free(dirs_mutex);
  dirs_mutex = nullptr;
  kb_once_reset(&dirs_once);
}

void dirs_init() {
  dirs_mutex = kb_mutex_create();
  if (!dirs_mutex) kb_module_fatal("Failed to create directory module mutex: %s.\n");
  kb_atexit(dirs_cleanup);
}

KBMutex *dirs_lock() {
  kb_once(&dirs_once, dirs_init);
  return dirs_mutex;
}

// Texts published once and read without the lock afterwards.
std::atomic<char *> g_argv0{nullptr};
std::atomic<char *> g_install_root{nullptr};

// Product root state. Every text stays allocated for the life of the process,
// so a root handed out earlier stays valid when the root is upgraded.
std::atomic<char *> g_product_word{nullptr};
std::atomic<char *> g_word_root{nullptr};      // "/" + word
std::atomic<char *> g_install_based{nullptr};  // copy of the installation root

char *s_applogs, *s_bin, *s_cores, *s_debug, *s_etc, *s_gls, *s_index, *s_lib, *s_logs, *s_mm, *s_mod, *s_rap, *s_res,
    *s_tmp, *s_tvr;
std::atomic<char *> s_sec{nullptr};

bool word_uses_install_root(const char *word) {
  return strcmp(word, "trellan") == 0 || strcmp(word, "zor") == 0 || strcmp(word, "pemo") == 0;
}

// Stores text into slot when the slot is empty; frees it otherwise.
void publish_once(std::atomic<char *> &slot, char *text) {
  char *expected = nullptr;
  if (!slot.compare_exchange_strong(expected, text)) free(text);
}

// ---- Small helpers --------------------------------------------------------------------

// Reads every name of the directory open on fd but "." and "..". The
// descriptor stays open (the stream works on a duplicate). 0 or an errno.
int read_names(int fd, std::vector<std::string> &names) {
  const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno;
  DIR *d = fdopendir(dup_fd);
  if (!d) {
    const int err = errno;
    close(dup_fd);
    return err;
  }
  rewinddir(d);
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  if (closedir(d) != 0 && err == 0) err = errno;
  return err;
}

int open_dir_at(int dirfd, const char *name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A stack of open directories for walking a tree without recursion. At most
// kMaxOpen descriptors stay open: deeper down, the oldest frames (but the
// first) are closed and reopened through ".." of their child when the walk
// returns to them, checked against the device and inode they had.
struct DirFrame {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // name in the parent directory
  std::string path;  // for messages
  mode_t mode = 0;   // mode to give the directory when it is left (copy)
  std::vector<std::string> names;
  size_t next = 0;
};

class DirStack {
 public:
  static constexpr size_t kMaxOpen = 48;

  ~DirStack() {
    for (auto &f : frames_)
      if (f.fd >= 0) close(f.fd);
  }
  bool empty() const { return frames_.empty(); }
  size_t size() const { return frames_.size(); }
  DirFrame &top() { return frames_.back(); }
  DirFrame &at(size_t i) { return frames_[i]; }

  // Takes ownership of fd. 0 or an errno (the descriptor is closed then).
  int push(int fd, std::string name, std::string path) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      return err;
    }
    DirFrame f;
    f.fd = fd;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.name = std::move(name);
    f.path = std::move(path);
    f.mode = st.st_mode;
    frames_.push_back(std::move(f));
    if (frames_.size() - lowest_open_ > kMaxOpen && lowest_open_ + 1 < frames_.size()) {
      DirFrame &old = frames_[lowest_open_];
      close(old.fd);
      old.fd = -1;
      ++lowest_open_;
    }
    return 0;
  }

  // Makes sure the frame below the top is open. 0 or an errno (ESTALE when
  // ".." is no longer the directory the walk came from).
  int reopen_parent() {
    const size_t n = frames_.size();
    if (n < 2) return 0;
    DirFrame &parent = frames_[n - 2];
    if (parent.fd >= 0) return 0;
    const int fd = open_dir_at(frames_[n - 1].fd, "..");
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      close(fd);
      return ESTALE;
    }
    parent.fd = fd;
    lowest_open_ = n - 2;
    return 0;
  }

  void pop() {
    DirFrame &f = frames_.back();
    if (f.fd >= 0) close(f.fd);
    frames_.pop_back();
    if (lowest_open_ >= frames_.size() && lowest_open_ > 0) lowest_open_ = frames_.size() - 1;
  }

 private:
  std::vector<DirFrame> frames_;
  size_t lowest_open_ = 1;  // frames [1, lowest_open_) have been closed; frame 0 never is
};

std::string join_for_message(const std::string &dir, const std::string &name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// Copies the open regular file in_fd to out_fd in blocks of 8192 bytes. 0 or
// an errno.
int copy_fd_contents(int in_fd, int out_fd) {
  char buf[8192];
  for (;;) {
    const ssize_t n = read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (kb_write_all(out_fd, buf, static_cast<size_t>(n)) != 0) return errno;
  }
}

}  // namespace

// ---- Roots ----------------------------------------------------------------------------

const char *product_root(const char *word) {
  if (!g_word_root.load(std::memory_order_acquire)) {
    if (!word) return nullptr;
    std::string root = "/";
    root += word;
    if (root.size() >= KB_PATH_MAX) root.resize(KB_PATH_MAX - 1);
    KBMutexGuard guard(dirs_lock());
    if (!g_word_root.load(std::memory_order_relaxed)) {
      g_product_word.store(xstrdup(word), std::memory_order_release);
      g_word_root.store(xstrdup(root.c_str()), std::memory_order_release);
    }
  }
  if (char *based = g_install_based.load(std::memory_order_acquire)) return based;
  const char *inst = g_install_root.load(std::memory_order_acquire);
  const char *saved = g_product_word.load(std::memory_order_acquire);
  if (inst && saved && word_uses_install_root(saved)) {
    publish_once(g_install_based, xstrdup(inst));
    return g_install_based.load(std::memory_order_acquire);
  }
  return g_word_root.load(std::memory_order_acquire);
}

void install_set_argv0(const char *argv0) {
  if (!argv0) return;
  KBMutexGuard guard(dirs_lock());
  char *old = g_argv0.load(std::memory_order_relaxed);
  if (old && strcmp(old, argv0) == 0) return;  // keep the copy callers may hold
  g_argv0.store(xstrdup(argv0), std::memory_order_release);
  free(old);
}

const char *install_argv0(void) { return g_argv0.load(std::memory_order_acquire); }

const char *install_root(void) { return g_install_root.load(std::memory_order_acquire); }

const char *install_root_init(const char *argv0) {
  install_set_argv0(argv0);
  if (const char *root = install_root()) return root;
  const char *origin = kb_origin(argv0);
  if (!origin) return nullptr;
  char parent[KB_PATH_MAX];
  if (path_dirname(origin, parent, sizeof parent) != 0) return nullptr;
  KBMutexGuard guard(dirs_lock());
  publish_once(g_install_root, xstrdup(parent));
  return install_root();
}

const char *std_dir(char **slot, const char *word) {
  if (!slot || !word) return nullptr;
  std::atomic_ref<char *> cached(*slot);
  if (char *text = cached.load(std::memory_order_acquire)) return text;
  KBMutexGuard guard(dirs_lock());
  if (char *text = cached.load(std::memory_order_relaxed)) return text;
  const char *root = strcmp(word, "bin") == 0 ? install_root() : product_root(nullptr);
  if (!root) return nullptr;
  char *text = path_join(root, word);
  cached.store(text, std::memory_order_release);
  return text;
}

const char *applogs_dir(void) { return std_dir(&s_applogs, "applogs"); }
const char *bin_dir(void) { return std_dir(&s_bin, "bin"); }
const char *cores_dir(void) { return std_dir(&s_cores, "cores"); }
const char *debug_dir(void) { return std_dir(&s_debug, "debug"); }
const char *etc_dir(void) { return std_dir(&s_etc, "etc"); }
const char *gls_dir(void) { return std_dir(&s_gls, "gls"); }
const char *index_dir(void) { return std_dir(&s_index, "index"); }
const char *lib_dir(void) { return std_dir(&s_lib, "lib"); }
const char *logs_dir(void) { return std_dir(&s_logs, "logs"); }
const char *mm_dir(void) { return std_dir(&s_mm, "mm"); }
const char *mod_dir(void) { return std_dir(&s_mod, "mod"); }
const char *rap_dir(void) { return std_dir(&s_rap, "rap"); }
const char *res_dir(void) { return std_dir(&s_res, "res"); }
const char *tmp_dir(void) { return std_dir(&s_tmp, "tmp"); }

const char *sec_dir(void) {
  if (char *text = s_sec.load(std::memory_order_acquire)) return text;
  const char *tmp = tmp_dir();
  if (!tmp) return nullptr;
  publish_once(s_sec, path_join(tmp, "sec"));
  return s_sec.load(std::memory_order_acquire);
}

const char *tvr_dir(void) {
  const char *word = g_product_word.load(std::memory_order_acquire);
  if (word && strcmp(word, "zor") == 0) return std_dir(&s_tvr, "tvr");
  return "/opt/qdx/tvr";
}

// ---- Paths ----------------------------------------------------------------------------

char *path_join_sep(const char *dir, const char *name, int sep) {
  if (!dir && !name) return nullptr;
  std::string out;
  if (!dir) {
    out = "./";
  } else {
    out = dir;
    if (out.empty() || out.back() != static_cast<char>(sep)) out += static_cast<char>(sep);
  }
  if (name) out += name;
  char *text = static_cast<char *>(xmalloc(out.size() + 1));
  memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

char *path_join(const char *dir, const char *name) { return path_join_sep(dir, name, '/'); }

int strip_trailing(char *text, int c) {
  if (!text) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return 0;
  }
  size_t len = strlen(text);
  int removed = 0;
  while (len > 0 && text[len - 1] == static_cast<char>(c)) {
    text[--len] = '\0';
    ++removed;
  }
  return removed;
}

namespace {

// Checks the splitting calls' arguments; 0, or -1 with the error recorded.
int check_split_args(const char *path, const char *buf, size_t size) {
  if (!path || !buf || size == 0) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  if (size > KB_PATH_MAX) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  return 0;
}

}  // namespace

int path_basename_sep(const char *path, char *buf, size_t size, int sep) {
  if (check_split_args(path, buf, size) != 0) return -1;
  char work[KB_PATH_MAX];
  kb_strlcpy(work, path, size);
  strip_trailing(work, sep);
  const char *last = strrchr(work, sep);
  const char *result = (last && last[1] != '\0') ? last + 1 : work;
  kb_strlcpy(buf, result, size);
  return 0;
}

int path_basename(const char *path, char *buf, size_t size) { return path_basename_sep(path, buf, size, '/'); }

int path_dirname_sep(const char *path, char *buf, size_t size, int sep, const char *root) {
  if (check_split_args(path, buf, size) != 0) return -1;
  char work[KB_PATH_MAX];
  kb_strlcpy(work, path, size);
  strip_trailing(work, sep);
  if (work[0] == '\0') {
    kb_strlcpy(buf, root ? root : "", size);
    return 0;
  }
  char *last = strrchr(work, sep);
  if (!last) {
    kb_strlcpy(buf, ".", size);
    return 0;
  }
  *last = '\0';
  kb_strlcpy(buf, work, size);
  strip_trailing(buf, sep);
  if (buf[0] == '\0') kb_strlcpy(buf, sep == '/' ? "/" : "\\", size);
  return 0;
}

int path_dirname(const char *path, char *buf, size_t size) { return path_dirname_sep(path, buf, size, '/', "/"); }

int path_is_directory(const char *path) {
  if (!path) return 0;
  kb_statbuf sb;
  return kb_stat(path, &sb) == 0 && S_ISDIR(sb.st.st_mode) ? 1 : 0;
}

int dir_is_empty(const char *dir) {
  if (!dir) return 0;
  DIR *d = kb_opendir(dir);
  if (!d) return 0;
  int empty = 1;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = 0;
      break;
    }
  }
  closedir(d);
  return empty;
}

struct dirent *kb_readdir(DIR *dir, struct dirent *entry) {
  if (!dir || !entry) {
    errno = EINVAL;
    return nullptr;
  }
  errno = 0;
  struct dirent *e = readdir(dir);
  if (!e) return nullptr;
  entry->d_ino = e->d_ino;
  entry->d_off = e->d_off;
  entry->d_reclen = e->d_reclen;
  entry->d_type = e->d_type;
  // A name that does not fit the name field in MBTS form is kept as read
  // rather than cut: a cut name would name another file.
  if (kb_to_mbts(entry->d_name, e->d_name, sizeof entry->d_name, nullptr) != 0)
    kb_strlcpy(entry->d_name, e->d_name, sizeof entry->d_name);
  return entry;
}

int make_dir_path(const char *path, mode_t mode) {
  if (!path || !*path) return 1;
  kb_statbuf sb;
  if (kb_stat(path, &sb) == 0) {
    if (S_ISDIR(sb.st.st_mode)) {
      errno = 0;
      return 1;
    }
    errno = ENOTDIR;
    return 0;
  }

  std::string work = path;
  int err = 0;
  int links = 0;
  bool restart = true;
  while (restart && err == 0) {
    restart = false;
    for (size_t i = 1; i < work.size(); ++i) {
      if (work[i] != '/') continue;
      const std::string prefix = work.substr(0, i);
      if (kb_lstat(prefix.c_str(), &sb) != 0) {
        if (kb_mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
          err = errno;
          break;
        }
        if (kb_lstat(prefix.c_str(), &sb) != 0) {
          err = errno;
          break;
        }
      }
      if (!S_ISLNK(sb.st.st_mode)) continue;
      // Continue on the link's target: a relative target is taken against
      // the directory that holds the link.
      if (++links > 40) {
        err = ELOOP;
        break;
      }
      char target[KB_PATH_MAX];
      if (kb_readlink(prefix.c_str(), target, sizeof target) < 0) {
        err = errno ? errno : EINVAL;
        break;
      }
      std::string next;
      if (target[0] == '/') {
        next = target;
      } else {
        char parent[KB_PATH_MAX];
        path_dirname(prefix.c_str(), parent, sizeof parent);
        next = parent;
        if (next.back() != '/') next += '/';
        next += target;
      }
      next += work.substr(i);
      work = std::move(next);
      restart = true;
      break;
    }
  }

  if (err == 0) {
    if (kb_stat(work.c_str(), &sb) != 0) {
      if (kb_mkdir(work.c_str(), mode) != 0 && errno != EEXIST) {
        err = errno;
      } else if (kb_stat(work.c_str(), &sb) != 0) {
        err = errno;  // for example a dangling link in the last place
      } else if (!S_ISDIR(sb.st.st_mode)) {
        err = ENOTDIR;
      }
    } else if (!S_ISDIR(sb.st.st_mode)) {
      err = ENOTDIR;
    }
  }
  errno = err;
  return err == 0 ? 1 : 0;
}

msgrec *remove_tree(const char *path) {
  if (!path || !*path) {
    errno = EINVAL;
    return msg_report(127158, sys_code(SEV_DEFAULT, EINVAL), "can't remove path. invalid arguments passed.\n");
  }
  const std::string local = kb_path_to_local(path);
  struct stat st;
  if (lstat(local.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;  // nothing to remove
    // A path that cannot even be looked at is not known to be gone.
    const int err = errno;
    msgrec *rec = msg_report(28246, sys_code(SEV_DEFAULT, err), "can't remove file '%s'\n", ARG_PATH, path);
    errno = err;
    return rec;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(local.c_str()) == 0 || errno == ENOENT) return nullptr;
    const int err = errno;
    msgrec *rec = msg_report(28246, sys_code(SEV_DEFAULT, err), "can't remove file '%s'\n", ARG_PATH, path);
    errno = err;
    return rec;
  }
  if (rmdir(local.c_str()) == 0) return nullptr;

  // Empty the tree bottom-up. Failures inside it are not reported one by one:
  // they show as the failure to remove the top directory.
  {
    const int top_fd = open_dir_at(AT_FDCWD, local.c_str());
    DirStack stack;
    if (top_fd >= 0 && stack.push(top_fd, local, path) == 0 && read_names(stack.top().fd, stack.top().names) == 0) {
      while (!stack.empty()) {
        DirFrame &f = stack.top();
        if (f.next < f.names.size()) {
          const std::string &name = f.names[f.next++];
          if (fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (!S_ISDIR(st.st_mode)) {
            unlinkat(f.fd, name.c_str(), 0);
            continue;
          }
          if (unlinkat(f.fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
          const int fd = open_dir_at(f.fd, name.c_str());
          if (fd < 0) continue;
          std::string child_name = name;
          if (stack.push(fd, child_name, std::string()) != 0) continue;
          if (read_names(stack.top().fd, stack.top().names) != 0) stack.top().names.clear();
          continue;
        }
        if (stack.size() == 1) {
          stack.pop();
          break;
        }
        if (stack.reopen_parent() != 0) break;  // the tree moved: stop here
        const std::string name = f.name;
        stack.pop();
        unlinkat(stack.top().fd, name.c_str(), AT_REMOVEDIR);
      }
    }
  }

  if (rmdir(kb_path_to_local(path)) == 0) return nullptr;
  const int err = errno;
  msgrec *rec = msg_report(28247, sys_code(SEV_DEFAULT, err), "can't remove directory '%s'\n", ARG_PATH, path);
  errno = err;
  return rec;
}

// ---- UTF-8 path calls -----------------------------------------------------------------

char *kb_path_to_local(const char *path) {
  if (!path) return nullptr;
  const int saved = errno;
  liblocal_tsd *tsd = liblocal_tsd_get();
  if (!tsd->path_buf) tsd->path_buf = static_cast<char *>(xmalloc(LIBLOCAL_PATHBUF_SIZE));
  kb_utf8_to_local(tsd->path_buf, path, LIBLOCAL_PATHBUF_SIZE, nullptr);
  errno = saved;
  return tsd->path_buf;
}

char *kb_to_utf8_text(const char *text, size_t length) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  const std::string src(text ? text : "", text ? strnlen(text, length) : 0);
  // One local byte becomes at most four bytes of UTF-8.
  size_t need = src.size() * 4 + 1;
  if (need < 6144) need = 6144;
  if (!tsd->local_text || tsd->local_size < need) {
    free(tsd->local_text);
    tsd->local_text = static_cast<char *>(xmalloc(need));
    tsd->local_size = need;
  }
  if (src.empty()) {
    tsd->local_text[0] = '\0';
    return tsd->local_text;
  }
  if (kb_local_to_utf8(tsd->local_text, src.c_str(), tsd->local_size, nullptr) != 0)
    kb_strlcpy(tsd->local_text, "?", tsd->local_size);
  return tsd->local_text;
}

int kb_access(const char *path, int mode) { return access(kb_path_to_local(path), mode); }
int kb_chdir(const char *path) { return chdir(kb_path_to_local(path)); }
DIR *kb_opendir(const char *path) { return opendir(kb_path_to_local(path)); }
int kb_mkdir(const char *path, mode_t mode) { return mkdir(kb_path_to_local(path), mode); }
int kb_rmdir(const char *path) { return rmdir(kb_path_to_local(path)); }
int kb_mknod(const char *path, mode_t mode, dev_t dev) { return mknod(kb_path_to_local(path), mode, dev); }
int kb_utime(const char *path, const struct utimbuf *times) { return utime(kb_path_to_local(path), times); }
int kb_chown(const char *path, uid_t owner, gid_t group) { return chown(kb_path_to_local(path), owner, group); }
int kb_lchown(const char *path, uid_t owner, gid_t group) { return lchown(kb_path_to_local(path), owner, group); }

namespace {

// Runs call(first local, second local) with the second path converted and
// copied first (both conversions share the thread's path buffer).
template <typename Call>
int two_path_call(const char *first, const char *second, Call call) {
  const char *second_local = kb_path_to_local(second);
  char *second_copy = nullptr;
  if (second_local) {
    second_copy = strdup(second_local);
    if (!second_copy) {
      errno = ENOMEM;
      return -1;
    }
  }
  std::unique_ptr<char, decltype(&free)> guard(second_copy, &free);
  return call(kb_path_to_local(first), second_copy);
}

}  // namespace

int kb_rename(const char *oldpath, const char *newpath) {
  return two_path_call(oldpath, newpath, [](const char *a, const char *b) { return rename(a, b); });
}
int kb_symlink(const char *target, const char *linkpath) {
  return two_path_call(target, linkpath, [](const char *a, const char *b) { return symlink(a, b); });
}
int kb_link(const char *oldpath, const char *newpath) {
  return two_path_call(oldpath, newpath, [](const char *a, const char *b) { return link(a, b); });
}

ssize_t kb_readlink(const char *path, char *buf, size_t size) {
  if (!buf || size == 0) {
    errno = EINVAL;
    return -1;
  }
  buf[0] = '\0';
  std::unique_ptr<char, decltype(&free)> scratch(static_cast<char *>(malloc(KB_PATH_MAX)), &free);
  if (!scratch) {
    errno = ENOMEM;
    return -1;
  }
  const ssize_t n = readlink(kb_path_to_local(path), scratch.get(), KB_PATH_MAX);
  if (n < 0) return -1;
  // A target that fills the scratch buffer may have been cut: refuse it
  // rather than hand out the wrong target.
  if (static_cast<size_t>(n) >= KB_PATH_MAX || static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  scratch.get()[n] = '\0';
  size_t out_len = 0;
  if (kb_to_mbts(buf, scratch.get(), size, &out_len) != 0) {
    buf[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  return static_cast<ssize_t>(out_len);
}

char *kb_getcwd(char *buf, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  char local[KB_PATH_MAX];
  if (!getcwd(local, sizeof local)) return nullptr;
  char *out = buf ? buf : static_cast<char *>(malloc(size));
  if (!out) {
    errno = ENOMEM;
    return nullptr;
  }
  if (kb_to_mbts(out, local, size, nullptr) != 0) {
    if (!buf) free(out);
    errno = ERANGE;
    return nullptr;
  }
  return out;
}

// ---- Copies ---------------------------------------------------------------------------

int kb_check_not_planted(int fd, const char *path) {
  struct stat st;
  if (path == nullptr || fstat(fd, &st) != 0) {
    if (path == nullptr) errno = EINVAL;
    return -1;
  }
  return kb_check_not_planted_stat(&st, path);
}

int kb_check_not_planted_stat(const struct stat *st, const char *path) {
  if (path == nullptr || st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char> dir(KB_PATH_MAX);
  kb_statbuf dir_sb;
  if (path_dirname(path, dir.data(), dir.size()) != 0 || kb_stat(dir.data(), &dir_sb) != 0) return -1;
  const mode_t dmode = dir_sb.st.st_mode;
  const bool shared = (dmode & S_ISVTX) != 0 && (dmode & (S_IWGRP | S_IWOTH)) != 0;
  if (shared && st->st_uid != geteuid() && st->st_uid != dir_sb.st.st_uid) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

namespace {

// Copies src_fd into an existing destination, opened through the runtime's
// safe-file check (no symbolic link, no FIFO, one link), not planted by
// another user, and emptied only once it is known not to be the source under
// another name. 0 or an errno.
int copy_into_existing(int src_fd, const char *dst) {
  KBFd out(kb_open_safe(kb_path_to_local(dst), O_WRONLY, 0666, nullptr));
  if (out.fd < 0 || kb_check_not_planted(out.fd, dst) != 0) return errno;
  struct stat in_st, out_st;
  if (fstat(src_fd, &in_st) != 0 || fstat(out.fd, &out_st) != 0) return errno;
  if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) return EINVAL;
  if (ftruncate(out.fd, 0) != 0) return errno;
  const int err = copy_fd_contents(src_fd, out.fd);
  if (close(out.release()) != 0 && err == 0) return errno;
  return err;
}

// Copies src_fd into a new destination: written under a fresh name beside
// it and moved into place, with no_overwrite by a link that fails when the
// name was taken meanwhile. 0 or an errno.
int copy_into_new(int src_fd, const char *dst, int no_overwrite) {
  KBSafeFile file;
  if (!file.create_beside(dst, 0666)) return errno;
  int err = copy_fd_contents(src_fd, fileno(file.stream()));
  if (err != 0) return err;
  if (no_overwrite != 1) return file.commit(dst) ? 0 : errno;
  if (!file.finish()) return errno;
  const std::string tmp_local = kb_path_to_local(file.temp_path().c_str());
  if (link(tmp_local.c_str(), kb_path_to_local(dst)) != 0) err = errno;
  file.discard();  // the temporary name; the copy stays under dst
  return err;
}

}  // namespace

int kb_copy_file(const char *src, const char *dst, int no_overwrite) {
  if (!src || !dst) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  if (strcmp(src, dst) == 0) return 0;
  if (no_overwrite == 1 && kb_access(dst, F_OK) == 0) {
    kb_set_error(EEXIST, KB_ERR_ERRNO);
    return -1;
  }
  KBFd in(open(kb_path_to_local(src), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    kb_set_error(errno, KB_ERR_ERRNO);
    return -1;
  }
  kb_statbuf sb;
  const bool exists = kb_lstat(dst, &sb) == 0 || errno != ENOENT;
  if (exists && no_overwrite == 1) {
    kb_set_error(EEXIST, KB_ERR_ERRNO);
    return -1;
  }
  const int err = exists ? copy_into_existing(in.fd, dst) : copy_into_new(in.fd, dst, no_overwrite);
  if (err != 0) {
    kb_set_error(err, KB_ERR_ERRNO);
    return -1;
  }
  return 0;
}

namespace {

// Copies the entry name of the open directory src_fd into dst_fd: a regular
// file with its permission bits (set-id bits dropped), a symbolic link as a
// link. 0 or an errno.
int copy_entry_at(int src_fd, int dst_fd, const char *name, const struct stat &st) {
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = readlinkat(src_fd, name, target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;
    target[static_cast<size_t>(n)] = '\0';
    if (symlinkat(target.data(), dst_fd, name) != 0) {
      if (errno != EEXIST) return errno;
      if (unlinkat(dst_fd, name, 0) != 0 || symlinkat(target.data(), dst_fd, name) != 0) return errno;
    }
    return 0;
  }
  KBFd in(openat(src_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return errno;
  struct stat in_st;
  if (fstat(in.fd, &in_st) != 0) return errno;
  if (!S_ISREG(in_st.st_mode)) return EINVAL;
  KBFd out(openat(dst_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return errno;
  int err = copy_fd_contents(in.fd, out.fd);
  if (err == 0 && fchmod(out.fd, in_st.st_mode & 0777) != 0) err = errno;
  if (close(out.release()) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

namespace {

// The two walks of a directory copy, frame for frame: the source directory
// being read and the destination directory being filled.
struct CopyWalk {
  DirStack from, to;
  int result = 0;
};

// Opens the source and the new destination directory (made private while it
// is filled) as the walk's first frames. False when the copy cannot start.
bool copy_walk_start(CopyWalk &w, const char *src, const char *dst, mode_t mode) {
  if (kb_mkdir(dst, 0700) != 0) {
    DPRINTF(1, "Unable to create destination directory '%s': %s\n", dst, kb_strerror(errno));
    return false;
  }
  KBFd src_fd(open(kb_path_to_local(src), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src_fd.fd < 0) {
    DPRINTF(1, "Unable to open source directory '%s': %s\n", src, kb_strerror(errno));
    return false;
  }
  KBFd dst_fd(open_dir_at(AT_FDCWD, kb_path_to_local(dst)));
  if (dst_fd.fd < 0) {
    DPRINTF(1, "Unable to create destination directory '%s': %s\n", dst, kb_strerror(errno));
    return false;
  }
  if (w.from.push(src_fd.release(), std::string(), src) != 0) return false;
  if (w.to.push(dst_fd.release(), std::string(), dst) != 0) return false;
  w.to.top().mode = mode;
  if (int err = read_names(w.from.top().fd, w.from.top().names); err != 0) {
    DPRINTF(1, "Unable to open source directory '%s': %s\n", src, kb_strerror(err));
    w.result = -1;
  }
  return true;
}

// Makes the subdirectory `name` in the destination and enters it in both
// walks. False (the copy goes on without it) on any failure.
bool copy_walk_descend(CopyWalk &w, const std::string &name, mode_t mode, const std::string &src_path,
                       const std::string &dst_path) {
  if (mkdirat(w.to.top().fd, name.c_str(), 0700) != 0) {
    DPRINTF(1, "Unable to create destination directory '%s': %s\n", dst_path.c_str(), kb_strerror(errno));
    return false;
  }
  KBFd child_src(open_dir_at(w.from.top().fd, name.c_str()));
  if (child_src.fd < 0) {
    DPRINTF(1, "Unable to open source directory '%s': %s\n", src_path.c_str(), kb_strerror(errno));
    return false;
  }
  KBFd child_dst(open_dir_at(w.to.top().fd, name.c_str()));
  if (child_dst.fd < 0) {
    DPRINTF(1, "Unable to create destination directory '%s': %s\n", dst_path.c_str(), kb_strerror(errno));
    return false;
  }
  if (w.from.push(child_src.release(), name, src_path) != 0) return false;
  if (w.to.push(child_dst.release(), name, dst_path) != 0) {
    w.from.pop();
    return false;
  }
  w.to.top().mode = mode;
  if (int err = read_names(w.from.top().fd, w.from.top().names); err != 0) {
    DPRINTF(1, "Unable to open source directory '%s': %s\n", src_path.c_str(), kb_strerror(err));
    w.result = -1;
  }
  return true;
}

// Copies the next entry of the current source directory: a file or a link
// in place, a directory by descending into it. Failures are counted in the
// result and the walk goes on.
void copy_walk_entry(CopyWalk &w) {
  DirFrame &f = w.from.top();
  const std::string name = f.names[f.next++];
  const std::string src_path = join_for_message(f.path, name);
  const std::string dst_path = join_for_message(w.to.top().path, name);
  if (src_path.size() >= KB_PATH_MAX || dst_path.size() >= KB_PATH_MAX) {
    DPRINTF(1, "Unable to stat file '%s': %s\n", src_path.c_str(), kb_strerror(ENAMETOOLONG));
    w.result = -1;
    return;
  }
  struct stat st;
  if (fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    DPRINTF(1, "Unable to stat file '%s': %s\n", src_path.c_str(), kb_strerror(errno));
    w.result = -1;
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!copy_walk_descend(w, name, st.st_mode, src_path, dst_path)) w.result = -1;
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    DPRINTF(1, "Unable to copy special file '%s'\n", src_path.c_str());
    w.result = -1;
  } else if (int err = copy_entry_at(f.fd, w.to.top().fd, name.c_str(), st); err != 0) {
    DPRINTF(1, "Unable to copy file '%s' to '%s': %s\n", src_path.c_str(), dst_path.c_str(), kb_strerror(err));
    w.result = -1;
  }
}

// Every entry of the current directory is copied: gives the copy its final
// mode and goes back up. False when the parent cannot be reached again.
bool copy_walk_leave(CopyWalk &w) {
  if (fchmod(w.to.top().fd, w.to.top().mode & 07777) != 0) w.result = -1;
  if (w.from.size() > 1 && (w.from.reopen_parent() != 0 || w.to.reopen_parent() != 0)) {
    w.result = -1;
    return false;
  }
  w.from.pop();
  w.to.pop();
  return true;
}

}  // namespace

int kb_copy_dir(const char *src, const char *dst) {
  if (!src || !dst) {
    errno = EINVAL;
    return -1;
  }
  kb_statbuf sb;
  if (kb_stat(src, &sb) != 0) {
    DPRINTF(1, "Unable to obtain source directory '%s' properties: %s\n", src, kb_strerror(errno));
    return -1;
  }
  CopyWalk w;
  if (!copy_walk_start(w, src, dst, sb.st.st_mode)) return -1;
  while (!w.from.empty()) {
    const DirFrame &f = w.from.top();
    if (f.next < f.names.size())
      copy_walk_entry(w);
    else if (!copy_walk_leave(w))
      break;
  }
  return w.result;
}
