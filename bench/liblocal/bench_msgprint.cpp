// The logging call against what a program would otherwise write with.
// Console messages (to /dev/null) against fprintf; raw-log lines into a real
// file against one write() of the same bytes, fprintf + fflush, and the floor
// the locked writer sets: a mutex, the fcntl lock on byte 0, one write and
// the fcntl unlock.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "kbfilelock.h"
#include "kbprint.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "ratio.h"

namespace {

// Points standard output at /dev/null for the life of the object.
class StdoutToNull {
 public:
  StdoutToNull() {
    fflush(stdout);
    saved_ = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
  }
  ~StdoutToNull() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// The raw log of the benchmarks: a real file under /tmp, unbuffered and
// appended to as the daemon's raw log is. Emptied before each benchmark so
// that the file stays small.
class RawLogFile {
 public:
  RawLogFile() {
    char path[] = "/tmp/bench_rawlog.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    close(fd);
    path_ = path;
    fp_ = fopen(path_.c_str(), "a");
    if (!fp_) abort();
    setvbuf(fp_, nullptr, _IONBF, 0);
    kb_stream_noconv(fp_);  // as the daemon's log opener leaves it
  }
  ~RawLogFile() {
    fclose(fp_);
    unlink(path_.c_str());
  }
  FILE *stream() const { return fp_; }
  int fd() const { return fileno(fp_); }
  void empty() const {
    if (ftruncate(fd(), 0) != 0) abort();
  }

 private:
  std::string path_;
  FILE *fp_ = nullptr;
};

RawLogFile &raw_file() {
  static RawLogFile file;
  return file;
}

void use_raw_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    msg_init();
    log_context_get()->raw_log = raw_file().stream();
  });
}

// The line msg_print writes below, built the same way for the baselines.
int sample_line(char *line, size_t size) {
  return snprintf(line, size,
                  "1234 %ld 5 1 2 %u %d 0 %s %s SYSTEM critical 26 Copied %%s to %%s (%%s bytes). 3 23 21 %s "
                  "23 15 %s 2 7 %s\n",
                  static_cast<long>(time(nullptr)), 77u, 4242, "host.example", "prog", "/var/opt/data/file.db",
                  "/backup/file.db", "1048576");
}

void BM_msg_print_console(benchmark::State &state) {
  StdoutToNull redirect;
  msg_init();
  for (auto _ : state)
    msg_print(0, SEV_INFO, MSG_STDOUT, "Copied %s to %s (%s bytes).\n", ARG_PATH, "/var/opt/data/file.db", ARG_PATH,
              "/backup/file.db", ARG_ULONG, "1048576");
}
BENCHMARK(BM_msg_print_console);

void BM_fprintf_console(benchmark::State &state) {
  StdoutToNull redirect;
  for (auto _ : state)
    fprintf(stdout, "Copied %s to %s (%lu bytes).\n", "/var/opt/data/file.db", "/backup/file.db", 1048576UL);
}
BENCHMARK(BM_fprintf_console);

void BM_msg_print_rawlog(benchmark::State &state) {
  use_raw_log();
  if (state.thread_index() == 0) raw_file().empty();
  for (auto _ : state)
    msg_print(1234, sys_code(SEV_CRITICAL, ENOENT), MSG_LOGONLY, "Copied %s to %s (%s bytes).\n", ARG_PATH,
              "/var/opt/data/file.db", ARG_PATH, "/backup/file.db", ARG_ULONG, "1048576");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_msg_print_rawlog)->Threads(1)->Threads(8)->UseRealTime();

void BM_fprintf_fflush_line(benchmark::State &state) {
  if (state.thread_index() == 0) raw_file().empty();
  FILE *fp = raw_file().stream();
  for (auto _ : state) {
    fprintf(
        fp,
        "1234 %ld 5 1 2 %u %d 0 %s %s SYSTEM critical 26 Copied %%s to %%s (%%s bytes). 3 23 21 %s 23 15 %s 2 7 %s\n",
        static_cast<long>(time(nullptr)), 77u, 4242, "host.example", "prog", "/var/opt/data/file.db", "/backup/file.db",
        "1048576");
    fflush(fp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fprintf_fflush_line)->Threads(1)->Threads(8)->UseRealTime();

// One write() of the finished line.
void BM_write_per_line(benchmark::State &state) {
  if (state.thread_index() == 0) raw_file().empty();
  const int fd = raw_file().fd();
  char line[512];
  const int n = sample_line(line, sizeof line);
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(n)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_write_per_line)->Threads(1)->Threads(8)->UseRealTime();

// The floor of a locked raw-log line: the threads' mutex, the fcntl lock on
// byte 0, one write of the finished line and the fcntl unlock.
void BM_locked_write_floor(benchmark::State &state) {
  static std::mutex m;
  if (state.thread_index() == 0) raw_file().empty();
  const int fd = raw_file().fd();
  char line[512];
  const int n = sample_line(line, sizeof line);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_len = 1;
  struct flock unlock = lock;
  unlock.l_type = F_UNLCK;
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(m);
    fcntl(fd, F_SETLK, &lock);
    benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(n)));
    fcntl(fd, F_SETLK, &unlock);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_locked_write_floor)->Threads(1)->Threads(8)->UseRealTime();

// ---- Paired sides ----------------------------------------------------------------

void rawlog_line() {
  msg_print(1234, sys_code(SEV_CRITICAL, ENOENT), MSG_LOGONLY, "Copied %s to %s (%s bytes).\n", ARG_PATH,
            "/var/opt/data/file.db", ARG_PATH, "/backup/file.db", ARG_ULONG, "1048576");
}

// The floor's one line: the threads' mutex, the fcntl lock on byte 0, one
// write and the unlock.
struct LockedWriter {
  std::mutex m;
  int fd = -1;
  char line[512];
  size_t len = 0;
  struct flock lock = {};
  struct flock unlock = {};

  LockedWriter() {
    fd = raw_file().fd();
    len = static_cast<size_t>(sample_line(line, sizeof line));
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    unlock = lock;
    unlock.l_type = F_UNLCK;
  }
  void one() {
    std::lock_guard<std::mutex> g(m);
    fcntl(fd, F_SETLK, &lock);
    benchmark::DoNotOptimize(write(fd, line, len));
    fcntl(fd, F_SETLK, &unlock);
  }
};

LockedWriter &locked_writer() {
  static LockedWriter w;
  return w;
}

void floor_line() { locked_writer().one(); }

// The floor's line under kb_lock instead of the mutex and the fcntl calls.
void kb_locked_line() {
  LockedWriter &w = locked_writer();
  kb_lock(w.fd, 0);
  benchmark::DoNotOptimize(write(w.fd, w.line, w.len));
  kb_unlock(w.fd);
}

void plain_write_line() {
  LockedWriter &w = locked_writer();
  benchmark::DoNotOptimize(write(w.fd, w.line, w.len));
}

// A side that empties the raw log before its batch, so the file stays small.
benchratio::Batch on_empty_log(benchratio::Batch side) {
  return [side = std::move(side)](std::uint64_t n) {
    use_raw_log();
    raw_file().empty();
    return side(n);
  };
}

void console_line() {
  msg_print(0, SEV_INFO, MSG_STDOUT, "Copied %s to %s (%s bytes).\n", ARG_PATH, "/var/opt/data/file.db", ARG_PATH,
            "/backup/file.db", ARG_ULONG, "1048576");
}

void fprintf_line() {
  fprintf(stdout, "Copied %s to %s (%lu bytes).\n", "/var/opt/data/file.db", "/backup/file.db", 1048576UL);
}

// A side with standard output on /dev/null for its batch.
benchratio::Batch on_null_stdout(benchratio::Batch side) {
  return [side = std::move(side)](std::uint64_t n) {
    msg_init();
    StdoutToNull redirect;
    return side(n);
  };
}

void fprintf_fflush_line() {
  FILE *fp = raw_file().stream();
  fprintf(fp,
          "1234 %ld 5 1 2 %u %d 0 %s %s SYSTEM critical 26 Copied %%s to %%s (%%s bytes). 3 23 21 %s 23 15 %s 2 7 %s\n",
          static_cast<long>(time(nullptr)), 77u, 4242, "host.example", "prog", "/var/opt/data/file.db",
          "/backup/file.db", "1048576");
  fflush(fp);
}

const int kPairs[] = {
    benchratio::pair({"raw-log line / locked write floor", "<= 1.1", on_empty_log(benchratio::each(rawlog_line)),
                      on_empty_log(benchratio::each(floor_line))}),
    benchratio::pair({"raw-log line / locked floor, 8 threads", "<= 1.1",
                      on_empty_log(benchratio::threaded(8, rawlog_line)),
                      on_empty_log(benchratio::threaded(8, floor_line))}),
    benchratio::pair({"kb_lock + write + kb_unlock / locked write floor", "",
                      on_empty_log(benchratio::each(kb_locked_line)), on_empty_log(benchratio::each(floor_line))}),
    benchratio::pair({"raw-log line / fprintf + fflush", "", on_empty_log(benchratio::each(rawlog_line)),
                      on_empty_log(benchratio::each(fprintf_fflush_line))}),
    benchratio::pair({"locked write floor / one write()", "the floor", on_empty_log(benchratio::each(floor_line)),
                      on_empty_log(benchratio::each(plain_write_line))}),
    benchratio::pair({"console message / fprintf, to /dev/null", "", on_null_stdout(benchratio::each(console_line)),
                      on_null_stdout(benchratio::each(fprintf_line))}),
};

}  // namespace
