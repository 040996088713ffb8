// A fake clock and fake processes behind the daemon's seams: time moves only
// when the daemon sleeps, spawned "processes" are numbers, and deaths are
// scheduled by the test (or by hooks that react to spawns and kills).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "daemon.h"
#include "kbspawn.h"

namespace ctld_fakes {

// One fake_spawn call, its strings copied so that the record outlives the caller's argv. Without
// stdfds the three fds read -1, and a spawn that was made to fail carries pid -1.
struct SpawnCall {
  uint32_t flags;
  std::vector<std::string> argv;
  bool have_fds;
  int fds[3];
  bool stdin_is_devnull;
  std::string user;  // "" for none
  std::string workdir;
  int64_t at_ms;
  pid_t pid;  // result
};

struct KillCall {
  pid_t pid;
  int sig;
  int64_t at_ms;
};

// A scheduled exit that fake_reap hands out once the clock has reached at_ms. The status is a raw
// wait status, as exited() or killed() builds it.
struct Death {
  int64_t at_ms;
  int pid;
  int status;
};

struct World {
  int64_t ms = 1000 * 1000;  // 1000 s on the fake monotonic clock
  int next_pid = 1000;
  int spawn_errno = 0;  // non-zero: spawns fail with this errno
  std::vector<SpawnCall> spawns;
  std::vector<KillCall> kills;
  std::vector<Death> deaths;
  std::function<void(const SpawnCall &)> on_spawn;
  std::function<void(pid_t, int)> on_kill;
  std::function<void()> on_sleep;

  int64_t now_s() const { return ms / 1000; }
  // after_ms counts from the current fake time; with 0 the death can be reaped at once, without a
  // sleep in between.
  void die(int pid, int status, int64_t after_ms = 0) { deaths.push_back({ms + after_ms, pid, status}); }
  int kills_of(pid_t pid, int sig) const {
    return static_cast<int>(
        std::count_if(kills.begin(), kills.end(), [&](const KillCall &k) { return k.pid == pid && k.sig == sig; }));
  }
};

inline World *world = nullptr;

// Compares device numbers instead of paths, so it does not matter how the descriptor was opened; a
// negative or closed one gives false.
inline bool is_devnull(int fd) {
  struct stat a, b;
  return fd >= 0 && fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

inline int fake_monotonic(struct timespec *ts) {
  ts->tv_sec = world->ms / 1000;
  ts->tv_nsec = (world->ms % 1000) * 1000000;
  return 0;
}

// The clock moves before the hook runs, so a die() inside on_sleep counts from the end of the
// sleep.
inline int fake_sleep(uint32_t ms) {
  world->ms += ms;
  if (world->on_sleep) world->on_sleep();
  return 0;
}

inline pid_t fake_spawn(uint32_t flags, char *const argv[], const int *stdfds, spawn_user_context_t *user,
                        const char *workdir) {
  SpawnCall c{};
  c.flags = flags;
  for (char *const *a = argv; *a; a++) c.argv.emplace_back(*a);
  c.have_fds = stdfds != nullptr;
  for (int i = 0; i < 3; i++) c.fds[i] = stdfds ? stdfds[i] : -1;
  c.stdin_is_devnull = stdfds && is_devnull(stdfds[0]);
  c.user = user && user->pw ? user->pw->pw_name : "";
  c.workdir = workdir ? workdir : "";
  c.at_ms = world->ms;
  // A failed spawn is still recorded, but it uses up no pid and does not reach on_spawn. errno is
  // set after push_back, whose allocation could change it.
  if (world->spawn_errno) {
    c.pid = -1;
    world->spawns.push_back(c);
    errno = world->spawn_errno;
    return -1;
  }
  c.pid = world->next_pid++;
  world->spawns.push_back(c);
  if (world->on_spawn) world->on_spawn(world->spawns.back());
  errno = 0;
  return c.pid;
}

// Recording a signal ends nothing by itself: for the process to be reaped, the test or on_kill has
// to schedule its death with die().
inline int fake_kill(pid_t pid, int sig) {
  world->kills.push_back({pid, sig, world->ms});
  if (world->on_kill) world->on_kill(pid, sig);
  return 0;
}

// Picks the earliest death that is due and matches pid (-1 matches whichever comes first); on a
// tie the one scheduled first wins. 0 means nothing to reap, as with waitpid and WNOHANG.
inline int fake_reap(int pid, int *status) {
  auto best = world->deaths.end();
  for (auto it = world->deaths.begin(); it != world->deaths.end(); ++it)
    if (it->at_ms <= world->ms && (pid == -1 || it->pid == pid) &&
        (best == world->deaths.end() || it->at_ms < best->at_ms))
      best = it;
  if (best == world->deaths.end()) return 0;
  // Copied out first, because erase invalidates the iterator.
  const int reaped = best->pid;
  *status = best->status;
  world->deaths.erase(best);
  return reaped;
}

// Linux wait status layout: exited(3) is 0x300, from which WEXITSTATUS gets 3, and killed(9) is 9,
// which WIFSIGNALED accepts.
constexpr int exited(int code) { return (code & 0xff) << 8; }
constexpr int killed(int sig) { return sig & 0x7f; }

// Installs the fakes and gives every test an empty table and fresh flags.
class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes dereference world, so it has to be set before they are installed.
    world = &w;
    const ctld_seam::Clock clock{fake_monotonic, fake_sleep};
    const ctld_seam::Processes procs{fake_spawn, fake_kill, fake_reap};
    old_clock = ctld_seam::set_clock(&clock);
    old_procs = ctld_seam::set_processes(&procs);
    ctld_seam::reset_clock_state();
    shutdown_requested.store(0);
    restart_requested.store(0);
    for (auto &d : ctld_daemons) d = ctld_daemon{};
  }
  void TearDown() override {
    for (auto &d : ctld_daemons) d = ctld_daemon{};
    ctld_seam::set_clock(&old_clock);
    ctld_seam::set_processes(&old_procs);
    ctld_seam::reset_clock_state();
    shutdown_requested.store(0);
    restart_requested.store(0);
    // Cleared last, once the previous clock and process functions are back in place.
    world = nullptr;
  }

  // A stopped record in table slot i (the table ends after the highest
  // slot filled).
  ctld_daemon *add(int i, const char *name, char **start, char **stop = nullptr, uint32_t flags = CTLD_RESTART_LIMIT,
                   const char *user = nullptr) {
    ctld_daemon &d = ctld_daemons[i];
    d = ctld_daemon{};
    d.name = name;
    d.user = user;
    d.start_argv = start;
    d.stop_argv = stop;
    d.flags = flags;
    // -1 rather than 0, since 0 is a valid descriptor.
    d.pipes = ctld_pipes{-1, -1, -1, -1};
    d.pid = -1;
    d.stop_pid = -1;
    d.state = &ctld_states[CTLD_ST_STOPPED];
    return &d;
  }

  static const char *state_of(const ctld_daemon *d) { return d->state->name; }

  World w;
  ctld_seam::Clock old_clock{};
  ctld_seam::Processes old_procs{};
};

}  // namespace ctld_fakes
