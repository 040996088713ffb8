// The logging call against what a program would otherwise write with:
// console messages against fprintf, raw-log lines against fprintf + fflush
// and one write() per line. Everything goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <benchmark/benchmark.h>

#include "kbtsd.h"
#include "msgrec.h"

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

FILE *null_stream() {
  static FILE *fp = [] {
    FILE *f = fopen("/dev/null", "a");
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }();
  return fp;
}

void use_null_raw_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    msg_init();
    log_context_get()->raw_log = null_stream();
  });
}

void BM_msg_print_console(benchmark::State &state) {
  StdoutToNull redirect;
  msg_init();
  for (auto _ : state)
    msg_print(0, 0, MSG_STDOUT, "Copied %s to %s (%s bytes).\n", ARG_PATH, "/var/opt/data/file.db", ARG_PATH,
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
  use_null_raw_log();
  for (auto _ : state)
    msg_print(1234, 15002, MSG_LOGONLY, "Copied %s to %s (%s bytes).\n", ARG_PATH, "/var/opt/data/file.db",
              ARG_PATH, "/backup/file.db", ARG_ULONG, "1048576");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_msg_print_rawlog)->Threads(1)->Threads(8);

void BM_fprintf_fflush_line(benchmark::State &state) {
  FILE *fp = null_stream();
  for (auto _ : state) {
    fprintf(fp, "1234 %ld 5 1 2 %u %d 0 %s %s SYSTEM critical 26 Copied %%s to %%s (%%s bytes). 3 23 21 %s 23 15 %s 2 7 %s\n",
            static_cast<long>(time(nullptr)), 77u, 4242, "host.example", "prog", "/var/opt/data/file.db",
            "/backup/file.db", "1048576");
    fflush(fp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fprintf_fflush_line)->Threads(1)->Threads(8);

void BM_write_per_line(benchmark::State &state) {
  const int fd = fileno(null_stream());
  char line[512];
  for (auto _ : state) {
    const int n = snprintf(line, sizeof line,
                           "1234 %ld 5 1 2 %u %d 0 %s %s SYSTEM critical 26 Copied %%s to %%s (%%s bytes). 3 23 21 %s "
                           "23 15 %s 2 7 %s\n",
                           static_cast<long>(time(nullptr)), 77u, 4242, "host.example", "prog",
                           "/var/opt/data/file.db", "/backup/file.db", "1048576");
    benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(n)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_write_per_line)->Threads(1)->Threads(8);

}  // namespace
