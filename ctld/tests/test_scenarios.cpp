// Black-box scenarios of the real pemoctld: started as root in a private
// mount namespace with stand-in services (see scenario_harness.h), observed
// through its raw lines, the files it writes and what the stand-ins record.
// Deadlines are generous; the few comparisons of times read the log's and the
// stand-ins' own second stamps, with margins of seconds.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scenario_harness.h"
#include "testsupport.h"

using scenario::Harness;
using scenario::RawLine;
using scenario::RunPlan;
using scenario::service_program;
using scenario::ServicePlan;
using scenario::StopPlan;

namespace {

// The start-up sequence alone waits 2 + 2 + 10 seconds.
constexpr int kStartup = 90;
constexpr int kShort = 30;

std::vector<RawLine> with_id(const std::vector<RawLine> &lines, int msgid) {
  std::vector<RawLine> out;
  for (const RawLine &l : lines)
    if (l.msgid == msgid) out.push_back(l);
  return out;
}

std::vector<RawLine> with_text(const std::vector<RawLine> &lines, int msgid, const std::string &text) {
  std::vector<RawLine> out;
  for (const RawLine &l : lines)
    if (l.msgid == msgid && l.text.find(text) != std::string::npos) out.push_back(l);
  return out;
}

// Index of the first event that begins with prefix (followed by a blank), or -1.
int event_index(const std::vector<std::string> &events, const std::string &prefix) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].compare(0, prefix.size() + 1, prefix + " ") == 0) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> words(const std::string &s) {
  std::vector<std::string> w;
  std::stringstream in(s);
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

long event_time(const std::string &event) { return atol(words(event).back().c_str()); }

std::string join(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) s += x + "\n";
  return s;
}

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid,
// [2] pgrp, [3] session.
std::vector<std::string> proc_stat(pid_t pid) {
  const std::string s = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return {};
  return words(s.substr(close + 1));
}

bool exited_with(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

RunPlan until_term(const std::string &out = "", const std::string &err = "") {
  RunPlan r;
  r.out = out;
  r.err = err;
  return r;
}

RunPlan exits(int code, int delay = 0, const std::string &out = "") {
  RunPlan r;
  r.kind = RunPlan::Exit;
  r.exit_code = code;
  r.delay = delay;
  r.out = out;
  return r;
}

#ifdef PEMOCTLD_PATH
#define PEMOCTLD_PATH_OR_EMPTY PEMOCTLD_PATH
#else
#define PEMOCTLD_PATH_OR_EMPTY ""
#endif

#define SKIP_UNLESS_ROOT_AND_BUILT()                                    \
  do {                                                                  \
    SKIP_UNLESS_ROOT();                                                 \
    if (!*PEMOCTLD_PATH_OR_EMPTY) GTEST_SKIP() << "pemoctld not built"; \
  } while (0)

// The pid a stand-in recorded for one of its starts; 0 when there is none, so
// that a missing record never turns into kill(0, ...).
pid_t service_pid(const Harness &h, const std::string &svc, int run) {
  const pid_t pid = atoi(h.record(svc, run).get("pid").c_str());
  return pid > 1 ? pid : 0;
}

// Signals a recorded service process.
void signal_service(const Harness &h, const std::string &svc, int run, int sig) {
  const pid_t pid = service_pid(h, svc, run);
  ASSERT_GT(pid, 0) << svc << " run " << run << " left no record";
  kill(pid, sig);
}

// Sends SIGTERM and waits for the daemon to end; its wait status.
int terminate(Harness &h, int timeout_s = 120) {
  kill(h.pid(), SIGTERM);
  return h.wait_exit(timeout_s);
}

}  // namespace

// ---- Quick scenarios ----------------------------------------------------------

TEST(ScenarioRootTest, NonRootUserIsRefusedBeforeAnythingHappens) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  const testsupport::RunResult r =
      testsupport::run_shell("exec setpriv --reuid=65534 --regid=65534 --clear-groups " + h.program_path() + " -D 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("8253"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("You are not authorized run this command"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  struct stat st;
  EXPECT_NE(stat(h.logs_dir().c_str(), &st), 0) << "no logs directory is made";
  EXPECT_EQ(h.runs("pemoservice"), 0);
}

// An installation root or logs directory that another user owns or may
// write into is refused before anything is opened in it.
TEST(ScenarioRootTest, RootOrLogsDirectoryOthersMayWriteIsRefused) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  struct Case {
    const char *what;
    bool logs;      // the logs directory, else the installation root
    mode_t mode;    // mode set on it
    bool not_root;  // owned by nobody instead of root
  };
  const Case cases[] = {
      {"root writable by others", false, 0757, false}, {"root writable by group", false, 0775, false},
      {"root owned by nobody", false, 0755, true},     {"logs writable by others", true, 01777, false},
      {"logs owned by nobody", true, 0755, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    const std::string dir = c.logs ? h.logs_dir() : h.install_root();
    if (c.logs) {
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    }
    ASSERT_EQ(0, chmod(dir.c_str(), c.mode));
    if (c.not_root) {
      ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
    }
    h.start({"-D", "1"});
    EXPECT_TRUE(exited_with(h.wait_exit(kStartup), 1));
    bool refused = false;
    for (const RawLine &l : h.console())
      refused |= l.msgid == 12556 && l.text == (c.logs ? dir : dir + "/") + " is not a valid directory";
    EXPECT_TRUE(refused) << h.stderr_text();
    EXPECT_EQ(h.runs("pemoservice"), 0);
    struct stat st;
    if (!c.logs) {
      EXPECT_NE(stat(h.logs_dir().c_str(), &st), 0) << "no logs directory is made";
    }
    if (c.not_root) {
      EXPECT_EQ(0, chown(dir.c_str(), 0, 0));  // the harness cleans up as usual
    }
  }
}

// A service that dies at once during start-up aborts the start-up; every
// service started before it is stopped and the daemon ends with status 1.
TEST(ScenarioRootTest, QuickDeathAtStartupAbortsAndShutsDown) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  RunPlan self_kill;
  self_kill.kind = RunPlan::SelfKill;
  struct Case {
    const char *service;
    RunPlan run;
    int msgid;
    const char *reason;
  } cases[] = {
      {"pemoservice", exits(1), 137909, "exited in less than 10 seconds at startup: exit code 1"},
      {"pemoservice", self_kill, 137910, "terminated abnormally at startup"},
      {"pemodb", exits(3), 137909, "exited in less than 10 seconds at startup: exit code 3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.reason);
    Harness h;
    ServicePlan p;
    p.runs = {c.run};
    h.plan(c.service, p);
    h.start({"-D", "1"});
    const int status = h.wait_exit(kStartup);
    const std::vector<RawLine> lines = h.console();
    EXPECT_TRUE(exited_with(status, 1)) << status << "\n" << scenario::describe(lines);

    const std::string prog = service_program(c.service);
    EXPECT_EQ(with_text(lines, 144354, std::string("Daemon ") + c.service + " terminated.").size(), 1u)
        << scenario::describe(lines);
    EXPECT_EQ(with_text(lines, 144359, "Scheduling restart of daemon " + prog + " in 5 seconds").size(), 1u);
    const std::string cause = "Process " + prog + " " + c.reason;
    const std::vector<RawLine> aborted = with_text(lines, 137911, "Aborting startup sequence: ");
    ASSERT_EQ(aborted.size(), 1u) << scenario::describe(lines);
    EXPECT_NE(aborted[0].text.find(cause), std::string::npos) << aborted[0].text;
    EXPECT_EQ(aborted[0].code(), 55000);
    EXPECT_EQ(aborted[0].stream, "stderr");
    EXPECT_EQ(with_text(lines, 127108, "Failed to start all daemons; shutting down...").size(), 1u);
    const std::vector<RawLine> due = with_text(lines, 137914, "Shutdown due to error: ");
    ASSERT_EQ(due.size(), 1u);
    EXPECT_NE(due[0].text.find(cause), std::string::npos) << due[0].text;
    EXPECT_TRUE(with_id(lines, 127107).empty()) << "no Startup complete";
    EXPECT_TRUE(with_id(lines, 127109).empty()) << "no Shutdown complete";

    // Nothing after the failed service was started; what ran before it was stopped.
    EXPECT_EQ(h.runs(c.service), 1);
    EXPECT_EQ(h.runs("pemo_monitoring"), 0);
    if (std::string(c.service) == "pemodb") {
      EXPECT_EQ(h.events_with("term pemoservice 1").size(), 1u) << join(h.events());
    }
    EXPECT_TRUE(Harness::wait_until([&] { return h.live_processes().empty(); }, kShort));
  }
}

// A service whose user does not exist is not started at all: the start-up
// ends early without an error and the daemon supervises what it started.
TEST(ScenarioRootTest, UnknownServiceUserStopsTheSequenceWithoutError) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  h.without_service_user();
  h.start({"-D", "1"});
  ASSERT_TRUE(h.wait_message(127107, "Startup complete", kStartup)) << scenario::describe(h.console());
  std::vector<RawLine> lines = h.console();
  const std::vector<RawLine> failed =
      with_text(lines, 137908, "Failed to start process " + service_program("pemodb") + ": ");
  ASSERT_EQ(failed.size(), 1u) << scenario::describe(lines);
  EXPECT_EQ(failed[0].area, 1);
  EXPECT_EQ(failed[0].severity, 5);
  EXPECT_EQ(h.runs("pemoservice"), 1);
  EXPECT_EQ(h.runs("pemodb"), 0);
  EXPECT_EQ(h.runs("pemo_monitoring"), 0);
  EXPECT_TRUE(with_id(lines, 127108).empty());

  EXPECT_TRUE(exited_with(terminate(h), 0)) << scenario::describe(h.console());
  lines = h.console();
  EXPECT_EQ(with_text(lines, 127109, "Shutdown complete").size(), 1u);
  EXPECT_EQ(h.events_with("term pemoservice 1").size(), 1u) << join(h.events());
  EXPECT_EQ(h.runs("pemodb"), 0);
}

// Without -D the daemon forks, the parent ends with 0 and the child writes
// every message and every service line into pemo.raw, after rolling an
// over-size pemo.raw out to a dated version and pruning old versions to four.
TEST(ScenarioRootTest, DetachedRunRollsOverAndWritesPemoRaw) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  std::filesystem::create_directories(h.logs_dir());
  const std::string old(3 * 1024 * 1024, 'o');
  testsupport::write_file(h.logs_dir() + "/pemo.raw", old);
  const char *versions[] = {"pemo_240101_000000.raw", "pemo_240102_000000.raw", "pemo_240103_000000.raw",
                            "pemo_240104_000000.raw", "pemo_240105_000000.raw"};
  for (const char *v : versions) testsupport::write_file(h.logs_dir() + "/" + v, "v\n");
  testsupport::write_file(h.logs_dir() + "/pemo_x.raw", "not a version\n");
  testsupport::write_file(h.logs_dir() + "/pemo.txt", "not a version\n");

  ServicePlan p;
  p.runs = {exits(1, 0, "hello from the detached run\n")};
  h.plan("pemoservice", p);
  h.start({});
  EXPECT_TRUE(exited_with(h.wait_exit(kShort), 0)) << "the parent ends at once";
  ASSERT_TRUE(h.wait_message(137914, "Shutdown due to error", kStartup, 1, true))
      << testsupport::read_file(h.logs_dir() + "/pemo.raw").substr(0, 4000);
  ASSERT_TRUE(Harness::wait_until([&] { return h.live_processes().empty(); }, kShort));

  const std::vector<RawLine> lines = h.raw_log();
  ASSERT_FALSE(lines.empty());
  // Every line comes from the forked child, which is the services' parent.
  const long daemon = lines.front().pid;
  EXPECT_NE(daemon, h.pid());
  for (const RawLine &l : lines) EXPECT_EQ(l.pid, daemon) << l.text;
  EXPECT_EQ(h.record("pemoservice", 1).get("ppid"), std::to_string(daemon));
  for (int id : {127106, 144354, 137911, 127108})
    EXPECT_EQ(with_id(lines, id).size(), 1u) << id << "\n" << scenario::describe(lines);
  const std::vector<RawLine> said = with_text(lines, 0, "pemoservice: hello from the detached run");
  ASSERT_EQ(said.size(), 1u) << scenario::describe(lines);
  // Code 50000; the runtime fills in the area's default severity for 0.
  EXPECT_EQ(said[0].area, 5);
  EXPECT_EQ(said[0].number, 0);
  EXPECT_EQ(said[0].format, "%s: %s");
  EXPECT_EQ(testsupport::read_file(h.logs_dir() + "/pemo.raw").find("ooo"), std::string::npos);
  EXPECT_EQ(h.stdout_text(), "") << "nothing reaches the starting terminal";

  // The old log became a dated version; five old versions plus it, pruned to four.
  std::vector<std::string> names;
  DIR *d = opendir(h.logs_dir().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  const std::regex version("pemo_[0-9]{6}_[0-9]{6}\\.raw");
  std::vector<std::string> kept;
  for (const std::string &n : names)
    if (std::regex_match(n, version)) kept.push_back(n);
  ASSERT_EQ(kept.size(), 4u) << join(names);
  EXPECT_EQ(kept[0], "pemo_240103_000000.raw");
  EXPECT_EQ(kept[1], "pemo_240104_000000.raw");
  EXPECT_EQ(kept[2], "pemo_240105_000000.raw");
  EXPECT_EQ(testsupport::read_file(h.logs_dir() + "/" + kept[3]), old);
  for (const char *other : {"pemo_x.raw", "pemo.txt", "pemo.raw"})
    EXPECT_NE(std::find(names.begin(), names.end(), other), names.end()) << other;
  EXPECT_EQ(std::find(names.begin(), names.end(), "pemo.lck"), names.end()) << "lock file removed";
}

// A pemo.raw below the 2 MB limit is kept and appended to; no version is made.
TEST(ScenarioRootTest, DetachedRunAppendsToSmallPemoRaw) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  std::filesystem::create_directories(h.logs_dir());
  const std::string old = "earlier run\n" + std::string(1024 * 1024, 'o') + "\n";
  testsupport::write_file(h.logs_dir() + "/pemo.raw", old);
  ServicePlan p;
  p.runs = {exits(1)};
  h.plan("pemoservice", p);
  h.start({});
  EXPECT_TRUE(exited_with(h.wait_exit(kShort), 0));
  ASSERT_TRUE(h.wait_message(137914, "Shutdown due to error", kStartup, 1, true));
  ASSERT_TRUE(Harness::wait_until([&] { return h.live_processes().empty(); }, kShort));
  const std::string now = testsupport::read_file(h.logs_dir() + "/pemo.raw");
  EXPECT_EQ(now.compare(0, old.size(), old), 0) << "the old text stays at the front";
  EXPECT_GT(now.size(), old.size());
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(h.logs_dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pemo.raw"});
}

// A detached start whose pemo.raw is a symbolic link, a hard link or a FIFO
// fails with status 1: the daemon neither runs on with the caller's
// descriptors nor starts a service, and nothing is written through the link.
TEST(ScenarioRootTest, DetachedStartWithARefusedPemoRawFails) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  enum Plant { kSymlink, kHardLink, kFifo };
  for (const Plant plant : {kSymlink, kHardLink, kFifo}) {
    SCOPED_TRACE(plant);
    Harness h;
    std::filesystem::create_directories(h.logs_dir());
    const std::string raw = h.logs_dir() + "/pemo.raw", target = h.install_root() + "/target";
    testsupport::write_file(target, "keep\n");
    int planted = 0;
    if (plant == kSymlink) planted = symlink(target.c_str(), raw.c_str());
    if (plant == kHardLink) planted = link(target.c_str(), raw.c_str());
    if (plant == kFifo) planted = mkfifo(raw.c_str(), 0600);
    ASSERT_EQ(planted, 0);
    h.start({});
    EXPECT_TRUE(exited_with(h.wait_exit(kShort), 1)) << h.stderr_text();
    EXPECT_NE(h.stderr_text().find("Unable to open log file"), std::string::npos) << h.stderr_text();
    ASSERT_TRUE(Harness::wait_until([&] { return h.live_processes().empty(); }, kShort));
    EXPECT_EQ(h.runs("pemoservice"), 0);
    EXPECT_EQ(h.stdout_text(), "");
    EXPECT_EQ(testsupport::read_file(target), "keep\n");
  }
}

// Run from a directory without "bin" in its path, the daemon takes that whole
// directory as its root and makes "<dir>logs" there.
TEST(ScenarioRootTest, ProgramDirectoryWithoutBinIsItsOwnRoot) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h("prog");
  ServicePlan p;
  p.runs = {exits(1)};
  h.plan("pemoservice", p);
  h.start({"-D", "1"});
  EXPECT_TRUE(exited_with(h.wait_exit(kStartup), 1));
  struct stat st;
  ASSERT_EQ(stat((h.install_root() + "/prog/logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(h.record("pemoservice", 1).getenv("PATH").rfind(h.install_root() + "/prog/:", 0), 0u)
      << h.record("pemoservice", 1).getenv("PATH");
}

// ---- Slow scenarios (each waits out the 14-second start-up at least) -----------

namespace {

// Start order, identities and process set-up of each service of a normal run.
void check_services_started(Harness &h, const std::vector<RawLine> &lines) {
  const std::vector<std::string> ev = h.events();
  const int s1 = event_index(ev, "start pemoservice 1"), s2 = event_index(ev, "start pemodb 1"),
            s3 = event_index(ev, "start pemo_monitoring 1");
  ASSERT_TRUE(s1 >= 0 && s2 >= 0 && s3 >= 0) << join(ev);
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, s3);
  std::string stdout_pipes;
  for (const char *name : scenario::kServices) {
    SCOPED_TRACE(name);
    const std::string svc = name;
    const scenario::StartRecord r = h.record(svc, 1);
    const bool root = svc == "pemoservice";
    EXPECT_EQ(r.get("user"), root ? "root" : "qdxpemo");
    EXPECT_EQ(r.get("uid"), std::to_string(root ? 0 : h.service_uid()));
    EXPECT_EQ(r.get("args"), root ? "" : "start");
    EXPECT_EQ(r.get("sid"), r.get("pid")) << "a session of its own";
    EXPECT_EQ(r.get("pgid"), r.get("pid"));
    EXPECT_EQ(r.get("ppid"), std::to_string(h.pid()));
    // Each service runs in its own core directory, which belongs to its user.
    const std::string core_dir = h.install_root() + "/cores/" + svc;
    struct stat cd;
    ASSERT_EQ(stat(core_dir.c_str(), &cd), 0);
    EXPECT_EQ(cd.st_uid, root ? 0u : h.service_uid());
    EXPECT_EQ(r.get("cwd"), core_dir);
    EXPECT_EQ(r.getenv("QDX_CATCH_CHILD_STDOUT"), "ON");
    EXPECT_EQ(r.getenv("PATH").rfind(h.install_root() + "/bin/:", 0), 0u) << r.getenv("PATH");
    ASSERT_TRUE(r.fds.count(0) && r.fds.count(1) && r.fds.count(2));
    EXPECT_EQ(r.fds.at(0), "/dev/null");
    EXPECT_EQ(r.fds.at(1).rfind("pipe:", 0), 0u) << r.fds.at(1);
    EXPECT_EQ(r.fds.at(2).rfind("pipe:", 0), 0u) << r.fds.at(2);
    EXPECT_NE(r.fds.at(1), r.fds.at(2));
    EXPECT_EQ(stdout_pipes.find(r.fds.at(1)), std::string::npos) << "each service has its own pipes";
    stdout_pipes += r.fds.at(1) + " ";
    for (const auto &[fd, target] : r.fds)
      if (fd > 2) {
        EXPECT_EQ(target, service_program(svc)) << "descriptor " << fd << " leaked";
      }
    EXPECT_EQ(with_text(lines, 144355, "Daemon " + svc + " is running.").size(), 1u);
  }
}

// Service output of a normal run: one message per line, on the stream it
// came on.
void check_service_output(const std::vector<RawLine> &lines) {
  auto said = [&](const std::string &text) { return with_text(lines, 0, text); };
  ASSERT_EQ(said("pemoservice: hello").size(), 1u) << scenario::describe(lines);
  const RawLine hello = said("pemoservice: hello")[0];
  EXPECT_EQ(hello.stream, "stdout");
  EXPECT_EQ(hello.area, 5);
  EXPECT_EQ(hello.number, 0);
  EXPECT_EQ(hello.format, "%s: %s");
  ASSERT_EQ(hello.args.size(), 2u);
  EXPECT_EQ(hello.args[0], "pemoservice");
  EXPECT_EQ(hello.args[1], "hello");
  ASSERT_EQ(said("pemoservice: one").size(), 1u);
  ASSERT_EQ(said("pemoservice: two").size(), 1u);
  std::vector<std::string> order;
  for (const RawLine &l : lines)
    if (l.msgid == 0 && l.stream == "stdout" && l.args.size() == 2 && l.args[0] == "pemoservice")
      order.push_back(l.args[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"hello", "one", "two"}));
  ASSERT_EQ(said("pemoservice: oops").size(), 1u);
  EXPECT_EQ(said("pemoservice: oops")[0].stream, "stderr");
  // A partial line is logged on its own after a short wait.
  ASSERT_EQ(said("pemodb: abc").size(), 1u);
  EXPECT_EQ(said("pemodb: abc")[0].args[1], "abc");
  // A 3000-byte line without a newline comes in pieces of 1023, 1023 and 954.
  std::vector<size_t> pieces;
  for (const RawLine &l : said("pemo_monitoring: x")) {
    EXPECT_EQ(l.args[1].find_first_not_of('x'), std::string::npos);
    pieces.push_back(l.args[1].size());
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{1023, 1023, 954}));
}

// Two SIGTERMs: the second is ignored, the shutdown runs once and in order.
void check_ordered_shutdown(Harness &h, const std::string &daemon_sid) {
  kill(h.pid(), SIGTERM);
  kill(h.pid(), SIGTERM);
  const int status = h.wait_exit(120);
  const std::vector<RawLine> lines = h.console();
  EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << scenario::describe(lines);
  EXPECT_EQ(with_text(lines, 127109, "Shutdown complete").size(), 1u);
  EXPECT_EQ(with_id(lines, 127109)[0].stream, "stdout");
  EXPECT_TRUE(with_id(lines, 137914).empty());
  for (int id : {144354, 144357, 144359}) EXPECT_TRUE(with_id(lines, id).empty()) << "state message " << id;

  const std::vector<std::string> stop = h.events();
  const int a = event_index(stop, "stopcmd pemodb"), b = event_index(stop, "term pemodb 1"),
            c = event_index(stop, "stopcmd pemo_monitoring"), d = event_index(stop, "term pemo_monitoring 1"),
            e = event_index(stop, "term pemoservice 1");
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0 && d >= 0 && e >= 0) << join(stop);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_LT(d, e);
  EXPECT_EQ(h.events_with("stopcmd").size(), 2u) << "each stop command runs once";
  // Stop commands run in the daemon's session, as the service's own user: the
  // program lives where that user may replace it, so root does not run it.
  for (const char *svc : {"pemodb", "pemo_monitoring"}) {
    const std::vector<std::string> w = words(stop[event_index(stop, std::string("stopcmd ") + svc)]);
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[3], "qdxpemo");
    EXPECT_EQ(w[4], daemon_sid);
  }
  EXPECT_TRUE(Harness::wait_until([&] { return h.live_processes().empty(); }, kShort));
}

}  // namespace

// The full normal run: options, start order, identities, sessions, output
// lines, then SIGTERM and the ordered shutdown.
TEST(ScenarioSlowTest, NormalStartAndOrderedShutdown) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  ServicePlan svc;
  svc.runs = {until_term("hello\none\ntwo\n", "oops\n")};
  h.plan("pemoservice", svc);
  ServicePlan db;
  db.runs = {until_term("abc")};
  h.plan("pemodb", db);
  ServicePlan mon;
  mon.runs = {until_term(std::string(3000, 'x'))};
  h.plan("pemo_monitoring", mon);

  h.start({"-x", "-D", "1", "-r"});
  ASSERT_TRUE(h.wait_message(127107, "Startup complete", kStartup)) << scenario::describe(h.console());
  ASSERT_TRUE(h.wait_message(0, "pemo_monitoring: x", kShort, 3));
  ASSERT_TRUE(h.wait_message(0, "pemodb: abc", kShort));
  std::vector<RawLine> lines = h.console();

  // Unknown option reported (before the console turns structured), the run went on.
  const std::string err = h.stderr_text();
  EXPECT_NE(err.find("7580:pemoctld:"), std::string::npos) << err.substr(0, 2000);
  EXPECT_NE(err.find("Invalid option"), std::string::npos);
  EXPECT_LT(err.find("Invalid option"), err.find("Build number")) << "before the build lines";
  EXPECT_EQ(with_text(lines, 127106, "Startup in progress; starting all daemons...").size(), 1u);
  EXPECT_EQ(with_id(lines, 127106)[0].stream, "stdout");
  EXPECT_EQ(with_id(lines, 127107)[0].stream, "stdout");

  // Foreground: no fork, a process group of its own, a logs directory but no pemo.raw.
  for (const RawLine &l : lines) EXPECT_EQ(l.pid, h.pid()) << l.text;
  const std::vector<std::string> st = proc_stat(h.pid());
  ASSERT_GE(st.size(), 4u);
  EXPECT_EQ(st[2], std::to_string(h.pid())) << "process group";
  const std::string daemon_sid = st[3];
  struct stat sb;
  ASSERT_EQ(stat(h.logs_dir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  EXPECT_NE(access((h.logs_dir() + "/pemo.raw").c_str(), F_OK), 0);

  check_services_started(h, lines);
  check_service_output(lines);
  check_ordered_shutdown(h, daemon_sid);
}

TEST(ScenarioSlowTest, ServerModeRunsDatabaseAndMonitoringOnly) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  h.start({"-s", "-D", "1"});
  ASSERT_TRUE(h.wait_message(127107, "Startup complete", kStartup)) << scenario::describe(h.console());
  EXPECT_EQ(h.runs("pemoservice"), 0);
  const std::vector<std::string> ev = h.events();
  EXPECT_LT(event_index(ev, "start pemodb 1"), event_index(ev, "start pemo_monitoring 1"));
  EXPECT_GE(event_index(ev, "start pemodb 1"), 0) << join(ev);

  EXPECT_TRUE(exited_with(terminate(h), 0)) << scenario::describe(h.console());
  const std::vector<std::string> stop = h.events();
  const int a = event_index(stop, "term pemodb 1"), b = event_index(stop, "stopcmd pemo_monitoring");
  ASSERT_TRUE(a >= 0 && b >= 0) << join(stop);
  EXPECT_LT(a, b);
  EXPECT_EQ(h.runs("pemoservice"), 0);
}

// A service that dies after the start-up is started again 5 seconds later;
// SIGHUP makes a scheduled restart happen at once.
TEST(ScenarioSlowTest, DeathAfterStartupRestartsAndSighupHurriesIt) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  h.start({"-D", "1"});
  ASSERT_TRUE(h.wait_message(127107, "Startup complete", kStartup)) << scenario::describe(h.console());
  const std::string prog = service_program("pemoservice");

  ASSERT_NO_FATAL_FAILURE(signal_service(h, "pemoservice", 1, SIGKILL));
  ASSERT_TRUE(h.wait_run("pemoservice", 2, kShort)) << scenario::describe(h.console());
  ASSERT_TRUE(h.wait_message(144355, "Daemon pemoservice is running.", kShort, 2));
  std::vector<RawLine> lines = h.console();
  EXPECT_EQ(with_text(lines, 144354, "Daemon pemoservice terminated.").size(), 1u) << scenario::describe(lines);
  const std::vector<RawLine> sched = with_text(lines, 144359, "Scheduling restart of daemon " + prog + " in 5 seconds");
  ASSERT_EQ(sched.size(), 1u) << scenario::describe(lines);
  EXPECT_EQ(sched[0].code(), 53000);
  EXPECT_EQ(sched[0].stream, "stderr");
  const std::vector<RawLine> running = with_id(lines, 144355);
  // The restart waited out the delay (whole seconds of the log's clock).
  EXPECT_GE(running.back().time - sched[0].time, 4);
  const scenario::StartRecord again = h.record("pemoservice", 2);
  EXPECT_NE(again.get("pid"), h.record("pemoservice", 1).get("pid"));
  EXPECT_EQ(again.get("sid"), again.get("pid"));
  EXPECT_EQ(again.get("user"), "root");

  // Second death: SIGHUP, repeated so that it meets the daemon's sleep.
  ASSERT_NO_FATAL_FAILURE(signal_service(h, "pemoservice", 2, SIGKILL));
  ASSERT_TRUE(h.wait_message(144359, "Scheduling restart of daemon " + prog, kShort, 2));
  ASSERT_TRUE(Harness::wait_until(
      [&] {
        kill(h.pid(), SIGHUP);
        return h.runs("pemoservice") >= 3;
      },
      kShort));
  ASSERT_TRUE(h.wait_message(144355, "Daemon pemoservice is running.", kShort, 3));
  lines = h.console();
  const long scheduled = with_id(lines, 144359).back().time;
  const long restarted = with_id(lines, 144355).back().time;
  EXPECT_LE(restarted - scheduled, 3) << "SIGHUP did not make the restart immediate";
  EXPECT_EQ(h.runs("pemodb"), 1);
  EXPECT_EQ(h.runs("pemo_monitoring"), 1);

  EXPECT_TRUE(exited_with(terminate(h), 0));
  EXPECT_EQ(h.events_with("term pemoservice 3").size(), 1u) << join(h.events());
}

// Eleven quick deaths in a row after one long run shut the daemon down.
TEST(ScenarioSlowTest, TooManyQuickRestartsShutTheDaemonDown) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  ServicePlan mon;
  mon.runs = {until_term(), exits(2)};
  h.plan("pemo_monitoring", mon);
  h.start({"-D", "1"});
  ASSERT_TRUE(h.wait_message(127107, "Startup complete", kStartup)) << scenario::describe(h.console());
  ASSERT_NO_FATAL_FAILURE(signal_service(h, "pemo_monitoring", 1, SIGTERM));

  const int status = h.wait_exit(240);
  const std::vector<RawLine> lines = h.console();
  EXPECT_TRUE(exited_with(status, 1)) << status << "\n" << scenario::describe(lines);
  const std::string prog = service_program("pemo_monitoring");
  // The long first run and eleven quick ones, each followed by a 5-second schedule.
  EXPECT_EQ(h.runs("pemo_monitoring"), 12);
  EXPECT_EQ(with_text(lines, 144354, "Daemon pemo_monitoring terminated.").size(), 12u);
  EXPECT_EQ(with_text(lines, 144359, "Scheduling restart of daemon " + prog + " in 5 seconds").size(), 12u)
      << scenario::describe(lines);
  const std::vector<RawLine> commence = with_text(lines, 137913, "Commencing shutdown: ");
  ASSERT_EQ(commence.size(), 1u) << scenario::describe(lines);
  EXPECT_NE(commence[0].text.find("Daemon " + prog + " respawning too quickly."), std::string::npos)
      << commence[0].text;
  EXPECT_EQ(commence[0].code(), 55000);
  const std::vector<RawLine> due = with_text(lines, 137914, "Shutdown due to error: ");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_NE(due[0].text.find("respawning too quickly"), std::string::npos) << due[0].text;
  EXPECT_TRUE(with_id(lines, 127109).empty());
  // The other services were stopped (pemo_monitoring, which pemoservice waits
  // for, was not running, so both went at once) and nothing was restarted.
  EXPECT_EQ(h.events_with("term pemodb 1").size(), 1u) << join(h.events());
  EXPECT_EQ(h.events_with("term pemoservice 1").size(), 1u) << join(h.events());
  EXPECT_EQ(h.runs("pemodb"), 1);
  EXPECT_EQ(h.runs("pemoservice"), 1);
  EXPECT_TRUE(Harness::wait_until([&] { return h.live_processes().empty(); }, kShort));
}

// A stop command that fails is replaced by SIGTERM to its service.
TEST(ScenarioSlowTest, FailingStopCommandFallsBackToSigterm) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  ServicePlan db;
  db.stop = StopPlan::Fail;
  h.plan("pemodb", db);
  h.start({"-s", "-D", "1"});
  ASSERT_TRUE(h.wait_message(127107, "Startup complete", kStartup)) << scenario::describe(h.console());
  EXPECT_TRUE(exited_with(terminate(h), 0)) << scenario::describe(h.console());
  const std::vector<RawLine> lines = h.console();
  const std::vector<RawLine> failed = with_text(
      lines, 127105, "Stop command for daemon " + service_program("pemodb") + " failed, sending TERM signal instead");
  ASSERT_EQ(failed.size(), 1u) << scenario::describe(lines);
  EXPECT_EQ(failed[0].code(), 52000);
  EXPECT_EQ(with_id(lines, 127109).size(), 1u);
  const std::vector<std::string> ev = h.events();
  const int a = event_index(ev, "stopcmd pemodb"), b = event_index(ev, "term pemodb 1"),
            c = event_index(ev, "stopcmd pemo_monitoring");
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0) << join(ev);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// A stop command that hangs holds up the ordered phase for 50 seconds; then
// the rest is stopped at once and at 60 seconds the service is killed.
TEST(ScenarioSlowTest, HangingStopCommandEndsInSigkill) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  ServicePlan db;
  db.stop = StopPlan::Hang;
  h.plan("pemodb", db);
  h.start({"-D", "1"});
  ASSERT_TRUE(h.wait_message(127107, "Startup complete", kStartup)) << scenario::describe(h.console());
  const pid_t db_pid = service_pid(h, "pemodb", 1);
  ASSERT_GT(db_pid, 0);
  const int status = terminate(h, 180);
  const std::vector<RawLine> lines = h.console();
  EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << scenario::describe(lines);
  EXPECT_EQ(with_id(lines, 127109).size(), 1u);

  const std::vector<std::string> ev = h.events();
  const int a = event_index(ev, "stopcmd pemodb"), c = event_index(ev, "stopcmd pemo_monitoring"),
            e = event_index(ev, "term pemoservice 1");
  ASSERT_TRUE(a >= 0 && c >= 0 && e >= 0) << join(ev);
  EXPECT_LT(a, c);
  // The others waited for the ordered phase to run out (lower bounds only).
  EXPECT_GE(event_time(ev[c]) - event_time(ev[a]), 45) << join(ev);
  EXPECT_GE(event_time(ev[e]) - event_time(ev[a]), 45) << join(ev);
  // pemodb never saw a TERM of its own: it was killed.
  EXPECT_TRUE(h.events_with("term pemodb 1").empty()) << join(ev);
  EXPECT_TRUE(h.events_with("exit pemodb 1").empty()) << join(ev);
  EXPECT_TRUE(Harness::wait_until(
      [&] {
        const std::vector<std::string> st = proc_stat(db_pid);
        return st.empty() || st[0] == "Z";
      },
      kShort));
  EXPECT_TRUE(Harness::wait_until([&] { return h.live_processes().empty(); }, kShort));
}

// ---- A slow or stalled console ------------------------------------------------

namespace {

// Numbered lines of about 100 bytes a service writes, and the texts the log
// must show for them.
std::string numbered_lines(const std::string &svc, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += svc + " line " + std::to_string(i) + " " + std::string(80, '.') + "\n";
  return out;
}

bool all_said(const Harness &h) {
  for (const char *svc : scenario::kServices)
    if (h.events_with(std::string("said ") + svc).empty()) return false;
  return true;
}

}  // namespace

// A console that takes 5 kB a second, far behind what the services wrote:
// after SIGTERM every line they wrote reaches it before the daemon ends.
TEST(ScenarioSlowTest, SlowConsoleGetsEveryLineTheServicesWroteBeforeTheStop) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  constexpr int kCount = 400;
  Harness h;
  for (const char *svc : scenario::kServices) {
    ServicePlan p;
    p.runs = {until_term(numbered_lines(svc, kCount / 2), numbered_lines(std::string(svc) + "-err", kCount / 2))};
    h.plan(svc, p);
  }
  h.console_through_pipe(5000);
  h.start({"-D", "1"});
  ASSERT_TRUE(Harness::wait_until([&] { return all_said(h); }, kStartup)) << join(h.events());
  const int status = terminate(h, 180);
  ASSERT_TRUE(h.wait_console_closed(120));
  const std::vector<RawLine> lines = h.console();
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_EQ(with_id(lines, 127109).size(), 1u) << "Shutdown complete";
  for (const char *name : scenario::kServices) {
    for (const std::string &svc : {std::string(name), std::string(name) + "-err"}) {
      std::vector<std::string> got, want;
      for (const RawLine &l : lines)
        if (l.msgid == 0 && l.args.size() == 2 && l.args[0] == name && l.args[1].rfind(svc + " line ", 0) == 0)
          got.push_back(l.args[1]);
      for (int i = 0; i < kCount / 2; ++i)
        want.push_back(svc + " line " + std::to_string(i) + " " + std::string(80, '.'));
      EXPECT_TRUE(got == want) << svc << ": " << got.size() << " of " << want.size() << " lines";
    }
  }
}

// A console whose reader has stopped: a killed service is still restarted,
// and SIGTERM still ends the daemon after the ordered stop.
TEST(ScenarioSlowTest, StoppedConsoleHoldsUpNeitherRestartsNorTheStop) {
  SKIP_UNLESS_ROOT_AND_BUILT();
  Harness h;
  ServicePlan svc;
  svc.runs = {until_term(numbered_lines("pemoservice", 1000)), until_term()};
  h.plan("pemoservice", svc);
  h.console_through_pipe(0);
  h.start({"-D", "1"});
  // The start-up sequence is over once pemo_monitoring has run 10 seconds;
  // pemoservice then dies long after its start.
  ASSERT_TRUE(h.wait_run("pemo_monitoring", 1, kStartup)) << join(h.events());
  // The stand-in writes its start record before its start event.
  std::vector<std::string> started;
  ASSERT_TRUE(Harness::wait_until(
      [&] {
        started = h.events_with("start pemo_monitoring 1");
        return !started.empty();
      },
      kShort))
      << join(h.events());
  const long monitoring_start = event_time(started.at(0));
  ASSERT_TRUE(Harness::wait_until([&] { return time(nullptr) - monitoring_start >= 12; }, kShort));
  ASSERT_FALSE(h.events_with("said pemoservice 1").empty()) << join(h.events());
  ASSERT_NO_FATAL_FAILURE(signal_service(h, "pemoservice", 1, SIGKILL));
  EXPECT_TRUE(h.wait_run("pemoservice", 2, kShort)) << join(h.events());

  const int status = terminate(h, 120);
  EXPECT_TRUE(exited_with(status, 0)) << status;
  const std::vector<std::string> ev = h.events();
  const int a = event_index(ev, "stopcmd pemodb"), b = event_index(ev, "term pemo_monitoring 1"),
            c = event_index(ev, "term pemoservice 2");
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0) << join(ev);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // What the console got once it was read again is whole raw lines.
  h.set_console_rate(size_t{1} << 30);
  ASSERT_TRUE(h.wait_console_closed(kShort));
  EXPECT_FALSE(h.console().empty());
}
