// kb_getenv against the getenv a caller would otherwise use: an ASCII value
// (handed out as the environment's own string), an unset name, and a value
// with bytes above 0x7F that kb_getenv serves from its conversion cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "kbenv.h"
#include "ratio.h"

namespace {

// Prepares the environment from a constructor, so it is ready before main runs. The final 1 in
// setenv replaces any inherited value.
struct Vars {
  Vars() {
    setenv("BENCH_ENV_ASCII", "/usr/local/lib:/usr/lib", 1);
    // A hex escape runs on through every hex digit; the space and the m end these two, leaving the
    // single bytes 0xE9 and 0xE8.
    setenv("BENCH_ENV_HIGH", "caf\xe9 cr\xe8me", 1);
    // An inherited value would turn the missing-name case into a hit.
    unsetenv("BENCH_ENV_UNSET");
  }
};
// Keep this above kPairs: dynamic initialization within a file follows definition order, so the
// variables are set before any pair is registered.
const Vars vars;

void BM_kb_getenv_ascii(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(kb_getenv("BENCH_ENV_ASCII"));
}
void BM_getenv_ascii(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(getenv("BENCH_ENV_ASCII"));
}
void BM_kb_getenv_unset(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(kb_getenv("BENCH_ENV_UNSET"));
}
void BM_getenv_unset(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(getenv("BENCH_ENV_UNSET"));
}
void BM_kb_getenv_converted(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(kb_getenv("BENCH_ENV_HIGH"));
}
// getenv hands back the raw bytes, so this side does no conversion at all.
void BM_getenv_converted(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(getenv("BENCH_ENV_HIGH"));
}

// One lookup per call, without arguments, in the form benchratio::each is given below;
// DoNotOptimize keeps the otherwise unused result alive.
void kb_ascii() { benchmark::DoNotOptimize(kb_getenv("BENCH_ENV_ASCII")); }
void libc_ascii() { benchmark::DoNotOptimize(getenv("BENCH_ENV_ASCII")); }
void kb_unset() { benchmark::DoNotOptimize(kb_getenv("BENCH_ENV_UNSET")); }
void libc_unset() { benchmark::DoNotOptimize(getenv("BENCH_ENV_UNSET")); }
void kb_converted() { benchmark::DoNotOptimize(kb_getenv("BENCH_ENV_HIGH")); }
void libc_converted() { benchmark::DoNotOptimize(getenv("BENCH_ENV_HIGH")); }

// The array exists for its initializers, which make the pair calls during static initialization.
// Each label names its sides in the order they are passed.
const int kPairs[] = {
    benchratio::pair({"kb_getenv / getenv, ASCII value", "", benchratio::each(kb_ascii), benchratio::each(libc_ascii)}),
    benchratio::pair({"kb_getenv / getenv, unset name", "", benchratio::each(kb_unset), benchratio::each(libc_unset)}),
    benchratio::pair(
        {"kb_getenv / getenv, converted value", "", benchratio::each(kb_converted), benchratio::each(libc_converted)}),
};

}  // namespace

BENCHMARK(BM_kb_getenv_ascii);
BENCHMARK(BM_getenv_ascii);
BENCHMARK(BM_kb_getenv_unset);
BENCHMARK(BM_getenv_unset);
BENCHMARK(BM_kb_getenv_converted);
BENCHMARK(BM_getenv_converted);
