// Spawn-and-reap latency of kb_spawn_as_user (with and without the status
// pipe) against posix_spawn of the same program and a plain waitpid.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kbspawn.h"
#include "ratio.h"

// Measures starting /bin/true and waiting for it to end, through kb_spawn_as_user and through
// posix_spawn with waitpid. Both use the same argument vector, and posix_spawn passes on this
// process's environment. The loops stop at the first failed start, while the paired sides ignore
// failures.
extern char **environ;

namespace {

// A writable array, because argv elements are char * and a string literal would not convert.
char g_true[] = "/bin/true";
char *g_argv[] = {g_true, nullptr};

void BM_KbSpawnWait(benchmark::State &state) {
  const uint32_t flags = SPAWN_WAIT | static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    pid_t pid = kb_spawn_as_user(flags, g_argv, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 1);
    if (pid <= 0) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
}
// The argument is OR-ed into SPAWN_WAIT, so 0 is the plain wait and the second run adds the status
// pipe.
BENCHMARK(BM_KbSpawnWait)->Arg(0)->Arg(SPAWN_STATUS_PIPE)->UseRealTime();

void BM_PosixSpawnWait(benchmark::State &state) {
  for (auto _ : state) {
    pid_t pid;
    // posix_spawn returns an error number and not -1, so anything but 0 is a failure and leaves
    // pid unusable.
    if (posix_spawn(&pid, g_true, nullptr, nullptr, g_argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    // Reaps the child. Without it each iteration would leave a zombie behind.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnWait)->UseRealTime();

void kb_spawn_one(uint32_t flags) {
  kb_spawn_as_user(SPAWN_WAIT | flags, g_argv, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 1);
}

void posix_spawn_one() {
  pid_t pid;
  if (posix_spawn(&pid, g_true, nullptr, nullptr, g_argv, environ) != 0) return;
  int status;
  waitpid(pid, &status, 0);
}

const int kPairs[] = {
    benchratio::pair({"kb_spawn_as_user + wait / posix_spawn + waitpid", "", benchratio::each([] { kb_spawn_one(0); }),
                      benchratio::each(posix_spawn_one), false, 0.1}),
    benchratio::pair({"kb_spawn_as_user, status pipe / posix_spawn", "",
                      benchratio::each([] { kb_spawn_one(SPAWN_STATUS_PIPE); }), benchratio::each(posix_spawn_one),
                      false, 0.1}),
};

}  // namespace
