// zorauthset -c: the rewrite of davo.conf and the marker, as root in a
// private mount namespace (the host comparison resolves through the test's
// hosts file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "authset_harness.h"
#include "qe_oil_parse.h"

using authset_test::Installation;
using authset_test::Result;
using authset_test::run;

namespace {

// Runs zorauthset with -c against a throwaway installation and compares exit status, messages, the
// rewritten davo.conf and the marker file with exact expected values. A test prepares davo.conf,
// starts the program through update() and then looks at the files it left behind. Failure cases
// expect status 255 and an unchanged davo.conf, so they compare the old text as strictly as the
// success cases compare the new one. Tests that need a special mount or another user pass hooks or
// ids in RunOptions, which apply to the program's run.
const char kRestart[] = "140643:zorauthset: Restart Quelt server for the changes to take effect.\n";
// Stderr is compared whole, so order counts: the marker is made inside update_authsvc_conf, which
// puts kRestart before this line when both appear.
const char kUpdated[] = "121817:zorauthset: Configuration updated successfully.\n";
// A second copy of kMarkerText in update.cpp; the two must stay equal byte for byte.
const char kMarkerText[] = "davo: bootstrap roles.\n";

// A console server's settings: comments, constants (one as a value, one as
// a name), meta attributes, nested lists, several values and escapes.
const char kRealistic[] =
    "// Quelt console server settings\n"
    "const DEFPORT 9001\n"
    "const TITLE \"server_title\"\n"
    "{\n"
    "  meta string name = \"davo\";\n"
    "  meta list origin = { string by = \"installer\"; int rev = 3; };\n"
    "  string server_name = \"console.test\"; // this host\n"
    "  int listen_port = DEFPORT;\n"
    "  string TITLE = \"Quelt \\\"main\\\" console\";\n"
    "  string authsvc_hostname = \"other.test\";\n"
    "  int authsvc_port = 8443;\n"
    "  list database = {\n"
    "    string host = \"db.test\";\n"
    "    int port = 5432;\n"
    "    list pool = { int min = 1; int max = 8; };\n"
    "  };\n"
    "  boolean audit = true;\n"
    "  uint max_sessions = 4294967295;\n"
    "  double load_factor = 0.75;\n"
    "  int retry_delays = 1, 2, 4;\n"
    "  string \"my attr\" = \"spaced\";\n"
    "};\n";

class ObjListFree {
 public:
  void operator()(qe_objlist_t *l) const { qe_objlist_free(l); }
};
using ObjList = std::unique_ptr<qe_objlist_t, ObjListFree>;

// The objects of an OIL text as the library reads them (last object first).
ObjList parse_text(const std::string &text) {
  // Mode "r" never writes through the pointer, which makes the const_cast harmless. The stream
  // reads the caller's buffer directly, so it is closed before returning.
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  int line = 0;
  char *token = nullptr;
  ObjList list(qe_oil_stdioparse(f, &line, &token));
  free(token);
  fclose(f);
  return list;
}

class AuthsetUpdateRootTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running. The bodies change owners and mount
  // file systems, which an ordinary user cannot do.
  void SetUp() override { SKIP_UNLESS_ROOT(); }
  Result update(const std::string &host, const std::string &port = "8443", const authset_test::RunOptions &opts = {}) {
    return run(inst_, {"-c", "-h", host, "-p", port}, opts);
  }
  // access() follows links, so a dangling link at the marker's path counts as no marker. The
  // planted-link test therefore checks the link's target instead.
  bool has_marker() const { return access(inst_.marker().c_str(), F_OK) == 0; }
  // Each TEST_F gets a new fixture and so a new installation, but rounds of a loop inside one test
  // share it and must set davo.conf up again themselves.
  Installation inst_;
};

TEST_F(AuthsetUpdateRootTest, HostChangedExactText) {
  // The input is indented by two spaces and keeps its nested lists on one line, so the expected
  // text also fixes the writer's layout: four spaces at depth one, a tab at depth two, a tab and
  // four spaces at depth three.
  inst_.write_conf(
      "{\n  meta string name = \"davo\";\n  string authsvc_hostname = \"other.test\";\n"
      "  int authsvc_port = 1;\n  list db = { string host = \"db.test\"; list pool = { int max = 8; }; };\n};\n");
  Result r = update("authsvc.test");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kRestart) + kUpdated);
  EXPECT_EQ(inst_.read_conf(),
            "{\n"
            "    meta string name = \"davo\";\n"
            "    string authsvc_hostname = \"authsvc.test\";\n"
            "    int authsvc_port = 8443;\n"
            "    list db = {\n"
            "\tstring host = \"db.test\";\n"
            "\tlist pool = {\n"
            "\t    int max = 8;\n"
            "\t};\n"
            "    };\n"
            "};\n");
  EXPECT_EQ(testsupport::read_file(inst_.marker()), kMarkerText);
  struct stat st;
  ASSERT_EQ(stat(inst_.marker().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits as well, so a marker with one of those would
  // fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(inst_.etc_extras().empty());

  // Again with the same host: the same text, no marker message.
  const std::string first = inst_.read_conf();
  // With the old marker in place, O_EXCL alone would silence 140643, and the second run would not
  // show that the host comparison found no change.
  ASSERT_EQ(unlink(inst_.marker().c_str()), 0);
  r = update("authsvc.test");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUpdated);
  EXPECT_EQ(inst_.read_conf(), first);
  EXPECT_FALSE(has_marker());
}

TEST_F(AuthsetUpdateRootTest, SameHostNoMarker) {
  struct Case {
    const char *old_host, *new_host;
  } cases[] = {
      {"AUTHSVC.Test", "authsvc.test"},  // other letters
      {"authsvc", "authsvc.test"},       // an alias: the same canonical name
      {"", "authsvc.test"},              // empty: never a change
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.old_host);
    // The port starts at 1, so 8443 in the result proves that the file was rewritten even though
    // no marker appears. The host takes its new spelling as well: "authsvc" becomes
    // "authsvc.test".
    inst_.write_conf(std::string("{\n    string authsvc_hostname = \"") + c.old_host +
                     "\";\n    int authsvc_port = 1;\n};\n");
    Result r = update(c.new_host);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kUpdated);
    EXPECT_EQ(inst_.read_conf(), std::string("{\n    string authsvc_hostname = \"") + c.new_host +
                                     "\";\n    int authsvc_port = 8443;\n};\n");
    EXPECT_FALSE(has_marker());
  }
}

TEST_F(AuthsetUpdateRootTest, MissingAttributesAppended) {
  // Without authsvc_hostname there is no old host to differ from, hence no marker. The host is set
  // before the port, which gives the order of the two appended lines.
  inst_.write_conf("{\n    meta string name = \"davo\";\n    int x = 1;\n};\n");
  Result r = update("authsvc.test", "9443");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUpdated);
  EXPECT_EQ(inst_.read_conf(),
            "{\n    meta string name = \"davo\";\n    int x = 1;\n"
            "    string authsvc_hostname = \"authsvc.test\";\n    int authsvc_port = 9443;\n};\n");
  EXPECT_FALSE(has_marker());
}

TEST_F(AuthsetUpdateRootTest, AcceptedHostForms) {
  const std::string label63(63, 'a');
  // The longest name: three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 =
  // 253 characters.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  for (const std::string &host :
       {name253, std::string("127.0.0.9"), std::string("fd00::1:2"), std::string("Auth-Svc.test")}) {
    SCOPED_TRACE(host);
    // An object without attributes still counts as an object, so this parses, unlike a file with
    // no object at all. As no old host is present, the names are never compared with one.
    inst_.write_conf("{\n};\n");
    Result r = update(host);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kUpdated);
    EXPECT_EQ(inst_.read_conf(),
              "{\n    string authsvc_hostname = \"" + host + "\";\n    int authsvc_port = 8443;\n};\n");
  }
}

TEST_F(AuthsetUpdateRootTest, ExistingOrPlantedMarker) {
  const std::string conf = "{\n    string authsvc_hostname = \"other.test\";\n    int authsvc_port = 1;\n};\n";
  const std::string want = "{\n    string authsvc_hostname = \"authsvc.test\";\n    int authsvc_port = 8443;\n};\n";
  // An existing marker stays as it is.
  inst_.write_conf(conf);
  // The text and the mode 0600 both differ from what the program would write. Its exclusive create
  // fails on the existing file, and it then returns without message 140643.
  testsupport::write_file(inst_.marker(), "kept\n", 0600);
  Result r = update("authsvc.test");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUpdated);
  EXPECT_EQ(inst_.read_conf(), want);
  EXPECT_EQ(testsupport::read_file(inst_.marker()), "kept\n");
  ASSERT_EQ(unlink(inst_.marker().c_str()), 0);

  // A planted link is not followed: its target is neither made nor written.
  testsupport::TempDir elsewhere;
  const std::string target = elsewhere / "target";
  // The link dangles at first, so following it with O_CREAT would make the target. Once the target
  // exists, the second run shows that its content is not overwritten either.
  ASSERT_EQ(symlink(target.c_str(), inst_.marker().c_str()), 0);
  inst_.write_conf(conf);
  r = update("authsvc.test");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUpdated);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  testsupport::write_file(target, "theirs\n");
  inst_.write_conf(conf);
  r = update("authsvc.test");
  EXPECT_EQ(r.err, kUpdated);
  EXPECT_EQ(testsupport::read_file(target), "theirs\n");

  // A logs directory that is not there: the marker is skipped silently.
  ASSERT_EQ(unlink(inst_.marker().c_str()), 0);
  // rmdir takes only an empty directory, so the link has to go first. The run still ends with
  // status 0, because davo.conf is already rewritten when the marker is tried.
  ASSERT_EQ(rmdir((inst_.root() + "/logs").c_str()), 0);
  inst_.write_conf(conf);
  r = update("authsvc.test");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUpdated);
  EXPECT_EQ(inst_.read_conf(), want);
}

TEST_F(AuthsetUpdateRootTest, ReadAndEditFailuresLeaveFile) {
  const std::string path = inst_.conf();
  struct Case {
    const char *what;
    const char *text;  // nullptr: no davo.conf
    std::string err;
  } cases[] = {
      {"missing", nullptr, "121820:zorauthset: Unable to open file " + path + ".\n"},
      {"syntax", "{\n    int a = 1;\n    int b = 2\n};\n",
       "19174:zorauthset: " + path + ":4: Parse error near \"}\".\n"},
      {"bad value", "{\n    int a = x1;\n};\n", "19174:zorauthset: " + path + ":2: Parse error near \"x1\".\n"},
      {"empty", "", "19174:zorauthset: " + path + ":0: Parse error near \"\".\n"},
      {"comments only", "// nothing\n", "19174:zorauthset: " + path + ":0: Parse error near \"\".\n"},
      {"port as string", "{\n    string authsvc_port = \"8443\";\n};\n", "24794:zorauthset: Internal error.\n"},
      {"host as int", "{\n    int authsvc_hostname = 5;\n};\n", "24794:zorauthset: Internal error.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the file of the previous round, so that a row with a null text really runs without
    // davo.conf. The result is ignored because there may be nothing to remove.
    unlink(path.c_str());
    if (c.text) inst_.write_conf(c.text);
    Result r = update("authsvc.test");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    if (c.text)
      EXPECT_EQ(inst_.read_conf(), c.text);
    else
      EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(inst_.etc_extras().empty());
    EXPECT_FALSE(has_marker());
  }
}

TEST_F(AuthsetUpdateRootTest, FifoAtConfRefusedAtOnce) {
  // A FIFO at davo.conf, and davo.conf a link to one. A program that opened
  // it for reading would wait for a writer: a helper process plays one
  // whenever a reader is there, so such a run ends (reading nothing) instead
  // of hanging.
  testsupport::TempDir other;
  const std::string fifo = other / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link to a FIFO" : "FIFO");
    unlink(inst_.conf().c_str());
    const std::string at = as_link ? fifo : inst_.conf();
    if (as_link)
      ASSERT_EQ(symlink(fifo.c_str(), inst_.conf().c_str()), 0);
    else
      ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      for (;;) {
        // A non-blocking open for writing fails while the FIFO has no reader, so the loop polls
        // every 20 ms. Once a reader is there, opening and closing at once gives it end of file.
        const int fd = open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
        usleep(20000);
      }
    }
    Result r = update("authsvc.test");
    // No ASSERT may stand between the fork and this kill: it would leave the test early and the
    // helper would loop on.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "121820:zorauthset: Unable to open file " + inst_.conf() + ".\n");
    EXPECT_FALSE(has_marker());
  }
}

TEST_F(AuthsetUpdateRootTest, MultiObjectFileKeptWhole) {
  // Only the last object is edited, so "keep.test" in the first one must survive. The parser lists
  // the last object first, and the expected text also checks that file order is restored.
  inst_.write_conf(
      "{\n    meta string name = \"first\";\n    string authsvc_hostname = \"keep.test\";\n};\n"
      "{\n    int second = 2;\n};\n"
      "{\n    meta string name = \"last\";\n    string authsvc_hostname = \"other.test\";\n"
      "    int authsvc_port = 1;\n};\n");
  Result r = update("authsvc.test");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(kRestart) + kUpdated);
  EXPECT_EQ(inst_.read_conf(),
            "{\n    meta string name = \"first\";\n    string authsvc_hostname = \"keep.test\";\n};\n"
            "{\n    int second = 2;\n};\n"
            "{\n    meta string name = \"last\";\n    string authsvc_hostname = \"authsvc.test\";\n"
            "    int authsvc_port = 8443;\n};\n");
}

// Everything but the two attributes reads back as it was; constants are
// written out as their values and comments go.
TEST_F(AuthsetUpdateRootTest, RealisticFileReadsBackEqual) {
  inst_.write_conf(kRealistic);
  Result r = update("authsvc.test", "9443");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(kRestart) + kUpdated);
  const std::string text = inst_.read_conf();
  EXPECT_EQ(text.find("//"), std::string::npos);
  EXPECT_EQ(text.find("DEFPORT"), std::string::npos);
  EXPECT_NE(text.find("    int listen_port = 9001;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    string server_title = \"Quelt \\\"main\\\" console\";\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "};\n");

  ObjList before = parse_text(kRealistic), after = parse_text(text);
  ASSERT_TRUE(before && after);
  qe_obj_t *old_obj = nullptr, *new_obj = nullptr;
  ASSERT_TRUE(qe_objlist_first(before.get(), &old_obj));
  ASSERT_TRUE(qe_objlist_first(after.get(), &new_obj));
  EXPECT_STREQ(qe_obj_get_string(new_obj, "authsvc_hostname"), "authsvc.test");
  EXPECT_EQ(qe_obj_get_int(new_obj, "authsvc_port"), 9443);
  // Makes the same two edits in the object parsed from the original text; equality afterwards
  // means that nothing else in the object changed.
  ASSERT_TRUE(qe_obj_set_string(old_obj, "authsvc_hostname", "authsvc.test"));
  ASSERT_TRUE(qe_obj_set_int(old_obj, "authsvc_port", 9443));
  EXPECT_TRUE(qe_obj_equal(old_obj, new_obj));
  EXPECT_TRUE(qe_attrlist_equal(old_obj->meta, new_obj->meta));
}

TEST_F(AuthsetUpdateRootTest, LinkModeAndOwnerKept) {
  // davo.conf a link into another directory: the target is replaced there.
  testsupport::TempDir shared;
  const std::string target = shared / "davo.conf";
  testsupport::write_file(target, "{\n    int a = 1;\n};\n", 0640);
  // Plain numbers need no account of that name. They differ from root's ids, so a replacement file
  // that merely kept its creator's owner would be noticed.
  ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
  ASSERT_EQ(symlink(target.c_str(), inst_.conf().c_str()), 0);
  Result r = update("authsvc.test");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUpdated);
  struct stat st;
  // lstat looks at the link itself and shows that it was not replaced by a regular file; the stat
  // below follows it to the target.
  ASSERT_EQ(lstat(inst_.conf().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(testsupport::read_file(target),
            "{\n    int a = 1;\n    string authsvc_hostname = \"authsvc.test\";\n    int authsvc_port = 8443;\n};\n");
  // The replacement happens in the target's directory, so leftovers are looked for here. ls -A
  // lists dot files too.
  EXPECT_EQ(testsupport::run_shell("ls -A '" + shared.path() + "'").out, "davo.conf\n");
}

// A link at davo.conf that another account owns is followed neither for
// reading nor for writing: it could name any file of root's.
TEST_F(AuthsetUpdateRootTest, LinkOfAnotherAccountRefused) {
  testsupport::TempDir shared;
  const std::string target = shared / "davo.conf";
  const std::string conf = "{\n    int a = 1;\n};\n";
  testsupport::write_file(target, conf, 0640);
  ASSERT_EQ(symlink(target.c_str(), inst_.conf().c_str()), 0);
  // lchown changes the link and not its target, which stays with root. The refusal thus rests on
  // the link's owner alone.
  ASSERT_EQ(lchown(inst_.conf().c_str(), 65534, 65534), 0);
  Result r = update("authsvc.test");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "121820:zorauthset: Unable to open file " + inst_.conf() + ".\n");
  EXPECT_EQ(testsupport::read_file(target), conf);
  EXPECT_FALSE(has_marker());
}

TEST_F(AuthsetUpdateRootTest, ReadOnlyEtc) {
  const std::string conf = "{\n    string authsvc_hostname = \"other.test\";\n};\n";
  inst_.write_conf(conf);
  authset_test::RunOptions opts;
  const std::string etc = inst_.etc();
  // Root passes over permission bits but not over a read-only mount. Reading still works there, so
  // the failure comes at the rewrite, as 19170 and not 121820.
  opts.before = [etc] { return authset_test::remount_read_only(etc); };
  Result r = update("authsvc.test", "8443", opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "19170:zorauthset: Unable to open " + inst_.conf() + " for writing.\n");
  EXPECT_EQ(inst_.read_conf(), conf);
  EXPECT_TRUE(inst_.etc_extras().empty());
  EXPECT_FALSE(has_marker());
}

// A user who may write davo.conf but not its directory, and one who may not
// write davo.conf: neither gets a half-written file.
TEST_F(AuthsetUpdateRootTest, UnwritableAsOtherUser) {
  const uid_t nobody = 65534;
  const std::string conf = "{\n    string authsvc_hostname = \"other.test\";\n};\n";
  struct Case {
    const char *what;
    // 0555 with 0644 lets the user write the file but create nothing beside it; 0755 with 0444 is
    // the reverse. Either one is enough for 19170.
    int dir_mode, file_mode;
  } cases[] = {{"directory read-only", 0555, 0644}, {"file read-only", 0755, 0444}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    chmod(inst_.etc().c_str(), 0755);
    inst_.write_conf(conf);
    ASSERT_EQ(chown(inst_.conf().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(inst_.conf().c_str(), c.file_mode), 0);
    ASSERT_EQ(chown(inst_.etc().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(inst_.etc().c_str(), c.dir_mode), 0);
    authset_test::RunOptions opts;
    // The program has to run as this user, since root would ignore the modes set above.
    opts.uid = nobody;
    opts.gid = nobody;
    Result r = update("authsvc.test", "8443", opts);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "19170:zorauthset: Unable to open " + inst_.conf() + " for writing.\n");
    EXPECT_EQ(inst_.read_conf(), conf);
    EXPECT_TRUE(inst_.etc_extras().empty());
  }
  chmod(inst_.etc().c_str(), 0755);
}

// A full file system: the new file cannot be written; davo.conf stays whole
// and nothing is left beside it.
TEST_F(AuthsetUpdateRootTest, FullDisk) {
  const std::string conf =
      "{\n    string authsvc_hostname = \"other.test\";\n    string pad = \"" + std::string(2000, 'p') + "\";\n};\n";
  testsupport::TempDir seen;
  const std::string etc = inst_.etc();
  authset_test::RunOptions opts;
  // The order matters: the mount hides the directory's earlier content, so davo.conf is written
  // into the new file system, and before the filler takes the remaining space.
  opts.before = [&] {
    if (!authset_test::mount_small_tmpfs(etc, 64 * 1024)) return false;
    testsupport::write_file(etc + "/davo.conf", conf);
    return authset_test::fill_file_system(etc);
  };
  // The mount exists only in the run's own namespace, so the results are copied out while it is
  // still there, to a directory outside the full file system.
  opts.after = [&] {
    testsupport::write_file(seen / "conf", testsupport::read_file(etc + "/davo.conf"));
    testsupport::write_file(seen / "ls", testsupport::run_shell("ls -A '" + etc + "'").out);
    return true;
  };
  Result r = update("authsvc.test", "8443", opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "19171:zorauthset: Unable to write to " + inst_.conf() + ".\n");
  EXPECT_EQ(testsupport::read_file(seen / "conf"), conf);
  EXPECT_EQ(testsupport::read_file(seen / "ls"), "davo.conf\nfiller\n");
  EXPECT_FALSE(has_marker());
}

// A value that the writer cannot give back as read (a double below its 15
// decimals) fails the read-back: the file stays.
TEST_F(AuthsetUpdateRootTest, ReadBackMismatchLeavesFile) {
  // With 15 decimals this value would be written as zero, which does not equal what was read. The
  // mismatch is reported as a failed write, 19171, as on a full disk.
  const std::string conf = "{\n    double tiny = 0.00000000000000001;\n};\n";
  inst_.write_conf(conf);
  Result r = update("authsvc.test");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "19171:zorauthset: Unable to write to " + inst_.conf() + ".\n");
  EXPECT_EQ(inst_.read_conf(), conf);
  EXPECT_TRUE(inst_.etc_extras().empty());
}

}  // namespace
