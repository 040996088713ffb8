// Program log opening, rollover, version names and pruning on real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "kbtime.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "proglog.h"
#include "testsupport.h"

namespace {

using testsupport::exists;

// Drives the program-log functions on real files in temporary directories: a test plants names and
// sizes, makes the call, then compares the directory listing or file contents with what should
// remain. Version names carry a time stamp, so FixedClock stores a chosen time in g_now and
// installs fixed_clock, which keeps the names predictable. Where a second process matters, the
// test forks: one child holds a lock until a pipe releases it, and open_in_child keeps stream
// redirection out of the test process and reports through its exit status.
time_t g_now;
time_t fixed_clock() { return g_now; }

// Sets kb_time to a local wall-clock time for the scope.
struct FixedClock {
  explicit FixedClock(int year, int mon, int day, int h, int m, int s) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so 2025 and 3 are stored as 125 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // With -1 mktime works out itself whether summer time applies, so the wall-clock time holds in
    // any time zone; a fixed 0 could move it by an hour.
    tm.tm_isdst = -1;
    g_now = mktime(&tm);
    // The previous clock is kept for the destructor to put back. g_now is shared and is not
    // restored, so scopes should follow one another rather than nest.
    prev_ = kbtime_test::set_clock(fixed_clock);
  }
  ~FixedClock() { kbtime_test::set_clock(prev_); }
  kbtime_test::ClockFn prev_;
};

// Collects names into a set, so the order readdir returns them in cannot affect a comparison.
// Names starting with a dot are left out, which drops "." and ".." but would also hide any dot
// file.
std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> out;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.insert(e->d_name);
  closedir(d);
  return out;
}

// ftruncate sets the length without writing data, so a file of several megabytes costs almost
// nothing. The ASSERT macros need a void function, and a failure here returns only from this
// helper, not from the calling test.
void make_file_of_size(const std::string &path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
}

TEST(LogVersionParseTest, RecognisesOnlyVersionsOfTheBase) {
  struct Case {
    const char *name;
    const char *base;
    int ok;
    log_version want;
  };
  // The base is split at its dot: for "pemo.raw" a version is "pemo_", digits, "_", digits,
  // ".raw". The digit counts are not fixed, as "pemo_1_2.raw" gives date 1 and time 2. Rows with
  // ok 0 leave want empty because it is not compared.
  const Case cases[] = {
      {"pemo_250303_140509.raw", "pemo.raw", 1, {250303, 140509, 0}},
      {"pemo_1_2.raw", "pemo.raw", 1, {1, 2, 0}},
      {"trace.001", "trace.001", 0, {}},  // the live log is never its own version
      {"trace.002", "trace.001", 0, {}},
      {"trace_250301_000000.001", "trace.001", 1, {250301, 0, 0}},
      {"pemo.raw", "pemo.raw", 0, {}},
      {"pemo_x.raw", "pemo.raw", 0, {}},
      {"pemo.txt", "pemo.raw", 0, {}},
      {"pemo_250303_140509.txt", "pemo.raw", 0, {}},
      {"pemo__140509.raw", "pemo.raw", 0, {}},
      {"pemo_250303_.raw", "pemo.raw", 0, {}},
      {"pemo_2503a3_140509.raw", "pemo.raw", 0, {}},
      {"pemox_250303_140509.raw", "pemo.raw", 0, {}},
      {"pemo_extra_250303_140509.raw", "pemo.raw", 0, {}},  // another log's version
      {"other_250303_140509.raw", "pemo.raw", 0, {}},
      {".raw", ".raw", 0, {}},
      {"pemo_250303_140509", "pemo", 0, {}},  // a base without "."
      // Names where the stem's dot would be the extension's: no version (and
      // no read past the name).
      {"emo.001", "emo..001", 0, {}},
      {"a.b", "a..b", 0, {}},
      {"a.", "a..", 0, {}},
  };
  for (const auto &c : cases) {
    // Starting from -1 exposes a parse that reports success but leaves a field unset, since 0 is
    // an expected value for both time and numbered.
    log_version v{-1, -1, -1};
    EXPECT_EQ(c.ok, log_version_parse(c.name, c.base, &v)) << c.name << " of " << c.base;
    if (c.ok) {
      EXPECT_EQ(c.want.date, v.date) << c.name;
      EXPECT_EQ(c.want.time, v.time) << c.name;
      EXPECT_EQ(c.want.numbered, v.numbered) << c.name;
    }
  }
  log_version v;
  EXPECT_EQ(0, log_version_parse(nullptr, "pemo.raw", &v));
  EXPECT_EQ(0, log_version_parse("pemo.raw", nullptr, &v));
}

TEST(LogVersionNameTest, StampsLocalTimeAndStepsPastTakenNames) {
  testsupport::TempDir dir;
  char out[4096];
  {
    FixedClock clock(2025, 3, 3, 14, 5, 9);
    ASSERT_EQ(1, log_version_name(dir.path().c_str(), "pemo.raw", out, sizeof out));
    EXPECT_EQ(dir / "pemo_250303_140509.raw", out);
    // Occupies the name just returned. The clock stands still, so the 140510 of the next call can
    // only come from stepping past a taken name.
    testsupport::write_file(out, "");
    ASSERT_EQ(1, log_version_name(dir.path().c_str(), "pemo.raw", out, sizeof out));
    EXPECT_EQ(dir / "pemo_250303_140510.raw", out);
  }
  {
    // At second 59 the next try is the following minute at second 00.
    FixedClock clock(2025, 3, 3, 14, 5, 59);
    testsupport::write_file(dir / "pemo_250303_140559.raw", "");
    ASSERT_EQ(1, log_version_name(dir.path().c_str(), "pemo.raw", out, sizeof out));
    EXPECT_EQ(dir / "pemo_250303_140600.raw", out);
  }
  EXPECT_EQ(0, log_version_name(dir.path().c_str(), "pemo", out, sizeof out));
  // The file name alone has 22 characters, so 10 bytes cannot hold the path.
  EXPECT_EQ(0, log_version_name(dir.path().c_str(), "pemo.raw", out, 10));  // does not fit
}

TEST(LogPruneTest, KeepsTheNewestVersionsAndLeavesOtherFilesAlone) {
  struct Case {
    int versions;
    long keep;
  };
  // Covers several versions too many, exactly one too many, fewer than the limit, and a limit of
  // 0, which removes every version.
  for (const Case c : {Case{9, 4}, Case{5, 4}, Case{3, 4}, Case{4, 0}}) {
    SCOPED_TRACE(std::to_string(c.versions) + " keep " + std::to_string(c.keep));
    testsupport::TempDir dir;
    std::vector<std::string> names;
    // Written newest first, so that directory order is not age order.
    for (int i = c.versions - 1; i >= 0; --i) {
      char name[64];
      // Two neighbouring values of i share a date, so the time has to decide between them: i = 6
      // and 7 both give 250304, with times 120006 and 120007.
      snprintf(name, sizeof name, "pemo_2503%02d_1200%02d.raw", 1 + i / 2, i);
      testsupport::write_file(dir / name, "old");
      // i counts down, so inserting at the front leaves names sorted oldest first, which the loop
      // over the survivors below relies on.
      names.insert(names.begin(), name);
    }
    const std::set<std::string> others = {"pemo.raw", "pemo_x.raw", "pemo.txt", "pemo_extra_250301_120000.raw"};
    for (const auto &o : others) testsupport::write_file(dir / o, "");
    ASSERT_EQ(1, log_prune_versions(dir.path().c_str(), "pemo.raw", c.keep));
    std::set<std::string> want = others;
    // With 9 versions and keep 4, kept is 4 and names[5] to names[8] survive. With 3 and keep 4,
    // the minimum stops the start index from going below zero.
    const size_t kept = std::min(static_cast<size_t>(c.versions), static_cast<size_t>(c.keep));
    for (size_t i = names.size() - kept; i < names.size(); ++i) want.insert(names[i]);
    EXPECT_EQ(want, entries(dir.path()));
  }
  EXPECT_EQ(0, log_prune_versions("/nonexistent/dir", "pemo.raw", 4));
}

// Entries that carry a version's name but are no plain file of their own
// are neither counted nor removed.
TEST(LogPruneTest, LinksAndFifosAreNoVersions) {
  testsupport::TempDir dir, outside;
  testsupport::write_file(outside / "target", "keep");
  testsupport::write_file(dir / "pemo_250301_000000.raw", "v1");
  testsupport::write_file(dir / "pemo_250302_000000.raw", "v2");
  // The planted entries are dated 2024, older than both real versions, so they would be the first
  // to go if they were counted.
  ASSERT_EQ(0, symlink((outside / "target").c_str(), (dir / "pemo_240101_000000.raw").c_str()));
  // A hard link is a regular file by type, so a type check alone would not tell it from a real
  // version; what differs is its link count of 2.
  ASSERT_EQ(0, link((outside / "target").c_str(), (dir / "pemo_240102_000000.raw").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "pemo_240103_000000.raw").c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir / "pemo_240104_000000.raw").c_str(), 0700));
  // Six names match the pattern but only two are versions, so a limit of 2 removes nothing.
  ASSERT_EQ(1, log_prune_versions(dir.path().c_str(), "pemo.raw", 2));
  EXPECT_EQ((std::set<std::string>{"pemo_240101_000000.raw", "pemo_240102_000000.raw", "pemo_240103_000000.raw",
                                   "pemo_240104_000000.raw", "pemo_250301_000000.raw", "pemo_250302_000000.raw"}),
            entries(dir.path()));
  ASSERT_EQ(1, log_prune_versions(dir.path().c_str(), "pemo.raw", 1));
  EXPECT_FALSE(exists(dir / "pemo_250301_000000.raw"));
  EXPECT_TRUE(exists(dir / "pemo_250302_000000.raw"));
  EXPECT_EQ("keep", testsupport::read_file(outside / "target"));
}

// A log with a numeric extension: its live file is not a numbered version.
TEST(LogPruneTest, TheLiveLogWithANumericExtensionStays) {
  testsupport::TempDir dir;
  for (const char *n : {"trace.001", "trace.002", "trace.003", "trace_250301_000000.001"})
    testsupport::write_file(dir / n, n);
  // A limit of 0 removes all versions, so whatever stays was not taken for one.
  ASSERT_EQ(1, log_prune_versions(dir.path().c_str(), "trace.001", 0));
  EXPECT_EQ((std::set<std::string>{"trace.001", "trace.002", "trace.003"}), entries(dir.path()));
}

// Later-stamped names (a clock set back, or planted) do not make the
// rollover delete the version it has just made.
TEST(LogRolloverTest, TheFreshVersionOutlivesLaterStampedNames) {
  testsupport::TempDir dir;
  FixedClock clock(2025, 3, 3, 14, 5, 9);
  for (const char *v : {"pemo_260101_000000.raw", "pemo_260102_000000.raw", "pemo_260103_000000.raw",
                        "pemo_260104_000000.raw", "pemo_260105_000000.raw"})
    testsupport::write_file(dir / v, "later");
  make_file_of_size(dir / "pemo.raw", 3 * 1048576);
  // Six versions exist after the rollover. The fresh one takes one of the four places although its
  // stamp is the oldest, which leaves three for the newest of the others.
  ASSERT_EQ(1, log_rollover(dir.path().c_str(), "pemo.raw", 2LL * 1048576, 4));
  EXPECT_EQ((std::set<std::string>{"pemo_250303_140509.raw", "pemo_260103_000000.raw", "pemo_260104_000000.raw",
                                   "pemo_260105_000000.raw"}),
            entries(dir.path()));
  // Even a keep of 0 leaves the fresh one.
  make_file_of_size(dir / "pemo.raw", 3 * 1048576);
  // The clock still reads 14:05:09 and that name is taken, so the new version becomes 140510. The
  // earlier 140509 is then pruned like any other old version.
  ASSERT_EQ(1, log_rollover(dir.path().c_str(), "pemo.raw", 2LL * 1048576, 0));
  EXPECT_EQ((std::set<std::string>{"pemo_250303_140510.raw"}), entries(dir.path()));
}

TEST(LogRolloverTest, AnOversizeLogBecomesAVersionAndOldOnesArePruned) {
  testsupport::TempDir dir;
  FixedClock clock(2025, 3, 3, 14, 5, 9);
  for (const char *v :
       {"pemo_250101_000000.raw", "pemo_250102_000000.raw", "pemo_250103_000000.raw", "pemo_250104_000000.raw"})
    testsupport::write_file(dir / v, "old");
  make_file_of_size(dir / "pemo.raw", 3 * 1048576);
  ASSERT_EQ(1, log_rollover(dir.path().c_str(), "pemo.raw", 2LL * 1048576, 4));
  EXPECT_EQ((std::set<std::string>{"pemo_250102_000000.raw", "pemo_250103_000000.raw", "pemo_250104_000000.raw",
                                   "pemo_250303_140509.raw"}),
            entries(dir.path()));
  struct stat sb;
  ASSERT_EQ(0, stat((dir / "pemo_250303_140509.raw").c_str(), &sb));
  // The full size shows that the old log itself became the version.
  EXPECT_EQ(3 * 1048576, sb.st_size);
  EXPECT_FALSE(exists(dir / "pemo.lck"));
}

TEST(LogRolloverTest, NothingToDoForASmallMissingOrDotlessLog) {
  testsupport::TempDir dir;
  make_file_of_size(dir / "pemo.raw", 1048576);
  // This one is over the limit, so only the missing dot in its name keeps it from being rolled
  // over.
  make_file_of_size(dir / "nodot", 3 * 1048576);
  // Having nothing to do counts as success and returns 1; the null directory below returns 0.
  EXPECT_EQ(1, log_rollover(dir.path().c_str(), "pemo.raw", 2LL * 1048576, 4));
  EXPECT_EQ(1, log_rollover(dir.path().c_str(), "absent.raw", 2LL * 1048576, 4));
  EXPECT_EQ(1, log_rollover(dir.path().c_str(), "nodot", 2LL * 1048576, 4));
  EXPECT_EQ((std::set<std::string>{"pemo.raw", "nodot"}), entries(dir.path()));
  EXPECT_EQ(0, log_rollover(nullptr, "pemo.raw", 0, 4));
}

TEST(LogRolloverTest, ALockHeldByAnotherProcessSkipsTheRollover) {
  testsupport::TempDir dir;
  make_file_of_size(dir / "pemo.raw", 4096);
  // The child reports on ready once it has tried for the lock, and waits on release until the
  // parent has made its checks.
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  // fcntl locks belong to a process and never conflict within it, so the holder has to be a
  // separate one.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open((dir / "pemo.lck").c_str(), O_RDWR | O_CREAT, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    // Start and whence are zero from the initialiser, so the lock covers just the first byte of
    // the file.
    fl.l_len = 1;
    const char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    // _exit runs no destructors, so the child's copy of dir is not torn down while the parent
    // still uses the directory.
    _exit(0);
  }
  char ok = 0;
  // Without this wait the parent could call log_rollover before the child holds the lock.
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  ASSERT_EQ('y', ok);
  EXPECT_EQ(0, log_rollover(dir.path().c_str(), "pemo.raw", 1024, 4));
  EXPECT_TRUE(exists(dir / "pemo.raw"));  // untouched
  EXPECT_TRUE(exists(dir / "pemo.lck"));  // left to its holder
  ASSERT_EQ(1, write(release[1], "x", 1));
  // The lock goes away when the child ends, so the child must be reaped before the second attempt.
  waitpid(pid, nullptr, 0);
  // Once released the next opener rolls the log over and removes the lock.
  EXPECT_EQ(1, log_rollover(dir.path().c_str(), "pemo.raw", 1024, 4));
  EXPECT_FALSE(exists(dir / "pemo.raw"));
  EXPECT_FALSE(exists(dir / "pemo.lck"));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST(LogRolloverTest, ALinkedLockFileIsRefused) {
  testsupport::TempDir dir;
  make_file_of_size(dir / "pemo.raw", 4096);
  // The link dangles on purpose: an open with O_CREAT that followed it would create target, which
  // the check below would notice.
  ASSERT_EQ(0, symlink((dir / "target").c_str(), (dir / "pemo.lck").c_str()));
  EXPECT_EQ(0, log_rollover(dir.path().c_str(), "pemo.raw", 1024, 4));
  EXPECT_FALSE(exists(dir / "target"));
  EXPECT_TRUE(exists(dir / "pemo.raw"));
}

// open_program_log redirects the process's standard streams, so each case
// runs in a child; the child's exit status says what it saw.
int open_in_child(const std::string &path, int flags) {
  const pid_t pid = fork();
  if (pid == 0) {
    // If the open blocks, SIGALRM ends the child and the caller gets 100 instead of hanging.
    alarm(20);
    FILE *fp = open_program_log(path.c_str(), "Test Log File", flags);
    if (fp == nullptr) _exit(3);
    if (flags & PROGLOG_RAW_LOG) {
      if (fp != log_context_get()->raw_log) _exit(4);
      msg_print(0, msg_code(AREA_QDX, SEV_NOTICE, 0), MSG_RAWLOG, "%s\n", ARG_TEXT, "to the raw log");
    } else {
      if (fp != stdout) _exit(5);
      printf("to standard output\n");
      // _exit does not flush stdio buffers, so without this the line could be lost.
      fflush(stdout);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 0 means the log was attached and written, 3 that the open was refused, 4 or 5 that the wrong
  // stream came back, and 100 that a signal ended the child.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(OpenProgramLogTest, RollsOverThenAttachesTheLog) {
  // Set before the fork, so the child inherits both the clock function and g_now and stamps the
  // expected name.
  FixedClock clock(2025, 3, 3, 14, 5, 9);
  for (int flags : {PROGLOG_REDIRECT_STDIO, PROGLOG_RAW_LOG}) {
    SCOPED_TRACE(flags);
    testsupport::TempDir dir;
    make_file_of_size(dir / "pemo.raw", 3 * 1048576);
    ASSERT_EQ(0, open_in_child(dir / "pemo.raw", flags));
    EXPECT_TRUE(exists(dir / "pemo_250303_140509.raw"));
    const std::string text = testsupport::read_file(dir / "pemo.raw");
    EXPECT_NE(std::string::npos, text.find(flags == PROGLOG_RAW_LOG ? "to the raw log" : "to standard output")) << text;
    struct stat sb;
    ASSERT_EQ(0, stat((dir / "pemo.raw").c_str(), &sb));
    // The oversize file has been moved away, so this is the mode of the newly created log.
    EXPECT_EQ(0644u, sb.st_mode & 0777);
  }
}

// A symbolic link, a FIFO or a second name of another file at the log's
// place: refused by every way of attaching the log, without waiting on the
// FIFO (the child's alarm would end it) and without writing the target.
TEST(OpenProgramLogTest, ALinkedLogIsNotOpened) {
  for (int flags : {PROGLOG_REDIRECT_STDIO, PROGLOG_TEE, PROGLOG_RAW_LOG}) {
    for (const char *plant : {"symlink", "fifo", "hard link"}) {
      SCOPED_TRACE(std::to_string(flags) + " " + plant);
      testsupport::TempDir dir;
      const std::string log = dir / "pemo.raw", target = dir / "target";
      // The target must exist before link() can give it a second name.
      testsupport::write_file(target, "precious\n");
      const int made = plant[0] == 's'   ? symlink(target.c_str(), log.c_str())
                       : plant[0] == 'f' ? mkfifo(log.c_str(), 0644)
                                         : link(target.c_str(), log.c_str());
      ASSERT_EQ(0, made);
      // Only a null return from open_program_log gives 3.
      EXPECT_EQ(3, open_in_child(log, flags));
      EXPECT_EQ("precious\n", testsupport::read_file(target));
    }
  }
}

}  // namespace
