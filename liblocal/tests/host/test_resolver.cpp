// Resolver wrappers: socket-address operations, the simulation file's parser
// and rules, loopback answers, level-7 traces, slow-lookup messages with a
// stepped clock, and pass-through lookups against a private hosts file inside
// a mount namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kbdebugctl.h"
#include "kbprint.h"
#include "kbresolver.h"
#include "kbstatus.h"
#include "debugfile.h"
#include "testsupport.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A socket address made from numeric text (IPv4 or IPv6), with a port.
sockaddr_storage addr(const char *text, uint16_t port = 0) {
  sockaddr_storage ss;
  // Zeroing first matters because the parser below fills in just the address. Padding, flow
  // information and scope id stay zero, so two calls with the same text give equal addresses.
  memset(&ss, 0, sizeof ss);
  auto *in = reinterpret_cast<sockaddr_in *>(&ss);
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  } else {
    // This failure does not stop the test. The caller still receives a storage whose family is
    // zero.
    ADD_FAILURE() << "bad address text " << text;
  }
  return ss;
}
sockaddr *sa(sockaddr_storage &ss) { return reinterpret_cast<sockaddr *>(&ss); }

// Builds the address through kb_sockaddr_set_unix() itself, so a broken setter shows up here in
// each test that needs a Unix address. The check is non-fatal and the storage is returned either
// way.
sockaddr_storage unix_addr(const char *path) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  EXPECT_EQ(0, kb_sockaddr_set_unix(sa(ss), path));
  return ss;
}

// Gives the numeric text of the address without its port. A family other than IPv4 or IPv6 yields
// an empty string, so a comparison with expected text then fails instead of reading the wrong
// structure.
std::string ntop(const sockaddr *a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, buf, sizeof buf);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, buf, sizeof buf);
  return buf;
}

using testsupport::StderrCapture;

// Debug level 7 into a file for the life of the object.
struct TraceCapture : testsupport::DebugFileCapture {
  explicit TraceCapture(const std::string &path) : DebugFileCapture(path, 7) {}
};

// ---- Socket-address operations ---------------------------------------------

TEST(SockaddrOpsTest, FamilyTests) {
  struct Case {
    const char *text;
    int loopback, any;
  } cases[] = {
      {"127.0.0.1", 1, 0}, {"127.255.3.4", 1, 0},      {"128.0.0.1", 0, 0},       {"0.0.0.0", 0, 1}, {"::1", 1, 0},
      {"::", 0, 1},        {"::ffff:127.9.9.9", 1, 0}, {"::ffff:10.0.0.1", 0, 0}, {"::2", 0, 0},     {"fe80::1", 0, 0},
  };
  for (const Case &c : cases) {
    sockaddr_storage ss = addr(c.text);
    EXPECT_EQ(c.loopback, kb_sockaddr_is_loopback(sa(ss))) << c.text;
    EXPECT_EQ(c.any, kb_sockaddr_is_any(sa(ss))) << c.text;
    EXPECT_EQ(1, kb_sockaddr_is_inet(sa(ss))) << c.text;
  }
  sockaddr_storage un = unix_addr("/tmp/s");
  EXPECT_EQ(0, kb_sockaddr_is_loopback(sa(un)));
  EXPECT_EQ(0, kb_sockaddr_is_any(sa(un)));
  EXPECT_EQ(0, kb_sockaddr_is_inet(sa(un)));
  EXPECT_EQ(0, kb_sockaddr_is_inet(nullptr));
}

// A result of 0 means the same address. The value -1 stands for a difference and also for an
// address that cannot be compared, so a caller has to look at the error code to tell the two
// apart.
TEST(SockaddrOpsTest, CompareIgnoresPortsAndUnmapsIpv4) {
  struct Case {
    const char *a;
    uint16_t pa;
    const char *b;
    uint16_t pb;
    int want;
  } cases[] = {
      {"10.0.0.1", 80, "::ffff:10.0.0.1", 443, 0},
      {"::ffff:10.0.0.1", 1, "10.0.0.1", 2, 0},
      {"10.0.0.1", 80, "10.0.0.1", 81, 0},
      {"10.0.0.1", 0, "10.0.0.2", 0, -1},
      {"fd00::1", 1, "fd00::1", 2, 0},
      {"fd00::1", 0, "fd00::2", 0, -1},
      {"10.0.0.1", 0, "fd00::1", 0, -1},
      {"::ffff:10.0.0.1", 0, "::ffff:10.0.0.2", 0, -1},
  };
  for (const Case &c : cases) {
    sockaddr_storage a = addr(c.a, c.pa), b = addr(c.b, c.pb);
    EXPECT_EQ(c.want, kb_sockaddr_cmp(sa(a), sa(b))) << c.a << " vs " << c.b;
  }
  // Scope id and flow information never count.
  sockaddr_storage a = addr("fe80::1"), b = addr("fe80::1");
  reinterpret_cast<sockaddr_in6 *>(&b)->sin6_scope_id = 3;
  reinterpret_cast<sockaddr_in6 *>(&b)->sin6_flowinfo = 7;
  EXPECT_EQ(0, kb_sockaddr_cmp(sa(a), sa(b)));

  sockaddr_storage zero;
  memset(&zero, 0, sizeof zero);
  // The error is cleared first so that a KB_EINVAL left by an earlier call cannot satisfy the
  // check two lines down.
  kb_set_error(0, KB_ERR_ERRNO);
  EXPECT_EQ(-1, kb_sockaddr_cmp(sa(a), sa(zero)));
  EXPECT_EQ(KB_EINVAL, kb_get_error());
  // Even two Unix addresses with the same path compare as -1, because the comparison covers inet
  // families and does not look at paths.
  sockaddr_storage u1 = unix_addr("/x"), u2 = unix_addr("/x");
  EXPECT_EQ(-1, kb_sockaddr_cmp(sa(u1), sa(u2)));
}

TEST(SockaddrOpsTest, UnmapKeepsPortAndZeroesTheRest) {
  sockaddr_storage m = addr("::ffff:192.168.7.9", 8080);
  sockaddr_in out;
  // The output starts as 0xab bytes, so any part of sin_zero that the conversion leaves unwritten
  // is caught by the loop at the end.
  memset(&out, 0xab, sizeof out);
  kb_sockaddr_unmap(reinterpret_cast<sockaddr_in6 *>(&m), &out);
  EXPECT_EQ(AF_INET, out.sin_family);
  EXPECT_EQ(htons(8080), out.sin_port);
  EXPECT_EQ("192.168.7.9", ntop(reinterpret_cast<sockaddr *>(&out)));
  for (unsigned char c : out.sin_zero) EXPECT_EQ(0, c);
}

TEST(SockaddrOpsTest, SameNetworkUnderMaskAndPrefix) {
  struct Case {
    const char *a, *b, *mask;
    bool same;
  } masks[] = {
      {"10.1.2.3", "10.1.9.9", "255.255.0.0", true},
      {"10.1.2.3", "10.2.2.3", "255.255.0.0", false},
      {"10.1.2.3", "::ffff:10.1.200.1", "255.255.0.0", true},
      {"10.1.2.3", "99.9.9.9", "0.0.0.0", true},  // unspecified mask: any pair
      {"fd00:1:2:3::1", "fd00:1:2:3::ff", "ffff:ffff:ffff:ffff::", true},
      {"fd00:1:2:3::1", "fd00:1:2:4::1", "ffff:ffff:ffff:ffff::", false},
  };
  for (const Case &c : masks) {
    sockaddr_storage a = addr(c.a), b = addr(c.b), m = addr(c.mask);
    // The function returns 0 for the same network, as a comparison does, so the result is tested
    // against 0 before it meets the bool.
    EXPECT_EQ(c.same, kb_sockaddr_same_net(sa(a), sa(b), sa(m)) == 0) << c.a << " " << c.b << " " << c.mask;
  }
  struct PCase {
    const char *a, *b;
    int prefix;
    bool same;
  } prefixes[] = {
      {"192.168.1.10", "192.168.1.200", 24, true},
      {"192.168.1.10", "192.168.2.10", 24, false},
      {"192.168.1.10", "192.168.2.10", 22, true},
      {"192.168.1.10", "10.0.0.1", 0, true},
      // IPv6 pairs compare under the IPv6 mask of the prefix.
      {"fd00:1:2:3::1", "fd00:1:2:3::9", 64, true},
      {"fd00:1:2:3::1", "fd00:1:2:5::1", 64, false},
      {"fd00:1:2:3::1", "fd00:9:2:3::1", 16, true},
  };
  for (const PCase &c : prefixes) {
    sockaddr_storage a = addr(c.a), b = addr(c.b);
    EXPECT_EQ(c.same, kb_sockaddr_same_net_prefix(sa(a), sa(b), c.prefix) == 0) << c.a << " " << c.b << "/" << c.prefix;
  }
  sockaddr_storage a = addr("10.0.0.1"), zero;
  memset(&zero, 0, sizeof zero);
  // The same address is passed twice, so -1 cannot mean that the networks differ. It can come only
  // from the refused mask, or below from a prefix outside 0 to 128.
  EXPECT_EQ(-1, kb_sockaddr_same_net(sa(a), sa(a), sa(zero)));
  EXPECT_EQ(KB_EINVAL, kb_get_error());
  EXPECT_EQ(-1, kb_sockaddr_same_net_prefix(sa(a), sa(a), 129));
  EXPECT_EQ(-1, kb_sockaddr_same_net_prefix(sa(a), sa(a), -1));
}

// Ports cross this interface in network byte order in both directions, which is why the test wraps
// its numbers in htons(). A caller that passes a host-order port would store swapped bytes on a
// little-endian machine.
TEST(SockaddrOpsTest, PortsLengthsAndRawAddress) {
  sockaddr_storage v4 = addr("10.0.0.1", 80), v6 = addr("fd00::1", 443);
  EXPECT_EQ(htons(80), kb_sockaddr_get_port(sa(v4)));
  EXPECT_EQ(htons(443), kb_sockaddr_get_port(sa(v6)));
  kb_sockaddr_set_port(sa(v4), htons(8443));
  kb_sockaddr_set_port(sa(v6), htons(9000));
  EXPECT_EQ(htons(8443), reinterpret_cast<sockaddr_in *>(&v4)->sin_port);
  EXPECT_EQ(htons(9000), reinterpret_cast<sockaddr_in6 *>(&v6)->sin6_port);

  sockaddr_storage un = unix_addr("/tmp/s");
  // A Unix address has no port, so setting one must report KB_EINVAL and leave the storage as it
  // was. The copy lets the test compare all its bytes, not just the path.
  const sockaddr_storage before = un;
  kb_set_error(0, KB_ERR_ERRNO);
  kb_sockaddr_set_port(sa(un), htons(1));
  EXPECT_EQ(KB_EINVAL, kb_get_error());
  EXPECT_EQ(0, memcmp(&before, &un, sizeof un));
  kb_set_error(0, KB_ERR_ERRNO);
  // Port 0 is also a legal value for an inet address, so the error code is what marks this result
  // as a failure.
  EXPECT_EQ(0, kb_sockaddr_get_port(sa(un)));
  EXPECT_EQ(KB_EINVAL, kb_get_error());

  EXPECT_EQ(16u, kb_sockaddr_len(sa(v4)));
  EXPECT_EQ(28u, kb_sockaddr_len(sa(v6)));
  // The length of a Unix address is the two-byte family plus the path without its terminator:
  // "/tmp/s" has 6 characters, and 2 + 6 is 8.
  EXPECT_EQ(8u, kb_sockaddr_len(sa(un)));
  sockaddr_storage nl;
  memset(&nl, 0, sizeof nl);
  nl.ss_family = AF_NETLINK;
  EXPECT_EQ(12u, kb_sockaddr_len(sa(nl)));
  // A family the function does not handle still gets a usable length, 16, but with KB_EINVAL set.
  // The length alone therefore does not tell a caller that the family was accepted.
  nl.ss_family = AF_APPLETALK;
  kb_set_error(0, KB_ERR_ERRNO);
  EXPECT_EQ(16u, kb_sockaddr_len(sa(nl)));
  EXPECT_EQ(KB_EINVAL, kb_get_error());

  unsigned char raw[20];
  // The 0xee filler shows where writing stops. An IPv4 address fills four bytes and the fifth must
  // still be 0xee; with a length of 3, the IPv6 address is cut after three bytes and the fourth is
  // untouched.
  memset(raw, 0xee, sizeof raw);
  EXPECT_EQ(0, kb_sockaddr_get_addr(sa(v4), raw, sizeof raw));
  EXPECT_EQ(0, memcmp(raw, "\x0a\x00\x00\x01\xee", 5));
  memset(raw, 0xee, sizeof raw);
  EXPECT_EQ(0, kb_sockaddr_get_addr(sa(v6), raw, 3));  // never past the length
  EXPECT_EQ(0, memcmp(raw, "\xfd\x00\x00\xee", 4));
  // This call reports its failure through errno, unlike the port functions above, which set the
  // library's own error.
  errno = 0;
  EXPECT_EQ(-1, kb_sockaddr_get_addr(sa(un), raw, sizeof raw));
  EXPECT_EQ(EINVAL, errno);
}

// Converts each legal prefix of both families to a mask and back. The storage starts with family
// zero, so the family check proves that the conversion fills it in, and the way back depends on
// that value.
TEST(SockaddrOpsTest, NetmaskAndPrefixRoundTrip) {
  for (int family : {AF_INET, AF_INET6}) {
    const int max = family == AF_INET ? 32 : 128;
    for (int p = 0; p <= max; ++p) {
      sockaddr_storage m;
      memset(&m, 0, sizeof m);
      ASSERT_EQ(0, kb_prefix_to_netmask(family, p, sa(m)));
      EXPECT_EQ(family, m.ss_family);
      EXPECT_EQ(p, kb_netmask_to_prefix(sa(m))) << family << "/" << p;
    }
  }
  sockaddr_storage m;
  memset(&m, 0, sizeof m);
  // A prefix of 20 is two full bytes and four more bits, 11110000, which is 240. For IPv6, 56 bits
  // are three full 16-bit groups and half of the fourth, hence ff00. The same storage serves both
  // calls because each one sets the family that ntop() reads.
  ASSERT_EQ(0, kb_prefix_to_netmask(AF_INET, 20, sa(m)));
  EXPECT_EQ("255.255.240.0", ntop(sa(m)));
  ASSERT_EQ(0, kb_prefix_to_netmask(AF_INET6, 56, sa(m)));
  EXPECT_EQ("ffff:ffff:ffff:ff00::", ntop(sa(m)));

  struct Case {
    const char *mask;
    int prefix;
  } masks[] = {{"255.255.240.0", 20},
               {"ffff:ffff:ffff:ff00::", 56},
               {"0.0.0.0", 0},
               {"255.255.255.255", 32},
               {"255.0.255.0", 8}};  // stops at the first zero bit
  for (const Case &c : masks) {
    sockaddr_storage mm = addr(c.mask);
    EXPECT_EQ(c.prefix, kb_netmask_to_prefix(sa(mm))) << c.mask;
  }

  for (int bad : {-1, 129}) {
    kb_set_error(0, KB_ERR_ERRNO);
    EXPECT_EQ(-1, kb_prefix_to_netmask(AF_INET6, bad, sa(m)));
    EXPECT_EQ(KB_EINVAL, kb_get_error());
  }
  // An IPv4 mask has 32 bits at most.
  EXPECT_EQ(-1, kb_prefix_to_netmask(AF_INET, 33, sa(m)));
  // Other families: untouched, success.
  sockaddr_storage un = unix_addr("/u");
  const sockaddr_storage before = un;
  EXPECT_EQ(0, kb_prefix_to_netmask(AF_UNIX, 8, sa(un)));
  EXPECT_EQ(0, memcmp(&before, &un, sizeof un));
  // The result 0 for a Unix address looks the same as the prefix of an all-zero mask, so a caller
  // must check the family itself if the difference matters.
  EXPECT_EQ(0, kb_netmask_to_prefix(sa(un)));
}

TEST(SockaddrOpsTest, TextFamilyLoopbackAnyUnixAndHex) {
  // The text is sorted by its shape and not parsed as an address: "host.example" is reported as
  // AF_INET although it is a name. Text with both colons and dots is AF_INET6, and text with
  // neither, like empty or null text, gives 0.
  struct Case {
    const char *text;
    int family;
  } texts[] = {{"10.0.0.1", AF_INET},     {"::1", AF_INET6}, {"::ffff:1.2.3.4", AF_INET6},
               {"host.example", AF_INET}, {"plain", 0},      {"", 0}};
  for (const Case &c : texts) EXPECT_EQ(c.family, kb_addr_text_family(c.text)) << c.text;
  EXPECT_EQ(0, kb_addr_text_family(nullptr));

  // The family of an inet address is kept, and its port with it.
  sockaddr_storage v4 = addr("10.1.1.1", 99), v6 = addr("fd00::5", 99);
  kb_sockaddr_set_loopback(sa(v4));
  kb_sockaddr_set_loopback(sa(v6));
  EXPECT_EQ("127.0.0.1", ntop(sa(v4)));
  EXPECT_EQ("::1", ntop(sa(v6)));
  EXPECT_EQ(htons(99), kb_sockaddr_get_port(sa(v4)));
  kb_sockaddr_set_any(sa(v4));
  kb_sockaddr_set_any(sa(v6));
  EXPECT_EQ("0.0.0.0", ntop(sa(v4)));
  EXPECT_EQ("::", ntop(sa(v6)));

  // An unset address takes the family the IPv6 flag chooses.
  const int saved_flag = kb_inet_ipv6_flag.load();
  for (int flag : {0, 1}) {
    kb_inet_ipv6_flag.store(flag);
    sockaddr_storage u;
    // The storage is filled with a non-zero byte so that the port starts as garbage. The port
    // check below then proves that an unset address gets a cleared port, whereas an inet address
    // keeps its own.
    memset(&u, 0x5a, sizeof u);
    u.ss_family = AF_UNSPEC;
    kb_sockaddr_set_loopback(sa(u));
    EXPECT_EQ(flag ? AF_INET6 : AF_INET, u.ss_family);
    EXPECT_EQ(flag ? "::1" : "127.0.0.1", ntop(sa(u)));
    EXPECT_EQ(0, kb_sockaddr_get_port(sa(u)));
    // The call above has already chosen a family. It is unset again so that the next call has to
    // consult the flag as well, instead of keeping that family.
    u.ss_family = AF_UNSPEC;
    kb_sockaddr_set_any(sa(u));
    EXPECT_EQ(flag ? "::" : "0.0.0.0", ntop(sa(u)));
  }
  kb_inet_ipv6_flag.store(saved_flag);

  sockaddr_storage un;
  // On Linux sun_path holds 108 bytes, so 107 characters and the terminator just fit and 108
  // characters are refused with KB_EOVERFLOW. The length check follows the same sum as before: 2 +
  // 107 is 109.
  const std::string longest(107, 'p'), too_long(108, 'p');
  EXPECT_EQ(0, kb_sockaddr_set_unix(sa(un), longest.c_str()));
  EXPECT_EQ(AF_UNIX, un.ss_family);
  EXPECT_EQ(longest, reinterpret_cast<sockaddr_un *>(&un)->sun_path);
  EXPECT_EQ(109u, kb_sockaddr_len(sa(un)));
  kb_set_error(0, KB_ERR_ERRNO);
  EXPECT_EQ(-1, kb_sockaddr_set_unix(sa(un), too_long.c_str()));
  EXPECT_EQ(KB_EOVERFLOW, kb_get_error());

  // IPv4 is written as eight padded digits. IPv6 is written as four 32-bit words, each without
  // leading zeros: fe80::1 is fe800000, 0, 0 and 1, which join to "fe800000001". The width varies,
  // so the text is not a plain 32-digit form and cannot be split back into words reliably.
  struct Hex {
    const char *text, *hex;
  } hexes[] = {{"127.0.0.1", "7f000001"},
               {"0.0.0.1", "00000001"},
               {"::1", "0001"},
               {"fe80::1", "fe800000001"},
               {"2001:db8::ff00:42:8329", "20010db80ff00428329"}};
  for (const Hex &h : hexes) {
    char buf[64] = "";
    sockaddr_storage a = addr(h.text);
    EXPECT_STREQ(h.hex, kb_sockaddr_to_hex(sa(a), buf, sizeof buf)) << h.text;
  }
  char buf[8] = "keep";
  // With the Unix address no digits are written, and the caller's buffer comes back with its old
  // text.
  EXPECT_STREQ("keep", kb_sockaddr_to_hex(sa(un), buf, sizeof buf));
  char small[5];
  sockaddr_storage a = addr("127.0.0.1");
  EXPECT_STREQ("7f00", kb_sockaddr_to_hex(sa(a), small, sizeof small));  // bounded
}

// ---- Simulation file ---------------------------------------------------------

struct Line {
  // One loaded rule, held as strings of its own so that a result can still be compared after the
  // table has been loaded again.
  std::string kind, subject, result;
  bool operator==(const Line &o) const { return kind == o.kind && subject == o.subject && result == o.result; }
};
// Lets a failed comparison print the rules in readable form.
std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << l.kind << " " << l.subject << " " << l.result;
}

std::vector<Line> loaded() {
  std::vector<Line> out;
  const kb_rdlr_line *l = kb_inet_rdlr_lines();
  for (int i = 0; i < kb_inet_rdlr_count(); ++i) out.push_back({l[i].kind, l[i].subject, l[i].result});
  return out;
}

class RdlrTest : public ::testing::Test {
 protected:
  // The rule table is global. Without this reset, a rule such as "* sim_error" would stay active
  // for later tests that call the wrappers.
  void TearDown() override { kb_resolver_internal::rdlr_reset(); }
  // Writes the text as a rule file, loads it and returns the resulting table. Tests call it
  // repeatedly without a reset in between, because a load replaces the earlier rules. A refused
  // file also leaves the table empty rather than keeping the old rules.
  std::vector<Line> load(const std::string &text, int mode = 0644) {
    const std::string path = dir_ / "rdlr";
    unlink(path.c_str());
    write_file(path, text, mode);
    // The mode given at creation is subject to the umask: 022 would turn 0664 into 0644, and the
    // file would be accepted. Setting the mode again makes the permission tests independent of the
    // environment.
    chmod(path.c_str(), static_cast<mode_t>(mode));
    kb_resolver_internal::rdlr_load_path(path.c_str());
    return loaded();
  }
  TempDir dir_;
};

TEST_F(RdlrTest, LineForms) {
  // A rule has exactly three words once a # comment is removed, so two or four words make the line
  // void. The keyword is matched in any case and stored in lower case, while the other two words
  // keep their case. Tabs, leading blanks and a last line without a newline are all accepted.
  struct Case {
    const char *text;
    std::vector<Line> want;
  } cases[] = {
      {"dnslu a b # note\n", {{"dnslu", "a", "b"}}},
      {"dnslu a b #\n", {{"dnslu", "a", "b"}}},
      {"dnslu a b c\n", {}},
      {"dnslu a\n", {}},
      {"DNSLU a sim_error\n", {{"dnslu", "a", "sim_error"}}},
      {"RdNsLu * SIM_ERROR\n", {{"rdnslu", "*", "SIM_ERROR"}}},
      {"lookup a b\n", {}},
      {"# dnslu a sim_error\n\n   \n\t dnslu\tx \t y  \n", {{"dnslu", "x", "y"}}},
      {"rdnslu 10.0.0.5 same_ip\nrdnslu 10.0.0.6 hostsix",
       {{"rdnslu", "10.0.0.5", "same_ip"}, {"rdnslu", "10.0.0.6", "hostsix"}}},
      {"", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.want, load(c.text)) << "file: " << c.text;
}

TEST_F(RdlrTest, KeepsFirstHundredLinesAndCutsLongLines) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "dnslu host" + std::to_string(i) + " sim_error\n";
  std::vector<Line> got;
  std::string trace;
  {
    // The trace is read before the capture object goes away. The inner block also ends level 7
    // before the second load, whose trace is not needed.
    TraceCapture tc(dir_ / "trace");
    got = load(text);
    trace = tc.text();
  }
  ASSERT_EQ(100u, got.size());
  EXPECT_EQ((Line{"dnslu", "host0", "sim_error"}), got.front());
  EXPECT_EQ((Line{"dnslu", "host99", "sim_error"}), got.back());
  size_t refused = 0;
  // Counts the refusals. Moving one character past each match keeps the search from finding the
  // same one again. Of the 150 lines the first 100 are kept, so 50 messages are expected, the last
  // one for host149.
  for (size_t at = 0;
       (at = trace.find("line is above maximum number cached lines 100 allocated ... ignoring 'dnslu host", at)) !=
       std::string::npos;
       ++at)
    ++refused;
  EXPECT_EQ(50u, refused);
  EXPECT_NE(std::string::npos, trace.find("ignoring 'dnslu host149 sim_error'"));

  // The first 2049 characters of an overlong line are used and its excess is
  // skipped up to the newline, never read as a line of its own.
  std::string long_line = "dnslu longhost sim_error" + std::string(2049 - 24, ' ') + " dnslu excess sim_error\n";
  EXPECT_EQ((std::vector<Line>{{"dnslu", "longhost", "sim_error"}, {"dnslu", "next", "same_ip"}}),
            load(long_line + "dnslu next same_ip\n"));
}

TEST_F(RdlrTest, RefusedLinesAreTraced) {
  TraceCapture tc(dir_ / "trace");
  load("dnslu a b c\nfoo\n");
  const std::string trace = tc.text();
  // The messages carry the name of the public loader although the test enters through
  // rdlr_load_path().
  EXPECT_NE(std::string::npos,
            trace.find("kb_inet_rdlr_load_config_file(): non-configuration line ... ignoring 'dnslu a b c'"));
  EXPECT_NE(std::string::npos, trace.find("non-configuration line ... ignoring 'foo'"));
  EXPECT_NE(std::string::npos, trace.find("kb_inet_rdlr_load_config_file(): EXIT"));
}

TEST_F(RdlrTest, UnsafeFilesAreIgnored) {
  const std::string good = "dnslu a sim_error\n";
  EXPECT_EQ(1u, load(good, 0644).size());
  EXPECT_EQ(0u, load(good, 0664).size());  // group-writable
  EXPECT_EQ(0u, load(good, 0646).size());  // writable by others

  const std::string target = dir_ / "target", link = dir_ / "link";
  write_file(target, good, 0644);
  // The link points to a file that would be accepted under its own name, with the right mode and
  // content, so it is the link itself that causes the refusal.
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  kb_resolver_internal::rdlr_load_path(link.c_str());
  EXPECT_EQ(0, kb_inet_rdlr_count());

  kb_resolver_internal::rdlr_load_path(dir_.path().c_str());  // a directory
  EXPECT_EQ(0, kb_inet_rdlr_count());
  kb_resolver_internal::rdlr_load_path((dir_ / "missing").c_str());
  EXPECT_EQ(0, kb_inet_rdlr_count());

  if (testsupport::is_root()) {
    // Only root can give a file away, hence the condition. Mode and content are still good, which
    // leaves the owner as the reason for refusal.
    ASSERT_EQ(0, chown(target.c_str(), 65534, 65534));  // neither root nor us
    kb_resolver_internal::rdlr_load_path(target.c_str());
    EXPECT_EQ(0, kb_inet_rdlr_count());
  }
}

TEST_F(RdlrTest, ForwardRules) {
  load(
      "dnslu somehost same_ip\n"
      "dnslu BadHost sim_error\n"
      "dnslu twice other.name\n"
      "dnslu twice sim_error\n");
  // Forward rules act only through sim_error, and names are compared whole and in any case.
  // "twice" has two rules and the first one decides: its result is a name, so nothing is simulated
  // even though a sim_error line follows. "other" does not match "other.name", which is a result
  // and not a subject.
  struct Case {
    const char *host;
    int matched;
  } cases[] = {{"badhost", 1}, {"BADHOST", 1}, {"somehost", 0}, {"twice", 0}, {"other", 0}};
  for (const Case &c : cases) {
    int code = 0, matched = -1;
    kb_inet_getaddrinfo_rdlr(c.host, &code, &matched);
    EXPECT_EQ(c.matched, matched) << c.host;
    EXPECT_EQ(c.matched ? EAI_FAIL : 0, code) << c.host;
  }
  int code = 0, matched = -1;
  kb_inet_getaddrinfo_rdlr(nullptr, &code, &matched);
  EXPECT_EQ(0, matched);

  // The wrapper answers a matched host without the resolver.
  addrinfo *res = reinterpret_cast<addrinfo *>(0x1);
  EXPECT_EQ(EAI_FAIL, kb_inet_getaddrinfo("badhost", nullptr, nullptr, &res));
  EXPECT_EQ(nullptr, res);
}

TEST_F(RdlrTest, ReverseRules) {
  load(
      "rdnslu 10.0.0.5 same_ip\n"
      "rdnslu 10.0.0.6 hostsix\n"
      "rdnslu FD00::6 v6name\n"
      "rdnslu * sim_error\n");
  struct Case {
    const char *text;
    int flags;
    int matched, code;
    const char *host;
  } cases[] = {
      {"10.0.0.5", 0, 1, 0, "10.0.0.5"}, {"10.0.0.6", NI_NAMEREQD, 1, 0, "hostsix"},
      {"fd00::6", 0, 1, 0, "v6name"},    {"10.9.9.9", NI_NAMEREQD, 1, EAI_NONAME, ""},
      {"10.9.9.9", 0, 0, 0, ""},  // sim_error acts only with NI_NAMEREQD
  };
  for (const Case &c : cases) {
    char host[64] = "", serv[16] = "svc";
    int code = 0, matched = -1;
    kb_inet_getnameinfo_rdlr(c.text, host, sizeof host, serv, sizeof serv, c.flags, &code, &matched);
    EXPECT_EQ(c.matched, matched) << c.text;
    EXPECT_EQ(c.code, code) << c.text;
    EXPECT_STREQ(c.host, host) << c.text;
    // A rule that supplies a name also blanks the service buffer, which started as "svc". The
    // other rows make no promise about the service.
    if (c.matched && c.code == 0) {
      EXPECT_STREQ("", serv) << c.text;
    }
  }
  // Four bytes hold three letters and the terminator, so "hostsix" is cut to "hos" and not
  // refused. The null service buffer with length 0 must be tolerated as well.
  char tiny[4];
  int code = 0, matched = 0;
  kb_inet_getnameinfo_rdlr("10.0.0.6", tiny, sizeof tiny, nullptr, 0, 0, &code, &matched);
  EXPECT_STREQ("hos", tiny);

  // Through the wrapper: the rules decide without the resolver ...
  sockaddr_storage a5 = addr("10.0.0.5"), a6 = addr("10.0.0.6"), other = addr("10.9.9.9");
  char host[64];
  EXPECT_EQ(0, kb_inet_getnameinfo(sa(a5), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NAMEREQD));
  EXPECT_STREQ("10.0.0.5", host);
  EXPECT_EQ(0, kb_inet_getnameinfo(sa(a6), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NAMEREQD));
  EXPECT_STREQ("hostsix", host);
  EXPECT_EQ(EAI_NONAME,
            kb_inet_getnameinfo(sa(other), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NAMEREQD));
  // ... but never for numeric requests or loopback addresses.
  EXPECT_EQ(0, kb_inet_getnameinfo(sa(a6), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST));
  EXPECT_STREQ("10.0.0.6", host);
  sockaddr_storage lo = addr("127.0.0.1");
  EXPECT_EQ(0, kb_inet_getnameinfo(sa(lo), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NAMEREQD));
  EXPECT_STREQ("localhost", host);
}

TEST(ResolverWrapTest, LoopbackNamesWithoutResolver) {
  struct Case {
    const char *text;
    socklen_t len;
    int flags;
    const char *host;
  } cases[] = {
      {"127.0.0.1", sizeof(sockaddr_in), NI_NAMEREQD, "localhost"},
      {"127.3.2.1", sizeof(sockaddr_in), NI_NOFQDN, "localhost"},
      {"::1", sizeof(sockaddr_in6), NI_NAMEREQD, "localhost6"},
      {"127.0.0.1", sizeof(sockaddr_in), NI_NUMERICHOST, "127.0.0.1"},
  };
  for (const Case &c : cases) {
    sockaddr_storage a = addr(c.text, 22);
    char host[64] = "x", serv[32] = "x";
    // NI_NUMERICSERV is added for the numeric row so that port 22 is not looked up in the services
    // database. In the other rows the loopback answer leaves the service empty even though a port
    // is set.
    EXPECT_EQ(0, kb_inet_getnameinfo(sa(a), c.len, host, sizeof host, serv, sizeof serv,
                                     c.flags | (c.flags == NI_NUMERICHOST ? NI_NUMERICSERV : 0)))
        << c.text;
    EXPECT_STREQ(c.host, host) << c.text;
    if (c.flags != NI_NUMERICHOST) {
      EXPECT_STREQ("", serv) << c.text;
    }
  }
  // No buffers at all is fine.
  sockaddr_storage a = addr("127.0.0.1");
  EXPECT_EQ(0, kb_inet_getnameinfo(sa(a), sizeof(sockaddr_in), nullptr, 0, nullptr, 0, NI_NAMEREQD));
}

TEST(ResolverWrapTest, TracesAtLevelSeven) {
  TempDir dir;
  TraceCapture tc(dir / "trace");
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // On Linux these flags are 0x0004 and 0x0002, which gives the 0x0006 expected in the trace
  // below. AI_NUMERICHOST also keeps both forward lookups off the network.
  hints.ai_flags = AI_NUMERICHOST | AI_CANONNAME;
  addrinfo *res = nullptr;
  ASSERT_EQ(0, kb_inet_getaddrinfo("10.20.30.40", nullptr, &hints, &res));
  freeaddrinfo(res);
  res = nullptr;
  EXPECT_NE(0, kb_inet_getaddrinfo("not-numeric", "http", &hints, &res));
  EXPECT_EQ(nullptr, res);
  sockaddr_storage a = addr("10.20.30.40");
  char host[64];
  EXPECT_EQ(0, kb_inet_getnameinfo(sa(a), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST));
  sockaddr_storage un = unix_addr("/tmp/s");
  // The return value is deliberately not checked here; the call is made for the "unexpected
  // AF_xxx" line it leaves in the trace.
  kb_inet_getnameinfo(sa(un), kb_sockaddr_len(sa(un)), host, sizeof host, nullptr, 0, 0);
  const std::string t = tc.text();
  // These are exact fragments, with their tabs and newlines, so a change to the wording or spacing
  // of the trace messages needs the same change here.
  for (const char *want : {
           "kb_inet_getaddrinfo(): ENTER input host=10.20.30.40\tinput service=NULL\n\tinput hints-flags=0x0006 "
           "AI_PASSIVE=0 AI_NUMERICHOST=1 AI_NUMERICSERV=0 AI_CANONNAME=1",
           "kb_inet_getaddrinfo(): pass-through ... calling external libc getaddrinfo() ...",
           "kb_inet_getaddrinfo(): EXIT rc=0\toutput cannonname = 10.20.30.40\toutput addr = 10.20.30.40",
           "input host=not-numeric\tinput service=http",
           "output cannonname = null\toutput addr = retval error",
           "kb_inet_getnameinfo(): ENTER\tinput sa=10.20.30.40\tinput host buff=",
           "servicelen=0\tinput flags=0x0001 NI_NAMEREQD=0 NI_NUMERICHOST=1 NI_NUMERICSERV=0 NI_NOFQDN=0",
           "kb_inet_getnameinfo(): EXIT rc=0\t host str=10.20.30.40\tservice str=null",
           "kb_inet_getnameinfo(): unexpected AF_xxx",
       })
    EXPECT_NE(std::string::npos, t.find(want)) << want << "\n--- trace:\n" << t;
}

// ---- Slow-lookup messages ---------------------------------------------------

std::atomic<time_t> fake_now{1000};
std::atomic<int> fake_step{0};
std::atomic<int> fake_calls{0};
// Each read moves the clock on by fake_step and returns the new time. A lookup that reads it once
// before and once after therefore seems to take exactly that long: with a step of 6, reads of 1006
// and 1012 give 6 seconds. An extra read inside the lookup would change the reported time.
time_t fake_clock(time_t *) {
  ++fake_calls;
  return fake_now += fake_step.load();
}

class SlowLookupTest : public ::testing::Test {
 protected:
  // The clock and the threshold are global, so both are saved here and restored in TearDown(). The
  // fake time itself is not reset between tests, since only differences between reads count.
  void SetUp() override {
    saved_threshold_ = LogDnsThreshold.load();
    saved_clock_ = kb_resolver_internal::set_clock(fake_clock);
    fake_calls = 0;
  }
  void TearDown() override {
    kb_resolver_internal::set_clock(saved_clock_);
    LogDnsThreshold.store(saved_threshold_);
  }
  // Runs one numeric forward and one reverse lookup, each "taking" step
  // seconds, and returns what reached standard error.
  std::string run(int step, bool with_hints) {
    fake_step = step;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    StderrCapture cap(dir_ / "err");
    addrinfo *res = nullptr;
    EXPECT_EQ(0, kb_inet_getaddrinfo_timed("10.1.2.3", nullptr, with_hints ? &hints : nullptr, &res));
    if (res != nullptr) freeaddrinfo(res);
    sockaddr_storage a = addr("10.1.2.3");
    char host[64];
    EXPECT_EQ(0, kb_inet_getnameinfo_timed(sa(a), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST));
    return cap.text();
  }
  TempDir dir_;
  int saved_threshold_ = 0;
  kb_resolver_internal::clock_fn saved_clock_ = nullptr;
};

TEST_F(SlowLookupTest, ThresholdFromDebugCommand) {
  char cmd[] = "LogDnsThreshold=3";
  {
    StderrCapture notice(dir_ / "notice");
    kb_debug_command(cmd);
  }
  // The command asks for 3 but the threshold becomes 5, so the value is not stored as given. The
  // runs below depend on 5, hence the fatal check.
  ASSERT_EQ(5, LogDnsThreshold.load());

  // A lookup is reported only when it takes longer than the threshold: 5 seconds is silent and 6
  // is not. The empty result covers the forward and the reverse lookup together.
  EXPECT_EQ("", run(5, true));
  const std::string slow = run(6, true);
  EXPECT_NE(std::string::npos,
            slow.find("Successful forward DNS lookup of host 10.1.2.3, service null with hints ai_flags 0004, "
                      "ai_family 0, ai_socktype 1, ai_protocol 0 took 6 seconds"))
      << slow;
  EXPECT_NE(std::string::npos, slow.find("Successful DNS lookup of address 10.1.2.3 with flags 0001 took 6 seconds"))
      << slow;
  const std::string nohints = run(7, false);
  EXPECT_NE(std::string::npos,
            nohints.find("Successful forward DNS lookup of host 10.1.2.3, service null with no hints took 7 seconds"))
      << nohints;
}

TEST_F(SlowLookupTest, FailedLookupAndTimingOff) {
  LogDnsThreshold.store(5);
  fake_step = 9;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_NUMERICHOST;
  std::string err;
  {
    StderrCapture cap(dir_ / "err");
    addrinfo *res = nullptr;
    // With AI_NUMERICHOST a name fails at once without a query. The apparent 9 seconds exceed the
    // threshold of 5, which shows that failed lookups are reported too, with different wording.
    EXPECT_NE(0, kb_inet_getaddrinfo_timed("no.such.text", "ssh", &hints, &res));
    err = cap.text();
  }
  EXPECT_NE(std::string::npos, err.find("Failed forward DNS lookup of host no.such.text, service ssh")) << err;

  LogDnsThreshold.store(0);
  // The failed lookup above has already read the clock, so the count starts again. A step of 100
  // would be reported under any small threshold; silence and a zero count together show that 0
  // turns timing off.
  fake_calls = 0;
  EXPECT_EQ("", run(100, true));
  EXPECT_EQ(0, fake_calls.load());  // no clock reads with timing off
}

// ---- Pass-through lookups against a private hosts file -----------------------

const char kHosts[] =
    "127.0.0.1 localhost\n"
    "::1 localhost6 ip6-localhost\n"
    "0.0.0.0 anyaddr.test.lan\n"
    "10.9.0.1 alpha.test.lan alpha\n"
    "10.9.0.6 realsix.test.lan\n"
    "10.9.0.9 badhost.test.lan badhost\n"
    "fd00::7 gamma6.test.lan gamma6\n";

// Runs body in a forked child inside private mount and UTS namespaces, with
// the given hosts file over /etc/hosts, name lookups restricted to files, and
// a temporary tree over /qdx holding debug/rdlr. Returns the child's status.
int run_in_hosts_namespace(const std::string &hosts, const std::string &rdlr, const std::function<void()> &body) {
  // The directory belongs to the parent and has to outlive the child, because its files are the
  // sources of the child's mounts.
  TempDir dir;
  write_file(dir / "hosts", hosts);
  write_file(dir / "nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
  mkdir((dir / "qdx").c_str(), 0755);
  mkdir((dir / "qdx/debug").c_str(), 0755);
  // An empty text means that no rule file exists at all, which is a different case from an empty
  // file.
  if (!rdlr.empty()) write_file(dir / "qdx/debug/rdlr", rdlr, 0644);
  // This directory is made in the real root, before the namespace exists, and it remains
  // afterwards. An existing one is fine; any other error returns -1, which fails the caller's
  // check for 0.
  if (mkdir("/qdx", 0755) != 0 && errno != EEXIST) return -1;  // mount point only
  return testsupport::run_in_child([&] {
    if (!testsupport::enter_private_mounts(
            {{dir / "hosts", "/etc/hosts"}, {dir / "nsswitch.conf", "/etc/nsswitch.conf"}, {dir / "qdx", "/qdx"}},
            "resolvertest"))
      return 3;
    body();
    // Failures recorded in the child are lost to the parent's copy of the test framework, so the
    // exit status has to carry them. A fatal check in the body leaves only the body, and this line
    // still runs.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

TEST(ResolverWrapRootTest, SimulationFileOverRealLookups) {
  SKIP_UNLESS_ROOT();
  const std::string rdlr =
      "# rules for the test\n"
      "dnslu badhost sim_error\n"
      "dnslu alpha same_ip\n"
      "rdnslu 10.9.0.6 hostsix\n"
      "rdnslu * sim_error\n";
  const int status = run_in_hosts_namespace(kHosts, rdlr, [] {
    // The fork copies the parent's rule table, so it is cleared before the file is loaded. Four
    // rules are expected from five lines because the first is a comment.
    kb_resolver_internal::rdlr_reset();
    kb_inet_rdlr_load_config_file();
    ASSERT_EQ(4, kb_inet_rdlr_count());

    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // The hosts file does have an address for badhost, so EAI_FAIL can come only from the rule.
    // The different case of the name shows that the match ignores case here as well.
    EXPECT_EQ(EAI_FAIL, kb_inet_getaddrinfo("BadHost", nullptr, &hints, &res));
    // A rule without sim_error leaves forward lookups to the resolver, and a
    // name without a rule resolves as usual.
    for (const char *name : {"alpha", "badhost.test.lan"}) {
      res = nullptr;
      ASSERT_EQ(0, kb_inet_getaddrinfo(name, nullptr, &hints, &res)) << name;
      // The canonical name is the first name on the line in the hosts file, so "alpha" comes back
      // as "alpha.test.lan".
      EXPECT_STREQ(strcmp(name, "alpha") == 0 ? "alpha.test.lan" : "badhost.test.lan", res->ai_canonname);
      freeaddrinfo(res);
    }
    res = nullptr;
    hints.ai_family = AF_INET6;
    ASSERT_EQ(0, kb_inet_getaddrinfo("gamma6", nullptr, &hints, &res));
    EXPECT_EQ("fd00::7", ntop(res->ai_addr));
    freeaddrinfo(res);

    struct Rev {
      const char *text;
      int flags;
      int rc;
      const char *host;
    } revs[] = {
        {"10.9.0.6", NI_NAMEREQD, 0, "hostsix"},
        {"10.9.0.1", NI_NAMEREQD, EAI_NONAME, ""},
        {"10.9.0.1", 0, 0, "alpha.test.lan"},         // sim_error needs NI_NAMEREQD
        {"10.9.0.1", NI_NUMERICHOST, 0, "10.9.0.1"},  // numeric requests bypass the rules
        {"0.0.0.0", NI_NAMEREQD, 0, "anyaddr.test.lan"},
        {"fd00::7", NI_NAMEREQD, EAI_NONAME, ""},
        {"::1", NI_NAMEREQD, 0, "localhost6"},
    };
    for (const Rev &r : revs) {
      sockaddr_storage a = addr(r.text);
      char host[256] = "";
      EXPECT_EQ(r.rc, kb_inet_getnameinfo(sa(a), kb_sockaddr_len(sa(a)), host, sizeof host, nullptr, 0, r.flags))
          << r.text;
      // The name is compared only after success, since a failed lookup gives no usable host text.
      if (r.rc == 0) {
        EXPECT_STREQ(r.host, host) << r.text;
      }
    }
  });
  EXPECT_EQ(0, status);
}

TEST(ResolverWrapRootTest, NoSimulationFileMeansPassThrough) {
  SKIP_UNLESS_ROOT();
  const int status = run_in_hosts_namespace(kHosts, "", [] {
    kb_resolver_internal::rdlr_reset();
    kb_inet_rdlr_load_config_file();
    EXPECT_EQ(0, kb_inet_rdlr_count());
    addrinfo *res = nullptr;
    // The same name failed in the test above; with no rule file it yields its address from the
    // hosts file. The check is fatal because the next line follows the result pointer.
    ASSERT_EQ(0, kb_inet_getaddrinfo("badhost", nullptr, nullptr, &res));
    EXPECT_EQ("10.9.0.9", ntop(res->ai_addr));
    freeaddrinfo(res);
    sockaddr_storage a = addr("10.9.0.1");
    char host[256] = "";
    EXPECT_EQ(0, kb_inet_getnameinfo(sa(a), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NAMEREQD));
    EXPECT_STREQ("alpha.test.lan", host);
  });
  EXPECT_EQ(0, status);
}

}  // namespace
