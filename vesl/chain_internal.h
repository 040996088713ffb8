// Test seam of the chain fetch: the bound on the whole fetch.
#pragma once

namespace vesl_internal {

constexpr int kPullTimeoutMs = 30000;

// Sets the bound (milliseconds) that the fetch may take, its connects and
// its handshake together; returns the previous one. Only tests change it.
int set_pull_timeout_ms(int ms);

}  // namespace vesl_internal
