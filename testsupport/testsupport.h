// Helpers shared by the test binaries.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A temporary directory removed (with everything below it) when it goes out
// of scope. Only the process that made it removes it: a forked child that
// ends through exit() runs static destructors but leaves the parent's tree.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int owner_;  // pid of the process that made the directory
};

bool is_root();
void write_file(const std::string &path, const std::string &text, int mode = 0644);
std::string read_file(const std::string &path);
// Whether anything is at path (a symbolic link itself counts).
bool exists(const std::string &path);
// The permission bits (07777) of what is at path, of a link itself for a
// link; (mode_t)-1 when nothing is there.
mode_t mode_of(const std::string &path);

// Result of running a shell command line.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs `command` through /bin/sh -c, with `input` on its standard input.
RunResult run_shell(const std::string &command, const std::string &input = "");

// Runs `body` in a forked child; returns its result as the child's exit
// status, or 128 + the signal that ended it (-1 when fork or wait fails).
// Buffered stdio is flushed before the fork, so that the child does not
// repeat it, and in the child when `body` returns.
int run_in_child(const std::function<int()> &body);

// Runs `body` in a forked child with standard output and error on pipes;
// the child flushes stdio and exits with `body`'s result when it returns.
RunResult capture_child(const std::function<int()> &body);

// Sends descriptor 2 to the file `path` for the life of the object; text()
// puts the old descriptor back and returns what was written.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string &path);
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  std::string text();

 private:
  void restore();
  std::string path_;
  int saved_ = -1;
};

// Puts environment variables back as they were when first touched: set
// again, or unset when they were not there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const char *name) { save(name); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;
  void save(const char *name);                    // remember the value now in force
  void set(const char *name, const char *value);  // nullptr unsets

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// For a child process (needs root): enters a private mount namespace whose
// mounts do not propagate back, bind-mounts each source over its target and,
// when `hostname` is given, enters a UTS namespace with that host name.
// `extra_flags` adds namespaces to unshare (CLONE_NEWNET). On failure it
// prints the step that failed and returns false.
struct BindMount {
  std::string source;
  std::string target;
};
bool enter_private_mounts(const std::vector<BindMount> &binds, const char *hostname = nullptr, int extra_flags = 0);

}  // namespace testsupport

// Skips the current test unless it runs as root.
#define SKIP_UNLESS_ROOT()                                       \
  do {                                                           \
    if (!::testsupport::is_root()) GTEST_SKIP() << "needs root"; \
  } while (0)
