// The console relay over a real pipe whose reader first takes nothing and
// then everything.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "console_relay.h"
#include "daemon.h"
#include "testsupport.h"

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// A child whose standard output and error are one pipe that nobody reads
// writes far more lines than the pipe and the queue hold: its writes never
// block, the lines beyond the queue are dropped whole and counted, and once
// the reader takes the console the queued lines and a notice of the drops
// arrive, in order.
TEST(ConsoleRelayTest, AStalledConsoleDropsWholeLinesAndCountsThem) {
  constexpr int kLines = 120000;  // 100 bytes each: beyond the 8 MB queue
  int console[2], report[2];
  ASSERT_EQ(0, pipe2(console, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(console[1], 1);
    dup2(console[1], 2);
    if (ctld_console_relay_start() != 1) _exit(10);
    char line[128];
    for (int i = 0; i < kLines; ++i) {
      const int n = snprintf(line, sizeof line, "line %06d %s\n", i, std::string(87, i % 2 ? 'o' : 'e').c_str());
      if (write(i % 3 ? 1 : 2, line, static_cast<size_t>(n)) != n) _exit(11);
    }
    // Every write went through, though nobody read: tell the parent; once
    // the relay has ended, tell it the lines dropped in all.
    const std::string so_far = std::to_string(ctld_console_dropped()) + "\n";
    if (write(report[1], so_far.data(), so_far.size()) < 0) _exit(12);
    ctld_console_relay_stop(60);
    const std::string in_all = std::to_string(ctld_console_dropped()) + "\n";
    if (write(report[1], in_all.data(), in_all.size()) < 0) _exit(13);
    _exit(0);
  }
  close(console[1]);
  close(report[1]);
  // The child's writes end while the console is still unread.
  std::string so_far;
  char c = 0;
  while (read(report[0], &c, 1) == 1 && c != '\n') so_far += c;
  const std::string text = read_all(console[0]);
  close(console[0]);
  const std::string in_all = read_all(report[0]);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(so_far.empty());
  EXPECT_GT(strtoul(so_far.c_str(), nullptr, 10), 0u);
  const unsigned long dropped = strtoul(in_all.c_str(), nullptr, 10);

  // Whole lines in order, the numbered ones and the notice of the drops.
  int last = -1;
  unsigned long numbered = 0, noticed = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(std::string::npos, end) << "an unended line at the end";
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned long count = 0;
    int n = 0;
    if (sscanf(line.c_str(), "pemoctld: %lu console lines dropped", &count) == 1) {
      noticed += count;
      continue;
    }
    ASSERT_EQ(1, sscanf(line.c_str(), "line %d", &n)) << line.substr(0, 120);
    ASSERT_EQ(100u, line.size() + 1) << line.substr(0, 120);
    EXPECT_GT(n, last);
    last = n;
    ++numbered;
  }
  EXPECT_EQ(dropped, noticed);
  EXPECT_EQ(static_cast<unsigned long>(kLines), numbered + dropped);
}

// A regular file needs no relay: nothing is ever dropped from a log.
TEST(ConsoleRelayTest, RegularFilesAreWrittenDirectly) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "log";
  const testsupport::RunResult r = testsupport::capture_child([&] {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    return ctld_console_relay_start();
  });
  EXPECT_EQ(0, r.status);
}

// A service without pipes of its own writes to the console itself: the
// descriptors it is given are the console, not the relay's pipe, which no
// child may hold.
TEST(ConsoleRelayTest, AChildWithoutPipesGetsTheConsoleNotTheRelayPipe) {
  int console[2];
  ASSERT_EQ(0, pipe2(console, O_CLOEXEC));
  struct stat want {};
  ASSERT_EQ(0, fstat(console[1], &want));
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(console[1], 1);
    dup2(console[1], 2);
    if (ctld_console_relay_start() != 1) _exit(10);
    ctld_daemon d{};
    d.pipes = ctld_pipes{-1, -1, -1, -1};
    int fds[3];
    const int *std = ctld_child_std_fds(&d, fds);
    int code = 0;
    struct stat st {};
    for (int i = 1; i <= 2 && code == 0; ++i) {
      const int fd = std ? std[i] : i;
      if (fstat(fd, &st) != 0 || st.st_ino != want.st_ino || st.st_dev != want.st_dev) code = 10 + i;
    }
    ctld_console_relay_stop(5);
    _exit(code);
  }
  close(console[1]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  close(console[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
