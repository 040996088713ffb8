// Tool state, the product's fixed names, paths in the PostgreSQL tree and the
// runner of the PostgreSQL programs.
#include <openssl/crypto.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"

#ifndef DBSETUP_DEFAULT_PASSWORD
#define DBSETUP_DEFAULT_PASSWORD "mintcove"
#endif

dbsetup_state g_dbsetup;

void dbsetup_state_clear(void) {
  OPENSSL_cleanse(g_dbsetup.password, sizeof g_dbsetup.password);
  memset(g_dbsetup.user, 0, sizeof g_dbsetup.user);
  g_dbsetup.owner_uid = 0;
  g_dbsetup.owner_gid = 0;
}

const char *dbsetup_default_password(void) { return DBSETUP_DEFAULT_PASSWORD; }

namespace {

// The role names are kept with every letter moved three places on, so that
// they do not stand in the program as plain words.
std::string unshift(const char *stored) {
  std::string out(stored);
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 23) % 26);
  return out;
}

}  // namespace

const char *dbsetup_superuser(void) {
  static const std::string name = unshift("shprxvhu");  // pemouser
  return name.c_str();
}

const char *dbsetup_login_role(void) {
  static const std::string name = unshift("shpruhdgxvhu");  // pemoreaduser
  return name.c_str();
}

namespace {

const char *root_path(const char *middle, const char *name, char *buf, size_t size) {
  const int n = kb_snprintf(buf, size, "%s/%s%s%s", g_dbsetup.install_root, middle, name ? "/" : "", name ? name : "");
  if (n < 0 || static_cast<size_t>(n) >= size) buf[0] = '\0';
  return buf;
}

}  // namespace

const char *dbsetup_pg_program(const char *name, char *buf, size_t size) {
  return root_path("monitoring/postgres/16/bin", name, buf, size);
}

const char *dbsetup_odbc_driver(char *buf, size_t size) {
  return root_path("monitoring/postgres/16/odbc", "psqlodbcw.so", buf, size);
}

const char *dbsetup_tool_bin_dir(char *buf, size_t size) { return root_path("bin", nullptr, buf, size); }

// ---- Running the PostgreSQL programs ----------------------------------------------

namespace dbsetup {

namespace {
volatile sig_atomic_t g_child = 0;        // the program now running, 0 when none
volatile sig_atomic_t g_forward = 0;      // forward caught signals to it
volatile sig_atomic_t g_interrupted = 0;  // the signal caught, 0 when none

void on_signal(int sig) {
  g_interrupted = sig;
  const pid_t child = g_child;
  if (g_forward && child > 0) kill(child, sig);
}
}  // namespace

void catch_interrupts(bool on) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on ? on_signal : SIG_DFL;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  g_forward = on ? 1 : 0;
  if (on) g_interrupted = 0;
}

void stop_forwarding(void) { g_forward = 0; }

int interrupted(void) { return g_interrupted; }

}  // namespace dbsetup

int dbsetup_run_program(char *const argv[], const int *stdfds, spawn_user_context_t *user, const char *workdir) {
  // Started without SPAWN_WAIT so that the pid is known while the tool waits:
  // a caught SIGINT or SIGTERM is passed on to the running program.
  const pid_t pid = kb_spawn_as_user(0, argv, nullptr, 0, stdfds, nullptr, user, workdir, 1);
  if (pid < 0) return -1;
  dbsetup::g_child = pid;
  int status = 0;
  const int r = waitchild(pid, &status, 0);
  dbsetup::g_child = 0;
  if (r != pid) return -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFEXITED(status))
    DPRINTF(1, "%s terminated abnormally, pid %d, exit status %d\n", argv[0], static_cast<int>(pid),
            WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    DPRINTF(1, "%s (pid %d) terminated due to signal %d\n", argv[0], static_cast<int>(pid), WTERMSIG(status));
  return -1;
}
