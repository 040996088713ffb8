// The cluster layer and its flavours: the map-file and attribute readers,
// host matching, the path list without a cluster, detection and the
// NO_CLU_QUERY switch, and (as root, in private mount and UTS namespaces)
// Serviceguard and WK nodes built from stand-in cmviewcl and wkmap commands,
// real tmpfs mounts, a private hosts file and the WK cache file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kbcluster.h"
#include "kbenv.h"
#include "kbhostnames.h"
#include "kbsocket.h"
#include "liblocal/host/cluster_flavour.h"
#include "testsupport.h"

namespace {

// A child scenario's status, without printing the scenario's code.
#define EXPECT_CHILD_OK(expr)         \
  do {                                \
    const int child_status_ = (expr); \
    EXPECT_EQ(0, child_status_);      \
  } while (0)

using testsupport::TempDir;
using testsupport::write_file;

// Feeds text to get_line and returns the lines it gives (NULL ends).
std::vector<std::string> read_lines(const std::string &text, int size = 1024) {
  // The cast is needed because fmemopen takes a writable pointer; with mode "r" the text is not
  // written to.
  FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  std::vector<std::string> lines;
  std::vector<char> buf(static_cast<size_t>(size));
  while (get_line(fp, buf.data(), size) != nullptr) lines.emplace_back(buf.data());
  fclose(fp);
  return lines;
}

TEST(ClusterMapFileTest, LineReader) {
  // Pieces of a single character are dropped: the blank line and the final "z" without a newline
  // vanish, while "q\n" with its two characters stays.
  EXPECT_EQ((std::vector<std::string>{"a:b:/c\n", "q\n", "x:y:/z\n"}), read_lines("a:b:/c\n\nq\nx:y:/z\nz"));
  // The cut at '#' takes the newline along with the comment, so the first line comes back without
  // one.
  EXPECT_EQ((std::vector<std::string>{"pkg:1.2.3.4:", " /d"}), read_lines("pkg:1.2.3.4:# note\n /d# x\n"));
  // A backslash-newline joins the next line.
  EXPECT_EQ((std::vector<std::string>{"pkg1:10.1.2.3:/data1\n"}), read_lines("pkg1:10.1.2.3:\\\n/data1\n"));
  // An overlong line is cut at 1023 bytes and its rest is not a new line.
  std::string longline = "p:a:/" + std::string(1095, 'x') + "\nnext:b:/n\n";
  std::vector<std::string> got = read_lines(longline);
  ASSERT_EQ(2u, got.size());
  // The long line has 1100 characters before its newline. The buffer of 1024 bytes leaves 1023 of
  // them beside the terminator.
  EXPECT_EQ(1023u, got[0].size());
  EXPECT_EQ("next:b:/n\n", got[1]);
  EXPECT_TRUE(read_lines("").empty());
  EXPECT_TRUE(read_lines("\n\nz").empty());  // only dropped pieces
}

// A keyword must begin a word: it is found after "x=1; " or a tab, but not inside
// XQDX_CLUSTER_DELIMITER. An unquoted value ends at a blank or a semicolon, while quotes are
// removed and keep blanks and '#' inside the value. A keyword with nothing after it is found with
// an empty value, which differs from the null for not found.
TEST(ClusterMapFileTest, KeywordValues) {
  struct Case {
    const char *key, *line, *value;  // value NULL: not found
  } cases[] = {
      {"QDX_CLUSTER_DELIMITER=", "QDX_CLUSTER_DELIMITER=|\n", "|"},
      {"QDX_CLUSTER_DELIMITER=", "x=1; QDX_CLUSTER_DELIMITER=\"a b\";", "a b"},
      {"QDX_CLUSTER_DELIMITER=", "\tQDX_CLUSTER_DELIMITER='#x'\n", "#x"},
      {"QDX_CLUSTER_DELIMITER=", "QDX_CLUSTER_DELIMITER=ab cd", "ab"},
      {"QDX_CLUSTER_DELIMITER=", "QDX_CLUSTER_DELIMITER=", ""},
      {"QDX_CLUSTER_DELIMITER=", "XQDX_CLUSTER_DELIMITER=|", nullptr},
      {"NAME ", "NAME    value;rest", "value"},
      {"NAME[", "NAME[3]=v", "v"},
      {"NAMEx", "NAMEx y", nullptr},
  };
  for (const Case &c : cases) {
    char value[4096];
    const char *rest = nullptr;
    char *got = find_keyword_value(c.key, c.line, value, nullptr, &rest, nullptr);
    if (c.value == nullptr) {
      EXPECT_EQ(nullptr, got) << c.line;
    } else {
      ASSERT_NE(nullptr, got) << c.line;
      EXPECT_STREQ(c.value, value) << c.line;
    }
  }
  char value[4096];
  // Starts at -1 so that the 12 below must have been written by the call, which parses it from
  // between the brackets.
  int index = -1;
  find_keyword_value("NAME[", "NAME[12]=v", value, nullptr, nullptr, &index);
  EXPECT_EQ(12, index);
}

TEST(ClusterMapFileTest, DataLines) {
  struct Case {
    const char *line;
    char delim;
    bool ok;
    const char *pkg, *addr;
    std::vector<std::string> paths;
  } cases[] = {
      {"pkg1:10.1.2.3:/data1:/data2\n", ':', true, "pkg1", "10.1.2.3", {"/data1", "/data2"}},
      {"pkg1|[fe80::1]|/data1", '|', true, "pkg1", "fe80::1", {"/data1"}},
      {"pkg1:[fe80::1]:/d1::/d2:", ':', true, "pkg1", "fe80::1", {"/d1", "/d2"}},
      {" p : a : /x", ':', true, " p ", " a ", {" /x"}},  // nothing trimmed
      {"pkg1:10.1.2.3:", ':', true, "pkg1", "10.1.2.3", {}},
      {":10.1.2.3:/d", ':', false, "", "", {}},
      {"pkg1:[fe80::1:/d", ':', false, "", "", {}},
      {"pkg1:10.1.2.3", ':', false, "", "", {}},
      {"pkg1::/d", ':', false, "", "", {}},
      {"pkg1:[]:/d", ':', false, "", "", {}},
      {"no delimiter here", ':', false, "", "", {}},
  };
  for (const Case &c : cases) {
    sg_map_line out;
    ASSERT_EQ(c.ok, sg_split_map_line(c.line, c.delim, &out)) << c.line;
    // For a refused line the contents of out are not part of the contract, so nothing more is
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(c.pkg, out.pkgname) << c.line;
    EXPECT_EQ(c.addr, out.address) << c.line;
    EXPECT_EQ(c.paths, out.paths) << c.line;
  }
}

// Reads every value of one attribute line.
std::vector<std::string> attr_values(std::string line, std::string *name) {
  // The parameter is taken by value, which gives the parsers a writable text of their own. pos is
  // moved along by each call, so the name must be read before the values.
  char *pos = line.data();
  *name = get_attr_name(&pos);
  std::vector<std::string> values;
  // get_attr_val is not told the size of its buffer, so the buffer must be large enough for any
  // value in these tests.
  std::vector<char> value(12288);
  // The bound ends the test even if a read fails to move pos forward.
  for (int i = 0; i < 8; i++) {
    get_attr_val(&pos, value.data());
    values.emplace_back(value.data());
    // The character at which a read stops tells whether more follows: a semicolon or the end of
    // the text closes the list.
    if (*pos == ';' || *pos == '\0') break;
  }
  return values;
}

// Quotes keep a comma inside a value, so "b,c" is one item. A value that no semicolon ends reads
// as empty, as does everything on a line without a colon. An empty item in front of a comma is
// kept, which gives "" and then "/x".
TEST(ClusterWkTest, AttributeLines) {
  std::string name;
  EXPECT_EQ((std::vector<std::string>{"/a", "b,c", "/d"}), attr_values("owned paths: /a, \"b,c\",   /d;", &name));
  EXPECT_EQ("owned paths", name);
  EXPECT_EQ((std::vector<std::string>{"QDX_WK_TYPE"}), attr_values("clu_type:   QDX_WK_TYPE;", &name));
  EXPECT_EQ((std::vector<std::string>{""}), attr_values("hostname: no-semicolon", &name));
  EXPECT_EQ((std::vector<std::string>{""}), attr_values("no colon at all;", &name));
  EXPECT_EQ("", name);
  EXPECT_EQ((std::vector<std::string>{"", "/x"}), attr_values("owned paths: , /x;", &name));
}

TEST(ClusterWkTest, LineReaderAndLineSize) {
  std::string text = "first\n\nsecond line without end";
  FILE *fp = fmemopen(text.data(), text.size(), "r");
  // Eight bytes hold seven characters and the terminator, so the last line arrives as "second ",
  // "line wi", "thout e" and "nd".
  char buf[8];
  std::vector<std::string> pieces;
  // Length of the piece read. An empty line gives 0, and a negative value marks the end, which is
  // why the loop tests for >= 0.
  int n;
  while ((n = wkmap_read_line(fp, buf, sizeof buf)) >= 0) pieces.emplace_back(buf, static_cast<size_t>(n));
  fclose(fp);
  EXPECT_EQ((std::vector<std::string>{"first", "", "second ", "line wi", "thout e", "nd"}), pieces);

  testsupport::ScopedEnv env("QDX_WKMAP_LINE_SIZE");
  env.set("QDX_WKMAP_LINE_SIZE", nullptr);
  EXPECT_EQ(4096, wkmap_line_size());
  struct Case {
    const char *value;
    // The accepted range runs from 4096 to 1 << 20. Too small, negative, overflowing and
    // non-numeric values fall back to 4096, 8192 is taken as it is, and 5000000 is lowered to
    // 1048576.
    int size;
  } cases[] = {{"100", 4096},       {"-8192", 4096}, {"8192", 8192}, {"abc", 4096}, {"99999999999999999999", 4096},
               {"5000000", 1 << 20}};
  for (const Case &c : cases) {
    kb_setenv("QDX_WKMAP_LINE_SIZE", c.value, 0);
    EXPECT_EQ(c.size, wkmap_line_size()) << c.value;
  }
}

// A name without a domain matches a full name with the same first label, whatever the case. Two
// full names must agree as a whole, so alpha.one and alpha.two differ, and "alp" is no match for
// alpha.site because it is only part of the label. Empty and null names match nothing here.
TEST(ClusterTest, HostsMatch) {
  struct Case {
    const char *a, *b;
    int match;
  } cases[] = {
      {"alpha", "ALPHA.site.example", 1},
      {"Alpha.Site", "alpha", 1},
      {"alpha.one", "alpha.two", 0},
      {"alpha", "beta", 0},
      {"", "alpha", 0},
      {"alpha", nullptr, 0},
      {"a.b", "A.B", 1},
      {"alp", "alpha.site", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.match, clu_hosts_match(c.a, c.b, nullptr)) << c.a;
  const char *same = "x";
  EXPECT_EQ(1, clu_hosts_match(same, same, nullptr));
  // The texts alone gave 0 for this pair above, so the 1 comes from the comparison function.
  EXPECT_EQ(1, clu_hosts_match("alpha.one", "alpha.two", [](const char *, const char *) { return 1; }));
}

// Runs body in a child with NO_CLU_QUERY set as given (NULL: unset).
int in_child_with_switch(const char *value, const std::function<void()> &body) {
  // The environment and the detected cluster type belong to the process. A child per scenario
  // starts from a known state and leaves the parent's untouched.
  return testsupport::run_in_child([&] {
    if (value)
      setenv("NO_CLU_QUERY", value, 1);
    else
      unsetenv("NO_CLU_QUERY");
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

// Standard output of /bin/sh -c script started through the layer's starter.
std::string child_output(const char *script) {
  // The array must end with a null pointer, since no count is passed.
  const char *const argv[] = {"/bin/sh", "-c", script, nullptr};
  int pid = -1;
  FILE *fp = cluster_command_open(argv, nullptr, true, &pid);
  if (fp == nullptr) return "(not started)";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, fp)) out += buf;
  // The output has been read to its end before this call. Both the stream and the process id from
  // the open call are needed to finish.
  cluster_command_close(fp, pid);
  return out;
}

TEST(ClusterTest, PathListWithoutCluster) {
  EXPECT_CHILD_OK(in_child_with_switch("true", [] {
    char local[256];
    kb_getlocalhost(local, sizeof local);
    clu_pathl_addpath("/a");
    clu_pathl_addpath("/b");
    // A null path adds no entry: the list read back below holds /a, /b and /c, in the order they
    // were added.
    clu_pathl_addpath(nullptr);
    clu_pathl_addpath("/c");
    EXPECT_EQ(1, clu_is_pathl_created());
    clu_pathl_addvirthosts();  // nothing without a cluster
    clu_pathl_finalize();
    EXPECT_EQ(0, Clu_cluster_type.load());
    char **paths = nullptr;
    // The result is a null-ended array. The caller frees each string and then the array, as done
    // below. A host that owns nothing gives a null pointer instead of an empty array.
    clu_pathl_getmounts(local, &paths);
    ASSERT_NE(nullptr, paths);
    EXPECT_STREQ("/a", paths[0]);
    EXPECT_STREQ("/b", paths[1]);
    EXPECT_STREQ("/c", paths[2]);
    EXPECT_EQ(nullptr, paths[3]);
    for (char **p = paths; *p; p++) free(*p);
    free(paths);
    clu_pathl_getmounts("nobody-owns.invalid", &paths);
    EXPECT_EQ(nullptr, paths);

    // Walking and rewriting the hosts.
    char host[256];
    // Position of the walk between calls. A walk has to begin with index 0 and go up by one, so
    // asking for index 1 first gives 0.
    clu_pathl_node *cursor = nullptr;
    EXPECT_EQ(0, pathlist_get_hostname(1, host, &cursor));  // bad counting
    pathlist_add_a_clushost("/b", "vhost-b");
    // The callback returns an allocated new name, or null to leave a host as it is. Only the entry
    // for /b was given vhost-b, so only the middle host changes.
    clu_pathl_normalize(
        [](const char *h) -> char * { return strcmp(h, "vhost-b") == 0 ? strdup("VHOST-B") : nullptr; });
    std::vector<std::string> hosts;
    for (int i = 0; pathlist_get_hostname(i, host, &cursor); i++) hosts.emplace_back(host);
    EXPECT_EQ((std::vector<std::string>{local, "VHOST-B", local}), hosts);

    EXPECT_STREQ(local, clu_pathl_gethost("/anything", host, sizeof host));
    EXPECT_STREQ(local, clu_pathl_gethost(nullptr, host, sizeof host));
    // The marker shows which calls leave the buffer alone. The first two do, while the
    // SM_STANDALONE call writes the local host name.
    strcpy(host, "unchanged");
    EXPECT_STREQ("unchanged", clus_get_service_hostname(nullptr, "/a", 3, nullptr, host, sizeof host));
    EXPECT_STREQ("unchanged",
                 clus_get_service_hostname("no-such-host.invalid", "/a", SM_CLUSTER, nullptr, host, sizeof host));
    EXPECT_STREQ(local, clus_get_service_hostname(nullptr, "/a", SM_STANDALONE, nullptr, host, sizeof host));
    clu_pathl_free();
    EXPECT_EQ(0, clu_is_pathl_created());

    // Without a cluster, the queries below must answer with 0 or null rather than fail, even after
    // the path list has been freed.
    EXPECT_EQ(0, clu_is_localvirthost("anything"));
    EXPECT_EQ(nullptr, clu_get_local_vhost_list(1));
    EXPECT_EQ(nullptr, clu_dflt_name());
    EXPECT_EQ(0, clu_has_cfs());
    EXPECT_EQ(0, clu_build_cache());
    void *cursor2 = nullptr;
    EXPECT_EQ(nullptr, clu_get_vhost_mntent(&cursor2));
    EXPECT_STREQ("true", getenv("NO_CLU_QUERY"));  // kept as it was
  }));
}

TEST(ClusterTest, ClusterModeAndOsVersion) {
  TempDir dir;
  write_file(dir / "app.clustersvr", "");
  const std::string d = dir.path() + "/";
  EXPECT_CHILD_OK(in_child_with_switch("TRUE", [&] {
    // The order of these three calls matters. A null directory asks for an earlier answer, and
    // there is none yet. The second call finds app.clustersvr in the directory, and from then on
    // the remembered 1 holds even for another program and a directory that does not exist.
    EXPECT_EQ(0, clu_is_cluster_mode("app", nullptr));  // not cached
    EXPECT_EQ(1, clu_is_cluster_mode("app", d.c_str()));
    EXPECT_EQ(1, clu_is_cluster_mode("other", "/nonexistent/"));  // first answer stays
    EXPECT_EQ(0, clu_path_owner_ignore(0));                       // no program directory known
    EXPECT_GE(os_vers_major_num(), 1);
  }));
}

TEST(ClusterTest, DetectionSetsSwitchForChildren) {
  // This machine has neither /usr/sbin/wkmap nor a Serviceguard set-up.
  EXPECT_CHILD_OK(in_child_with_switch(nullptr, [] {
    // Detection is lazy: the type stays unknown until the first query, here clu_is_localvirthost,
    // settles it as 0 and sets NO_CLU_QUERY.
    EXPECT_EQ(CLU_TYPE_UNKNOWN, Clu_cluster_type.load());
    EXPECT_EQ(0, clu_is_localvirthost("anything"));
    EXPECT_EQ(0, Clu_cluster_type.load());
    EXPECT_STREQ("TRUE", kb_getenv("NO_CLU_QUERY"));
    // Reads the variable in a real child process, which shows that it was exported and not merely
    // remembered inside the library.
    EXPECT_EQ("TRUE\n", child_output("echo $NO_CLU_QUERY"));
  }));
  // A value that was set beforehand is kept when detection finds no cluster; it is not replaced by
  // TRUE.
  EXPECT_CHILD_OK(in_child_with_switch("no", [] {
    clu_init();
    EXPECT_EQ(0, Clu_cluster_type.load());
    EXPECT_STREQ("no", kb_getenv("NO_CLU_QUERY"));
  }));
}

// ---- Root scenarios ----------------------------------------------------------------------

constexpr const char *kHosts =
    "127.0.0.1 localhost\n"
    "10.1.2.3 vh1.site vh1\n"
    "10.1.2.4 vh2.site vh2\n"
    "10.9.0.1 vh1.test vhone\n"
    "10.9.0.2 vh2.test\n"
    "10.9.0.3 vh2.test\n"
    "10.9.0.10 node1.test\n"
    "10.9.0.11 node2.test\n"
    "10.9.0.20 wkclu\n";

// Holds the configuration files and the list of mounts that puts them in place. The object must
// outlive the child, since the mounts have their sources in its temporary directory.
struct Scenario {
  TempDir dir;
  std::vector<testsupport::BindMount> binds;
  explicit Scenario(const char *hostname) {
    // Adds the scenario's own host name to the hosts file, so that the local host has an address
    // there too.
    write_file(dir / "hosts", std::string(kHosts) + "10.1.2.50 " + hostname + "\n");
    write_file(dir / "nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
    binds = {{dir / "hosts", "/etc/hosts"}, {dir / "nsswitch.conf", "/etc/nsswitch.conf"}};
  }
};

bool mount_tmpfs(const std::string &where) {
  // An existing directory will do as a mount point, so EEXIST is no failure. Any other error stops
  // before the mount.
  if (mkdir(where.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") == 0;
}

// Serviceguard stand-in: answers the package and node queries and records
// each call (arguments one a line, then LC_ALL) in /opt/cmcluster/calls.
constexpr const char *kCmviewcl = R"(#!/bin/sh
{ for a in "$@"; do printf 'arg=%s\n' "$a"; done; printf 'LC_ALL=%s\n' "${LC_ALL-unset}"; } >> /opt/cmcluster/calls
case "$2" in
package)
  printf 'PACKAGE        STATUS       STATE        AUTO_RUN     NODE\n'
  printf 'pkg1           up           running      enabled      n1\n'
  printf 'pkg2           up           running      enabled      n1\n'
  printf 'lonely\n' ;;
node)
  printf 'NODE           STATUS       STATE\n'
  printf 'n1             up           running\n' ;;
esac
echo "noise on stderr" >&2
)";

// A failed ASSERT leaves just this function and not its caller, so run_sg checks for failures
// before it starts the scenario.
void sg_node(const std::string &mapfile) {
  ASSERT_EQ(0, mkdir("/opt/cmcluster/bin", 0755));
  ASSERT_EQ(0, mkdir("/opt/cmcluster/conf", 0755));
  write_file("/opt/cmcluster/bin/cmviewcl", kCmviewcl, 0755);
  write_file("/opt/cmcluster/conf/Varonel.clucheck", "");
  write_file("/opt/cmcluster/conf/.qdx_cluster", mapfile);
  // The order counts: deep must be created on the tmpfs of /mnt/sgdata1, after that one is
  // mounted. Mounted earlier, it would be hidden beneath its parent.
  for (const char *d : {"/mnt/sgdata", "/mnt/sgdata1", "/mnt/sgdata1/deep"}) ASSERT_TRUE(mount_tmpfs(d)) << d;
  // Shares its first characters with /mnt/sgdata1 without lying below it, to show that paths are
  // compared by whole components.
  ASSERT_EQ(0, mkdir("/mnt/sgdata10", 0755));
  ASSERT_EQ(0, mkdir("/mnt/sgdata2", 0755));  // exists, not mounted
  for (const char *d : {"/mnt/sgdata1/sub", "/mnt/sgdata1/a", "/mnt/sgdata1/x", "/mnt/sgdata1/deep/x", "/mnt/sgdata/y"})
    ASSERT_EQ(0, mkdir(d, 0755)) << d;
  write_file("/mnt/sgdata1/sub/file", "");
}

int run_sg(const std::string &mapfile, const char *hostname, const std::function<void()> &body) {
  Scenario s(hostname);
  return testsupport::run_in_child([&] {
    if (!testsupport::enter_private_mounts(s.binds, hostname)) return 3;
    // Status 4 marks a failed mount. The tmpfs mounts cover whatever the machine has in these
    // places, so the scenario starts with empty directories.
    if (!mount_tmpfs("/opt/cmcluster") || !mount_tmpfs("/mnt")) return 4;
    // An inherited value could switch detection off. LC_ALL is removed as well, so that a test can
    // check that the parent's environment stays without it.
    unsetenv("NO_CLU_QUERY");
    unsetenv("LC_ALL");
    sg_node(mapfile);
    if (!::testing::Test::HasFailure()) body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

constexpr const char *kSgMap =
    "# packages and their paths\n"
    "pkg1:vh1:/mnt/sgdata1:/mnt/sgdata2\n"
    "pkg2:VH2.site:/mnt/sgdata1/deep:/mnt/sgdata1\n"  // the first owner keeps /mnt/sgdata1
    "pkg9:10.1.2.9:/mnt/sgdata\n"                     // not listed by cmviewcl
    "pkg1:10.9.9.9:/mnt/sgdata\n";                    // a package keeps its first host

// A numeric address in the map names its virtual host by reverse lookup, so
// the host is found by name; an address without a name stays as written.
TEST(ClusterSgRootTest, NumericAddressesNameTheirHosts) {
  SKIP_UNLESS_ROOT();
  EXPECT_CHILD_OK(run_sg("pkg1:10.1.2.3:/mnt/sgdata1\npkg2:10.9.9.9:/mnt/sgdata\n", "n1", [] {
    clu_init();
    ASSERT_EQ(CLU_TYPE_NATIVE, Clu_cluster_type.load());
    char out[256];
    EXPECT_STREQ("vh1.site", clu_pathl_gethost("/mnt/sgdata1/sub/file", out, sizeof out));
    EXPECT_STREQ("10.9.9.9", clu_pathl_gethost("/mnt/sgdata", out, sizeof out));
    EXPECT_EQ(1, clu_is_localvirthost("vh1.site"));
    EXPECT_EQ(1, clu_is_localvirthost("VH1"));
    EXPECT_EQ(1, kb_is_local_host("vh1.site"));
  }));
}

TEST(ClusterSgRootTest, ServiceguardNode) {
  SKIP_UNLESS_ROOT();
  // The name is full of shell syntax. Were it pasted into a shell command line, touch would create
  // a file called x, which the end of the test looks for.
  const char *hostname = "n1;touch${IFS}x`id`";
  EXPECT_CHILD_OK(run_sg(kSgMap, hostname, [&] {
    clu_init();
    ASSERT_EQ(CLU_TYPE_NATIVE, Clu_cluster_type.load());
    char out[256];
    EXPECT_STREQ("vh1.site", clu_pathl_gethost("/mnt/sgdata1/sub/file", out, sizeof out));
    // Both /mnt/sgdata1 and /mnt/sgdata1/deep contain this path. The deeper one decides, so the
    // answer is pkg2's host and not pkg1's.
    EXPECT_STREQ("vh2.site", clu_pathl_gethost("/mnt/sgdata1/deep/x", out, sizeof out));
    // The path's own line names the host, not the package's first.
    EXPECT_STREQ("10.9.9.9", clu_pathl_gethost("/mnt/sgdata", out, sizeof out));
    char local[256];
    kb_getlocalhost(local, sizeof local);
    EXPECT_STREQ(local, clu_pathl_gethost("/mnt/sgdata2", out, sizeof out));   // not mounted
    EXPECT_STREQ(local, clu_pathl_gethost("/mnt/sgdata10", out, sizeof out));  // no prefix
    EXPECT_EQ(1, clu_is_localvirthost("VH1.site"));
    EXPECT_EQ(1, clu_is_localvirthost("vh2"));
    EXPECT_EQ(0, clu_is_localvirthost("localhost"));
    EXPECT_EQ(1, kb_is_local_host("vh1.site"));
    EXPECT_EQ(1, clu_is_cluster_host());

    std::vector<std::string> local_hosts;
    // Argument 1 starts the walk and 0 continues it. The position is kept inside the layer rather
    // than by the caller, so two such walks cannot be interleaved.
    for (const char *h = clu_get_local_vhost_list(1); h; h = clu_get_local_vhost_list(0)) local_hosts.emplace_back(h);
    EXPECT_EQ((std::vector<std::string>{"vh1.site", "vh2.site", "10.9.9.9"}), local_hosts);

    std::vector<std::string> mounts;
    // Null starts the walk over the mounts. At the end the walk sets it back to null, so the same
    // variable can start another one.
    void *cursor = nullptr;
    while (kb_mntent *m = clu_get_vhost_mntent(&cursor)) mounts.emplace_back(m->mnt_dir);
    EXPECT_EQ((std::vector<std::string>{"/mnt/sgdata", "/mnt/sgdata1", "/mnt/sgdata1/deep"}), mounts);
    EXPECT_EQ(nullptr, cursor);

    // The first path lies under a path owned by vh1.site. The second is in the map but not
    // mounted, so it stays with the local host.
    clu_pathl_addpath("/mnt/sgdata1/a");
    clu_pathl_addpath("/mnt/sgdata2");
    clu_pathl_addvirthosts();
    clu_pathl_finalize();
    char host[256];
    clu_pathl_node *c = nullptr;
    std::vector<std::string> hosts;
    for (int i = 0; pathlist_get_hostname(i, host, &c); i++) hosts.emplace_back(host);
    EXPECT_EQ((std::vector<std::string>{"vh1.site", local}), hosts);
    clu_pathl_free();

    // The commands: the host name as one argument, LC_ALL=C for the
    // child only, the parent's environment untouched.
    std::string calls = testsupport::read_file("/opt/cmcluster/calls");
    EXPECT_NE(std::string::npos, calls.find(std::string("arg=-n\narg=") + hostname + "\nLC_ALL=C\n")) << calls;
    EXPECT_NE(std::string::npos, calls.find("arg=-l\narg=package\nLC_ALL=C\n")) << calls;
    EXPECT_EQ(nullptr, getenv("LC_ALL"));
    EXPECT_NE(0, access("x", F_OK));
  }));
}

TEST(ClusterSgRootTest, MapFileVariants) {
  SKIP_UNLESS_ROOT();
  // Own delimiter, a bracketed IPv6 address, a continued line.
  EXPECT_CHILD_OK(run_sg("QDX_CLUSTER_DELIMITER=|\npkg1|[fe80::1]|/mnt/sgdata1\npkg2|vh2|\\\n/mnt/sgdata\n", "n1", [] {
    clu_init();
    ASSERT_EQ(CLU_TYPE_NATIVE, Clu_cluster_type.load());
    char out[256];
    // The brackets of the map file are not part of the address. fe80::1 has no name in the hosts
    // file and therefore stays numeric.
    EXPECT_STREQ("fe80::1", clu_pathl_gethost("/mnt/sgdata1/x", out, sizeof out));
    EXPECT_STREQ("vh2.site", clu_pathl_gethost("/mnt/sgdata/y", out, sizeof out));
  }));
  // With the mount check off, an existing unmounted path counts.
  EXPECT_CHILD_OK(run_sg("pkg1:vh1:/mnt/sgdata2\n", "n1", [] {
    // Must be set before clu_init, which works out the owned paths. With the check on, the
    // ServiceguardNode test gives the same directory to the local host.
    setenv("QDX_MCSG_DISABLE_MNTPT_CHECK", "1", 1);
    clu_init();
    char out[256];
    EXPECT_STREQ("vh1.site", clu_pathl_gethost("/mnt/sgdata2", out, sizeof out));
  }));
  // Without the check file nothing runs and there is no cluster.
  EXPECT_CHILD_OK(run_sg("pkg1:10.1.2.3:/mnt/sgdata1\n", "n1", [] {
    unlink("/opt/cmcluster/conf/Varonel.clucheck");
    clu_init();
    EXPECT_EQ(0, Clu_cluster_type.load());
    // The cmviewcl script appends to this file on each run, so a missing file proves that it was
    // never started.
    EXPECT_NE(0, access("/opt/cmcluster/calls", F_OK));
    EXPECT_STREQ("TRUE", getenv("NO_CLU_QUERY"));
  }));
}

// WK stand-in: prints the map text kept beside it and counts its runs.
constexpr const char *kWkmap = R"(#!/bin/sh
echo run >> /usr/sbin/wkmap.calls
cat /usr/sbin/wkmap.text
)";

// The first host is local and the second is not. One path has a comma within quotes, one is a
// directory without a mount, and nosuch.test has no entry in the hosts file, so its lookup has to
// fail.
constexpr const char *kWkText =
    "# WK map\n"
    "clu_type: QDX_WK_TYPE;\n"
    "interface version: 2;\n"
    "nodename: wknode1;\n"
    "clu_nodes: node1.test node2.test nosuch.test;\n"
    "\n"
    "hostname: vh1.test;\n"
    "local: TRUE;\n"
    "owned paths: /mnt/wk/data1, \"/mnt/wk/da,ta2\", /mnt/wk/notmounted;\n"
    "hostname: vh2.test;\n"
    "local: FALSE;\n"
    "owned paths: /mnt/wk/data1/deep;\n";

void wk_node(const std::string &text) {
  // Hides the machine's own /usr/sbin inside the child's mount namespace, so the script can be
  // written there without touching the real directory.
  ASSERT_TRUE(mount_tmpfs("/usr/sbin"));
  write_file("/usr/sbin/wkmap", kWkmap, 0755);
  write_file("/usr/sbin/wkmap.text", text);
  // Parents come before children: /mnt/wk/data1/deep needs the tmpfs of /mnt/wk/data1 to be in
  // place already.
  for (const char *d : {"/mnt/wk", "/mnt/wk/data1", "/mnt/wk/da,ta2", "/mnt/wk/data1/deep"})
    ASSERT_TRUE(mount_tmpfs(d)) << d;
  ASSERT_EQ(0, mkdir("/mnt/wk/notmounted", 0755));
  for (const char *d :
       {"/mnt/wk/data1/x", "/mnt/wk/data1/z", "/mnt/wk/data1/p", "/mnt/wk/data1/deep/y", "/mnt/wk/data10"})
    ASSERT_EQ(0, mkdir(d, 0755)) << d;
}

int run_wk(const std::string &text, const std::function<void()> &body) {
  Scenario s("wkhost");
  return testsupport::run_in_child([&] {
    if (!testsupport::enter_private_mounts(s.binds, "wkhost")) return 3;
    // A fresh /tmp means that no wkmap.out from an earlier run is found, and the one a scenario
    // writes does not reach the real /tmp.
    if (!mount_tmpfs("/mnt") || !mount_tmpfs("/tmp")) return 4;
    unsetenv("NO_CLU_QUERY");
    wk_node(text);
    // An ASSERT that fails in wk_node returns here, so the scenario is skipped when the node was
    // not fully built.
    if (!::testing::Test::HasFailure()) body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

int wk_runs() {
  // The script adds one line per run, so the newlines give the count. Before the first run the
  // file does not exist, which counts as 0.
  std::string calls = access("/usr/sbin/wkmap.calls", F_OK) == 0 ? testsupport::read_file("/usr/sbin/wkmap.calls") : "";
  return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
}

TEST(ClusterWkRootTest, WkNode) {
  SKIP_UNLESS_ROOT();
  EXPECT_CHILD_OK(run_wk(kWkText, [] {
    // Has to be in place before clu_init, because the message about the unknown node is printed
    // during detection.
    testsupport::StderrCapture err("/tmp/stderr.txt");
    clu_init();
    EXPECT_NE(std::string::npos, err.text().find("Failed to get DNS information for cluster host 'nosuch.test': "));
    ASSERT_EQ(CLU_TYPE_WK, Clu_cluster_type.load());
    EXPECT_EQ(1, wk_runs());
    char out[256];
    EXPECT_STREQ("vh1.test", clu_pathl_gethost("/mnt/wk/data1/x", out, sizeof out));
    EXPECT_STREQ("vh2.test", clu_pathl_gethost("/mnt/wk/data1/deep/y", out, sizeof out));
    EXPECT_STREQ("vh1.test", clu_pathl_gethost("/mnt/wk/da,ta2", out, sizeof out));
    char local[256];
    kb_getlocalhost(local, sizeof local);
    EXPECT_STREQ(local, clu_pathl_gethost("/mnt/wk/notmounted", out, sizeof out));
    // data10 begins with the text of the owned path data1 but is not below it, so it falls to the
    // local host.
    EXPECT_STREQ(local, clu_pathl_gethost("/mnt/wk/data10", out, sizeof out));
    // Without a path the answer is the nodename of the map, not a virtual host.
    EXPECT_STREQ("wknode1", clu_pathl_gethost(nullptr, out, sizeof out));

    EXPECT_EQ(1, clu_is_localvirthost("VH1.test"));
    EXPECT_EQ(1, clu_is_localvirthost("vhone"));     // through the resolver
    EXPECT_EQ(0, clu_is_localvirthost("vh2.test"));  // local: FALSE
    EXPECT_EQ(1, kb_is_local_host("vh1.test"));
    // Adds a name to those that count as local. The walk below still gives just vh1.test, so the
    // added name does not show up in the list.
    clu_set_local_vhost("extra.vhost");
    EXPECT_EQ(1, clu_is_localvirthost("EXTRA.vhost"));

    std::vector<std::string> names;
    for (const char *h = clu_get_local_vhost_list(1); h; h = clu_get_local_vhost_list(0)) names.emplace_back(h);
    EXPECT_EQ((std::vector<std::string>{"vh1.test"}), names);

    // The path belongs to vh1.test, which the short name vh1 matches by its first label. A path
    // that nobody owns belongs to the node name, so WKNODE1 matches /elsewhere.
    EXPECT_EQ(1, clu_pathl_hostmatch("vh1", "/mnt/wk/data1/z", nullptr));
    EXPECT_EQ(0, clu_pathl_hostmatch("vh2.test", "/mnt/wk/data1/z", nullptr));
    EXPECT_EQ(1, clu_pathl_hostmatch("WKNODE1", "/elsewhere", nullptr));
    EXPECT_EQ(nullptr, clu_dflt_name());

    // A path under a local virtual host's owned path.
    clu_pathl_addpath("/mnt/wk/data1/p");
    clu_pathl_addvirthosts();
    clu_pathl_finalize();
    char host[256];
    clu_pathl_node *c = nullptr;
    std::vector<std::string> hosts;
    for (int i = 0; pathlist_get_hostname(i, host, &c); i++) hosts.emplace_back(host);
    EXPECT_EQ((std::vector<std::string>{"vh1.test"}), hosts);
    clu_pathl_free();
  }));
}

TEST(ClusterWkRootTest, CacheFileWrittenThenRead) {
  SKIP_UNLESS_ROOT();
  EXPECT_CHILD_OK(run_wk(kWkText, [] {
    // Another process detects and writes the cache file.
    EXPECT_EQ(0, testsupport::run_in_child([] {
                // The detection result ends with this inner process, so the outer one still has to
                // detect for itself. Both share the mounts, which is how the cache file reaches
                // the outer one.
                clu_init();
                return Clu_cluster_type.load() == CLU_TYPE_WK && clu_build_cache() == 1 ? 0 : 1;
              }));
    // clu_init ran the command once, as in the WkNode test, and clu_build_cache ran it again for
    // the file.
    EXPECT_EQ(2, wk_runs());
    std::string cache = testsupport::read_file("/tmp/wkmap.out");
    // The map text begins with a comment and has a blank line in the middle. Neither may appear in
    // the cache file.
    EXPECT_EQ(std::string::npos, cache.find('#'));
    EXPECT_EQ(std::string::npos, cache.find("\n\n"));
    EXPECT_NE(std::string::npos, cache.find("owned paths: /mnt/wk/data1/deep;\n"));
    struct stat st;
    ASSERT_EQ(0, stat("/tmp/wkmap.out", &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // This process reads it instead of running the command.
    clu_init();
    EXPECT_EQ(CLU_TYPE_WK, Clu_cluster_type.load());
    // The count has not moved since the file was written, so the map came from the file.
    EXPECT_EQ(2, wk_runs());
    char out[256];
    EXPECT_STREQ("vh2.test", clu_pathl_gethost("/mnt/wk/data1/deep/y", out, sizeof out));
  }));
}

TEST(ClusterWkRootTest, WkMapForms) {
  SKIP_UNLESS_ROOT();
  // No "local" attribute: every virtual host of the map is local; a cluster
  // name owns every path.
  EXPECT_CHILD_OK(
      run_wk("clu_type: QDX_WK_TYPE;\nclu_name: wkclu;\nhostname: vh2.test;\nowned paths: /any/path;\n", [] {
        clu_init();
        ASSERT_EQ(CLU_TYPE_WK, Clu_cluster_type.load());
        char out[256];
        // /mnt/x is not under the one owned path, yet it goes to the cluster name, which is also
        // the default name.
        EXPECT_STREQ("wkclu", clu_pathl_gethost("/mnt/x", out, sizeof out));
        EXPECT_STREQ("wkclu", clu_dflt_name());
        EXPECT_EQ(1, clu_has_cfs());
        EXPECT_EQ(1, clu_is_localvirthost("vh2.test"));
        char **paths = nullptr;
        clu_pathl_getmounts("WKCLU", &paths);
        ASSERT_NE(nullptr, paths);  // one record per address of vh2.test
        EXPECT_STREQ("/any/path", paths[0]);
        EXPECT_STREQ("/any/path", paths[1]);
        EXPECT_EQ(nullptr, paths[2]);
        for (char **p = paths; *p; p++) free(*p);
        free(paths);
        clu_pathl_getmounts("other", &paths);
        EXPECT_EQ(nullptr, paths);
      }));
  // A wrong cluster type: a cluster with an empty map.
  EXPECT_CHILD_OK(run_wk("clu_type: OTHER;\nhostname: vh1.test;\nowned paths: /mnt/wk/data1;\n", [] {
    clu_init();
    // The type is still WK, so a node with an unusable map is told apart from a machine without a
    // cluster. The host and path of the map are dropped.
    EXPECT_EQ(CLU_TYPE_WK, Clu_cluster_type.load());
    char out[256], local[256];
    kb_getlocalhost(local, sizeof local);
    EXPECT_STREQ(local, clu_pathl_gethost("/mnt/wk/data1", out, sizeof out));
    EXPECT_EQ(0, clu_is_localvirthost("vh1.test"));
  }));
  // Detection off: no flavour code runs at all.
  EXPECT_CHILD_OK(run_wk(kWkText, [] {
    // Set inside the body because run_wk removes the variable first. The mixed case shows that
    // "True" works like the "TRUE" and "true" used above.
    setenv("NO_CLU_QUERY", "True", 1);
    char out[256];
    clu_pathl_gethost(nullptr, out, sizeof out);
    clu_pathl_finalize();
    EXPECT_EQ(0, Clu_cluster_type.load());
    EXPECT_EQ(0, wk_runs());
  }));
}

// A cache file that any account could have planted in /tmp is passed over:
// it is neither read nor written through, and the map comes from the command,
// so the node is still seen as a cluster node.
TEST(ClusterWkRootTest, CacheFileTrust) {
  SKIP_UNLESS_ROOT();
  // If this text were read, planted.test would own /mnt, so its absence later shows that the file
  // was ignored.
  const std::string planted = "clu_type: QDX_WK_TYPE;\nhostname: planted.test;\nowned paths: /mnt;\n";
  struct Case {
    const char *what;
    std::function<void()> plant;
  } cases[] = {
      {"link", [] { ASSERT_EQ(0, symlink("/tmp/target", "/tmp/wkmap.out")); }},
      {"hard link", [] { ASSERT_EQ(0, link("/tmp/target", "/tmp/wkmap.out")); }},
      {"fifo", [] { ASSERT_EQ(0, mkfifo("/tmp/wkmap.out", 0600)); }},
      {"foreign",
       [&] {
         write_file("/tmp/wkmap.out", planted);
         ASSERT_EQ(0, chown("/tmp/wkmap.out", 4321, 4321));
       }},
      {"writable",
       [&] {
         write_file("/tmp/wkmap.out", planted);
         ASSERT_EQ(0, chmod("/tmp/wkmap.out", 0666));
       }},
  };
  for (const Case &c : cases) {
    const int status = run_wk(kWkText, [&] {
      // Must exist before plant runs, because link() needs an existing file to point to. Its
      // contents are compared at the end to show that no write went through a link.
      write_file("/tmp/target", planted);
      c.plant();
      alarm(20);  // a FIFO opened for reading without O_NONBLOCK would hang
      clu_init();
      EXPECT_EQ(CLU_TYPE_WK, Clu_cluster_type.load()) << c.what;
      // A single run shows that the command supplied the map, and that the file was not used in
      // its place.
      EXPECT_EQ(1, wk_runs()) << c.what;
      char out[256];
      EXPECT_STREQ("vh2.test", clu_pathl_gethost("/mnt/wk/data1/deep/y", out, sizeof out)) << c.what;
      EXPECT_EQ(0, clu_is_localvirthost("planted.test")) << c.what;
      // Nor is it written through.
      EXPECT_EQ(0, clu_build_cache_wk()) << c.what;
      EXPECT_EQ(planted, testsupport::read_file("/tmp/target")) << c.what;
      alarm(0);
    });
    EXPECT_EQ(0, status) << c.what;
  }
}

TEST(ClusterWkRootTest, CacheReadWaitsForWriter) {
  SKIP_UNLESS_ROOT();
  EXPECT_CHILD_OK(run_wk(kWkText, [] {
    int fd = open("/tmp/wkmap.out", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    int go[2];
    // Lets the parent wait until the child holds the lock and has written half the map. Without
    // it, clu_init could run before there was anything to wait for.
    ASSERT_EQ(0, pipe(go));
    pid_t writer = fork();
    if (writer == 0) {
      // A record lock belongs to the process that takes it and is not inherited through fork, so
      // the child takes it itself. With l_start zeroed and a length of 1, the first byte stands
      // for the whole file.
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      if (fcntl(fd, F_SETLKW, &fl) != 0) _exit(1);
      std::string text = kWkText;
      // Stops halfway on purpose. A reader that did not wait would see a map that ends before the
      // owned path of vh2.test.
      if (write(fd, text.data(), text.size() / 2) < 0) _exit(2);
      if (write(go[1], "x", 1) != 1) _exit(3);
      // Keeps the lock for half a second with the file incomplete, so that the parent's read falls
      // into this time.
      usleep(500 * 1000);
      if (write(fd, text.data() + text.size() / 2, text.size() - text.size() / 2) < 0) _exit(4);
      fl.l_type = F_UNLCK;
      fcntl(fd, F_SETLK, &fl);
      // _exit leaves without running the exit handlers or flushing the stream buffers copied from
      // the parent by fork.
      _exit(0);
    }
    char x;
    ASSERT_EQ(1, read(go[0], &x, 1));  // the writer holds the lock now
    clu_init();
    int status = 0;
    // Comes after clu_init on purpose: waiting for the writer first would take away the overlap
    // that is being tested. Exit codes 1 to 4 name the writer's step that failed.
    waitpid(writer, &status, 0);
    EXPECT_EQ(0, status);
    ASSERT_EQ(CLU_TYPE_WK, Clu_cluster_type.load());
    // With no run of the command, the map can only have come from the file.
    EXPECT_EQ(0, wk_runs());
    char out[256];
    // This owner is in the last line of the map, in the half written after the pause, so the right
    // answer shows that the complete file was read.
    EXPECT_STREQ("vh2.test", clu_pathl_gethost("/mnt/wk/data1/deep/y", out, sizeof out));
  }));
}

}  // namespace
