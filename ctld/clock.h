// The daemon's clock and process-wide flags, and the internal seams through
// which the state machine and the loops reach the clock, the spawner, kill
// and the reaper. Only test code replaces a seam.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>

struct spawn_user_context_t;

// Set by the terminating signals and by a clock failure; never cleared.
extern std::atomic<int> shutdown_requested;
// Set by SIGHUP; cleared by the supervision loop once it made every
// scheduled restart due.
extern std::atomic<int> restart_requested;

// Whole seconds of CLOCK_MONOTONIC (the real-time clock when the system has
// no monotonic clock). A failing clock starts the shutdown and gives the last
// good reading. Every time the daemon keeps is in this clock.
long ctld_now(void);

namespace ctld_seam {

// Time: the monotonic reading (clock_gettime's contract) and a sleep that a
// signal may end early (kb_sleep_ms's contract).
struct Clock {
  int (*monotonic)(struct timespec *ts);
  int (*sleep_ms)(uint32_t ms);
};

// Processes. spawn: kb_spawn_as_user's contract (user NULL: as the daemon
// itself); kill: kill(2)'s; reap: waitchild(pid, status, WNOHANG)'s.
struct Processes {
  pid_t (*spawn)(uint32_t flags, char *const argv[], const int *stdfds, spawn_user_context_t *user,
                 const char *workdir);
  int (*kill)(pid_t pid, int sig);
  int (*reap)(int pid, int *status);
};

// Install a table (NULL restores the real one); the previous table.
Clock set_clock(const Clock *clock);
Processes set_processes(const Processes *processes);

// Forgets what ctld_now learnt about the clock (mode and last reading).
void reset_clock_state(void);

// The calls the daemon makes through the seams.
int sleep_ms(uint32_t ms);
pid_t spawn(uint32_t flags, char *const argv[], const int *stdfds, spawn_user_context_t *user, const char *workdir);
int kill(pid_t pid, int sig);
int reap(int pid, int *status);

}  // namespace ctld_seam
