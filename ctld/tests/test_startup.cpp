// The daemon's start-up checks on real directories: path derivation from the
// program's location, the installation and logs directory checks, the
// creation of a missing path, and the limit raising.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "startup.h"
#include "testsupport.h"

namespace {

using testsupport::TempDir;

// Calls the ctld_ start-up functions and compares return values, output buffers, error text and
// the file system afterwards. The string and path tests need nothing but literals, while the
// directory tests build throwaway trees in a TempDir and are gated by SKIP_UNLESS_ROOT, since they
// change owners or expect uid 0. Failed directory checks are judged by their standard error text
// as well as by -1, so the wording of those messages is part of what is pinned down. Process-wide
// state is contained: one test swaps the umask and puts it back, and the resource limit is changed
// in a child process.
TEST(StartupTest, LastOccurrence) {
  const char *text = "/a/bin/b/bin/c";
  // "/bin/" starts at offsets 2 and 8 of this text, so the later one is wanted.
  EXPECT_EQ(ctld_last_occurrence(text, "/bin/"), text + 8);
  const char *aaaa = "aaaa";
  EXPECT_EQ(ctld_last_occurrence(aaaa, "aa"), aaaa + 2);  // non-overlapping
  EXPECT_EQ(ctld_last_occurrence(text, "/sbin/"), nullptr);
  EXPECT_EQ(ctld_last_occurrence(text, ""), nullptr);
  EXPECT_EQ(ctld_last_occurrence("", "bin"), nullptr);
  EXPECT_EQ(ctld_last_occurrence(nullptr, "bin"), nullptr);
  EXPECT_EQ(ctld_last_occurrence(text, nullptr), nullptr);
}

TEST(StartupTest, DerivePathsFromTheProgramDirectory) {
  struct Case {
    const char *origin;
    const char *root, *logs;
  };
  const Case cases[] = {
      {"/opt/qdx/bin/", "/opt/qdx/", "/opt/qdx/logs"},
      {"/opt/bin/qdx/bin/", "/opt/bin/qdx/", "/opt/bin/qdx/logs"},  // the last "/bin/"
      {"/opt/qdx/sbin/", "/opt/qdx/sbin/", "/opt/qdx/sbin/logs"},   // no "/bin/": the whole directory
      {"/opt/prog/", "/opt/prog/", "/opt/prog/logs"},
      {nullptr, "", ""},
  };
  for (const Case &c : cases) {
    // Both buffers start as "x" so that the null origin case proves they are overwritten with
    // empty strings rather than left untouched.
    char root[64] = "x", logs[64] = "x";
    ctld_derive_paths(c.origin, root, sizeof root, logs, sizeof logs);
    EXPECT_STREQ(root, c.root) << (c.origin ? c.origin : "(none)");
    EXPECT_STREQ(logs, c.logs) << (c.origin ? c.origin : "(none)");
  }
  // Paths that do not fit are left empty, never cut.
  char root[16], logs[16];
  // The root "/opt/a-long-name/" has 17 characters, too many for 16 bytes.
  ctld_derive_paths("/opt/a-long-name/bin/", root, sizeof root, logs, sizeof logs);
  EXPECT_STREQ(root, "");
  // Each result is fitted separately: the root takes 12 characters plus the terminator, but
  // "/opt/qdx-12/logs" is 16 characters and misses by the terminator alone.
  ctld_derive_paths("/opt/qdx-12/bin/", root, sizeof root, logs, sizeof logs);
  EXPECT_STREQ(root, "/opt/qdx-12/");
  EXPECT_STREQ(logs, "");
}

// The message of a failed check, read from standard error.
struct Check {
  int result;
  std::string err;
};

// Standard error is captured for the lifetime of err, so the text is read into the result before
// the capture ends.
Check check_dirs(const TempDir &scratch, const std::string &root, const std::string &logs) {
  testsupport::StderrCapture err(scratch / "err");
  const int r = ctld_check_dirs(root.c_str(), logs.c_str());
  return {r, err.text()};
}

// Each case spoils one property of one directory and leaves the other at 0755, so a refusal can be
// traced to that property. The 01777 case shows that the sticky bit does not excuse a
// world-writable logs directory.
TEST(StartupRootTest, CheckDirsRefusesDirectoriesOthersControl) {
  SKIP_UNLESS_ROOT();
  TempDir scratch;
  struct Case {
    const char *what;
    bool on_logs;  // the mode or owner goes on the logs directory, else on the root
    mode_t mode;
    bool nobody;          // owned by nobody
    const char *refused;  // "root" or "logs"
  };
  const Case cases[] = {
      {"root writable by group", false, 0775, false, "root"}, {"root writable by others", false, 0757, false, "root"},
      {"root owned by nobody", false, 0755, true, "root"},    {"logs writable by others", true, 01777, false, "logs"},
      {"logs writable by group", true, 0770, false, "logs"},  {"logs owned by nobody", true, 0755, true, "logs"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree per case keeps a changed mode or owner from carrying over into the next one.
    TempDir top;
    const std::string root = top / "inst/", logs = top / "inst/logs";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    const std::string dir = c.on_logs ? logs : root;
    // The mode given to mkdir is filtered by the umask, so with 022 a requested 0775 would become
    // 0755; chmod sets it exactly.
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.nobody) {
      ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    const Check r = check_dirs(scratch, root, logs);
    EXPECT_EQ(r.result, -1);
    const std::string named = std::string(c.refused) == "root" ? root : logs;
    EXPECT_NE(r.err.find(named + " is not a valid directory"), std::string::npos) << r.err;
  }
}

TEST(StartupRootTest, CheckDirsMakesAMissingLogsDirectory) {
  SKIP_UNLESS_ROOT();
  TempDir scratch, top;
  const std::string root = top / "inst/";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Under 077 a plain mkdir with 0755 would yield 0700, so the mode check below fails unless the
  // mode is set explicitly. The root is made before this, keeping its own 0755.
  const mode_t old_mask = umask(077);
  struct Case {
    std::string logs;
    int result;
    const char *message;  // in the error text, or "" for none
  };
  testsupport::write_file(top / "inst/afile", "");
  // Order matters: the third case repeats the first and relies on the directory that one made.
  const Case cases[] = {
      {root + "logs", 0, ""},
      {root + "deep/er/logs", 0, ""},  // missing parents too
      {root + "logs", 0, ""},          // now there: nothing to do
      {root + "afile", -1, " is not a directory"},
      {root + "afile/logs", -1, "Cannot access path '"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logs);
    const Check r = check_dirs(scratch, root, c.logs);
    EXPECT_EQ(r.result, c.result) << r.err;
    if (*c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (c.result == 0) {
      struct stat st;
      ASSERT_EQ(stat(c.logs.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0755u);  // whatever the umask
      EXPECT_EQ(st.st_uid, 0u);
    }
  }
  umask(old_mask);
  // A root that is missing or no directory is refused, and nothing is made.
  for (const std::string &bad : {top / "absent/", top / "inst/afile"}) {
    // For the second value the logs path is "inst/afilelogs", whose parent exists, so it could be
    // created; its absence shows that the root is refused before any logs directory is made.
    const Check r = check_dirs(scratch, bad, bad + "logs");
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.err.find(bad + " is not a valid directory"), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::exists(bad + "logs"));
  }
}

TEST(StartupRootTest, EnsurePathMakesAFileOrRefusesAnotherType) {
  SKIP_UNLESS_ROOT();
  TempDir scratch, top;
  ASSERT_EQ(mkdir((top / "dir").c_str(), 0755), 0);
  {
    testsupport::StderrCapture err(scratch / "err");
    EXPECT_EQ(ctld_ensure_path((top / "file").c_str(), CTLD_PATH_FILE, 0640), 0);
    // The differing mode is deliberate: the 0640 expected at the end shows that this call did not
    // apply 0600 to the existing file.
    EXPECT_EQ(ctld_ensure_path((top / "file").c_str(), CTLD_PATH_FILE, 0600), 0);  // there: left alone
    EXPECT_EQ(ctld_ensure_path((top / "dir").c_str(), CTLD_PATH_FILE, 0640), -1);
    // The parent "no" does not exist and is not created for a file, unlike the missing parents of
    // a logs directory.
    EXPECT_EQ(ctld_ensure_path((top / "no/file").c_str(), CTLD_PATH_FILE, 0640), -1);
    const std::string text = err.text();
    EXPECT_NE(text.find(top / "dir" + " is not a regular file"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot create file '" + top / "no/file" + "'"), std::string::npos) << text;
  }
  struct stat st;
  ASSERT_EQ(stat((top / "file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The threshold is 4194303: soft limits 1 and 4194302 rise to it, while the value itself, infinity
// and 0 stay as they are.
TEST(StartupTest, FileSizeLimitIsRaisedOnlyFromSmallValues) {
  struct Case {
    rlim_t soft, want;
  };
  for (const Case c : {Case{1, 4194303}, Case{4194302, 4194303}, Case{4194303, 4194303}, Case{0, 0},
                       Case{RLIM_INFINITY, RLIM_INFINITY}}) {
    // Limits belong to the process, so a child takes the change and the test runner keeps its own.
    // Results 10, 11 and 12 mark a failed system call, 1 a wrong limit.
    const int status = testsupport::run_in_child([&] {
      struct rlimit rl;
      if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
      rl.rlim_cur = c.soft;
      // A soft limit above the hard one is rejected by setrlimit, so such a case counts as passed.
      if (rl.rlim_max != RLIM_INFINITY && c.soft > rl.rlim_max) return 0;  // cannot be set up here
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 11;
      ctld_raise_fsize_limit();
      if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return 12;
      return rl.rlim_cur == c.want ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.soft;
  }
}

}  // namespace
