// main of every benchmark binary: the usual Google Benchmark run, then a
// table of the registered ratios between benchmarks run in it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

#include "ratio.h"

namespace benchratio {
namespace {

std::vector<Ratio> &ratios() {
  static std::vector<Ratio> all;
  return all;
}

// Remembers every run (aggregates too) by its printed name.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      Figures f;
      f.time = run.GetAdjustedRealTime();
      for (const auto &[key, counter] : run.counters) f.counters[key] = counter.value;
      figures[run.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  struct Figures {
    double time = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Figures> figures;
};

// The median of repeated runs when there are repetitions, else the run.
bool value_of(const Collector &c, const std::string &name, const std::string &counter, double &out) {
  auto it = c.figures.find(name + "_median");
  if (it == c.figures.end()) it = c.figures.find(name);
  if (it == c.figures.end()) return false;
  if (counter.empty()) {
    out = it->second.time;
    return true;
  }
  auto ct = it->second.counters.find(counter);
  if (ct == it->second.counters.end()) return false;
  out = ct->second;
  return true;
}

}  // namespace

int add(Ratio r) {
  ratios().push_back(std::move(r));
  return 0;
}

}  // namespace benchratio

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchratio::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  bool header = false;
  for (const benchratio::Ratio &r : benchratio::ratios()) {
    double m = 0, b = 0;
    if (!benchratio::value_of(collector, r.measured, r.counter, m) ||
        !benchratio::value_of(collector, r.baseline, r.counter, b) || b == 0)
      continue;
    if (!header) {
      std::printf("\n%-44s %12s %12s %8s  %s\n", "ratio", "measured", "baseline", "ratio", "goal");
      header = true;
    }
    std::printf("%-44s %12.4g %12.4g %8.3f  %s\n", r.name.c_str(), m, b, m / b, r.goal.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
