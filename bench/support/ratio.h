// Ratios between a benchmark and its baseline, printed after the run: each
// hot path's goal is a ratio to the baseline a user would otherwise use, so
// the binary states it beside the two figures it comes from.
#pragma once

#include <string>

namespace benchratio {

// What a ratio is taken of: the time per item (lower is better) or the
// counter of that name (for example items_per_second, higher is better).
struct Ratio {
  std::string name;      // shown in the table
  std::string measured;  // full benchmark name, as printed by the run
  std::string baseline;
  std::string counter;   // empty: real time per iteration
  std::string goal;      // the goal, as text
};

// Registers a ratio at static initialisation; returns a dummy for a
// namespace-scope initialiser.
int add(Ratio r);

}  // namespace benchratio
