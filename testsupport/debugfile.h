// Debug output of the runtime captured in a file, for tests that link it.
#pragma once

#include <string>

#include "kbprint.h"
#include "testsupport.h"

namespace testsupport {

// Opens `path` as the debug file at `level` for the life of the object (the
// calling thread's own file when `thread_level` is set); text() closes it,
// puts the old level back and returns what was written.
class DebugFileCapture {
 public:
  DebugFileCapture(const std::string &path, int level, bool thread_level = false)
      : path_(path), thread_level_(thread_level), saved_(Debug.load()) {
    Debug.store(level);
    if (thread_level_)
      dfopen_thread_level(path_.c_str());
    else
      dfopen(path_.c_str());
  }
  ~DebugFileCapture() { stop(); }
  DebugFileCapture(const DebugFileCapture &) = delete;
  DebugFileCapture &operator=(const DebugFileCapture &) = delete;
  std::string text() {
    stop();
    return read_file(path_);
  }

 private:
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (thread_level_)
      dfclose_thread_level();
    else
      dfclose();
    Debug.store(saved_);
  }
  std::string path_;
  bool thread_level_;
  int saved_;
  bool stopped_ = false;
};

}  // namespace testsupport
