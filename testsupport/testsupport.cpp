/*
 * Implements the tests' file, process and environment helpers. The two pipe-based runners,
 * run_shell and capture_child, read a child's output and error at the same time and wait for its
 * exit only after both streams have ended, so a child that fills one pipe cannot stall the parent.
 * The capture and environment classes save the old state at first use and put it back later;
 * enter_private_mounts changes the calling process itself and has no undo.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/lltest.XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer, and
  // templ holds the real name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  owner_ = getpid();
}

TempDir::~TempDir() {
  if (getpid() != owner_) return;
  // FTW_DEPTH visits the contents before their directory, since remove fails on a directory that
  // is not empty. FTW_PHYS removes symbolic links themselves instead of walking into their
  // targets.
  nftw(
      path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

bool is_root() { return geteuid() == 0; }

void write_file(const std::string &path, const std::string &text, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  while (done < text.size()) {
    // write may accept only part of the text, so done advances by the count returned and the next
    // pass sends the rest.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // open applies the umask to mode and ignores mode for an existing file. With umask 022, a
  // request for 0666 creates 0644; this call makes it 0666.
  fchmod(fd, static_cast<mode_t>(mode));
  close(fd);
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

// A file that cannot be opened gives an empty string, not an exception, so callers that must tell
// the two apart need exists().
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return s;
}
}  // namespace

RunResult run_shell(const std::string &command, const std::string &input) {
  int in[2], out[2], err[2];
  // The dup2 copies in the child lose the close-on-exec flag and survive execl, while the
  // originals close. Otherwise the shell would hold a write end of its own input and never see its
  // end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: drain returns only when no write end of
  // the pipe is left open.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  // Input goes out on its own thread because a large input can fill the pipe while the command is
  // itself blocked on output that nobody reads yet.
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(in[1], input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  std::thread errreader([&] { r.err = drain(err[0]); });
  r.out = drain(out[0]);
  errreader.join();
  writer.join();
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A command that exits with 3 gives 3; one killed by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

namespace {
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int wait_for(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid ? exit_code_of(status) : -1;
}
}  // namespace

int run_in_child(const std::function<int()> &body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int rc = body();
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, which is why
    // stdio is flushed by hand just before.
    _exit(rc);
  }
  return wait_for(pid);
}

RunResult capture_child(const std::function<int()> &body) {
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errp, O_CLOEXEC) != 0) {
    close(outp[0]);
    close(outp[1]);
    throw std::runtime_error("pipe failed");
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    // No exec follows here, so close-on-exec does not apply and the originals are closed
    // explicitly.
    for (int fd : {outp[0], outp[1], errp[0], errp[1]}) close(fd);
    const int rc = body();
    fflush(nullptr);
    _exit(rc);
  }
  close(outp[1]);
  close(errp[1]);
  RunResult r;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished stream stays in the array as -1. POLLHUP
      // also leads to a read, which collects remaining data before it returns 0.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (const pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  r.status = wait_for(pid);
  return r;
}

StderrCapture::StderrCapture(const std::string &path) : path_(path) {
  fflush(stderr);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // The copy is numbered 3 or higher, clear of the standard descriptors, and is not inherited by
  // programs the test executes.
  saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

std::string StderrCapture::text() {
  restore();
  return read_file(path_);
}

void StderrCapture::restore() {
  // saved_ doubles as the marker for an active capture, so the destructor does nothing after
  // text() has already restored.
  if (saved_ < 0) return;
  fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  saved_ = -1;
}

void ScopedEnv::save(const char *name) {
  // Only the first value seen is kept: after set("A", "1") and set("A", "2"), the entry still
  // holds what A was before both.
  for (const auto &entry : saved_)
    if (entry.first == name) return;
  const char *value = getenv(name);
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const char *name, const char *value) {
  save(name);
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
}

bool enter_private_mounts(const std::vector<BindMount> &binds, const char *hostname, int extra_flags) {
  const int flags = CLONE_NEWNS | (hostname ? CLONE_NEWUTS : 0) | extra_flags;
  if (unshare(flags) != 0) {
    perror("unshare");
    return false;
  }
  // This must precede the binds: a new namespace can inherit shared propagation, and the binds
  // would then appear outside it.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("mount --make-rprivate /");
    return false;
  }
  for (const BindMount &b : binds) {
    if (mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      fprintf(stderr, "bind mount %s over %s: %s\n", b.source.c_str(), b.target.c_str(), strerror(errno));
      return false;
    }
  }
  if (hostname && sethostname(hostname, strlen(hostname)) != 0) {
    perror("sethostname");
    return false;
  }
  return true;
}

}  // namespace testsupport
