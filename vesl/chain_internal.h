// Test seam of the chain fetch: the bound on connecting and on the handshake.
#pragma once

namespace vesl_internal {

constexpr int kPullTimeoutMs = 30000;

// Sets the bound (milliseconds) that each of connect and handshake may take;
// returns the previous one. Only tests change it.
int set_pull_timeout_ms(int ms);

}  // namespace vesl_internal
