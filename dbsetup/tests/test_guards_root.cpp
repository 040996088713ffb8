// Set-ups as root against what the database account and whatever holds the
// port can do: links and foreign entries at the database directory,
// listeners on the loopback port, signals, parallel runs from one
// installation, and the driver's own log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbfixture.h"
#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"

namespace fs = std::filesystem;
using dbtest::Installation;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// A stand-in of a PostgreSQL server on 127.0.0.1 at the port: "cleartext"
// asks every client for its password in clear text and records what comes
// back; "silent" accepts and never answers. It ends by itself after 90
// seconds, so that a client waiting on it does not wait for ever.
const char *const kListener = R"PY(
import socket, struct, sys
family, where, mode, rec = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
if family == "unix":
    s = socket.socket(socket.AF_UNIX)
    s.bind(where)
else:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(where)))
s.listen(16)
open(rec + ".ready", "w").close()
s.settimeout(90)
held = []
try:
    while True:
        c, _ = s.accept()
        with open(rec, "a") as f:
            f.write("connection\n")
        if mode == "silent":
            held.append(c)
            continue
        c.settimeout(10)
        try:
            data = c.recv(8192)
            if len(data) >= 8 and struct.unpack("!I", data[4:8])[0] == 80877103:
                c.sendall(b"N")
                data = c.recv(8192)
            c.sendall(b"R" + struct.pack("!II", 8, 3))
            answer = c.recv(8192)
            with open(rec, "a") as f:
                f.write("password message %r\n" % answer)
        except Exception:
            pass
        c.close()
except socket.timeout:
    pass
)PY";

// Owns the child process that runs kListener. A script that cannot bind its address makes no ready
// file, so a test has to assert ready() before it relies on the listener. The destructor ends the
// child, so a test that returns early at a failed assertion leaves no process on the port.
class Listener {
 public:
  // For the family "tcp", where is a port number; for "unix" it is the path of the socket. The
  // mode picks the script's behaviour and also names the record file, so listeners of different
  // modes in one directory keep separate records.
  Listener(const std::string &dir, const std::string &family, const std::string &where, const std::string &mode)
      : rec_(dir + "/listener-" + mode + ".rec") {
    // The script has to be on disk before the fork, since the child opens it by its path at once.
    write_file(dir + "/listener.py", kListener);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", (dir + "/listener.py").c_str(), family.c_str(), where.c_str(), mode.c_str(),
             rec_.c_str(), static_cast<char *>(nullptr));
      // Reached only if execlp fails. Leaving by _exit keeps the child from running on as a second
      // copy of the test program, and from running its exit handlers.
      _exit(127);
    }
    // The script makes the ready file after listen(), so from then on connections are queued even
    // before the first accept. The wait is bounded: 1000 turns of 10 ms give up after about ten
    // seconds.
    for (int i = 0; i < 1000 && !dbtest::info(rec_ + ".ready").exists; i++) usleep(10000);
  }
  ~Listener() { stop(); }
  bool ready() const { return dbtest::info(rec_ + ".ready").exists; }
  // The script writes its record file at the first connection, so a file that is not there means
  // that nobody connected and is reported as an empty record.
  std::string record() const { return dbtest::info(rec_).exists ? read_file(rec_) : ""; }
  // May be called twice: a test stops the listener to free the port, and the destructor calls
  // again and finds pid_ at -1. The check also covers a failed fork, where kill(-1, ...) would
  // signal every process that root may signal.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waiting for the child reaps it and makes sure that its sockets are closed, so a server can
    // take the port as soon as stop() returns.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string rec_;
  pid_t pid_ = -1;
};

// Takes a snapshot, so that a test can compare the names before and after a run. The rfind with
// position 0 can match at the start of the name only, which makes it a test for the prefix.
std::set<std::string> driver_logs_in_tmp() {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("psqlodbc_", 0) == 0) out.insert(e.path().string());
  return out;
}

class DbsetupGuardRootTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_POSTGRES(); }
  // Stops a server that is still up when a test ended early. The pid file is the sign of a running
  // server, so directories whose server was stopped in the test are passed over.
  void TearDown() override {
    for (const std::string &data : started_)
      if (dbtest::info(data + "/postmaster.pid").exists) dbtest::pg_ctl(data, "stop");
  }
  // Starts the cluster again and logs in over TCP as the cluster superuser.
  std::string login(const std::string &data, int port, const std::string &password) {
    // Noted before the start, so that TearDown also finds a server that came up although pg_ctl
    // reported a failure.
    started_.push_back(data);
    if (dbtest::pg_ctl(data, "start", port) != 0) return "no start";
    const auto r = dbtest::psql("pemouser", password, "127.0.0.1", port, "pemo", "disable", "select 1");
    // The server is stopped before the result is looked at, so a refused login leaves it no longer
    // running than an accepted one.
    dbtest::pg_ctl(data, "stop");
    // An accepted login gives psql's output, "1\n" for this query, and callers compare with that.
    // The texts for a failed start or login differ from it and show the cause in the assertion's
    // message.
    return r.status == 0 ? r.out : "failed: " + r.err;
  }
  std::vector<std::string> started_;
};

}  // namespace

// Runs each planted entry through a plain set-up and an upgrade, six runs in all. Every one must
// be refused with the same message number, and both the entry and the directory that the links
// name must keep their owner and mode.
TEST_F(DbsetupGuardRootTest, DatabaseDirectoryIsNeverFollowedNorTakenFromAnotherAccount) {
  Installation inst;
  // The operand's parent is the database account's to write, as its home is.
  const std::string home = inst.pg_dir("home");
  const std::string victim = inst.tmp() + "/victim";
  fs::create_directories(victim);
  // Sets the mode apart from the umask, because the checks below compare it with exactly 0755.
  chmod(victim.c_str(), 0755);
  write_file(victim + "/root-file", "root's\n", 0644);
  struct Case {
    const char *name;
    // The command runs as the database account, so the entry belongs to that account and not to
    // root, who runs the test.
    std::string plant;  // run as the database account in home
  } cases[] = {
      {"link to root's directory", "ln -s " + victim + " pemo"},
      {"dangling link", "ln -s " + victim + "/new pemo"},
      {"plain file", "touch pemo && chmod 644 pemo"},
  };
  for (const Case &c : cases) {
    for (const bool upgrade : {false, true}) {
      const std::string operand = home + "/pemo";
      // Clears the entry of the previous run. For a link, remove_all removes the link and not what
      // it names, so victim and its file last through all the runs.
      fs::remove_all(operand);
      ASSERT_EQ(dbtest::as_postgres("cd " + home + " && " + c.plant), 0) << c.name;
      const dbtest::FileInfo before = dbtest::info(operand);
      std::vector<std::string> args = {"-n", std::to_string(dbtest::free_port()), operand};
      if (upgrade) {
        // The upgrade names the operand with -T instead of as the last argument, and gets an old
        // cluster that consists of a PG_VERSION file.
        const std::string old = inst.pg_dir("old/pgdata");
        write_file(old + "/PG_VERSION", "15\n", 0600);
        args = {"-u", "-i",           "-U", "postgres",          "-b", dbtest::kPgBin,
                "-B", dbtest::kPgBin, "-t", inst.tmp() + "/old", "-T", operand};
      }
      const auto r = dbtest::run_tool(inst, args);
      EXPECT_EQ(r.status, 255) << c.name << upgrade;
      EXPECT_NE(r.err.find("107560:"), std::string::npos) << c.name << upgrade << r.err;
      const dbtest::FileInfo after = dbtest::info(operand);
      EXPECT_EQ(after.uid, before.uid) << c.name << upgrade;
      EXPECT_EQ(after.mode, before.mode) << c.name << upgrade;
      // The dangling link names this path. A mkdir or an open for creation that went through the
      // link would make it appear.
      EXPECT_FALSE(dbtest::info(victim + "/new").exists) << c.name << upgrade;
      // A chown or chmod through the first link would land on victim itself, so its owner and mode
      // are checked as well as those of the operand.
      EXPECT_EQ(dbtest::info(victim).uid, 0u) << c.name << upgrade;
      EXPECT_EQ(dbtest::info(victim).mode, 0755u) << c.name << upgrade;
      // The tool keeps its cluster in a pgdata below the operand; one here would mean that it took
      // the link for its directory.
      EXPECT_FALSE(dbtest::info(victim + "/pgdata").exists) << c.name << upgrade;
    }
  }
  // A directory of a third account is not handed to the database account.
  const std::string foreign = home + "/foreign";
  fs::create_directories(foreign);
  // The number has to be neither root's nor the database account's. Giving the directory away
  // works because the test runs as root.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  const auto r = dbtest::run_tool(inst, {"-n", std::to_string(dbtest::free_port()), foreign});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("belongs to another account than root or postgres"), std::string::npos) << r.err;
  EXPECT_EQ(dbtest::info(foreign).uid, 65534u);
  // The mode is the one that create_directories leaves under the usual umask: 0777 without 022 is
  // 0755.
  EXPECT_EQ(dbtest::info(foreign).mode, 0755u);
}

TEST_F(DbsetupGuardRootTest, DataDirectorySwappedForALinkAfterInitdbIsNotWrittenThrough) {
  // initdb runs as the database account, which owns the directory above the
  // new data directory: as initdb ends it puts a link to root's directory
  // there. Nothing root writes afterwards may land in that directory.
  Installation inst({"initdb"});
  const std::string victim = inst.tmp() + "/victim";
  fs::create_directories(victim);
  chmod(victim.c_str(), 0700);
  // The names are those of files in a data directory that a set-up edits or creates, so a write
  // that went through the link would hit one of them. Each text is different from what the tool
  // would write.
  const std::map<std::string, std::string> files = {{"pg_hba.conf", "# TYPE\troot's line\n"},
                                                    {"pg_ident.conf", "root's map\n"},
                                                    {"postgresql.conf", "port = 1\n"},
                                                    {"server.key", "root's key\n"},
                                                    {"db_output.log", "root's log\n"}};
  for (const auto &[name, text] : files) write_file(victim + "/" + name, text, 0600);
  // The empty loop leaves d at the last argument, which is the data directory in initdb's command
  // line. The link gets exactly that name as long as nothing is there yet; in an existing
  // directory ln would put it inside.
  inst.then("initdb", "for d; do :; done; ln -s " + victim + " \"$d\"\n");
  const std::string old = inst.pg_dir("old/pgdata");
  write_file(old + "/PG_VERSION", "15\n", 0600);
  write_file(old + "/pg_hba.conf", "# TYPE\n", 0600);
  write_file(old + "/pg_ident.conf", "", 0600);
  const std::string home = inst.pg_dir("home");
  // A link the account put at a configure-only operand is not followed either.
  ASSERT_EQ(dbtest::as_postgres("ln -s " + victim + " " + home + "/linked"), 0);
  const std::string port = std::to_string(dbtest::free_port());
  struct Case {
    const char *name;
    std::vector<std::string> args;
    // The set-up and the upgrade add /pgdata to their operand, while configure only takes the
    // operand as the data directory itself.
    std::string refused;  // the data directory named in the message
  } cases[] = {
      {"set-up", {"-n", port, home + "/pemo"}, home + "/pemo/pgdata"},
      {"upgrade",
       {"-u", "-i", "-U", "postgres", "-b", dbtest::kPgBin, "-B", dbtest::kPgBin, "-t", inst.tmp() + "/old", "-T",
        home + "/new"},
       home + "/new/pgdata"},
      {"configure only", {"-C", "-n", port, home + "/linked"}, home + "/linked"},
  };
  for (const Case &c : cases) {
    const auto r = dbtest::run_tool(inst, c.args);
    EXPECT_EQ(r.status, 255) << c.name << r.err;
    // Linux answers "Not a directory" when a link is opened with O_NOFOLLOW and O_DIRECTORY
    // together. As victim is a real directory, an open that followed the link would have
    // succeeded.
    EXPECT_NE(r.err.find("Unable to open the data directory " + c.refused + ": Not a directory"), std::string::npos)
        << c.name << r.err;
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(victim)) names.insert(e.path().filename().string());
    // The equal count rules out additional files, and the loop below reads every expected one.
    // Together they show that nothing was added, removed or changed. Checking after each case
    // names the one that wrote.
    EXPECT_EQ(names.size(), files.size()) << c.name;
    for (const auto &[name, text] : files) {
      EXPECT_EQ(read_file(victim + "/" + name), text) << c.name << name;
      EXPECT_EQ(dbtest::info(victim + "/" + name).uid, 0u) << c.name << name;
    }
  }
}

// The listener holds the port before the set-up starts. The set-up must still succeed, and the
// record must be empty: not even a connection is accepted, let alone a password.
TEST_F(DbsetupGuardRootTest, ListenerOnTheLoopbackPortGetsNothing) {
  for (const char *mode : {"cleartext", "silent"}) {
    Installation inst;
    const int port = dbtest::free_port();
    Listener listener(inst.tmp(), "tcp", std::to_string(port), mode);
    ASSERT_TRUE(listener.ready()) << mode;
    const std::string db = inst.tmp() + "/db";
    const auto r = dbtest::run_tool(inst, {"-n", std::to_string(port), db});
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(listener.record(), "") << mode;
    // The port has to be free again, because login() starts the new cluster on the same one. This
    // also shows that the set-up gave the password to its own server and not to the listener.
    listener.stop();
    EXPECT_EQ(login(db + "/pgdata", port, "mintcove"), "1\n") << mode;
  }
}

// The signal arrives when the real server is up but the tool still waits for pg_ctl. The tool then
// has to stop that server itself before it ends with 255.
TEST_F(DbsetupGuardRootTest, SignalDuringSetUpStopsTheServerItStarted) {
  for (const int sig : {SIGTERM, SIGINT}) {
    // pg_ctl of Debian, then (after a start) a wait in which the signal comes.
    Installation inst({"pg_ctl"});
    // The real pg_ctl runs first and its failure is passed on. The last argument is the command:
    // after "start" the script records its parent, the tool, and sleeps; a "stop" returns at once,
    // so the tool can clean up.
    write_file(inst.pgbin() + "/pg_ctl",
               std::string("#!/bin/sh\n") + dbtest::kPgBin + "/pg_ctl \"$@\" || exit $?\n" +
                   "for a in \"$@\"; do last=$a; done\n"
                   "[ \"$last\" = start ] && { echo $PPID >" +
                   inst.tmp() +
                   "/rec/pg_ctl.started; exec sleep 60; }\n"
                   "exit 0\n",
               0755);
    const std::string data = inst.tmp() + "/db/pgdata";
    // The tool starts this server, not login(), so it is noted here for TearDown in case the tool
    // leaves it running.
    started_.push_back(data);
    // run_tool comes back only when the tool has ended, so the signal has to come from a second
    // thread. The check on the pid matters: with 0 or -1 kill would reach a whole group of
    // processes.
    std::thread killer([&]() {
      const pid_t tool = inst.wait_started("pg_ctl");
      if (tool > 0) kill(tool, sig);
    });
    const auto r = dbtest::run_tool(inst, {"-n", std::to_string(dbtest::free_port()), inst.tmp() + "/db"});
    // Joined before any assertion that could leave the body, since destroying a thread that is
    // still joinable ends the program.
    killer.join();
    EXPECT_EQ(r.status, 255) << sig;
    EXPECT_NE(r.err.find("Set-up interrupted by signal " + std::to_string(sig)), std::string::npos) << r.err;
    // The three files tell how far the run got: initdb finished and the cluster stays, the server
    // is down, and the password file of a completed set-up was not written.
    EXPECT_TRUE(dbtest::info(data + "/PG_VERSION").exists) << sig;
    EXPECT_FALSE(dbtest::info(data + "/postmaster.pid").exists) << sig;
    EXPECT_FALSE(dbtest::info(data + "/pemodb.conf").exists) << sig;
  }
}

TEST_F(DbsetupGuardRootTest, SignalDuringInitdbRemovesThePasswordFile) {
  for (const int sig : {SIGTERM, SIGINT}) {
    Installation inst({"initdb"});
    inst.hang("initdb");
    std::thread killer([&]() {
      const pid_t tool = inst.wait_started("initdb");
      if (tool > 0) kill(tool, sig);
    });
    const auto r = dbtest::run_tool(inst, {"-n", std::to_string(dbtest::free_port()), inst.tmp() + "/db"});
    killer.join();
    EXPECT_EQ(r.status, 255) << sig;
    EXPECT_NE(r.err.find("Set-up interrupted by signal " + std::to_string(sig)), std::string::npos) << r.err;
    const auto runs = inst.runs("initdb");
    ASSERT_EQ(runs.size(), 1u) << sig;
    EXPECT_EQ(runs[0].at("pwfile"), "mintcove");
    const std::string arg = runs[0].at("arg");
    const size_t at = arg.find("--pwfile=");
    ASSERT_NE(at, std::string::npos) << arg;
    // Arguments are recorded one to a line. Adding 9 skips the length of "--pwfile=", and the path
    // ends at the next newline, which is there because the data directory follows.
    const std::string pwfile = arg.substr(at + 9, arg.find('\n', at) - at - 9);
    EXPECT_FALSE(dbtest::info(pwfile).exists) << pwfile;
    // Cutting the path at its last slash gives the directory made for the file, which must be gone
    // too.
    EXPECT_FALSE(dbtest::info(pwfile.substr(0, pwfile.rfind('/'))).exists) << pwfile;
  }
}

// The runs share the installation and overlap in time, but each has its own port, password file
// and directory. A password file shared between runs would show as a login that fails.
TEST_F(DbsetupGuardRootTest, ParallelSetUpsKeepTheirOwnPasswords) {
  Installation inst;
  constexpr int kRuns = 4;
  std::vector<int> ports;
  for (int i = 0; i < kRuns; i++) {
    // Nothing listens on a port handed out earlier, so free_port may give the same one again; it
    // is asked until the port is new to the list.
    int port = dbtest::free_port();
    while (std::find(ports.begin(), ports.end(), port) != ports.end()) port = dbtest::free_port();
    ports.push_back(port);
    write_file(inst.tmp() + "/pw" + std::to_string(i), "password-of-run-" + std::to_string(i) + "\n", 0600);
  }
  // Sized in full before the threads start: each writes its own element, so no lock is needed and
  // the vector does not move. An element still at -1 fails the check below.
  std::vector<int> status(kRuns, -1);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; i++)
    runs.emplace_back([&, i]() {
      const std::string n = std::to_string(i);
      status[i] =
          dbtest::run_tool(inst, {"-P", inst.tmp() + "/pw" + n, "-n", std::to_string(ports[i]), inst.tmp() + "/db" + n})
              .status;
    });
  // The threads hold references to locals of this body, so all have to end before it goes on or
  // returns.
  for (std::thread &t : runs) t.join();
  for (int i = 0; i < kRuns; i++) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(status[i], 0) << i;
    EXPECT_EQ(login(inst.tmp() + "/db" + n + "/pgdata", ports[i], "password-of-run-" + n), "1\n") << i;
  }
}

TEST_F(DbsetupGuardRootTest, NoDriverLogAnywhere) {
  // Debian's own driver configuration (its log on, in /tmp), and the
  // fixture's copy that logs into the installation's odbclog.
  for (const bool system_config : {true, false}) {
    Installation inst;
    const std::set<std::string> before = driver_logs_in_tmp();
    std::vector<std::string> env;
    // ODBCSYSINI tells unixODBC in which directory its system configuration lies, so this run
    // reads the machine's own driver settings.
    if (system_config) env.push_back("ODBCSYSINI=/etc");
    const auto r = dbtest::run_tool(inst, {"-n", std::to_string(dbtest::free_port()), inst.tmp() + "/db"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> added;
    // Other programs may log to /tmp at the same time. Only a name that is new and contains the
    // tool's name counts against the run.
    for (const std::string &log : driver_logs_in_tmp())
      if (!before.count(log) && log.find("pemodbsetup") != std::string::npos) added.insert(log);
    // The message is built only if the check fails, when the set has a first element, so begin()
    // is not read on an empty set.
    EXPECT_TRUE(added.empty()) << *added.begin();
    EXPECT_TRUE(fs::is_empty(inst.tmp() + "/odbclog")) << system_config;
  }
}

// The backup copy's owners are given through the copy's open directory: a
// link that the database account puts at the copy's name afterwards hands
// nothing it names to the account.
TEST(DbsetupCopyRootTest, OwnersGoOnlyToTheCopyItself) {
  // Giving files to another account, here and in the function under test, needs root.
  SKIP_UNLESS_ROOT();
  testsupport::TempDir tmp;
  const std::string src = tmp / "old", copy = tmp / "old.9.2", victim = tmp / "victim";
  ASSERT_EQ(0, mkdir(src.c_str(), 0700));
  ASSERT_EQ(0, mkdir((src + "/pgdata").c_str(), 0700));
  write_file(src + "/pgdata/PG_VERSION", "15\n", 0600);
  // The source belongs to a uid other than root's, so an entry that received the source's owner
  // can be told from one left alone.
  for (const std::string &p : {src, src + "/pgdata", src + "/pgdata/PG_VERSION"})
    ASSERT_EQ(0, lchown(p.c_str(), 65534, 65534)) << p;
  ASSERT_EQ(0, kb_copy_dir(src.c_str(), copy.c_str()));
  // The descriptor stays with this directory whatever happens to its name, so it still means the
  // copy after the rename below.
  const int fd = open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The account swaps the copy for a link to root's own directory.
  ASSERT_EQ(0, mkdir(victim.c_str(), 0700));
  // Victim has the same names inside as the copy. A walk by path through the link would find a
  // match for each entry and give root's files away.
  ASSERT_EQ(0, mkdir((victim + "/pgdata").c_str(), 0700));
  write_file(victim + "/pgdata/PG_VERSION", "root's\n", 0600);
  ASSERT_EQ(0, rename(copy.c_str(), (copy + ".moved").c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), copy.c_str()));
  EXPECT_EQ(0, dbsetup_copy_owners(src.c_str(), fd));
  close(fd);
  struct stat st;
  // lstat looks at the entry itself, so a link would not hide behind its target's owner. All three
  // have to be root's still.
  for (const std::string &p : {victim, victim + "/pgdata", victim + "/pgdata/PG_VERSION"}) {
    ASSERT_EQ(0, lstat(p.c_str(), &st)) << p;
    EXPECT_EQ(0u, st.st_uid) << p;
  }
  // The other half of the proof: the owners did arrive, at the copy under its new name. A function
  // that did nothing would pass the loop above but not this one.
  for (const std::string &p : {copy + ".moved", copy + ".moved/pgdata", copy + ".moved/pgdata/PG_VERSION"}) {
    ASSERT_EQ(0, lstat(p.c_str(), &st)) << p;
    EXPECT_EQ(65534u, st.st_uid) << p;
  }
}

TEST(DbsetupOdbcSlowTest, ServerThatNeverAnswersIsGivenUp) {
  if (!dbtest::have_postgres()) GTEST_SKIP() << "needs the PostgreSQL ODBC driver";
  Installation inst;
  const std::string dir = inst.tmp() + "/sock";
  fs::create_directories(dir);
  const int port = 7400;
  // A PostgreSQL client that is given a directory as its host connects to the socket
  // .s.PGSQL.<port> in it. The port is only part of that name, so a fixed number cannot collide
  // with a TCP port in use.
  Listener silent(inst.tmp(), "unix", dir + "/.s.PGSQL." + std::to_string(port), "silent");
  ASSERT_TRUE(silent.ready());
  const auto r = testsupport::capture_child([&]() {
    dbsetup_state_clear();
    kb_strlcpy(g_dbsetup.install_root, inst.root().c_str(), sizeof g_dbsetup.install_root);
    kb_strlcpy(g_dbsetup.password, "mintcove", sizeof g_dbsetup.password);
    // The expected result is the failure: -1 becomes the child's status 0, and anything else
    // becomes 1.
    return dbsetup_create_role_and_db(dir.c_str(), port) == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("107567:"), std::string::npos) << r.err;
  // Shows that the client reached the listener and gave up on the missing answer, and did not
  // simply fail to connect.
  EXPECT_NE(silent.record().find("connection"), std::string::npos);
}
