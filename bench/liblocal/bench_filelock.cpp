// Two processes appending lines to one shared file, each line under the
// file lock: the worst kb_lock call of 100,000 lines per process, against the
// same writers with a blocking fcntl lock (F_SETLKW) as a program would
// otherwise use. The worst wait shows whether a collision costs a sleep.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "kbfilelock.h"
#include "ratio.h"

namespace {

constexpr int kLines = 100000;
constexpr char kLine[] = "1234 1700000000 5 1 2 77 4242 0 host.example prog QDX critical 2 %s 1 0 4 text\n";

using clock_type = std::chrono::steady_clock;

// One writer: kLines locked appends; returns the worst lock call in ns.
template <typename Lock, typename Unlock>
long long write_lines(int fd, Lock lock, Unlock unlock) {
  long long worst = 0;
  for (int i = 0; i < kLines; i++) {
    const auto start = clock_type::now();
    if (lock(fd) != 0) return -1;
    worst = std::max<long long>(worst, (clock_type::now() - start).count());
    if (write(fd, kLine, sizeof kLine - 1) < 0) return -1;
    unlock(fd);
  }
  return worst;
}

int blocking_lock(int fd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_len = 1;
  return fcntl(fd, F_SETLKW, &fl);
}

int blocking_unlock(int fd) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_len = 1;
  return fcntl(fd, F_SETLK, &fl);
}

// Runs two writer processes on a fresh file; the worst lock call of both in
// ms, or -1 when a writer failed.
template <typename Lock, typename Unlock>
double two_writers(Lock lock, Unlock unlock) {
  char path[] = "/tmp/bench_filelock.XXXXXX";
  const int tmp = mkstemp(path);
  if (tmp < 0) return -1;
  close(tmp);
  pid_t pids[2];
  int pipes[2][2];
  for (int w = 0; w < 2; w++) {
    if (pipe(pipes[w]) != 0) return -1;
    pids[w] = fork();
    if (pids[w] == 0) {
      const int fd = open(path, O_WRONLY | O_APPEND);
      const long long worst = fd < 0 ? -1 : write_lines(fd, lock, unlock);
      (void)!write(pipes[w][1], &worst, sizeof worst);
      _exit(0);
    }
    close(pipes[w][1]);
  }
  long long worst = 0;
  for (int w = 0; w < 2; w++) {
    long long v = -1;
    if (read(pipes[w][0], &v, sizeof v) != sizeof v) v = -1;
    close(pipes[w][0]);
    waitpid(pids[w], nullptr, 0);
    worst = v < 0 || worst < 0 ? -1 : std::max(worst, v);
  }
  unlink(path);
  return worst < 0 ? -1 : static_cast<double>(worst) / 1e6;
}

template <typename Lock, typename Unlock>
void run_writers(benchmark::State &state, Lock lock, Unlock unlock) {
  double worst = 0;
  for (auto _ : state) {
    const double w = two_writers(lock, unlock);
    if (w < 0) {
      state.SkipWithError("writer failed");
      return;
    }
    worst = std::max(worst, w);
  }
  state.counters["worst_lock_ms"] = worst;
  state.SetItemsProcessed(state.iterations() * 2 * kLines);
}

void BM_kb_lock_two_processes(benchmark::State &state) {
  run_writers(
      state, [](int fd) { return kb_lock(fd, 0); }, kb_unlock);
}
BENCHMARK(BM_kb_lock_two_processes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_fcntl_setlkw_two_processes(benchmark::State &state) { run_writers(state, blocking_lock, blocking_unlock); }
BENCHMARK(BM_fcntl_setlkw_two_processes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Paired sides ----------------------------------------------------------------

// A side whose figure is the worst lock call of one run of the two writers,
// in seconds, whatever n asks (the pair's smallest batch is set below any
// run, so that n stays 1).
template <typename Lock, typename Unlock>
benchratio::Batch worst_lock(Lock lock, Unlock unlock) {
  return [lock, unlock](std::uint64_t) {
    const double ms = two_writers(lock, unlock);
    return ms < 0 ? 0.0 : ms / 1e3;
  };
}

// A side whose figure is the wall time of one run of the two writers, per
// line written.
template <typename Lock, typename Unlock>
benchratio::Batch all_lines(Lock lock, Unlock unlock) {
  return [lock, unlock](std::uint64_t n) {
    const auto start = clock_type::now();
    if (two_writers(lock, unlock) < 0) return 0.0;
    const double s = std::chrono::duration<double>(clock_type::now() - start).count();
    return s * static_cast<double>(n) / (2.0 * kLines);
  };
}

int kb_lock_write(int fd) { return kb_lock(fd, 0); }

const int kPairs[] = {
    benchratio::pair({"worst kb_lock / worst F_SETLKW, two writers", "kb_lock < 10 ms",
                      worst_lock(kb_lock_write, kb_unlock), worst_lock(blocking_lock, blocking_unlock), false, 1e-9}),
    benchratio::pair({"kb_lock line / F_SETLKW line, two writers", "", all_lines(kb_lock_write, kb_unlock),
                      all_lines(blocking_lock, blocking_unlock), false, 1e-9}),
};

}  // namespace
