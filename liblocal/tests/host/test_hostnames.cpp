// Level-II host-name and client caches through the real resolver, on a hosts
// file bind-mounted in private mount and UTS namespaces ("hosts: files"),
// with the host named node1.

#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbdebugctl.h"
#include "kbhostcache.h"
#include "kbhostgroups.h"
#include "kbhostnames.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstartup.h"
#include "kbtime.h"
#include "kbtsd.h"
#include "kbui.h"
#include "testsupport.h"

namespace {

namespace seam = kb_hostcache_internal;
using testsupport::TempDir;
using testsupport::write_file;

// Checks how host names, client names and inactive clients are cached, flushed, dumped and bounded
// in size, with each scenario run in a child process that sees its own hosts file and host name. A
// child first mounts its files, then installs a counting resolver and a movable clock, and only
// then empties the inherited caches. Tests put questions to the public functions and compare
// lookup counts to tell a cached answer from a resolved one. Verdicts return as exit codes or
// captured output, because the child's memory is lost to the parent. Tests that move the clock
// must also drop the cached time, or the old time may still be used.
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "::1 localhost6 ip6-localhost ip6-loopback\n"
    "10.9.0.1 node1.test.lan node1 node1-alias\n"
    "10.9.0.2 beta.test.lan beta\n"
    "10.9.0.3 client1.test.lan client1\n"
    "10.9.0.4 client2.test.lan client2\n"
    "10.9.0.5 retired1.test.lan retired1\n";

// Forward lookups reaching the resolver, counted and recorded.
std::mutex g_mutex;
// Guarded by g_mutex, since several threads may resolve at once. No test empties it, so most
// checks compare a count with one taken earlier in the same child.
std::vector<std::string> g_asked;

// Stands in front of the real resolver and passes the call on unchanged. The inner block ends the
// lock before the lookup starts, so a slow lookup does not hold up other threads. A null host is
// recorded as text because a std::string cannot be built from a null pointer.
int counting_gai(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_asked.push_back(host ? host : "(null)");
  }
  return kb_inet_getaddrinfo_timed(host, service, hints, result);
}

// Compares letter by letter, so "nohost" and "NoHost" are counted apart. A test that asks in mixed
// letters has to add up both spellings.
int times_asked(const std::string &host) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (const std::string &h : g_asked) n += h == host;
  return n;
}

// Total of forward lookups so far. If it is the same before and after a question, the question was
// answered without reaching the resolver.
size_t lookups() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_asked.size();
}

// The process's clock, moved by the tests.
std::atomic<time_t> g_now{1900000000};
time_t test_clock() { return g_now.load(); }

// In the child: the namespaces, then every cache and identity of the parent
// dropped, the resolver counted and the clock fixed.
bool enter_hosts_namespace(const TempDir &dir, const std::string &extra_hosts = "", int extra_flags = 0) {
  // The hosts file must exist before the mount below can lay it over /etc/hosts. Extra lines go
  // after the fixed table, so the base names resolve the same way in every test that uses this
  // set-up.
  write_file(dir / "hosts", kHosts + extra_hosts);
  write_file(dir / "nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
  if (!testsupport::enter_private_mounts({{dir / "hosts", "/etc/hosts"}, {dir / "nsswitch.conf", "/etc/nsswitch.conf"}},
                                         "node1", extra_flags))
    return false;
  kbtime_test::set_clock(test_clock);
  // Must follow the change of clock: a time cached from the real clock would otherwise go into the
  // first expiry times, and the checks on them would fail.
  kb_time_cached_reset();
  // Installed before the caches are emptied and before the first name is asked below, so that no
  // lookup made after the clean-up escapes the count.
  kb_inet_seam::set_resolver(counting_gai, nullptr);
  host_identity_cleanup();
  netif_cache_cleanup();
  inet_cache_cleanup();
  host_cache_cleanup();
  client_state_cleanup();
  char name[256];
  kb_getlocalhost(name, sizeof name);
  // Proves that the mounts and the host name took effect: the short name node1 must come back as
  // the first name on its hosts line. Otherwise the callers give up with exit code 3 instead of
  // testing against the machine's real names.
  return strcmp(name, "node1.test.lan") == 0;
}

// Runs body in a child inside the namespaces; 0 when every check held.
int in_namespace(const std::function<void()> &body) {
  TempDir dir;
  return testsupport::run_in_child([&] {
    if (!enter_hosts_namespace(dir)) return 3;
    body();
    // Failures recorded by the test framework stay in the child's memory, so they are turned into
    // an exit code here. An ASSERT in body only returns from body, and this line still sees its
    // failure.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

// Copies the answer into a string while buf is still alive and turns a null answer into "(none)",
// so that tests can compare both outcomes with plain text.
std::string canonical(const char *name) {
  char buf[256];
  const char *r = dns_ii_canonical_name(name, buf, sizeof buf);
  return r ? r : "(none)";
}

// Same wrapping as canonical, but it asks the client table, where a name that resolves and was
// never registered still gives "(none)".
std::string client_canonical(const char *name) {
  char buf[256];
  const char *r = client_canonical_name(name, buf, sizeof buf);
  return r ? r : "(none)";
}

class HostCacheRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the children that need private
    // mounts are not started without the rights for them.
    if (!testsupport::is_root()) GTEST_SKIP() << "needs root";
  }
};

TEST_F(HostCacheRootTest, SameHostCanonicalNamesAndTheLocalHost) {
  EXPECT_EQ(
      0, in_namespace([] {
        // Aliases, addresses and any mix of letters lead to the first name on the hosts line. The
        // name localhost leads to node1's name, although its own line in the hosts file is a
        // different one.
        const struct {
          const char *name, *canon;
        } canons[] = {{"node1", "node1.test.lan"},    {"NODE1-ALIAS", "node1.test.lan"},
                      {"10.9.0.1", "node1.test.lan"}, {"localhost", "node1.test.lan"},
                      {"BETA", "beta.test.lan"},      {"10.9.0.2", "beta.test.lan"},
                      {"nohost", "(none)"},           {nullptr, "(none)"}};
        for (const auto &c : canons) EXPECT_EQ(c.canon, canonical(c.name)) << (c.name ? c.name : "NULL");
        // Room for five characters and the closing zero: "beta.test.lan" is cut to "beta." and
        // still ends properly.
        char small[6];
        EXPECT_STREQ("beta.", dns_ii_canonical_name("beta", small, sizeof small));
        char *dup = dns_ii_canonical_name_dup("beta.test.lan");
        ASSERT_NE(nullptr, dup);
        EXPECT_STREQ("beta.test.lan", dup);
        free(dup);
        EXPECT_EQ(nullptr, dns_ii_canonical_name_dup("nohost"));

        const char *same = "node1";
        // Names that do not resolve are compared as text without regard to case: nohost equals
        // NOHOST but not nohost2. Two null names count as equal, while null against a real name
        // does not. The pair built from one pointer covers identical arguments.
        const struct {
          const char *a, *b;
          int want;
        } pairs[] = {{"node1", "NODE1.test.lan", 1}, {"node1-alias", "10.9.0.1", 1},
                     {"localhost", "node1", 1},      {"beta", "beta.test.lan", 1},
                     {"beta", "node1", 0},           {"nohost", "nohost2", 0},
                     {"nohost", "NOHOST", 1},        {same, same, 1},
                     {nullptr, nullptr, 1},          {nullptr, "node1", 0}};
        for (const auto &p : pairs)
          EXPECT_EQ(p.want, kb_same_host(p.a, p.b)) << (p.a ? p.a : "NULL") << " / " << (p.b ? p.b : "NULL");

        // Loopback names and the local host name in any letters: no lookup.
        const size_t before = lookups();
        for (const char *n : {"localhost", "127.0.0.1", "::1", "ip6-loopback", "NODE1.TEST.LAN"})
          EXPECT_EQ(1, kb_is_local_host(n)) << n;
        // A null name stands for the local host here, whereas the canonical name of null is none.
        EXPECT_EQ(1, kb_is_local_host(nullptr));
        EXPECT_EQ(before, lookups());
        const struct {
          const char *name;
          int want;
        } locals[] = {{"Node1", 1}, {"node1-alias", 1}, {"10.9.0.1", 1}, {"beta", 0}, {"10.9.0.2", 0}, {"nohost", 0}};
        for (const auto &l : locals) EXPECT_EQ(l.want, kb_is_local_host(l.name)) << l.name;

        // Answers now come from the tables alone.
        inet_cache_cleanup();
        const size_t warm = lookups();
        EXPECT_EQ(1, kb_same_host("node1-alias", "node1.test.lan"));
        EXPECT_EQ(1, kb_is_local_host("node1-alias"));
        EXPECT_EQ("beta.test.lan", canonical("10.9.0.2"));
        EXPECT_EQ(warm, lookups());
      }));
}

TEST_F(HostCacheRootTest, UnknownHostsAreRememberedForTheNegativeTimeToLive) {
  EXPECT_EQ(0, in_namespace([] {
              // The first value is the time to live of good answers, the second that of unknown
              // hosts, both in seconds. They differ so that the test can tell which one was
              // applied.
              dns_ii_set_ttl(1800, 60);
              EXPECT_EQ("(none)", canonical("nohost"));
              const int first = times_asked("nohost");
              // One question may lead to more than one resolver call, so only a lower bound is
              // checked and the number itself becomes the baseline for the checks below.
              EXPECT_GE(first, 1);
              kb_inet_cache_clear();  // the level-I negative entry goes; level II answers
              EXPECT_EQ("(none)", canonical("NoHost"));
              EXPECT_EQ(0, kb_same_host("nohost", "node1"));
              EXPECT_EQ(0, kb_is_local_host("nohost"));
              // The second question was spelled NoHost and would have been recorded that way, so
              // both spellings are added. An unchanged sum shows that level II ignored the case
              // and answered by itself.
              EXPECT_EQ(first, times_asked("nohost") + times_asked("NoHost"));
              const dns_cache_entry *e = dns_cache_search(seam::dns_table(), "nohost", nullptr);
              ASSERT_NE(nullptr, e);
              EXPECT_EQ(STATUS_UNKNOWN_HOST, e->status);
              // The clock has not moved since the entry was made, so the expiry is exact:
              // 1900000000 + 60 = 1900000060. The step of 61 seconds below lands one second past
              // it.
              EXPECT_EQ(g_now.load() + 60, e->expiry);

              // Past the negative time to live the name is asked again.
              g_now += 61;
              kb_time_cached_reset();
              kb_inet_cache_clear();
              EXPECT_EQ("(none)", canonical("nohost"));
              EXPECT_GT(times_asked("nohost"), first);
              // And a positive group that expired is resolved again too.
              const int beta = times_asked("beta");
              EXPECT_EQ("beta.test.lan", canonical("beta"));
              g_now += 1801;
              kb_time_cached_reset();
              kb_inet_cache_clear();
              EXPECT_EQ("beta.test.lan", canonical("beta"));
              // One lookup for the first question and one after 1801 seconds, a second past the
              // 1800 allowed, make exactly two.
              EXPECT_EQ(beta + 2, times_asked("beta"));
              dns_ii_set_ttl(1800, 1800);
            }));
}

TEST_F(HostCacheRootTest, InactiveClientsAreNeitherResolvedNorCached) {
  EXPECT_EQ(0, in_namespace([] {
              EXPECT_EQ(1, client_state_add("retired1", nullptr));
              // Inactive names are matched without regard to case. A name that is not on the list,
              // such as beta below, counts as active, while null does not.
              EXPECT_EQ(0, client_is_active("RETIRED1"));
              EXPECT_EQ(0, client_is_active(nullptr));
              EXPECT_EQ(1, client_is_active("beta"));
              EXPECT_EQ(0, kb_is_local_host("retired1"));
              EXPECT_EQ("(none)", canonical("retired1"));
              // Needs to be a writable array, since kb_host_is_known may change the text it is
              // given by taking brackets off.
              char text[] = "retired1";
              EXPECT_EQ(0, kb_host_is_known(text));
              EXPECT_EQ("(none)", client_canonical("retired1"));
              EXPECT_EQ(0, times_asked("retired1"));
              // Not even a negative entry may be left behind. With one in the table, the question
              // after client_state_remove would still get "(none)" until that entry expired.
              EXPECT_EQ(nullptr, dns_cache_search(seam::dns_table(), "retired1", nullptr));

              client_state_remove("retired1");
              EXPECT_EQ(1, client_is_active("retired1"));
              EXPECT_EQ("retired1.test.lan", canonical("retired1"));
              client_state_add("retired1", nullptr);
              // Clearing the whole list has to make a client active again just as removing the
              // single name did.
              client_state_clear();
              EXPECT_EQ(1, client_is_active("retired1"));
            }));
}

TEST_F(HostCacheRootTest, KnownHostsAndBracketedAddresses) {
  EXPECT_EQ(0, in_namespace([] {
              // Brackets come off in place, and only as a pair: "[beta]" becomes "beta", while
              // "[nohost" is left as it was. Names keep their letters.
              struct {
                const char *text, *after;
                int want;
              } cases[] = {
                  {"[::1]", "::1", 1},           {"[beta]", "beta", 1},   {"Node1.Test.Lan", "Node1.Test.Lan", 1},
                  {"127.0.0.1", "127.0.0.1", 1}, {"nohost", "nohost", 0}, {"[nohost", "[nohost", 0},
                  {"[10.9.0.4]", "10.9.0.4", 1}};
              for (const auto &c : cases) {
                // A fresh writable copy for each case, because the call edits its argument and the
                // literals in the table must not be written to.
                char text[64];
                strcpy(text, c.text);
                EXPECT_EQ(c.want, kb_host_is_known(text)) << c.text;
                EXPECT_STREQ(c.after, text) << c.text;
              }
              EXPECT_EQ(1, kb_host_is_known(nullptr));
            }));
}

TEST_F(HostCacheRootTest, ClientsJoinOnlyRegisteredClients) {
  EXPECT_EQ(0, in_namespace([] {
              EXPECT_EQ(0, client_cache_get_mode());
              // The alias list ends with a null pointer, which is how the callee finds its end
              // without a count.
              const char *aliases[] = {"c1", nullptr};
              EXPECT_EQ(1, client_cache_add("client1.test.lan", aliases));
              EXPECT_EQ(0, client_cache_add(nullptr, nullptr));
              // Once client1.test.lan is registered, its short name and its address lead to it
              // too, although neither was given. The name beta resolves in the hosts file but was
              // never registered, so it has no client name.
              const struct {
                const char *name, *canon;
              } canons[] = {{"c1", "client1.test.lan"},
                            {"client1", "client1.test.lan"},
                            {"10.9.0.3", "client1.test.lan"},
                            {"CLIENT1", "client1.test.lan"},
                            {"beta", "(none)"},
                            {"nohost", "(none)"},
                            {nullptr, "(none)"}};
              for (const auto &c : canons) EXPECT_EQ(c.canon, client_canonical(c.name)) << (c.name ? c.name : "NULL");
              char *dup = client_canonical_name_dup("c1");
              ASSERT_NE(nullptr, dup);
              EXPECT_STREQ("client1.test.lan", dup);
              free(dup);

              // Two unregistered names are still the same client when their text matches apart
              // from case, as with X and x. Otherwise both must lead to the same registered
              // client.
              const struct {
                const char *a, *b;
                int want;
              } pairs[] = {{"client1", "C1", 1},   {"client1", "10.9.0.3", 1},
                           {"client1", "beta", 0}, {"beta", "nohost", 0},
                           {"X", "x", 1},          {nullptr, "x", 0}};
              for (const auto &p : pairs)
                EXPECT_EQ(p.want, kb_same_client(p.a, p.b)) << (p.a ? p.a : "NULL") << " / " << p.b;

              kbui_t id, out;
              kbui_make(&id, 4, 77);
              EXPECT_EQ(0, client_cache_get_id("client1", &out));
              EXPECT_EQ(1, kbui_is_null(&out));
              // Set through an alias and read back through the canonical name: the id belongs to
              // the whole group, not to the one name used to set it.
              EXPECT_EQ(1, client_cache_set_id("c1", &id));
              EXPECT_EQ(1, client_cache_get_id("client1.test.lan", &out));
              EXPECT_EQ(0, memcmp(&id, &out, sizeof id));
              // The buffer still holds a good id from the call before, so this shows that a
              // failing call overwrites it with the null id and leaves no stale value.
              EXPECT_EQ(0, client_cache_get_id(nullptr, &out));  // no name: the null id all the same
              EXPECT_EQ(1, kbui_is_null(&out));
              EXPECT_EQ(1, client_cache_get_id("client1", &out));
              EXPECT_EQ(0, client_cache_get_id("beta", &out));
              EXPECT_EQ(1, kbui_is_null(&out));
              EXPECT_EQ(0, client_cache_set_id("beta", &id));
              EXPECT_EQ(0, client_cache_set_id(nullptr, &id));
              EXPECT_EQ(0, client_cache_get_id("c1", nullptr));

              // Modes 1 and 2: entries never expire, not even 100 years on.
              client_cache_set_mode(2);
              EXPECT_EQ(1, client_cache_add("client2.test.lan", nullptr));
              // The LL is needed: 100 * 366 * 86400 is 3162240000, more than a 32-bit int can
              // hold.
              g_now += 100LL * 366 * 86400;
              kb_time_cached_reset();
              EXPECT_EQ("client2.test.lan", client_canonical("client2.test.lan"));
              EXPECT_EQ("(none)", client_canonical("c1"));  // mode 0 entry expired
              client_cache_remove("client2.test.lan");
              EXPECT_EQ("(none)", client_canonical("client2.test.lan"));
              client_cache_clear();
              // Clearing the client cache also puts the mode back to 0, besides dropping the
              // entries.
              EXPECT_EQ(0, client_cache_get_mode());
              EXPECT_EQ(0, seam::client_table()->count);
            }));
}

// With reverse lookups allowed the local group takes the names of this
// host's interface addresses; an address without a name is reported.
TEST_F(HostCacheRootTest, LocalGroupTakesTheInterfaceNames) {
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0) GTEST_SKIP() << "ip is missing";
  TempDir dir;
  // Each step in the child returns its own number, so the status alone tells which one failed. The
  // error output is captured as well because the reports are part of what is tested.
  const testsupport::RunResult r = testsupport::capture_child([&] {
    if (!enter_hosts_namespace(dir, "10.9.8.1 node1-nic.test.lan node1-nic\n", CLONE_NEWNET)) return 3;
    if (system("ip link add veth0 type veth peer name veth1 && ip addr add 10.9.8.1/24 dev veth0 && "
               "ip addr add 10.9.8.2/24 dev veth1 && ip link set lo up && ip link set veth0 up && "
               "ip link set veth1 up") != 0)
      return 4;
    // The interfaces came up after the set-up had run, so a list of addresses read before that
    // would lack them.
    netif_cache_cleanup();
    if (kb_rdns_state_set("uncached") != nullptr) return 5;
    if (kb_is_local_host("node1") != 1) return 6;
    const dns_cache_entry *local = seam::dns_table()->local_group;
    // Compares pointers, not text: the interface's name and its address must both belong to the
    // very group that is kept as the local one.
    if (!local || dns_cache_find_head(seam::dns_table(), "node1-nic.test.lan") != local ||
        dns_cache_find_head(seam::dns_table(), "10.9.8.1") != local)
      return 7;
    kb_inet_cache_clear();
    const size_t before = lookups();
    if (kb_is_local_host("NODE1-NIC.test.lan") != 1 || kb_same_host("node1-nic.test.lan", "node1") != 1) return 8;
    if (lookups() != before) return 9;
    fflush(nullptr);
    // Markers split the error output into stretches, so each message can be tied to the question
    // that caused it.
    fprintf(stderr, "--ask--\n");
    if (kb_is_local_host("10.9.0.77") != 0) return 10;
    if (kb_rdns_state_set("banned") != nullptr) return 11;
    fprintf(stderr, "--banned--\n");
    if (kb_is_local_host("10.9.0.78") != 0) return 12;
    return 0;
  });
  ASSERT_EQ(0, r.status) << r.err;
  const size_t ask = r.err.find("--ask--"), banned = r.err.find("--banned--");
  ASSERT_NE(std::string::npos, banned);
  EXPECT_NE(std::string::npos, r.err.find("Unable to determine the name of address '10.9.0.77': ", ask)) << r.err;
  // Banned and no debugging: nothing is said.
  EXPECT_EQ(std::string::npos, r.err.find("10.9.0.78", banned)) << r.err;
  // 10.9.8.2 has no name: the walk goes on past it.
  EXPECT_EQ(std::string::npos, r.err.substr(0, ask).find("Failed")) << r.err;
}

TEST_F(HostCacheRootTest, DumpFormats) {
  TempDir dir;
  const testsupport::RunResult r = testsupport::capture_child([&] {
    if (!enter_hosts_namespace(dir)) return 3;
    // Different values for good and unknown names show up in the dump as 1800 and 600. The test
    // clock stands still, so the full time is still left when the dump is made.
    dns_ii_set_ttl(1800, 600);
    canonical("beta");
    canonical("nohost");
    client_cache_set_mode(2);
    const char *aliases[] = {"c2", nullptr};
    client_cache_add("client2.test.lan", aliases);
    client_cache_add("client1.test.lan", nullptr);
    // A removed client stays in the table as STATUS_DELETED. It is therefore still listed and
    // counted: client2.test.lan, its alias c2 and the deleted client1.test.lan give 3 clients.
    client_cache_remove("client1.test.lan");
    client_state_add("retired1", nullptr);
    kb_inet_cache_clear();
    fflush(nullptr);
    PrintDnsCache.store(1);
    PrintInactiveClients.store(1);
    // The flags are only requests; this question carries them out and sets them back to 0. Asking
    // for localhost needs no lookup, so the question adds no entry of its own to the dump.
    kb_is_local_host("localhost");
    return PrintDnsCache.load() == 0 && PrintInactiveClients.load() == 0 ? 0 : 4;
  });
  EXPECT_EQ(0, r.status) << r.err;
  // Entries go to standard output, sorted by name within each table, while headings and sizes go
  // to standard error. Entries that never expire show 2147483647, the largest 32-bit signed value.
  EXPECT_EQ(
      "DNS_II: hostname: 10.9.0.2, status: STATUS_OK, head: beta.test.lan, TTL: 1800 secs\n"
      "DNS_II: hostname: beta, status: STATUS_OK, head: beta.test.lan, TTL: 1800 secs\n"
      "DNS_II: hostname: beta.test.lan, status: STATUS_OK, head: beta.test.lan, TTL: 1800 secs\n"
      "DNS_II: hostname: nohost, status: STATUS_UNKNOWN_HOST, head: nohost, TTL: 600 secs\n"
      "CLIENT_CACHE: hostname: c2, status: STATUS_OK, head: client2.test.lan, TTL: 2147483647 secs\n"
      "CLIENT_CACHE: hostname: client1.test.lan, status: STATUS_DELETED, head: client1.test.lan, "
      "TTL: 2147483647 secs\n"
      "CLIENT_CACHE: hostname: client2.test.lan, status: STATUS_OK, head: client2.test.lan, TTL: "
      "2147483647 secs\n"
      "CLIENT_STATE: hostname: retired1, status: STATUS_OK, head: retired1, TTL: 2147483647 secs\n",
      r.out);
  EXPECT_EQ(
      "DNS (level I) cache:\n"
      "DNS (level II) cache:\n"
      "Size: 4 hosts:\n"
      "Clients cache:\n"
      "Size: 3 clients:\n"
      "Inactive Client's cache: (Clients in Retired or Decommissioned state)\n"
      "Size: 1 clients:\n",
      r.err);
}

// The debug commands arrive as a real command file and SIGUSR2; they are
// carried out at the next question.
TEST_F(HostCacheRootTest, DebugCommandsFlushAndPrint) {
  TempDir dir;
  const testsupport::RunResult r = testsupport::capture_child([&] {
    if (!enter_hosts_namespace(dir)) return 3;
    const std::string path = dir / "kbdbg.tmp";
    kb_debug_set_command_path(path.c_str());
    kb_debug_signal_install();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = kb_debug_signal_handler;
    kb_sigaction(SIGUSR2, &sa);
    // The file has to be written before the signal, because it holds the command the signal
    // announces. The raise call returns only after the handler has run, so the flag can be checked
    // on the next line.
    auto command = [&](const char *text) {
      write_file(path, text, 0600);
      raise(SIGUSR2);
    };

    if (canonical("beta") != "beta.test.lan") return 4;
    client_cache_add("client1.test.lan", nullptr);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    if (kb_getaddrinfo_cached("beta", nullptr, &hints, &list) != 0) return 5;
    kb_freeaddrinfo(list);

    command("FlushDnsCache\n");
    if (FlushDnsCache.load() != 1) return 6;
    if (seam::dns_table()->count == 0) return 7;  // nothing happens before a question
    // The question that triggers the flush. It concerns localhost, which needs no lookup, so the
    // tables are still empty when they are checked.
    kb_is_local_host("localhost");
    if (seam::dns_table()->count != 0 || seam::client_table()->count != 0) return 8;
    if (kb_getaddrinfo_cached("beta", nullptr, &hints, &list) == 0) return 9;
    if (FlushDnsCache.load() != 0) return 10;

    canonical("beta");
    client_state_add("retired1", nullptr);
    fflush(nullptr);
    fprintf(stderr, "--print--\n");
    command("PrintDnsCache\n");
    command("PrintInactiveClients\n");
    // Carries out both pending print commands. The dump is expected to show 3 hosts, the names of
    // beta alone, so printing comes before node1 is looked up and added.
    canonical("node1");
    return 0;
  });
  ASSERT_EQ(0, r.status) << r.err;
  const std::string err = r.err.substr(r.err.find("--print--"));
  EXPECT_NE(std::string::npos, err.find("DNS (level II) cache:\nSize: 3 hosts:\n")) << err;
  EXPECT_NE(std::string::npos, err.find("Inactive Client's cache: (Clients in Retired or "
                                        "Decommissioned state)\nSize: 1 clients:\n"))
      << err;
  EXPECT_NE(std::string::npos, r.out.find("DNS_II: hostname: beta, status: STATUS_OK, head: beta.test.lan")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CLIENT_STATE: hostname: retired1")) << r.out;
  // The level-I dump shows the forward entry of beta.
  EXPECT_NE(std::string::npos, r.out.find("hostname: beta.test.lan, address: 10.9.0.2")) << r.out;
}

TEST_F(HostCacheRootTest, FullHostTableKeepsTheLocalGroup) {
  EXPECT_EQ(0, in_namespace([] {
              seam::set_max_sizes(2048, 0);
              // Builds the local group first, so that the flood of names below has something it
              // must not push out.
              ASSERT_EQ(1, kb_is_local_host("node1-alias"));
              dns_cache_table *t = seam::dns_table();
              ASSERT_NE(nullptr, t->local_group);
              // Far more expired names than the table holds.
              for (int i = 0; i < 5000; i++) {
                const std::string n = "filler" + std::to_string(100000 + i);
                // Each name is distinct and already expired by one second. Adding must succeed all
                // the same, which means that a full table makes room instead of refusing.
                ASSERT_NE(nullptr, dns_cache_add_host(t, nullptr, n.c_str(), nullptr, STATUS_OK, g_now.load() - 1));
              }
              EXPECT_EQ(2048, t->capacity);
              EXPECT_LE(t->count, 2046);
              // The same group must still be found under its alias, not one rebuilt later. The
              // unchanged lookup count below confirms that it answers by itself.
              EXPECT_EQ(t->local_group, dns_cache_find_head(t, "node1-alias"));
              inet_cache_cleanup();
              const size_t before = lookups();
              EXPECT_EQ(1, kb_same_host("node1-alias", "10.9.0.1"));
              EXPECT_EQ(1, kb_is_local_host("NODE1-ALIAS"));
              EXPECT_EQ(before, lookups());
              seam::set_max_sizes(0, 0);
            }));
}

// Only names are asked: a group made by a question about a numeric address
// is headed by that address, so after a flush the head of node1's group
// would depend on which question came first.
TEST_F(HostCacheRootTest, ManyThreadsAskAndFlushAtOnce) {
  EXPECT_EQ(0, in_namespace([] {
              // Worker threads only count wrong answers here, and the checks are made once, after
              // all threads have been joined.
              std::atomic<int> wrong{0}, client_answers{0};
              std::atomic<bool> stop{false};
              std::vector<std::thread> threads;
              for (int t = 0; t < 6; t++)
                threads.emplace_back([&, t] {
                  for (int i = 0; i < 300; i++) {
                    if (kb_same_host("node1-alias", "node1") != 1) wrong++;
                    if (kb_same_host("beta", "node1") != 0) wrong++;
                    if (kb_is_local_host(t % 2 ? "node1-alias" : "Node1") != 1) wrong++;
                    if (kb_is_local_host("beta") != 0) wrong++;
                    if (canonical("BETA") != "beta.test.lan") wrong++;
                    if (canonical("nohost") != "(none)") wrong++;
                    // A flush may empty the client table between its registration
                    // and a question: a client answer is right or none.
                    const std::string client = client_canonical("client1");
                    if (client == "client1.test.lan")
                      client_answers++;
                    else if (client != "(none)")
                      wrong++;
                  }
                });
              std::thread flusher([&] {
                while (!stop.load()) {
                  // Only requests a flush; whichever thread asks the next question carries it out,
                  // in the middle of the others' work. Since a flush also empties the client
                  // table, client1 is registered again in each round.
                  FlushDnsCache.store(1);
                  dns_ii_remove("beta");
                  client_cache_add("client1.test.lan", nullptr);
                  std::this_thread::yield();
                }
              });
              client_cache_add("client1.test.lan", nullptr);
              for (std::thread &t : threads) t.join();
              // Set only after the askers are done, so that flushes keep coming for their whole
              // run.
              stop = true;
              flusher.join();
              EXPECT_EQ(0, wrong.load());
              EXPECT_GT(client_answers.load(), 0);
            }));
}

// A group first made by a question about a numeric address is headed by the
// address, one made by a question about the name by the canonical name: the
// head of beta's group changes with each flush and with who asks first. The
// two names of a pair must still come out the same host, whatever flush
// falls between their halves.
// A host-name table too small for two groups: each name's lookup evicts
// the other's group, every round of kb_same_host fails and the last one
// resolves with the lock held; the group found first is never used after
// the second lookup made room.
TEST_F(HostCacheRootTest, SameHostWhenEachLookupEvictsTheOther) {
  EXPECT_EQ(0, in_namespace([] {
              seam::set_max_sizes(8, 0);
              EXPECT_EQ("beta.test.lan", canonical("beta"));
              dns_cache_table *t = seam::dns_table();
              // Written straight into the table, after the first question has set it up, so that
              // it counts as full at eight entries from here on.
              t->capacity = 8;
              EXPECT_EQ(0, kb_same_host("beta", "client1"));
              EXPECT_EQ(1, kb_same_host("beta", "10.9.0.2"));
              // Right answers alone would not reveal damage from so many evictions, so the table's
              // own storage is checked as well.
              EXPECT_EQ(1, dns_cache_storage_sound(t));
              seam::set_max_sizes(0, 0);
            }));
}

TEST_F(HostCacheRootTest, SameHostHoldsWhileAnotherThreadFlushes) {
  EXPECT_EQ(0, in_namespace([] {
              std::atomic<int> wrong{0}, flushes{0};
              std::atomic<bool> stop{false};
              std::thread flusher([&] {
                while (!stop.load()) {
                  FlushDnsCache.store(1);
                  flushes++;
                  // The short pause lets groups form between two flushes; without it the questions
                  // would mostly meet empty tables.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
              });
              const struct {
                const char *a, *b;
                int want;
              } pairs[] = {{"beta", "10.9.0.2", 1},
                           {"10.9.0.2", "BETA.test.lan", 1},
                           {"beta.test.lan", "beta", 1},
                           {"10.9.0.2", "node1", 0},
                           {"client1", "10.9.0.3", 1}};
              std::vector<std::thread> askers;
              for (int t = 0; t < 4; t++)
                askers.emplace_back([&, t] {
                  // Goes on until both conditions are met: at least 3000 rounds per thread and at
                  // least 300 flush requests in total. A fast machine would otherwise finish
                  // before enough flushes had fallen in between.
                  for (int i = 0; i < 3000 || flushes.load() < 300; i++) {
                    // Questions about one name alone make groups of either head.
                    canonical(t % 2 ? "10.9.0.2" : "beta");
                    // Odd threads ask for beta by address and client1 by name, even threads the
                    // other way round, so that either kind of head can come first after a flush.
                    canonical(t % 2 ? "client1" : "10.9.0.3");
                    for (const auto &p : pairs)
                      if (kb_same_host(p.a, p.b) != p.want) wrong++;
                  }
                });
              for (std::thread &t : askers) t.join();
              stop = true;
              flusher.join();
              EXPECT_EQ(0, wrong.load());
            }));
}

TEST_F(HostCacheRootTest, SizeVariablesAreBoundedAndClamped) {
  EXPECT_EQ(0, in_namespace([] {
              // Values below the floor, negative ones and plain text give the floor, 131072 for
              // hosts and 1048576 for clients. Leading blanks and a plus sign are accepted and
              // trailing letters ignored, so " +300000x" gives 300000. Larger values stop at
              // 16777216, even when the digits would overflow.
              const struct {
                const char *dns, *clients;
                int32_t want_dns, want_clients;
              } cases[] = {
                  {"1000", "1000", 131072, 1048576},
                  {"200000", "2000000", 200000, 2000000},
                  {"abc", "-5", 131072, 1048576},
                  {" +300000x", "1048575", 300000, 1048576},
                  {"99999999999999999999", "16777217", 16777216, 16777216},
                  {nullptr, nullptr, 131072, 1048576},
              };
              // A table that is none of the module's own; it is expected to get the limit of the
              // clients, not that of the hosts.
              dns_cache_table other{};
              for (const auto &c : cases) {
                if (c.dns)
                  setenv("MAX_DNS_CACHE_SIZE", c.dns, 1);
                else
                  unsetenv("MAX_DNS_CACHE_SIZE");
                if (c.clients)
                  setenv("MAX_CLIENTS_CACHE_SIZE", c.clients, 1);
                else
                  unsetenv("MAX_CLIENTS_CACHE_SIZE");
                // The variables are read when the module is set up, so it must be torn down before
                // each case can take effect.
                host_cache_cleanup();
                dns_ii_remove("x");  // sets the module up again
                EXPECT_EQ(c.want_dns, dns_cache_max_size(seam::dns_table())) << (c.dns ? c.dns : "unset");
                EXPECT_EQ(c.want_clients, dns_cache_max_size(seam::client_table()))
                    << (c.clients ? c.clients : "unset");
                EXPECT_EQ(c.want_clients, dns_cache_max_size(seam::state_table()));
                EXPECT_EQ(c.want_clients, dns_cache_max_size(&other));
              }
            }));
}

// At exit the module's clean-up empties its tables under the lock before it
// frees the lock; the logging context's clean-up that runs later clears
// them again without a lock to take.
void exit_child(const std::string &dir_path) {
  TempDir *unused = nullptr;
  (void)unused;
  write_file(dir_path + "/hosts", kHosts);
  write_file(dir_path + "/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
  // Failures leave through _exit, which runs no exit handlers, so a failed set-up cannot be
  // mistaken for a result of the clean-up under test.
  if (!testsupport::enter_private_mounts(
          {{dir_path + "/hosts", "/etc/hosts"}, {dir_path + "/nsswitch.conf", "/etc/nsswitch.conf"}}, "node1"))
    _exit(10);
  host_identity_cleanup();
  inet_cache_cleanup();
  host_cache_cleanup();
  // Registered before the first question sets the module up. With handlers run in reverse order,
  // as atexit does, the module's own clean-up comes first and this one finds the tables already
  // empty and their storage gone.
  kb_atexit([] {
    const dns_cache_table *d = seam::dns_table(), *c = seam::client_table();
    if (d->count != 0 || d->entries || c->count != 0 || c->entries) _exit(11);
    dns_ii_clear();
    client_cache_clear();
    log_context_destroy(log_context_get());
  });
  if (canonical("beta") != "beta.test.lan") _exit(12);
  if (client_cache_add("client1.test.lan", nullptr) != 1) _exit(13);
  // Ends through exit rather than a plain return, since the exit handlers are what is being
  // tested. The tables hold entries at this point, so there is something to empty.
  exit(0);
}

TEST_F(HostCacheRootTest, ExitEmptiesTheTablesUnderTheirLock) {
  TempDir dir;
  const std::string path = dir.path();
  EXPECT_EXIT(exit_child(path), ::testing::ExitedWithCode(0), "");
}

TEST_F(HostCacheRootTest, LogContextDestroyEmptiesTheTables) {
  EXPECT_EQ(0, in_namespace([] {
              canonical("beta");
              client_cache_add("client1.test.lan", nullptr);
              ASSERT_GT(seam::dns_table()->count, 0);
              log_context_destroy(log_context_get());
              EXPECT_EQ(0, seam::dns_table()->count);
              EXPECT_EQ(0, seam::client_table()->count);
              // The tables must be usable again after the context is gone: the next question
              // simply resolves and caches beta anew.
              EXPECT_EQ("beta.test.lan", canonical("beta"));
            }));
}

}  // namespace
