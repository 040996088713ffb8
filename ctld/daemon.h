// Daemon records of pemoctld: the compiled-in service templates, the live
// table built from them at start-up, each record's output pipes, the state
// machine that starts, stops and restarts a service, and the three loops of
// the main thread (start-up, supervision, shutdown).
//
// Records belong to the main thread; the output thread works on its own copy
// of the names and read-end descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct msgrec;
struct ctld_daemon;
struct ctld_state;

// ---- Records -----------------------------------------------------------------

// ctld_daemon_flags.
enum : uint32_t {
  CTLD_ADD_DEBUG = 0x1,      // with a non-zero Debug, start with "-D" and the level
  CTLD_RESTART_LIMIT = 0x2,  // 5 s restart delay; too many quick restarts end the daemon
  CTLD_CONTROL_FILE = 0x8,   // runs only while its control file exists
};

// Room of the live table (an end mark with a NULL name follows the last record).
constexpr int CTLD_TABLE_SIZE = 16;

// Size of a template's program path.
constexpr int CTLD_PATH_SIZE = 12288;

// The output pipes of a record; -1 = none.
struct ctld_pipes {
  int out_read;
  int out_write;
  int err_read;
  int err_write;
};

struct ctld_daemon {
  const char *name;         // in messages, output lines and control file names
  const char *user;         // user the service runs as; NULL = root
  char **start_argv;        // program path and arguments, NULL-terminated
  char **stop_argv;         // stop command, or NULL = stop by SIGTERM
  uint32_t flags;           // CTLD_*
  ctld_daemon *stop_after;  // ordered shutdown stops this one after that one has gone
  ctld_pipes pipes;
  int pid;                  // running service, -1 none
  int stop_pid;             // running stop command, -1 none
  uint32_t stopping;        // 1 once a stop of the current process began
  uint32_t restart_count;   // quick restarts in a row
  int64_t start_time;       // ctld_now of the last spawn; 0 after reaching stopped
  int64_t restart_due;      // ctld_now when the scheduled restart is due; 0 none
  int64_t stop_deadline;    // ctld_now after which a stopping service is killed; 0 none
  uint32_t enabled;         // enabled state seen at the last tick
  const ctld_state *state;  // current state of daemon_fsm
};

// The live table: records in table (start) order, ended by a record whose
// name is NULL.
extern ctld_daemon ctld_daemons[CTLD_TABLE_SIZE + 1];

// Fills the live table: pemoservice, pemodb, pemo_monitoring; in server mode
// (non-zero) only pemodb and pemo_monitoring. Links the stop order.
void ctld_build_daemon_table(int server_mode);

// Number of records in the live table.
int ctld_table_count(void);

// First record in table order whose pid / stop_pid is pid, or NULL.
ctld_daemon *ctld_find_by_pid(int pid);
ctld_daemon *ctld_find_by_stop_pid(int pid);

// Sets all four to -1, creates the stdout pipe, then the stderr pipe, and
// makes both read ends non-blocking. NULL, or the error object; on failure
// every descriptor opened is closed again and all four are -1.
msgrec *ctld_open_pipes(ctld_pipes *pipes);
// Closes each descriptor >= 0 and sets it to -1.
void ctld_close_pipes(ctld_pipes *pipes);
// ctld_close_pipes for every live record.
void ctld_close_all_pipes(void);
// 1 when the record's stdout or stderr read end is >= 0.
int ctld_has_pipes(const ctld_daemon *record);
// The child's standard descriptors {-1, stdout write end, stderr write end}
// in fds, and fds; where the record has no pipe, the console's descriptor
// (ctld_console_fd); NULL when it has none and the console needs no relay.
const int *ctld_child_std_fds(const ctld_daemon *record, int fds[3]);

// Set or clear O_NONBLOCK: 1, or 0 when reading or writing the flags fails.
int fd_set_nonblocking(int fd);
int fd_clear_nonblocking(int fd);

// ---- State machine -----------------------------------------------------------

// ctld_event.
typedef int ctld_event;
enum : int {
  CTLD_EV_ENTRY = 0,         // after every change of state
  CTLD_EV_DISABLED = 1,      // tick: runs and is no longer enabled
  CTLD_EV_ENABLED = 2,       // tick: no process and just became enabled
  CTLD_EV_DIED = 3,          // the service process was reaped
  CTLD_EV_RESTART_DUE = 4,   // tick: no process, enabled, restart time has come
  CTLD_EV_IDLE = 5,          // tick: no process, enabled, no restart scheduled
  CTLD_EV_STARTUP = 6,       // the start-up sequence
  CTLD_EV_STOP_DEADLINE = 7  // tick: runs and the stop deadline has passed
};

// A state handler: (record, event, previous state) -> next state. With a
// previous state other than its own it performs its entry action.
typedef const ctld_state *(*ctld_state_fn)(ctld_daemon *record, ctld_event event, const ctld_state *previous);

struct ctld_state {
  const char *name;
  ctld_state_fn handler;
};

// The states, in table order.
enum : int {
  CTLD_ST_EXITED = 0,
  CTLD_ST_KILL,
  CTLD_ST_RUNNING,
  CTLD_ST_SCHEDULED,
  CTLD_ST_START,
  CTLD_ST_STOPPED,
  CTLD_ST_STOPPING,
  CTLD_ST_COUNT
};
extern const ctld_state ctld_states[CTLD_ST_COUNT];

// Seconds a stopping service gets before SIGKILL.
constexpr int CTLD_STOP_GRACE = 20;
// A run shorter than this many seconds counts as a quick restart.
constexpr int CTLD_QUICK_RUN = 10;
// More quick restarts in a row than this end the daemon (CTLD_RESTART_LIMIT).
constexpr unsigned CTLD_MAX_QUICK_RESTARTS = 10;

// Runs the record's machine with the event until it rests.
void daemon_fsm(ctld_daemon *record, ctld_event event);
// Derives the record's tick event and feeds it. NULL, or the error object of
// "respawning too quickly" (the caller ends supervision with it).
msgrec *ctld_daemon_event(ctld_daemon *record, int64_t now);
// Starts the service; *err gets errno after the attempt. 1 when a process
// was started (pid > 0), else 0.
int ctld_spawn_daemon(ctld_daemon *record, int *err);
void ctld_schedule_restart(ctld_daemon *record, int64_t now);
unsigned ctld_restart_delay(const ctld_daemon *record);
int ctld_respawning_too_quickly(const ctld_daemon *record);
void ctld_begin_stop(ctld_daemon *record);
void ctld_run_stop_command(ctld_daemon *record);
void ctld_term_group(ctld_daemon *record);
void ctld_reset_process(ctld_daemon *record);

// ---- Loops -------------------------------------------------------------------

// Wait statuses: exited when the low 7 bits are 0, killed when they are
// neither 0 nor 0x7f; stopped or continued children count as neither.
int ctld_status_exited(int status);
int ctld_status_killed(int status);

// Starts the records without CTLD_CONTROL_FILE one after the other. NULL, or
// the error object of a service that died within 10 seconds of its start.
msgrec *ctld_startup_sequence(void);
// Reaps, ticks and sleeps until shutdown_requested is set. NULL, or the
// error object that ended supervision.
msgrec *ctld_supervise(void);
// Stops every service in stop-after order within 50 s, then all at once,
// then kills what is left at 60 s.
void ctld_shutdown(void);
// Sleeps in 500 ms steps for up to `seconds` and reaps any child. The pid
// reaped, 0 when none in time, -1 on error.
int ctld_wait_child(int pid, int *status, int seconds);
// Milliseconds the supervision loop may sleep: at most 3000, less when a
// restart is due sooner, 0 when one is due or the daemon must stop.
unsigned ctld_next_wait(int64_t now);
// Makes every scheduled restart due now.
void ctld_restart_now(void);
// 1 when pid was a record's stop command (then handled), else 0.
int ctld_stop_command_reaped(int pid, int status);
// Begins the stop of every running record not yet stopping; with ordered
// set, a record waits while its stop_after record's service still runs.
void ctld_send_stops(int ordered);
// 1 when no record has a process.
int ctld_all_stopped(void);
