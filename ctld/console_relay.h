// The console relay: when the daemon's standard output or error is not a
// regular file (the console of a foreground run), the descriptor is pointed
// at a pipe of the daemon's own, and one thread copies what arrives there to
// the real console without ever blocking on it. Lines wait in a queue while
// the console takes nothing; once the queue is full, further lines are
// dropped whole and counted. So a console whose reader stopped can hold up
// neither the output thread nor the main thread's supervision and stop.
// A regular file (the raw log of a detached run) is written directly, and
// nothing is ever dropped from it.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of lines the queue holds for a console that takes them slower than
// they come.
constexpr size_t CTLD_CONSOLE_QUEUE_SIZE = 8 * 1024 * 1024;

// Seconds without any progress on the console after which the relay's final
// flush gives up on it.
constexpr int CTLD_CONSOLE_STALL_S = 5;

// Starts the relay for descriptors 1 and 2 where they need one. 1 when it
// runs, 0 when neither needs it (or it could not be set up: the descriptors
// are then left as they were).
int ctld_console_relay_start(void);

// Ends the relay: what the relay pipes still hold and what the queue holds is
// written to the console for up to `seconds` seconds, or until the console
// took nothing for CTLD_CONSOLE_STALL_S seconds. Then descriptors 1 and 2
// point at the console again, or at /dev/null when lines were left over (a
// console that takes nothing must not block the daemon's last writes).
void ctld_console_relay_stop(int seconds);

// The descriptor a child started now should get as std_fd (1 or 2) to write
// straight to the console: while the relay runs, its copy of the console, so
// that no child ever holds the relay pipe; otherwise std_fd itself.
int ctld_console_fd(int std_fd);

// Console lines dropped so far because the queue was full.
uint64_t ctld_console_dropped(void);
