// Server start and stop with pg_ctl; the login role and the database over
// ODBC (unixODBC with the PostgreSQL driver of the product's tree).
#include <sql.h>
#include <sqlext.h>

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"
#include "safefile.h"

namespace {

void binary_failed(const char *prog) {
  msg_print(107558, SEV_ERROR, MSG_STDERR, "The binary '%s' did not launch or complete successfully\n", ARG_PATH, prog);
}

bool has_postmaster_pid(const char *datadir) {
  char path[DBSETUP_PATH_MAX];
  const int n = kb_snprintf(path, sizeof path, "%s%cpostmaster.pid", datadir, '/');
  return n >= 0 && static_cast<size_t>(n) < sizeof path && kb_access(path, F_OK) == 0;
}

}  // namespace

namespace {

// The socket directory of the server this run started, with the client
// authentication file the server reads in place of the cluster's own.
dbsetup::RunDir g_server_dir;

// The server's only way in while the tool needs it: the cluster superuser
// with its password, over the Unix socket in the run's own directory.
bool prepare_server_dir(spawn_user_context_t *user) {
  const uid_t uid = user && user->pw ? user->pw->pw_uid : static_cast<uid_t>(-1);
  const gid_t gid = user && user->pw ? user->pw->pw_gid : static_cast<gid_t>(-1);
  const std::string hba = std::string("local\tall\t") + dbsetup_superuser() + "\tmd5\n";
  if (g_server_dir.create("pemodbsetup") && g_server_dir.add_file("pg_hba.conf", hba.data(), hba.size(), uid, gid) &&
      g_server_dir.give_to(uid, gid))
    return true;
  msg_print(0, SEV_ERROR, MSG_STDERR, "Unable to create the server's socket directory: %s\n", ARG_ERRTEXT,
            kb_strerror(errno));
  g_server_dir.remove();
  return false;
}

}  // namespace

namespace dbsetup {

const std::string &server_dir(void) { return g_server_dir.path(); }

}  // namespace dbsetup

int dbsetup_start_server(const char *datadir, int port, spawn_user_context_t *user) {
  char prog[DBSETUP_PATH_MAX];
  dbsetup_pg_program("pg_ctl", prog, sizeof prog);
  if (!prepare_server_dir(user)) return -1;
  const std::string log = dbsetup::join(datadir, "db_output.log");
  // The server listens on no TCP address while the tool needs it: whatever
  // holds the port on a loopback address never sees the password.
  const std::string &sock = g_server_dir.path();
  char portarg[80 + 2 * DBSETUP_PATH_MAX];
  kb_snprintf(portarg, sizeof portarg, "-p %d -k %s -c listen_addresses='' -c hba_file=%s/pg_hba.conf", port,
              sock.c_str(), sock.c_str());
  std::string data = datadir;
  const char *argv[] = {prog, "-D", data.c_str(), "-l", log.c_str(), "-w", "-t 240", "-o", portarg, "start", nullptr};
  if (dbsetup_run_program(const_cast<char *const *>(argv), nullptr, user, "/") < 0) {
    binary_failed(prog);
    // pg_ctl gives up waiting after its time limit while the server may
    // still come up: a server that left its pid file is stopped again.
    if (has_postmaster_pid(datadir)) dbsetup_stop_server(datadir, user);
    g_server_dir.remove();
    return -1;
  }
  return 0;
}

namespace {

// pg_ctl restart starts a stopped server with the options of its last start,
// kept in postmaster.opts: the options this run added (its socket
// directory, removed again, and no TCP address) are cut off, leaving what a
// start without options records.
void forget_start_options(const char *datadir) {
  const std::string path = dbsetup::join(datadir, "postmaster.opts");
  struct stat st;
  FILE *in = path.empty() ? nullptr : dbsetup::open_for_reading(dbsetup::local(path), &st);
  if (!in) return;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  kb_fclose(in);
  const size_t cut = text.find(" \"-p\"");
  if (cut == std::string::npos) return;
  text.erase(cut);
  text += "\n";
  KBSafeFile out;
  if (!out.create(dbsetup::local(dbsetup::join(datadir, "postmaster_tmp.opts")), st.st_mode & 0777, st.st_uid,
                  st.st_gid) ||
      !out.write(text.data(), text.size()) || !out.commit(dbsetup::local(path)))
    DPRINTF(1, "Unable to rewrite %s: %s\n", path.c_str(), kb_strerror(errno));
}

}  // namespace

int dbsetup_stop_server(const char *datadir, spawn_user_context_t *user) {
  if (!has_postmaster_pid(datadir)) {
    g_server_dir.remove();
    return 0;
  }
  char prog[DBSETUP_PATH_MAX];
  dbsetup_pg_program("pg_ctl", prog, sizeof prog);
  std::string data = datadir;
  const char *argv[] = {prog, "-D", data.c_str(), "stop", nullptr};
  if (dbsetup_run_program(const_cast<char *const *>(argv), nullptr, user, "/") < 0) {
    binary_failed(prog);
    return -1;
  }
  if (!g_server_dir.path().empty()) forget_start_options(datadir);
  g_server_dir.remove();
  return 0;
}

void dbsetup_odbc_error(short handle_type, void *handle, short record) {
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR text[4096];
  SQLSMALLINT len = 0;
  memset(state, 0, sizeof state);
  memset(text, 0, sizeof text);
  if (handle) SQLGetDiagRec(handle_type, handle, record, state, &native, text, sizeof text, &len);
  msg_print(107571, SEV_ERROR, MSG_STDERR, "ODBC Error:%s:%d:%s\n", ARG_TEXT, reinterpret_cast<char *>(state), ARG_INT,
            msgarg_int(static_cast<int>(native)), ARG_TEXT, reinterpret_cast<char *>(text));
}

namespace {

// Appends to a bounded buffer; false once the text does not fit.
class Bounded {
 public:
  Bounded(char *buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
  bool add(const char *text) {
    const size_t n = strlen(text);
    if (!ok_ || len_ + n >= size_) return ok_ = false;
    memcpy(buf_ + len_, text, n + 1);
    len_ += n;
    return true;
  }
  bool add(char c) {
    const char text[2] = {c, '\0'};
    return add(text);
  }
  bool ok() const { return ok_; }

 private:
  char *buf_;
  size_t size_;
  size_t len_ = 0;
  bool ok_ = true;
};

}  // namespace

int dbsetup_connection_string(const char *server_name, int port, char *buf, size_t size) {
  char driver[DBSETUP_PATH_MAX];
  dbsetup_odbc_driver(driver, sizeof driver);
  char server[256];
  kb_strlcpy(server, server_name, sizeof server);
  Bounded out(buf, size);
  out.add("Driver=");
  out.add(driver);
  out.add(";Servername=");
  out.add(server);
  out.add(";Database=");
  out.add(DBSETUP_MAINT_DATABASE);
  out.add(";Port=");
  out.add(msgarg_int(port));
  out.add(";Uid=");
  out.add(dbsetup_superuser());
  out.add(";CommLog=0;Debug=0");
  // Braces keep every character of the password inside the value; a "}" in
  // it is doubled.
  out.add(";Pwd={");
  for (const char *p = g_dbsetup.password; *p; p++) {
    out.add(*p);
    if (*p == '}') out.add('}');
  }
  out.add('}');
  if (!out.ok() || driver[0] == '\0' || strlen(server_name) >= sizeof server) {
    OPENSSL_cleanse(buf, size);
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

namespace {

// The three ODBC handles of one call, released in order on every way out.
struct OdbcHandles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ~OdbcHandles() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    drop_connection();
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  void drop_connection() {
    if (dbc == SQL_NULL_HDBC) return;
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    dbc = SQL_NULL_HDBC;
  }
};

bool succeeded(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// Seconds one connection attempt may take.
constexpr SQLULEN kLoginTimeout = 5;

// Connects with up to six attempts; the first at once (pg_ctl has waited for
// the server), two seconds before each further one. 0 or -1.
int connect_with_retries(OdbcHandles &h, char *connstr) {
  SQLCHAR completed[1024];
  SQLSMALLINT completed_len = 0;
  for (int attempt = 1; attempt <= 6; attempt++) {
    if (attempt > 1) kb_sleep_ms(2000);
    if (SQLAllocHandle(SQL_HANDLE_DBC, h.env, &h.dbc) == SQL_ERROR) {
      msg_print(107566, SEV_ERROR, MSG_STDERR, "Unable to allocate ODBC connection handle\n");
      dbsetup_odbc_error(SQL_HANDLE_DBC, h.dbc, 1);
      return -1;
    }
    DPRINTF(1, "Allocated ODBC connection handle\n");
    SQLSetConnectAttr(h.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeout), 0);
    const SQLRETURN r = SQLDriverConnect(h.dbc, nullptr, reinterpret_cast<SQLCHAR *>(connstr), SQL_NTS, completed,
                                         sizeof completed, &completed_len, SQL_DRIVER_NOPROMPT);
    OPENSSL_cleanse(completed, sizeof completed);
    if (succeeded(r)) {
      DPRINTF(1, "Allocated ODBC connection\n");
      return 0;
    }
    if (attempt == 6 || dbsetup::interrupted()) {
      msg_print(107567, SEV_ERROR, MSG_STDERR, "Unable to allocate ODBC connection\n");
      dbsetup_odbc_error(SQL_HANDLE_DBC, h.dbc, 1);
      return -1;
    }
    if (Debug.load(std::memory_order_relaxed) > 0) {
      DPRINTF(1, "Unable to allocate connection, retrying...\n");
      dbsetup_odbc_error(SQL_HANDLE_DBC, h.dbc, 1);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, h.dbc);
    h.dbc = SQL_NULL_HDBC;
  }
  return -1;
}

// The driver manager and the driver read their settings from an empty,
// private place for the time of the connection: the system's files may turn
// the driver's logs on (Debian's does), which would write a root-owned file
// under a predictable name in the temporary directory.
class PrivateOdbcSettings {
 public:
  PrivateOdbcSettings() {
    save("ODBCSYSINI", sysini_);
    save("ODBCINSTINI", instini_);
    save("ODBCINI", ini_);
    if (!dir_.create("pemodbsetup-odbc")) return;
    setenv("ODBCSYSINI", dir_.path().c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", dir_.file("odbc.ini").c_str(), 1);
    ok_ = true;
  }
  ~PrivateOdbcSettings() {
    restore("ODBCSYSINI", sysini_);
    restore("ODBCINSTINI", instini_);
    restore("ODBCINI", ini_);
  }
  bool ok() const { return ok_; }

 private:
  struct Saved {
    bool set = false;
    std::string value;
  };
  static void save(const char *name, Saved &s) {
    if (const char *v = getenv(name)) {
      s.set = true;
      s.value = v;
    }
  }
  static void restore(const char *name, const Saved &s) {
    if (s.set)
      setenv(name, s.value.c_str(), 1);
    else
      unsetenv(name);
  }
  Saved sysini_, instini_, ini_;
  dbsetup::RunDir dir_;
  bool ok_ = false;
};

// Sends one statement; true on SQL_SUCCESS.
bool exec(SQLHSTMT stmt, const char *sql) {
  return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql)), SQL_NTS) == SQL_SUCCESS;
}

// CREATE ROLE with the password as an SQL string literal (quotes doubled),
// into buf. false when it does not fit.
bool role_statement(char *buf, size_t size) {
  std::string sql = std::string("CREATE ROLE ") + dbsetup_login_role() + " LOGIN ENCRYPTED PASSWORD '";
  for (const char *p = g_dbsetup.password; *p; p++) {
    sql += *p;
    if (*p == '\'') sql += '\'';
  }
  sql += "'";
  const bool fits = sql.size() < size;
  if (fits) memcpy(buf, sql.c_str(), sql.size() + 1);
  OPENSSL_cleanse(sql.data(), sql.size());
  return fits;
}

// Session settings sent before the role statement: no statement text (which
// holds the password) reaches the server's log, and backslashes in the
// literal stay plain characters.
const char *const kQuietSession[] = {
    "SET log_min_error_statement = panic",
    "SET log_statement = 'none'",
    "SET standard_conforming_strings = on",
};

int create_role(SQLHSTMT stmt) {
  for (const char *sql : kQuietSession)
    if (!exec(stmt, sql)) {
      msg_print(107569, SEV_ERROR, MSG_STDERR, "Unable to create user\n");
      dbsetup_odbc_error(SQL_HANDLE_STMT, stmt, 1);
      return -1;
    }
  char sql[4096];
  const bool fits = role_statement(sql, sizeof sql);
  const bool ok = fits && exec(stmt, sql);
  OPENSSL_cleanse(sql, sizeof sql);
  if (!ok) {
    msg_print(107569, SEV_ERROR, MSG_STDERR, "Unable to create user\n");
    if (fits) dbsetup_odbc_error(SQL_HANDLE_STMT, stmt, 1);
    return -1;
  }
  DPRINTF(1, "Created user\n");
  return 0;
}

int create_database(SQLHSTMT stmt) {
  char sql[4096];
  kb_snprintf(sql, sizeof sql, "CREATE DATABASE %s OWNER %s", DBSETUP_DATABASE, dbsetup_superuser());
  if (!exec(stmt, sql)) {
    msg_print(107570, SEV_ERROR, MSG_STDERR, "Unable to create database\n");
    dbsetup_odbc_error(SQL_HANDLE_STMT, stmt, 1);
    return -1;
  }
  DPRINTF(1, "Created database\n");
  return 0;
}

}  // namespace

int dbsetup_create_role_and_db(const char *server, int port) {
  PrivateOdbcSettings settings;
  if (!settings.ok()) {
    msg_print(107564, SEV_ERROR, MSG_STDERR, "Unable to allocate ODBC environment\n");
    return -1;
  }
  OdbcHandles h;
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.env) == SQL_ERROR) {
    msg_print(107564, SEV_ERROR, MSG_STDERR, "Unable to allocate ODBC environment\n");
    dbsetup_odbc_error(SQL_HANDLE_ENV, h.env, 1);
    return -1;
  }
  DPRINTF(1, "Allocated ODBC environment\n");
  if (SQLSetEnvAttr(h.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) == SQL_ERROR) {
    dbsetup_odbc_error(SQL_HANDLE_ENV, h.env, 1);
    msg_print(107565, SEV_ERROR, MSG_STDERR, "Unable to ODBC attribute\n");
    return -1;
  }
  DPRINTF(1, "Set ODBC attribute\n");

  char connstr[4096];
  if (dbsetup_connection_string(server, port, connstr, sizeof connstr) != 0) {
    msg_print(107567, SEV_ERROR, MSG_STDERR, "Unable to allocate ODBC connection\n");
    msg_print(0, SEV_ERROR, MSG_STDERR, "The ODBC connection string does not fit in %s bytes\n", ARG_INT,
              msgarg_int(static_cast<int>(sizeof connstr)));
    return -1;
  }
  const int connected = connect_with_retries(h, connstr);
  OPENSSL_cleanse(connstr, sizeof connstr);
  if (connected != 0) return -1;

  if (SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &h.stmt) == SQL_ERROR) {
    msg_print(107568, SEV_ERROR, MSG_STDERR, "Unable to allocate ODBC statement\n");
    dbsetup_odbc_error(SQL_HANDLE_DBC, h.dbc, 1);
    return -1;
  }
  if (create_role(h.stmt) != 0) return -1;
  return create_database(h.stmt);
}
