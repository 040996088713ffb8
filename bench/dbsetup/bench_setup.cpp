// One whole set-up of a cluster: pemodbsetup against a shell script that does
// the same with initdb, sed, openssl, pg_ctl and psql. Both run as root on
// Debian's PostgreSQL 15 in a private mount namespace (a tmpfs over
// /run/postgresql for the server's socket), each on a fresh installation root
// and a free port; the two sides alternate within each repetition (a paired
// ratio). Only the run itself is timed, not the making of the root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ratio.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kPgBin = "/usr/lib/postgresql/15/bin";
constexpr const char *kDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A fresh installation root with the product's PostgreSQL tree.
struct Root {
  std::string dir;
  Root() {
    char templ[] = "/tmp/dbsetup-bench.XXXXXX";
    dir = mkdtemp(templ);
    chmod(dir.c_str(), 0755);
    const std::string tree = dir + "/inst/monitoring/postgres/16";
    fs::create_directories(dir + "/inst/bin");
    fs::create_directories(tree + "/odbc");
    fs::copy_file(PEMODBSETUP_PATH, dir + "/inst/bin/pemodbsetup");
    fs::create_symlink(kPgBin, tree + "/bin");
    fs::create_symlink("/usr/lib/postgresql/15/lib", tree + "/lib");
    fs::create_symlink(kDriver, tree + "/odbc/psqlodbcw.so");
    fs::create_directories(dir + "/odbcsys");
    std::ofstream(dir + "/odbcsys/odbcinst.ini") << "";
    for (const char *d : {"/inst", "/inst/bin", "/inst/monitoring", "/inst/monitoring/postgres",
                          "/inst/monitoring/postgres/16", "/inst/monitoring/postgres/16/odbc"})
      chmod((dir + d).c_str(), 0755);
  }
  ~Root() { fs::remove_all(dir); }
};

// Runs the shell command in a private mount namespace; its exit status and,
// in seconds, how long it took.
int run_private(const std::string &command, const std::string &odbcsys, double *seconds) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(120);
    const char *run = access("/run/postgresql", F_OK) == 0 ? "/run/postgresql" : "/run";
    if (mount("tmpfs", run, "tmpfs", 0, "mode=0755") != 0) _exit(121);
    mkdir("/run/postgresql", 02775);
    const struct passwd *pw = getpwnam("postgres");
    if (!pw || chown("/run/postgresql", pw->pw_uid, pw->pw_gid) != 0) _exit(122);
    setenv("ODBCSYSINI", odbcsys.c_str(), 1);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(123);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The same set-up done by hand.
const char *const kScript = R"SH(
set -e
db=$1; port=$2; bin=/usr/lib/postgresql/15/bin; data=$db/pgdata; pw=$db.pw
mkdir -p "$db"; chown postgres:postgres "$db"; chmod 700 "$db"
(umask 077; echo mintcove >"$pw"); chown postgres "$pw"
su postgres -s /bin/sh -c "$bin/initdb -E SQL_ASCII --no-locale -U pemouser -A md5 --pwfile=$pw $data" >/dev/null
rm -f "$pw"
sed -i '/# TYPE/,$d' "$data/pg_hba.conf"
printf 'host\tall\t\tpemouser\t\t127.0.0.1/32\tmd5\nhostssl\tpemo\tpemoreaduser\tall\t\tmd5\n' >>"$data/pg_hba.conf"
sed -i -e "s/^#listen_addresses.*/listen_addresses = '127.0.0.1,::1'/" -e "s/^#*port = .*/port = $port/" \
  -e 's/^#ssl = off/ssl = on/' -e 's/^#logging_collector.*/logging_collector = on/' "$data/postgresql.conf"
openssl req -x509 -newkey rsa:2048 -sha512 -nodes -subj /CN=pemodb -days 3650 \
  -keyout "$data/server.key" -out "$data/server.crt" 2>/dev/null
chown postgres:postgres "$data/server.key" "$data/server.crt"; chmod 600 "$data/server.key" "$data/server.crt"
su postgres -s /bin/sh -c "$bin/pg_ctl -D $data -l $data/db_output.log -w -t 240 -o '-p $port' start" >/dev/null
PGPASSWORD=mintcove $bin/psql -X -q -h 127.0.0.1 -p "$port" -U pemouser -d postgres \
  -c "CREATE ROLE pemoreaduser LOGIN ENCRYPTED PASSWORD 'mintcove'" -c "CREATE DATABASE pemo OWNER pemouser"
su postgres -s /bin/sh -c "$bin/pg_ctl -D $data stop" >/dev/null
(umask 077; printf 'mintcove' | head -c 49 | base64 -w0 >"$data/pemodb.conf")
)SH";

bool usable() {
  return geteuid() == 0 && access((std::string(kPgBin) + "/initdb").c_str(), X_OK) == 0 &&
         getpwnam("postgres") != nullptr;
}

// n set-ups of one side, each on a fresh root; the seconds of the runs, 0
// when one failed (the pair then drops the repetition).
double run_setups(std::uint64_t n, bool tool) {
  if (!usable()) {
    std::fprintf(stderr, "dbsetup bench: needs root and Debian's PostgreSQL 15\n");
    return 0;
  }
  double total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Root root;
    std::string cmd;
    if (tool) {
      cmd =
          root.dir + "/inst/bin/pemodbsetup -n " + std::to_string(free_port()) + " " + root.dir + "/db >/dev/null 2>&1";
    } else {
      const std::string script = root.dir + "/setup.sh";
      std::ofstream(script) << kScript;
      cmd = "sh " + script + " " + root.dir + "/db " + std::to_string(free_port()) + " >/dev/null 2>&1";
    }
    double seconds = 0;
    if (run_private(cmd, root.dir + "/odbcsys", &seconds) != 0) {
      std::fprintf(stderr, "dbsetup bench: %s failed\n", tool ? "pemodbsetup" : "the script");
      return 0;
    }
    total += seconds;
  }
  return total;
}

const int kSetupPair = benchratio::pair({
    "pemodbsetup set-up / shell script",
    "<= 1.2",
    [](std::uint64_t n) { return run_setups(n, true); },
    [](std::uint64_t n) { return run_setups(n, false); },
    false,
    0.02,
});

}  // namespace
