// Spawn-and-reap latency of kb_spawn_as_user (with and without the status
// pipe) against posix_spawn of the same program and a plain waitpid.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kbspawn.h"

extern char **environ;

namespace {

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
BENCHMARK(BM_KbSpawnWait)->Arg(0)->Arg(SPAWN_STATUS_PIPE)->UseRealTime();

void BM_PosixSpawnWait(benchmark::State &state) {
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, g_true, nullptr, nullptr, g_argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnWait)->UseRealTime();

}  // namespace
