// The temporary-file-and-rename writer: what reaches the target, what a
// failure leaves behind, and that nothing planted at a temporary name is used;
// the opener that reads a file a rewrite replaces.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "kbfiles.h"
#include "kbprint.h"
#include "kbsafefile.h"
#include "testsupport.h"

namespace {

using testsupport::exists;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Sets the umask for the life of the object.
struct UmaskGuard {
  // umask() returns the mask it replaces, which is the only way to learn the old one. The mask
  // belongs to the whole process, so without the restore it would change the file modes of later
  // tests.
  explicit UmaskGuard(mode_t m) : old(umask(m)) {}
  ~UmaskGuard() { umask(old); }
  mode_t old;
};

// Rebuilds the name create_beside() is expected to try as number n: for target "t" and process 42,
// n = 0 gives "t.tmp42.0". If the two schemes differ, files planted under these names no longer
// collide with the writer's.
std::string beside_name(const std::string &target, int n) {
  return target + ".tmp" + std::to_string(getpid()) + "." + std::to_string(n);
}

TEST(SafeFileTest, CommitReplacesTargetWithExactModeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string target = dir / "conf", tmp = dir / "conf_tmp";
  write_file(target, "old\n", 0600);
  // Under 077 a plain open would cut 0644 down to 0600, so the mode check below can tell an exact
  // mode from a masked one.
  UmaskGuard mask(077);
  KBSafeFile out;
  ASSERT_TRUE(out.create(tmp, 0644));
  EXPECT_EQ(out.temp_path(), tmp);
  EXPECT_EQ(mode_of(tmp), 0644u) << "the umask must not take bits away";
  ASSERT_TRUE(out.write("raw ", 4));
  // The raw write and the formatted one must reach the file in call order, which the combined line
  // "raw port=5433" proves. note() takes the result of the formatted write, so that a failure
  // there can still stop the commit.
  out.note(kb_fprintf(out.stream(), "%s=%d\n", "port", 5433));
  EXPECT_EQ(read_file(target), "old\n") << "the target changes only at the rename";
  ASSERT_TRUE(out.commit(target));
  EXPECT_EQ(read_file(target), "raw port=5433\n");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_FALSE(exists(tmp));
  EXPECT_TRUE(out.temp_path().empty());
}

// In the link round, a create() that opened through the link would put "new" and mode 0600 on the
// victim. In the other round, a create() that reused the stale file would not give a fresh one.
// Each commit renames the temporary name away, which frees it for the next round's setup.
TEST(SafeFileTest, StaleEntryAtTemporaryNameIsReplacedNeverFollowed) {
  TempDir dir;
  const std::string victim = dir / "victim", tmp = dir / "tmp";
  write_file(victim, "keep\n", 0644);
  struct Case {
    const char *what;
    bool link;
  } cases[] = {{"symbolic link", true}, {"stale file", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link)
      ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    else
      write_file(tmp, "stale\n", 0666);
    KBSafeFile out;
    ASSERT_TRUE(out.create(tmp, 0600));
    ASSERT_TRUE(out.write("new\n", 4));
    ASSERT_TRUE(out.commit(dir / "target"));
    EXPECT_EQ(read_file(dir / "target"), "new\n");
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_EQ(mode_of(victim), 0644u);
  }
}

TEST(SafeFileTest, OwnerIsSetThroughDescriptor) {
  if (!testsupport::is_root()) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  KBSafeFile out;
  ASSERT_TRUE(out.create(dir / "tmp", 0600, 65534, 65534));
  ASSERT_TRUE(out.commit(dir / "target"));
  struct stat st;
  ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits,
  // so a stray special bit would also fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each inner block ends the writer's life without a commit, so it is the destructor that has to
// remove the temporary file. The second block calls finish() first: a completed file still counts
// as uncommitted until its rename.
TEST(SafeFileTest, UncommittedFileIsRemovedAndTargetKept) {
  TempDir dir;
  const std::string target = dir / "target", tmp = dir / "tmp";
  write_file(target, "old\n");
  {
    KBSafeFile out;
    ASSERT_TRUE(out.create(tmp, 0644));
    ASSERT_TRUE(out.write("half", 4));
  }
  EXPECT_FALSE(exists(tmp));
  {
    KBSafeFile out;
    ASSERT_TRUE(out.create(tmp, 0644));
    ASSERT_TRUE(out.write("done", 4));
    ASSERT_TRUE(out.finish());
    EXPECT_TRUE(exists(tmp)) << "finished, waiting for its rename";
  }
  EXPECT_FALSE(exists(tmp));
  EXPECT_EQ(read_file(target), "old\n");
}

TEST(SafeFileTest, FreshFileInPlace) {
  TempDir dir;
  const std::string path = dir / "made_in_place", victim = dir / "victim";
  write_file(victim, "keep\n", 0644);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  UmaskGuard mask(077);
  // Minus one cast to uid_t and gid_t is the value chown(2) takes for "leave unchanged". The path
  // holds a link at this point, so the call must put a new file in its place; the mask of 077
  // would otherwise turn 0640 into 0600.
  const int fd = kb_create_fresh(path.c_str(), 0640, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "secret\n", 7), 7);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(read_file(path), "secret\n");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_EQ(kb_create_fresh((dir / "missing/x").c_str(), 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1)), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A failure at any step: false with the step's errno, the temporary file
// gone, the target as it was.
TEST(SafeFileTest, FailuresLeaveTargetAndNoTemporary) {
  TempDir dir;
  const std::string target = dir / "target", tmp = dir / "tmp";
  write_file(target, "old\n");

  {
    SCOPED_TRACE("formatted write noted as failed");
    KBSafeFile out;
    ASSERT_TRUE(out.create(tmp, 0644));
    // The -1 given to note() carries no reason, so the reason is put in errno first, as a failed
    // write would leave it. commit() must report the same value although it also has to remove the
    // temporary file.
    errno = ENOSPC;
    out.note(-1);
    EXPECT_FALSE(out.commit(target));
    EXPECT_EQ(errno, ENOSPC);
  }
  {
    SCOPED_TRACE("rename onto a directory that is not empty");
    const std::string busy = dir / "busy";
    ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
    // A file inside keeps the directory from being empty, so rename() cannot replace it. Which
    // errno comes back depends on the check that fails first, hence the three accepted values.
    write_file(busy + "/x", "");
    KBSafeFile out;
    ASSERT_TRUE(out.create(tmp, 0644));
    EXPECT_FALSE(out.commit(busy));
    EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << errno;
  }
  {
    SCOPED_TRACE("temporary file in a missing directory");
    KBSafeFile out;
    EXPECT_FALSE(out.create(dir / "missing/tmp", 0644));
    EXPECT_EQ(errno, ENOENT);
    // After a failed create() the object has no open file, yet its methods must stay callable: a
    // write reports EBADF and a commit returns false, leaving the target alone.
    EXPECT_FALSE(out.write("x", 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(out.commit(target));
  }
  EXPECT_FALSE(exists(tmp));
  EXPECT_EQ(read_file(target), "old\n");
}

// Writes beyond the file-size limit fail with EFBIG at the write or the flush.
TEST(SafeFileTest, WriteErrorIsReportedAndNothingReplaced) {
  TempDir dir;
  const std::string target = dir / "target";
  write_file(target, "old\n");
  // The signal setting and the size limit apply to the whole process, and a lowered hard limit
  // cannot be raised again without privilege, so they are confined to a child. Its exit code names
  // the step that went wrong, 10 to 14, and 0 means every check passed.
  const int rc = testsupport::run_in_child([&] {
    // By default SIGXFSZ kills the process at the first write past the limit; ignoring it lets the
    // write fail with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    KBSafeFile out;
    if (!out.create_beside(target, 0644)) return 11;
    // Copied before the commit, which can clear temp_path(), so that the name can still be checked
    // afterwards.
    const std::string tmp = out.temp_path();
    // 64 KiB is sixteen times the 4096-byte limit, so the data cannot all be stored. Buffering
    // decides whether write() or the later flush notices, so only the result of commit() is
    // checked.
    const std::string big(64 * 1024, 'x');
    (void)out.write(big.data(), big.size());  // fails here or at the flush
    if (out.commit(target)) return 12;
    if (errno != EFBIG) return 13;
    return exists(tmp) ? 14 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(target), "old\n");
}

TEST(SafeFileTest, BesideTakesFirstFreeNameAndLeavesPlantedOnesAlone) {
  TempDir dir;
  const std::string target = dir / "certs.pem", victim = dir / "victim";
  write_file(target, "old\n");
  write_file(victim, "keep\n", 0644);
  // Numbers 0 and 1 are taken, one by a file and one by a link, so 2 is the first free name. The
  // names match because the test and the writer run under the same process id.
  write_file(beside_name(target, 0), "planted\n", 0666);
  ASSERT_EQ(symlink(victim.c_str(), beside_name(target, 1).c_str()), 0);

  // 0666 with the bits of 027 removed is 0640. create() in the tests above gives the exact mode;
  // create_beside() goes through the umask.
  UmaskGuard mask(027);
  KBSafeFile out;
  ASSERT_TRUE(out.create_beside(target, 0666));
  EXPECT_EQ(out.temp_path(), beside_name(target, 2));
  EXPECT_EQ(mode_of(out.temp_path()), 0640u) << "the umask applies, as for open(2)";
  ASSERT_TRUE(out.write("new\n", 4));
  ASSERT_TRUE(out.commit(target));
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(read_file(beside_name(target, 0)), "planted\n");
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_FALSE(exists(beside_name(target, 2)));
}

TEST(SafeFileTest, BesideFailsWhenEveryNameIsTaken) {
  TempDir dir;
  const std::string target = dir / "t";
  // Fills numbers 0 to 99. The writer must then give up with EEXIST rather than search on or reuse
  // a name, and must leave neither a path to clean up nor a target.
  for (int n = 0; n < 100; ++n) write_file(beside_name(target, n), "");
  KBSafeFile out;
  EXPECT_FALSE(out.create_beside(target, 0644));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(out.temp_path().empty());
  EXPECT_FALSE(exists(target));
}

// Only a regular file is opened, through links of this process's user, and
// nothing waits on a FIFO or a device; what is opened reads as written.
TEST(SafeFileTest, OpenRewritableKeepsOnlyRegularFiles) {
  TempDir dir;
  const std::string big(300000, '#');
  write_file(dir / "file", "text\n");
  write_file(dir / "big", big);
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  // Relative link text is resolved from the directory that holds the link, so "file" means the one
  // in dir whatever the working directory is. By the same rule "loop" below names itself, which
  // gives ELOOP.
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("link", (dir / "link-link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "fifo").c_str(), (dir / "fifo-link").c_str()), 0);
  ASSERT_EQ(symlink("absent", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  struct Case {
    std::string path;
    int err;              // 0: opened
    std::string content;  // what an opened file reads
  } cases[] = {
      {dir / "file", 0, "text\n"},       // a regular file
      {dir / "link", 0, "text\n"},       // through an own link
      {dir / "link-link", 0, "text\n"},  // through two
      {dir / "big", 0, big},             // the size limit is the caller's: the status tells it
      {dir / "fifo", EINVAL, ""},        // never waited on
      {dir / "fifo-link", EINVAL, ""},   // nor through a link
      {dir / "dir", EISDIR, ""},
      {"/dev/zero", EINVAL, ""},  // a device that never ends
      {dir / "absent", ENOENT, ""},
      {dir / "dangling", ENOENT, ""},
      {dir / "loop", ELOOP, ""},
  };
  for (const Case &c : cases) {
    kb_statbuf sb;
    // Cleared so that a value left by an earlier case cannot satisfy the errno check.
    errno = 0;
    const int fd = kb_open_rewritable(c.path.c_str(), &sb);
    if (c.err != 0) {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
      if (fd >= 0) close(fd);
      continue;
    }
    ASSERT_GE(fd, 0) << c.path << ": " << strerror(errno);
    EXPECT_TRUE(S_ISREG(sb.st.st_mode)) << c.path;
    EXPECT_EQ(sb.size64, static_cast<int64_t>(c.content.size())) << c.path;
    // Masking with both flags checks two things at once: no write access, and no O_NONBLOCK left
    // on the descriptor handed to the caller.
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & (O_ACCMODE | O_NONBLOCK), O_RDONLY) << c.path << ": read-only and blocking";
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
    // One byte more than expected, so a file that reads too long shows up as a mismatch instead of
    // being cut to fit. The loop gathers short reads and stops at end of file, on an error or when
    // the buffer is full.
    std::string got(c.content.size() + 1, '\0');
    size_t n = 0;
    for (ssize_t r; n < got.size() && (r = read(fd, &got[n], got.size() - n)) > 0;) n += static_cast<size_t>(r);
    got.resize(n);
    EXPECT_EQ(got, c.content) << c.path;
    close(fd);
  }
  const int fd = kb_open_rewritable((dir / "file").c_str(), nullptr);  // the status is optional
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// A link of another account on the way is never followed, wherever it
// stands in the chain; root's own links are.
TEST(SafeFileRootTest, OpenRewritableRefusesAnotherAccountsLink) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  write_file(dir / "file", "text\n");
  ASSERT_EQ(symlink("file", (dir / "foreign").c_str()), 0);
  // lchown() changes the link itself; chown() would follow it and give away the file, leaving the
  // link with root.
  ASSERT_EQ(lchown((dir / "foreign").c_str(), 65534, 65534), 0);
  // Here the first link belongs to root and only the second to the other account, so checking just
  // the last component of the given path would not be enough.
  ASSERT_EQ(symlink("foreign", (dir / "own-to-foreign").c_str()), 0);
  ASSERT_EQ(symlink("file", (dir / "own").c_str()), 0);
  for (const char *name : {"foreign", "own-to-foreign"}) {
    errno = 0;
    EXPECT_EQ(kb_open_rewritable((dir / name).c_str(), nullptr), -1) << name;
    EXPECT_EQ(errno, EPERM) << name;
  }
  // The control case: the same file through root's own link opens, so the refusals above come from
  // the link's owner and not from links as such.
  const int fd = kb_open_rewritable((dir / "own").c_str(), nullptr);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

}  // namespace
