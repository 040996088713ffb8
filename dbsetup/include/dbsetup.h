// pemodbsetup: creates, configures and upgrades the PostgreSQL cluster of the
// pemo web user interface.
//
// The operations keep the tool's result convention: 0 on success and -1 (or
// another non-zero value) on failure, except dbsetup_make_db_dir and
// dbsetup_generate_password, which return 1 on success and 0 on failure.
// Every file the tool writes into a data directory (a directory the database
// account can write) is created under a temporary name that nobody else can
// have prepared (O_EXCL|O_NOFOLLOW, final mode at creation), owned through its
// descriptor, written with every result checked, and renamed over its target;
// a failure leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct spawn_user_context_t;

// ---- Tool state ----------------------------------------------------------------

constexpr size_t DBSETUP_PATH_MAX = 12288;
constexpr size_t DBSETUP_USER_MAX = 32;
constexpr size_t DBSETUP_PASSWORD_SIZE = 49;  // 48 characters and zero bytes after

// Process-wide state of one run: set by the start-up, read by the steps.
struct dbsetup_state {
  char user[DBSETUP_USER_MAX + 1];       // the database account
  char password[DBSETUP_PASSWORD_SIZE];  // bytes after the text are zero
  char install_root[DBSETUP_PATH_MAX];   // parent of the program's bin directory
  uid_t owner_uid;                       // owner of the last pg_hba.conf read
  gid_t owner_gid;
};
extern dbsetup_state g_dbsetup;

// Clears user, password and recorded owner (the password bytes are wiped).
void dbsetup_state_clear(void);

// The default password stored when neither -P nor -g is given (a build
// setting, DBSETUP_DEFAULT_PASSWORD).
const char *dbsetup_default_password(void);

// Fixed names of the product's PostgreSQL set-up.
const char *dbsetup_superuser(void);                        // cluster superuser, initdb -U and ODBC user
const char *dbsetup_login_role(void);                       // the application's login role
constexpr const char *DBSETUP_DEFAULT_USER = "postgres";    // default database account
constexpr const char *DBSETUP_DATABASE = "pemo";            // the application database
constexpr const char *DBSETUP_MAINT_DATABASE = "postgres";  // connected to for CREATE ...
constexpr const char *DBSETUP_SERVER_CONF = "postgresql.conf";
constexpr const char *DBSETUP_SERVER_CONF_TMP = "postgresql_tmp.conf";
constexpr const char *DBSETUP_PWFILE_NAME = "postgresql";  // initdb's password file
constexpr const char *DBSETUP_UPGRADE_WORKDIR = "/opt/trwaquelt/logs/";
// The PostgreSQL tree below the installation root.
constexpr const char *DBSETUP_PG_TREE = "monitoring/postgres/16";

// Paths below the installation root of the state (bounded; empty text when
// the result would not fit).
const char *dbsetup_pg_program(const char *name, char *buf, size_t size);  // <tree>/bin/name
const char *dbsetup_odbc_driver(char *buf, size_t size);                   // <tree>/odbc/psqlodbcw.so
const char *dbsetup_tool_bin_dir(char *buf, size_t size);                  // <root>/bin

// Runs a PostgreSQL program as the user and waits for it. stdfds: the child's
// 0, 1, 2, or NULL to keep the tool's own. 0 when it exited with status 0,
// else -1 (not started, non-zero exit, killed by a signal).
int dbsetup_run_program(char *const argv[], const int *stdfds, spawn_user_context_t *user, const char *workdir);

// ---- Entry, options and modes ---------------------------------------------------

// The whole program: start-up, options, checks, one mode. 0 or -1.
int dbsetup_main(int argc, char **argv);
void dbsetup_usage(void);

// ---- Cluster creation and configuration files ----------------------------------

int dbsetup_make_db_dir(const char *dir, const char *user);  // 1 / 0
int dbsetup_run_initdb(const char *datadir, spawn_user_context_t *user);
int dbsetup_configure(const char *datadir, int port);
int dbsetup_write_pg_hba(const char *datadir, int trust);
int dbsetup_write_server_conf(const char *datadir, int port);
int dbsetup_create_certificates(const char *datadir);

// ---- Server start and stop, roles and database over ODBC -------------------------

// The server runs, while the tool needs it, on the port with no TCP address:
// its Unix socket lies in a directory of the run that only root and the
// database account can use, and a client authentication file there admits
// the cluster superuser alone. The stop removes that directory again.
int dbsetup_start_server(const char *datadir, int port, spawn_user_context_t *user);
int dbsetup_stop_server(const char *datadir, spawn_user_context_t *user);
// Connects as the cluster superuser to `server` (the started server's socket
// directory, or a host name) and creates the login role and the database.
int dbsetup_create_role_and_db(const char *server, int port);
// Prints the diagnostic record `record` of the handle (message 107571).
void dbsetup_odbc_error(short handle_type, void *handle, short record);

// The ODBC connection string for the server, the port and the state's
// password into buf; 0, or -1 when it does not fit (the buffer then holds no
// usable string).
int dbsetup_connection_string(const char *server, int port, char *buf, size_t size);

// ---- Upgrade -----------------------------------------------------------------------

int dbsetup_upgrade(const char *olddir, const char *newdir, const char *oldbin, const char *newbin, int oldport,
                    int newport, int check, int init, int backup, spawn_user_context_t *user);
int dbsetup_run_pg_upgrade(const char *srcdata, const char *newdata, const char *oldbin, const char *newbin,
                           int oldport, int newport, int check, spawn_user_context_t *user);

// ---- Stored password -----------------------------------------------------------------

int dbsetup_generate_password(char *buf, size_t size);  // 1 / 0
char *dbsetup_to_hex(const unsigned char *bytes, size_t count);
int dbsetup_write_password_file(const char *datadir);
void base64encode(const unsigned char *bytes, char **out, size_t count, size_t *size);
// Reads the first word of the file (at most 48 characters) into the state's
// password. 0, or -1 after message 107546.
int dbsetup_read_password_file(const char *path);
