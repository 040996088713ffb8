// Server start and stop with pg_ctl; the login role and the database over
// ODBC (unixODBC with the PostgreSQL driver of the product's tree).
#include <sql.h>
#include <sqlext.h>

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"

namespace {

void binary_failed(const char *prog) {
  msg_print(107558, 3, MSG_STDERR, "The binary '%s' did not launch or complete successfully\n",
            ARG_PATH, prog);
}

bool has_postmaster_pid(const char *datadir) {
  char path[DBSETUP_PATH_MAX];
  const int n = kb_snprintf(path, sizeof path, "%s%cpostmaster.pid", datadir, '/');
  return n >= 0 && static_cast<size_t>(n) < sizeof path && kb_access(path, F_OK) == 0;
}

}  // namespace

int dbsetup_start_server(const char *datadir, int port, spawn_user_context_t *user) {
  char prog[DBSETUP_PATH_MAX];
  dbsetup_pg_program("pg_ctl", prog, sizeof prog);
  const std::string log = dbsetup::join(datadir, "db_output.log");
  char portarg[80];
  kb_snprintf(portarg, sizeof portarg, "-p %d", port);
  std::string data = datadir;
  const char *argv[] = {prog, "-D", data.c_str(), "-l", log.c_str(), "-w", "-t 240",
                        "-o", portarg, "start", nullptr};
  if (dbsetup_run_program(const_cast<char *const *>(argv), nullptr, user, "/") < 0) {
    binary_failed(prog);
    // pg_ctl gives up waiting after its time limit while the server may
    // still come up: a server that left its pid file is stopped again.
    if (has_postmaster_pid(datadir)) dbsetup_stop_server(datadir, user);
    return -1;
  }
  return 0;
}

int dbsetup_stop_server(const char *datadir, spawn_user_context_t *user) {
  if (!has_postmaster_pid(datadir)) return 0;
  char prog[DBSETUP_PATH_MAX];
  dbsetup_pg_program("pg_ctl", prog, sizeof prog);
  std::string data = datadir;
  const char *argv[] = {prog, "-D", data.c_str(), "stop", nullptr};
  if (dbsetup_run_program(const_cast<char *const *>(argv), nullptr, user, "/") < 0) {
    binary_failed(prog);
    return -1;
  }
  return 0;
}

void dbsetup_odbc_error(short handle_type, void *handle, short record) {
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR text[4096];
  SQLSMALLINT len = 0;
  memset(state, 0, sizeof state);
  memset(text, 0, sizeof text);
  if (handle)
    SQLGetDiagRec(handle_type, handle, record, state, &native, text, sizeof text, &len);
  msg_print(107571, 3, MSG_STDERR, "ODBC Error:%s:%d:%s\n", ARG_TEXT,
            reinterpret_cast<char *>(state), ARG_INT, msgarg_int(static_cast<int>(native)),
            ARG_TEXT, reinterpret_cast<char *>(text));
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

int dbsetup_connection_string(int port, char *buf, size_t size) {
  char driver[DBSETUP_PATH_MAX];
  dbsetup_odbc_driver(driver, sizeof driver);
  char server[256];
  kb_strlcpy(server, "localhost", sizeof server);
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
  // The driver's own communication and debug logs (switched on for every
  // program by Debian's odbcinst.ini) would record the role statement.
  out.add(";CommLog=0;Debug=0");
  // Braces keep every character of the password inside the value; a "}" in
  // it is doubled.
  out.add(";Pwd={");
  for (const char *p = g_dbsetup.password; *p; p++) {
    out.add(*p);
    if (*p == '}') out.add('}');
  }
  out.add('}');
  if (!out.ok() || driver[0] == '\0') {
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

// Connects with up to six attempts, two seconds before each. 0 or -1.
int connect_with_retries(OdbcHandles &h, char *connstr) {
  SQLCHAR completed[1024];
  SQLSMALLINT completed_len = 0;
  for (int attempt = 1; attempt <= 6; attempt++) {
    kb_sleep_ms(2000);
    if (SQLAllocHandle(SQL_HANDLE_DBC, h.env, &h.dbc) == SQL_ERROR) {
      msg_print(107566, 3, MSG_STDERR, "Unable to allocate ODBC connection handle\n");
      dbsetup_odbc_error(SQL_HANDLE_DBC, h.dbc, 1);
      return -1;
    }
    DPRINTF(1, "Allocated ODBC connection handle\n");
    const SQLRETURN r =
        SQLDriverConnect(h.dbc, nullptr, reinterpret_cast<SQLCHAR *>(connstr), SQL_NTS, completed,
                         sizeof completed, &completed_len, SQL_DRIVER_NOPROMPT);
    OPENSSL_cleanse(completed, sizeof completed);
    if (succeeded(r)) {
      DPRINTF(1, "Allocated ODBC connection\n");
      return 0;
    }
    if (attempt == 6) {
      msg_print(107567, 3, MSG_STDERR, "Unable to allocate ODBC connection\n");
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

// Sends one statement; true on SQL_SUCCESS.
bool exec(SQLHSTMT stmt, const char *sql) {
  return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql)), SQL_NTS) ==
         SQL_SUCCESS;
}

// CREATE ROLE with the password as an SQL string literal (quotes doubled),
// into buf. false when it does not fit.
bool role_statement(char *buf, size_t size) {
  std::string sql = std::string("CREATE ROLE ") + dbsetup_login_role() +
                    " LOGIN ENCRYPTED PASSWORD '";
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
      msg_print(107569, 3, MSG_STDERR, "Unable to create user\n");
      dbsetup_odbc_error(SQL_HANDLE_STMT, stmt, 1);
      return -1;
    }
  char sql[4096];
  const bool fits = role_statement(sql, sizeof sql);
  const bool ok = fits && exec(stmt, sql);
  OPENSSL_cleanse(sql, sizeof sql);
  if (!ok) {
    msg_print(107569, 3, MSG_STDERR, "Unable to create user\n");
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
    msg_print(107570, 3, MSG_STDERR, "Unable to create database\n");
    dbsetup_odbc_error(SQL_HANDLE_STMT, stmt, 1);
    return -1;
  }
  DPRINTF(1, "Created database\n");
  return 0;
}

}  // namespace

int dbsetup_create_role_and_db(int port) {
  OdbcHandles h;
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.env) == SQL_ERROR) {
    msg_print(107564, 3, MSG_STDERR, "Unable to allocate ODBC environment\n");
    dbsetup_odbc_error(SQL_HANDLE_ENV, h.env, 1);
    return -1;
  }
  DPRINTF(1, "Allocated ODBC environment\n");
  if (SQLSetEnvAttr(h.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) ==
      SQL_ERROR) {
    dbsetup_odbc_error(SQL_HANDLE_ENV, h.env, 1);
    msg_print(107565, 3, MSG_STDERR, "Unable to ODBC attribute\n");
    return -1;
  }
  DPRINTF(1, "Set ODBC attribute\n");

  char connstr[4096];
  if (dbsetup_connection_string(port, connstr, sizeof connstr) != 0) {
    msg_print(107567, 3, MSG_STDERR, "Unable to allocate ODBC connection\n");
    msg_print(0, 3, MSG_STDERR, "The ODBC connection string does not fit in %s bytes\n", ARG_INT,
              msgarg_int(static_cast<int>(sizeof connstr)));
    return -1;
  }
  const int connected = connect_with_retries(h, connstr);
  OPENSSL_cleanse(connstr, sizeof connstr);
  if (connected != 0) return -1;

  if (SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &h.stmt) == SQL_ERROR) {
    msg_print(107568, 3, MSG_STDERR, "Unable to allocate ODBC statement\n");
    dbsetup_odbc_error(SQL_HANDLE_DBC, h.dbc, 1);
    return -1;
  }
  if (create_role(h.stmt) != 0) return -1;
  return create_database(h.stmt);
}
