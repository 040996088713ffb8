// kb_strlcpy against the copies a caller would otherwise write: a plain
// memcpy of a known length and a bounded strnlen + memcpy.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kbstring.h"
#include "ratio.h"

namespace {

// Compares kb_strlcpy with two hand-written copies on strings of 8, 64 and 4096 letters. Each run
// works on a source string and a destination one byte longer, so the text and its terminator just
// fit and nothing is truncated. The plain memcpy is told the length, while the strnlen version has
// to find it first, as a caller with only a pointer would. The paired half repeats the same
// operations on one shared buffer set for each size.
struct Texts {
  std::string src;
  std::vector<char> dst;
  explicit Texts(size_t len) : src(len, 'x'), dst(len + 1) {}
};

void BM_kb_strlcpy(benchmark::State &state) {
  Texts t(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The result is consumed and memory is clobbered, so the compiler can drop neither the call
    // nor the stores to dst.
    benchmark::DoNotOptimize(kb_strlcpy(t.dst.data(), t.src.c_str(), t.dst.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_memcpy(benchmark::State &state) {
  Texts t(static_cast<size_t>(state.range(0)));
  const char *src = t.src.c_str();
  benchmark::DoNotOptimize(src);
  for (auto _ : state) {
    // The extra byte is the terminator that c_str() guarantees: 9 bytes are copied for a text of
    // 8.
    std::memcpy(t.dst.data(), src, t.src.size() + 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_strnlen_memcpy(benchmark::State &state) {
  Texts t(static_cast<size_t>(state.range(0)));
  const char *src = t.src.c_str();
  benchmark::DoNotOptimize(src);
  for (auto _ : state) {
    // The bound keeps one byte free for the terminator. For a text of 8, dst has 9 bytes, the
    // bound is 8, n is 8 and the zero goes to dst[8], the last byte.
    const size_t n = strnlen(src, t.dst.size() - 1);
    std::memcpy(t.dst.data(), src, n);
    t.dst[n] = '\0';
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_kb_strlcpy)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK(BM_memcpy)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK(BM_strnlen_memcpy)->Arg(8)->Arg(64)->Arg(4096);

int copy_pairs(size_t len) {
  auto t = std::make_shared<Texts>(len);
  const std::string size = std::to_string(len) + " bytes";
  // Only the second pair's result is returned, since each size fills one element of kPairs. This
  // call is made for its effect.
  benchratio::pair({"kb_strlcpy / strnlen + memcpy, " + size, "", benchratio::each([t] {
                      benchmark::DoNotOptimize(kb_strlcpy(t->dst.data(), t->src.c_str(), t->dst.size()));
                      benchmark::ClobberMemory();
                    }),
                    benchratio::each([t] {
                      const char *src = t->src.c_str();
                      benchmark::DoNotOptimize(src);
                      const size_t n = strnlen(src, t->dst.size() - 1);
                      std::memcpy(t->dst.data(), src, n);
                      t->dst[n] = '\0';
                      benchmark::DoNotOptimize(n);
                      benchmark::ClobberMemory();
                    })});
  return benchratio::pair({"kb_strlcpy / memcpy of a known length, " + size, "", benchratio::each([t] {
                             benchmark::DoNotOptimize(kb_strlcpy(t->dst.data(), t->src.c_str(), t->dst.size()));
                             benchmark::ClobberMemory();
                           }),
                           benchratio::each([t] {
                             const char *src = t->src.c_str();
                             benchmark::DoNotOptimize(src);
                             // The length comes from the string object, so this side does no scan
                             // for the terminator.
                             std::memcpy(t->dst.data(), src, t->src.size() + 1);
                             benchmark::ClobberMemory();
                           })});
}

const int kPairs[] = {copy_pairs(8), copy_pairs(64), copy_pairs(4096)};

}  // namespace
