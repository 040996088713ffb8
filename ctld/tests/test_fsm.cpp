// The daemon table, the records' pipes, the state machine and the restart
// back-off, on a fake clock and fake processes (and real ones where the
// spawner itself matters).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ctld_fakes.h"
#include "kbprint.h"
#include "msgrec.h"

using namespace ctld_fakes;

namespace {

// Writable arrays, because argv entries are char * and a string literal does not convert to that
// in C++. Both argument lists share svc_path.
char svc_path[] = "/srv/bin/svc";
char arg_start[] = "start";
char arg_stop[] = "stop";
char *svc_start[] = {svc_path, arg_start, nullptr};
char *svc_stop[] = {svc_path, arg_stop, nullptr};

// Gives tests a service user whose lookup succeeds on the machine at hand. It is empty when the
// effective uid has no passwd entry, which the callers check for.
std::string current_user() {
  struct passwd *pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// ---- Table and pipes --------------------------------------------------------

TEST(CtldTableTest, BuildsRecordsInStartOrderWithStopLinks) {
  // Server mode 1 leaves out pemoservice; the other two records keep their order and links. The
  // table ends at the first record with a null name, which the loops over it rely on.
  struct Case {
    int server_mode;
    std::vector<std::string> names;
  };
  for (const Case &c :
       {Case{0, {"pemoservice", "pemodb", "pemo_monitoring"}}, Case{1, {"pemodb", "pemo_monitoring"}}}) {
    SCOPED_TRACE(c.server_mode);
    ctld_build_daemon_table(c.server_mode);
    ASSERT_EQ(ctld_table_count(), static_cast<int>(c.names.size()));
    EXPECT_EQ(ctld_daemons[c.names.size()].name, nullptr);
    for (size_t i = 0; i < c.names.size(); i++) {
      const ctld_daemon &d = ctld_daemons[i];
      EXPECT_EQ(d.name, c.names[i]);
      EXPECT_EQ(d.pid, -1);
      EXPECT_EQ(d.stop_pid, -1);
      EXPECT_STREQ(d.state->name, "stopped");
      EXPECT_EQ(d.flags, CTLD_RESTART_LIMIT);
      ASSERT_TRUE(ctld_has_pipes(&d));
      // Only the daemon's read ends are non-blocking. The write end becomes the service's standard
      // output, where O_NONBLOCK would make its writes fail with EAGAIN on a full pipe.
      EXPECT_TRUE(fcntl(d.pipes.out_read, F_GETFL) & O_NONBLOCK);
      EXPECT_TRUE(fcntl(d.pipes.err_read, F_GETFL) & O_NONBLOCK);
      EXPECT_FALSE(fcntl(d.pipes.out_write, F_GETFL) & O_NONBLOCK);
    }
    ctld_daemon *svc = nullptr, *db = nullptr, *mon = nullptr;
    for (ctld_daemon *d = ctld_daemons; d->name; d++) {
      if (!strcmp(d->name, "pemoservice")) svc = d;
      if (!strcmp(d->name, "pemodb")) db = d;
      if (!strcmp(d->name, "pemo_monitoring")) mon = d;
    }
    ASSERT_TRUE(db && mon);
    // The links form a chain from pemoservice to pemo_monitoring to pemodb, which has none. This
    // differs from the start order, so the links cannot be derived from the table positions.
    EXPECT_EQ(db->stop_after, nullptr);
    EXPECT_EQ(mon->stop_after, db);
    EXPECT_STREQ(db->start_argv[0], "/qdx/pemo/monitoring/pemodb/bin/pemodb");
    EXPECT_STREQ(db->start_argv[1], "start");
    EXPECT_EQ(db->stop_argv[0], db->start_argv[0]);  // one shared path text
    EXPECT_STREQ(db->stop_argv[1], "stop");
    EXPECT_STREQ(db->user, "qdxpemo");
    EXPECT_STREQ(mon->start_argv[0], "/qdx/pemo/monitoring/app/bin/pemo_monitoring");
    EXPECT_STREQ(mon->user, "qdxpemo");
    if (svc) {
      EXPECT_EQ(svc->stop_after, mon);
      EXPECT_STREQ(svc->start_argv[0], "/qdx/pemo/bin/pemoservice");
      EXPECT_EQ(svc->start_argv[1], nullptr);
      EXPECT_EQ(svc->stop_argv, nullptr);
      EXPECT_EQ(svc->user, nullptr);
    }
    // Kept because closing resets the field to -1. The fcntl on the old number then shows that the
    // descriptor itself was closed and not merely forgotten.
    const int out_read = ctld_daemons[0].pipes.out_read;
    ctld_close_all_pipes();
    EXPECT_EQ(ctld_daemons[0].pipes.out_read, -1);
    EXPECT_EQ(fcntl(out_read, F_GETFD), -1);
  }
  // The table is global to the test process, so the records are emptied for the tests that follow.
  for (auto &d : ctld_daemons) d = ctld_daemon{};
}

TEST(CtldTableTest, PipesCarryAChildsOutputToTheReadEnds) {
  ctld_pipes p;
  ASSERT_EQ(ctld_open_pipes(&p), nullptr);
  ctld_daemon d{};
  d.pipes = p;
  int fds[3];
  // The result is indexed like descriptors 0 to 2. Entry 0 is -1 as the record has no pipe for
  // standard input; a null result, checked at the end, means that there are no pipes to hand over.
  const int *std = ctld_child_std_fds(&d, fds);
  ASSERT_NE(std, nullptr);
  EXPECT_EQ(std[0], -1);
  ASSERT_EQ(write(std[1], "o", 1), 1);
  ASSERT_EQ(write(std[2], "e", 1), 1);
  char c = 0;
  EXPECT_EQ(read(p.out_read, &c, 1), 1);
  EXPECT_EQ(c, 'o');
  EXPECT_EQ(read(p.err_read, &c, 1), 1);
  EXPECT_EQ(c, 'e');
  // The write end is still open in this process, so an empty pipe gives EAGAIN; with all writers
  // gone read would return 0 instead.
  EXPECT_EQ(read(p.out_read, &c, 1), -1);  // non-blocking, nothing left
  EXPECT_EQ(errno, EAGAIN);
  ctld_close_pipes(&p);
  EXPECT_EQ(p.out_read, -1);
  EXPECT_EQ(p.err_write, -1);
  d.pipes = p;
  EXPECT_EQ(ctld_child_std_fds(&d, fds), nullptr);

  // These helpers return 0 on failure and nonzero on success, unlike fcntl.
  EXPECT_EQ(fd_set_nonblocking(-1), 0);
  EXPECT_EQ(fd_clear_nonblocking(-1), 0);
}

TEST(CtldTableTest, FailedSecondPipeClosesTheFirst) {
  // In a child with room for exactly two more descriptors the stdout pipe
  // succeeds and the stderr pipe fails.
  pid_t pid = fork();
  // The lowered descriptor limit stays in the child. Each exit code from 10 to 15 names the step
  // that failed and shows up in the parent's last check.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<int> fillers;
    // A low limit keeps the number of filler descriptors small.
    struct rlimit rl {
      256, 256
    };
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    if (fillers.size() < 2) _exit(11);
    // open takes the lowest free number, so once the table is full, closing the last two fillers
    // leaves exactly a and b free. The first pipe must use both, and the second finds none and
    // fails with EMFILE.
    const int a = fillers.back();
    fillers.pop_back();
    const int b = fillers.back();
    close(a);
    close(b);
    // Starting from 7 shows that a failure resets all four fields to -1; stale numbers could later
    // close descriptors that belong to something else.
    ctld_pipes p{7, 7, 7, 7};
    msgrec *err = ctld_open_pipes(&p);
    if (!err) _exit(12);
    // The errno sits in the last three digits of the code: on Linux EMFILE is 24, which gives
    // 15024.
    if (err->code != 15000 + EMFILE && err->code % 1000 != EMFILE) _exit(13);
    if (p.out_read != -1 || p.out_write != -1 || p.err_read != -1 || p.err_write != -1) _exit(14);
    if (fcntl(a, F_GETFD) != -1 || fcntl(b, F_GETFD) != -1) _exit(15);  // closed again
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Back-off -----------------------------------------------------------------

TEST(CtldBackoffTest, DelayTable) {
  struct Case {
    uint32_t flags;
    unsigned count;
    unsigned delay;
  };
  // With the limit flag the delay stays at 5 seconds, whatever the count. Without it, the delay
  // doubles for each count above 10: 11 gives 10, 15 gives 5 * 32 = 160 and 19 gives 5 * 512 =
  // 2560. Count 20 would give 5120 and is capped at 3600. The largest unsigned count checks that
  // the doubling does not overflow into a short delay.
  const Case cases[] = {
      {CTLD_RESTART_LIMIT, 0, 5},
      {CTLD_RESTART_LIMIT, 11, 5},
      {CTLD_RESTART_LIMIT, 25, 5},
      {0, 0, 5},
      {0, 10, 5},
      {0, 11, 10},
      {0, 12, 20},
      {0, 15, 160},
      {0, 19, 2560},
      {0, 20, 3600},
      {0, 1000, 3600},
      {0, 0xffffffffu, 3600},
  };
  for (const Case &c : cases) {
    ctld_daemon d{};
    d.flags = c.flags;
    d.restart_count = c.count;
    EXPECT_EQ(ctld_restart_delay(&d), c.delay) << "flags " << c.flags << " count " << c.count;
  }
}

TEST(CtldBackoffTest, RespawningTooQuicklyOnlyWithTheLimit) {
  ctld_daemon d{};
  d.flags = CTLD_RESTART_LIMIT;
  // The boundary: ten quick restarts are still allowed, the eleventh is too many.
  d.restart_count = 10;
  EXPECT_EQ(ctld_respawning_too_quickly(&d), 0);
  d.restart_count = 11;
  EXPECT_EQ(ctld_respawning_too_quickly(&d), 1);
  d.flags = CTLD_ADD_DEBUG;
  EXPECT_EQ(ctld_respawning_too_quickly(&d), 0);
}

// ---- State machine ----------------------------------------------------------------

class CtldFsmTest : public FakeTest {};

TEST_F(CtldFsmTest, DeathSchedulesRestartAndQuickDeathsCount) {
  ctld_pipes p;
  ASSERT_EQ(ctld_open_pipes(&p), nullptr);
  ctld_daemon *d = add(0, "svc", svc_start);
  d->pipes = p;

  daemon_fsm(d, CTLD_EV_STARTUP);
  ASSERT_STREQ(state_of(d), "running");
  ASSERT_EQ(w.spawns.size(), 1u);
  const SpawnCall &c = w.spawns[0];
  // SPAWN_SETSID makes the service the leader of its own session and process group, so its pid
  // also names the group. The kill of -old after a death depends on that.
  EXPECT_EQ(c.flags, SPAWN_SETSID | SPAWN_CORE_DIR);
  EXPECT_EQ(c.argv, (std::vector<std::string>{svc_path, "start"}));
  ASSERT_TRUE(c.have_fds);
  EXPECT_EQ(c.fds[0], -1);
  EXPECT_EQ(c.fds[1], p.out_write);
  EXPECT_EQ(c.fds[2], p.err_write);
  EXPECT_EQ(c.user, "");
  EXPECT_EQ(d->pid, c.pid);
  EXPECT_EQ(d->start_time, w.now_s());

  // Quick deaths: 3 s after each start, 5 s delay every time.
  for (unsigned round = 1; round <= 3; round++) {
    w.ms += 3000;
    // The record's pid becomes -1 on death, so the old one is saved to check the signal to its
    // group.
    const pid_t old = d->pid;
    testing::internal::CaptureStderr();
    daemon_fsm(d, CTLD_EV_DIED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(state_of(d), "scheduled");
    EXPECT_EQ(d->restart_count, round);
    EXPECT_EQ(d->restart_due, w.now_s() + 5);
    EXPECT_EQ(d->pid, -1);
    EXPECT_EQ(w.kills_of(-old, SIGTERM), 1);  // the service's group
    EXPECT_NE(err.find("Daemon svc terminated."), std::string::npos) << err;
    EXPECT_NE(err.find("Scheduling restart of daemon " + std::string(svc_path) + " in 5 seconds"), std::string::npos)
        << err;

    // Not yet due: the tick gives no event; then the restart is due.
    w.ms += 4000;
    EXPECT_EQ(ctld_daemon_event(d, w.now_s()), nullptr);
    EXPECT_STREQ(state_of(d), "scheduled");
    w.ms += 1000;
    // A null result only means that there is no error to pass on. The restart happens inside this
    // call, as the state and the spawn count show.
    EXPECT_EQ(ctld_daemon_event(d, w.now_s()), nullptr);
    EXPECT_STREQ(state_of(d), "running");
    // One spawn from the startup plus one for each round so far.
    EXPECT_EQ(w.spawns.size(), round + 1);
  }

  // A run of ten seconds or more starts the count afresh.
  w.ms += 10000;
  daemon_fsm(d, CTLD_EV_DIED);
  // Without the reset this fourth death would make the count 4.
  EXPECT_EQ(d->restart_count, 0u);
  ctld_close_pipes(&p);
}

TEST_F(CtldFsmTest, IdleEventChangesNoState) {
  ctld_daemon *d = add(0, "svc", svc_start, svc_stop);
  for (int s : {CTLD_ST_KILL, CTLD_ST_RUNNING, CTLD_ST_SCHEDULED, CTLD_ST_STOPPED, CTLD_ST_STOPPING}) {
    d->state = &ctld_states[s];
    // Stopped and scheduled records have no process; the other states get a made-up pid, so a
    // stray signal would show up in w.kills.
    d->pid = s == CTLD_ST_STOPPED || s == CTLD_ST_SCHEDULED ? -1 : 4242;
    daemon_fsm(d, CTLD_EV_IDLE);
    EXPECT_EQ(d->state, &ctld_states[s]) << ctld_states[s].name;
  }
  EXPECT_TRUE(w.spawns.empty());
  EXPECT_TRUE(w.kills.empty());
}

// Follows a stop from the request to the end: a gentle request first, SIGKILL to the service after
// 20 seconds, then SIGTERM to its group once the service has died. Only the first step differs
// between the cases; the deadline applies to a stop command just as it does to a plain signal.
TEST_F(CtldFsmTest, StopEscalatesToKillAfterTheGrace) {
  struct Case {
    char **stop;
    const char *user;
  };
  const std::string me = current_user();
  ASSERT_FALSE(me.empty());
  // The user case takes the current user, because an unknown name would take the fallback path to
  // SIGTERM.
  for (const Case &c : {Case{nullptr, nullptr}, Case{svc_stop, nullptr}, Case{svc_stop, me.c_str()}}) {
    SCOPED_TRACE(c.stop ? (c.user ? "stop command as user" : "stop command") : "SIGTERM");
    // The fake world is shared by the cases, so old calls must go before the spawns and kills are
    // counted again.
    w.spawns.clear();
    w.kills.clear();
    ctld_daemon *d = add(0, "svc", svc_start, c.stop, CTLD_RESTART_LIMIT, c.user);
    daemon_fsm(d, CTLD_EV_STARTUP);
    ASSERT_STREQ(state_of(d), "running");
    const pid_t pid = d->pid;

    testing::internal::CaptureStderr();
    daemon_fsm(d, CTLD_EV_DISABLED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Stopping daemon svc because it has been disabled."), std::string::npos);
    EXPECT_STREQ(state_of(d), "stopping");
    EXPECT_EQ(d->stopping, 1u);
    EXPECT_EQ(d->stop_deadline, w.now_s() + 20);
    if (c.stop) {
      ASSERT_EQ(w.spawns.size(), 2u);
      const SpawnCall &s = w.spawns[1];
      // Unlike the service, the stop command gets no session of its own and no core directory.
      EXPECT_EQ(s.flags, 0u);
      EXPECT_EQ(s.argv, (std::vector<std::string>{svc_path, "stop"}));
      EXPECT_TRUE(s.stdin_is_devnull);
      EXPECT_EQ(s.user, c.user ? c.user : "");
      EXPECT_EQ(d->stop_pid, s.pid);
      // A stop command that has started is left to do its work; the daemon does not signal the
      // service as well.
      EXPECT_EQ(w.kills_of(pid, SIGTERM), 0);
    } else {
      EXPECT_EQ(w.kills_of(pid, SIGTERM), 1);
      // The request goes to the main process alone, which can then wind up its own children. The
      // group is signalled only after the death, as the last check shows.
      EXPECT_EQ(w.kills_of(-pid, SIGTERM), 0);
    }

    // One second short of the 20 second deadline nothing happens; at exactly 20 the kill is sent.
    w.ms += 19000;
    EXPECT_EQ(ctld_daemon_event(d, w.now_s()), nullptr);
    EXPECT_STREQ(state_of(d), "stopping");
    w.ms += 1000;
    EXPECT_EQ(ctld_daemon_event(d, w.now_s()), nullptr);
    EXPECT_STREQ(state_of(d), "kill");
    EXPECT_EQ(w.kills_of(pid, SIGKILL), 1);
    w.ms += 3000;  // further ticks do not kill again
    EXPECT_EQ(ctld_daemon_event(d, w.now_s()), nullptr);
    EXPECT_EQ(w.kills_of(pid, SIGKILL), 1);

    daemon_fsm(d, CTLD_EV_DIED);
    EXPECT_STREQ(state_of(d), "stopped");
    EXPECT_EQ(d->pid, -1);
    // A stopped record keeps no times, so a later stop cannot meet an old deadline.
    EXPECT_EQ(d->start_time, 0);
    EXPECT_EQ(d->stop_deadline, 0);
    EXPECT_EQ(w.kills_of(-pid, SIGTERM), 1);
  }
}

TEST_F(CtldFsmTest, FailedStopCommandFallsBackToSigterm) {
  struct Case {
    const char *user;
    int spawn_errno;
  };
  // Two ways for the stop command not to start: the spawn itself is refused, or the user lookup
  // fails although the spawner reports no error.
  for (const Case &c : {Case{nullptr, EACCES}, Case{"no_such_user_ctld", 0}}) {
    SCOPED_TRACE(c.user ? c.user : "root");
    w.kills.clear();
    ctld_daemon *d = add(0, "svc", svc_start, svc_stop, CTLD_RESTART_LIMIT, c.user);
    // The running state is set by hand, since a startup with the unknown user would fail and leave
    // nothing to stop.
    d->state = &ctld_states[CTLD_ST_RUNNING];
    d->pid = 777;
    w.spawn_errno = c.spawn_errno;
    testing::internal::CaptureStderr();
    daemon_fsm(d, CTLD_EV_DISABLED);
    const std::string err = testing::internal::GetCapturedStderr();
    w.spawn_errno = 0;
    EXPECT_NE(
        err.find("Stop script for daemon " + std::string(svc_path) + " failed to start, sending TERM signal instead"),
        std::string::npos)
        << err;
    EXPECT_EQ(d->stop_pid, -1);
    EXPECT_EQ(w.kills_of(777, SIGTERM), 1);
    // The fallback still counts as a stop in progress, exactly as when the service has no stop
    // command.
    EXPECT_STREQ(state_of(d), "stopping");
  }
}

TEST_F(CtldFsmTest, SpawnFailuresLeaveTheRecordStopped) {
  struct Case {
    const char *user;
    int spawn_errno;
    const char *text;
  };
  // The unknown user fails before the spawner is reached, so no errno describes it and the message
  // needs a text of its own. EACCES comes from the spawner, so one spawn is recorded there.
  for (const Case &c : {Case{"no_such_user_ctld", 0, "unknown user"}, Case{nullptr, EACCES, strerror(EACCES)}}) {
    SCOPED_TRACE(c.text);
    w.spawns.clear();
    ctld_daemon *d = add(0, "svc", svc_start, nullptr, CTLD_RESTART_LIMIT, c.user);
    w.spawn_errno = c.spawn_errno;
    testing::internal::CaptureStderr();
    daemon_fsm(d, CTLD_EV_STARTUP);
    const std::string err = testing::internal::GetCapturedStderr();
    w.spawn_errno = 0;
    EXPECT_STREQ(state_of(d), "stopped");
    EXPECT_EQ(d->pid, -1);
    // An unknown user never gets the service started under another identity.
    EXPECT_EQ(w.spawns.size(), c.user ? 0u : 1u);
    EXPECT_NE(err.find("Failed to start process " + std::string(svc_path) + ": " + c.text), std::string::npos) << err;
    // "Success" is what glibc's strerror gives for 0, so finding it would mean that the lookup
    // failure had been printed as an errno.
    EXPECT_EQ(err.find("Success"), std::string::npos) << err;
    // Nothing moves an always-enabled stopped record again.
    w.ms += 60000;
    EXPECT_EQ(ctld_daemon_event(d, w.now_s()), nullptr);
    EXPECT_STREQ(state_of(d), "stopped");
  }
}

TEST_F(CtldFsmTest, ServiceUserAndDebugArguments) {
  const std::string me = current_user();
  ASSERT_FALSE(me.empty());
  ctld_daemon *d = add(0, "svc", svc_start, nullptr, CTLD_RESTART_LIMIT | CTLD_ADD_DEBUG, me.c_str());
  // Debug is global to the process; the old level is put back right after the start so that later
  // tests do not inherit 3.
  const int old_debug = Debug.load();
  Debug.store(3);
  daemon_fsm(d, CTLD_EV_STARTUP);
  Debug.store(old_debug);
  ASSERT_EQ(w.spawns.size(), 1u);
  EXPECT_EQ(w.spawns[0].user, me);
  EXPECT_EQ(w.spawns[0].workdir, "/");
  EXPECT_EQ(w.spawns[0].flags, SPAWN_SETSID | SPAWN_CORE_DIR);
  // The level in force at the start is added as text after the record's own arguments.
  EXPECT_EQ(w.spawns[0].argv, (std::vector<std::string>{svc_path, "start", "-D", "3"}));
  EXPECT_EQ(svc_start[2], nullptr);  // the template's argv is untouched
}

TEST_F(CtldFsmTest, TooManyQuickRestartsGiveTheShutdownError) {
  ctld_daemon *d = add(0, "svc", svc_start);
  // The record is placed one step past the limit and due at this moment, so a single tick must
  // decide between a restart and giving up.
  d->state = &ctld_states[CTLD_ST_SCHEDULED];
  d->restart_count = 11;
  d->restart_due = w.now_s();
  testing::internal::CaptureStderr();
  msgrec *err = ctld_daemon_event(d, w.now_s());
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_NE(err, nullptr);
  // The error goes back to the caller, and the record itself stays scheduled with nothing spawned:
  // stopping the daemon is not the state machine's own doing.
  EXPECT_EQ(err->code, 55000);
  EXPECT_EQ(err->message.msgid, 137912);
  EXPECT_NE(std::string(err->text).find("respawning too quickly"), std::string::npos);
  EXPECT_NE(out.find("Commencing shutdown: Daemon " + std::string(svc_path) + " respawning too quickly."),
            std::string::npos)
      << out;
  EXPECT_STREQ(state_of(d), "scheduled");
  EXPECT_TRUE(w.spawns.empty());
}

// The real spawner: a service in its own session with its output on the
// record's pipes. The core directory is left out here (it lies under the
// installation's fixed cores directory).
pid_t spawn_without_core_dir(uint32_t flags, char *const argv[], const int *stdfds, spawn_user_context_t *user,
                             const char *workdir) {
  // Clears just this bit, so SPAWN_SETSID still reaches the real spawner and the session check
  // below has something to test.
  flags &= ~static_cast<uint32_t>(SPAWN_CORE_DIR);
  if (user) return kb_spawn_as_user(flags, argv, nullptr, 0, stdfds, nullptr, user, workdir, 1);
  return kb_spawn(flags, argv, nullptr, 0, stdfds, nullptr);
}

TEST(CtldSpawnTest, RealServiceLeadsItsSessionAndWritesToThePipes) {
  // Replaces the process calls with real ones: spawn, kill and a wait that returns at once when no
  // child has ended. set_processes hands back the previous set, which is put back at the end.
  const ctld_seam::Processes procs{spawn_without_core_dir, [](pid_t p, int s) { return ::kill(p, s); },
                                   [](int p, int *st) { return waitchild(p, st, WNOHANG); }};
  const ctld_seam::Processes old = ctld_seam::set_processes(&procs);
  // read meets the end of /dev/null at once and leaves x empty, hence "in=". Field 6 of
  // /proc/$$/stat is the session id, and $$ is the shell's own pid, so the two are equal only if
  // the shell leads its session.
  static char sh[] = "/bin/sh", dash_c[] = "-c",
              script[] = "read x; echo \"in=$x\"; cut -d' ' -f6 /proc/$$/stat; echo err >&2";
  char *argv[] = {sh, dash_c, script, nullptr};
  ctld_daemon d{};
  d.name = "real";
  d.start_argv = argv;
  d.pid = d.stop_pid = -1;
  d.state = &ctld_states[CTLD_ST_STOPPED];
  ASSERT_EQ(ctld_open_pipes(&d.pipes), nullptr);
  ASSERT_TRUE(fd_clear_nonblocking(d.pipes.out_read));
  ASSERT_TRUE(fd_clear_nonblocking(d.pipes.err_read));

  int err = 0;
  ASSERT_EQ(ctld_spawn_daemon(&d, &err), 1);
  const pid_t pid = d.pid;
  int status = 0;
  // Waiting before reading means that all the output, which easily fits in a pipe, is there for a
  // single read. Reading until end of file would hang, because this process still holds the write
  // ends.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  char buf[256] = {};
  ssize_t n = read(d.pipes.out_read, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // Standard input is /dev/null; the session id is the service's pid.
  EXPECT_EQ(std::string(buf, n), "in=\n" + std::to_string(pid) + "\n");
  n = read(d.pipes.err_read, buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "err\n");
  ctld_close_pipes(&d.pipes);
  ctld_seam::set_processes(&old);
}

}  // namespace
