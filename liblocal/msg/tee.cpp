// Standard-output tee. Only the discard switch and the terminate call exist so
// far; with no tee ever started, terminating it has nothing to undo.
#include "kbtee.h"

#include <atomic>

namespace {
std::atomic<int> tee_discard{0};
}

int terminate_stdfds_tee(void) { return 0; }

void tee_discard_on(void) { tee_discard.store(1, std::memory_order_relaxed); }

void tee_discard_off(void) { tee_discard.store(0, std::memory_order_relaxed); }
