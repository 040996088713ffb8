// File locks between threads and processes, descriptor I/O and the mount
// table.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kbfilelock.h"
#include "kbstatus.h"
#include "testsupport.h"

namespace {

// Opens path and takes a write lock on its byte 0 without waiting; the
// lock lasts as long as the calling process. True when it was had.
bool lock_byte0(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
}

// Asks a forked child whether it could take a write lock on byte 0 of path:
// 1 when the byte is free, 0 when another process holds it.
int byte0_free_for_other_process(const std::string &path) {
  const pid_t pid = fork();
  if (pid == 0) _exit(lock_byte0(path) ? 1 : 0);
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
    if (!lock_byte0(path_)) _exit(1);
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

// A lock another process lets go of in the middle of a wait is taken soon
// after, not at the end of the one-second wait.
TEST_F(FileLockTest, WaitEndsWhenOtherProcessLetsGo) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!lock_byte0(path_)) _exit(1);
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::atomic<bool> taken{false};
  std::chrono::steady_clock::time_point took;
  std::thread t([&] {
    EXPECT_EQ(kb_lock(fd_, 0), 0);
    took = std::chrono::steady_clock::now();
    taken = true;
    EXPECT_EQ(kb_unlock(fd_), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken.load());  // still held by the other process
  const auto released = std::chrono::steady_clock::now();
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  t.join();
  EXPECT_LT(took - released, std::chrono::milliseconds(700));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// kb_trylock makes one attempt: it fails at once while another process holds
// the byte and succeeds once it is free; kb_tryunlock releases it.
TEST_F(FileLockTest, TryLockAgainstOtherProcess) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!lock_byte0(path_)) _exit(1);
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(done[0], &c, 1);  // hold the lock until told to go
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  errno = 0;
  EXPECT_EQ(kb_trylock(fd_, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  EXPECT_EQ(kb_trylock(fd_, 1), -1);  // a read lock conflicts with a write lock too
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  ASSERT_EQ(kb_trylock(fd_, 0), 0);
  ASSERT_EQ(kb_trylock(fd_, 0), 0);  // nested
  EXPECT_EQ(byte0_free_for_other_process(path_), 0);
  EXPECT_EQ(kb_tryunlock(fd_), 0);
  EXPECT_EQ(byte0_free_for_other_process(path_), 0);
  EXPECT_EQ(kb_tryunlock(fd_), 0);
  EXPECT_EQ(byte0_free_for_other_process(path_), 1);
  // The slot was released: another thread takes the descriptor at once.
  std::thread t([this] {
    EXPECT_EQ(kb_trylock(fd_, 0), 0);
    EXPECT_EQ(kb_unlock(fd_), 0);
  });
  t.join();

  errno = 0;
  EXPECT_EQ(kb_trylock(fd_, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kb_tryunlock(-1), -1);
  EXPECT_EQ(errno, EBADF);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A descriptor number locked, unlocked, closed and opened again on another
// file locks the new file; the same holds for a number past the directly
// indexed ones, and for two such descriptors in turn.
TEST_F(FileLockTest, ReusedDescriptorNumbersLockTheirNewFile) {
  const std::string other = dir_ / "other";
  testsupport::write_file(other, "data");
  for (const int number : {-1, 1500, 1501}) {
    SCOPED_TRACE(number);
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    if (number >= 0) {
      ASSERT_EQ(dup2(fd, number), number);
      close(fd);
      fd = number;
    }
    ASSERT_EQ(kb_lock(fd, 0), 0);
    EXPECT_EQ(byte0_free_for_other_process(path_), 0);
    ASSERT_EQ(kb_unlock(fd), 0);
    close(fd);

    const int again = open(other.c_str(), O_RDWR);
    ASSERT_GE(again, 0);
    if (number >= 0) {
      ASSERT_EQ(dup2(again, number), number);
      close(again);
    } else {
      ASSERT_EQ(again, fd);  // the lowest free number: the one just closed
    }
    ASSERT_EQ(kb_lock(fd, 0), 0);
    EXPECT_EQ(byte0_free_for_other_process(other), 0);
    EXPECT_EQ(byte0_free_for_other_process(path_), 1);
    ASSERT_EQ(kb_unlock(fd), 0);
    EXPECT_EQ(byte0_free_for_other_process(other), 1);
    close(fd);
  }
}

namespace {

void on_usr1(int) {}

}  // namespace

// kb_read_full collects short reads from a pipe, survives a signal that
// interrupts the read, and returns what there is at end of file.
TEST(DescriptorIoTest, ReadFullCollectsShortReads) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_usr1;  // no SA_RESTART: a blocked read sees EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  char buf[10] = {};
  std::atomic<ssize_t> got{-2};
  std::atomic<bool> started{false};
  std::thread reader([&] {
    started = true;
    got = kb_read_full(p[0], buf, sizeof buf);
  });
  while (!started) std::this_thread::yield();
  ASSERT_EQ(write(p[1], "abcd", 4), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pthread_kill(reader.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(write(p[1], "efghij", 6), 6);
  reader.join();
  EXPECT_EQ(got.load(), 10);
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
  sigaction(SIGUSR1, &old, nullptr);

  // End of file after 4 bytes.
  ASSERT_EQ(write(p[1], "wxyz", 4), 4);
  close(p[1]);
  EXPECT_EQ(kb_read_full(p[0], buf, sizeof buf), 4);
  EXPECT_EQ(kb_read_full(p[0], buf, sizeof buf), 0);
  close(p[0]);

  errno = 0;
  EXPECT_EQ(kb_read_full(p[0], buf, sizeof buf), -1);  // closed descriptor
  EXPECT_EQ(errno, EBADF);
}

TEST(DescriptorIoTest, ReadvFullStopsAtShortElement) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "123456", 6), 6);
  close(p[1]);
  char a[4], b[4], c[4];
  struct iovec iov[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
  EXPECT_EQ(kb_readv_full(p[0], iov, 3), 6);
  EXPECT_EQ(std::string(a, 4) + std::string(b, 2), "123456");
  EXPECT_EQ(kb_readv_full(p[0], iov, 3), 0);
  close(p[0]);
  EXPECT_EQ(kb_readv_full(p[0], iov, 3), -1);

  // kb_writev writes every element; a failure sets the last error.
  testsupport::TempDir dir;
  const std::string path = dir / "v";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  char x[] = "ab", y[] = "cd";
  struct iovec out[2] = {{x, 2}, {y, 2}};
  EXPECT_EQ(kb_writev(fd, out, 2), 4);
  EXPECT_EQ(kb_fsync(fd), 0);
  close(fd);
  EXPECT_EQ(testsupport::read_file(path), "abcd");
  errno = 0;
  EXPECT_EQ(kb_writev(fd, out, 2), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(kb_fsync(-1), -1);
}

// Truncating below the offset moves the offset to the new end; otherwise the
// offset stays.
TEST(DescriptorIoTest, TruncateKeepsOffsetInside) {
  testsupport::TempDir dir;
  const std::string path = dir / "t";
  testsupport::write_file(path, std::string(1000, 'x'));
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct {
    off_t offset, length, want_offset;
  } cases[] = {{500, 100, 100}, {50, 100, 50}, {100, 100, 100}};
  for (auto &c : cases) {
    ASSERT_EQ(kb_lseek(fd, c.offset, SEEK_SET), c.offset);
    ASSERT_EQ(kb_ftruncate(fd, c.length), 0);
    EXPECT_EQ(kb_lseek(fd, 0, SEEK_CUR), c.want_offset) << c.offset;
  }
  close(fd);
  EXPECT_EQ(kb_truncate(path.c_str(), 10), 0);
  EXPECT_EQ(testsupport::read_file(path), std::string(10, 'x'));
  errno = 0;
  EXPECT_EQ(kb_truncate((dir / "missing").c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(kb_lseek(-1, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(MountTableTest, ReadsProcMounts) {
  FILE *f = kb_setmntent("/proc/self/mounts", "r");
  ASSERT_NE(f, nullptr);
  bool root_seen = false;
  int entries = 0;
  while (kb_mntent *m = kb_getmntent(f)) {
    ++entries;
    ASSERT_NE(m->mnt_fsname, nullptr);
    ASSERT_NE(m->mnt_type, nullptr);
    ASSERT_NE(m->mnt_opts, nullptr);
    ASSERT_NE(m->mnt_dir, nullptr);
    if (strcmp(m->mnt_dir, "/") == 0) root_seen = true;
  }
  EXPECT_EQ(kb_endmntent(f), 1);
  EXPECT_GT(entries, 0);
  EXPECT_TRUE(root_seen);
}

// A mount point with bytes above 0x7F comes back in MBTS form.
TEST(MountTableTest, MountPointInMbtsForm) {
  testsupport::TempDir dir;
  const std::string table = dir / "mtab";
  testsupport::write_file(table,
                          "/dev/sda1 /data/caf\351 ext4 rw,relatime 0 2\n"
                          "tmpfs /tmp tmpfs rw 0 0\n");
  FILE *f = kb_setmntent(table.c_str(), "r");
  ASSERT_NE(f, nullptr);
  kb_mntent *m = kb_getmntent(f);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->mnt_fsname, "/dev/sda1");
  EXPECT_STREQ(m->mnt_dir, "/data/caf\xef\xa3\xa9");
  EXPECT_STREQ(m->mnt_type, "ext4");
  EXPECT_STREQ(m->mnt_opts, "rw,relatime");
  EXPECT_EQ(m->mnt_passno, 2);
  m = kb_getmntent(f);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->mnt_dir, "/tmp");
  EXPECT_EQ(kb_getmntent(f), nullptr);
  kb_endmntent(f);
}
