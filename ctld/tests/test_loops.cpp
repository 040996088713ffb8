// Start-up sequence, supervision and the ordered shutdown, on a fake clock
// and fake processes; one start-up with real children and the real clock.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "ctld_fakes.h"
#include "kbprint.h"
#include "kbthread.h"
#include "msgrec.h"
#include "stdio_norm.h"
#include "testsupport.h"

using namespace ctld_fakes;

namespace {

// Writable arrays, because the argument vectors below hold char * and a string literal does not
// convert to that. The paths turn up again in the expected texts, as in "Process /srv/b exited in
// less than 10 seconds".
char p_a[] = "/srv/a", p_b[] = "/srv/b", p_c[] = "/srv/c";
char *argv_a[] = {p_a, nullptr};
char *argv_b[] = {p_b, nullptr};
char *argv_c[] = {p_c, nullptr};

// Each search resumes one character after the last hit, not after its end, so overlapping hits
// count separately: "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class CtldLoopTest : public FakeTest {};

// ---- ctld_next_wait and ctld_wait_child -----------------------------------------

TEST_F(CtldLoopTest, NextWaitFollowsTheEarliestRestart) {
  // Inputs of one record and the wait in milliseconds they must give. A due time 2 s ahead gives
  // 2000, one 7 s ahead is cut to the 3000 heartbeat, and one already past gives 0 rather than a
  // negative number.
  struct Case {
    int pid;
    int64_t due_in;  // restart_due - now; none when the record has no restart
    bool has_due;
    unsigned count;
    unsigned wait;
  };
  const Case cases[] = {
      {-1, 0, false, 0, 3000},  // nothing scheduled: the 3 s heartbeat
      {-1, 2, true, 0, 2000},       {-1, 0, true, 0, 0},    {-1, -30, true, 0, 0}, {-1, 7, true, 0, 3000},
      {-1, 5000000, true, 0, 3000}, {55, 1, true, 0, 3000},  // a record with a process is not waited for
      {-1, 7, true, 11, 0},                                  // respawning too quickly: at once
  };
  const int64_t now = w.now_s();
  for (const Case &c : cases) {
    // Slot 0 is used for every case, so pid, restart_due and restart_count are all written each
    // time and nothing carries over from the case before.
    ctld_daemon *d = add(0, "a", argv_a);
    d->pid = c.pid;
    d->restart_due = c.has_due ? now + c.due_in : 0;
    d->restart_count = c.count;
    EXPECT_EQ(ctld_next_wait(now), c.wait) << "due in " << c.due_in << " pid " << c.pid;
  }
  // Two records: the sooner one counts.
  ctld_daemon *a = add(0, "a", argv_a);
  ctld_daemon *b = add(1, "b", argv_b);
  // The last case left slot 0 with a restart count of 11, which gives a wait of 0. The 1000
  // expected below therefore also depends on add() starting the record afresh.
  a->restart_due = now + 2;
  b->restart_due = now + 1;
  EXPECT_EQ(ctld_next_wait(now), 1000u);
}

TEST_F(CtldLoopTest, WaitChildSleepsInHalfSecondsAndTakesAnyChild) {
  // The child is looked for before each half-second sleep and once more after the last. A death at
  // 1200 ms is seen at the fourth look, at 1500; one at 2000 is still caught with a 2 s budget.
  // With a budget of 0 there is one look and no sleep. A result of 0 means that the budget ran
  // out.
  struct Case {
    int64_t death_after_ms;  // -1: nobody dies
    int seconds;
    int result_pid;
    int64_t slept_ms;
  };
  const Case cases[] = {
      {1200, 2, 42, 1500}, {-1, 2, 0, 2000}, {0, 0, 42, 0}, {-1, 0, 0, 0}, {2000, 2, 42, 2000},
  };
  for (const Case &c : cases) {
    // The fake clock runs on from case to case, so only the deaths are cleared and the time slept
    // is measured from start.
    w.deaths.clear();
    if (c.death_after_ms >= 0) w.die(42, exited(0), c.death_after_ms);
    const int64_t start = w.ms;
    int status = -1;
    EXPECT_EQ(ctld_wait_child(-1, &status, c.seconds), c.result_pid)
        << "death " << c.death_after_ms << " budget " << c.seconds;
    EXPECT_EQ(w.ms - start, c.slept_ms);
  }
}

// ---- Start-up sequence ----------------------------------------------------------

TEST_F(CtldLoopTest, StartupStartsInOrderAndAbortsOnAQuickDeath) {
  // The expected spawn count follows from where the death falls in the waits. Record 1 starts at
  // 2000 ms and dies at 3000, inside the wait that follows it, so record 2 is never started and
  // two spawns remain. Record 0 dying at 500 leaves just one.
  struct Case {
    const char *what;
    int dying;         // index of the record whose service dies, -1 none
    int64_t after_ms;  // after its start
    int status;
    int failing_spawn;  // index of the record whose spawn fails, -1 none
    int spawned;        // spawns expected
    int msgid;          // of the error object, 0 for none
    const char *text;
  };
  const Case cases[] = {
      {"all run", -1, 0, 0, -1, 3, 0, nullptr},
      {"exit 1 after 1 s", 1, 1000, exited(1), -1, 2, 137909,
       "Process /srv/b exited in less than 10 seconds at startup: exit code 1"},
      {"killed", 0, 500, killed(SIGSEGV), -1, 1, 137910, "Process /srv/a terminated abnormally at startup"},
      {"ran 12 s", 0, 12000, exited(0), -1, 3, 0, nullptr},
      {"spawn fails", -1, 0, 0, 1, 2, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh world also drops the hooks of the previous case, which refer to that iteration's
    // locals. It has to come before the new hooks are set, or it would wipe them out.
    w = World{};
    ctld_daemon *recs[3] = {add(0, "a", argv_a), add(1, "b", argv_b), add(2, "c", argv_c)};
    int index = 0;
    // The hook counts the spawns, and the count matches the record index as long as the records
    // start in table order. The comparison comes before the increment, so the first spawn is
    // compared as 0.
    w.on_spawn = [&](const SpawnCall &s) {
      if (index == c.dying) w.die(s.pid, c.status, c.after_ms);
      index++;
    };
    // The new hook keeps a copy of the old one in inner, since calling w.on_spawn from within
    // would call itself without end. inner has already advanced index when the comparison runs, so
    // with failing_spawn 1 the error is set during the hook call of the first spawn.
    if (c.failing_spawn >= 0)
      w.on_spawn = [&, inner = w.on_spawn](const SpawnCall &s) {
        inner(s);
        if (index == c.failing_spawn) w.spawn_errno = ENOEXEC;
      };
    const int64_t t0 = w.ms;
    testing::internal::CaptureStderr();
    msgrec *err = ctld_startup_sequence();
    const std::string out = testing::internal::GetCapturedStderr();
    w.spawn_errno = 0;

    EXPECT_EQ(static_cast<int>(w.spawns.size()), c.spawned);
    // A failed spawn carries msgid 0 in the table: it must not yield an error object or an
    // "Aborting" line. Only a service that started and then died too early does that.
    if (c.msgid) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->message.msgid, c.msgid);
      EXPECT_EQ(err->code, 55000);
      EXPECT_STREQ(err->text, c.text);
      EXPECT_NE(out.find(std::string("Aborting startup sequence: ") + c.text), std::string::npos) << out;
      // Even when the sequence is aborted, the death has gone through the state machine, so the
      // record is left waiting for a restart and not stopped.
      EXPECT_STREQ(state_of(recs[c.dying]), "scheduled");
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(out.find("Aborting"), std::string::npos);
    }
    // Only with no death and no failed spawn is the total fixed: 2000 + 2000 + 10000 = 14000 ms.
    if (c.dying < 0 && c.failing_spawn < 0) {
      for (ctld_daemon *d : recs) EXPECT_STREQ(state_of(d), "running");
      // 2 s after each record but the last, 10 s after the last.
      EXPECT_EQ(w.ms - t0, 14000);
      EXPECT_EQ(w.spawns[1].at_ms - w.spawns[0].at_ms, 2000);
      EXPECT_EQ(w.spawns[2].at_ms - w.spawns[1].at_ms, 2000);
    }
    if (c.failing_spawn >= 0) {
      EXPECT_STREQ(state_of(recs[c.failing_spawn]), "stopped");
    }
    // The death at 12000 ms falls into the final wait, which runs from 4000 to 14000. Having lived
    // longer than 10 s, the service is scheduled for a normal restart, with no error and no count
    // towards the respawn limit.
    if (!strcmp(c.what, "ran 12 s")) {
      EXPECT_EQ(err, nullptr);
      EXPECT_STREQ(state_of(recs[0]), "scheduled");
      EXPECT_EQ(recs[0]->restart_count, 0u);
    }
  }
}

TEST_F(CtldLoopTest, StartupSkipsControlFileRecords) {
  add(0, "a", argv_a, nullptr, CTLD_RESTART_LIMIT | CTLD_CONTROL_FILE);
  ctld_daemon *b = add(1, "b", argv_b);
  EXPECT_EQ(ctld_startup_sequence(), nullptr);
  ASSERT_EQ(w.spawns.size(), 1u);
  EXPECT_EQ(w.spawns[0].argv[0], p_b);
  EXPECT_STREQ(state_of(b), "running");
}

// ---- Supervision ------------------------------------------------------------------

TEST_F(CtldLoopTest, ServiceDyingEveryThreeSecondsEndsTheDaemon) {
  ctld_daemon *d = add(0, "a", argv_a);
  w.on_spawn = [&](const SpawnCall &s) { w.die(s.pid, exited(0), 3000); };
  // If the respawn limit never took effect, the loop would run for ever on the fake clock. The
  // guard ends it through the shutdown flag; ctld_supervise then returns null and the assertion
  // below fails instead of hanging.
  w.on_sleep = [&] {
    if (w.ms > 1000 * 1000 + 3600 * 1000) shutdown_requested.store(1);  // runaway guard
  };
  daemon_fsm(d, CTLD_EV_STARTUP);
  testing::internal::CaptureStderr();
  msgrec *err = ctld_supervise();
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message.msgid, 137912);
  // The eleventh death in a row exceeds the limit. It is still counted, logged and scheduled like
  // the ten before it, which is why both messages appear 11 times, but no twelfth spawn follows.
  EXPECT_EQ(d->restart_count, 11u);
  EXPECT_EQ(w.spawns.size(), 11u);  // the first start and ten restarts
  EXPECT_EQ(count_of(out, "Daemon a terminated."), 11u);
  EXPECT_EQ(count_of(out, "Scheduling restart of daemon /srv/a in 5 seconds"), 11u);
  EXPECT_EQ(count_of(out, "Commencing shutdown: Daemon /srv/a respawning too quickly."), 1u);
  // Each restart comes 5 s after the death was handled (2 s pause included
  // in the loop before the next tick).
  for (size_t i = 1; i < w.spawns.size(); i++) {
    const int64_t gap = w.spawns[i].at_ms - w.spawns[i - 1].at_ms;
    EXPECT_GE(gap, 3000 + 5000);
    EXPECT_LE(gap, 3000 + 5000 + 2000 + 500);
  }
}

TEST_F(CtldLoopTest, LongRunningServiceIsRestartedWithoutEndingTheDaemon) {
  ctld_daemon *d = add(0, "a", argv_a);
  // The hook relies on the current call being in w.spawns already: the size is 1 during the first
  // start and 2 during the restart. The second process gets no death, so it is still running when
  // the loop ends.
  w.on_spawn = [&](const SpawnCall &s) {
    if (w.spawns.size() == 1) w.die(s.pid, exited(0), 30000);
    if (w.spawns.size() == 2) shutdown_requested.store(1);
  };
  daemon_fsm(d, CTLD_EV_STARTUP);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ctld_supervise(), nullptr);
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(w.spawns.size(), 2u);
  EXPECT_EQ(d->restart_count, 0u);
  EXPECT_NE(out.find("Daemon a terminated."), std::string::npos);
  EXPECT_NE(out.find("in 5 seconds"), std::string::npos);
  EXPECT_STREQ(state_of(d), "running");
}

// The record is put into the scheduled state by hand, due in 60 s, so that only the hangup flag
// can explain an early spawn. The spawn hook then requests shutdown to end the loop.
TEST_F(CtldLoopTest, HangupMakesAScheduledRestartHappenAtOnce) {
  ctld_daemon *d = add(0, "a", argv_a);
  d->state = &ctld_states[CTLD_ST_SCHEDULED];
  d->start_time = w.now_s() - 100;
  const int64_t due = w.now_s() + 60;
  d->restart_due = due;
  int sleeps = 0;
  w.on_sleep = [&] {
    if (++sleeps == 1) restart_requested.store(1);  // as SIGHUP during the first sleep
    // Guard for the case that the flag has no effect: the loop ends after some 50 sleeps and the
    // checks below fail.
    if (sleeps > 50) shutdown_requested.store(1);
  };
  w.on_spawn = [&](const SpawnCall &) { shutdown_requested.store(1); };
  EXPECT_EQ(ctld_supervise(), nullptr);
  ASSERT_EQ(w.spawns.size(), 1u);
  // at_ms counts milliseconds and due counts seconds, hence the division.
  EXPECT_LT(w.spawns[0].at_ms / 1000, due);
  EXPECT_EQ(sleeps, 1);
  // The request must be used up, or the next pass would force restarts again.
  EXPECT_EQ(restart_requested.load(), 0);
  EXPECT_STREQ(state_of(d), "running");
}

// Supervision leaves its services running when it ends; stopping them is the work of
// ctld_shutdown, which is called separately.
TEST_F(CtldLoopTest, SupervisionEndsWhenShutdownIsRequestedDuringASleep) {
  ctld_daemon *d = add(0, "a", argv_a);
  daemon_fsm(d, CTLD_EV_STARTUP);
  w.on_sleep = [&] { shutdown_requested.store(1); };
  EXPECT_EQ(ctld_supervise(), nullptr);
  EXPECT_EQ(w.spawns.size(), 1u);
  EXPECT_STREQ(state_of(d), "running");
}

TEST_F(CtldLoopTest, ReapedStopCommands) {
  // A stop command that exits with non-zero or is killed has not done its job, so the service
  // itself gets SIGTERM. With a service pid of -1 nothing may be sent, because kill() takes -1 as
  // every process the caller may signal.
  struct Case {
    int status;
    int service_pid;
    int sigterms;
  };
  const Case cases[] = {
      {exited(0), 500, 0},
      {exited(3), 500, 1},
      {killed(SIGKILL), 500, 1},
      {exited(3), -1, 0},
  };
  for (const Case &c : cases) {
    w.kills.clear();
    ctld_daemon *d = add(0, "a", argv_a);
    d->pid = c.service_pid;
    d->stop_pid = 600;
    testing::internal::CaptureStderr();
    // Pid 601 belongs to no stop command, so the call returns 0 and must leave the record alone.
    // Otherwise the call with 600 after it would find nothing to match.
    EXPECT_EQ(ctld_stop_command_reaped(601, c.status), 0);
    EXPECT_EQ(ctld_stop_command_reaped(600, c.status), 1);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d->stop_pid, -1);
    EXPECT_EQ(w.kills_of(500, SIGTERM), c.sigterms) << "status " << c.status;
    EXPECT_EQ(out.find("Stop command for daemon /srv/a failed, sending TERM signal instead") != std::string::npos,
              c.sigterms == 1)
        << out;
  }
}

// ---- Shutdown ----------------------------------------------------------------------

class CtldShutdownTest : public CtldLoopTest {
 protected:
  // The normal table with running services and stop commands that run as
  // the daemon's own user.
  void running_table() {
    ctld_build_daemon_table(0);
    int pid = 100;
    for (ctld_daemon *d = ctld_daemons; d->name; d++) {
      d->user = nullptr;
      d->pid = ++pid;
      d->state = &ctld_states[CTLD_ST_RUNNING];
      // The pid is noted here because shutdown sets d->pid to -1 once the service is gone, while
      // the hooks and checks still need the old value.
      by_pid[d->pid] = d;
    }
  }
  void TearDown() override {
    ctld_close_all_pipes();
    CtldLoopTest::TearDown();
  }
  ctld_daemon *named(const char *name) {
    for (ctld_daemon *d = ctld_daemons; d->name; d++)
      if (!strcmp(d->name, name)) return d;
    return nullptr;
  }
  // Time (ms) at which the stop of the service began: its stop command's
  // spawn or the SIGTERM to its pid.
  int64_t stop_began(const ctld_daemon *d) {
    // Spawns are searched before kills, so for a service with a stop command the spawn counts,
    // even if a SIGTERM followed later. The pids map must have been filled from by_pid beforehand.
    // The result is -1 if no stop was begun.
    for (const SpawnCall &s : w.spawns)
      if (s.argv.size() == 2 && s.argv[0] == d->start_argv[0] && s.argv[1] == "stop") return s.at_ms;
    for (const KillCall &k : w.kills)
      if (k.pid == pids[d] && k.sig == SIGTERM) return k.at_ms;
    return -1;
  }
  // The two maps are inverses of each other. running_table fills by_pid; each test that needs the
  // other direction copies it into pids before calling ctld_shutdown.
  std::map<int, ctld_daemon *> by_pid;
  std::map<const ctld_daemon *, int> pids;
};

TEST_F(CtldShutdownTest, StopsInDependencyOrder) {
  running_table();
  for (auto &[pid, d] : by_pid) pids[d] = pid;
  // Stop commands end after 0.5 s and their service 1 s after the stop began;
  // pemoservice ends 1 s after its SIGTERM.
  w.on_spawn = [&](const SpawnCall &s) {
    w.die(s.pid, exited(0), 500);
    for (auto &[pid, d] : by_pid)
      if (d->start_argv[0] == s.argv[0]) w.die(pid, exited(0), 1000);
  };
  // Signals to a process group arrive with a negative pid, which is not in by_pid, so the later
  // group SIGTERM does not schedule a second death.
  w.on_kill = [&](pid_t pid, int sig) {
    if (sig == SIGTERM && by_pid.count(pid)) w.die(pid, exited(0), 1000);
  };
  const int64_t t0 = w.ms;
  ctld_shutdown();
  ctld_daemon *db = named("pemodb"), *mon = named("pemo_monitoring"), *svc = named("pemoservice");
  EXPECT_EQ(stop_began(db), t0);
  // The stop command ends after 500 ms but the service only after 1000. A gap above 500 shows that
  // the next stop waits for the service itself and not just for its stop command.
  EXPECT_GT(stop_began(mon), stop_began(db) + 500);
  EXPECT_GT(stop_began(svc), stop_began(mon) + 500);
  EXPECT_LT(w.ms - t0, 10000);
  for (ctld_daemon *d : {db, mon, svc}) {
    EXPECT_EQ(d->pid, -1);
    EXPECT_EQ(w.kills_of(-pids[d], SIGTERM), 1) << d->name;  // group after it went
    EXPECT_EQ(w.kills_of(pids[d], SIGKILL), 0) << d->name;
  }
  EXPECT_EQ(w.kills_of(-getpid(), SIGTERM), 1);
  // The machines are not fed during shutdown.
  EXPECT_STREQ(state_of(db), "running");
}

TEST_F(CtldShutdownTest, StuckServiceHoldsTheOrderFiftySecondsThenIsKilledAtSixty) {
  running_table();
  for (auto &[pid, d] : by_pid) pids[d] = pid;
  ctld_daemon *db = named("pemodb"), *mon = named("pemo_monitoring"), *svc = named("pemoservice");
  // pemodb ignores its stop; the others go 1 s after theirs began.
  w.on_spawn = [&](const SpawnCall &s) {
    // The stop command of pemodb succeeds as well, so its exit status gives no reason for a
    // SIGTERM; the service simply stays.
    w.die(s.pid, exited(0), 500);
    if (s.argv[0] == mon->start_argv[0]) w.die(pids[mon], exited(0), 1000);
  };
  w.on_kill = [&](pid_t pid, int sig) {
    if (sig == SIGTERM && pid == pids[svc]) w.die(pid, exited(0), 1000);
  };
  const int64_t t0 = w.ms;
  ctld_shutdown();
  EXPECT_EQ(stop_began(db), t0);
  EXPECT_GE(stop_began(mon), t0 + 50000);
  EXPECT_LE(stop_began(mon), t0 + 50500);
  // Not strictly later, unlike in the test above: once the 50 s are over, the order is no longer
  // enforced and both stops may begin at the same moment.
  EXPECT_GE(stop_began(svc), stop_began(mon));
  EXPECT_GE(w.ms, t0 + 60000);
  EXPECT_LE(w.ms, t0 + 60500);
  EXPECT_EQ(w.kills_of(pids[db], SIGKILL), 1);
  EXPECT_EQ(w.kills_of(-pids[db], SIGTERM), 1);
  EXPECT_EQ(w.kills_of(pids[mon], SIGKILL), 0);
  EXPECT_EQ(w.kills_of(-getpid(), SIGTERM), 1);
}

TEST_F(CtldShutdownTest, NothingRunningReturnsAtOnce) {
  ctld_build_daemon_table(1);
  const int64_t t0 = w.ms;
  ctld_shutdown();
  EXPECT_EQ(w.ms, t0);
  // With nothing to stop, even the closing SIGTERM to the daemon's own process group is left out.
  EXPECT_TRUE(w.kills.empty());
  EXPECT_TRUE(w.spawns.empty());
}

// ---- Real children -----------------------------------------------------------------

TEST(CtldStartupRealTest, ServiceExitingAtOnceAbortsTheStartup) {
  static char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "exit 1";
  static char *argv[] = {sh, dash_c, script, nullptr};
  // This test has no fixture, so it empties the global table itself, here and again at the end.
  for (auto &d : ctld_daemons) d = ctld_daemon{};
  ctld_daemon &d = ctld_daemons[0];
  d.name = "quick";
  d.start_argv = argv;
  d.pipes = ctld_pipes{-1, -1, -1, -1};
  d.pid = d.stop_pid = -1;
  d.state = &ctld_states[CTLD_ST_STOPPED];
  // Real processes and clock; the core directory is left out (it lies under
  // the installation's fixed cores directory).
  const ctld_seam::Processes procs{
      [](uint32_t flags, char *const av[], const int *fds, spawn_user_context_t *, const char *) -> pid_t {
        return kb_spawn(flags & ~static_cast<uint32_t>(SPAWN_CORE_DIR), av, nullptr, 0, fds, nullptr);
      },
      [](pid_t p, int s) { return ::kill(p, s); }, [](int p, int *st) { return waitchild(p, st, WNOHANG); }};
  const ctld_seam::Processes old = ctld_seam::set_processes(&procs);
  testing::internal::CaptureStderr();
  msgrec *err = ctld_startup_sequence();
  const std::string out = testing::internal::GetCapturedStderr();
  // Put back before the first assertion, because a failing ASSERT leaves the function at once and
  // procs is a local that must not stay installed.
  ctld_seam::set_processes(&old);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message.msgid, 137909);
  EXPECT_STREQ(err->text, "Process /bin/sh exited in less than 10 seconds at startup: exit code 1");
  EXPECT_STREQ(d.state->name, "scheduled");
  EXPECT_EQ(d.pid, -1);
  for (auto &r : ctld_daemons) r = ctld_daemon{};
}

}  // namespace

// ---- Memory over many restarts ------------------------------------------------------

namespace {

// Heap in use (bytes) and resident size (kB) of this process.
size_t heap_in_use() { return mallinfo2().uordblks; }
long resident_kb() {
  // The line reads like "VmRSS:     5120 kB". The label is 6 characters long; atol skips the
  // blanks after it and stops at the unit. Without such a line the result is -1.
  const std::string status = testsupport::read_file("/proc/self/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// State shared by the fake clock and the spawn function. heap and rss get one entry per checkpoint
// reached, in the same order, so equal indexes belong together.
struct RestartLoop {
  int64_t ms = 1000 * 1000;
  int spawns = 0;
  int limit = 0;
  std::vector<int> checkpoints;
  std::vector<size_t> heap;
  std::vector<long> rss;
};
// The seam lambdas capture nothing, so they reach the state of the running test through this
// pointer. It must be set before the seams are used.
RestartLoop *loop_state = nullptr;

}  // namespace

// The real supervision loop restarts short-lived real services a thousand
// times, their lines gathered by the real output thread; the clock is fake so
// that every restart delay passes at once. What the daemon holds must stop
// growing once the first restarts have warmed its caches up.
TEST(CtldRestartMemorySlowTest, HeapAndResidentSizeLevelOffOverAThousandRestarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#endif
  // The loop runs in a child process, so its heap, global table and installed seams do not mix
  // with those of the other tests. The figures come back as text on stderr, and each return value
  // from 10 to 13 marks the step that failed.
  const testsupport::RunResult r = testsupport::capture_child([] {
    // The script writes to both output streams so that both pipes are exercised. exec replaces the
    // shell with sleep, so there is one process per start to reap.
    static char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "echo up; echo err >&2; exec sleep 0.01";
    static char *argv[] = {sh, dash_c, script, nullptr};
    RestartLoop state;
    state.limit = 1000;
    state.checkpoints = {100, 200, 1000};
    loop_state = &state;
    msg_init();
    msg_set_structured_console(1);
    Debug.store(1);  // as with -D 1: the debug lines of every death too
    for (auto &d : ctld_daemons) d = ctld_daemon{};
    const char *names[] = {"svc", "usr"};
    // Starting a service as another user needs root, so the second record is used only then.
    const int records = geteuid() == 0 ? 2 : 1;
    for (int i = 0; i < records; ++i) {
      ctld_daemon &d = ctld_daemons[i];
      d.name = names[i];
      d.user = i == 1 ? "nobody" : nullptr;
      d.start_argv = argv;
      d.flags = CTLD_RESTART_LIMIT;
      d.pid = d.stop_pid = -1;
      d.state = &ctld_states[CTLD_ST_STOPPED];
      if (ctld_open_pipes(&d.pipes) != nullptr) return 10;
    }
    const ctld_seam::Clock clock{[](struct timespec *ts) {
                                   ts->tv_sec = loop_state->ms / 1000;
                                   // Splits the milliseconds: 1234567 becomes 1234 s and 567000000
                                   // ns.
                                   ts->tv_nsec = (loop_state->ms % 1000) * 1000000;
                                   return 0;
                                 },
                                 [](uint32_t ms) {
                                   // Fake time runs on by at least the quick-run span, so that no
                                   // restart counts as quick; real time only for the child to end.
                                   loop_state->ms += std::max<uint32_t>(ms, 11000);
                                   usleep(1000);
                                   return 0;
                                 }};
    const ctld_seam::Processes procs{
        [](uint32_t flags, char *const av[], const int *fds, spawn_user_context_t *user, const char *dir) -> pid_t {
          RestartLoop &s = *loop_state;
          // The sample is taken before the increment, when s.spawns is the number of starts
          // already made. The counter is shared by all records. In the call after the 1000th
          // start, the last sample is taken first and then shutdown is requested, so no checkpoint
          // is lost.
          if (std::find(s.checkpoints.begin(), s.checkpoints.end(), s.spawns) != s.checkpoints.end()) {
            s.heap.push_back(heap_in_use());
            s.rss.push_back(resident_kb());
          }
          if (++s.spawns > s.limit) shutdown_requested.store(1);
          const uint32_t f = flags & ~static_cast<uint32_t>(SPAWN_CORE_DIR);
          if (user) return kb_spawn_as_user(f, av, nullptr, 0, fds, nullptr, user, dir, 1);
          return kb_spawn(f, av, nullptr, 0, fds, nullptr);
        },
        [](pid_t p, int s) { return ::kill(p, s); }, [](int p, int *st) { return waitchild(p, st, WNOHANG); }};
    ctld_seam::set_clock(&clock);
    ctld_seam::set_processes(&procs);
    KBThread *thread = nullptr;
    ctld_stdio_info info;
    // The output thread has to run before the first service starts, and the seams have to be in
    // place before either.
    if (ctld_start_stdio(&thread, &info) != 0) return 11;
    for (int i = 0; i < records; ++i) daemon_fsm(&ctld_daemons[i], CTLD_EV_STARTUP);
    msgrec *err = ctld_supervise();
    ctld_shutdown();
    // The thread reads from the pipes, so it is stopped before they are closed.
    ctld_stop_stdio(thread, &info);
    ctld_close_all_pipes();
    if (err) return 12;
    for (size_t i = 0; i < state.heap.size(); ++i)
      fprintf(stderr, "memory at %d restarts: heap %zu rss %ld\n", state.checkpoints[i], state.heap[i], state.rss[i]);
    return state.heap.size() == state.checkpoints.size() ? 0 : 13;
  });
  ASSERT_EQ(0, r.status) << r.err.substr(0, 4000);
  std::vector<long> heap, rss;
  // The child's stderr also holds log and debug lines, so the figures are picked out by their
  // prefix.
  for (size_t at = r.err.find("memory at "); at != std::string::npos; at = r.err.find("memory at ", at + 1)) {
    long n = 0, h = 0, k = 0;
    ASSERT_EQ(3, sscanf(r.err.c_str() + at, "memory at %ld restarts: heap %ld rss %ld", &n, &h, &k));
    heap.push_back(h);
    rss.push_back(k);
  }
  ASSERT_EQ(3u, heap.size()) << r.err.substr(0, 4000);
  // From the 200th restart to the 1000th: no growth but allocator noise.
  EXPECT_LE(heap[2] - heap[1], 2048) << "heap grows by restart";
  EXPECT_LE(rss[2] - rss[1], 64) << "resident size grows by restart (kB)";
}
