// Service output through the output thread (one message, one raw line per
// service line) against the same bytes piped straight into a file.
// Counters: lines per second (items) and CPU milliseconds per 100,000 lines.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kbthread.h"
#include "msgrec.h"
#include "rawlog.h"
#include "stdio_norm.h"

namespace {

constexpr int kLines = 100000;
const std::string kLine = std::string(79, 'x') + "\n";  // 80 bytes

double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

FILE *g_sink = nullptr;
std::atomic<int> g_logged{0};

// Writes each record as the raw line the daemon's log would get.
void raw_sink(int, msgrec *rec) {
  char header[RAWLINE_HEADER_SIZE];
  static thread_local char body[RAWLINE_BODY_SIZE];
  rawline_header(rec, header, sizeof header);
  const int len = rawline_body(rec, body, sizeof body);
  fprintf(g_sink, "%s %d %s", header, len, body);
  g_logged.fetch_add(1, std::memory_order_relaxed);
}

void write_all(int fd, int lines) {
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
}

void BM_OutputThread(benchmark::State &state) {
  const int writers = static_cast<int>(state.range(0));
  msg_init();
  msg_set_structured_console(1);
  msg_set_output_hook(raw_sink);
  g_sink = fopen("/dev/null", "w");
  double cpu = 0;
  for (auto _ : state) {
    std::vector<int> fds(2 * static_cast<size_t>(writers));
    std::vector<ctld_stdio_entry> entries;
    std::vector<int> err_pipes;
    for (int w = 0; w < writers; ++w) {
      int out[2], err[2];
      if (pipe(out) != 0 || pipe(err) != 0) state.SkipWithError("pipe");
      fds[2 * w] = out[0];
      fds[2 * w + 1] = out[1];
      err_pipes.insert(err_pipes.end(), {err[0], err[1]});
      entries.push_back({"pemoservice", out[0], err[0]});
    }
    g_logged = 0;
    ctld_stdio_info info;
    KBThread *thread = nullptr;
    const double c0 = cpu_ms();
    ctld_start_stdio_entries(&thread, &info, entries.data(), static_cast<unsigned>(writers));
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; ++w) ws.emplace_back(write_all, fds[2 * w + 1], kLines / writers);
    for (auto &t : ws) t.join();
    while (g_logged.load(std::memory_order_relaxed) < (kLines / writers) * writers) std::this_thread::yield();
    cpu += cpu_ms() - c0;
    state.PauseTiming();
    ctld_stop_stdio(thread, &info);
    for (int fd : fds) close(fd);
    for (int fd : err_pipes) close(fd);
    state.ResumeTiming();
  }
  msg_set_output_hook(nullptr);
  fclose(g_sink);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["cpu_ms_per_100k"] = cpu / static_cast<double>(state.iterations());
}

// Baseline: the same output copied by one reader from the pipes into a file.
void BM_PipeStraightToFile(benchmark::State &state) {
  const int writers = static_cast<int>(state.range(0));
  const int file = open("/dev/null", O_WRONLY);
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
    const double c0 = cpu_ms();
    const size_t total = static_cast<size_t>(kLines / writers) * writers * kLine.size();
    std::thread reader([&] {
      char buf[65536];
      size_t got = 0;
      while (got < total) {
        if (poll(pfds.data(), pfds.size(), 500) <= 0) continue;
        for (auto &p : pfds) {
          if (!(p.revents & POLLIN)) continue;
          const ssize_t n = read(p.fd, buf, sizeof buf);
          if (n > 0) {
            got += static_cast<size_t>(n);
            (void)!write(file, buf, static_cast<size_t>(n));
          }
        }
      }
    });
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; ++w) ws.emplace_back(write_all, write_ends[w], kLines / writers);
    for (auto &t : ws) t.join();
    reader.join();
    cpu += cpu_ms() - c0;
    for (auto &p : pfds) close(p.fd);
    for (int fd : write_ends) close(fd);
  }
  close(file);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["cpu_ms_per_100k"] = cpu / static_cast<double>(state.iterations());
}

BENCHMARK(BM_OutputThread)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipeStraightToFile)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

std::atomic<bool> g_quiet_seen{false};

// Notes when the quiet service's line arrives; the flood's lines only count.
void latency_sink(int, msgrec *rec) {
  if (rec->text && strncmp(rec->text, "pemodb: ", 8) == 0) g_quiet_seen.store(true, std::memory_order_release);
}

// Latency of one line on a quiet service's pipe, alone (0) and while another
// service floods its pipe with 80-byte lines (1).
void BM_QuietLineLatency(benchmark::State &state) {
  const bool flood = state.range(0) != 0;
  msg_init();
  msg_set_structured_console(1);
  msg_set_output_hook(latency_sink);
  int loud[2], loud_err[2], quiet[2], quiet_err[2];
  if (pipe(loud) != 0 || pipe(loud_err) != 0 || pipe(quiet) != 0 || pipe(quiet_err) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::vector<ctld_stdio_entry> entries{{"pemoservice", loud[0], loud_err[0]}, {"pemodb", quiet[0], quiet_err[0]}};
  ctld_stdio_info info;
  KBThread *thread = nullptr;
  ctld_start_stdio_entries(&thread, &info, entries.data(), 2);
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    std::string chunk;
    for (int i = 0; i < 50; ++i) chunk += kLine;
    while (flood && !stop.load(std::memory_order_relaxed)) (void)!write(loud[1], chunk.data(), chunk.size());
  });
  const std::string line = "ping\n";
  for (auto _ : state) {
    g_quiet_seen.store(false, std::memory_order_relaxed);
    (void)!write(quiet[1], line.data(), line.size());
    while (!g_quiet_seen.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  stop = true;
  close(loud[1]);  // ends a flooder blocked on a full pipe
  flooder.join();
  ctld_stop_stdio(thread, &info);
  for (int fd : {loud[0], loud_err[0], loud_err[1], quiet[0], quiet[1], quiet_err[0], quiet_err[1]}) close(fd);
  msg_set_output_hook(nullptr);
}

BENCHMARK(BM_QuietLineLatency)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
