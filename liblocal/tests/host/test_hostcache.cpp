#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbhostcache.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstatus.h"
#include "msgrec.h"
#include "testsupport.h"

namespace {

// A resolver stand-in: answers come from tables, every call is counted and
// the host asked for is recorded. Lists are real system lists (numeric
// getaddrinfo), so the module releases them as it would the resolver's.
struct Answer {
  // Numeric addresses, returned as list nodes in this order.
  std::vector<std::string> addrs;
  // Written over the type of the finished nodes; 0 imitates a resolver that leaves the socket type
  // open.
  int socktype = SOCK_STREAM;
  // When not 0 it is returned as the getaddrinfo result and addrs is not looked at.
  int rc = 0;
};

std::mutex g_mutex;
std::map<std::string, Answer> g_answers;     // forward: host -> answer
std::map<std::string, std::string> g_names;  // reverse: numeric text -> name
std::vector<std::string> g_asked;
// The length is kept beside the family so that a test can see whether an IPv6 address was
// shortened to an IPv4 one before the call.
std::vector<std::pair<int, socklen_t>> g_reverse_asked;  // family, length
std::atomic<int> g_gai_calls{0};
std::atomic<int> g_gni_calls{0};

// Service and hints are ignored, so the answer depends on the host alone. A null host is filed
// under the text "(null)", which lets a test script that case like a named host.
int fake_gai(const char *host, const char *, const addrinfo *, addrinfo **result) {
  g_gai_calls++;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_asked.push_back(host ? host : "(null)");
  auto it = g_answers.find(host ? host : "(null)");
  if (it == g_answers.end()) return EAI_NONAME;
  if (it->second.rc != 0) return it->second.rc;
  // tail points at the link to fill next: first head itself, then the ai_next of the node just
  // added. This keeps table order without a special case for the first node.
  addrinfo *head = nullptr, **tail = &head;
  for (const std::string &a : it->second.addrs) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    // With a socket type given, getaddrinfo yields one node per address instead of one for each
    // type, so a list has exactly as many nodes as addrs.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *one = nullptr;
    // Numeric flags keep this call off the network. Port 80 gives every node a port other than 0,
    // so tests can tell whether the module cleared it. An address that does not parse is a mistake
    // in the test table and stops the run.
    if (getaddrinfo(a.c_str(), "80", &hints, &one) != 0) abort();
    one->ai_socktype = it->second.socktype;
    *tail = one;
    tail = &one->ai_next;
  }
  *result = head;
  return 0;
}

// The call is counted and logged before anything can fail, so unsuccessful requests show up in the
// counts too.
int fake_gni(const sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv, size_t servlen, int flags) {
  g_gni_calls++;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reverse_asked.emplace_back(sa->sa_family, salen);
  char text[64];
  if (getnameinfo(sa, salen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return EAI_FAIL;
  if (flags & NI_NUMERICHOST) {
    if (host) snprintf(host, hostlen, "%s", text);
    if (serv && servlen) serv[0] = '\0';
    return 0;
  }
  auto it = g_names.find(text);
  if (it == g_names.end()) return EAI_NONAME;
  if (host) snprintf(host, hostlen, "%s", it->second.c_str());
  if (serv && servlen) serv[0] = '\0';
  return 0;
}

// Families other than IPv4 and IPv6 give an empty text.
std::string addr_text(const sockaddr *sa) {
  char buf[64] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

std::vector<std::string> texts(const addrinfo *list) {
  std::vector<std::string> out;
  for (const addrinfo *n = list; n; n = n->ai_next) out.push_back(addr_text(n->ai_addr));
  return out;
}

// The port stays in network byte order, so compare it with htons(80) and not with 80.
uint16_t port_of(const addrinfo *n) {
  return n->ai_family == AF_INET ? reinterpret_cast<sockaddr_in *>(n->ai_addr)->sin_port
                                 : reinterpret_cast<sockaddr_in6 *>(n->ai_addr)->sin6_port;
}

// These hints are part of the cache key. Tests that store an entry and then drop it by host name
// look it up with this set, while null hints lead to a separate entry.
addrinfo standard_hints() {
  addrinfo h{};
  h.ai_flags = AI_CANONNAME;
  h.ai_family = AF_UNSPEC;
  h.ai_socktype = SOCK_STREAM;
  h.ai_protocol = IPPROTO_TCP;
  return h;
}

// A colon in the text selects IPv6. The port stays 0, and the result is a sockaddr_storage, large
// enough for either family; pass its true length from len_of.
sockaddr_storage make_addr(const char *text) {
  sockaddr_storage ss{};
  if (strchr(text, ':')) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
  } else {
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
  }
  return ss;
}

socklen_t len_of(const sockaddr_storage &ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Gives each test an empty cache, empty tables and zeroed counters. The reverse DNS state is not
// set in SetUp: tests count on it being "banned", which TearDown restores after any test that
// changed it.
class ResolveCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kb_inet_seam::set_resolver(fake_gai, fake_gni);
    ASSERT_EQ(0, kb_inet_cache_clear());
    kb_inet_cache_set_ttl(1800, 1800);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answers.clear();
    g_names.clear();
    g_asked.clear();
    g_reverse_asked.clear();
    g_gai_calls = 0;
    g_gni_calls = 0;
    // The one host that is present in every test; other hosts give EAI_NONAME until a test adds
    // them.
    g_answers["known.test"] = Answer{{"198.51.100.10"}};
  }
  void TearDown() override {
    // A null result means the state was accepted; a refusal returns a message record.
    EXPECT_EQ(nullptr, kb_rdns_state_set("banned"));
    kb_inet_cache_set_ttl(1800, 1800);
    kb_inet_cache_clear();
    kb_inet_seam::reset_resolver();
  }
  // Returns a copy made under the lock, so the caller can compare it while lookups go on.
  static std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_asked;
  }
};

TEST_F(ResolveCacheTest, RepeatedLookupIsServedFromCacheAsPrivateCopies) {
  addrinfo hints = standard_hints();
  addrinfo *first = nullptr, *second = nullptr;
  ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, &hints, &first));
  ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, &hints, &second));
  // Two lookups and one resolver call: the second answer came from the cache, yet the checks below
  // show it shares no memory with the first.
  EXPECT_EQ(1, g_gai_calls.load());
  ASSERT_NE(first, second);
  EXPECT_NE(first->ai_addr, second->ai_addr);
  EXPECT_EQ(texts(first), std::vector<std::string>{"198.51.100.10"});
  EXPECT_EQ(texts(first), texts(second));
  // No service asked: the resolver's port 80 is cleared. The canonical name
  // is the host when the resolver gave none.
  EXPECT_EQ(0, port_of(first));
  ASSERT_NE(nullptr, first->ai_canonname);
  EXPECT_STREQ("known.test", first->ai_canonname);

  // The copies outlive the cache entry.
  ASSERT_EQ(0, kb_inet_cache_clear());
  EXPECT_EQ(texts(first), std::vector<std::string>{"198.51.100.10"});
  kb_freeaddrinfo(first);
  kb_freeaddrinfo(second);
  kb_freeaddrinfo(nullptr);

  // Different hints make a different key; the cached-only call sees just
  // what is stored.
  addrinfo *list = nullptr;
  // The earlier entry was stored with standard hints, so null hints find nothing. The cached-only
  // call reports that as -5 and does not ask the resolver.
  EXPECT_EQ(-5, kb_getaddrinfo_cached("known.test", nullptr, nullptr, &list));
  EXPECT_EQ(nullptr, list);
  ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, nullptr, &list));
  kb_freeaddrinfo(list);
  ASSERT_EQ(0, kb_getaddrinfo_cached("known.test", nullptr, nullptr, &list));
  EXPECT_EQ(texts(list), std::vector<std::string>{"198.51.100.10"});
  kb_freeaddrinfo(list);
  // One call for the standard hints and one for null hints; the cached-only calls added none.
  EXPECT_EQ(2, g_gai_calls.load());
}

// Runs each error code twice through the full lookup and once through the cached-only call, to see
// which failures are remembered.
TEST_F(ResolveCacheTest, OnlyNonameIsCachedAsNegative) {
  g_answers["broken.test"] = Answer{{}, SOCK_STREAM, EAI_FAIL};
  g_answers["again.test"] = Answer{{}, SOCK_STREAM, EAI_AGAIN};
  struct Case {
    const char *host;
    int code;
    int cached;  // kb_getaddrinfo_cached result afterwards
  } cases[] = {{"missing.test", EAI_NONAME, EAI_NONAME}, {"broken.test", EAI_FAIL, -5}, {"again.test", EAI_AGAIN, -5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    g_gai_calls = 0;
    // Starts as a junk pointer, so the null check after the call proves that a failing lookup
    // resets the result.
    addrinfo *list = reinterpret_cast<addrinfo *>(0x1);
    EXPECT_EQ(c.code, kb_getaddrinfo(c.host, nullptr, nullptr, &list));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(kb_eai_to_status(c.code), kb_get_error());
    EXPECT_EQ(2, g_gai_calls.load());  // the retry asks once more
    EXPECT_EQ(c.code, kb_getaddrinfo(c.host, nullptr, nullptr, &list));
    // A stored EAI_NONAME answers the second lookup and the count stays at 2. The other codes are
    // not stored, so the second lookup asks twice more and reaches 4.
    EXPECT_EQ(c.code == EAI_NONAME ? 2 : 4, g_gai_calls.load());
    EXPECT_EQ(c.cached, kb_getaddrinfo_cached(c.host, nullptr, nullptr, &list));
    EXPECT_EQ(nullptr, list);
  }
  // The negative entry goes with remove_host (standard hints).
  addrinfo hints = standard_hints();
  addrinfo *list = nullptr;
  // The loop used null hints, so this lookup makes a new negative entry under the standard key.
  EXPECT_EQ(EAI_NONAME, kb_getaddrinfo("missing.test", nullptr, &hints, &list));
  g_answers["missing.test"] = Answer{{"198.51.100.11"}};
  // The resolver could answer by now, but the negative entry still wins until it is removed.
  EXPECT_EQ(EAI_NONAME, kb_getaddrinfo("missing.test", nullptr, &hints, &list));
  kb_inet_cache_remove_host("missing.test");
  ASSERT_EQ(0, kb_getaddrinfo("missing.test", nullptr, &hints, &list));
  kb_freeaddrinfo(list);
}

TEST_F(ResolveCacheTest, EmptyHostIsLocalhostAndNullHostIsNeverCached) {
  g_answers["localhost"] = Answer{{"127.0.0.1"}};
  g_answers["(null)"] = Answer{{"0.0.0.0"}};
  addrinfo *list = nullptr;
  ASSERT_EQ(0, kb_getaddrinfo("", nullptr, nullptr, &list));
  kb_freeaddrinfo(list);
  ASSERT_EQ(0, kb_getaddrinfo("localhost", nullptr, nullptr, &list));  // same key
  kb_freeaddrinfo(list);
  // One request for two lookups, and it was made as "localhost": the empty name was replaced
  // before the cache and the resolver saw it.
  EXPECT_EQ(asked(), std::vector<std::string>{"localhost"});

  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(0, kb_getaddrinfo(nullptr, "80", &hints, &list));
    kb_freeaddrinfo(list);
  }
  // One call for localhost plus two for the null host, which is asked again each time.
  EXPECT_EQ(3, g_gai_calls.load());
  // A failing NULL host is not retried and leaves no entry behind.
  g_answers.erase("(null)");
  EXPECT_EQ(EAI_NONAME, kb_getaddrinfo(nullptr, "80", &hints, &list));
  EXPECT_EQ(4, g_gai_calls.load());
}

// Neither host is in the answer table, so the one resolver call gives EAI_NONAME and the module
// then builds the node itself, with the fields checked below.
TEST_F(ResolveCacheTest, UnspecifiedAddressesAreAnsweredWithoutResolver) {
  struct Case {
    const char *host;
    int family;
    // Expected ai_addrlen: the sizes of sockaddr_in and sockaddr_in6.
    socklen_t len;
  } cases[] = {{"0.0.0.0", AF_INET, 16}, {"::", AF_INET6, 28}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    // The counter restarts each round; a stored entry would show as 0 calls in the second.
    for (int round = 1; round <= 2; round++) {
      g_gai_calls = 0;
      addrinfo *list = nullptr;
      ASSERT_EQ(0, kb_getaddrinfo(c.host, nullptr, nullptr, &list));
      EXPECT_EQ(1, g_gai_calls.load());  // no retry, and nothing cached
      ASSERT_NE(nullptr, list);
      EXPECT_EQ(nullptr, list->ai_next);
      EXPECT_EQ(c.family, list->ai_family);
      EXPECT_EQ(SOCK_STREAM, list->ai_socktype);
      EXPECT_EQ(IPPROTO_TCP, list->ai_protocol);
      EXPECT_EQ(AI_CANONNAME, list->ai_flags);
      EXPECT_EQ(c.len, list->ai_addrlen);
      EXPECT_STREQ(c.host, list->ai_canonname);
      EXPECT_EQ(1, kb_sockaddr_is_any(list->ai_addr));
      kb_freeaddrinfo(list);
    }
  }
  // Only the IP families have an unspecified address to build, so AF_UNIX gives null.
  EXPECT_EQ(nullptr, addrinfo_new_any(AF_UNIX));
}

TEST_F(ResolveCacheTest, LocalhostDropsIpv6LoopbackWithoutIpv6Support) {
  // The flag is shared by the whole process and is put back at the end, so later tests see the
  // value they would have had.
  const int saved = kb_inet_ipv6_flag.load();
  addrinfo *list = nullptr;
  ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, nullptr, &list));  // module initialised
  kb_freeaddrinfo(list);

  kb_inet_ipv6_flag = 0;
  g_answers["localhost"] = Answer{{"::1", "127.0.0.1"}};
  ASSERT_EQ(0, kb_getaddrinfo("localhost", nullptr, nullptr, &list));
  EXPECT_EQ(texts(list), std::vector<std::string>{"127.0.0.1"});
  kb_freeaddrinfo(list);

  // ::1 alone leaves nothing: the message, and the call fails.
  g_answers["LOCALHOST"] = Answer{{"::1"}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(EAI_MEMORY, kb_getaddrinfo("LOCALHOST", nullptr, nullptr, &list));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, list);
  EXPECT_NE(std::string::npos, err.find("Ensure that host 'LOCALHOST' is resolvable in the IPV6 enabled environment."))
      << err;

  // With IPv6 support ::1 stays.
  kb_inet_ipv6_flag = 1;
  // The entry stored while the flag was 0 must go first, or this lookup could be answered from it
  // without ::1.
  ASSERT_EQ(0, kb_inet_cache_clear());
  ASSERT_EQ(0, kb_getaddrinfo("localhost", nullptr, nullptr, &list));
  EXPECT_EQ(texts(list), (std::vector<std::string>{"::1", "127.0.0.1"}));
  kb_freeaddrinfo(list);
  kb_inet_ipv6_flag = saved;
}

TEST_F(ResolveCacheTest, HintsSocktypeFillsNodesWithoutOne) {
  // The trailing 0 is the socket type, which the module has to fill in from the hints.
  g_answers["any.test"] = Answer{{"198.51.100.12", "2001:db8::12"}, 0};
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *list = nullptr;
  ASSERT_EQ(0, kb_getaddrinfo("any.test", "53", &hints, &list));
  int nodes = 0;
  for (const addrinfo *n = list; n; n = n->ai_next, nodes++) {
    EXPECT_EQ(SOCK_DGRAM, n->ai_socktype);
    EXPECT_EQ(htons(80), port_of(n));  // a service was given: the port stays
  }
  EXPECT_EQ(2, nodes);
  EXPECT_EQ(nullptr, list->ai_canonname);  // no AI_CANONNAME asked
  kb_freeaddrinfo(list);
}

// A failed lookup is retried once. For a numeric host the retry uses the name found by reverse
// lookup, but only if reverse DNS is allowed; otherwise it repeats the same text.
TEST_F(ResolveCacheTest, NumericHostRetriesWithItsNameUnlessBanned) {
  g_answers["named.test"] = Answer{{"198.51.100.77"}};
  g_names["198.51.100.77"] = "named.test";
  addrinfo *list = nullptr;

  EXPECT_EQ(EAI_NONAME, kb_getaddrinfo("198.51.100.77", nullptr, nullptr, &list));
  EXPECT_EQ(asked(), (std::vector<std::string>{"198.51.100.77", "198.51.100.77"}));
  EXPECT_EQ(0, g_gni_calls.load());

  ASSERT_EQ(nullptr, kb_rdns_state_set("uncached"));
  // The first part left a negative entry for this address, which would answer the next lookup
  // before the new state had any effect.
  ASSERT_EQ(0, kb_inet_cache_clear());
  g_asked.clear();
  ASSERT_EQ(0, kb_getaddrinfo("198.51.100.77", nullptr, nullptr, &list));
  EXPECT_EQ(asked(), (std::vector<std::string>{"198.51.100.77", "named.test"}));
  EXPECT_EQ(1, g_gni_calls.load());
  kb_freeaddrinfo(list);

  // AI_NUMERICHOST: the host is not taken as numeric for the retry.
  g_asked.clear();
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  // No clearing is needed here: these hints form a different key from the null hints used above,
  // so the entry just stored does not match.
  EXPECT_EQ(EAI_NONAME, kb_getaddrinfo("198.51.100.77", nullptr, &hints, &list));
  EXPECT_EQ(asked(), (std::vector<std::string>{"198.51.100.77", "198.51.100.77"}));
}

// Goes through the banned, uncached and cached states in one test. The order matters, since the
// last part relies on entries that the cached part left behind.
TEST_F(ResolveCacheTest, GetnameinfoFollowsReverseDnsPolicy) {
  g_names["198.51.100.10"] = "known.test";
  sockaddr_storage a = make_addr("198.51.100.10");
  const auto *sa = reinterpret_cast<const sockaddr *>(&a);
  char host[256];

  // Banned: only numeric requests, and the buffer is left alone otherwise.
  strcpy(host, "keep");
  EXPECT_EQ(EAI_FAIL, kb_getnameinfo(sa, len_of(a), host, sizeof host, nullptr, 0, NI_NAMEREQD));
  EXPECT_STREQ("keep", host);
  EXPECT_EQ(kb_eai_to_status(EAI_FAIL), kb_get_error());
  ASSERT_EQ(0, kb_getnameinfo(sa, len_of(a), host, sizeof host, nullptr, 0, NI_NUMERICHOST));
  EXPECT_STREQ("198.51.100.10", host);

  // Link-local addresses are written without the resolver.
  sockaddr_storage ll = make_addr("fe80::1:2:3:4");
  const auto *lla = reinterpret_cast<const sockaddr *>(&ll);
  g_gni_calls = 0;
  ASSERT_EQ(0, kb_getnameinfo(lla, len_of(ll), host, sizeof host, nullptr, 0, NI_NUMERICHOST));
  EXPECT_STREQ("fe80::1:2:3:4", host);
  // Room for nine characters and the terminator, so "fe80::1:2:3:4" is cut to "fe80::1:2" and the
  // call still succeeds.
  char small[10];
  ASSERT_EQ(0, kb_getnameinfo(lla, len_of(ll), small, sizeof small, nullptr, 0, NI_NUMERICHOST));
  EXPECT_STREQ("fe80::1:2", small);
  // A link-local address is only ever written as a number here, so insisting on a name fails even
  // together with NI_NUMERICHOST.
  EXPECT_EQ(EAI_NONAME, kb_getnameinfo(lla, len_of(ll), host, sizeof host, nullptr, 0, NI_NUMERICHOST | NI_NAMEREQD));
  EXPECT_EQ(0, g_gni_calls.load());

  // A mapped address is asked about as IPv4.
  ASSERT_EQ(nullptr, kb_rdns_state_set("uncached"));
  sockaddr_storage mapped = make_addr("::ffff:198.51.100.10");
  ASSERT_EQ(0, kb_getnameinfo(reinterpret_cast<sockaddr *>(&mapped), len_of(mapped), host, sizeof host, nullptr, 0,
                              NI_NAMEREQD));
  EXPECT_STREQ("known.test", host);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_FALSE(g_reverse_asked.empty());
    EXPECT_EQ(AF_INET, g_reverse_asked.back().first);
    // The length of an IPv4 address; an unconverted mapped address would have been logged as
    // AF_INET6 with 28.
    EXPECT_EQ(16u, g_reverse_asked.back().second);
  }

  // Cached: answers, negative ones too, come from the reverse table, where a
  // mapped address is the same key as its IPv4 address.
  ASSERT_EQ(nullptr, kb_rdns_state_set("cached"));
  g_gni_calls = 0;
  sockaddr_storage unknown = make_addr("198.51.100.99");
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(0, kb_getnameinfo(sa, len_of(a), host, sizeof host, nullptr, 0, NI_NAMEREQD));
    EXPECT_STREQ("known.test", host);
    ASSERT_EQ(0, kb_getnameinfo(reinterpret_cast<sockaddr *>(&mapped), len_of(mapped), host, sizeof host, nullptr, 0,
                                NI_NAMEREQD));
    EXPECT_STREQ("known.test", host);
    EXPECT_EQ(EAI_NONAME, kb_getnameinfo(reinterpret_cast<sockaddr *>(&unknown), len_of(unknown), host, sizeof host,
                                         nullptr, 0, NI_NAMEREQD));
  }
  // Six requests, two resolver calls: one for the known address, shared with its mapped form, and
  // one for the unknown address, whose failure is stored too.
  EXPECT_EQ(2, g_gni_calls.load());

  // Uncached: asked every time.
  ASSERT_EQ(nullptr, kb_rdns_state_set("uncached"));
  g_gni_calls = 0;
  for (int round = 0; round < 2; round++)
    ASSERT_EQ(0, kb_getnameinfo(sa, len_of(a), host, sizeof host, nullptr, 0, NI_NAMEREQD));
  // The reverse table still holds this address from the cached part, yet both rounds reach the
  // resolver: the uncached state does not read the table.
  EXPECT_EQ(2, g_gni_calls.load());
}

// The rows run in order and build on each other. Upper and lower case are treated alike, and a
// refused text leaves the state as it was, so both refused rows expect the value set by
// "Uncached".
TEST_F(ResolveCacheTest, ReverseDnsStateTexts) {
  struct Case {
    const char *text;
    int code;   // 0: accepted
    int state;  // state afterwards
  } cases[] = {{"CACHED", 0, KB_RDNS_CACHED},
               {"Uncached", 0, KB_RDNS_UNCACHED},
               {nullptr, 14022, KB_RDNS_UNCACHED},
               {"sometimes", 14022, KB_RDNS_UNCACHED},
               {"banned", 0, KB_RDNS_BANNED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    msgrec *rec = kb_rdns_state_set(c.text);
    if (c.code == 0) {
      EXPECT_EQ(nullptr, rec);
    } else {
      ASSERT_NE(nullptr, rec);
      EXPECT_EQ(c.code, rec->code);
      // The message quotes the refused text, or NULL when there was none.
      EXPECT_NE(nullptr, strstr(rec->text, c.text ? c.text : "NULL")) << rec->text;
    }
    EXPECT_EQ(c.state, kb_rdns_state_get());
  }
  // 3 is a state number with the name "unknown"; numbers outside 0 to 3 give an empty text, not a
  // null pointer.
  const std::pair<int, const char *> names[] = {{0, "banned"},  {1, "uncached"}, {2, "cached"},
                                                {3, "unknown"}, {4, ""},         {-1, ""}};
  for (const auto &n : names) EXPECT_STREQ(n.second, kb_rdns_state_name(n.first));

  testing::internal::CaptureStdout();
  // The last row of the table set "banned", which is what the log line has to report.
  kb_rdns_state_log();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Reverse DNS state set to 'banned'.")) << out;
}

TEST_F(ResolveCacheTest, RemoveHostDropsForwardAndReverseEntries) {
  ASSERT_EQ(nullptr, kb_rdns_state_set("cached"));
  g_names["198.51.100.10"] = "known.test";
  addrinfo hints = standard_hints();
  addrinfo *list = nullptr;
  ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, &hints, &list));
  char host[256];
  ASSERT_EQ(0, kb_getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD));
  kb_freeaddrinfo(list);

  // The call names only the host, yet the reverse entry for its address has to go as well; the two
  // counts of 1 at the end show that both were asked again.
  kb_inet_cache_remove_host("known.test");
  kb_inet_cache_remove_host("never-cached.test");  // nothing to remove: quiet
  g_gai_calls = 0;
  g_gni_calls = 0;
  ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, &hints, &list));
  ASSERT_EQ(0, kb_getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD));
  kb_freeaddrinfo(list);
  EXPECT_EQ(1, g_gai_calls.load());
  EXPECT_EQ(1, g_gni_calls.load());
}

// A thread's repeated hits never outlive a change made by another thread:
// after the cache is cleared or the host removed elsewhere, the next lookup
// asks the resolver and gets its new answer.
TEST_F(ResolveCacheTest, ChangesByAnotherThreadReachEveryThreadsHits) {
  const addrinfo hints = standard_hints();
  auto lookup_on_thread = [&hints] {
    std::vector<std::string> got;
    std::thread t([&] {
      for (int i = 0; i < 3; i++) {
        addrinfo *list = nullptr;
        // ASSERT_EQ returns from the enclosing function, which must be void. Here that is the
        // thread's own lambda, so a failure ends this thread's work only.
        ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, &hints, &list));
        got = texts(list);
        kb_freeaddrinfo(list);
      }
    });
    t.join();
    return got;
  };
  std::vector<std::string> got;
  addrinfo *list = nullptr;
  // One thread does all three rounds, so anything it keeps from its own earlier hits would show up
  // as an old address. got and list are read outside only after the join.
  std::thread t([&] {
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 3; i++) {
        list = nullptr;
        ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, &hints, &list));
        got = texts(list);
        kb_freeaddrinfo(list);
      }
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The new answer is in place before the cache is changed. Round 0 sets .11 and clears,
        // round 1 sets .12 and removes the host, round 2 sets .12 again and changes nothing in the
        // cache.
        g_answers["known.test"] = Answer{{round == 0 ? "198.51.100.11" : "198.51.100.12"}};
      }
      if (round == 0) {
        std::thread([] { kb_inet_cache_clear(); }).join();
      } else if (round == 1) {
        std::thread([] { kb_inet_cache_remove_host("known.test"); }).join();
      }
    }
  });
  t.join();
  EXPECT_EQ(got, std::vector<std::string>{"198.51.100.12"});
  // One call per round: .10 at first, .11 after the clear and .12 after the removal. The other
  // lookups in a round are hits.
  EXPECT_EQ(3, g_gai_calls.load());
  EXPECT_EQ(lookup_on_thread(), std::vector<std::string>{"198.51.100.12"});
  // Still 3: a new thread is served from the entry that the first thread caused to be stored.
  EXPECT_EQ(3, g_gai_calls.load());
}

TEST_F(ResolveCacheTest, DumpPrintsBothTables) {
  ASSERT_EQ(nullptr, kb_rdns_state_set("cached"));
  g_names["198.51.100.10"] = "known.test";
  g_answers["two.test"] = Answer{{"198.51.100.13", "2001:db8::13"}};
  addrinfo hints = standard_hints();
  addrinfo *list = nullptr;
  ASSERT_EQ(0, kb_getaddrinfo("two.test", nullptr, &hints, &list));
  kb_freeaddrinfo(list);
  EXPECT_EQ(EAI_NONAME, kb_getaddrinfo("missing.test", nullptr, &hints, &list));
  sockaddr_storage a = make_addr("198.51.100.10");
  char host[256];
  ASSERT_EQ(0, kb_getnameinfo(reinterpret_cast<sockaddr *>(&a), len_of(a), host, sizeof host, nullptr, 0, NI_NAMEREQD));

  // The node's own flags are printed (the stand-in's lists carry
  // AI_NUMERICHOST | AI_NUMERICSERV).
  testing::internal::CaptureStdout();
  kb_inet_cache_dump();
  const std::string out = testing::internal::GetCapturedStdout();
  // 0x0404 is AI_NUMERICHOST (0x0004) with AI_NUMERICSERV (0x0400), and 0x0008 is NI_NAMEREQD;
  // these are the Linux values. Each address of a host gets its own line.
  for (const char *line : {"hostname: two.test, address: 198.51.100.13, ai_flags: 0x0404, family: inet, protocol: "
                           "tcp",
                           "hostname: two.test, address: 2001:db8::13, ai_flags: 0x0404, family: inet6, protocol: "
                           "tcp",
                           "hostname: known.test, service: null, address: 198.51.100.10, ni_flags 0x0008"})
    EXPECT_NE(std::string::npos, out.find(line)) << out;
  // The failed lookup left a negative entry, but the dump does not list it.
  EXPECT_EQ(std::string::npos, out.find("missing.test")) << out;
}

TEST_F(ResolveCacheTest, TimeToLiveSettings) {
  struct Case {
    int32_t pos, neg, want_pos, want_neg;
  } cases[] = {{-1, 60, 1800, 60}, {90, -1, 90, 60}, {0, 0, 0, 0}, {-5, -5, 0, 0}};
  for (const Case &c : cases) {
    kb_inet_cache_set_ttl(c.pos, c.neg);
    // -7 matches no expected value, so a getter that wrote nothing would be noticed.
    int32_t p = -7, n = -7;
    kb_inet_cache_get_ttl(&p, &n);
    EXPECT_EQ(c.want_pos, p);
    EXPECT_EQ(c.want_neg, n);
  }
  // Both outputs are optional; passing null for them must be harmless.
  kb_inet_cache_get_ttl(nullptr, nullptr);
}

TEST_F(ResolveCacheTest, LocalAddressTest) {
  struct Case {
    const char *addr;
    int local;
  } cases[] = {{"127.0.0.1", 1}, {"127.3.4.5", 1}, {"::1", 1}, {"198.51.100.99", 0}};
  for (const Case &c : cases) {
    sockaddr_storage ss = make_addr(c.addr);
    // The second round repeats the question, so a remembered answer has to agree with the first
    // one.
    for (int round = 0; round < 2; round++)
      EXPECT_EQ(c.local, kb_sockaddr_is_local_cached(reinterpret_cast<sockaddr *>(&ss))) << c.addr;
  }
  EXPECT_EQ(0, kb_sockaddr_is_local_cached(nullptr));
  kb_netif *list = nullptr;
  // Whatever addresses this machine's interfaces carry must count as local, beyond the loopback
  // range tested above.
  ASSERT_EQ(0, kb_getnetifs(&list));
  for (const kb_netif *n = list; n; n = n->next)
    EXPECT_EQ(1, kb_sockaddr_is_local_cached(reinterpret_cast<const sockaddr *>(&n->address))) << n->name;
  kb_freenetifs(list);
}

// Eight threads look up four hosts while the cache is repeatedly cleared under them. A list that
// was shared, or freed by a clear, would show as a wrong address or a crash.
TEST_F(ResolveCacheTest, ConcurrentLookupsGetCorrectPrivateLists) {
  const char *hosts[] = {"h0.test", "h1.test", "h2.test", "h3.test"};
  for (int i = 0; i < 4; i++) g_answers[hosts[i]] = Answer{{"198.51.100." + std::to_string(i + 1)}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        // The thread number shifts the start, so at any step the threads ask for different hosts.
        // Thread 1 begins with h1.test, whose address ends in 2.
        const int h = (i + t) % 4;
        addrinfo *list = nullptr;
        if (kb_getaddrinfo(hosts[h], nullptr, nullptr, &list) != 0 ||
            texts(list) != std::vector<std::string>{"198.51.100." + std::to_string(h + 1)})
          wrong++;
        kb_freeaddrinfo(list);
        // Happens at i = 50, 150 and 250, so there are 24 clears in all.
        if (i % 100 == 50) kb_inet_cache_clear();
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_GE(g_gai_calls.load(), 4);
  // 2400 is the number of lookups made. Staying below it proves that some were hits, while the
  // lower bound of 4 is one call for each host.
  EXPECT_LT(g_gai_calls.load(), 8 * 300);
}

TEST_F(ResolveCacheTest, AddrinfoDupCopiesEveryBlock) {
  g_answers["two.test"] = Answer{{"198.51.100.13", "2001:db8::13"}};
  addrinfo hints = standard_hints();
  addrinfo *list = nullptr;
  ASSERT_EQ(0, kb_getaddrinfo("two.test", nullptr, &hints, &list));
  addrinfo *copy = addrinfo_dup(list);
  ASSERT_NE(nullptr, copy);
  // Runs while either list has nodes, so the ASSERT catches a copy that is too short or too long
  // before a null node is read.
  for (addrinfo *a = list, *b = copy; a || b; a = a->ai_next, b = b->ai_next) {
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->ai_addr, b->ai_addr);
    EXPECT_EQ(0, memcmp(a->ai_addr, b->ai_addr, a->ai_addrlen));
    EXPECT_EQ(a->ai_canonname == nullptr, b->ai_canonname == nullptr);
    if (a->ai_canonname) {
      EXPECT_NE(a->ai_canonname, b->ai_canonname);
    }
  }
  // Each list is released by itself, which works only if the copy shares no block with the
  // original.
  kb_freeaddrinfo(list);
  kb_freeaddrinfo(copy);
  EXPECT_EQ(nullptr, addrinfo_dup(nullptr));
}

// Expiry: with both times to live 0 an entry is stale once the clock moves
// on to the next second.
class ResolveCacheSlowTest : public ResolveCacheTest {};

TEST_F(ResolveCacheSlowTest, EntriesExpireAfterTheirTimeToLive) {
  kb_inet_cache_set_ttl(0, 0);
  addrinfo *list = nullptr;
  // Taken before the lookups. The wait below lasts until start + 2, so an entry stored after the
  // clock had already moved to start + 1 is stale as well.
  const time_t start = time(nullptr);
  ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, nullptr, &list));
  kb_freeaddrinfo(list);
  EXPECT_EQ(EAI_NONAME, kb_getaddrinfo("missing.test", nullptr, nullptr, &list));
  // One call for the known host and two for the missing one, which is retried. After expiry the
  // same three are made again, giving 6.
  EXPECT_EQ(3, g_gai_calls.load());
  while (time(nullptr) <= start + 1) usleep(50 * 1000);
  ASSERT_EQ(0, kb_getaddrinfo("known.test", nullptr, nullptr, &list));
  kb_freeaddrinfo(list);
  EXPECT_EQ(EAI_NONAME, kb_getaddrinfo("missing.test", nullptr, nullptr, &list));
  EXPECT_EQ(6, g_gai_calls.load());
}

// Runs in a child: private mount and UTS namespaces with the given hosts
// and resolver files. Returns the exit status (0 when every check held).
int real_lookup_child(const std::string &hosts, const std::string &resolv) {
  if (!testsupport::enter_private_mounts({{hosts, "/etc/hosts"}, {resolv, "/etc/resolv.conf"}}, "alpha")) _exit(10);
  // The child is a copy of the test process, so the real resolver is put back and the inherited
  // cache state dropped before the first lookup.
  kb_inet_seam::reset_resolver();
  inet_cache_cleanup();
  addrinfo hints = standard_hints();
  addrinfo *list = nullptr;
  if (kb_getaddrinfo("alpha", nullptr, &hints, &list) != 0) _exit(11);
  std::vector<std::string> got = texts(list);
  // The canonical name is the first name on the hosts line, in its original spelling, and not the
  // alias that was asked for.
  if (std::string(list->ai_canonname) != "Alpha.Test") _exit(12);
  kb_freeaddrinfo(list);
  bool v4 = false, v6 = false;
  for (const auto &t : got) {
    // Order is left open, because the system's address sorting may put either family first.
    v4 = v4 || t == "198.51.100.20";
    v6 = v6 || t == "2001:db8::20";
  }
  if (!v4 || !v6) _exit(13);
  // Served from the cache once the hosts file no longer has it.
  testsupport::write_file(hosts, "127.0.0.1 localhost\n");
  if (kb_getaddrinfo("alpha", nullptr, &hints, &list) != 0) _exit(14);
  kb_freeaddrinfo(list);
  kb_inet_cache_remove_host("alpha");
  // With the entry gone the lookup reaches the real resolver, where the name no longer exists, so
  // success here would mean a leftover entry.
  if (kb_getaddrinfo("alpha", nullptr, &hints, &list) == 0) _exit(15);
  char text[64];
  sockaddr_storage a = make_addr("198.51.100.20");
  if (kb_getnameinfo(reinterpret_cast<sockaddr *>(&a), len_of(a), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0 ||
      std::string(text) != "198.51.100.20")
    _exit(16);
  return 0;
}

// Real lookups against a hosts file, in a private mount and UTS namespace.
class ResolveRootTest : public ::testing::Test {};

TEST_F(ResolveRootTest, RealLookupsFromHostsFile) {
  // Creating the namespaces and mounting over files in /etc needs root.
  SKIP_UNLESS_ROOT();
  testsupport::TempDir dir;
  testsupport::write_file(dir / "hosts",
                          "127.0.0.1 localhost\n"
                          "198.51.100.20 Alpha.Test alpha\n"
                          "2001:db8::20 Alpha.Test alpha\n");
  // One attempt with a one-second timeout keeps the lookup that must fail from holding up the
  // test.
  testsupport::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  const std::string hosts = dir / "hosts";
  const std::string resolv = dir / "resolv.conf";
  // EXPECT_EXIT runs the call in a child process, so the new mounts, the host name and the
  // resolver change end with it and do not reach the other tests.
  EXPECT_EXIT(exit(real_lookup_child(hosts, resolv)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
