// Rollover schedule, hourly checks and the copy-and-truncate worker on real
// files, with a log-settings hook that the test installs and kb_time fixed
// (TZ=UTC).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "kbattrlist.h"
#include "kbstartup.h"
#include "kbtime.h"
#include "kbtsd.h"
#include "logsched.h"
#include "test_times.h"
#include "testsupport.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

time_t g_now;
time_t fixed_clock() { return g_now; }

using ctld_test::utc;

// What the test's hook hands out.
struct HookSettings {
  int result = 0;
  int size_mb = 2;
  int versions = 4;
  std::string second;  // empty: none
  int size_check = 0;
  std::vector<std::string> schedule;
  std::vector<std::string> banners;  // seen
};
HookSettings g_hook;

int test_hook(const char *, const char *banner, int *size_mb, int *versions, char **second, int *size_check,
              attrlist_t **schedule) {
  g_hook.banners.push_back(banner ? banner : "(none)");
  if (g_hook.result != 0) return g_hook.result;
  *size_mb = g_hook.size_mb;
  *versions = g_hook.versions;
  *second = g_hook.second.empty() ? nullptr : strdup(g_hook.second.c_str());
  *size_check = g_hook.size_check;
  vallist_t *values = nullptr;
  for (const std::string &e : g_hook.schedule) vallist_add(&values, e.c_str());
  *schedule = nullptr;
  if (values) attrlist_set_values(schedule, "rollover_schedule", values);
  return 0;
}

// UTC, a fixed clock and (optionally) the hook, for the scope.
class Setting {
 public:
  explicit Setting(bool hook) : env_("TZ") {
    env_.set("TZ", "UTC");
    tzset();
    prev_clock_ = kbtime_test::set_clock(fixed_clock);
    g_hook = HookSettings{};
    log_context_set_settings_hook(hook ? test_hook : nullptr);
  }
  ~Setting() {
    log_context_set_settings_hook(nullptr);
    kbtime_test::set_clock(prev_clock_);
    kb_set_debug_level(0);
  }

 private:
  struct TzReload {
    ~TzReload() { tzset(); }
  } reload_;
  testsupport::ScopedEnv env_;
  kbtime_test::ClockFn prev_clock_;
};

std::set<std::string> names(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// 512 lines of 16 bytes: two full blocks of the worker.
std::string two_blocks() {
  std::string s;
  for (int i = 0; i < 512; ++i) s += "0123456789abcde\n";
  return s;
}

TEST(LogSchedTest, WeekdayIndex) {
  const std::pair<const char *, int> rows[] = {{"sunday", 0}, {"monday", 1}, {"saturday", 6},
                                               {"Sunday", 7}, {"sun", 7},    {"", 7}};
  for (const auto &[word, want] : rows) EXPECT_EQ(want, log_weekday_index(word)) << word;
  EXPECT_EQ(7, log_weekday_index(nullptr));
}

TEST(LogSchedTest, ScheduleFormsAndTheirWindows) {
  Setting s(false);
  const std::string long_run(64, 'a');
  struct Row {
    std::vector<std::string> schedule;
    time_t now;
    int due;
  };
  // 2025-03-02 is a Sunday, 2025-03-01 the first of the month.
  const Row rows[] = {
      {{"02:00"}, utc(2025, 3, 4, 1, 59, 59), 0},
      {{"02:00"}, utc(2025, 3, 4, 2, 0, 0), 1},
      {{"02:00"}, utc(2025, 3, 4, 2, 59, 59), 1},
      {{"02:00"}, utc(2025, 3, 4, 3, 0, 0), 0},
      {{"sunday"}, utc(2025, 3, 2, 0, 0, 0), 1},
      {{"sunday"}, utc(2025, 3, 2, 0, 59, 59), 1},
      {{"sunday"}, utc(2025, 3, 2, 1, 0, 0), 0},
      {{"sunday"}, utc(2025, 3, 3, 0, 30, 0), 0},
      {{"Sunday"}, utc(2025, 3, 2, 0, 30, 0), 0},  // no form
      {{"1 day every month"}, utc(2025, 3, 1, 0, 30, 0), 1},
      {{"1day every month"}, utc(2025, 3, 1, 0, 30, 0), 1},
      {{"1 day every month"}, utc(2025, 3, 1, 1, 0, 0), 0},
      {{"1 day every month"}, utc(2025, 3, 2, 0, 30, 0), 0},
      {{"2 day every month"}, utc(2025, 3, 2, 0, 30, 0), 1},
      {{"", "03:00", "sunday"}, utc(2025, 3, 2, 0, 30, 0), 1},  // tried in order
      {{long_run}, utc(2025, 3, 2, 0, 30, 0), 0},
      {{}, utc(2025, 3, 2, 0, 30, 0), 0},
  };
  for (const Row &r : rows) {
    g_now = r.now;
    vallist_t *list = nullptr;
    for (const std::string &e : r.schedule) vallist_add(&list, e.c_str());
    EXPECT_EQ(r.due, log_schedule_due(list)) << (r.schedule.empty() ? "(empty)" : r.schedule.back()) << " at " << r.now;
    vallist_free(list);
  }
}

TEST(LogSchedTest, WithoutHookNothingIsDue) {
  Setting s(false);
  TempDir dir;
  write_file(dir / "daemon.raw", std::string(3 << 20, 'x'));
  testsupport::StderrCapture err(dir / "err");
  kb_set_debug_level(2);
  EXPECT_EQ(-1, log_hourly_check_daemon((dir / "daemon.raw").c_str(), "banner", 0));
  EXPECT_EQ(-1, log_hourly_check_im((dir / "daemon.raw").c_str(), "banner", 0));
  const std::string text = err.text();
  EXPECT_NE(std::string::npos, text.find("hourly check of daemon.raw rollover invoked")) << text;
  EXPECT_NE(std::string::npos, text.find("hourly check of qdxim.raw rollover invoked")) << text;
  EXPECT_EQ(std::string::npos, text.find("size")) << text;
  EXPECT_EQ((std::set<std::string>{"daemon.raw", "err"}), names(dir.path()));
}

TEST(LogSchedTest, HookFailureAndSizeLimit) {
  Setting s(true);
  TempDir dir;
  const std::string log = dir / "daemon.raw";
  write_file(log, std::string(1 << 20, 'x'));
  g_now = utc(2025, 3, 3, 14, 5, 9);
  testsupport::StderrCapture err(dir / "err");
  kb_set_debug_level(2);
  g_hook.result = 5;
  EXPECT_EQ(-1, log_hourly_check_daemon(log.c_str(), "the banner", 0));
  g_hook.result = 0;
  g_hook.size_mb = 1;
  EXPECT_EQ(-1, log_hourly_check_daemon(log.c_str(), "b", 0));  // size check off
  g_hook.size_check = 1;
  EXPECT_EQ(-1, log_hourly_check_daemon(log.c_str(), "b", 0));  // exactly at the limit
  EXPECT_EQ(-1, log_hourly_check_daemon((dir / "missing.raw").c_str(), "b", 0));
  const std::string text = err.text();
  EXPECT_NE(std::string::npos, text.find("check of daemon.raw rollover failed. Cannot retrieve qdx log resource"));
  EXPECT_NE(std::string::npos, text.find("daemon.raw size (1048576) within limits (1048576), nothing to do")) << text;
  EXPECT_NE(std::string::npos, text.find("daemon.raw size (0) within limits (1048576), nothing to do")) << text;
  EXPECT_EQ("the banner", g_hook.banners.front());
  EXPECT_EQ((std::set<std::string>{"daemon.raw", "err"}), names(dir.path()));
}

TEST(LogSchedTest, CopyAndTruncateKeepsTheLastLinesInBoth) {
  Setting s(true);
  struct Row {
    std::string last_block;
    std::string version_tail;  // after the two full blocks
    std::string log_after;
  };
  const Row rows[] = {
      {"a\nb\nc", "a\nb\n", "b\nc"},  // c unfinished
      {"a\nb\n", "a\nb\n", "b\n"},
      {"abc", "abc", "abc"},      // no line end at all
      {"\nabc", "\nabc", "abc"},  // only a line end at the first byte
      {"", "", ""},               // the log ends with a full block
  };
  for (const Row &r : rows) {
    TempDir dir;
    const std::string log = dir / "daemon.raw";
    write_file(log, two_blocks() + r.last_block);
    g_hook.size_mb = 0;
    g_hook.size_check = 1;
    g_now = utc(2025, 3, 3, 14, 5, 9);
    testsupport::StderrCapture err(dir / "err");
    EXPECT_EQ(0, log_hourly_check_daemon(log.c_str(), "b", 0));
    const std::string text = err.text();
    const std::string version = dir / "daemon_250303_140509.raw";
    EXPECT_EQ(two_blocks() + r.version_tail, read_file(version)) << r.last_block;
    EXPECT_EQ(r.log_after, read_file(log)) << r.last_block;
    EXPECT_NE(std::string::npos,
              text.find("Copy of " + log + " to " + version + " was successful, " + log + " has been truncated."))
        << text;
  }
}

// A writer process appending numbered lines, each under the log's write
// lock, until it reads a byte on `stop`; it then writes its line count to
// `count` and ends.
[[noreturn]] void numbered_writer(const char *log, int stop, int count) {
  const int fd = open(log, O_WRONLY | O_APPEND);
  struct flock lk {};
  lk.l_whence = SEEK_SET;
  lk.l_len = 1;
  long n = 0;
  for (;;) {
    if (n % 64 == 0) {
      char c;
      if (read(stop, &c, 1) == 1) break;
    }
    char line[32];
    const int len = snprintf(line, sizeof line, "%ld\n", n);
    lk.l_type = F_WRLCK;
    if (fcntl(fd, F_SETLKW, &lk) != 0) _exit(2);
    if (write(fd, line, static_cast<size_t>(len)) != len) _exit(3);
    lk.l_type = F_UNLCK;
    if (fcntl(fd, F_SETLK, &lk) != 0) _exit(4);
    ++n;
  }
  if (write(count, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(5);
  _exit(0);
}

// Follows the numbers through the versions in order and then the live log:
// each file may repeat the lines its predecessor kept at its end, but no
// number may be skipped. The first number missing, or -1 when all up to
// `total` came.
long first_lost(const std::vector<std::string> &files, long total) {
  long next = 0;
  for (const std::string &f : files) {
    std::istringstream in(read_file(f));
    std::string line;
    while (std::getline(in, line)) {
      const long v = std::stol(line);
      if (v > next) return next;
      if (v == next) ++next;
    }
  }
  return next == total ? -1 : next;
}

// A writer that takes the log's lock loses no line over many rollovers.
TEST(LogSchedTest, CopyAndTruncateLosesNoLineOfALockingWriter) {
  Setting s(true);
  TempDir dir;
  const std::string log = dir / "daemon.raw";
  write_file(log, "");
  g_now = utc(2025, 3, 3, 14, 5, 9);
  int stop[2], count[2];
  ASSERT_EQ(0, pipe2(stop, O_NONBLOCK));
  ASSERT_EQ(0, pipe(count));
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) numbered_writer(log.c_str(), stop[0], count[1]);
  close(stop[0]);
  close(count[1]);
  log_copy_job job{};
  strcpy(job.path, log.c_str());
  job.versions = 9999;
  {
    testsupport::StderrCapture err(dir / "err");
    for (int i = 0; i < 40; ++i) log_copy_truncate(&job);
    err.text();
  }
  ASSERT_EQ(1, write(stop[1], "x", 1));
  long total = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof total), read(count[0], &total, sizeof total));
  int status = -1;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(stop[1]);
  close(count[0]);
  std::vector<std::string> files;
  for (const std::string &n : names(dir.path()))
    if (n.rfind("daemon_", 0) == 0) files.push_back(dir / n);
  ASSERT_EQ(40u, files.size());
  std::sort(files.begin(), files.end());  // the stamps count up
  files.push_back(log);
  EXPECT_EQ(-1, first_lost(files, total)) << total << " lines";
}

// The worker's fresh version stays beside later-stamped names, which are
// pruned in its place.
TEST(LogSchedTest, WorkerKeepsItsFreshVersionBesideLaterStampedNames) {
  Setting s(true);
  TempDir dir;
  const std::string log = dir / "daemon.raw";
  write_file(log, "a\nb\n");
  for (const char *v : {"daemon_260101_000000.raw", "daemon_260102_000000.raw", "daemon_260103_000000.raw"})
    write_file(dir / v, "later\n");
  g_now = utc(2025, 3, 3, 14, 5, 9);
  log_copy_job job{};
  strcpy(job.path, log.c_str());
  job.versions = 2;
  testsupport::StderrCapture err(dir / "err");
  log_copy_truncate(&job);
  err.text();
  EXPECT_EQ((std::set<std::string>{"daemon.raw", "daemon_250303_140509.raw", "daemon_260103_000000.raw", "err"}),
            names(dir.path()));
  EXPECT_EQ("a\nb\n", read_file(dir / "daemon_250303_140509.raw"));
}

// A full disk (a file-size limit on the worker) that stops the copy at a
// full block or at the last lines: the live log keeps every line, no
// incomplete version is left, and no older version is pruned for it.
TEST(LogSchedTest, CopyThatCannotBeWrittenLeavesLogAndVersionsAlone) {
  const std::string content = two_blocks() + "a\nb\nc";
  const std::set<std::string> old = {"daemon_250101_000000.raw", "daemon_250102_000000.raw", "daemon_250103_000000.raw",
                                     "daemon_250104_000000.raw"};
  for (const rlim_t room : {rlim_t{4096}, rlim_t{8192}}) {  // in the full blocks; at the last lines
    Setting s(true);
    TempDir dir;
    const std::string log = dir / "daemon.raw";
    write_file(log, content);
    for (const std::string &v : old) write_file(dir / v, "old\n");
    g_now = utc(2025, 3, 3, 14, 5, 9);
    log_copy_job job{};
    strcpy(job.path, log.c_str());
    job.versions = 4;
    const int status = testsupport::run_in_child([&] {
      (void)!freopen("/dev/null", "w", stderr);
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit rl = {room, room};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
      log_copy_truncate(&job);
      return 0;
    });
    ASSERT_EQ(0, status) << room;
    EXPECT_EQ(content, read_file(log)) << room;
    std::set<std::string> expected = old;
    expected.insert("daemon.raw");
    EXPECT_EQ(expected, names(dir.path())) << room;
  }
}

TEST(LogSchedTest, ScheduleTriggersForkedWorkerForLogAndRenderLog) {
  Setting s(true);
  TempDir dir;
  const std::string log = dir / "qdxim.raw", render = dir / "qdxim.txt";
  write_file(log, "one\ntwo\n");
  write_file(render, "r1\nr2\nr3\n");
  write_file(dir / "qdxim_250301_000000.raw", "old\n");
  write_file(dir / "qdxim_250302_000000.raw", "older? no, newer\n");
  g_hook.schedule = {"sunday", "02:00"};
  g_hook.second = render;
  g_hook.versions = 2;
  g_now = utc(2025, 3, 4, 2, 30, 0);
  testsupport::StderrCapture err(dir / "err");
  const pid_t pid = log_hourly_check_im(log.c_str(), "b", 1);
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  err.text();
  EXPECT_EQ("one\ntwo\n", read_file(dir / "qdxim_250304_023000.raw"));
  EXPECT_EQ("two\n", read_file(log));
  EXPECT_EQ("r1\nr2\nr3\n", read_file(dir / "qdxim_250304_023000.txt"));
  EXPECT_EQ("r2\nr3\n", read_file(render));
  // Two versions kept: the oldest one went.
  EXPECT_EQ((std::set<std::string>{"err", "qdxim.raw", "qdxim.txt", "qdxim_250302_000000.raw",
                                   "qdxim_250304_023000.raw", "qdxim_250304_023000.txt"}),
            names(dir.path()));
}

// A log that is a symbolic link, or has a second hard link, is skipped and
// its other name's file is neither copied nor truncated.
TEST(LogSchedTest, WorkerSkipsWhatItCannotOpenAndLeavesLinksAlone) {
  for (auto plant : {symlink, link}) {
    Setting s(true);
    TempDir dir, outside;
    write_file(outside / "target", "keep\n");
    const std::string log = dir / "daemon.raw";
    ASSERT_EQ(0, plant((outside / "target").c_str(), log.c_str()));
    log_copy_job job{};
    strcpy(job.path, log.c_str());
    job.versions = 4;
    testsupport::StderrCapture err(dir / "err");
    log_copy_truncate(&job);
    const std::string text = err.text();
    EXPECT_NE(std::string::npos, text.find("Cannot open " + log + ": ")) << text;
    EXPECT_EQ("keep\n", read_file(outside / "target"));
    EXPECT_EQ((std::set<std::string>{"daemon.raw", "err"}), names(dir.path()));
  }
}

TEST(LogSchedTest, WorkerInThisProcessKeepsTheExitCleanups) {
  Setting s(true);
  TempDir dir;
  const std::string log = dir / "daemon.raw", marker = dir / "cleaned";
  write_file(log, "line\n");
  g_hook.size_mb = 0;
  g_hook.size_check = 1;
  // Plain storage: the clean-up runs after the static destructors.
  static char marker_path[4096];
  snprintf(marker_path, sizeof marker_path, "%s", marker.c_str());
  const int status = testsupport::run_in_child([&] {
    kb_atexit([] {
      const int fd = open(marker_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) (void)!write(fd, "yes", 3);
      if (fd >= 0) close(fd);
    });
    (void)!freopen("/dev/null", "w", stderr);
    exit(log_hourly_check_daemon(log.c_str(), "b", 0) == 0 ? 0 : 1);  // through the exit processing
    return 2;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("yes", read_file(marker));
}

}  // namespace
