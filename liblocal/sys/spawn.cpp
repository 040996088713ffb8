// Process spawner: fork and execve with the runtime's child environment,
// user switch, descriptor rewiring and failure reporting; user contexts,
// reaping, fork-and-call and the small process routines.
//
// Everything that needs locks, allocation, the catalog or the log machinery
// is prepared in the parent. Between fork and execve the child makes only
// async-signal-safe system calls on data laid out before the fork.
#include "kbfiles.h"
#include "kbspawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kbcodeset.h"
#include "kbcores.h"
#include "kbdirs.h"
#include "kbenv.h"
#include "kbpathform.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtime.h"
#include "kbtsd.h"
#include "kbusers.h"
#include "msgrec.h"
#include "msgrender.h"
#include "rawlog.h"

extern char **environ;

namespace {

// Variables always passed on to a child when this process has them set.
constexpr const char *kPassedOn[] = {
    "LANG",           "LC_CTYPE",   "LC_NUMERIC",
    "LC_TIME",        "LC_COLLATE", "LC_MONETARY",
    "LC_MESSAGES",    "LC_ALL",     "QDX_CATCH_CHILD_STDOUT",
    "DMAP_ROOT_PATH", "JAVA_HOME",  "OPENSSL_ia32cap",
};

// Relative directories searched below the program's own directory.
constexpr const char *kExecDirs[] = {
    "/../lib/qdx/", "/../../lib/qdx/", "/../../bin/",   "/../../sbin/",    "/../bin/",
    "/../sbin/",    "/../bin/qdx/",    "/../sbin/qdx/", "/../../bin/qdx/", "/../../sbin/qdx/",
};

constexpr size_t kPathBuf = 12288;
constexpr size_t kLineBuf = 1024;
constexpr const char kPlaceholder[] = "8 EXEC ERR";

int keep_fd(int64_t entry) { return static_cast<int32_t>(static_cast<uint32_t>(entry & 0xffffffffu)); }

void keep_clear(int64_t *entry) {
  *entry = static_cast<int64_t>((static_cast<uint64_t>(*entry) & ~uint64_t{0xffffffffu}) | 0xffffffffu);
}

// Name part of an environment entry, "=" included (the whole text without).
std::string_view env_name(const char *entry) {
  const char *eq = strchr(entry, '=');
  return eq ? std::string_view(entry, static_cast<size_t>(eq - entry) + 1) : std::string_view(entry);
}

// ---- Async-signal-safe helpers for the child ---------------------------------

size_t safe_strlen(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// Appends text to a fixed line; returns the new length (bounded).
size_t line_add(char *line, size_t len, size_t size, const char *text, size_t n) {
  for (size_t i = 0; i < n && len + 1 < size; i++) line[len++] = text[i];
  line[len] = '\0';
  return len;
}

size_t line_add_number(char *line, size_t len, size_t size, unsigned long number) {
  char digits[24];
  const char *d = msg_digits(number, digits, sizeof digits);
  return line_add(line, len, size, d, safe_strlen(d));
}

const char *safe_errtext(int err) {
  const char *t = strerrordesc_np(err);
  return t ? t : "Unknown error";
}

void write_all(int fd, const char *buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    buf += w;
    n -= static_cast<size_t>(w);
  }
}

bool write_letter(int fd, char letter) {
  if (fd < 0) return false;
  ssize_t w;
  do {
    w = write(fd, &letter, 1);
  } while (w < 0 && errno == EINTR);
  return w == 1;
}

// close_range over [lo, hi], or a loop of close where the kernel lacks it.
void close_span(unsigned lo, unsigned hi) {
  if (lo > hi) return;
  if (syscall(SYS_close_range, lo, hi, 0) == 0) return;
  long bound = getdtablesize();
  if (bound < 1024) bound = 1024;
  for (long fd = lo; fd < bound && fd <= static_cast<long>(hi); fd++) close(static_cast<int>(fd));
}

// Opens /dev/null read-write without the C library's stdio.
int open_null() {
  int fd;
  do {
    fd = open("/dev/null", O_RDWR);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Everything the child needs, laid out before fork.
struct ChildPlan {
  uint32_t flags = 0;
  int std_in = 0, std_out = 1, std_err = 2;  // the process's recorded descriptors
  int given[3] = {-1, -1, -1};
  bool have_given = false;
  int pipe_rd = -1, pipe_wr = -1;
  // user switch
  bool set_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  bool set_groups = false;
  const gid_t *groups = nullptr;
  size_t ngroups = 0;
  // directory
  const char *chdir_to = nullptr;
  bool chdir_checked = false;  // false for the core directory: failure ignored
  // execution
  const char *path = nullptr;
  char *const *argv = nullptr;
  char *const *envp = nullptr;
  int exec_errno = 0;  // set when the program must not be executed (bare name not found)
  const int64_t *keep = nullptr;
  uint64_t nkeep = 0;
  // failure line up to the error text's length field
  const char *line_prefix = "";
};

[[noreturn]] void child_fail_user(const ChildPlan &p, int err) {
  if (!write_letter(p.pipe_wr, 'C')) {
    const char *text = safe_errtext(err);
    size_t tl = safe_strlen(text);
    char line[kLineBuf + 256];
    size_t n = line_add(line, 0, sizeof line, p.line_prefix, safe_strlen(p.line_prefix));
    n = line_add_number(line, n, sizeof line, tl + 32);
    static const char kMsg[] = " Failed to set the process user: ";
    n = line_add(line, n, sizeof line, kMsg, sizeof kMsg - 1);
    n = line_add(line, n, sizeof line, text, tl);
    n = line_add(line, n, sizeof line, "\n", 1);
    write_all(p.std_err, line, n);
  }
  _exit(SPAWN_EXIT_FAILED);
}

// ---- The child, between fork and execve: async-signal-safe calls only ----------

void child_set_user(const ChildPlan &p) {
  if (setgid(p.gid) != 0) child_fail_user(p, errno);
  if (p.set_groups && setgroups(p.ngroups, p.groups) != 0) child_fail_user(p, errno);
  if (setuid(p.uid) != 0) child_fail_user(p, errno);
}

// SPAWN_NULL_STDIO: the three standard descriptors become /dev/null.
void child_null_stdio(const ChildPlan &p) {
  int fd = open_null();
  if (fd < 0) return;
  const int targets[3] = {p.std_in, p.std_out, p.std_err};
  bool is_target = false;
  for (int t : targets) {
    if (t == fd)
      is_target = true;
    else if (t >= 0)
      dup2(fd, t);
  }
  if (fd > 2 && !is_target) close(fd);
}

[[noreturn]] void child_fail_letter(const ChildPlan &p, char letter) {
  write_letter(p.pipe_wr, letter);
  _exit(SPAWN_EXIT_FAILED);
}

// The caller's descriptors become 0, 1 and 2.
void child_given_fds(const ChildPlan &p) {
  // A given descriptor below 3 may be overwritten by an earlier dup2 of
  // this loop (swapped streams): move such ones out of the way first.
  int src[3];
  for (int i = 0; i < 3; i++) {
    src[i] = p.given[i];
    if (src[i] >= 0 && src[i] != i && src[i] < 3) {
      int moved = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) child_fail_letter(p, 'F');
      src[i] = moved;
    }
  }
  for (int i = 0; i < 3; i++) {
    if (src[i] < 0) continue;
    if (src[i] == i) {
      fcntl(i, F_SETFD, 0);  // keep it across execve
      continue;
    }
    int r;
    do {
      r = dup2(src[i], i);
    } while (r < 0 && errno == EINTR);
    if (r < 0) child_fail_letter(p, 'F');
  }
}

// Handlers of this program must not run in the child: caught signals go
// back to their default action (execve would reset them anyway); ignored
// ones stay ignored except the three the program must see. Then the mask
// blocked around fork is cleared.
void child_reset_signals() {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    bool reset = sig == SIGCHLD || sig == SIGINT || sig == SIGTERM;
    if ((old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL)) reset = true;
    if (reset) {
      struct sigaction dfl;
      memset(&dfl, 0, sizeof dfl);
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs the program; when it cannot be run, the letter 'E' goes to the status
// pipe, or else the failure line, completed with the error text, to standard
// error.
[[noreturn]] void child_exec(const ChildPlan &p) {
  int err = p.exec_errno;
  if (err == 0) {
    execve(p.path, p.argv, p.envp);
    err = errno;
  }
  if (write_letter(p.pipe_wr, 'E')) _exit(SPAWN_EXIT_FAILED);
  const char *text = safe_errtext(err);
  size_t tl = safe_strlen(text);
  char line[kLineBuf + 256];
  size_t n = line_add(line, 0, sizeof line, p.line_prefix, safe_strlen(p.line_prefix));
  n = line_add_number(line, n, sizeof line, tl);
  n = line_add(line, n, sizeof line, " ", 1);
  n = line_add(line, n, sizeof line, text, tl);
  n = line_add(line, n, sizeof line, "\n", 1);
  write_all(p.std_err, line, n);
  _exit(SPAWN_EXIT_FAILED);
}

[[noreturn]] void child_run(const ChildPlan &p) {
  if (p.pipe_rd >= 0) close(p.pipe_rd);
  if (p.pipe_wr >= 0) fcntl(p.pipe_wr, F_SETFD, FD_CLOEXEC);
  kb_set_in_child(1);
  if (p.set_user) child_set_user(p);
  if (p.flags & SPAWN_NULL_STDIO) child_null_stdio(p);
  if (p.have_given) child_given_fds(p);
  if (p.chdir_to && chdir(p.chdir_to) != 0 && p.chdir_checked) child_fail_letter(p, 'D');
  child_reset_signals();
  if (p.flags & SPAWN_SETSID) {
    setsid();
    if (!p.have_given || p.given[0] < 0) {
      close(p.std_in);
      kb_fill_std_fds();
    }
  }
  kb_close_fds_except(p.keep, p.nkeep);
  kb_set_in_child(0);
  child_exec(p);
}

// Quotes one argument for /bin/sh: single quotes, each ' written as '\''.
void shell_quote(std::string &out, const char *arg) {
  out += '\'';
  for (const char *c = arg; *c; c++) {
    if (*c == '\'')
      out += "'\\''";
    else
      out += *c;
  }
  out += '\'';
}

// The child's environment, front to back: the passed-on variables in the
// reverse of their list order, USER, HOME, QDX_RENDERED_PATH, QDX_MAST, the
// given entries, then the saved environment. A later entry whose name is
// already present is dropped.
void build_env(uint32_t flags, char *const env[], const spawn_user_context_t *user, std::vector<std::string> &own,
               std::vector<char *> &out) {
  std::vector<const char *> base;
  if (env)
    for (char *const *e = env; *e; e++) base.push_back(*e);
  std::vector<std::string> saved;
  if (!(flags & SPAWN_ENV_ONLY)) {
    log_context *ctx = log_context_get();
    KBMutexGuard guard(ctx->lock);
    if (ctx->environment)
      for (char **e = ctx->environment; *e; e++) saved.emplace_back(*e);
  }

  own.clear();
  // Added entries in the order they are put in front (last added ends first).
  std::vector<std::string> added;
  const char *mast = kb_getenv("QDX_MAST");
  if (mast && strcasecmp(mast, "qdx_template") == 0) {
    added.emplace_back("QDX_MAST=qdx_template");
  } else {
    char name[255];
    name[0] = '\0';
    kb_get_progname(name, sizeof name);
    added.emplace_back(std::string("QDX_MAST=") + name);
  }
  {
    log_context *ctx = log_context_get();
    KBMutexGuard guard(ctx->lock);
    if (ctx->render_log && ctx->render_log_path)
      added.emplace_back(std::string("QDX_RENDERED_PATH=") + ctx->render_log_path);
  }
  if (user && user->pw) {
    std::string home = std::string("HOME=") + (user->pw->pw_dir ? user->pw->pw_dir : "");
    if (home.size() > 1535) home.resize(1535);
    added.push_back(std::move(home));
    std::string name = std::string("USER=") + (user->pw->pw_name ? user->pw->pw_name : "");
    if (name.size() > 19) name.resize(19);
    added.push_back(std::move(name));
  }
  for (const char *var : kPassedOn) {
    const char *value = kb_getenv(var);
    if (value) added.emplace_back(std::string(var) + "=" + value);
  }
  own.reserve(added.size() + saved.size());
  for (auto it = added.rbegin(); it != added.rend(); ++it) own.push_back(std::move(*it));
  size_t n_added = own.size();
  for (auto &s : saved) own.push_back(std::move(s));

  std::vector<const char *> all;
  all.reserve(own.size() + base.size());
  for (size_t i = 0; i < n_added; i++) all.push_back(own[i].c_str());
  for (const char *b : base) all.push_back(b);
  for (size_t i = n_added; i < own.size(); i++) all.push_back(own[i].c_str());

  out.clear();
  out.reserve(all.size() + 1);
  std::vector<std::string_view> seen;
  seen.reserve(all.size());
  for (const char *e : all) {
    std::string_view name = env_name(e);
    bool dup = false;
    for (std::string_view s : seen)
      if (s == name) {
        dup = true;
        break;
      }
    if (dup) continue;
    seen.push_back(name);
    out.push_back(const_cast<char *>(e));
  }
  out.push_back(nullptr);
}

// Searches the absolute components of the PATH entry for name.
bool search_path(const std::vector<char *> &envp, const char *name, std::string &found) {
  const char *list = nullptr;
  for (char *e : envp) {
    if (e && strncasecmp(e, "PATH=", 5) == 0) {
      list = e + 5;
      break;
    }
  }
  if (!list) return false;
  std::string_view rest(list);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view comp = rest.substr(0, colon);
    if (!comp.empty() && comp.front() == '/') {
      std::string cand(comp);
      cand += '/';
      cand += name;
      if (cand.size() < kPathBuf && kb_access(cand.c_str(), X_OK) == 0) {
        found = std::move(cand);
        return true;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Supplementary groups the child sets, worked out in the parent.
bool child_groups(spawn_user_context_t *user, std::vector<gid_t> &groups) {
  groups.clear();
  if (user->use_initgroups) {
    int n = 64;
    for (int tries = 0; tries < 8; tries++) {
      groups.resize(static_cast<size_t>(n));
      int got = n;
      if (getgrouplist(user->pw->pw_name, user->pw->pw_gid, groups.data(), &got) >= 0) {
        groups.resize(static_cast<size_t>(got));
        return true;
      }
      n = got > n ? got : n * 2;
    }
    groups.assign(1, user->pw->pw_gid);
    return true;
  }
  if (user->ngroups > 0) {
    long max = sysconf(_SC_NGROUPS_MAX);
    if (max > 0 && user->ngroups > max) user->ngroups = static_cast<int>(max);
    groups.assign(user->gids, user->gids + user->ngroups);
    return true;
  }
  // No list of its own: a root parent must not hand its groups on.
  return geteuid() == 0;
}

// Level-1 debug line for a failure the child reported by letter.
void debug_letter(char letter, const char *prog, pid_t pid) {
  const char *what = letter == 'C'   ? "could not set the process user"
                     : letter == 'F' ? "dup2 failed in child"
                     : letter == 'D' ? "could not change directory"
                     : letter == 'E' ? "could not execute the program"
                                     : "failed";
  DPRINTF(1, "%s (pid %d): %s\n", prog, static_cast<int>(pid), what);
}

struct CFree {
  void operator()(char *p) const { free(p); }
};

// ---- The parent's preparation ----------------------------------------------------

// One child in the making: its plan and the storage the plan points into,
// which lives in the parent until the child has been started.
struct SpawnJob {
  ChildPlan plan;
  std::vector<std::string> env_own;
  std::vector<char *> envp;
  std::vector<std::string> args;
  std::string path;        // the program as found
  std::string path_local;  // what the child executes
  std::string workdir_local;
  std::string core_dir;
  char line[kLineBuf] = "";
  std::vector<gid_t> groups;
  std::vector<int64_t> keep_copy;
  KBFd rd, wr;
  std::vector<char *> child_argv;
};

// A descriptor to keep that is also one of the given standard descriptors
// is dropped from the list: the child gets it as 0, 1 or 2.
void drop_std_from_keep(int64_t *keep, uint64_t nkeep, const int *stdfds) {
  if (!keep || !stdfds) return;
  for (uint64_t i = 0; i < nkeep; i++) {
    int fd = keep_fd(keep[i]);
    if (fd < 0) continue;
    for (int k = 0; k < 3; k++)
      if (stdfds[k] >= 0 && stdfds[k] == fd) {
        keep_clear(&keep[i]);
        break;
      }
  }
}

void plan_std_fds(ChildPlan &plan, uint32_t flags, const int *stdfds) {
  plan.flags = flags;
  plan.std_in = fileno(stdin) >= 0 ? fileno(stdin) : 0;
  plan.std_out = fileno(stdout) >= 0 ? fileno(stdout) : 1;
  plan.std_err = fileno(stderr) >= 0 ? fileno(stderr) : 2;
  if (stdfds) {
    plan.have_given = true;
    for (int i = 0; i < 3; i++) plan.given[i] = stdfds[i] < 0 ? -1 : stdfds[i];
  }
}

void local_args(SpawnJob &job, char *const argv[], int argv_is_local) {
  for (char *const *a = argv; *a; a++) {
    if (argv_is_local) {
      job.args.emplace_back(*a);
    } else {
      std::unique_ptr<char, CFree> local(kb_utf8_to_local_dup(*a));
      job.args.emplace_back(local ? local.get() : *a);
    }
  }
}

// Program path: the installation's directories, then the absolute PATH
// components; a relative path is made absolute here, before the child
// changes directory; a bare name found nowhere is never executed.
void find_program(SpawnJob &job, const char *prog) {
  std::vector<char> pathbuf(kPathBuf);
  const char *found = kb_find_exec_path(prog, pathbuf.data(), pathbuf.size());
  std::string &path = job.path;
  path = found == prog ? std::string(prog) : std::string(found);
  if (path.size() >= kPathBuf) path.resize(kPathBuf - 1);
  if (path.empty() || path.front() != '/') {
    std::string hit;
    if (search_path(job.envp, path.c_str(), hit)) {
      path = std::move(hit);
    } else if (path.find('/') != std::string::npos) {
      std::vector<char> abs(KB_PATHFORM_MAX);
      if (fullcanon_slash(path.c_str(), abs.data(), nullptr)) path = abs.data();
    } else {
      job.plan.exec_errno = ENOENT;
    }
  }
  const char *local = kb_path_to_local(path.c_str());
  job.args[0] = local ? local : path;
  job.path_local = job.args[0];
}

// SPAWN_SHELL: the quoted arguments become one command line for /bin/sh.
// False (message written, errno set) when the program cannot be run.
bool wrap_in_shell(SpawnJob &job) {
  if (job.plan.exec_errno != 0 || kb_access(job.path.c_str(), X_OK) != 0) {
    int err = job.plan.exec_errno != 0 ? job.plan.exec_errno : errno;
    msg_print(152654, sys_code(SEV_CRITICAL, err), MSG_STDERR, "Unable to spawn process '%s' using a shell: %s\n",
              ARG_PATH, job.path.c_str(), ARG_ERRTEXT, kb_strerror(err));
    errno = err;
    return false;
  }
  std::string line;
  for (size_t i = 0; i < job.args.size(); i++) {
    if (i) line += ' ';
    shell_quote(line, job.args[i].c_str());
  }
  job.args.assign({"/bin/sh", "-c", std::move(line)});
  job.path_local = "/bin/sh";
  return true;
}

// The child's working directory: its core directory (made ready here) with
// SPAWN_CORE_DIR, else the caller's directory.
void plan_directory(SpawnJob &job, const char *prog, const spawn_user_context_t *user, const char *workdir) {
  if (job.plan.flags & SPAWN_CORE_DIR) {
    const char *cores = cores_dir();
    if (cores) {
      const char *slash = strrchr(prog, '/');
      const char *base = slash ? slash + 1 : prog;
      const int ready = (user && user->pw && user->pw->pw_uid != geteuid())
                            ? core_dir_prepare_owner(cores, base, user->pw->pw_uid, user->pw->pw_gid)
                            : core_dir_prepare(cores, base);
      // A directory that could not be prepared (a refused link on the way)
      // is not entered.
      if (ready == 1) {
        char dir[kPathBuf];
        kb_snprintf(dir, sizeof dir, "%s%c%s%c", cores, '/', base, '/');
        const char *local = kb_path_to_local(dir);
        job.core_dir = local ? local : dir;
        job.plan.chdir_to = job.core_dir.c_str();
      }
    }
    job.plan.chdir_checked = false;
  } else if (workdir) {
    job.plan.chdir_to = job.workdir_local.c_str();
    job.plan.chdir_checked = true;
  }
}

// The failure line up to the error text, which the child completes.
void plan_failure_line(SpawnJob &job) {
  char *line = job.line;
  line[0] = '\0';
  int saved = errno;
  std::string shown = job.path;
  for (int attempt = 0; attempt < 2; attempt++) {
    msgrec *rec = msg_report(139545, sys_code(SEV_CRITICAL, ENFILE), "Unable to spawn process '%s': %s\n", ARG_PATH,
                             shown.c_str(), ARG_ERRTEXT, "EXEC ERR");
    line[0] = '\0';
    if (rec) msgrec_to_line(rec, line, sizeof job.line, nullptr, 0);
    // The placeholder is the line's last argument: take its last occurrence.
    char *cut = nullptr;
    for (char *p = strstr(line, kPlaceholder); p; p = strstr(p + 1, kPlaceholder)) cut = p;
    if (cut) {
      *cut = '\0';
      break;
    }
    line[0] = '\0';
    if (shown.size() > 600) shown.resize(600);  // let the line hold the placeholder
  }
  errno = saved;
  job.plan.line_prefix = line;
}

void plan_user(SpawnJob &job, spawn_user_context_t *user) {
  if (!user || !user->pw) return;
  job.plan.set_user = true;
  job.plan.uid = user->pw->pw_uid;
  job.plan.gid = user->pw->pw_gid;
  job.plan.set_groups = child_groups(user, job.groups);
  job.plan.groups = job.groups.empty() ? nullptr : job.groups.data();
  job.plan.ngroups = job.groups.size();
}

// The descriptors the child keeps, and with SPAWN_STATUS_PIPE the pipe on
// which it reports a failure before execve. False when the pipe cannot be
// made.
bool plan_keep_and_pipe(SpawnJob &job, int64_t *keep, uint64_t nkeep) {
  job.plan.keep = keep;
  job.plan.nkeep = keep ? nkeep : 0;
  if (!(job.plan.flags & SPAWN_STATUS_PIPE)) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    DPRINTF(1, "Failed to fork process: %s\n", kb_strerror(errno));
    return false;
  }
  job.rd.fd = fds[0];
  job.wr.fd = fds[1];
  if (keep) job.keep_copy.assign(keep, keep + nkeep);
  job.keep_copy.push_back(job.wr.fd);
  job.plan.keep = job.keep_copy.data();
  job.plan.nkeep = job.keep_copy.size();
  job.plan.pipe_rd = job.rd.fd;
  job.plan.pipe_wr = job.wr.fd;
  return true;
}

void plan_exec(SpawnJob &job) {
  job.child_argv.reserve(job.args.size() + 1);
  for (auto &a : job.args) job.child_argv.push_back(a.data());
  job.child_argv.push_back(nullptr);
  job.plan.argv = job.child_argv.data();
  job.plan.envp = job.envp.data();
  job.plan.path = job.path_local.c_str();
}

// Forks; the child runs its plan. All signals stay blocked across fork so
// that no handler of this program runs in the child before it has reset
// them. The child's pid, or -1 with errno set.
pid_t fork_child(const ChildPlan &plan, const char *prog) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) child_run(plan);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    DPRINTF(1, "Failed to fork process: %s\n", kb_strerror(fork_errno));
    errno = fork_errno;
    return -1;
  }
  DPRINTF(1, "%s started, pid %d\n", prog, static_cast<int>(pid));
  return pid;
}

// ---- The report ----------------------------------------------------------------

// What became of the child: a letter on the status pipe is a failure before
// execve (the child is reaped, -1); with SPAWN_WAIT an exit status other than
// 0 or a signal is -1; otherwise the pid.
pid_t report_child(SpawnJob &job, const char *prog, pid_t pid) {
  const uint32_t flags = job.plan.flags;
  if (flags & SPAWN_STATUS_PIPE) {
    job.wr.reset();
    char letter = 0;
    ssize_t r;
    do {
      r = read(job.rd.fd, &letter, 1);
    } while (r < 0 && errno == EINTR);
    job.rd.reset();
    if (r == 1) {
      debug_letter(letter, prog, pid);
      // The child exits at once after its letter: reap it so no zombie stays.
      int st;
      waitchild(pid, &st, 0);
      errno = letter == 'E' ? ENOEXEC : ECHILD;
      return -1;
    }
  }
  if (!(flags & SPAWN_WAIT)) return pid;
  DPRINTF(1, "%s waiting, pid %d\n", prog, static_cast<int>(pid));
  int status = 0;
  if (waitchild(pid, &status, 0) != pid) return pid;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    DPRINTF(1, "%s terminated abnormally, pid %d, exit status %d\n", prog, static_cast<int>(pid), WEXITSTATUS(status));
    return -1;
  }
  if (WIFSIGNALED(status)) {
    DPRINTF(1, "%s (pid %1d) terminated due to signal %d\n", prog, static_cast<int>(pid), WTERMSIG(status));
    return -1;
  }
  return pid;
}

}  // namespace

// ---- Spawning -------------------------------------------------------------------

pid_t kb_spawn_as_user(uint32_t flags, char *const argv[], int64_t *keep, uint64_t nkeep, const int *stdfds,
                       char *const env[], spawn_user_context_t *user, const char *workdir, int argv_is_local) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return -1;
  }
  const char *prog = argv[0];
  SpawnJob job;
  build_env(flags, env, user, job.env_own, job.envp);
  kb_time_cached_reset();
  drop_std_from_keep(keep, nkeep, stdfds);
  plan_std_fds(job.plan, flags, stdfds);
  if (workdir) {
    const char *local = kb_path_to_local(workdir);
    job.workdir_local = local ? local : workdir;
  }
  local_args(job, argv, argv_is_local);
  find_program(job, prog);
  if ((flags & SPAWN_SHELL) && !wrap_in_shell(job)) return -1;
  plan_directory(job, prog, user, workdir);
  plan_failure_line(job);
  plan_user(job, user);
  if (!plan_keep_and_pipe(job, keep, nkeep)) return -1;
  plan_exec(job);

  const pid_t pid = fork_child(job.plan, prog);
  if (pid < 0) return -1;
  return report_child(job, prog, pid);
}

pid_t kb_spawn(uint32_t flags, char *const argv[], int64_t *keep, uint64_t nkeep, const int *stdfds,
               char *const env[]) {
  return kb_spawn_as_user(flags, argv, keep, nkeep, stdfds, env, nullptr, nullptr, 1);
}

// ---- Reaping and fork-and-call ----------------------------------------------------

int waitchild(int pid, int *status, int options) {
  int r;
  do {
    r = waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && pid > 0) {
    int err = errno;
    DPRINTF(1, "waitchild error on reap, pid %d: %s(%d)\n", pid, kb_strerror(err), err);
    errno = err;
  } else if (r > 0) {
    DPRINTF(1, "waitchild reaped, pid %d\n", r);
  }
  return r;
}

namespace {

void close_fdset(const kb_fdset *set) {
  if (!set) return;
  int top = getdtablesize() - 1;
  if (top > 1023) top = 1023;
  for (int fd = top; fd >= 1; fd--)
    if ((set->bits[fd / 64] >> (fd % 64)) & 1u) kb_closefd(fd);
}

}  // namespace

pid_t kb_fork_call(void (*fn)(void *), void *arg, const kb_fdset *parent_close, const kb_fdset *child_close) {
  kb_time_cached_reset();
  fflush(nullptr);  // buffered output must not be written twice
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    DPRINTF(1, "%s\n", kb_strerror(err));
    errno = err;
    return -1;
  }
  if (pid == 0) {
    close_fdset(child_close);
    liblocal_reinit();
    if (fn) fn(arg);
    fflush(nullptr);
    _exit(0);
  }
  close_fdset(parent_close);
  DPRINTF(1, "process started, pid %d\n", static_cast<int>(pid));
  return pid;
}

int kb_kill(pid_t pid, int sig) { return kill(pid, sig); }

// ---- User contexts ------------------------------------------------------------------

namespace {

spawn_user_context_t *context_lookup(const char *name, int uid) {
  errno = 0;
  auto *ctx = static_cast<spawn_user_context_t *>(calloc(1, sizeof(spawn_user_context_t)));
  if (!ctx) {
    errno = ENOMEM;
    return nullptr;
  }
  struct passwd *result = nullptr;
  int rc;
  if (name)
    rc = kb_getpwnam_r(name, &ctx->pwbuf, ctx->strings, sizeof ctx->strings, &result);
  else if (uid == -1)
    rc = kb_getpwnam_r("nobody", &ctx->pwbuf, ctx->strings, sizeof ctx->strings, &result);
  else
    rc = kb_getpwuid_r(static_cast<uid_t>(uid), &ctx->pwbuf, ctx->strings, sizeof ctx->strings, &result);
  if (rc != 0 || !result) {
    free(ctx);
    errno = rc;
    return nullptr;
  }
  ctx->pw = &ctx->pwbuf;
  return ctx;
}

}  // namespace

spawn_user_context_t *spawn_user_context_create(const char *name, int uid, int ngroups, const gid_t *gids,
                                                const char *const *group_names) {
  spawn_user_context_t *ctx = context_lookup(name, uid);
  if (!ctx) return nullptr;
  ctx->use_initgroups = 0;
  if (ngroups < 1) return ctx;
  if (gids) {
    ctx->gids = static_cast<gid_t *>(malloc(sizeof(gid_t) * static_cast<size_t>(ngroups)));
    if (!ctx->gids) {
      free(ctx);
      errno = ENOMEM;
      return nullptr;
    }
    memcpy(ctx->gids, gids, sizeof(gid_t) * static_cast<size_t>(ngroups));
    ctx->ngroups = ngroups;
  } else if (group_names) {
    ctx->gids = static_cast<gid_t *>(malloc(sizeof(gid_t) * static_cast<size_t>(ngroups)));
    if (!ctx->gids) {
      free(ctx);
      errno = ENOMEM;
      return nullptr;
    }
    std::vector<char> buf(131072);
    int found = 0;
    for (int i = 0; i < ngroups; i++) {
      if (!group_names[i]) continue;
      struct group grp, *res = nullptr;
      int rc = kb_getgrnam_r(group_names[i], &grp, buf.data(), buf.size(), &res);
      if (rc != 0) {
        DPRINTF(2, "Could not get group information when creating the spawn user context: %s\n", kb_strerror(rc));
        continue;
      }
      if (res) ctx->gids[found++] = res->gr_gid;
    }
    ctx->ngroups = found;
    if (found == 0) {
      free(ctx->gids);
      ctx->gids = nullptr;
    }
  } else {
    DPRINTF(1, "Groups length was non-zero, but no groups specified\n");
  }
  errno = 0;
  return ctx;
}

spawn_user_context_t *spawn_user_context_create_initgroups(const char *name, int uid) {
  spawn_user_context_t *ctx = context_lookup(name, uid);
  if (!ctx) return nullptr;
  ctx->use_initgroups = 1;
  ctx->ngroups = 0;
  ctx->gids = nullptr;
  return ctx;
}

spawn_user_context_t *spawn_user_context_dup(const spawn_user_context_t *ctx) {
  if (!ctx || !ctx->pw) {
    errno = EINVAL;
    return nullptr;
  }
  return spawn_user_context_create(ctx->pw->pw_name, static_cast<int>(ctx->pw->pw_uid), ctx->ngroups, ctx->gids,
                                   nullptr);
}

void spawn_user_context_free(spawn_user_context_t *ctx) {
  if (!ctx) return;
  free(ctx->gids);
  free(ctx);
}

// ---- Effective user ------------------------------------------------------------------

int kb_set_effective_user(spawn_user_context_t *ctx) {
  if (!ctx || !ctx->pw) {
    errno = EINVAL;
    return -1;
  }
  const uid_t target = ctx->pw->pw_uid;
  const bool to_root = target == 0;
  const uid_t old_euid = geteuid();
  if (!to_root && old_euid != 0) {
    DPRINTF(1, "Attempted to change effective user from non-root to non-root.\n");
    errno = EPERM;
    return -1;
  }
  bool euid_first = false, egid_set = false, groups_set = false;
  gid_t old_egid = 0;
  std::vector<gid_t> old_groups;
  int err = 0;
  auto undo = [&]() {
    if (groups_set) setgroups(old_groups.size(), old_groups.empty() ? nullptr : old_groups.data());
    if (egid_set) setegid(old_egid);
    if (euid_first) seteuid(old_euid);
  };

  if (to_root) {
    if (seteuid(0) != 0) return -1;
    euid_first = true;
  }
  old_egid = getegid();
  if (setegid(ctx->pw->pw_gid) != 0) {
    err = errno;
    undo();
    errno = err;
    return -1;
  }
  egid_set = true;
  if (ctx->ngroups > 0) {
    long max = sysconf(_SC_NGROUPS_MAX);
    if (max > 0 && ctx->ngroups > max) ctx->ngroups = static_cast<int>(max);
  }
  old_groups.resize(65536);
  int n = getgroups(static_cast<int>(old_groups.size()), old_groups.data());
  old_groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (setgroups(ctx->ngroups > 0 ? static_cast<size_t>(ctx->ngroups) : 0, ctx->ngroups > 0 ? ctx->gids : nullptr) !=
      0) {
    err = errno;
    undo();
    errno = err;
    return -1;
  }
  groups_set = true;
  if (!to_root && seteuid(target) != 0) {
    err = errno;
    undo();
    errno = err;
    return -1;
  }
  return 0;
}

// ---- Descriptors ----------------------------------------------------------------------

void kb_close_fds_except(const int64_t *keep, uint64_t n) {
  if (!keep) n = 0;
  unsigned lo = 3;
  for (;;) {
    long next = -1;  // the lowest kept descriptor at or above lo
    for (uint64_t i = 0; i < n; i++) {
      int fd = keep_fd(keep[i]);
      if (fd >= 0 && static_cast<unsigned>(fd) >= lo && (next < 0 || fd < next)) next = fd;
    }
    if (next < 0) {
      close_span(lo, UINT_MAX);
      return;
    }
    if (static_cast<unsigned>(next) > lo) close_span(lo, static_cast<unsigned>(next) - 1);
    lo = static_cast<unsigned>(next) + 1;
  }
}

void kb_fill_std_fds(void) {
  for (int i = 0; i < 3; i++) {
    int fd = open_null();
    if (fd < 0) return;
    if (fd > 2) {
      close(fd);
      return;
    }
  }
}

// ---- Program search -------------------------------------------------------------------

const char *kb_find_exec_path(const char *name, char *buf, size_t size) {
  if (!name || !*name) {
    DPRINTF(1, "Failed to find command execution path due to missing command string\n");
    return name;
  }
  const char *dir = kb_origin(nullptr);
  if (!dir || !buf) return name;
  const size_t dl = strlen(dir), nl = strlen(name);
  size_t longest = 0;
  for (const char *rel : kExecDirs)
    if (strlen(rel) > longest) longest = strlen(rel);
  if (size < dl + nl + 2 || size < dl + longest + nl + 1) return name;

  std::vector<std::string> cands;
  cands.reserve(12);
  if (name[0] == '/')
    cands.emplace_back(name);
  else
    cands.push_back(std::string(dir) + "/" + name);
  cands.push_back(std::string(dir) + name);
  for (const char *rel : kExecDirs) cands.push_back(std::string(dir) + rel + name);

  for (const std::string &c : cands) {
    if (c.size() + 1 > size) continue;
    canon_path_slash(c.c_str(), buf);
    if (kb_access(buf, X_OK) == 0) return buf;
  }
  DPRINTF(2, "using `%s' for execpath,\n", name);
  kb_strlcpy(buf, name, size);
  return name;
}

// ---- Names and small routines ---------------------------------------------------------

const char *kb_signal_name(int sig) {
  switch (sig) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 4:
      return "SIGILL";
    case 6:
      return "SIGABRT";
    case 7:
      return "SIGBUS";
    case 8:
      return "SIGFPE";
    case 9:
      return "SIGKILL";
    case 10:
      return "SIGUSR1";
    case 11:
      return "SIGSEGV";
    case 12:
      return "SIGUSR2";
    case 13:
      return "SIGPIPE";
    case 15:
      return "SIGTERM";
    case 17:
      return "SIGCHLD";
    default:
      return msg_text(81474, nullptr, "Signal %d", ARG_INT, msgarg_int(sig));
  }
}

int kb_pid_passthrough(int n) { return n; }
int kb_close_raw(int fd) { return close(fd); }
const char *kb_exception_name(int) { return "EXCEPTION_UNKNOWN"; }
int kb_exception_signal(void) { return 6; }
