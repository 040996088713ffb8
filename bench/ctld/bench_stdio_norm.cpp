// Service output through the output thread (one raw line per service line,
// through the real locked writer into a real file) against the same bytes
// piped straight into a file. Counters: lines per second (items) and CPU
// milliseconds per 100,000 lines of the thread that does the work (goal:
// below 25). The paired table gives the thread's bytes per second against
// the copy's, and a quiet pipe's latency beside a flooding one.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kbprint.h"
#include "kbthread.h"
#include "msgrec.h"
#include "rawlog.h"
#include "ratio.h"
#include "stdio_norm.h"

namespace {

constexpr int kLines = 100000;
const std::string kLine = std::string(79, 'x') + "\n";  // 80 bytes

double ms_of(const rusage &ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double cpu_ms(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return ms_of(ru);
}

// A temporary file in /tmp, removed with the object.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() {
    char name[] = "/tmp/bench_stdio_norm.XXXXXX";
    fd = mkstemp(name);
    path = name;
    if (fd >= 0) fcntl(fd, F_SETFL, O_APPEND);  // appended to as a log is, also after a truncation
  }
  ~TempFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
};

// Points a standard stream's descriptor at another descriptor for the life
// of the object, as the daemon's log opener points 1 and 2 at its log.
class Redirect {
 public:
  Redirect(int std_fd, int to) : std_fd_(std_fd) {
    fflush(nullptr);
    saved_ = dup(std_fd);
    dup2(to, std_fd);
  }
  ~Redirect() {
    fflush(nullptr);
    dup2(saved_, std_fd_);
    close(saved_);
  }

 private:
  int std_fd_, saved_;
};

off_t size_of(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return st.st_size;
}

// Writes `lines` lines into fd; adds the thread's own CPU time to *cpu.
void write_all(int fd, int lines, std::atomic<double> *cpu = nullptr) {
  std::string chunk;
  for (int i = 0; i < 50; ++i) chunk += kLine;
  int left = lines;
  while (left > 0) {
    const int n = left < 50 ? left : 50;
    size_t done = 0;
    const size_t size = static_cast<size_t>(n) * kLine.size();
    while (done < size) {
      const ssize_t w = write(fd, chunk.data() + done, size - done);
      if (w > 0) done += static_cast<size_t>(w);
    }
    left -= n;
  }
  if (cpu) {
    const double mine = cpu_ms(RUSAGE_THREAD);
    double cur = cpu->load();
    while (!cpu->compare_exchange_weak(cur, cur + mine)) {
    }
  }
}

// The daemon's path: the output thread logs every service line through the
// real writer (structured console, standard output in a real file, the
// fcntl lock per write). CPU counts the output thread alone: the process's
// time less the writers' and the waiting main thread's own.
void BM_OutputThread(benchmark::State &state) {
  const int writers = static_cast<int>(state.range(0));
  msg_init();
  msg_set_structured_console(1);
  TempFile log;
  Redirect out(1, log.fd);
  kb_stream_noconv(stdout);
  double cpu = 0;
  for (auto _ : state) {
    std::vector<int> fds(2 * static_cast<size_t>(writers));
    std::vector<ctld_stdio_entry> entries;
    std::vector<int> err_pipes;
    for (int w = 0; w < writers; ++w) {
      int p[2], err[2];
      if (pipe(p) != 0 || pipe(err) != 0) state.SkipWithError("pipe");
      fds[2 * w] = p[0];
      fds[2 * w + 1] = p[1];
      err_pipes.insert(err_pipes.end(), {err[0], err[1]});
      entries.push_back({"pemoservice", p[0], err[0]});
    }
    if (ftruncate(log.fd, 0) != 0) state.SkipWithError("truncate");
    ctld_stdio_info info;
    KBThread *thread = nullptr;
    ctld_start_stdio_entries(&thread, &info, entries.data(), static_cast<unsigned>(writers));
    // Every raw line of a run has the same length: learn it from the first.
    write_all(fds[1], 1);
    while (size_of(log.fd) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const off_t one = size_of(log.fd);
    const int per_writer = kLines / writers;
    const off_t want = one * (1 + static_cast<off_t>(per_writer) * writers);

    std::atomic<double> writers_cpu{0};
    const double c0 = cpu_ms(), main0 = cpu_ms(RUSAGE_THREAD);
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; ++w) ws.emplace_back(write_all, fds[2 * w + 1], per_writer, &writers_cpu);
    for (auto &t : ws) t.join();
    while (size_of(log.fd) < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
    cpu += (cpu_ms() - c0) - writers_cpu.load() - (cpu_ms(RUSAGE_THREAD) - main0);
    state.PauseTiming();
    if (size_of(log.fd) != want) state.SkipWithError("lines of unequal length");
    ctld_stop_stdio(thread, &info);
    for (int fd : fds) close(fd);
    for (int fd : err_pipes) close(fd);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["cpu_ms_per_100k"] = cpu / static_cast<double>(state.iterations());
}

// Baseline: the same output copied by one reader from the pipes into a real
// file; CPU counts the reader alone.
void BM_PipeStraightToFile(benchmark::State &state) {
  const int writers = static_cast<int>(state.range(0));
  TempFile file;
  double cpu = 0;
  for (auto _ : state) {
    std::vector<pollfd> pfds;
    std::vector<int> write_ends;
    for (int w = 0; w < writers; ++w) {
      int p[2];
      if (pipe(p) != 0) state.SkipWithError("pipe");
      pfds.push_back({p[0], POLLIN, 0});
      write_ends.push_back(p[1]);
    }
    if (ftruncate(file.fd, 0) != 0) state.SkipWithError("truncate");
    const size_t total = static_cast<size_t>(kLines / writers) * writers * kLine.size();
    double reader_cpu = 0;
    std::thread reader([&] {
      const double r0 = cpu_ms(RUSAGE_THREAD);
      char buf[65536];
      size_t got = 0;
      while (got < total) {
        if (poll(pfds.data(), pfds.size(), 500) <= 0) continue;
        for (auto &p : pfds) {
          if (!(p.revents & POLLIN)) continue;
          const ssize_t n = read(p.fd, buf, sizeof buf);
          if (n > 0) {
            got += static_cast<size_t>(n);
            (void)!write(file.fd, buf, static_cast<size_t>(n));
          }
        }
      }
      reader_cpu = cpu_ms(RUSAGE_THREAD) - r0;
    });
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; ++w) ws.emplace_back(write_all, write_ends[w], kLines / writers, nullptr);
    for (auto &t : ws) t.join();
    reader.join();
    cpu += reader_cpu;
    for (auto &p : pfds) close(p.fd);
    for (int fd : write_ends) close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["cpu_ms_per_100k"] = cpu / static_cast<double>(state.iterations());
}

BENCHMARK(BM_OutputThread)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipeStraightToFile)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two services through the real writer: "pemoservice" floods its pipe with
// 80-byte lines (when `flood`) into standard output, pointed at `log_fd`;
// "pemodb" stays quiet, its lines reaching standard error, which is a pipe
// the rig reads. Started by the constructor, stopped by the destructor.
class QuietLineRig {
 public:
  QuietLineRig(int log_fd, bool flood) {
    msg_init();
    msg_set_structured_console(1);
    if (pipe(seen_) != 0) return;
    out_ = std::make_unique<Redirect>(1, log_fd);
    err_ = std::make_unique<Redirect>(2, seen_[1]);
    kb_stream_noconv(stdout);
    kb_stream_noconv(stderr);
    if (pipe(loud_) != 0 || pipe(loud_err_) != 0 || pipe(quiet_) != 0 || pipe(quiet_err_) != 0) return;
    entries_ = {{"pemoservice", loud_[0], loud_err_[0]}, {"pemodb", quiet_[0], quiet_err_[0]}};
    ctld_start_stdio_entries(&thread_, &info_, entries_.data(), 2);
    flooder_ = std::thread([this, flood, log_fd] {
      std::string chunk;
      for (int i = 0; i < 50; ++i) chunk += kLine;
      while (flood && !stop_.load(std::memory_order_relaxed)) {
        (void)!write(loud_[1], chunk.data(), chunk.size());
        if (size_of(log_fd) > (off_t{64} << 20) && ftruncate(log_fd, 0) != 0) break;  // keep /tmp small
      }
    });
    ok_ = true;
  }
  ~QuietLineRig() {
    if (ok_) {
      stop_ = true;
      close(loud_[1]);  // ends a flooder blocked on a full pipe
      loud_[1] = -1;
      flooder_.join();
      ctld_stop_stdio(thread_, &info_);
    }
    err_.reset();
    out_.reset();
    for (int fd : {loud_[0], loud_[1], loud_err_[0], loud_err_[1], quiet_[0], quiet_[1], quiet_err_[0], quiet_err_[1],
                   seen_[0], seen_[1]})
      if (fd >= 0) close(fd);
  }
  QuietLineRig(const QuietLineRig &) = delete;
  QuietLineRig &operator=(const QuietLineRig &) = delete;

  bool ok() const { return ok_; }

  // One line on the quiet service's pipe, until its raw line (ending in a
  // newline) has arrived on standard error.
  void round_trip() {
    static const std::string line = "ping\n";
    char buf[4096];
    (void)!write(quiet_err_[1], line.data(), line.size());
    for (;;) {
      const ssize_t n = read(seen_[0], buf, sizeof buf);
      if (n <= 0 || buf[n - 1] == '\n') break;
    }
  }

 private:
  int seen_[2] = {-1, -1}, loud_[2] = {-1, -1}, loud_err_[2] = {-1, -1}, quiet_[2] = {-1, -1}, quiet_err_[2] = {-1, -1};
  std::unique_ptr<Redirect> out_, err_;
  std::vector<ctld_stdio_entry> entries_;
  ctld_stdio_info info_;
  KBThread *thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread flooder_;
  bool ok_ = false;
};

// Latency of one line on a quiet service's pipe, alone (0) and while another
// service floods its pipe with 80-byte lines (1), through the real writer:
// the flood goes to standard output (a real file), the quiet service's line
// to standard error, which the benchmark reads from a pipe.
void BM_QuietLineLatency(benchmark::State &state) {
  TempFile log;
  QuietLineRig rig(log.fd, state.range(0) != 0);
  if (!rig.ok()) {
    state.SkipWithError("pipe");
    return;
  }
  for (auto _ : state) rig.round_trip();
}

BENCHMARK(BM_QuietLineLatency)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Paired runs --------------------------------------------------------------

// One batch of the output thread: `lines` service lines written into one
// pipe, logged through the real writer into a real file (standard output
// pointed at it for the batch); the seconds from the first write to the last
// raw line in the file. Thread start and stop stay outside the time.
double output_thread_batch(int lines, off_t *raw_line = nullptr) {
  msg_init();
  msg_set_structured_console(1);
  static TempFile log;
  if (ftruncate(log.fd, 0) != 0) return 0;
  Redirect out(1, log.fd);
  kb_stream_noconv(stdout);
  int p[2], err[2];
  if (pipe(p) != 0 || pipe(err) != 0) return 0;
  ctld_stdio_entry entry{"pemoservice", p[0], err[0]};
  ctld_stdio_info info;
  KBThread *thread = nullptr;
  ctld_start_stdio_entries(&thread, &info, &entry, 1);
  static off_t one = 0;  // every raw line of a run has the same length
  if (one == 0) {
    write_all(p[1], 1);
    while (size_of(log.fd) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    one = size_of(log.fd);
    if (ftruncate(log.fd, 0) != 0) return 0;
  }
  if (raw_line) *raw_line = one;
  const off_t want = one * lines;
  const auto t0 = std::chrono::steady_clock::now();
  write_all(p[1], lines);
  while (size_of(log.fd) < want) std::this_thread::sleep_for(std::chrono::microseconds(50));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ctld_stop_stdio(thread, &info);
  for (int fd : {p[0], p[1], err[0], err[1]}) close(fd);
  return s;
}

// The baseline: the same lines copied by one reader from a pipe into a real
// file, read 64 KB at a time.
double piped_copy_batch(int lines) {
  static TempFile file;
  if (ftruncate(file.fd, 0) != 0) return 0;
  int p[2];
  if (pipe(p) != 0) return 0;
  const size_t total = static_cast<size_t>(lines) * kLine.size();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    char buf[65536];
    size_t got = 0;
    pollfd pfd{p[0], POLLIN, 0};
    while (got < total) {
      if (poll(&pfd, 1, 500) <= 0) continue;
      const ssize_t n = read(p[0], buf, sizeof buf);
      if (n > 0) {
        got += static_cast<size_t>(n);
        (void)!write(file.fd, buf, static_cast<size_t>(n));
      }
    }
  });
  write_all(p[1], lines);
  reader.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(p[0]);
  close(p[1]);
  return s;
}

// Items are bytes written to the file: raw lines for the thread, the lines
// themselves for the copy.
off_t raw_line_length() {
  static off_t one = 0;
  if (one == 0) output_thread_batch(1, &one);
  return one;
}

const int kThroughput = benchratio::pair({
    "output thread / pipe->file copy, bytes/s (80-byte lines)",
    ">= 0.5",
    [](std::uint64_t n) {
      const off_t one = raw_line_length();
      return output_thread_batch(static_cast<int>(std::max<std::uint64_t>(1, n / static_cast<std::uint64_t>(one))));
    },
    [](std::uint64_t n) { return piped_copy_batch(static_cast<int>(std::max<std::uint64_t>(1, n / kLine.size()))); },
    true,
    0.2,
});

// Latency of one line on a quiet pipe while another floods its own, against
// the same line alone: each batch starts the thread (and the flood), then
// times n round trips of a line to standard error, which it reads from a pipe.
double quiet_line_batch(std::uint64_t n, bool flood) {
  static TempFile log;
  if (ftruncate(log.fd, 0) != 0) return 0;
  QuietLineRig rig(log.fd, flood);
  if (!rig.ok()) return 0;
  if (flood) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the flood is under way
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n; ++i) rig.round_trip();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const int kLatency = benchratio::pair({
    "quiet line latency, beside a flood / alone",
    "<= 4.5 (the ratio with the earlier 8 KB reads)",
    [](std::uint64_t n) { return quiet_line_batch(n, true); },
    [](std::uint64_t n) { return quiet_line_batch(n, false); },
    false,
    0.1,
});

}  // namespace
