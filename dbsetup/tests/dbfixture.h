// Test fixtures of pemodbsetup: temporary installation roots with the
// product's PostgreSQL tree made of links to Debian's PostgreSQL 15 (or of
// recording stand-in programs), runs of the real program in a private mount
// namespace, free ports, and psql and pg_ctl as the database account.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport.h"

namespace dbtest {

constexpr const char *kPgBin = "/usr/lib/postgresql/15/bin";
constexpr const char *kPgLib = "/usr/lib/postgresql/15/lib";
constexpr const char *kDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

// Debian's PostgreSQL 15, its ODBC driver and the postgres account exist.
bool have_postgres();
uid_t postgres_uid();
gid_t postgres_gid();

// ::1 can be bound here (some containers have no IPv6 on the loopback).
bool have_ipv6_loopback();

// A TCP port on which nothing listens on 127.0.0.1 or ::1 right now.
int free_port();

// An installation root <tmp>/inst with bin/pemodbsetup (a copy of the built
// program) and monitoring/postgres/16/{bin,lib,odbc}. Programs named in
// `stand_ins` are recording scripts (the rest of bin links to Debian's
// programs); with no stand-ins bin itself is a link. Everything below tmp is
// reachable by the database account.
class Installation {
 public:
  explicit Installation(const std::vector<std::string> &stand_ins = {});
  const std::string &tmp() const { return tmp_.path(); }
  std::string root() const { return tmp_ / "inst"; }
  std::string pgbin() const { return root() + "/monitoring/postgres/16/bin"; }
  std::string tool() const { return root() + "/bin/pemodbsetup"; }
  // A directory below tmp owned by the database account.
  std::string pg_dir(const std::string &name) const;
  // The stand-in's runs so far: each a map of "arg" (argv[1..] joined by
  // "\n"), "user", "cwd", "ld", and for initdb "pwfile"/"pwstat".
  std::vector<std::map<std::string, std::string>> runs(const std::string &program) const;
  // Makes the stand-in record its parent's pid and then sleep for a minute
  // (as the sleep program itself) / waits for that record: the parent's pid.
  void hang(const std::string &program) const;
  pid_t wait_started(const std::string &program) const;
  // Makes the stand-in run the shell commands (as the account it runs as,
  // with its arguments in "$@") before it ends.
  void then(const std::string &program, const std::string &commands) const;
  // Makes the stand-in exit with `status`.
  void fail(const std::string &program, int status = 1) const;
  // Every log the driver, the server and the tool's runs left below tmp.
  std::string all_logs() const;

 private:
  testsupport::TempDir tmp_;
};

// Runs the installed program with `args`. As root it runs in a private mount
// namespace whose /run/postgresql (server sockets) and /opt (for the upgrade
// working directory /opt/trwaquelt/logs/, owned by the database account) are
// fresh tmpfs mounts. The driver's odbcinst.ini is a copy that logs into
// <tmp>/odbclog.
testsupport::RunResult run_tool(const Installation &inst, const std::vector<std::string> &args,
                                const std::vector<std::string> &env = {});

// pg_ctl of Debian as the database account ("start" with the port and a
// socket directory below the data directory's parent, or "stop"). 0 on success.
int pg_ctl(const std::string &datadir, const std::string &action, int port = 0);

// psql over TCP as `user`; the result's out holds the rows (unaligned).
testsupport::RunResult psql(const std::string &user, const std::string &password, const std::string &host, int port,
                            const std::string &db, const std::string &sslmode, const std::string &sql);

// base64 text to bytes.
std::string base64_decode(const std::string &text);

// Owner and mode bits of a path (the link itself for a link).
struct FileInfo {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool exists;
};
FileInfo info(const std::string &path);

// Runs a shell command as the database account; its exit status.
int as_postgres(const std::string &command);

// The product's block of pg_hba.conf as the tool writes it, from its
// "# TYPE" line on; with trust, the old temporary trust line in it.
std::string hba_block(bool trust);

}  // namespace dbtest

#define SKIP_UNLESS_POSTGRES()                                                      \
  do {                                                                              \
    SKIP_UNLESS_ROOT();                                                             \
    if (!::dbtest::have_postgres()) GTEST_SKIP() << "needs Debian's PostgreSQL 15"; \
  } while (0)
