// A chain of 1,000 console errors collected into its text (qe_error_text),
// beside building the same lines from a plain vector with std::string.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qe_error.h"
#include "msgrec.h"

namespace {

constexpr int kErrors = 1000;

struct Line {
  std::string file;
  int line;
  std::string text;
};

struct Chain {
  qe_obj_t *err = nullptr;
  std::vector<Line> lines;
  Chain() {
    for (int i = 0; i < kErrors; ++i) {
      const std::string n = std::to_string(i);
      qe_error_add(&err, QE_SEV_RECOVERABLE, 33, 9, "19001:disk %s is full", ARG_TEXT, n.c_str());
      qe_obj_set_string(err, "filename", "module.c");
      qe_obj_set_int(err, "line", i + 1);
      lines.push_back({"module.c", i + 1, "disk " + n + " is full"});
    }
  }
};

Chain &chain() {
  static Chain c;
  return c;
}

void BM_ErrorChainText(benchmark::State &state) {
  Chain &c = chain();
  size_t bytes = 0;
  for (auto _ : state) {
    char *text = qe_error_text(c.err);
    bytes = text ? std::string(text).size() : 0;
    benchmark::DoNotOptimize(text);
    free(text);
  }
  state.counters["bytes"] = double(bytes);
}

void BM_StringLines(benchmark::State &state) {
  Chain &c = chain();
  for (auto _ : state) {
    std::string out;
    for (auto it = c.lines.rbegin(); it != c.lines.rend(); ++it) {
      if (!out.empty()) out += "\n";
      out += it->file + " line " + std::to_string(it->line) + " : " + it->text;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ErrorChainText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringLines)->Unit(benchmark::kMicrosecond);

}  // namespace
