// Instance directories. Every answer is cached for the life of the process,
// so each layout is looked at in a child process of its own.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "instdirs.h"
#include "kbenv.h"
#include "testsupport.h"

namespace {

using Paths = std::map<std::string, std::string>;

// Checks the directory and file paths derived from QDX_DIR_PATH, the instance marker file and the
// instance kind. Since a process keeps its first answers, layout_in_child applies a setup and
// reads the accessors inside a child, which sends them back as "key=value" lines; the parent turns
// these into a map. expect_subset then compares only the keys a test lists. A null path travels as
// "(none)", so it can be told from an empty one and from a key that never arrived.
std::string show(const char *p) { return p ? p : "(none)"; }

// Runs setup and then reads every accessor of interest in a fresh child.
Paths layout_in_child(const std::function<void()> &setup) {
  const testsupport::RunResult r = testsupport::capture_child([&] {
    // Has to run before the first accessor below, whose answer would otherwise be fixed before the
    // environment or the kind is set. Its changes stay in the child, so the parent's environment
    // needs no restoring.
    setup();
    const std::pair<const char *, const char *> rows[] = {
        {"root", qdx_root_dir()},
        {"instance", qdx_instance_dir()},
        {"tmp", qdx_tmp_dir()},
        {"logs", qdx_logs_dir()},
        {"debug", qdx_debug_dir()},
        {"root_tmp", qdx_root_tmp_dir()},
        {"daemon_log", qdx_daemon_log_path()},
        {"run", qdx_run_dir()},
        {"keycask", qdx_keycask_dir()},
        {"apps_cores", qdx_apps_cores_dir()},
        {"res", qdx_res_dir()},
        {"db", qdx_db_dir()},
        {"lock", qdx_lock_dir()},
        {"vesl_noop", kb_getenv("VESL_NOOP")},
    };
    std::string out;
    // One row per line, split again at the first '='. A value may therefore hold blanks or further
    // '=' signs, but not a newline.
    for (const auto &[k, v] : rows) out += std::string(k) + "=" + show(v) + "\n";
    (void)!write(1, out.data(), out.size());
    return 0;
  });
  // Passes on what the child wrote to stderr, which would otherwise be lost in the captured
  // result.
  std::fputs(r.err.c_str(), stderr);
  // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(0, r.status);
  const std::string &text = r.out;
  Paths paths;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    const size_t eq = line.find('=');
    paths[line.substr(0, eq)] = line.substr(eq + 1);
    pos = eol + 1;
  }
  return paths;
}

// Keys in got that want does not name are ignored, so a test states only the paths it cares about.
// An absent key shows as "(missing)", which differs from the "(none)" of a null path.
void expect_subset(const Paths &want, const Paths &got) {
  for (const auto &[k, v] : want) EXPECT_EQ(v, got.count(k) ? got.at(k) : "(missing)") << k;
}

TEST(InstDirsTest, ServerLayoutWithoutEnvironmentLivesUnderQdx) {
  struct stat sb;
  // With a marker under /qdx the instance would be a directory below it and the paths expected
  // here would not hold, so the test is skipped on such a machine.
  if (stat("/qdx/use_qdx_instance_dir", &sb) == 0) GTEST_SKIP() << "this machine has an instance marker";
  const Paths got = layout_in_child([] { unsetenv("QDX_DIR_PATH"); });
  expect_subset({{"root", "/qdx"},
                 {"instance", "/qdx"},
                 {"tmp", "/qdx/tmp"},
                 {"logs", "/qdx/logs"},
                 {"daemon_log", "/qdx/logs/daemon.raw"},
                 {"run", "/qdx/run"},
                 {"vesl_noop", "(none)"}},
                got);
}

TEST(InstDirsTest, RootComesFromQdxDirPathAndTheMarkerNamesTheInstance) {
  struct Case {
    const char *marker;  // nullptr: no marker file
    const char *instance_name;
  };
  // Only the first line of the marker counts, and blanks in front of the name are dropped. An
  // empty or blank line, "." or "..", and a name containing a slash all give qdx_instance_default;
  // only a missing marker makes the root itself the instance.
  const Case cases[] = {
      {nullptr, nullptr},
      {"  inst1\n", "inst1"},
      {"\tinst2  \nignored\n", "inst2  "},  // trailing blanks stay
      {"", "qdx_instance_default"},
      {"   \n", "qdx_instance_default"},
      {"..\n", "qdx_instance_default"},  // names that leave the root are refused
      {".\n", "qdx_instance_default"},
      {"../../etc\n", "qdx_instance_default"},
      {"a/b\n", "qdx_instance_default"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.marker ? c.marker : "(no marker)");
    // A new directory for each case, so a marker written for one cannot reach the next.
    testsupport::TempDir root;
    if (c.marker) testsupport::write_file(root / "use_qdx_instance_dir", c.marker);
    // With root R and the marker "  inst1\n" this is R/inst1, and the database is expected at
    // R/inst1/res/qdxdb. The debug directory stays directly under R, while root_tmp and run stay
    // under /qdx whatever the root is.
    const std::string inst = c.instance_name ? root / c.instance_name : root.path();
    const Paths got = layout_in_child([&] { setenv("QDX_DIR_PATH", root.path().c_str(), 1); });
    expect_subset({{"root", root.path()},
                   {"instance", inst},
                   {"tmp", inst + "/tmp"},
                   {"logs", inst + "/logs"},
                   {"res", inst + "/res"},
                   {"db", inst + "/res/qdxdb"},
                   {"lock", inst + "/tmp/lock"},
                   {"apps_cores", inst + "/apps/cores"},
                   {"debug", root / "debug"},
                   {"root_tmp", "/qdx/tmp"},
                   {"run", "/qdx/run"}},
                  got);
  }
}

TEST(InstDirsTest, AgentKindsUseTheirAgentRoots) {
  struct Case {
    int kind;
    Paths want;
  };
  // "(none)" marks paths that an agent kind does not have, for which the accessor returns null.
  // Kind 2 also places its debug files and cores below its log directory, unlike the server
  // layout.
  const Case cases[] = {
      {1,
       {{"root", "/opt/rkvapps/marlowen"},
        {"logs", "/opt/rkvapps/marlowen/logs"},
        {"daemon_log", "/opt/rkvapps/marlowen/logs/daemon.raw"},
        {"res", "/opt/rkvapps/marlowen/config"},
        {"run", "(none)"},
        {"vesl_noop", "1"}}},
      {2,
       {{"root", "/opt/rkvapps/quenby"},
        {"logs", "/opt/rkvapps/quenby/logs"},
        {"tmp", "/opt/rkvapps/quenby/tmp"},
        {"root_tmp", "/opt/rkvapps/quenby/tmp"},
        {"daemon_log", "/opt/rkvapps/quenby/logs/halsbrook.log"},
        {"debug", "/opt/rkvapps/quenby/logs"},
        {"apps_cores", "/opt/rkvapps/quenby/logs/cores"},
        {"keycask", "(none)"},
        {"db", "(none)"},
        {"run", "(none)"},
        {"vesl_noop", "1"}}},
      {3, {{"tmp", "/tmp"}, {"logs", "/logs"}, {"res", "/config"}, {"daemon_log", "(none)"}, {"vesl_noop", "1"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    const Paths got = layout_in_child([&] {
      // Cleared first, so that the "1" expected in each row must come from setting the kind and
      // not from the environment of the test run.
      unsetenv("VESL_NOOP");
      qdx_set_instance_kind(c.kind);
    });
    expect_subset(c.want, got);
  }
}

TEST(InstDirsTest, MmPathIsCanonicalAndDebugFilesAreBounded) {
  testsupport::TempDir root;
  ASSERT_EQ(0, mkdir((root / "mm").c_str(), 0755));
  // Has to exist although nothing is stored in it: the root used below passes through "sub/./..",
  // and the system can only resolve that if sub is a real directory.
  ASSERT_EQ(0, mkdir((root / "sub").c_str(), 0755));
  const testsupport::RunResult r = testsupport::capture_child([&] {
    // A root with "." and ".." in it: the mm path comes out canonical.
    setenv("QDX_DIR_PATH", (root / "sub/./..").c_str(), 1);
    std::string out;
    char *mm = qdx_mm_path("mmvolume6");
    out += show(mm) + "\n";
    // The returned string belongs to the caller, as does the one from qdx_workflow_audit_conf
    // below.
    free(mm);
    char *audit = qdx_workflow_audit_conf();
    out += show(audit) + "\n";
    free(audit);
    // Holds eleven characters and the terminator, so the much longer marker path must arrive cut
    // and terminated.
    char small[12];
    qdx_disaster_recovery_marker(small, sizeof small);
    out += std::string(small) + "\n";
    qdx_disaster_recovery_marker(nullptr, 10);  // no buffer: nothing happens
    (void)!write(1, out.data(), out.size());
    return 0;
  });
  std::fputs(r.err.c_str(), stderr);
  const std::string &text = r.out;
  char real[4096];
  // The expected value is resolved as well, since the temporary directory may itself be reached
  // through a symbolic link.
  ASSERT_NE(nullptr, realpath((root / "mm").c_str(), real));
  // Debug paths are joined as text and keep the "sub/./.." of the root; only the mm path is made
  // canonical.
  const std::string debug = root / "sub/./../debug";
  EXPECT_EQ(std::string(real) + "/mmvolume6\n" + debug + "/DisableWorkflowAudit.conf\n" +
                (debug + "/qdx_disaster_recovery_mode").substr(0, 11) + "\n",
            text);
}

TEST(InstDirsTest, HexIdsHaveEightSixteenOrThirtyTwoDigits) {
  // Both length and digits count: fifteen digits are too few, and sixteen characters ending in "g"
  // fail on the letter. "0x23abcd" has the right length of eight, but its "x" is no hex digit, so
  // a prefix is not accepted. Upper and lower case are both allowed.
  const std::pair<const char *, int> cases[] = {
      {"0123abcd", 1},        {"0123456789ABCDEF", 1}, {"0123456789abcdef0123456789abcdef", 1},
      {"0123456789abcde", 0}, {"0123456789abcdeg", 0}, {"", 0},
      {"0x23abcd", 0},
  };
  for (const auto &[text, want] : cases) EXPECT_EQ(want, qdx_is_hex_id(text)) << text;
  EXPECT_EQ(0, qdx_is_hex_id(nullptr));
}

}  // namespace
