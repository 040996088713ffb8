// Start-up, the command line and its checks, the three modes, the common
// preparation (user context, library path) and the set-up steps.
#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"

void dbsetup_usage(void) {
  char prog[4096];
  kb_get_progname(prog, sizeof prog);
  const int flags = MSG_STDOUT | MSG_NOID;
  msg_print(107539, SEV_WARNING, flags,
            "Usage: %s [-C] [-U username] [-n Portnumber] [-D DbgLevel] Database Directory \n", ARG_PROGRAM, prog);
  msg_print(107540, SEV_WARNING, flags, "-C: Configure only without initializing database\n");
  msg_print(107541, SEV_WARNING, flags, "-U: User to impersonate\n");
  msg_print(107543, SEV_WARNING, flags, "-n: Port number\n");
  msg_print(107544, SEV_WARNING, flags, "-D: Debug level\n");
  msg_print(202821, SEV_WARNING, flags, "-g: Generate Random Password\n");
}

namespace {

// What the command line asks for.
struct Options {
  bool upgrade = false, check = false, init = false, backup = false;
  bool configure_only = false, generate = false, password_file = false;
  int port = 5433;
  int newport = 5433;
  char pwfile[DBSETUP_PATH_MAX] = "";
  char oldbin[DBSETUP_PATH_MAX] = "";
  char newbin[DBSETUP_PATH_MAX] = "";
  char olddir[DBSETUP_PATH_MAX] = "";
  char newdir[DBSETUP_PATH_MAX] = "";
  int operands = 0;
  const char *operand = nullptr;
};

// Reads the options; false after the usage lines for an unknown one.
bool read_options(int argc, char **argv, Options &o) {
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "ucisCg?D:n:P:U:b:B:t:T:n:N:")) != -1) {
    switch (c) {
      case 'u':
        o.upgrade = true;
        break;
      case 'c':
        o.check = true;
        break;
      case 'i':
        o.init = true;
        break;
      case 's':
        o.backup = true;
        break;
      case 'C':
        o.configure_only = true;
        break;
      case 'g':
        o.generate = true;
        break;
      case 'D':
        Debug.store(atoi(optarg), std::memory_order_relaxed);
        break;
      case 'n':
        o.port = atoi(optarg);
        break;
      case 'N':
        o.newport = atoi(optarg);
        break;
      case 'P':
        o.password_file = true;
        kb_strlcpy(o.pwfile, optarg, sizeof o.pwfile);
        break;
      case 'U':
        kb_strlcpy(g_dbsetup.user, optarg, sizeof g_dbsetup.user);
        break;
      case 'b':
        kb_strlcpy(o.oldbin, optarg, sizeof o.oldbin);
        break;
      case 'B':
        kb_strlcpy(o.newbin, optarg, sizeof o.newbin);
        break;
      case 't':
        kb_strlcpy(o.olddir, optarg, sizeof o.olddir);
        break;
      case 'T':
        kb_strlcpy(o.newdir, optarg, sizeof o.newdir);
        break;
      default:
        dbsetup_usage();
        return false;
    }
  }
  o.operands = argc - optind;
  o.operand = o.operands > 0 ? argv[optind] : nullptr;
  return true;
}

// The checks in their order; false after the failing one's output.
bool check_options(const Options &o) {
  if (!o.upgrade && o.operands != 1) {
    dbsetup_usage();
    return false;
  }
  if (o.port <= 0) {
    msg_print(107545, SEV_ERROR, MSG_STDERR, "Invalid port number specified\n");
    return false;
  }
  if (o.upgrade) {
    DPRINTF(1, "Running Validation for command line arguments with upgrade mode\n");
    if (o.configure_only || !o.oldbin[0] || !o.newbin[0] || !o.olddir[0] || !o.newdir[0]) {
      dbsetup_usage();
      return false;
    }
    if (!o.init) {
      const std::string tblspc = std::string(o.newdir) + "/" + "pgdata/pg_tblspc";
      if (tblspc.size() >= DBSETUP_PATH_MAX || kb_access(tblspc.c_str(), F_OK) != 0) {
        msg_print(186985, SEV_ERROR, MSG_STDERR,
                  "Path %s does not contain database. Either create a db using initdb or use -i "
                  "option to call initdb during pg_upgrade\n",
                  ARG_PATH, o.newdir);
        return false;
      }
    }
    return true;
  }
  if ((o.password_file && o.generate) || (o.password_file && !o.pwfile[0])) {
    dbsetup_usage();
    return false;
  }
  return true;
}

// The installation root: bin_dir without one trailing "/", cut at its last "/".
void set_install_root(void) {
  const char *bin = bin_dir();
  std::string root = bin ? bin : "";
  if (!root.empty() && root.back() == '/') root.pop_back();
  if (const size_t cut = root.rfind('/'); cut != std::string::npos) root.erase(cut);
  kb_strlcpy(g_dbsetup.install_root, root.c_str(), sizeof g_dbsetup.install_root);
}

// Set-up's password: -P file, -g, else the default. 0 or -1.
int choose_password(const Options &o) {
  if (o.password_file) return dbsetup_read_password_file(o.pwfile);
  if (o.generate) {
    if (dbsetup_generate_password(g_dbsetup.password, sizeof g_dbsetup.password)) return 0;
    // A password was asked to be random: storing the well-known default in
    // its place would go unnoticed.
    msg_print(0, SEV_ERROR, MSG_STDERR, "No random password could be generated; nothing was set up\n");
    return -1;
  }
  kb_strlcpy(g_dbsetup.password, dbsetup_default_password(), sizeof g_dbsetup.password);
  return 0;
}

// The library path the PostgreSQL programs run with, and what was there before.
struct LibraryPath {
  char *saved = nullptr;
  ~LibraryPath() { free(saved); }

  int set(void) {
    if (const char *old = kb_getenv("LD_LIBRARY_PATH")) saved = strdup(old);
    char *text = static_cast<char *>(xcalloc(12388, 1));
    const char *bin = bin_dir();
    kb_snprintf(text, 12388, "LD_LIBRARY_PATH=%s/../%s/lib", bin ? bin : "", DBSETUP_PG_TREE);
    DPRINTF(2, "Setting %s\n", text);
    if (kb_putenv(text) != 0) {
      msg_print(85520, SEV_WARNING, MSG_STDERR, "Unable to set environment variable '%s' : %s\n", ARG_TEXT, text,
                ARG_ERRTEXT, kb_strerror(errno));
      return -1;
    }
    return 0;  // the text now belongs to the environment
  }

  void restore(void) {
    if (!saved) return;
    const size_t size = strlen(saved) + sizeof "LD_LIBRARY_PATH=";
    char *text = static_cast<char *>(xcalloc(size, 1));
    kb_snprintf(text, size, "LD_LIBRARY_PATH=%s", saved);
    if (kb_putenv(text) != 0)
      msg_print(85520, SEV_WARNING, MSG_STDERR, "Unable to set environment variable '%s' : %s\n", ARG_TEXT, text,
                ARG_ERRTEXT, kb_strerror(errno));
  }
};

struct UserContext {
  spawn_user_context_t *ctx = nullptr;
  ~UserContext() { spawn_user_context_free(ctx); }
};

// The set-up steps after the directory exists, stopping after a caught
// SIGINT or SIGTERM; pin gets the data directory once initdb made it. 0 or -1.
int setup_steps(const char *datadir, int port, spawn_user_context_t *user, dbsetup::PinnedDir &pin) {
  using dbsetup::interrupted;
  DPRINTF(1, "Running initdb\n");
  if (dbsetup_run_initdb(datadir, user) < 0 || interrupted()) return -1;
  if (!pin.open(datadir)) return -1;
  DPRINTF(1, "Running config activities\n");
  if (dbsetup_configure(datadir, port) != 0 || interrupted()) return -1;
  DPRINTF(1, "Starting PostgreSQL server\n");
  if (dbsetup_start_server(datadir, port, user) < 0 || interrupted()) return -1;
  DPRINTF(1, "Creating Database and Users\n");
  if (dbsetup_create_role_and_db(dbsetup::server_dir().c_str(), port) < 0 || interrupted()) return -1;
  DPRINTF(1, "Stopping PostgreSQL server\n");
  if (dbsetup_stop_server(datadir, user) < 0 || interrupted()) return -1;
  DPRINTF(1, "Writing pgdata conf files\n");
  if (dbsetup_write_password_file(datadir) != 0) return -1;
  return 0;
}

// The set-up steps with SIGINT and SIGTERM caught: a failed or interrupted
// run stops the server it started.
int run_setup_steps(const char *datadir, int port, spawn_user_context_t *user) {
  dbsetup::catch_interrupts(true);
  dbsetup::PinnedDir pin;  // also for the stop after a failure
  const int status = setup_steps(datadir, port, user, pin);
  dbsetup::stop_forwarding();
  if (status != 0) dbsetup_stop_server(datadir, user);
  if (const int sig = dbsetup::interrupted(); sig && status != 0)
    msg_print(0, SEV_ERROR, MSG_STDERR, "Set-up interrupted by signal %d; the server it started is stopped\n", ARG_INT,
              msgarg_int(sig));
  dbsetup::catch_interrupts(false);
  return status;
}

// Set-up and upgrade: user context and library path around the mode's work.
int run_prepared(const Options &o, const char *datadir) {
  UserContext user;
  user.ctx = spawn_user_context_create(g_dbsetup.user, -1, 0, nullptr, nullptr);
  if (!user.ctx) {
    msg_print(107373, SEV_ERROR, MSG_STDERR, "Unable to setup user context for user %s\n", ARG_TEXT, g_dbsetup.user);
    return -1;
  }
  LibraryPath libpath;
  if (libpath.set() != 0) return -1;
  int status;
  if (o.upgrade) {
    DPRINTF(1, "Running pg_upgrade with check mode: %s , init mode: %s\n", o.check ? "True" : "False",
            o.init ? "True" : "False");
    status =
        dbsetup_upgrade(o.olddir, o.newdir, o.oldbin, o.newbin, o.port, o.newport, o.check, o.init, o.backup, user.ctx);
  } else {
    status = run_setup_steps(datadir, o.port, user.ctx);
  }
  if (status == 0) libpath.restore();
  return status;
}

int configure_only(const Options &o) {
  dbsetup::PinnedDir pin;
  return pin.open(o.operand) && dbsetup_configure(o.operand, o.port) == 0 ? 0 : -1;
}

int run_setup(const Options &o) {
  if (!g_dbsetup.user[0]) kb_strlcpy(g_dbsetup.user, DBSETUP_DEFAULT_USER, sizeof g_dbsetup.user);
  if (choose_password(o) != 0) return -1;
  // PostgreSQL refuses an empty password at every login over TCP: such a
  // cluster could never be used.
  if (!g_dbsetup.password[0]) {
    msg_print(0, SEV_ERROR, MSG_STDERR, "The password file %s holds no password; nothing was set up\n", ARG_PATH,
              o.pwfile);
    return -1;
  }
  if (dbsetup_make_db_dir(o.operand, g_dbsetup.user) == 0) return -1;
  const std::string datadir = std::string(o.operand) + "/pgdata";
  if (datadir.size() >= DBSETUP_PATH_MAX) return -1;
  return run_prepared(o, datadir.c_str());
}

}  // namespace

int dbsetup_main(int argc, char **argv) {
  kb_catch_child_stdout();
  liblocal_init("pemo", argc, argv);
  install_root_init(argv[0]);
  kb_set_progname(argv[0]);
  dbsetup_state_clear();
  set_install_root();

  Options o;
  if (!read_options(argc, argv, o) || !check_options(o)) return -1;
  int status;
  if (o.upgrade)
    status = run_prepared(o, nullptr);
  else if (o.configure_only)
    status = configure_only(o);
  else
    status = run_setup(o);
  dbsetup_state_clear();
  return status == 0 ? 0 : -1;
}
