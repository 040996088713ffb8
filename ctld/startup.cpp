// Start-up of pemoctld: options, the checks and set-up before detaching,
// detaching, and the run from the log's opening to the ordered shutdown.
//
// A detached daemon tells the starting process over a pipe whether it could
// open its log: the caller's exit status then says whether the daemon runs,
// and a daemon that cannot open pemo.raw never runs on with the caller's
// descriptors.
#include "startup.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "ctlfiles.h"
#include "daemon.h"
#include "errarea.h"
#include "kbcatalog.h"
#include "kbcores.h"
#include "kbdebugctl.h"
#include "kbdirs.h"
#include "kbenv.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbspawn.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "msgrec.h"
#include "proglog.h"
#include "runfile.h"
#include "stdio_norm.h"

namespace {

char root_dir[KB_PATH_MAX];
char logs_path[KB_PATH_MAX];

// The error that ended the run, kept in the daemon's own storage: the
// record rings of the thread are reused by the shutdown's messages.
msgrec saved_error;
bool have_error = false;

void keep_error(const msgrec *err) {
  msgrec_copy(err, &saved_error);
  have_error = true;
}

bool foreground() { return Debug.load(std::memory_order_relaxed) != 0; }

}  // namespace

void ctld_derive_paths(const char *origin, char *root, size_t root_size, char *logs, size_t logs_size) {
  if (root_size == 0 || logs_size == 0) return;
  root[0] = '\0';
  logs[0] = '\0';
  if (!origin) return;
  const char *bin = ctld_last_occurrence(origin, "/bin/");
  const size_t keep = bin ? static_cast<size_t>(bin - origin) + 1 : strlen(origin);
  if (keep >= root_size) return;
  memcpy(root, origin, keep);
  root[keep] = '\0';
  const int n = kb_snprintf(logs, logs_size, "%s%s", root, "logs");
  if (n < 0 || static_cast<size_t>(n) >= logs_size) logs[0] = '\0';
}

const char *ctld_last_occurrence(const char *text, const char *pattern) {
  if (!text || !pattern || !*text || !*pattern) return nullptr;
  const size_t plen = strlen(pattern);
  const char *last = nullptr;
  for (const char *p = strstr(text, pattern); p; p = strstr(p + plen, pattern)) last = p;
  return last;
}

int ctld_ensure_path(const char *path, int type, mode_t mode) {
  kb_statbuf sb;
  if (kb_stat(path, &sb) == 0) {
    const bool is_dir = S_ISDIR(sb.st.st_mode);
    const bool is_reg = S_ISREG(sb.st.st_mode);
    if (type == CTLD_PATH_DIRECTORY ? is_dir : is_reg) return 0;
    if (type == CTLD_PATH_DIRECTORY)
      msg_print(6472, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR, "%s is not a directory\n", ARG_PATH, path);
    else
      msg_print(12555, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR, "%s is not a regular file\n", ARG_PATH, path);
    return -1;
  }
  int err = errno;
  if (err != ENOENT) {
    msg_print(88947, sys_code(SEV_WARNING, err), MSG_STDERR, "Cannot access path '%s': %s\n", ARG_PATH, path,
              ARG_ERRTEXT, kb_strerror(err));
    return -1;
  }
  if (type == CTLD_PATH_DIRECTORY) {
    if (make_dir_path(path, mode) && kb_chmod(path, mode) == 0 && kb_chown(path, 0, static_cast<gid_t>(-1)) == 0)
      return 0;
    err = errno;
    msg_print(86734, sys_code(SEV_WARNING, err), MSG_STDERR, "Cannot create directory '%s': %s\n", ARG_PATH, path,
              ARG_ERRTEXT, kb_strerror(err));
    return -1;
  }
  kb_remove(path);
  const int fd = kb_creat(path, mode);
  bool ok = fd >= 0 && fchmod(fd, mode) == 0 && fchown(fd, 0, static_cast<gid_t>(-1)) == 0;
  err = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return 0;
  msg_print(88948, sys_code(SEV_WARNING, err), MSG_STDERR, "Cannot create file '%s': %s\n", ARG_PATH, path, ARG_ERRTEXT,
            kb_strerror(err));
  return -1;
}

namespace {

// A directory root may write in: root's, and neither group nor others may
// write in it (else another user could plant the files root opens there).
bool root_only_directory(const kb_statbuf &sb) {
  return S_ISDIR(sb.st.st_mode) && sb.st.st_uid == 0 && (sb.st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int not_valid(const char *path) {
  msg_print(12556, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR, "%s is not a valid directory\n", ARG_PATH, path);
  return -1;
}

}  // namespace

int ctld_check_dirs(const char *root, const char *logs) {
  kb_statbuf sb;
  if (kb_stat(root, &sb) != 0 || !root_only_directory(sb)) return not_valid(root);
  // An existing logs directory must be root's alone as well; a missing one
  // is made root's, 0755.
  if (kb_stat(logs, &sb) == 0 && S_ISDIR(sb.st.st_mode) && !root_only_directory(sb)) return not_valid(logs);
  return ctld_ensure_path(logs, CTLD_PATH_DIRECTORY, 0755);
}

void ctld_signal_handler(int sig) {
  switch (sig) {
    case SIGHUP:
      restart_requested.store(1, std::memory_order_relaxed);
      break;
    case SIGCHLD:
      break;  // only ends a sleep early
    default: {
      // A second terminating signal is ignored: the shutdown runs once.
      struct sigaction ign;
      memset(&ign, 0, sizeof ign);
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(sig, &ign, nullptr);
      shutdown_requested.store(1, std::memory_order_relaxed);
      break;
    }
  }
}

void ctld_install_signals(void) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGXFSZ, SIGXCPU}) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ctld_signal_handler;
    sa.sa_flags = 0;  // no restart: a signal ends any sleep early
    kb_sigaction(sig, &sa);
  }
  struct sigaction ign;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

void ctld_raise_cpu_limit(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_CPU, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  rl.rlim_cur = RLIM_INFINITY;
  rl.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CPU, &rl) != 0)
    msg_print(88932, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR, "Cannot set CPU time limit to infinity.\n");
}

void ctld_raise_fsize_limit(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return;
  if (rl.rlim_cur >= 1 && rl.rlim_cur <= 4194302) {
    rl.rlim_cur = 4194303;
    setrlimit(RLIMIT_FSIZE, &rl);
  }
}

void ctld_parse_options(int argc, char **argv, ctld_options *opts) {
  int opt;
  while ((opt = getopt(argc, argv, "D:rs")) != -1) {
    switch (opt) {
      case 'D':
        Debug.store(atoi(optarg), std::memory_order_relaxed);
        break;
      case 's':
        opts->server_mode = 1;
        break;
      case 'r':
        break;
      default:
        msg_print(7580, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR, "Invalid option\n");
        break;
    }
  }
}

int ctld_prepare(const char *argv0) {
  if (geteuid() != 0) {
    msg_print(8253, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR, "You are not authorized run this command\n");
    return 1;
  }

  ctld_raise_cpu_limit();
  ctld_raise_fsize_limit();

  // The services find this in their environment.
  static char catch_stdout[] = "QDX_CATCH_CHILD_STDOUT=ON";
  kb_putenv(catch_stdout);
  msg_set_structured_console(1);

  const char *origin = kb_origin(argv0);
  if (origin) kb_setenv("PATH", origin, 1);
  ctld_derive_paths(origin, root_dir, sizeof root_dir, logs_path, sizeof logs_path);
  if (ctld_check_dirs(root_dir, logs_path) != 0) return 1;

  if (const char *cores = cores_dir()) kb_setup_core_dir(cores, "pemoctld");
  return 0;
}

namespace {

void report_errno(int err) {
  msg_print(0, sys_code(SEV_CRITICAL, err), MSG_STDERR, "%s\n", ARG_ERRTEXT, kb_strerror(err));
}

// The starting process's side: 0 when the daemon reports its log open, 1
// when it reports a failure or ends first.
int wait_ready(int fd) {
  char byte = 1;
  ssize_t n;
  while ((n = read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 && byte == 0 ? 0 : 1;
}

// The daemon's side: one byte, 0 for a log opened.
void report_ready(int fd, bool ok) {
  if (fd < 0) return;
  const char byte = ok ? 0 : 1;
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

int ctld_detach(int *ready_fd) {
  *ready_fd = -1;
  if (foreground()) {
    setpgid(0, 0);
    return -1;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    report_errno(errno);
    return 1;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    report_errno(errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return 1;
  }
  if (pid > 0) {
    // The parent's clean-ups belong to the child now.
    kb_atexit_disable();
    ::close(ready[1]);
    const int status = wait_ready(ready[0]);
    ::close(ready[0]);
    return status;
  }
  ::close(ready[0]);
  setsid();
  liblocal_reinit();
  *ready_fd = ready[1];
  return -1;
}

namespace {

// The detached daemon's standard streams into pemo.raw, after its rollover.
// This is the runtime's logs directory, not the one checked at start-up.
bool open_daemon_log() {
  char *log = path_join(logs_dir(), "pemo.raw");
  FILE *fp = open_program_log(log, "HXUI Log File", PROGLOG_REDIRECT_STDIO);
  free(log);
  return fp != nullptr;
}

// The start-up sequence and, when it succeeded, supervision; an error that
// ends either is kept for the final message.
void start_and_supervise() {
  msg_print(127106, msg_code(AREA_QDX, SEV_NOTICE, 0), MSG_STDOUT, "Startup in progress; starting all daemons...\n");
  ctld_clear_control_files();
  if (msgrec *err = ctld_startup_sequence()) {
    msg_print(127108, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR,
              "Failed to start all daemons; shutting down...\n");
    keep_error(err);
  } else {
    msg_print(127107, msg_code(AREA_QDX, SEV_NOTICE, 0), MSG_STDOUT, "Startup complete\n");
    if (msgrec *sup = ctld_supervise()) keep_error(sup);
  }
}

// The final message; the exit status.
int shutdown_status() {
  if (!have_error) {
    msg_print(127109, msg_code(AREA_QDX, SEV_NOTICE, 0), MSG_STDOUT, "Shutdown complete\n");
    return 0;
  }
  msg_print(137914, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR, "Shutdown due to error: %s\n", ARG_MSGREC,
            reinterpret_cast<const char *>(&saved_error));
  msgrec_release(&saved_error);
  return 1;
}

}  // namespace

int ctld_run(const ctld_options &opts, int ready_fd) {
  ctld_install_signals();

  if (!foreground()) {
    const bool opened = open_daemon_log();
    report_ready(ready_fd, opened);
    if (!opened) return 1;
  }

  ctld_build_daemon_table(opts.server_mode);

  KBThread *stdio_thread = nullptr;
  ctld_stdio_info stdio_info;
  const bool stdio_started = ctld_start_stdio(&stdio_thread, &stdio_info) == 0;

  print_what_strings();
  start_and_supervise();

  DPRINTF(7, "Commence shutdown...\n");
  ctld_shutdown();
  runfile_remove();
  const int status = shutdown_status();

  if (stdio_started) ctld_stop_stdio(stdio_thread, &stdio_info);
  ctld_close_all_pipes();
  return status;
}

int pemoctld_main(int argc, char **argv) {
  liblocal_init("pemo", argc, argv);
  kb_set_progname("pemoctld");
  kb_close_fds_except(nullptr, 0);
  kb_fill_std_fds();
  catalog_disable();

  ctld_options opts;
  ctld_parse_options(argc, argv, &opts);
  if (const int status = ctld_prepare(argc > 0 ? argv[0] : nullptr); status != 0) return status;
  int ready_fd = -1;
  if (const int status = ctld_detach(&ready_fd); status >= 0) return status;
  return ctld_run(opts, ready_fd);
}
