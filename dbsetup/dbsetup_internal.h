// Helpers shared by the units of pemodbsetup.
#pragma once

#include <string>

namespace dbsetup {

// While on, SIGINT and SIGTERM are caught: the signal is remembered and
// passed on to the PostgreSQL program that runs at that moment. Off restores
// the default actions.
void catch_interrupts(bool on);
// Caught signals are remembered only (the clean-up runs its own programs).
void stop_forwarding(void);
// The signal caught since catch_interrupts(true), 0 when none.
int interrupted(void);

// dir + "/" + name; empty when it exceeds the path limit.
std::string join(const char *dir, const char *name);

}  // namespace dbsetup
