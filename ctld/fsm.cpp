// The per-record state machine: starting, stopping, killing and restarting a
// service, with the restart back-off.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "clock.h"
#include "ctlfiles.h"
#include "daemon.h"
#include "kbprint.h"
#include "kbspawn.h"
#include "kbstatus.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "msgrender.h"

namespace {

// Starts, stops, kills and restarts services, one record at a time. Each state is a handler that
// takes an event and returns the next state; daemon_fsm calls handlers until one returns its own
// state. ctld_daemon_event turns a tick into at most one event, while other events are passed to
// daemon_fsm directly. A service that dies goes from running through exited to scheduled and later
// to start; a stop goes through stopping, and kill if the deadline passes, to stopped. Entry
// actions do the work and leave pids, times and the restart count in the record for later ticks.
const ctld_state *st(int index) { return &ctld_states[index]; }

const char *program_of(const ctld_daemon *d) { return d->start_argv[0]; }

// Messages 144354 to 144358: code 51000, standard error, the daemon's name.
void state_notice(int msgid, const char *format, const ctld_daemon *d) {
  msg_print(msgid, msg_code(AREA_QDX, SEV_NOTICE, 0), MSG_STDERR, format, ARG_TEXT, d->name);
}

// Why the last spawn failed when no process could be tried: the service
// user does not exist.
bool last_spawn_unknown_user = false;

// A pass-through state: it always moves on to scheduled within the same daemon_fsm call.
const ctld_state *on_exited(ctld_daemon *d, ctld_event, const ctld_state *prev) {
  if (prev != st(CTLD_ST_EXITED)) {
    state_notice(144354, "Daemon %s terminated.\n", d);
    // Must come before the reset, which clears the pid: processes the dead service left behind are
    // reached through a group id equal to that pid.
    ctld_term_group(d);
    ctld_reset_process(d);
  }
  return st(CTLD_ST_SCHEDULED);
}

const ctld_state *on_kill(ctld_daemon *d, ctld_event ev, const ctld_state *prev) {
  // Sent once, on entry; later ticks that still see the passed deadline find the previous state to
  // be kill and only wait for the death. The rest of the group gets SIGTERM when stopped is
  // entered.
  if (prev != st(CTLD_ST_KILL) && d->pid > 0) ctld_seam::kill(d->pid, SIGKILL);
  return ev == CTLD_EV_DIED ? st(CTLD_ST_STOPPED) : st(CTLD_ST_KILL);
}

const ctld_state *on_running(ctld_daemon *d, ctld_event ev, const ctld_state *prev) {
  if (prev != st(CTLD_ST_RUNNING)) state_notice(144355, "Daemon %s is running.\n", d);
  if (ev == CTLD_EV_DISABLED) {
    state_notice(144356, "Stopping daemon %s because it has been disabled.\n", d);
    return st(CTLD_ST_STOPPING);
  }
  if (ev == CTLD_EV_DIED) return st(CTLD_ST_EXITED);
  return st(CTLD_ST_RUNNING);
}

const ctld_state *on_scheduled(ctld_daemon *d, ctld_event ev, const ctld_state *prev) {
  if (prev != st(CTLD_ST_SCHEDULED)) ctld_schedule_restart(d, ctld_now());
  if (ev == CTLD_EV_DISABLED) return st(CTLD_ST_STOPPED);
  if (ev == CTLD_EV_RESTART_DUE) return st(CTLD_ST_START);
  return st(CTLD_ST_SCHEDULED);
}

const ctld_state *on_start(ctld_daemon *d, ctld_event, const ctld_state *prev) {
  if (prev != st(CTLD_ST_START)) {
    ctld_reset_process(d);
    int err = 0;
    if (!ctld_spawn_daemon(d, &err)) {
      // user_context reports an unknown user as ENOENT, whose usual text would point to a missing
      // file, so the flag selects a clearer one.
      const char *text = last_spawn_unknown_user ? "unknown user" : kb_strerror(err);
      msg_print(137908, sys_code(SEV_CRITICAL, err), MSG_STDERR, "Failed to start process %s: %s", ARG_PROGRAM,
                program_of(d), ARG_ERRTEXT, text);
    }
  }
  // A failed spawn ends in stopped, not scheduled, so no restart time is set. Stopped is left only
  // by ENABLED or STARTUP; an IDLE tick changes nothing there.
  return d->pid < 0 ? st(CTLD_ST_STOPPED) : st(CTLD_ST_RUNNING);
}

const ctld_state *on_stopped(ctld_daemon *d, ctld_event ev, const ctld_state *prev) {
  if (prev != st(CTLD_ST_STOPPED)) {
    state_notice(144357, "Daemon %s has stopped.\n", d);
    ctld_term_group(d);
    ctld_reset_process(d);
    d->start_time = 0;
  }
  if (ev == CTLD_EV_ENABLED) {
    state_notice(144358, "Starting daemon %s because it has been enabled.\n", d);
    return st(CTLD_ST_START);
  }
  if (ev == CTLD_EV_STARTUP) return st(CTLD_ST_START);
  return st(CTLD_ST_STOPPED);
}

const ctld_state *on_stopping(ctld_daemon *d, ctld_event ev, const ctld_state *prev) {
  if (prev != st(CTLD_ST_STOPPING)) ctld_begin_stop(d);
  if (ev == CTLD_EV_DIED) return st(CTLD_ST_STOPPED);
  if (ev == CTLD_EV_STOP_DEADLINE) return st(CTLD_ST_KILL);
  return st(CTLD_ST_STOPPING);
}

struct ArgvFree {
  // Frees the pointer array alone; the strings in it belong to the record or to ctld_spawn_daemon.
  void operator()(char **argv) const { free(argv); }
};
struct UserFree {
  void operator()(spawn_user_context_t *ctx) const { spawn_user_context_free(ctx); }
};

// The user context of a record, or NULL with errno set (ENOENT for a user
// that does not exist, so that no failure reads as "Success").
std::unique_ptr<spawn_user_context_t, UserFree> user_context(const ctld_daemon *d, bool *unknown) {
  // Cleared so that a NULL result with errno still 0 can be told apart from a real error and taken
  // as an unknown user.
  errno = 0;
  std::unique_ptr<spawn_user_context_t, UserFree> ctx(spawn_user_context_create(d->user, -1, 0, nullptr, nullptr));
  *unknown = false;
  if (!ctx && errno == 0) {
    *unknown = true;
    errno = ENOENT;
  }
  return ctx;
}

}  // namespace

// Indexed by the CTLD_ST_ constants through st(), so the entries must stay in the order of that
// enum.
const ctld_state ctld_states[CTLD_ST_COUNT] = {
    {"exited", on_exited}, {"kill", on_kill},       {"running", on_running},   {"scheduled", on_scheduled},
    {"start", on_start},   {"stopped", on_stopped}, {"stopping", on_stopping},
};

void daemon_fsm(ctld_daemon *record, ctld_event event) {
  // Starting with the record's own state keeps a resting state from repeating its entry action on
  // each new event.
  const ctld_state *previous = record->state;
  for (;;) {
    const ctld_state *current = record->state;
    DPRINTF(5, "daemon_fsm: daemon '%s' state '%s' event '%d' prev_state '%s'\n", record->name, current->name, event,
            previous->name);
    const ctld_state *next = current->handler(record, event, previous);
    record->state = next;
    previous = current;
    // The event is used up by the first handler; the states reached after it see only ENTRY. A
    // death in running thus calls running with DIED, then exited and scheduled with ENTRY, and
    // rests in scheduled.
    event = CTLD_EV_ENTRY;
    if (next == current) break;
  }
}

msgrec *ctld_daemon_event(ctld_daemon *record, int64_t now) {
  uint32_t was_enabled = 0;
  // Gives the old and new enabled state, so ENABLED arises only on a tick that sees the change.
  // Records without CTLD_CONTROL_FILE get 1 for both and are started by STARTUP instead.
  const uint32_t enabled = ctld_update_enabled(record, &was_enabled);
  int event = -1;
  msgrec *err = nullptr;
  if (record->pid < 0 && enabled && !was_enabled) {
    event = CTLD_EV_ENABLED;
  } else if (record->pid > 0) {
    // Tested before the enabled state: a disabled service that ignores its stop would otherwise
    // get DISABLED on every tick and never reach kill.
    if (record->stop_deadline != 0 && record->stop_deadline <= now)
      event = CTLD_EV_STOP_DEADLINE;
    else if (!enabled)
      event = CTLD_EV_DISABLED;
  } else if (enabled) {
    if (ctld_respawning_too_quickly(record)) {
      err = msg_report(137912, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Daemon %s respawning too quickly.", ARG_PROGRAM,
                       program_of(record));
      msg_print(137913, err->code, MSG_STDERR, "Commencing shutdown: %s\n", ARG_MSGREC,
                reinterpret_cast<const char *>(err));
    } else if (record->restart_due == 0) {
      event = CTLD_EV_IDLE;
    } else if (record->restart_due <= now) {
      event = CTLD_EV_RESTART_DUE;
    }
  }
  if (event >= 0) daemon_fsm(record, event);
  return err;
}

int ctld_spawn_daemon(ctld_daemon *record, int *err) {
  char *const *argv = record->start_argv;
  std::unique_ptr<char *, ArgvFree> copy;
  char level[16];
  const int debug = Debug.load(std::memory_order_relaxed);
  if (debug != 0 && (record->flags & CTLD_ADD_DEBUG)) {
    size_t n = 0;
    while (record->start_argv[n]) n++;
    // Room for the n arguments, "-D", the level and the terminating null that calloc supplies. If
    // the allocation fails, the service starts without the debug arguments.
    copy.reset(static_cast<char **>(calloc(n + 3, sizeof(char *))));
    if (copy) {
      kb_snprintf(level, sizeof level, "%d", debug);
      static char dash_d[] = "-D";
      for (size_t i = 0; i < n; i++) copy.get()[i] = record->start_argv[i];
      copy.get()[n] = dash_d;
      copy.get()[n + 1] = level;
      argv = copy.get();
    }
  }
  int fds[3];
  const int *stdfds = ctld_child_std_fds(record, fds);
  const uint32_t flags = SPAWN_SETSID | SPAWN_CORE_DIR;
  pid_t pid = -1;
  // The flag is shared by all records, so it is reset here lest an earlier service's failure be
  // reported for this one.
  last_spawn_unknown_user = false;
  if (record->user) {
    DPRINTF(5, "Spawning service %s as user:%s\n", record->name, record->user);
    bool unknown = false;
    auto ctx = user_context(record, &unknown);
    if (ctx) {
      // errno is saved while the context still exists, because freeing it at the end of the block
      // could change errno.
      pid = ctld_seam::spawn(flags, argv, stdfds, ctx.get(), "/");
      *err = errno;
    } else {
      last_spawn_unknown_user = unknown;
      *err = errno;
    }
  } else {
    pid = ctld_seam::spawn(flags, argv, stdfds, nullptr, nullptr);
    *err = errno;
  }
  record->pid = pid > 0 ? pid : -1;
  record->start_time = ctld_now();
  return pid > 0 ? 1 : 0;
}

// Leaves start_time and restart_count alone: ctld_schedule_restart runs after this and needs both
// to judge the last run.
void ctld_reset_process(ctld_daemon *record) {
  record->pid = -1;
  record->stop_pid = -1;
  record->restart_due = 0;
  record->stop_deadline = 0;
  record->stopping = 0;
}

void ctld_term_group(ctld_daemon *record) {
  // A negative pid addresses the whole process group, which the service leads because it is
  // spawned with SPAWN_SETSID. The guard matters: a pid of -1 would turn into 1 and signal init.
  if (record->pid > 0) ctld_seam::kill(-record->pid, SIGTERM);
}

void ctld_begin_stop(ctld_daemon *record) {
  if (record->stop_argv)
    ctld_run_stop_command(record);
  else if (record->pid > 0)
    ctld_seam::kill(record->pid, SIGTERM);
  record->stopping = 1;
  // A stop begun at 1000 has its deadline at 1020; the first tick at or after that raises
  // STOP_DEADLINE.
  record->stop_deadline = ctld_now() + CTLD_STOP_GRACE;
  record->restart_due = 0;
}

void ctld_run_stop_command(ctld_daemon *record) {
  // The stop command runs as the service's user (as root it would run a
  // program that user can replace), in the daemon's session, with its output
  // on the record's pipes and standard input from /dev/null.
  int fds[3] = {-1, -1, -1};
  ctld_child_std_fds(record, fds);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  fds[0] = null_fd;
  pid_t pid = -1;
  if (record->user) {
    bool unknown = false;
    auto ctx = user_context(record, &unknown);
    if (ctx) pid = ctld_seam::spawn(0, record->stop_argv, fds, ctx.get(), "/");
  } else {
    pid = ctld_seam::spawn(0, record->stop_argv, fds, nullptr, nullptr);
  }
  if (null_fd >= 0) close(null_fd);
  record->stop_pid = pid > 0 ? pid : -1;
  if (pid <= 0) {
    msg_print(127104, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR,
              "Stop script for daemon %s failed to start, sending TERM signal instead\n", ARG_PROGRAM,
              program_of(record));
    // Reached both when the user context could not be made and when the spawn failed, so the
    // service is still asked to end before the deadline.
    if (record->pid > 0) ctld_seam::kill(record->pid, SIGTERM);
  }
}

void ctld_schedule_restart(ctld_daemon *record, int64_t now) {
  // A service started at 100 that dies at 109 ran 9 seconds and raises the count; one that dies at
  // 110 sets it back to 0.
  if (now - record->start_time >= CTLD_QUICK_RUN)
    record->restart_count = 0;
  else
    record->restart_count++;
  const unsigned delay = ctld_restart_delay(record);
  record->restart_due = ctld_now() + delay;
  msg_print(144359, msg_code(AREA_QDX, SEV_ERROR, 0), MSG_STDERR, "Scheduling restart of daemon %s in %u seconds\n",
            ARG_PROGRAM, program_of(record), ARG_UINT, msgarg_uint(delay));
}

unsigned ctld_restart_delay(const ctld_daemon *record) {
  const unsigned n = record->restart_count;
  // Records with CTLD_RESTART_LIMIT wait 5 seconds each time. For others the delay doubles from
  // the 11th quick restart: 10 seconds at 11, 2560 at 19, and 3600 from 20 on.
  if ((record->flags & CTLD_RESTART_LIMIT) || n <= 10) return 5;
  if (n <= 19) return 5u << (n - 10);
  return 3600;
}

int ctld_respawning_too_quickly(const ctld_daemon *record) {
  // True from a count of 11. Ten quick restarts in a row are carried out; the eleventh is
  // scheduled, but the next tick makes this test before looking at the due time and returns the
  // error.
  return record->restart_count > CTLD_MAX_QUICK_RESTARTS && (record->flags & CTLD_RESTART_LIMIT);
}
