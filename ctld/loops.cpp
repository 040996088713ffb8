// The daemon's clock and the three loops of the main thread: the start-up
// sequence, supervision and the ordered shutdown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "clock.h"
#include "daemon.h"
#include "kbprint.h"
#include "kbspawn.h"
#include "kbthread.h"
#include "kbtime.h"
#include "msgrec.h"
#include "msgrender.h"

// Starts the table's daemons in order, keeps them running and shuts them down, by feeding events
// to each entry's state machine and reaping children without blocking. Monotonic time, sleeps,
// spawns, signals and reaping go through two replaceable seams. The flags below are polled:
// shutdown_requested ends supervision at its next test, and restart_requested is consumed once per
// pass, so several requests made before a pass count as one.
std::atomic<int> shutdown_requested{0};
std::atomic<int> restart_requested{0};

// ---- Seams -------------------------------------------------------------------

namespace {

int real_monotonic(struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); }
int real_sleep_ms(uint32_t ms) { return static_cast<int>(kb_sleep_ms(ms)); }

pid_t real_spawn(uint32_t flags, char *const argv[], const int *stdfds, spawn_user_context_t *user,
                 const char *workdir) {
  // The working directory is passed on only together with a user context.
  if (user) return kb_spawn_as_user(flags, argv, nullptr, 0, stdfds, nullptr, user, workdir, 1);
  return kb_spawn(flags, argv, nullptr, 0, stdfds, nullptr);
}
int real_kill(pid_t pid, int sig) { return kb_kill(pid, sig); }
// WNOHANG makes this return 0 while children run but none has ended; the polling loops depend on
// that to keep their own timing.
int real_reap(int pid, int *status) { return waitchild(pid, status, WNOHANG); }

constexpr ctld_seam::Clock kRealClock{real_monotonic, real_sleep_ms};
constexpr ctld_seam::Processes kRealProcesses{real_spawn, real_kill, real_reap};

ctld_seam::Clock clock_seam = kRealClock;
ctld_seam::Processes process_seam = kRealProcesses;

// ctld_now's knowledge of the clock: 0 undecided, 1 real-time clock, -1 the
// monotonic clock works; and the last good monotonic reading.
int clock_mode = 0;
long last_reading = 0;

}  // namespace

namespace ctld_seam {

// Returns the previous seam so that a caller can put it back; null restores the real clock.
Clock set_clock(const Clock *clock) {
  Clock old = clock_seam;
  clock_seam = clock ? *clock : kRealClock;
  return old;
}

Processes set_processes(const Processes *processes) {
  Processes old = process_seam;
  process_seam = processes ? *processes : kRealProcesses;
  return old;
}

// Needed after a clock change: with clock_mode still 1, ctld_now would never ask the new clock.
void reset_clock_state(void) {
  clock_mode = 0;
  last_reading = 0;
}

int sleep_ms(uint32_t ms) { return clock_seam.sleep_ms(ms); }
pid_t spawn(uint32_t flags, char *const argv[], const int *stdfds, spawn_user_context_t *user, const char *workdir) {
  return process_seam.spawn(flags, argv, stdfds, user, workdir);
}
int kill(pid_t pid, int sig) { return process_seam.kill(pid, sig); }
int reap(int pid, int *status) { return process_seam.reap(pid, status); }

}  // namespace ctld_seam

long ctld_now(void) {
  if (clock_mode == 1) return static_cast<long>(kb_time(nullptr));
  struct timespec ts;
  if (clock_seam.monotonic(&ts) != 0) {
    // The fallback is allowed only before the first good reading. Changing later from monotonic
    // seconds to calendar time would make stored start and restart times incomparable with new
    // ones.
    if (errno == EINVAL && clock_mode == 0) {
      clock_mode = 1;
      DPRINTF(1, "Monotonic clock not available, using realtime\n");
      return static_cast<long>(kb_time(nullptr));
    }
    if (!shutdown_requested.load(std::memory_order_relaxed)) {
      msg_print(127098, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR,
                "Cannot read system monotonic clock. Commencing shutdown.\n");
      shutdown_requested.store(1, std::memory_order_relaxed);
    }
    // Repeats the last good reading, or 0 when there was none, so time does not run backwards for
    // callers.
    return last_reading;
  }
  clock_mode = -1;
  last_reading = static_cast<long>(ts.tv_sec);
  return last_reading;
}

// ---- Loops -------------------------------------------------------------------

namespace {

const char *program_of(const ctld_daemon *d) { return d->start_argv[0]; }

// Stop command reaped: forget it, and when it failed while the service still
// runs, fall back to SIGTERM.
void stop_command_done(ctld_daemon *d, int status) {
  d->stop_pid = -1;
  const bool failed = ctld_status_killed(status) || WEXITSTATUS(status) != 0;
  if (failed && d->pid > 0) {
    msg_print(127105, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR,
              "Stop command for daemon %s failed, sending TERM signal instead\n", ARG_PROGRAM, program_of(d));
    ctld_seam::kill(d->pid, SIGTERM);
  }
}

// Filters out statuses that report neither an exit nor a death by signal, such as a stopped child.
bool counts(int status) { return ctld_status_exited(status) || ctld_status_killed(status); }

}  // namespace

// The low seven bits are 0 for a normal exit: 0x0100 is exit code 1.
int ctld_status_exited(int status) { return (status & 0x7f) == 0; }
// Masking with 0x7f drops the core-dump bit, so 0x89 still reads as signal 9; 0x7f itself marks a
// stopped child.
int ctld_status_killed(int status) {
  const int low = status & 0x7f;
  return low != 0 && low != 0x7f;
}

// Sleeps before each poll: 2 seconds gives up to four polls, 500 ms apart. Zero or negative
// seconds polls once without sleeping. The result is 0 on timeout, else whatever reap returned,
// errors included.
int ctld_wait_child(int pid, int *status, int seconds) {
  unsigned budget = seconds > 0 ? static_cast<unsigned>(seconds) * 1000u : 0u;
  int reaped;
  do {
    if (budget != 0) {
      ctld_seam::sleep_ms(500);
      budget = budget > 500 ? budget - 500 : 0;
    }
    reaped = ctld_seam::reap(pid, status);
  } while (reaped == 0 && budget != 0);
  return reaped;
}

msgrec *ctld_startup_sequence(void) {
  msgrec *err = nullptr;
  const int count = ctld_table_count();
  for (int i = 0; i < count && !err; i++) {
    ctld_daemon *d = &ctld_daemons[i];
    if (d->flags & CTLD_CONTROL_FILE) continue;
    daemon_fsm(d, CTLD_EV_STARTUP);
    // A daemon that is not running after its start event ends the sequence, with no error record
    // returned.
    if (d->state != &ctld_states[CTLD_ST_RUNNING]) break;

    int status = 0;
    // Waits for any child, so an earlier daemon's death is noticed here too. The last table entry
    // gets 10 seconds because no later round follows to watch it.
    const int pid = ctld_wait_child(-1, &status, i == count - 1 ? 10 : 2);
    if (pid <= 0 || !counts(status)) continue;
    ctld_daemon *dead = ctld_find_by_pid(pid);
    if (!dead) {
      DPRINTF(5, "Unknown process (PID %d) died\n", pid);
      continue;
    }
    daemon_fsm(dead, CTLD_EV_DIED);
    // Age decides, not the exit status: even exit code 0 aborts the startup when it comes this
    // early.
    if (ctld_now() - dead->start_time < CTLD_QUICK_RUN) {
      if (ctld_status_exited(status))
        err =
            msg_report(137909, msg_code(AREA_QDX, SEV_CRITICAL, 0),
                       "Process %s exited in less than %d seconds at startup: exit code %d", ARG_PROGRAM,
                       program_of(dead), ARG_INT, msgarg_int(CTLD_QUICK_RUN), ARG_INT, msgarg_int(WEXITSTATUS(status)));
      else
        err = msg_report(137910, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Process %s terminated abnormally at startup",
                         ARG_PROGRAM, program_of(dead));
    } else {
      DPRINTF(5, "Dead daemon (PID %d) is to be restarted\n", pid);
    }
  }
  if (err)
    msg_print(137911, err->code, MSG_STDERR, "Aborting startup sequence: %s\n", ARG_MSGREC,
              reinterpret_cast<const char *>(err));
  return err;
}

msgrec *ctld_supervise(void) {
  // Picks up daemons that ran before but have no process now, such as one that died during
  // startup; entries never started keep start_time 0 and are left alone.
  for (ctld_daemon *d = ctld_daemons; d->name; d++)
    if (d->pid < 0 && d->start_time != 0) daemon_fsm(d, CTLD_EV_IDLE);

  while (!shutdown_requested.load(std::memory_order_relaxed)) {
    int64_t now = ctld_now();
    const unsigned wait = ctld_next_wait(now);
    if (wait != 0) {
      DPRINTF(9, "Waiting %u ms\n", wait);
      ctld_seam::sleep_ms(wait);
      // Tested again so that a shutdown requested during the sleep starts nothing new.
      if (shutdown_requested.load(std::memory_order_relaxed)) break;
      now = ctld_now();
    }
    if (restart_requested.exchange(0, std::memory_order_relaxed)) ctld_restart_now();

    for (ctld_daemon *d = ctld_daemons; d->name; d++)
      if (msgrec *err = ctld_daemon_event(d, now)) return err;

    int status = 0;
    // Reaps at most one child per pass; others wait for the next pass.
    const int pid = ctld_seam::reap(-1, &status);
    if (pid <= 0 || !counts(status)) continue;
    if (ctld_daemon *d = ctld_find_by_pid(pid)) {
      daemon_fsm(d, CTLD_EV_DIED);
      ctld_seam::sleep_ms(2000);
      DPRINTF(1, "Daemon %s (PID %d) died, restarts = %u\n", program_of(d), pid, d->restart_count);
    } else if (!ctld_stop_command_reaped(pid, status)) {
      DPRINTF(5, "Unknown process (PID %d) died\n", pid);
    }
  }
  return nullptr;
}

unsigned ctld_next_wait(int64_t now) {
  unsigned wait = 3000;
  for (ctld_daemon *d = ctld_daemons; d->name && wait != 0; d++) {
    if (!(d->pid < 0 && d->restart_due != 0)) continue;
    // The upper bound keeps the product within 32 bits: 4294966 * 1000 is just below 2^32. A
    // restart due at 102 with now at 100 gives 2000 ms; an overdue one gives 0.
    const int64_t due = std::clamp<int64_t>(d->restart_due - now, 0, 4294966);
    wait = std::min<unsigned>(wait, static_cast<unsigned>(due) * 1000u);
    if (ctld_respawning_too_quickly(d)) wait = 0;
  }
  return wait;
}

void ctld_restart_now(void) {
  const int64_t t = ctld_now();
  // Only daemons already waiting for a restart are brought forward; running ones are not touched.
  for (ctld_daemon *d = ctld_daemons; d->name; d++)
    if (d->state == &ctld_states[CTLD_ST_SCHEDULED]) d->restart_due = t;
}

int ctld_stop_command_reaped(int pid, int status) {
  ctld_daemon *d = ctld_find_by_stop_pid(pid);
  if (!d) return 0;
  stop_command_done(d, status);
  return 1;
}

int ctld_all_stopped(void) {
  // Only a negative pid counts as stopped.
  for (ctld_daemon *d = ctld_daemons; d->name; d++)
    if (d->pid >= 0) return 0;
  return 1;
}

void ctld_send_stops(int ordered) {
  for (ctld_daemon *d = ctld_daemons; d->name; d++) {
    // Shutdown calls this every round, so daemons already stopping must be skipped or their stop
    // would begin again.
    if (d->pid <= 0 || d->stopping) continue;
    // In ordered mode a daemon waits until the one named by stop_after has gone.
    if (ordered && d->stop_after && d->stop_after->pid > 0) continue;
    d->stop_pid = -1;
    ctld_begin_stop(d);
  }
}

void ctld_shutdown(void) {
  if (ctld_all_stopped()) return;
  const int64_t deadline = ctld_now() + 60;
  // Starting at 1000, stops are ordered until 1050, then sent regardless of order until the
  // deadline at 1060.
  const int64_t ordered_end = deadline - 10;
  int64_t t = 0;
  do {
    ctld_send_stops(t < ordered_end);
    int status = 0;
    const int pid = ctld_seam::reap(-1, &status);
    // Sleeps only when nothing was reaped, so children that ended together are collected without
    // delay.
    if (pid <= 0) {
      ctld_seam::sleep_ms(500);
    } else if (counts(status)) {
      if (ctld_daemon *d = ctld_find_by_pid(pid)) {
        ctld_term_group(d);
        // Cleared directly, without a died event; this also releases daemons whose stop_after is
        // this one.
        d->pid = -1;
      } else if (ctld_daemon *s = ctld_find_by_stop_pid(pid)) {
        stop_command_done(s, status);
      }
    }
    t = ctld_now();
  } while (t < deadline && !ctld_all_stopped());

  // Stop commands that still run share the daemon's process group; the
  // daemon's own handler only sets shutdown_requested again.
  ctld_seam::kill(-getpid(), SIGTERM);
  // Daemons that outlived the deadline are killed outright, then their groups are ended.
  for (ctld_daemon *d = ctld_daemons; d->name; d++) {
    if (d->pid > 0) {
      ctld_seam::kill(d->pid, SIGKILL);
      ctld_term_group(d);
    }
  }
}
