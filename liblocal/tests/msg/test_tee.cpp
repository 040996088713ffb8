// Standard-output redirect and tee, each case in a forked child whose
// standard output and error are files the test reads afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kbprint.h"
#include "kbtee.h"
#include "testsupport.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Runs fn in a forked child with descriptors 1 and 2 on the given files and
// returns its exit status (128 + signal when it was killed). With use_exit the
// child leaves through exit(), so that the runtime's exit list runs.
int run_child(const std::string &out_path, const std::string &err_path, const std::function<int()> &fn,
              bool use_exit = false) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(90);
    close(out);
    close(err);
    // Debug lines left switched on by other tests would mix into the output.
    Debug.store(0, std::memory_order_relaxed);
    Trace.store(0, std::memory_order_relaxed);
    const int rc = fn();
    if (use_exit) exit(rc);
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool same_file(int fd, const std::string &path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::set<int> open_fds() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = dirfd(d);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

// Waits until the tee pipe behind descriptor 1 is empty (FIONREAD counts the
// bytes in a pipe from either end).
void wait_pipe_drained() {
  int pending = 1;
  while (ioctl(1, FIONREAD, &pending) == 0 && pending > 0) usleep(1000);
}

// Waits until the file holds text.
bool wait_file_contains(const std::string &path, const std::string &text) {
  for (int i = 0; i < 20000; ++i) {
    if (read_file(path).find(text) != std::string::npos) return true;
    usleep(1000);
  }
  return false;
}

std::string numbered_lines(int first, int count, const char *tag) {
  std::string text;
  char line[64];
  for (int i = first; i < first + count; ++i) {
    std::snprintf(line, sizeof line, "%s %06d\n", tag, i);
    text += line;
  }
  return text;
}

class TeeTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string console_ = dir_ / "console";
  std::string errors_ = dir_ / "errors";
  std::string tee_ = dir_ / "tee.log";
};

class TeeSlowTest : public TeeTest {};

}  // namespace

// Standard output and error, through stdio and write(2), reach the tee file
// and the earlier standard output in the order written; nothing goes to the
// earlier standard error. The tee file is appended to. After terminate the
// descriptors are the earlier ones again and no descriptor is left behind.
TEST_F(TeeTest, CopiesBothStreamsToFileAndEarlierStdout) {
  write_file(tee_, "old\n");
  const int rc = run_child(console_, errors_, [&] {
    const std::set<int> before = open_fds();
    if (setup_stdfds_tee(tee_.c_str()) != 0) return 1;
    std::printf("out one\n");
    std::fprintf(stderr, "err two\n");
    if (write(1, "raw three\n", 10) != 10) return 2;
    if (write(2, "raw four\n", 9) != 9) return 3;
    if (terminate_stdfds_tee() != 0) return 4;
    if (!same_file(1, console_) || !same_file(2, errors_)) return 5;
    if (open_fds() != before) return 6;
    std::printf("after\n");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string teed = "out one\nerr two\nraw three\nraw four\n";
  EXPECT_EQ(read_file(tee_), "old\n" + teed);
  EXPECT_EQ(read_file(console_), teed + "after\n");
  EXPECT_EQ(read_file(errors_), "");
}

// Output far beyond a pipe's capacity, written right up to terminate, is all
// drained into both places before terminate returns.
TEST_F(TeeTest, TerminateDrainsEverythingWritten) {
  const std::string text = numbered_lines(0, 60000, "line");  // about 720 KiB
  const int rc = run_child(console_, errors_, [&] {
    if (setup_stdfds_tee(tee_.c_str()) != 0) return 1;
    size_t done = 0;
    while (done < text.size()) {
      const size_t n = std::fwrite(text.data() + done, 1, std::min<size_t>(1000, text.size() - done), stdout);
      if (n == 0) return 2;
      done += n;
    }
    return terminate_stdfds_tee() == 0 ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(tee_), text);
  EXPECT_EQ(read_file(console_), text);
}

// A process that ends through exit() without stopping the tee still gets all
// of its output copied: setup put terminate_stdfds_tee on the exit list.
TEST_F(TeeTest, ExitListStopsAndDrainsTheTee) {
  const std::string text = numbered_lines(0, 20000, "exit");
  const int rc = run_child(
      console_, errors_,
      [&] {
        if (setup_stdfds_tee(tee_.c_str()) != 0) return 1;
        std::fputs(text.c_str(), stdout);
        return 7;
      },
      true);
  ASSERT_EQ(rc, 7) << read_file(errors_);
  EXPECT_EQ(read_file(tee_), text);
  EXPECT_EQ(read_file(console_), text);
}

// Terminate without a tee and a second terminate both return 0 and leave the
// descriptors alone; a tee can be started again after one was stopped, while
// a second setup during a running tee is refused and leaves it running.
TEST_F(TeeTest, TerminateTwiceAndRestart) {
  const std::string second = dir_ / "second.log";
  const int rc = run_child(console_, errors_, [&] {
    if (terminate_stdfds_tee() != 0) return 1;
    if (setup_stdfds_tee(tee_.c_str()) != 0) return 2;
    std::printf("first\n");
    if (setup_stdfds_tee(second.c_str()) != -1) return 3;
    std::printf("still first\n");
    if (terminate_stdfds_tee() != 0) return 4;
    if (terminate_stdfds_tee() != 0) return 5;
    if (!same_file(1, console_) || !same_file(2, errors_)) return 6;
    if (setup_stdfds_tee(second.c_str()) != 0) return 7;
    std::printf("second\n");
    return terminate_stdfds_tee() == 0 ? 0 : 8;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(tee_), "first\nstill first\n");
  EXPECT_EQ(read_file(second), "second\n");
  EXPECT_EQ(read_file(console_), "first\nstill first\nsecond\n");
}

// A tee file that cannot be opened ends the thread before it runs: setup
// returns -1 with the descriptors back and nothing left open, and a later
// setup with a good path works.
TEST_F(TeeTest, UnopenableTeeFileFailsSetupCleanly) {
  const std::string missing = dir_ / "no/such/dir/tee.log";
  const int rc = run_child(console_, errors_, [&] {
    const std::set<int> before = open_fds();
    if (setup_stdfds_tee(missing.c_str()) != -1) return 1;
    if (!same_file(1, console_) || !same_file(2, errors_)) return 2;
    if (open_fds() != before) return 3;
    std::printf("after failure\n");
    if (setup_stdfds_tee(tee_.c_str()) != 0) return 4;
    std::printf("teed\n");
    return terminate_stdfds_tee() == 0 ? 0 : 5;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(console_), "after failure\nteed\n");
  EXPECT_EQ(read_file(tee_), "teed\n");
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);
}

// A thread body that ends without reporting running makes setup fail the
// same way.
TEST_F(TeeTest, BodyEndingBeforeRunningFailsSetup) {
  const int rc = run_child(console_, errors_, [&] {
    const std::set<int> before = open_fds();
    auto body = [](void *params) -> int64_t {
      tee_params_free(static_cast<tee_params *>(params));
      return 2;
    };
    if (setup_stdfds_tee_ovr(tee_.c_str(), body) != -1) return 1;
    if (!same_file(1, console_) || open_fds() != before) return 2;
    return terminate_stdfds_tee() == 0 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// While the discard flag is set, output reaches neither the file nor the
// earlier standard output; once cleared, a new tee copies again.
TEST_F(TeeTest, DiscardDropsOutput) {
  const int rc = run_child(console_, errors_, [&] {
    if (setup_stdfds_tee(tee_.c_str()) != 0) return 1;
    std::printf("kept\n");
    if (!wait_file_contains(tee_, "kept\n")) return 2;
    tee_discard_on();
    std::printf("dropped\n");
    std::fprintf(stderr, "dropped too\n");
    wait_pipe_drained();
    if (terminate_stdfds_tee() != 0) return 3;
    tee_discard_off();
    if (setup_stdfds_tee(tee_.c_str()) != 0) return 4;
    std::printf("kept again\n");
    return terminate_stdfds_tee() == 0 ? 0 : 5;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(tee_), "kept\nkept again\n");
  EXPECT_EQ(read_file(console_), "kept\nkept again\n");
}

// A child forked from a teed process has no tee thread: its terminate puts
// its own descriptors back at once and returns 0, and the parent's tee goes on.
TEST_F(TeeTest, ForkedChildOfTeedProcessDropsTheTee) {
  const int rc = run_child(console_, errors_, [&] {
    if (setup_stdfds_tee(tee_.c_str()) != 0) return 1;
    std::printf("parent before\n");
    if (!wait_file_contains(console_, "parent before\n")) return 4;
    const pid_t pid = fork();
    if (pid == 0) {
      if (terminate_stdfds_tee() != 0) _exit(1);
      if (!same_file(1, console_) || !same_file(2, errors_)) _exit(2);
      std::printf("grandchild\n");
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 2;
    std::printf("parent after\n");
    return terminate_stdfds_tee() == 0 ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(tee_), "parent before\nparent after\n");
  EXPECT_EQ(read_file(console_), "parent before\ngrandchild\nparent after\n");
}

// The thread's own notices go to the earlier standard error, never into the
// pipe it drains: a tee file that refuses every write yields one notice per
// piece there, and the console gets only the program's output.
TEST_F(TeeTest, ThreadNoticesBypassThePipe) {
  const int rc = run_child(console_, errors_, [&] {
    Debug.store(2, std::memory_order_relaxed);
    if (setup_stdfds_tee("/dev/full") != 0) return 1;
    if (write(1, "x\n", 2) != 2) return 2;
    wait_pipe_drained();
    const int rc = terminate_stdfds_tee();
    Debug.store(0, std::memory_order_relaxed);
    return rc == 0 ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(console_), "x\n");
  const std::string errors = read_file(errors_);
  EXPECT_NE(errors.find("tee_output_thread: Failed to write to file, error: '"), std::string::npos) << errors;
}

// An earlier standard output that nobody reads blocks the thread's copy:
// terminate gives up after its drain limit, cancels the thread (whose
// clean-up still closes everything) and returns -1. What reached the tee file
// is a prefix of the output.
TEST_F(TeeSlowTest, TerminateCancelsThreadStuckOnConsole) {
  const std::string text = numbered_lines(0, 8000, "stuck");  // about 100 KiB
  const int rc = run_child(console_, errors_, [&] {
    int console[2];
    if (pipe(console) != 0 || dup2(console[1], 1) < 0) return 1;
    close(console[1]);
    const std::set<int> before = open_fds();
    if (setup_stdfds_tee(tee_.c_str()) != 0) return 2;
    if (write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 3;
    if (terminate_stdfds_tee() != -1) return 4;
    if (open_fds() != before) return 5;
    return terminate_stdfds_tee() == 0 ? 0 : 6;
  });
  ASSERT_EQ(rc, 0);
  const std::string teed = read_file(tee_);
  EXPECT_GE(teed.size(), 65536u);
  EXPECT_EQ(text.compare(0, teed.size(), teed), 0);
}

// redirect_stdio puts descriptors 0, 1 and 2 on the log file (appending,
// created 0644): output of both streams lands in it and standard input cannot
// be read.
TEST_F(TeeTest, RedirectStdioToLogFile) {
  const std::string log = dir_ / "redirect.log";
  write_file(log, "old\n", 0600);
  const std::string created = dir_ / "created.log";
  const int rc = run_child(console_, errors_, [&] {
    umask(0);
    if (redirect_stdio(log.c_str()) != 0) return 1;
    for (int fd = 0; fd <= 2; ++fd)
      if (!same_file(fd, log)) return 2;
    std::printf("out\n");
    std::fprintf(stderr, "err\n");
    char c;
    errno = 0;
    if (read(0, &c, 1) != -1 || errno != EBADF) return 3;
    if (redirect_stdio(created.c_str()) != 0) return 4;
    std::printf("moved\n");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(log), "old\nout\nerr\n");
  EXPECT_EQ(read_file(created), "moved\n");
  struct stat st;
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(console_), "");
}

// A log file that cannot be opened leaves every descriptor as it was.
TEST_F(TeeTest, RedirectStdioUnopenableLogLeavesDescriptors) {
  const std::string missing = dir_ / "no/such/dir/redirect.log";
  const int rc = run_child(console_, errors_, [&] {
    if (redirect_stdio(missing.c_str()) >= 0) return 1;
    if (!same_file(1, console_) || !same_file(2, errors_)) return 2;
    std::printf("still here\n");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(console_), "still here\n");
}
