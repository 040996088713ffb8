// Host-name and address-text operations: numeric texts both ways, the text
// tests, the name fallback, and name lookups (first address, canonical
// names, comparison, aliases) against a private hosts file inside a mount
// namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kbhostcache.h"
#include "kbaddrtext.h"
#include "kbresolver.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "testsupport.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// Checks conversions between address text and socket addresses, text tests on host names, and
// lookups through the resolver. Most tests walk a table of inputs and expected results and need no
// hosts file of their own. The lookup test forks a child that mounts a private hosts file over
// /etc/hosts, runs its body there and hands failures back as an exit status. The reverse-lookup
// policy outlasts a single call: the fallback test requires it to be banned, and the lookup test
// lifts the ban inside its child, so the parent keeps the policy it had.
sockaddr *sa(sockaddr_storage &ss) { return reinterpret_cast<sockaddr *>(&ss); }

TEST(HostnameTest, NumericTextsBothWays) {
  struct Case {
    const char *text;
    int family;
    const char *back;
  } cases[] = {
      {"10.1.2.3", AF_INET, "10.1.2.3"},
      {"::ffff:10.1.2.3", AF_INET6, "10.1.2.3"},
      {"::FFFF:10.1.2.3", AF_INET6, "10.1.2.3"},
      {"fe80::1", AF_INET6, "fe80::0:0:0:1"},
      {"fe80::a:b:c:d", AF_INET6, "fe80::a:b:c:d"},
      {"fd00::7", AF_INET6, "fd00::7"},
      {"::1", AF_INET6, "::1"},
      {"::ffff:1:2:3", AF_INET6, "::ffff:1:2:3"},  // not mapped, no '.': kept
  };
  for (const Case &c : cases) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    // A non-zero marker catches a successful call that changes errno, even one that merely clears
    // it.
    errno = 1234;
    ASSERT_EQ(0, kb_sockaddr_pton(c.text, sa(ss))) << c.text;
    EXPECT_EQ(1234, errno) << c.text;  // kept on success
    EXPECT_EQ(c.family, ss.ss_family) << c.text;
    EXPECT_EQ(0, kb_sockaddr_get_port(sa(ss))) << c.text;
    char buf[INET6_ADDRSTRLEN];
    errno = 4321;
    EXPECT_STREQ(c.back, kb_sockaddr_ntop(sa(ss), buf, sizeof buf)) << c.text;
    EXPECT_EQ(4321, errno) << c.text;
  }

  struct Bad {
    const char *text;
    // True where the exact error is fixed: EINVAL in errno and KB_EINVAL in the library status.
    // For the other texts some non-zero errno is enough.
    bool einval;
  } bad[] = {{"abc", true},        {"", true},          {nullptr, true},
             {"1.2.3.999", false}, {"fe80::zz", false}, {"host.example", false}};
  for (const Bad &b : bad) {
    sockaddr_storage ss;
    // Resets the library status, so that the KB_EINVAL expected below must come from this row and
    // not from the one before it.
    kb_set_error(0, KB_ERR_ERRNO);
    errno = 0;
    EXPECT_EQ(-1, kb_sockaddr_pton(b.text, sa(ss))) << (b.text ? b.text : "NULL");
    EXPECT_NE(0, errno) << (b.text ? b.text : "NULL");
    if (b.einval) {
      EXPECT_EQ(EINVAL, errno);
      EXPECT_EQ(KB_EINVAL, kb_get_error());
    }
    EXPECT_EQ(0, kb_is_addr_text(b.text)) << (b.text ? b.text : "NULL");
  }
  EXPECT_EQ(1, kb_is_addr_text("192.168.0.1"));
  EXPECT_EQ(1, kb_is_addr_text("2001:db8::1"));

  sockaddr_storage un;
  memset(&un, 0, sizeof un);
  ASSERT_EQ(0, kb_sockaddr_set_unix(sa(un), "/tmp/s"));
  char buf[64];
  errno = 0;
  // A Unix-domain address has no numeric text, so the conversion must return null and leave both
  // errno and the library status set.
  EXPECT_EQ(nullptr, kb_sockaddr_ntop(sa(un), buf, sizeof buf));
  EXPECT_NE(0, errno);
  EXPECT_NE(0, kb_get_error());
}

TEST(HostnameTest, TextTests) {
  struct Loop {
    const char *name;
    // Names match as a whole and without regard to case. A final dot ("localhost.") or a mere
    // beginning ("local") does not count, and neither does the address 127.0.0.1.
    int want;
  } loops[] = {{"localhost", 1},
               {"LocalHost", 1},
               {"localhost6", 1},
               {"loopback", 1},
               {"localhost.localdomain", 1},
               {"localhost6.localdomain6", 1},
               {"ip6-localhost", 1},
               {"IP6-LOOPBACK", 1},
               {"localhost.", 0},
               {"local", 0},
               {"127.0.0.1", 0},
               {"", 0},
               {nullptr, 0}};
  for (const Loop &l : loops) EXPECT_EQ(l.want, kb_is_loopback_name(l.name)) << (l.name ? l.name : "NULL");

  struct V6 {
    const char *text;
    int want;
  } v6s[] = {{"::1", 1},  {"fe80::1", 1}, {"::ffff:1.2.3.4", 1}, {"2001:db8::", 1}, {"1.2.3.4", 0}, {"fe80::1:/tmp", 0},
             {"x::1", 0}, {"", 0},        {nullptr, 0}};
  // With 0 as second argument the answer rests on the form of the text. The whole text must be an
  // address, so fe80::1:/tmp fails here although its beginning passes the prefix test below.
  for (const V6 &v : v6s) EXPECT_EQ(v.want, kb_is_ipv6_text(v.text, 0)) << (v.text ? v.text : "NULL");

  struct Prefix {
    const char *text;
    // Length of the IPv6 address in front of the path, or 0 if none leads the text. For
    // fd00::7:/data/set:one, cutting at the last colon leaves fd00::7:/data/set, which is no
    // address; cutting again leaves fd00::7, so the result is 7.
    int want;
  } prefixes[] = {
      {"fe80::1:/tmp/x", 7},
      {"fd00::7:/data/set:one", 7},  // colons inside the path are cut away one by one
      {"2001:db8::1_/backup", 11},   // '_' separates before ':' is tried
      {"::1:/x", 3},
      {"host:/tmp/x", 0},  // a single colon
      {"10.0.0.1:/tmp", 0},
      {"/no/colon", 0},
      {"C:\\dir", 0},  // a drive letter is not an address
      {"fd00::7:C:\\dir", 7},
      {"a:b:c", 0},
      {"", 0},
  };
  for (const Prefix &p : prefixes) EXPECT_EQ(p.want, kb_ipv6_prefix_len(p.text)) << p.text;
}

TEST(HostnameTest, CompareWithoutLookup) {
  // Equal texts (or the same pointer) never reach the resolver; these names
  // do not exist.
  const char *name = "no-such-host.invalid";
  EXPECT_EQ(0, kb_host_cmp(name, name));
  EXPECT_EQ(0, kb_host_cmp("No-Such-Host.INVALID", "no-such-host.invalid"));
  // One null name counts as a different host, while two null names compare equal.
  EXPECT_EQ(-1, kb_host_cmp(nullptr, name));
  EXPECT_EQ(0, kb_host_cmp(nullptr, nullptr));
  EXPECT_EQ(0, kb_host_is_resolvable(nullptr));
}

// Name functions for the fallback.
int name_ok(const char *addr, char *name, size_t size) {
  // Builds the name from the text it is handed, so the result shows that the fallback called this
  // function and that it passed the numeric address.
  kb_strlcpy(name, (std::string("name-of-") + addr).c_str(), size);
  return 0;
}
// Reports success without touching the buffer. The table below expects the same outcome as for a
// function that fails.
int name_empty(const char *, char *, size_t) { return 0; }
int name_fails(const char *, char *, size_t) { return 1; }

TEST(HostnameTest, NameFallbackWhileReverseDnsIsBanned) {
  // The rows below rely on the ban: with reverse lookups allowed, a name from the resolver could
  // take the place of the callback's.
  ASSERT_EQ(KB_RDNS_BANNED, kb_rdns_state_get());
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  ASSERT_EQ(0, kb_sockaddr_pton("10.7.7.7", sa(ss)));
  kb_sockaddr_set_port(sa(ss), htons(22));
  struct Case {
    kb_name_fn fn;
    // Decides the return code when no name is found: EAI_NONAME if set, 0 if not. The host buffer
    // receives the numeric address in both cases.
    int strict;
    int rc;
    const char *host;
  } cases[] = {
      {name_ok, 1, 0, "name-of-10.7.7.7"}, {name_ok, 0, 0, "name-of-10.7.7.7"},
      {name_empty, 0, 0, "10.7.7.7"},      {name_empty, 1, EAI_NONAME, "10.7.7.7"},
      {name_fails, 0, 0, "10.7.7.7"},      {name_fails, 1, EAI_NONAME, "10.7.7.7"},
      {nullptr, 0, 0, "10.7.7.7"},         {nullptr, 1, EAI_NONAME, "10.7.7.7"},
  };
  for (const Case &c : cases) {
    char host[64] = "", serv[16] = "";
    EXPECT_EQ(c.rc, kb_getnameinfo_fallback(sa(ss), sizeof(sockaddr_in), host, sizeof host, serv, sizeof serv,
                                            NI_NAMEREQD, c.fn, c.strict));
    EXPECT_STREQ(c.host, host);
    EXPECT_STREQ("22", serv);  // numeric service
  }
  // The name is cut to the caller's buffer.
  char tiny[12] = "";
  EXPECT_EQ(0, kb_getnameinfo_fallback(sa(ss), sizeof(sockaddr_in), tiny, sizeof tiny, nullptr, 0, 0, name_ok, 1));
  EXPECT_STREQ("name-of-10.", tiny);
}

// ---- Lookups against a private hosts file ---------------------------------------

const char kHosts[] =
    "127.0.0.1 localhost\n"
    "::1 localhost6\n"
    "10.9.0.1 alpha.test.lan alpha alpha-alias\n"
    "10.9.0.2 beta.test.lan beta\n"
    "10.9.0.1 alpha2.test.lan\n"
    "fd00::7 gamma6.test.lan gamma6\n"
    "2002:a09::1 sixto4.test.lan sixto4\n"
    "2002:a09::2 mixed.test.lan mixed\n"
    "10.9.0.3 mixed.test.lan mixed\n"
    "10.9.0.4 plain.test.lan\n";

// Runs body in a forked child inside private mount and UTS namespaces with
// the hosts file over /etc/hosts and lookups restricted to files; returns
// the child's exit status (0 when body recorded no failure).
int run_in_hosts_namespace(const std::string &hosts, const std::function<void()> &body) {
  // The directory object lives until the child's status is back, so the files exist for as long as
  // the child has them mounted.
  TempDir dir;
  write_file(dir / "hosts", hosts);
  write_file(dir / "nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
  return testsupport::run_in_child([&] {
    // Status 3 tells a failed set-up from a failed expectation (1), and body never runs against
    // the machine's own hosts file.
    if (!testsupport::enter_private_mounts(
            {{dir / "hosts", "/etc/hosts"}, {dir / "nsswitch.conf", "/etc/nsswitch.conf"}}, "hostnametest"))
      return 3;
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

TEST(HostnameRootTest, NamesAgainstHostsFile) {
  SKIP_UNLESS_ROOT();
  const int status = run_in_hosts_namespace(kHosts, [] {
    char buf[256];
    struct First {
      const char *host;
      const char *addr;
    } firsts[] = {{"alpha", "10.9.0.1"},
                  {"beta.test.lan", "10.9.0.2"},
                  {"gamma6", "fd00::7"},
                  {"mixed", "10.9.0.3"},  // its 6to4 address is skipped
                  {"sixto4", ""}};        // only 6to4 addresses: empty text
    for (const First &f : firsts) {
      // Filling the buffer leaves no stray terminator in it, so even the empty result for sixto4
      // has to be written by the call.
      memset(buf, 'x', sizeof buf);
      EXPECT_EQ(buf, kb_host_first_addr(f.host, buf, sizeof buf)) << f.host;
      EXPECT_STREQ(f.addr, buf) << f.host;
    }
    errno = 0;
    // An unknown name returns null but is still copied into the buffer. That differs from sixto4,
    // which is found and gives the buffer with empty text.
    EXPECT_EQ(nullptr, kb_host_first_addr("nohost", buf, sizeof buf));
    EXPECT_STREQ("nohost", buf);
    EXPECT_NE(0, errno);

    struct Canon {
      const char *host, *canon;
    } canons[] = {{"alpha", "alpha.test.lan"},
                  {"ALPHA-ALIAS", "alpha.test.lan"},
                  {"gamma6", "gamma6.test.lan"},
                  {"nohost", "nohost"}};
    for (const Canon &c : canons) EXPECT_STREQ(c.canon, kb_host_canonical_name(c.host, buf, sizeof buf)) << c.host;
    char small[6];
    EXPECT_STREQ("alpha", kb_host_canonical_name("alpha-alias", small, sizeof small));

    EXPECT_EQ(1, kb_host_is_resolvable("beta"));
    // A stale errno shows that the call clears it: a name that cannot be resolved is an answer
    // here, not an error.
    errno = 5;
    EXPECT_EQ(0, kb_host_is_resolvable("nohost2"));
    EXPECT_EQ(0, kb_get_error());
    EXPECT_EQ(0, errno);

    struct Cmp {
      const char *a, *b;
      int want;
    } cmps[] = {{"alpha", "alpha.test.lan", 0},
                {"alpha-alias", "ALPHA", 0},
                {"alpha", "beta", -1},
                // Same address, different canonical names: different hosts.
                {"alpha2.test.lan", "alpha", -1},
                {"alpha", "nohost", -1},
                {"nohost", "alpha", -1}};
    for (const Cmp &c : cmps) EXPECT_EQ(c.want, kb_host_cmp(c.a, c.b)) << c.a << " vs " << c.b;

    char **aliases = nullptr;
    // The count and the null-ended array leave out the canonical name alpha.test.lan. The caller
    // releases the array with strarray_free.
    ASSERT_EQ(2, kb_gethostaliases("alpha", &aliases));
    ASSERT_NE(nullptr, aliases);
    EXPECT_STREQ("alpha", aliases[0]);
    EXPECT_STREQ("alpha-alias", aliases[1]);
    EXPECT_EQ(nullptr, aliases[2]);
    strarray_free(aliases);
    // A bogus non-null pointer proves that the call sets the output itself: an allocated empty
    // list when the host has no aliases, null when the lookup fails.
    aliases = reinterpret_cast<char **>(0x1);
    EXPECT_EQ(0, kb_gethostaliases("plain.test.lan", &aliases));
    ASSERT_NE(nullptr, aliases);
    EXPECT_EQ(nullptr, aliases[0]);
    strarray_free(aliases);
    aliases = reinterpret_cast<char **>(0x1);
    EXPECT_EQ(-1, kb_gethostaliases("nohost", &aliases));
    EXPECT_EQ(nullptr, aliases);
    EXPECT_EQ(kb_eai_to_status(EAI_NONAME), kb_get_error());

    // Name tests of IPv6 texts need reverse lookups, which the default
    // policy bans.
    EXPECT_EQ(0, kb_is_ipv6_text("fd00::7", 1));
    ASSERT_EQ(nullptr, kb_rdns_state_set("uncached"));
    EXPECT_EQ(1, kb_is_ipv6_text("fd00::7", 1));
    EXPECT_EQ(0, kb_is_ipv6_text("fd00::8", 1));
    EXPECT_EQ(0, kb_is_ipv6_text("10.9.0.1", 1));

    // With reverse lookups allowed the fallback takes the resolver's name.
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    ASSERT_EQ(0, kb_sockaddr_pton("10.9.0.2", sa(ss)));
    // A null callback with strict set gave EAI_NONAME under the ban. The call now succeeds, so the
    // name must come from the hosts file.
    EXPECT_EQ(
        0, kb_getnameinfo_fallback(sa(ss), sizeof(sockaddr_in), buf, sizeof buf, nullptr, 0, NI_NAMEREQD, nullptr, 1));
    EXPECT_STREQ("beta.test.lan", buf);
  });
  EXPECT_EQ(0, status);
}

}  // namespace
