/*
 * Exercises the socket wrappers, address helpers, interface list, host identity and ioctl retry
 * against the running kernel. Plain tests work on loopback sockets in the test process. Tests that
 * need another hosts file, host name or network stack write their files first, then run a child
 * function that calls enter_namespace before its checks. Such a child reports through its exit
 * status, since its test failures would not reach the parent: 9 and 10 mean the set-up failed, and
 * codes from 11 up name the check that did. The ioctl test swaps a global function pointer and
 * must put it back before it ends.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kbhostcache.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "testsupport.h"

namespace liblocal::detail {
// Declared by hand, so the type here must stay the same as that of the definition. IoctlTest
// replaces the pointer to simulate interrupted calls.
extern int (*kb_ioctl_call)(int, unsigned long, void *);
}

namespace {

// A colon in the text selects IPv6; anything else is parsed as IPv4. The port is given in host
// order. The storage starts zeroed, so an IPv6 result has scope id 0, which link_local_child
// depends on. Text that does not parse is a mistake in the test itself and aborts.
sockaddr_storage make_addr(const char *text, uint16_t port = 0) {
  sockaddr_storage ss{};
  if (strchr(text, ':')) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) abort();
  } else {
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (inet_pton(AF_INET, text, &in->sin_addr) != 1) abort();
  }
  return ss;
}

// Takes a non-const reference, so callers need a named, writable variable; const addresses are
// copied first.
sockaddr *sap(sockaddr_storage &ss) { return reinterpret_cast<sockaddr *>(&ss); }

// Gives an empty string for a family other than IPv4 or IPv6, so a comparison with an expected
// address fails instead of reading unrelated bytes.
std::string text_of(const sockaddr_storage &ss) {
  char buf[64] = "";
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Treats every family except AF_INET as IPv6, so the caller must pass an address of one of the
// two.
uint16_t port_of(const sockaddr_storage &ss) {
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&ss)->sin_port
                                       : reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
}

// A listening IPv4 loopback socket on an ephemeral port.
int listen_loopback4(uint16_t *port) {
  const int s = kb_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_storage a = make_addr("127.0.0.1");
  // Port 0 lets the kernel choose a free port, which keeps parallel test runs from colliding. The
  // backlog of 4 covers the two clients that connect before the first accept.
  if (kb_bind(s, sap(a), sizeof(sockaddr_in)) != 0 || kb_listen(s, 4) != 0) return -1;
  sockaddr_storage bound{};
  // The chosen port is known only after the bind, so it is read back here. The length goes in as
  // the buffer size.
  socklen_t len = sizeof bound;
  if (kb_getsockname(s, sap(bound), &len) != 0) return -1;
  *port = port_of(bound);
  return s;
}

// Runs addresses of both families through kb_sockaddr_for_socket for an IPv6 and an IPv4 socket.
// IPv4 becomes the mapped form on IPv6; on IPv4 the loopback, wildcard and mapped loopback forms
// have an equivalent, and a global IPv6 address has none.
TEST(SocketTest, AddressesAreAdaptedToTheSocketFamily) {
  const int s6 = socket(AF_INET6, SOCK_STREAM, 0);
  const int s4 = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s6, 0);
  ASSERT_GE(s4, 0);
  struct Case {
    bool on6;
    const char *in;
    socklen_t len;
    const char *out;
  } cases[] = {
      {true, "10.1.2.3", 28, "::ffff:10.1.2.3"},
      {false, "::1", 16, "127.0.0.1"},
      {false, "::", 16, "0.0.0.0"},
      {false, "::ffff:127.0.0.9", 16, "127.0.0.1"},
      {false, "2001:db8::1", 0, ""},
      {false, "10.1.2.3", 16, "10.1.2.3"},
      {true, "2001:db8::1", 28, "2001:db8::1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    sockaddr_storage in = make_addr(c.in, 4321);
    sockaddr_storage out;
    EXPECT_EQ(c.len, kb_sockaddr_for_socket(c.on6 ? s6 : s4, sap(in), &out));
    // With a result of 0 nothing is promised about the output, which was left uninitialised above,
    // so it is not read.
    if (c.len == 0) continue;
    EXPECT_EQ(c.out, text_of(out));
    EXPECT_EQ(4321, port_of(out));
  }
  EXPECT_EQ(AF_INET6, kb_socket_family(s6));
  EXPECT_EQ(AF_INET, kb_socket_family(s4));
  // A descriptor that is not a socket gives family 0 instead of a negative error value.
  EXPECT_EQ(0, kb_socket_family(-1));
  close(s6);
  close(s4);
}

TEST(SocketTest, LoopbackConnectSendPollAndSelect) {
  uint16_t port = 0;
  const int listener = listen_loopback4(&port);
  ASSERT_GE(listener, 0);

  // An IPv6 client reaches the IPv4 listener through the mapped form; an
  // IPv4 client given ::1 goes to 127.0.0.1.
  int family = 0;
  // The call reports the family it picked. The assertion below needs IPv6 on the host, because the
  // mapped-address connect is only exercised with an IPv6 socket.
  const int c6 = kb_socket_dual(&family, SOCK_STREAM, 0);
  ASSERT_GE(c6, 0);
  ASSERT_EQ(AF_INET6, family);
  sockaddr_storage target4 = make_addr("127.0.0.1", port);
  // The length passed is 0 and the connect must still succeed, so the wrapper cannot depend on the
  // caller's length for this address.
  ASSERT_EQ(0, kb_connect(c6, sap(target4), 0)) << strerror(errno);
  const int c4 = kb_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage target6 = make_addr("::1", port);
  ASSERT_EQ(0, kb_connect(c4, sap(target6), sizeof(sockaddr_in6))) << strerror(errno);

  sockaddr_storage peer;
  // Filled with a non-zero pattern so that the address check below can pass only if accept really
  // wrote the peer.
  memset(&peer, 0xee, sizeof peer);
  socklen_t plen = sizeof peer;
  // Connections are accepted in the order they were made, so a1 is the far end of c6 and a2 that
  // of c4. The sends and receives below depend on this pairing. The listener is IPv4, so the IPv6
  // client shows up as plain 127.0.0.1.
  const int a1 = kb_accept(listener, sap(peer), &plen);
  ASSERT_GE(a1, 0);
  EXPECT_EQ("127.0.0.1", text_of(peer));
  const int a2 = kb_accept(listener, nullptr, nullptr);
  ASSERT_GE(a2, 0);

  pollfd pfd{a1, POLLIN, 0};
  // Nothing has been sent yet, so a timeout of 0 returns at once with no ready descriptor. The
  // later poll with -1 waits as long as it takes for the data to arrive.
  EXPECT_EQ(0, kb_poll(&pfd, 1, 0));
  ASSERT_EQ(5, kb_send(c6, "hello", 5, 0));
  EXPECT_EQ(1, kb_poll(&pfd, 1, -1));
  EXPECT_TRUE(pfd.revents & POLLIN);
  char buf[16] = {};
  ASSERT_EQ(5, kb_recv(a1, buf, sizeof buf, 0));
  EXPECT_STREQ("hello", buf);

  // select works on copies: the caller's timeout stays as given.
  ASSERT_EQ(2, kb_send(c4, "ok", 2, 0));
  kb_fdset rd;
  kb_fd_zero(&rd);
  kb_fd_set(a1, &rd);
  kb_fd_set(a2, &rd);
  const timeval limit{30, 0};
  // The first argument is the highest descriptor plus one. a1 was drained above and c4 wrote to
  // a2, so exactly one is ready, and the set must come back with a1 cleared and a2 still present.
  EXPECT_EQ(1, kb_select(std::max(a1, a2) + 1, &rd, nullptr, nullptr, &limit));
  EXPECT_EQ(30, limit.tv_sec);
  EXPECT_EQ(0, kb_fd_isset(a1, &rd));
  EXPECT_EQ(1, kb_fd_isset(a2, &rd));

  // iov_base is not const, hence the casts; a gathering write only reads the buffers. The bytes
  // travel from a2 back to c4, the opposite direction to the send above.
  iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
  ASSERT_EQ(4, kb_sock_writev(a2, iov, 2));
  char x[2], y[2];
  iovec riov[2] = {{x, 2}, {y, 2}};
  ASSERT_EQ(4, kb_readv(c4, riov, 2));
  EXPECT_EQ(0, memcmp(x, "ab", 2));
  EXPECT_EQ(0, memcmp(y, "cd", 2));

  EXPECT_EQ(0, kb_shutdown(c6, SHUT_WR));
  // Shutting down the write side of c6 appears at a1 as end of stream, which recv reports as 0
  // rather than an error.
  EXPECT_EQ(0, kb_recv(a1, buf, sizeof buf, 0));
  for (int fd : {c6, c4, a1, a2, listener}) EXPECT_EQ(0, kb_close(fd));
}

// Each failing call must return -1 and leave the status that matches its errno in the library's
// own last-error slot.
TEST(SocketTest, FailuresRecordTheLastError) {
  const int s4 = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s4, 0);
  // Duplicating and then closing yields a number that is not open. It stays unused because nothing
  // opens a descriptor before the cases run.
  int closed = dup(s4);
  close(closed);
  sockaddr_storage v6only = make_addr("2001:db8::1", 9);
  socklen_t len = 16;
  char byte;
  struct Case {
    const char *what;
    std::function<long()> call;
    int err;
  } cases[] = {
      {"close -1", [] { return long{kb_close(-1)}; }, EBADF},
      {"getsockname NULL", [&] { return long{kb_getsockname(s4, nullptr, &len)}; }, EINVAL},
      {"poll fault", [] { return long{kb_poll(nullptr, 4, 0)}; }, EFAULT},
      {"listen closed", [&] { return long{kb_listen(closed, 1)}; }, EBADF},
      {"recv closed", [&] { return long{kb_recv(closed, &byte, 1, 0)}; }, EBADF},
      {"IPv6 target on IPv4", [&] { return long{kb_connect(s4, sap(v6only), 28)}; }, EINVAL},
      {"bind IPv6 on IPv4", [&] { return long{kb_bind(s4, sap(v6only), 28)}; }, EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each call; otherwise the status left by the previous case, often the same
    // EBADF or EINVAL, could satisfy the check.
    kb_set_error(0, KB_ERR_ERRNO);
    EXPECT_EQ(-1, c.call());
    EXPECT_EQ(kb_errno_to_status(c.err), kb_get_error());
  }
  EXPECT_EQ(nullptr, kb_getprotobyname("no-such-protocol"));
  EXPECT_NE(0, kb_get_error());
  close(s4);
}

// The three numbers are idle time, probe interval and probe count, read back through the matching
// TCP options. A result of 1 means that all settings were taken.
TEST(SocketTest, KeepaliveSettings) {
  const int tcp = kb_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(1, kb_set_keepalive(tcp, 120, 15, 4));
  int v = 0;
  socklen_t l = sizeof v;
  ASSERT_EQ(0, kb_getsockopt(tcp, IPPROTO_TCP, TCP_KEEPIDLE, &v, &l));
  EXPECT_EQ(120, v);
  ASSERT_EQ(0, kb_getsockopt(tcp, IPPROTO_TCP, TCP_KEEPINTVL, &v, &l));
  EXPECT_EQ(15, v);
  ASSERT_EQ(0, kb_getsockopt(tcp, IPPROTO_TCP, TCP_KEEPCNT, &v, &l));
  EXPECT_EQ(4, v);
  // An idle time the system refuses makes the result 0; the others still take.
  EXPECT_EQ(0, kb_set_keepalive(tcp, -1, 20, 5));
  ASSERT_EQ(0, kb_getsockopt(tcp, IPPROTO_TCP, TCP_KEEPINTVL, &v, &l));
  EXPECT_EQ(20, v);
  ASSERT_EQ(0, kb_getsockopt(tcp, IPPROTO_TCP, TCP_KEEPCNT, &v, &l));
  EXPECT_EQ(5, v);
  kb_close(tcp);
}

TEST(SocketTest, DescriptorBitSets) {
  kb_fdset set;
  // Starts with all bits set so that clearing has something to do; a set that happened to be zero
  // would hide a kb_fd_zero that did nothing.
  memset(&set, 0xff, sizeof set);
  kb_fd_zero(&set);
  for (int fd : {0, 63, 64, 1023}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(0, kb_fd_isset(fd, &set));
    kb_fd_set(fd, &set);
    EXPECT_EQ(1, kb_fd_isset(fd, &set));
  }
  // A descriptor lives in word fd / 64 at bit fd % 64. So 0 and 63 are the two ends of word 0, 64
  // is bit 0 of word 1, and 1023 = 15 * 64 + 63 is the top bit of word 15.
  EXPECT_EQ(uint64_t{1} | (uint64_t{1} << 63), set.bits[0]);
  EXPECT_EQ(uint64_t{1}, set.bits[1]);
  EXPECT_EQ(uint64_t{1} << 63, set.bits[15]);
  const kb_fdset before = set;
  // 1024 is one past the highest accepted descriptor. Numbers outside the range must be ignored by
  // set and clear and read as absent, with the memory unchanged as the comparison below confirms.
  for (int fd : {1024, -1, 5000}) {
    kb_fd_set(fd, &set);
    kb_fd_clr(fd, &set);
    EXPECT_EQ(0, kb_fd_isset(fd, &set));
  }
  EXPECT_EQ(0, memcmp(&before, &set, sizeof set));
  kb_fd_clr(63, &set);
  EXPECT_EQ(0, kb_fd_isset(63, &set));
  EXPECT_EQ(1, kb_fd_isset(0, &set));
  kb_net_noop();
}

TEST(SocketTest, ProtocolNames) {
  // Numbers without a name of their own give OTHER. That covers 4, which lies within the protocol
  // range, as well as -1 and 256 just outside it.
  const std::pair<int, const char *> cases[] = {{0, "IP"},      {6, "TCP"},    {17, "UDP"},  {41, "IPV6"},
                                                {58, "ICMPV6"}, {132, "SCTP"}, {255, "RAW"}, {4, "OTHER"},
                                                {-1, "OTHER"},  {256, "OTHER"}};
  for (const auto &c : cases) EXPECT_STREQ(c.second, kb_protocol_name(c.first)) << c.first;
}

TEST(SocketTest, PortRanges) {
  // rc is 1 for accepted text and -1 for rejected text. A single port fills both ends, and a
  // descending range such as 2000-1000 is kept as written, not swapped. Signs, other separators,
  // trailing characters, an absent upper end and values above 65535 are refused.
  struct Case {
    const char *text;
    int rc, low, high;
  } cases[] = {{"80", 1, 80, 80},
               {"1000-2000", 1, 1000, 2000},
               {"2000-1000", 1, 2000, 1000},
               {"0-65535", 1, 0, 65535},
               {"65536", -1, 0, 0},
               {"-5", -1, 0, 0},
               {"80-", -1, 0, 0},
               {"80:90", -1, 0, 0},
               {"", -1, 0, 0},
               {"80-65536", -1, 0, 0},
               {"80-90x", -1, 0, 0},
               {"abc", -1, 0, 0},
               {"99999999999999999999", -1, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // -7 is no valid port, so an accepted case that left an output unset would be noticed. The
    // outputs are not checked for rejected text.
    int low = -7, high = -7;
    EXPECT_EQ(c.rc, kb_parse_port_range(c.text, &low, &high));
    if (c.rc == 1) {
      EXPECT_EQ(c.low, low);
      EXPECT_EQ(c.high, high);
    }
  }
  EXPECT_EQ(-1, kb_parse_port_range(nullptr, nullptr, nullptr));
}

// Two requests must return lists of equal content whose nodes are distinct, so that each caller
// can free its own list.
TEST(SocketTest, InterfaceListIsCachedAndCopied) {
  kb_netif *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, kb_getnetifs(&a));
  ASSERT_EQ(0, kb_getnetifs(&b));
  int count = 0;
  bool saw_lo = false;
  // The loop goes on while either list has a node, and the assertion then demands both. Lists of
  // different length therefore fail here before a null pointer is followed.
  for (const kb_netif *x = a, *y = b; x || y; x = x->next, y = y->next, count++) {
    ASSERT_TRUE(x && y);
    EXPECT_NE(x, y);
    EXPECT_STREQ(x->name, y->name);
    EXPECT_EQ(0, memcmp(&x->address, &y->address, sizeof x->address));
    // IPv6 has no broadcast address; the list carries this multicast address in that field for
    // IPv6 entries.
    if (x->address.ss_family == AF_INET6) {
      EXPECT_EQ("ff02::202", text_of(x->broadcast));
    }
    if (std::string(x->name) == "lo" && x->address.ss_family == AF_INET) {
      saw_lo = true;
      EXPECT_EQ("127.0.0.1", text_of(x->address));
      EXPECT_EQ(8, x->prefix);
      EXPECT_EQ("255.0.0.0", text_of(x->netmask));
      EXPECT_EQ(static_cast<int>(if_nametoindex("lo")), x->index);
      const unsigned char zero[6] = {};
      EXPECT_EQ(0, memcmp(zero, x->mac, 6));
    }
  }
  EXPECT_TRUE(saw_lo);

  char **addrs = nullptr;
  ASSERT_EQ(0, kb_getnetif_addrs(&addrs));
  // The address array has one string for each node of the interface list, so an interface with two
  // addresses counts twice.
  EXPECT_EQ(static_cast<size_t>(count), strarray_count(addrs));
  bool found = false;
  for (char **p = addrs; *p; p++) found = found || std::string(*p) == "127.0.0.1";
  EXPECT_TRUE(found);
  strarray_free(addrs);

  // Every interface address is local, and so is its IPv4-mapped form.
  for (const kb_netif *x = a; x; x = x->next) {
    sockaddr_storage addr = x->address;
    EXPECT_EQ(1, kb_sockaddr_is_local(sap(addr))) << x->name;
    if (addr.ss_family == AF_INET) {
      sockaddr_storage mapped = make_addr(("::ffff:" + text_of(addr)).c_str());
      EXPECT_EQ(1, kb_sockaddr_is_local(sap(mapped))) << x->name;
    }
  }
  // This address belongs to a block reserved for documentation, so no interface of the test host
  // should carry it. A null address counts as not local.
  sockaddr_storage other = make_addr("198.51.100.99");
  EXPECT_EQ(0, kb_sockaddr_is_local(sap(other)));
  EXPECT_EQ(0, kb_sockaddr_is_local(nullptr));
  kb_freenetifs(a);
  kb_freenetifs(b);
}

// ---- Namespaced tests --------------------------------------------------------

struct NsFiles {
  // Paths of the replacement files. The TempDir that holds them must outlive the child that mounts
  // them.
  std::string hosts, resolv;
};

// One attempt of one second keeps a lookup that goes past the hosts file from holding up the test.
NsFiles write_ns_files(const testsupport::TempDir &dir, const std::string &hosts) {
  testsupport::write_file(dir / "hosts", hosts);
  testsupport::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  return {dir / "hosts", dir / "resolv.conf"};
}

// In a child: private mount and UTS namespaces (and a network one when asked)
// with the given hosts file and host name, and the host-identity, level-I and
// interface state of the parent dropped.
void enter_namespace(const NsFiles &files, const char *hostname, bool net) {
  if (!testsupport::enter_private_mounts({{files.hosts, "/etc/hosts"}, {files.resolv, "/etc/resolv.conf"}}, hostname,
                                         net ? CLONE_NEWNET : 0))
    _exit(10);
  // The forked child starts with a copy of the parent's cached state. It is dropped after the
  // mounts and host name are in place, so that the next use reads the new ones.
  kb_inet_seam::reset_resolver();
  host_identity_cleanup();
  netif_cache_cleanup();
  inet_cache_cleanup();
}

// Ends the child with 9 when a command fails, so that a broken set-up is not mistaken for a failed
// check. _exit skips the exit handlers inherited from the parent.
void sh(const std::string &command) {
  if (system(command.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", command.c_str());
    _exit(9);
  }
}

// Prints the condition's text and ends the child with the given code. The codes are distinct
// within a child function, so the status alone tells which check failed.
#define CHILD_CHECK(cond, code)                     \
  do {                                              \
    if (!(cond)) {                                  \
      fprintf(stderr, "check failed: %s\n", #cond); \
      _exit(code);                                  \
    }                                               \
  } while (0)

int identity_child(const NsFiles &files) {
  enter_namespace(files, "Node1", false);
  char buf[256];
  CHILD_CHECK(std::string(kb_getlocalhost(buf, sizeof buf)) == "node1.example.com", 11);
  // Six bytes hold the five characters of node1 and the terminator, so the result is the front
  // part of the full name.
  CHILD_CHECK(std::string(kb_getlocalhost(buf, 6)) == "node1", 12);
  // The plain host name keeps its capital N, while the canonical name above is expected in lower
  // case.
  CHILD_CHECK(kb_gethostname(buf, sizeof buf) == 0 && std::string(buf) == "Node1", 13);
  CHILD_CHECK(kb_getlocaldomain(buf, sizeof buf) == 0 && std::string(buf) == "example.com", 14);
  // The domain needs 12 bytes with its terminator. Unlike the local host name above, it is refused
  // with ERANGE when the buffer is too short, not cut.
  CHILD_CHECK(kb_getlocaldomain(buf, 5) == -1 && errno == ERANGE && kb_get_error() == kb_errno_to_status(ERANGE), 15);
  return 0;
}

int plain_name_child(const NsFiles &files) {
  enter_namespace(files, "plainhost", false);
  char buf[64] = "x";
  CHILD_CHECK(std::string(kb_getlocalhost(buf, sizeof buf)) == "plainhost", 11);
  // A canonical name without a dot has no domain. That is a success with an empty string, and buf
  // still held the host name, so the emptiness must have been written.
  CHILD_CHECK(kb_getlocaldomain(buf, sizeof buf) == 0 && buf[0] == '\0', 12);
  return 0;
}

int unresolvable_child(const NsFiles &files) {
  enter_namespace(files, "nohost-zz", false);
  const int s = kb_socket(AF_INET, SOCK_STREAM, 0);  // sets up the identity first
  close(s);
  return 20;  // not reached: the identity set-up exits with status 1
}

// Adds no state; it gives the tests that need root a suite name of their own.
class HostIdentityRootTest : public ::testing::Test {};

TEST_F(HostIdentityRootTest, CanonicalNameAndDomain) {
  SKIP_UNLESS_ROOT();
  testsupport::TempDir dir;
  const NsFiles files =
      write_ns_files(dir, "127.0.0.1 localhost\n192.0.2.77 Node1.Example.COM node1\n192.0.2.78 plainhost\n");
  // The argument of EXPECT_EXIT runs in a child process, so the namespaces entered there end with
  // it and the next child starts from the parent's state again.
  EXPECT_EXIT(exit(identity_child(files)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit(plain_name_child(files)), ::testing::ExitedWithCode(0), "");
}

// The hosts file has no entry for the child's host name. The expected text is a regular
// expression, hence the escaped dots, and the library itself must end the process with status 1.
TEST_F(HostIdentityRootTest, UnresolvableHostNameEndsTheProgram) {
  SKIP_UNLESS_ROOT();
  testsupport::TempDir dir;
  const NsFiles files = write_ns_files(dir, "127.0.0.1 localhost\n");
  EXPECT_EXIT(exit(unresolvable_child(files)), ::testing::ExitedWithCode(1),
              ": Failed to resolve hostname nohost-zz to an internet address\\. Please verify a "
              "mapping for nohost-zz exists in the /etc/hosts file or DNS\\.");
}

bool have_ip() { return access("/usr/sbin/ip", X_OK) == 0 || access("/sbin/ip", X_OK) == 0; }

int veth_child(const NsFiles &files) {
  enter_namespace(files, "vhost", true);
  sh("ip link add veth0 type veth peer name veth1");
  sh("ip link set veth0 address 02:11:22:33:44:55");
  sh("ip addr add 10.9.8.1/24 brd + dev veth0");
  sh("ip link set lo up && ip link set veth0 up && ip link set veth1 up");

  kb_netif *list = nullptr;
  CHILD_CHECK(kb_getnetifs(&list) == 0, 11);
  bool found = false;
  for (const kb_netif *n = list; n; n = n->next) {
    // veth0 may also have an automatic IPv6 link-local entry, which is passed over.
    if (std::string(n->name) != "veth0" || n->address.ss_family != AF_INET) continue;
    found = true;
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    CHILD_CHECK(text_of(n->address) == "10.9.8.1", 12);
    CHILD_CHECK(n->prefix == 24 && text_of(n->netmask) == "255.255.255.0", 13);
    CHILD_CHECK(text_of(n->broadcast) == "10.9.8.255", 14);
    CHILD_CHECK(n->index == static_cast<int>(if_nametoindex("veth0")), 15);
    CHILD_CHECK(memcmp(n->mac, mac, 6) == 0, 16);
  }
  kb_freenetifs(list);
  // Without this check a list that lacks veth0 would pass, because none of the checks in the loop
  // would have run.
  CHILD_CHECK(found, 17);

  sockaddr_storage first;
  CHILD_CHECK(kb_first_local_address(&first) == 0 && text_of(first) == "10.9.8.1", 18);
  sockaddr_storage veth_addr = make_addr("10.9.8.1");
  CHILD_CHECK(kb_sockaddr_is_local(sap(veth_addr)) == 1, 19);
  CHILD_CHECK(kb_sockaddr_is_local_cached(sap(veth_addr)) == 1, 20);
  return 0;
}

// Only loopback and link-local IPv6 addresses: the last link-local one is
// the answer; a link-local target is reached without a scope from the caller.
int link_local_child(const NsFiles &files) {
  enter_namespace(files, "vhost", true);
  sh("ip link add veth0 type veth peer name veth1");
  // Stops the kernel from generating link-local addresses, so the two added below are the only
  // ones on the pair.
  sh("ip link set veth0 addrgenmode none && ip link set veth1 addrgenmode none");
  sh("ip link set lo up && ip link set veth0 up && ip link set veth1 up");
  // nodad skips duplicate address detection, so the addresses can be used at once.
  sh("ip -6 addr add fe80::a/64 dev veth0 nodad && ip -6 addr add fe80::b/64 dev veth1 nodad");

  // The peer may be created with the lower index, so the expected answer is taken from the actual
  // indexes instead of the names.
  const bool veth1_last = if_nametoindex("veth1") > if_nametoindex("veth0");
  sockaddr_storage first;
  CHILD_CHECK(kb_first_local_address(&first) == 0, 11);
  CHILD_CHECK(text_of(first) == (veth1_last ? "fe80::b" : "fe80::a"), 12);

  const int listener = socket(AF_INET6, SOCK_STREAM, 0);
  // Zeroed, this is the wildcard address with port 0. The kernel picks the port, which is read
  // back below.
  sockaddr_in6 bind_addr{};
  bind_addr.sin6_family = AF_INET6;
  CHILD_CHECK(
      bind(listener, reinterpret_cast<sockaddr *>(&bind_addr), sizeof bind_addr) == 0 && listen(listener, 4) == 0, 13);
  sockaddr_in6 bound{};
  socklen_t blen = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &blen);

  sockaddr_storage target = make_addr("fe80::b", ntohs(bound.sin6_port));
  const sockaddr_storage before = target;
  const int c = kb_socket(AF_INET6, SOCK_STREAM, 0);
  // The target has scope id 0. The kernel needs an interface for a link-local address, so the
  // wrapper has to find one and, as the next check shows, do so on its own copy.
  CHILD_CHECK(kb_connect(c, sap(target), sizeof(sockaddr_in6)) == 0, 14);
  CHILD_CHECK(memcmp(&before, &target, sizeof target) == 0, 15);  // caller's address untouched
  const int a = accept(listener, nullptr, nullptr);
  CHILD_CHECK(a >= 0 && write(c, "x", 1) == 1, 16);
  char ch = 0;
  CHILD_CHECK(read(a, &ch, 1) == 1 && ch == 'x', 17);
  return 0;
}

class NetifRootTest : public ::testing::Test {};

TEST_F(NetifRootTest, VethPairInNetworkNamespace) {
  SKIP_UNLESS_ROOT();
  if (!have_ip()) GTEST_SKIP() << "ip is missing";
  testsupport::TempDir dir;
  const NsFiles files = write_ns_files(dir, "127.0.0.1 localhost vhost\n");
  EXPECT_EXIT(exit(veth_child(files)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit(link_local_child(files)), ::testing::ExitedWithCode(0), "");
}

// A pipe holding three bytes gives FIONREAD a known answer, and the replacement fails a chosen
// number of calls with EINTR before it passes them on.
TEST(IoctlTest, RetriesInterruptionsFiveCallsInAll) {
  // The replacement must convert to a plain function pointer, so the lambda cannot capture. The
  // state it shares with the test is static for that reason.
  static int (*real)(int, unsigned long, void *);
  real = liblocal::detail::kb_ioctl_call;
  static int calls, fail_first;
  liblocal::detail::kb_ioctl_call = [](int fd, unsigned long req, void *arg) {
    if (++calls <= fail_first) {
      errno = EINTR;
      return -1;
    }
    return real(fd, req, arg);
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // Four interruptions leave the fifth call to succeed. With five or nine, all five permitted
  // calls are interrupted, so the count stops at 5 and the caller sees -1 with EINTR.
  struct Case {
    int interruptions;
    int rc;
    int calls;
  } cases[] = {{0, 0, 1}, {4, 0, 5}, {5, -1, 5}, {9, -1, 5}};
  for (const Case &c : cases) {
    calls = 0;
    fail_first = c.interruptions;
    int avail = -1;
    errno = 0;
    EXPECT_EQ(kb_ioctl(fds[0], FIONREAD, &avail), c.rc) << c.interruptions;
    EXPECT_EQ(calls, c.calls);
    if (c.rc == 0)
      EXPECT_EQ(avail, 3);
    else
      EXPECT_EQ(errno, EINTR);
  }
  // The pointer is global, so it is restored for whatever test runs next.
  liblocal::detail::kb_ioctl_call = real;
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
