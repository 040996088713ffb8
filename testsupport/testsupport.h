// Helpers shared by the test binaries.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A temporary directory removed (with everything below it) when it goes out of scope.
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
};

bool is_root();
void write_file(const std::string &path, const std::string &text, int mode = 0644);
std::string read_file(const std::string &path);

// Result of running a shell command line.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs `command` through /bin/sh -c, with `input` on its standard input.
RunResult run_shell(const std::string &command, const std::string &input = "");

}  // namespace testsupport

// Skips the current test unless it runs as root.
#define SKIP_UNLESS_ROOT()                                          \
  do {                                                              \
    if (!::testsupport::is_root()) GTEST_SKIP() << "needs root";    \
  } while (0)
