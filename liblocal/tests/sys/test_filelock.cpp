// kb_lock / kb_unlock between threads and between processes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kbfilelock.h"
#include "kbstatus.h"
#include "testsupport.h"

namespace {

// Asks a forked child whether it could take a write lock on byte 0 of path:
// 1 when the byte is free, 0 when another process holds it.
int byte0_free_for_other_process(const std::string &path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "locked";
    testsupport::write_file(path_, "data");
    fd_ = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

class FileLockSlowTest : public FileLockTest {};

}  // namespace

TEST_F(FileLockTest, BadArguments) {
  struct {
    int fd, mode, err;
  } cases[] = {{-1, 0, EBADF}, {fd_, 2, EINVAL}, {fd_, -1, EINVAL}};
  for (auto &c : cases) {
    errno = 0;
    EXPECT_EQ(kb_lock(c.fd, c.mode), -1);
    EXPECT_EQ(errno, c.err);
  }
  errno = 0;
  EXPECT_EQ(kb_unlock(-1), -1);
  EXPECT_EQ(errno, EBADF);
  // The failed calls took nothing: the descriptor locks normally.
  EXPECT_EQ(kb_lock(fd_, 0), 0);
  EXPECT_EQ(byte0_free_for_other_process(path_), 0);
  EXPECT_EQ(kb_unlock(fd_), 0);
  EXPECT_EQ(byte0_free_for_other_process(path_), 1);
  // Unlocking what this thread does not hold is harmless.
  EXPECT_EQ(kb_unlock(fd_), 0);
}

// An error other than contention means the lock cannot be had: -1 at once.
TEST_F(FileLockTest, NonContentionErrorFailsAtOnce) {
  const int rd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(rd, 0);
  errno = 0;
  EXPECT_EQ(kb_lock(rd, 0), -1);  // a write lock needs a descriptor open for writing
  EXPECT_EQ(errno, EBADF);
  // The slot was released: another thread can lock the descriptor.
  std::thread t([rd] {
    const int wr_ok = kb_lock(rd, 1);
    EXPECT_EQ(wr_ok, 0);
    if (wr_ok == 0) kb_unlock(rd);
  });
  t.join();
  close(rd);
}

// Nested locks by one thread take the fcntl lock at the outermost lock and
// release it only at the outermost unlock.
TEST_F(FileLockTest, NestedLocksHoldUntilOutermostUnlock) {
  ASSERT_EQ(kb_lock(fd_, 0), 0);
  ASSERT_EQ(kb_lock(fd_, 0), 0);
  ASSERT_EQ(kb_lock(fd_, 1), 0);
  EXPECT_EQ(byte0_free_for_other_process(path_), 0);
  EXPECT_EQ(kb_unlock(fd_), 0);
  EXPECT_EQ(kb_unlock(fd_), 0);
  EXPECT_EQ(byte0_free_for_other_process(path_), 0);
  EXPECT_EQ(kb_unlock(fd_), 0);
  EXPECT_EQ(byte0_free_for_other_process(path_), 1);
}

// A second thread waits in kb_lock until the holder unlocks.
TEST_F(FileLockTest, SecondThreadWaitsForHolder) {
  ASSERT_EQ(kb_lock(fd_, 0), 0);
  std::atomic<int> stage{0};
  std::thread t([&] {
    stage = 1;
    EXPECT_EQ(kb_lock(fd_, 0), 0);
    stage = 2;
    EXPECT_EQ(byte0_free_for_other_process(path_), 0);
    EXPECT_EQ(kb_unlock(fd_), 0);
  });
  while (stage.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1);  // still waiting while this thread holds the lock
  EXPECT_EQ(kb_unlock(fd_), 0);
  t.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(byte0_free_for_other_process(path_), 1);
}

// A lock another process holds for a while is retried until it is free.
TEST_F(FileLockSlowTest, WaitsForOtherProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path_.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    sleep(2);
    _exit(0);  // the lock goes with the process
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(kb_lock(fd_, 0), 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(kb_unlock(fd_), 0);
  close(ready[0]);
  close(ready[1]);
}
