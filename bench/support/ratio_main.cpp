// main of every benchmark binary: the usual Google Benchmark run, then the
// table of paired ratios registered with benchratio::pair.
//
// Own flags (taken out before Google Benchmark sees the rest):
//   --pairs_only            skip the Google Benchmark run
//   --no_pairs              skip the paired ratios
//   --pair_repetitions=N    repetitions of every pair (default 11)
//   --pair_filter=TEXT      run only the pairs whose name contains TEXT
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ratio.h"

namespace benchratio {
namespace {

// Collects pairs during static initialisation and, after the ordinary benchmarks, measures them
// one after another on the main thread. Own flags leave argv first; then each selected pair goes
// through run_pair, where calibrate fixes an item count per side, the sides run in alternating
// order, and the medians and extremes are printed as a row. The registry is a function-local
// static, so it exists at the first call to pair, whatever order the translation units initialise
// in. The batch builders return closures that own their function and run nothing until called.
std::vector<Pair> &pairs() {
  static std::vector<Pair> all;
  return all;
}

double seconds_now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Grows the item count until one batch takes at least min_seconds.
std::uint64_t calibrate(const Batch &side, double min_seconds) {
  // With 0.7 ms per item and a 20 ms minimum, one item is over ten times too short, so n becomes
  // 10; that batch takes 7 ms, so n becomes 10 * 2 * 20 / 7 + 1 = 58, whose 40.6 ms passes.
  std::uint64_t n = 1;
  for (;;) {
    const double t = side(n);
    if (t >= min_seconds || n >= (std::uint64_t{1} << 40)) {
      // A zero time gives no rate to scale by, so n stands. Above zero, scale exceeds 1 only when
      // the item cap ended the search, and the count is then extrapolated.
      if (t <= 0) return n;
      const double scale = min_seconds / t;
      return scale > 1 ? static_cast<std::uint64_t>(static_cast<double>(n) * scale) + 1 : n;
    }
    n = t > 0 && min_seconds / t < 10 ? static_cast<std::uint64_t>(static_cast<double>(n) * 2 * min_seconds / t) + 1
                                      : n * 10;
  }
}

// Sorts its own copy, so the caller's order survives. The list must not be empty: the even case
// reads v[k - 1].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

// Per item seconds shown with a unit that keeps three digits readable.
std::string per_item(double s) {
  char buf[32];
  if (s >= 1e-3)
    std::snprintf(buf, sizeof buf, "%.3g ms", s * 1e3);
  else if (s >= 1e-6)
    std::snprintf(buf, sizeof buf, "%.3g us", s * 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.3g ns", s * 1e9);
  return buf;
}

void run_pair(const Pair &p, int repetitions) {
  const std::uint64_t nm = calibrate(p.measured, p.min_batch_seconds);
  const std::uint64_t nb = calibrate(p.baseline, p.min_batch_seconds);
  std::vector<double> ratios, tm, tb;
  for (int r = 0; r < repetitions; ++r) {
    double m = 0, b = 0;
    if (r % 2 == 0) {
      m = p.measured(nm) / static_cast<double>(nm);
      b = p.baseline(nb) / static_cast<double>(nb);
    } else {
      b = p.baseline(nb) / static_cast<double>(nb);
      m = p.measured(nm) / static_cast<double>(nm);
    }
    // A side without a positive time gives no usable ratio, so the whole repetition is dropped and
    // the three lists stay the same length.
    if (m <= 0 || b <= 0) continue;
    tm.push_back(m);
    tb.push_back(b);
    ratios.push_back(p.throughput ? b / m : m / b);
  }
  if (ratios.empty()) {
    std::printf("%-46s (no figures)\n", p.name.c_str());
    return;
  }
  // The three medians are taken independently, so the median ratio need not equal the quotient of
  // the two times shown beside it.
  std::printf("%-46s %8.3f %8.3f %8.3f %12s %12s  %s\n", p.name.c_str(), median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              per_item(median(tm)).c_str(), per_item(median(tb)).c_str(), p.goal.c_str());
  std::fflush(stdout);
}

struct Options {
  bool pairs_only = false;
  bool no_pairs = false;
  int repetitions = 11;
  std::string filter;
};

// Takes the own flags out of argv.
Options take_options(int &argc, char **argv) {
  Options o;
  int out = 1;
  // Kept arguments slide down over the removed ones, in order. A repetition count that atoi reads
  // as 0 or less becomes 1.
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (std::strcmp(a, "--pairs_only") == 0)
      o.pairs_only = true;
    else if (std::strcmp(a, "--no_pairs") == 0)
      o.no_pairs = true;
    else if (std::strncmp(a, "--pair_repetitions=", 19) == 0)
      o.repetitions = std::max(1, std::atoi(a + 19));
    else if (std::strncmp(a, "--pair_filter=", 14) == 0)
      o.filter = a + 14;
    else
      argv[out++] = argv[i];
  }
  argc = out;
  argv[argc] = nullptr;
  return o;
}

}  // namespace

Batch each(std::function<void()> one) {
  return [one = std::move(one)](std::uint64_t n) {
    const double t0 = seconds_now();
    for (std::uint64_t i = 0; i < n; ++i) one();
    return seconds_now() - t0;
  };
}

Batch threaded(int threads, std::function<void()> one) {
  return [threads, one = std::move(one)](std::uint64_t n) {
    // The extra item gives each thread work even when n is below the thread count. For n = 10 on 4
    // threads, share is 3 and 12 items run, so the elapsed time is multiplied by 10/12.
    const std::uint64_t share = n / static_cast<std::uint64_t>(threads) + 1;
    std::vector<std::thread> pool;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (std::uint64_t i = 0; i < share; ++i) one();
      });
    while (ready.load() < threads) std::this_thread::yield();
    // The clock starts once all threads are waiting on go, which keeps their creation out of the
    // figure. They hold references to these locals, so the joins must come before the return.
    const double t0 = seconds_now();
    go.store(true);
    for (std::thread &th : pool) th.join();
    // Scaled to n items, as the caller divides by n.
    return (seconds_now() - t0) * static_cast<double>(n) / static_cast<double>(share * threads);
  };
}

int pair(Pair p) {
  pairs().push_back(std::move(p));
  return 0;
}

}  // namespace benchratio

int main(int argc, char **argv) {
  // Must come before ReportUnrecognizedArguments, which would otherwise reject the own flags and
  // end the run.
  const benchratio::Options opt = benchratio::take_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!opt.pairs_only) benchmark::RunSpecifiedBenchmarks();
  if (!opt.no_pairs && !benchratio::pairs().empty()) {
    std::printf("\npaired ratios: %d repetitions, each side's batch in the same repetition, order alternating\n",
                opt.repetitions);
    std::printf("%-46s %8s %8s %8s %12s %12s  %s\n", "ratio", "median", "min", "max", "measured", "baseline", "goal");
    for (const benchratio::Pair &p : benchratio::pairs())
      if (opt.filter.empty() || p.name.find(opt.filter) != std::string::npos) benchratio::run_pair(p, opt.repetitions);
  }
  benchmark::Shutdown();
  return 0;
}
