// The URL split of qdxssltrust.
#include <string>

#include <gtest/gtest.h>

#include "trust.h"

// Runs a table of URLs through trust_split_url and compares host and port with fixed expectations,
// odd inputs included. A separate check covers a host buffer too small for the name.
TEST(TrustUrlTest, Split) {
  struct Case {
    const char *url;
    const char *host;
    int port;
  } cases[] = {
      {"https://server.example:8443/index.html", "server.example", 8443},
      {"https://server.example", "server.example", 443},
      {"https://server.example/index.html", "server.example/index.html", 443},
      {"HTTPS://Server:1", "Server", 1},
      {"https://[::1]:443", "::1", 443},
      {"https://[fe80::1]:8443/x", "fe80::1", 8443},
      {"https://[::1]", "[:", 1},  // no port: split at the address's last ':'
      {"https://host:", "host", 0},
      {"https://host:abc", "host", 0},
      {"https://host:70000", "host", 70000},
      {"https://a:b:9/p", "a:b", 9},
      {"https://", "", 443},
      {"https://[x]y:5", "[x]y", 5},
      {"https://host:00000000000000000000000000000443999", "host", 44},  // 31 characters read
  };
  for (const Case &c : cases) {
    char host[TRUST_TEXT_MAX];
    // No row expects -1, so a port the call leaves unwritten fails the comparison.
    int port = -1;
    trust_split_url(c.url, host, sizeof host, &port);
    EXPECT_STREQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
  }
  // Room for four characters and the terminator: "longhostname:99" is cut to "long", the ":99" is
  // lost with the rest, and the port comes out as the default 443.
  char small[5];
  int port = 0;
  trust_split_url("https://longhostname:99", small, sizeof small, &port);
  EXPECT_STREQ("long", small);
  EXPECT_EQ(443, port);
}
