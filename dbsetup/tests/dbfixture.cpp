#include "dbfixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using testsupport::RunResult;

namespace dbtest {

namespace {

// Looks the account up once and remembers a miss too. getpwnam returns storage that later lookups
// may overwrite, so the entry is copied and pw_name and pw_dir are pointed at strings kept here.
// The other string members still point into the library's storage and should not be used.
const struct passwd *postgres_pw() {
  static struct passwd pw;
  static std::string name, dir;
  static bool looked = false, found = false;
  if (!looked) {
    looked = true;
    if (struct passwd *p = getpwnam("postgres")) {
      pw = *p;
      name = p->pw_name;
      dir = p->pw_dir;
      pw.pw_name = name.data();
      pw.pw_dir = dir.data();
      found = true;
    }
  }
  return found ? &pw : nullptr;
}

void must(bool ok, const std::string &what) {
  if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

// The recording stand-in of one PostgreSQL program.
std::string stand_in_script(const std::string &rec, const std::string &name) {
  // The block is logged before any marker is looked at, so a run that hangs or fails is still
  // recorded. The markers then act in the order .sleep, .then, .exit. For a directory given with
  // -d or -D the option becomes part of the key: "-D /x" yields "trust-D", "map-D" and "owner-D",
  // which tells the old and new cluster of one pg_upgrade call apart.
  return "#!/bin/sh\n"
         "log=" +
         rec + "/" + name +
         ".log\n"
         "{\n"
         "  echo \"user=$(id -un)\"\n"
         "  echo \"cwd=$(pwd)\"\n"
         "  echo \"ld=$LD_LIBRARY_PATH\"\n"
         "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
         "  for a in \"$@\"; do case \"$a\" in --pwfile=*) f=${a#--pwfile=};\n"
         "    echo \"pwfile=$(cat \"$f\")\"; echo \"pwstat=$(stat -c '%a %U' \"$f\")\";; esac; done\n"
         "  prev=\n"
         "  for a in \"$@\"; do case \"$prev\" in -d|-D)\n"
         "    echo \"trust$prev=$(grep -c '^local.*peer map=pemodbsetup$' \"$a/pg_hba.conf\" 2>/dev/null)\"\n"
         "    echo \"map$prev=$(grep '^pemodbsetup' \"$a/pg_ident.conf\" 2>/dev/null)\"\n"
         "    echo \"owner$prev=$(stat -c '%U %a' \"$a\" \"$a/pg_hba.conf\" 2>/dev/null | tr '\\n' ' ')\";; esac; "
         "prev=$a; done\n"
         "  echo ----\n"
         "} >>\"$log\"\n"
         "[ -f " +
         rec + "/" + name + ".sleep ] && { echo $PPID >" + rec + "/" + name +
         ".started; exec sleep 60; }\n"
         "[ -f " +
         rec + "/" + name + ".then ] && . " + rec + "/" + name +
         ".then\n"
         "[ -f " +
         rec + "/" + name + ".exit ] && exit $(cat " + rec + "/" + name +
         ".exit)\n"
         "exit 0\n";
}

}  // namespace

bool have_postgres() {
  return postgres_pw() && access((std::string(kPgBin) + "/initdb").c_str(), X_OK) == 0 &&
         access((std::string(kPgBin) + "/pg_upgrade").c_str(), X_OK) == 0 && access(kDriver, R_OK) == 0;
}

// Without the account both give 0, which is root's id, so have_postgres has to be checked before
// the value means anything.
uid_t postgres_uid() { return postgres_pw() ? postgres_pw()->pw_uid : 0; }
gid_t postgres_gid() { return postgres_pw() ? postgres_pw()->pw_gid : 0; }

bool have_ipv6_loopback() {
  const int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  // The port stays 0 and the kernel picks one, so a port in use elsewhere cannot make the address
  // look unusable.
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  const bool ok = bind(s, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
  close(s);
  return ok;
}

int free_port() {
  for (int tries = 0; tries < 50; tries++) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      close(s);
      continue;
    }
    const int port = ntohs(a.sin_port);
    close(s);
    // The server also listens on ::1: the port must be free there too.
    const int s6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free6 = s6 < 0 || bind(s6, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
    if (s6 >= 0) close(s6);
    if (free6 && port != 5432) return port;
  }
  throw std::runtime_error("no free port");
}

Installation::Installation(const std::vector<std::string> &stand_ins) {
  must(chmod(tmp().c_str(), 0755) == 0, "chmod tmp");
  const std::string tree = root() + "/monitoring/postgres/16";
  fs::create_directories(root() + "/bin");
  fs::create_directories(tree + "/odbc");
  fs::copy_file(PEMODBSETUP_PATH, tool());
  fs::create_symlink(kPgLib, tree + "/lib");
  fs::create_symlink(kDriver, tree + "/odbc/psqlodbcw.so");
  const std::string rec = tmp() + "/rec";
  fs::create_directories(rec);
  must(chmod(rec.c_str(), 0777) == 0, "chmod rec");
  if (stand_ins.empty()) {
    fs::create_symlink(kPgBin, tree + "/bin");
  } else {
    fs::create_directories(tree + "/bin");
    for (const auto &entry : fs::directory_iterator(kPgBin))
      fs::create_symlink(entry.path(), tree + "/bin/" + entry.path().filename().string());
    for (const std::string &name : stand_ins) {
      // The link has to go first: opening it for writing would follow it to the system's own
      // program.
      fs::remove(tree + "/bin/" + name);
      testsupport::write_file(tree + "/bin/" + name, stand_in_script(rec, name), 0755);
      testsupport::write_file(rec + "/" + name + ".log", "", 0666);
      // The umask can cut a mode given at creation, and the script may run as the database
      // account, which must be able to append here.
      must(chmod((rec + "/" + name + ".log").c_str(), 0666) == 0, "chmod log");
    }
  }
  // The driver reads odbcinst.ini: a copy whose logs stay in this tree.
  const std::string sys = tmp() + "/odbcsys";
  fs::create_directories(sys);
  fs::create_directories(tmp() + "/odbclog");
  chmod((tmp() + "/odbclog").c_str(), 0777);
  std::string ini;
  if (std::ifstream in("/etc/odbcinst.ini"); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    ini = ss.str();
  }
  std::string out;
  std::istringstream lines(ini);
  // Puts the two log settings right after each section header, so "[A]" is followed by Logdir and
  // CommLog before the section's own lines. Without an /etc/odbcinst.ini the copy is simply empty.
  for (std::string line; std::getline(lines, line);) {
    out += line + "\n";
    if (!line.empty() && line[0] == '[') out += "Logdir=" + tmp() + "/odbclog\nCommLog=1\n";
  }
  testsupport::write_file(sys + "/odbcinst.ini", out);
  testsupport::write_file(sys + "/odbc.ini", "");
  for (const char *dir : {"/inst", "/inst/bin", "/inst/monitoring", "/inst/monitoring/postgres",
                          "/inst/monitoring/postgres/16", "/inst/monitoring/postgres/16/odbc", "/odbcsys"})
    chmod((tmp() + dir).c_str(), 0755);
}

std::string Installation::pg_dir(const std::string &name) const {
  const std::string dir = tmp_ / name;
  fs::create_directories(dir);
  // A failed chown counts as an error for root alone; other users cannot give files away, and the
  // directory then stays theirs.
  must(chown(dir.c_str(), postgres_uid(), postgres_gid()) == 0 || getuid() != 0, "chown");
  chmod(dir.c_str(), 0755);
  return dir;
}

std::vector<std::map<std::string, std::string>> Installation::runs(const std::string &program) const {
  std::vector<std::map<std::string, std::string>> out;
  std::ifstream in(tmp() + "/rec/" + program + ".log");
  std::map<std::string, std::string> cur;
  // A block is stored when its "----" line is reached, so a run still being written is left out.
  // Lines split at the first '=': "arg=--pwfile=/x" gives the key "arg" and the value
  // "--pwfile=/x".
  for (std::string line; std::getline(in, line);) {
    if (line == "----") {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    // The right side of += is evaluated before cur[key] creates the entry, so count is 0 for the
    // first argument and no newline is put in front of it. For other keys the last value wins.
    if (key == "arg")
      cur[key] += (cur.count(key) ? "\n" : "") + value;
    else
      cur[key] = value;
  }
  return out;
}

void Installation::hang(const std::string &program) const {
  testsupport::write_file(tmp() + "/rec/" + program + ".sleep", "", 0644);
}

// Polls every 10 ms, 6000 times, so it gives up with -1 after about a minute. The record is not
// removed afterwards, and a second wait for the same program returns at once with the pid it
// finds.
pid_t Installation::wait_started(const std::string &program) const {
  const std::string path = tmp() + "/rec/" + program + ".started";
  for (int i = 0; i < 6000; i++) {
    const std::string text = info(path).exists ? testsupport::read_file(path) : "";
    // The newline shows that the number is complete; without this test "12" could be read from a
    // half-written "1234".
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    usleep(10000);
  }
  return -1;
}

// The script sources these commands in its own shell, so an exit among them ends the run before
// the status set by fail is looked at.
void Installation::then(const std::string &program, const std::string &commands) const {
  testsupport::write_file(tmp() + "/rec/" + program + ".then", commands, 0644);
}

void Installation::fail(const std::string &program, int status) const {
  testsupport::write_file(tmp() + "/rec/" + program + ".exit", std::to_string(status) + "\n", 0644);
}

std::string Installation::all_logs() const {
  std::string all;
  for (const auto &e : fs::recursive_directory_iterator(tmp())) {
    // is_regular_file follows links, so links need their own test to keep files outside the tree
    // out of the result. Directory order is unspecified: search the returned text, but do not rely
    // on its order.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string p = e.path().string();
    if (p.find("/inst/") != std::string::npos) continue;
    if (p.find(".log") == std::string::npos && p.find("/pg_log/") == std::string::npos &&
        p.find("pg_upgrade_output") == std::string::npos && p.find("/out/") == std::string::npos)
      continue;
    all += testsupport::read_file(p);
  }
  return all;
}

namespace {

// In the child: the private mounts of one run.
bool private_mounts() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Must come before the mounts below: with shared propagation they would also appear in the
  // parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Without a /run/postgresql the tmpfs covers all of /run, so the mkdir below creates the
  // directory inside the private mount and not on the machine. With one, that mkdir fails
  // harmlessly, and chown and chmod act on the root of the new mount.
  const char *run = access("/run/postgresql", F_OK) == 0 ? "/run/postgresql" : "/run";
  if (mount("tmpfs", run, "tmpfs", 0, "mode=0755") != 0) return false;
  mkdir("/run/postgresql", 02775);
  if (chown("/run/postgresql", postgres_uid(), postgres_gid()) != 0) return false;
  chmod("/run/postgresql", 02775);
  mkdir("/opt", 0755);  // an empty mount point when the machine has none
  if (mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) return false;
  if (mkdir("/opt/trwaquelt", 0755) != 0 || mkdir("/opt/trwaquelt/logs", 0755) != 0) return false;
  return chown("/opt/trwaquelt/logs", postgres_uid(), postgres_gid()) == 0;
}

}  // namespace

RunResult run_tool(const Installation &inst, const std::vector<std::string> &args,
                   const std::vector<std::string> &env) {
  RunResult r = testsupport::capture_child([&]() {
    if (getuid() == 0 && !private_mounts()) {
      perror("private mounts");
      return 120;
    }
    setenv("ODBCSYSINI", (inst.tmp() + "/odbcsys").c_str(), 1);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    std::string tool = inst.tool();
    argv.push_back(tool.data());
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execv returns only on failure. The statuses 120 and 121 thus tell a run that never reached
    // the tool from the tool's own exit status.
    execv(tool.c_str(), argv.data());
    perror("execv");
    return 121;
  });
  // The tool's own output is one of the logs a run leaves.
  fs::create_directories(inst.tmp() + "/out");
  static std::atomic<int> n{0};
  testsupport::write_file(inst.tmp() + "/out/run" + std::to_string(++n), r.out + r.err);
  return r;
}

// The command is wrapped in single quotes and must not contain one itself; pg_ctl below uses
// double quotes around its -o value for that reason.
int as_postgres(const std::string &command) {
  const RunResult r = testsupport::run_shell("su postgres -s /bin/sh -c '" + command + "'");
  return r.status;
}

int pg_ctl(const std::string &datadir, const std::string &action, int port) {
  if (action == "start") {
    const std::string sock = fs::path(datadir).parent_path().string() + "/sock";
    fs::create_directories(sock);
    chown(sock.c_str(), postgres_uid(), postgres_gid());
    return as_postgres(std::string(kPgBin) + "/pg_ctl -D " + datadir + " -l " + sock + "/server.log -w -o \"-p " +
                       std::to_string(port) + " -k " + sock + "\" start >/dev/null 2>&1");
  }
  return as_postgres(std::string(kPgBin) + "/pg_ctl -D " + datadir + " -m fast -w " + action + " >/dev/null 2>&1");
}

RunResult psql(const std::string &user, const std::string &password, const std::string &host, int port,
               const std::string &db, const std::string &sslmode, const std::string &sql) {
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: a'b becomes a'\''b. The user, host, database and sslmode are
  // inserted as they are and must hold no quotes or blanks.
  std::string quoted;
  for (char c : password) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  std::string sqlq;
  for (char c : sql) {
    if (c == '\'')
      sqlq += "'\\''";
    else
      sqlq += c;
  }
  return testsupport::run_shell("PGPASSWORD='" + quoted + "' PGCONNECT_TIMEOUT=20 " + kPgBin +
                                "/psql -X -A -t -w 'host=" + host + " port=" + std::to_string(port) + " user=" + user +
                                " dbname=" + db + " sslmode=" + sslmode + "' -c '" + sqlq + "'");
}

std::string base64_decode(const std::string &text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Takes four characters at a time; a shorter rest is dropped, and line breaks would shift the
  // groups. Padding has the value -1 and yields no byte: in "TWE=" the values 19, 22 and 4 give
  // 19*4+1 = 77 'M' and 6*16+1 = 97 'a', and the '=' ends it.
  for (size_t i = 0; i + 3 < text.size() + 0 && i < text.size(); i += 4) {
    const int a = val(text[i]), b = val(text[i + 1]), c = val(text[i + 2]), d = val(text[i + 3]);
    out += static_cast<char>((a << 2) | (b >> 4));
    if (c >= 0) out += static_cast<char>(((b & 0xf) << 4) | (c >> 2));
    if (d >= 0) out += static_cast<char>(((c & 0x3) << 6) | d);
  }
  return out;
}

FileInfo info(const std::string &path) {
  struct stat st;
  // A missing path also reports uid 0 and mode 0, so check exists before reading those as root's.
  if (lstat(path.c_str(), &st) != 0) return {0, 0, 0, false};
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777), true};
}

// Tests compare this text byte for byte, so tabs and line order matter. The trust line stands
// ahead of the host lines because PostgreSQL uses the first line that matches a connection.
std::string hba_block(bool trust) {
  return std::string(
             "# TYPE\tDATABASE\tUSER\t\tADDRESS\t\tMETHOD\n"
             "#local\tall\t\tpemouser\t\t127.0.0.1/32\tmd5\n"
             "# IPv4 local connections:\n") +
         (trust ? "local\tall\t\tall\t\t\t\t\ttrust\n" : "") +
         "host\tall\t\tpemouser\t\t127.0.0.1/32\tmd5\n"
         "host\tall\t\tpemouser\t\tsamehost\tmd5\n"
         "host\treplication\tpemouser\t\t127.0.0.1/32\tmd5\n"
         "host\treplication\tpemouser\t\tsamehost\tmd5\n"
         "hostssl\tpemo\tpemoreaduser\tall\t\tmd5\n"
         "# IPv6 local connections:\n"
         "host\tall\t\tpemouser\t\t::1/128\t\tmd5\n"
         "host\treplication\tpemouser\t\t::1/128\t\tmd5\n"
         "host\tall\t\tpemoreaduser\t::1/128\t\tmd5\n";
}

}  // namespace dbtest
