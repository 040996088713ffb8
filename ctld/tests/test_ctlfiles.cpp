// Per-service control files, in a child process whose instance directory
// (cached for the life of a process) lies in a temporary tree.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ctlfiles.h"
#include "daemon.h"
#include "msgrec.h"
#include "testsupport.h"

namespace {

using testsupport::exists;

// Runs body in a child with QDX_DIR_PATH at root; body returns the failures
// it found, which the parent reports.
std::string in_child(const std::string &root, const std::function<std::string()> &body) {
  // The lambda runs in a separate process, so a gtest failure recorded there would be lost to the
  // parent. The body therefore returns its failures as text, which goes out on descriptor 1 and
  // comes back as r.out; callers compare it with "". A fresh child per call also lets each test
  // use its own instance directory despite the caching.
  const testsupport::RunResult r = testsupport::capture_child([&] {
    setenv("QDX_DIR_PATH", root.c_str(), 1);
    // Fixes the mask so that the check for mode 0644 does not depend on the umask of whoever runs
    // the tests.
    umask(022);
    const std::string failures = body();
    (void)!write(1, failures.data(), failures.size());
    return 0;
  });
  std::fputs(r.err.c_str(), stderr);
  EXPECT_EQ(0, r.status);
  return r.out;
}

// Needs a local std::string named failures. It records the text of a failed condition and goes on,
// so one run can report several failures; later checks must cope with an earlier one having
// failed.
#define CHECK(cond)                                 \
  do {                                              \
    if (!(cond)) failures += "failed: " #cond "\n"; \
  } while (0)

TEST(CtlFilesTest, CreateTestAndDeleteTheMarker) {
  testsupport::TempDir root;
  ASSERT_EQ(0, mkdir((root / "tmp").c_str(), 0755));
  const std::string path = root / "tmp/qdxctld_pemodb";
  EXPECT_EQ(
      "", in_child(root.path(), [&] {
        std::string failures;
        char buf[4096];
        CHECK(ctld_control_file_name(buf, sizeof buf, "pemodb") == nullptr);
        CHECK(path == buf);
        // Eight bytes cannot hold the path, so the call must report the error instead of handing
        // back a cut-off name.
        msgrec *err = ctld_control_file_name(buf, 8, "pemodb");
        CHECK(err != nullptr && err->message.msgid == 144350);

        // Starts at -1, which is neither answer, so that a 0 proves the call stored its result.
        int on = -1;
        CHECK(ctld_control_file_exists("pemodb", &on) == nullptr && on == 0);
        CHECK(ctld_control_file_set("pemodb", 1) == nullptr);
        CHECK(ctld_control_file_set("pemodb", 1) == nullptr);  // already there: fine
        struct stat sb;
        CHECK(stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 07777) == 0644 && sb.st_size == 0);
        CHECK(ctld_control_file_exists("pemodb", &on) == nullptr && on == 1);
        CHECK(ctld_control_file_set("pemodb", 0) == nullptr);
        CHECK(!exists(path));
        CHECK(ctld_control_file_set("pemodb", 0) == nullptr);  // missing: no error
        CHECK(ctld_control_file_exists("pemodb", &on) == nullptr && on == 0);
        return failures;
      }));
}

TEST(CtlFilesTest, SymbolicLinksAreNeverFollowed) {
  testsupport::TempDir root;
  ASSERT_EQ(0, mkdir((root / "tmp").c_str(), 0755));
  const std::string target = root / "elsewhere";
  const std::string link = root / "tmp/qdxctld_svc";
  // The link dangles at first: a create that followed it would bring the target into being.
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_EQ("", in_child(root.path(), [&] {
              std::string failures;
              msgrec *err = ctld_control_file_set("svc", 1);
              CHECK(err != nullptr && err->message.msgid == 144352);
              CHECK(!exists(target));  // the link's target was not created
              // The target now exists, so a missing link path below can only mean that the link
              // itself was removed.
              testsupport::write_file(target, "keep");
              CHECK(ctld_control_file_set("svc", 0) == nullptr);
              CHECK(!exists(link));
              CHECK(testsupport::read_file(target) == "keep");  // only the link went
              return failures;
            }));
}

// ctld_update_enabled returns the new state and stores the one before it in prev. A record without
// CTLD_CONTROL_FILE counts as enabled both before and after, even though its enabled field starts
// at zero.
TEST(CtlFilesTest, EnabledFollowsTheFileAndKeepsItsStateOnErrors) {
  testsupport::TempDir root;
  ASSERT_EQ(0, mkdir((root / "tmp").c_str(), 0755));
  EXPECT_EQ("", in_child(root.path(), [&] {
              std::string failures;
              ctld_daemon plain{};
              plain.name = "plain";
              ctld_daemon ctl{};
              ctl.name = "ctl";
              ctl.flags = CTLD_CONTROL_FILE;
              // Neither 0 nor 1, so the first check shows that prev was written.
              uint32_t prev = 7;
              CHECK(ctld_update_enabled(&plain, &prev) == 1 && prev == 1 && plain.enabled == 1);
              CHECK(ctld_update_enabled(&ctl, &prev) == 0 && prev == 0);
              CHECK(ctld_control_file_set("ctl", 1) == nullptr);
              CHECK(ctld_update_enabled(&ctl, &prev) == 1 && prev == 0 && ctl.enabled == 1);
              // The temporary directory turns into a file: the test fails with
              // ENOTDIR and the last state stands.
              const std::string tmp = root / "tmp";
              // The marker has to go first, since rmdir only removes an empty directory.
              // ctl.enabled is still 1, because no update runs in between.
              CHECK(ctld_control_file_set("ctl", 0) == nullptr);
              CHECK(rmdir(tmp.c_str()) == 0);
              testsupport::write_file(tmp, "");
              int on = -1;
              msgrec *err = ctld_control_file_exists("ctl", &on);
              CHECK(err != nullptr && err->message.msgid == 144351 && on == 0);
              // The failed lookup left on at 0, yet the record stays enabled with prev 1: an error
              // must not be taken for a missing file, which would disable a running service.
              CHECK(ctld_update_enabled(&ctl, &prev) == 1 && prev == 1 && ctl.enabled == 1);
              return failures;
            }));
}

TEST(CtlFilesTest, ClearingRemovesOnlyTheFilesOfControlledRecords) {
  testsupport::TempDir root;
  ASSERT_EQ(0, mkdir((root / "tmp").c_str(), 0755));
  testsupport::write_file(root / "tmp/qdxctld_ctl", "");
  testsupport::write_file(root / "tmp/qdxctld_plain", "");
  EXPECT_EQ("", in_child(root.path(), [&] {
              std::string failures;
              // The table is a global, but this is the child's copy, so the parent's records are
              // untouched. The empty record at index 2 has a null name, which ends the table.
              ctld_daemons[0] = ctld_daemon{};
              ctld_daemons[0].name = "ctl";
              ctld_daemons[0].flags = CTLD_CONTROL_FILE;
              ctld_daemons[1] = ctld_daemon{};
              ctld_daemons[1].name = "plain";
              ctld_daemons[2] = ctld_daemon{};
              ctld_clear_control_files();
              CHECK(!exists(root / "tmp/qdxctld_ctl"));
              CHECK(exists(root / "tmp/qdxctld_plain"));
              // So the controlled service starts disabled.
              uint32_t prev = 0;
              CHECK(ctld_update_enabled(&ctld_daemons[0], &prev) == 0);
              return failures;
            }));
}

}  // namespace
