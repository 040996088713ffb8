// Paired ratios between a hot path and its baseline.
//
// Each hot path's goal is a ratio to the baseline a user would otherwise use.
// On a shared, noisy machine two figures taken at different moments do not
// make a ratio, so a pair runs both sides in the same repetition, one batch
// each, in alternating order, and the ratio is taken per repetition. The
// table printed after the run gives the median of those per-repetition ratios
// with their minimum and maximum.
//
// A side is a batch function: it does `n` items of work and returns the
// seconds they took. Timing inside the side lets it keep set-up (filling a
// table, starting threads, creating files) out of the figure. `each` builds a
// side from a function that does one item.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace benchratio {

using Batch = std::function<double(std::uint64_t n)>;

// A side that calls `one` n times on the calling thread.
Batch each(std::function<void()> one);

// A side that runs `one` on `threads` threads at once, n items in all (split
// evenly), timed from the common start to the last thread's end.
Batch threaded(int threads, std::function<void()> one);

struct Pair {
  std::string name;  // shown in the table
  std::string goal;  // the goal, as text ("<= 1.1")
  Batch measured;
  Batch baseline;
  // false: the ratio is measured time / baseline time per item (lower is
  // better). true: baseline time / measured time, i.e. a throughput ratio
  // (higher is better).
  bool throughput = false;
  // The smallest batch worth timing, in seconds; the item count of each side
  // is calibrated once so that a batch takes at least this long.
  double min_batch_seconds = 0.02;
};

// Registers a pair at static initialisation; returns a dummy for a
// namespace-scope initialiser.
int pair(Pair p);

}  // namespace benchratio
