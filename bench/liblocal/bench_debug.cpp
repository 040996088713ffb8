// Debug output: a closed gate beside an empty loop, and an open gate writing
// to a debug file beside plain fprintf to an unbuffered file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kbprint.h"
#include "ratio.h"

namespace {

// Baseline for the closed gate: the same counter and the same DoNotOptimize call, so the
// difference between the two is the gate's own cost.
void BM_EmptyLoop(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    // Makes the compiler treat i as used; without it the loop could be folded away.
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_DebugGateClosed(benchmark::State &state) {
  // Both levels are cleared before the timed loop, since an earlier benchmark in the same process
  // may have changed these globals.
  Debug.store(0);
  Trace.store(0);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    DPRINTF(5, "value %d of %s\n", i, "loop");
    ++i;
  }
}
BENCHMARK(BM_DebugGateClosed);

// Builds a path that differs between processes: with TMPDIR=/var/tmp and pid 42, "bench_debug"
// gives "/var/tmp/bench_debug.42". An unset or empty TMPDIR falls back to /tmp.
std::string bench_file(const char *name) {
  const char *tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

void BM_DebugGateOpenToFile(benchmark::State &state) {
  const std::string path = bench_file("bench_debug");
  dfopen(path.c_str());
  Debug.store(5);
  int i = 0;
  for (auto _ : state) {
    DPRINTF(5, "value %d of %s\n", i, "loop");
    ++i;
  }
  // The level drops before the file is closed, and later benchmarks then start with it at 0.
  Debug.store(0);
  dfclose();
  std::remove(path.c_str());
}
BENCHMARK(BM_DebugGateOpenToFile);

void BM_FprintfUnbufferedFile(benchmark::State &state) {
  const std::string path = bench_file("bench_fprintf");
  FILE *fp = std::fopen(path.c_str(), "a");
  // Must come before the first write to the stream. Unbuffered, each line goes out during its own
  // fprintf instead of gathering in memory.
  std::setvbuf(fp, nullptr, _IONBF, 0);
  int i = 0;
  for (auto _ : state) {
    // The prefix is literal text, so this side pays nothing for reading the clock or formatting a
    // time.
    std::fprintf(fp, "prog: 01/01/24 00:00:00.000000 prog-D5 value %d of %s\n", i, "loop");
    ++i;
  }
  std::fclose(fp);
  std::remove(path.c_str());
}
BENCHMARK(BM_FprintfUnbufferedFile);

// ---- Paired sides ----------------------------------------------------------------

double seconds_now() {
  // Only differences between two calls mean anything; the steady clock never steps back when the
  // system time is set.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns the total seconds for n rounds, not the time per round, as the other sides here do.
double empty_loop(std::uint64_t n) {
  const double t0 = seconds_now();
  for (std::uint64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(i);
  return seconds_now() - t0;
}

double gate_closed(std::uint64_t n) {
  Debug.store(0);
  Trace.store(0);
  const double t0 = seconds_now();
  for (std::uint64_t i = 0; i < n; ++i) {
    benchmark::DoNotOptimize(i);
    DPRINTF(5, "value %d of %s\n", static_cast<int>(i), "loop");
  }
  return seconds_now() - t0;
}

double gate_open_to_file(std::uint64_t n) {
  const std::string path = bench_file("bench_debug");
  dfopen(path.c_str());
  Debug.store(5);
  const double t0 = seconds_now();
  for (std::uint64_t i = 0; i < n; ++i) DPRINTF(5, "value %d of %s\n", static_cast<int>(i), "loop");
  // Taken before the close and removal, so that cleanup stays out of the figure.
  const double t = seconds_now() - t0;
  Debug.store(0);
  dfclose();
  std::remove(path.c_str());
  return t;
}

double fprintf_unbuffered(std::uint64_t n) {
  const std::string path = bench_file("bench_fprintf");
  FILE *fp = std::fopen(path.c_str(), "a");
  // A failed open yields 0 seconds instead of a measurement.
  if (!fp) return 0;
  std::setvbuf(fp, nullptr, _IONBF, 0);
  const double t0 = seconds_now();
  for (std::uint64_t i = 0; i < n; ++i)
    std::fprintf(fp, "prog: 01/01/24 00:00:00.000000 prog-D5 value %d of %s\n", static_cast<int>(i), "loop");
  const double t = seconds_now() - t0;
  std::fclose(fp);
  std::remove(path.c_str());
  return t;
}

const int kPairs[] = {
    benchratio::pair({"closed debug gate / empty loop", "", gate_closed, empty_loop}),
    benchratio::pair({"open debug gate to a file / fprintf, unbuffered", "", gate_open_to_file, fprintf_unbuffered}),
};

}  // namespace
