// Text tools: cksum over a descriptor, glob matching and the regular
// expression matcher, each beside the baseline a user would otherwise reach for.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <regex.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kbpathform.h"
#include "kbregex.h"
#include "ratio.h"

namespace {

// Times the checksum, the glob matcher and the regular expression matcher against system tools and
// simple loops. The checksum runs all read one generated file of this size (16777216 bytes),
// rewinding or reopening it for each pass. The matchers run on a few ordinary patterns and on
// star-heavy ones that end in a mismatch, where a backtracking matcher does the most work. The
// paired half repeats these operations and keeps descriptors, tables and compiled expressions from
// one call to the next.
constexpr size_t kFileSize = 16u << 20;

// A 16 MB file of pseudo-random bytes, made once and removed at exit.
const std::string &data_file() {
  // The initialiser runs on the first call only, and later callers get the stored path.
  static const std::string path = [] {
    // A writable array, because mkstemp replaces the X characters in place.
    char tmpl[] = "/tmp/bench_cksum_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    std::vector<unsigned char> buf(kFileSize);
    uint32_t x = 2463534242u;
    for (auto &b : buf) {
      // A xorshift step. The state must not be zero, as zero would reproduce itself for ever. The
      // fixed seed gives the same bytes on every run, so timings are taken on equal data.
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    // A short write counts as failure too, since the throughput figures assume the full kFileSize.
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) abort();
    close(fd);
    // atexit takes a plain function pointer, so the lambda cannot capture the path and reads this
    // static instead. It is constructed before the handler is registered, and since exit works in
    // reverse order it is still alive when unlink runs.
    static std::string keep = tmpl;
    atexit([] { unlink(keep.c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

void BM_CksumFd(benchmark::State &state) {
  int fd = open(data_file().c_str(), O_RDONLY);
  for (auto _ : state) {
    // The previous pass left the offset at the end of the file. Without the rewind every later
    // iteration would read nothing.
    lseek(fd, 0, SEEK_SET);
    uint32_t sum;
    uint64_t len;
    if (kb_cksum_fd(fd, &sum, &len) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(sum);
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_CksumFd)->Unit(benchmark::kMillisecond);

// Baseline 1: the cksum utility on the same file, one run through a pipe per
// iteration (includes its start-up, small against 16 MB). Measured in real
// time: the work happens in the child.
void BM_CksumUtility(benchmark::State &state) {
  // The shell opens the file and cksum reads it as standard input.
  const std::string cmd = "cksum < " + data_file();
  for (auto _ : state) {
    FILE *p = popen(cmd.c_str(), "r");
    char line[128];
    // cksum prints its line only after reading all the input, so waiting for the line covers the
    // whole calculation.
    if (!p || !fgets(line, sizeof line, p)) state.SkipWithError("cksum failed");
    if (p) pclose(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_CksumUtility)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline 2: the textbook byte-at-a-time table loop over the same reads.
void BM_CksumByteLoop(benchmark::State &state) {
  static uint32_t table[256];
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    // Each entry is the remainder of one byte, most significant bit first. For i = 1, c starts as
    // 0x01000000, seven shifts bring it to 0x80000000, and the eighth pushes that bit out and
    // leaves 0x04C11DB7 in table[1].
    for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  int fd = open(data_file().c_str(), O_RDONLY);
  std::vector<unsigned char> buf(16384);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    uint32_t reg = 0;
    uint64_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      // The top byte of the register, combined with the next input byte, picks the entry, and the
      // other 24 bits move up.
      for (ssize_t i = 0; i < n; i++) reg = (reg << 8) ^ table[buf[static_cast<size_t>(i)] ^ (reg >> 24)];
      total += static_cast<uint64_t>(n);
    }
    // As POSIX defines cksum, the length is fed in after the data, lowest byte first and without
    // leading zero bytes. For 16777216, or 0x01000000, that is four rounds with 0, 0, 0 and 1. An
    // empty input would add none.
    for (uint64_t l = total; l; l >>= 8) reg = (reg << 8) ^ table[(l & 0xFF) ^ (reg >> 24)];
    // The final complement is also part of the cksum definition.
    benchmark::DoNotOptimize(~reg);
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_CksumByteLoop)->Unit(benchmark::kMillisecond);

struct GlobCase {
  const char *pattern, *text;
};
// A mix of suffix, prefix, literal, class and path patterns, including a text that does not fit
// its pattern and a name with a leading dot.
const GlobCase kGlobCases[] = {
    {"*.conf", "davo.conf"},
    {"*.conf", "davo.conf.bak"},
    {"pemo*", "pemoservice"},
    {"*", ".hidden"},
    {"abc", "abc"},
    {"*/*.log", "logs/pemo.log"},
    {"pemo_[a-m]*", "pemo_monitoring"},
    {"?emo.raw", "pemo.raw"},
    {"*password*", "db_password_file"},
};

void BM_GlobMatch(benchmark::State &state) {
  for (auto _ : state)
    for (const GlobCase &c : kGlobCases) benchmark::DoNotOptimize(glob_match(c.pattern, c.text));
  // Counts single comparisons, nine for each iteration, so the rate is per pattern and not per
  // pass over the table.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kGlobCases)));
}
BENCHMARK(BM_GlobMatch);

void BM_Fnmatch(benchmark::State &state) {
  for (auto _ : state)
    for (const GlobCase &c : kGlobCases)
      benchmark::DoNotOptimize(fnmatch(c.pattern, c.text, FNM_PATHNAME | FNM_PERIOD));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kGlobCases)));
}
BENCHMARK(BM_Fnmatch);

// Worst case for backtracking: a chain of stars against a long run of "a"
// that never ends in "b". state.range(0) is the run's length.
void BM_RegexStarChain(benchmark::State &state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  // Compiled once outside the loop, so matching alone is timed.
  kb_re_t *re = kb_re_compile("a*a*a*a*a*b");
  for (auto _ : state) benchmark::DoNotOptimize(kb_re_match(re, text.c_str()));
  kb_re_free(re);
}
BENCHMARK(BM_RegexStarChain)->Arg(64)->Arg(512);

void BM_RegexecStarChain(benchmark::State &state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  regex_t re;
  // REG_NOSUB asks for a yes or no answer only, in line with the zero match slots passed to
  // regexec.
  if (regcomp(&re, "a*a*a*a*a*b", REG_NOSUB) != 0) abort();
  for (auto _ : state) benchmark::DoNotOptimize(regexec(&re, text.c_str(), 0, nullptr, 0));
  regfree(&re);
}
BENCHMARK(BM_RegexecStarChain)->Arg(64)->Arg(512);

void BM_GlobStarChain(benchmark::State &state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  // The same characters mean something else as a glob: each "a" is a literal and each "*" is any
  // run, where the regular expression reads "a*" as zero or more letters. Both fail for want of
  // the final "b".
  for (auto _ : state) benchmark::DoNotOptimize(glob_match("a*a*a*a*a*b", text.c_str()));
}
BENCHMARK(BM_GlobStarChain)->Arg(64)->Arg(512);

void BM_FnmatchStarChain(benchmark::State &state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch("a*a*a*a*a*b", text.c_str(), FNM_PATHNAME | FNM_PERIOD));
}
BENCHMARK(BM_FnmatchStarChain)->Arg(64)->Arg(512);

// "*a*a*...*ab" (state.range(0) repeats of "*a", then "b") against as many
// "a": the case a matcher without one resume point per "*" takes cubic time on.
std::string repeated_stars(int64_t n) {
  std::string p;
  // For n = 3 the result is "*a*a*ab". A text of three letters satisfies every "*a" and then has
  // nothing left for the "b".
  for (int64_t i = 0; i < n; i++) p += "*a";
  return p + "b";
}

void BM_GlobRepeatedStars(benchmark::State &state) {
  const std::string pattern = repeated_stars(state.range(0));
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(glob_match(pattern.c_str(), text.c_str()));
}
BENCHMARK(BM_GlobRepeatedStars)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_FnmatchRepeatedStars(benchmark::State &state) {
  const std::string pattern = repeated_stars(state.range(0));
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME | FNM_PERIOD));
}
BENCHMARK(BM_FnmatchRepeatedStars)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- Paired sides ----------------------------------------------------------------

void cksum_fd_one() {
  // Opened on the first call and kept, so later calls pay for the rewind and the reading only. The
  // file offset is shared between calls, so this must not run on several threads at once.
  static const int fd = open(data_file().c_str(), O_RDONLY);
  lseek(fd, 0, SEEK_SET);
  uint32_t sum;
  uint64_t len;
  kb_cksum_fd(fd, &sum, &len);
  benchmark::DoNotOptimize(sum);
}

void cksum_utility_one() {
  static const std::string cmd = "cksum < " + data_file();
  FILE *p = popen(cmd.c_str(), "r");
  char line[128];
  if (p) {
    benchmark::DoNotOptimize(fgets(line, sizeof line, p));
    pclose(p);
  }
}

void cksum_byte_loop_one() {
  // Built once by the initialiser, so from the second call on only the checksum loop is left to
  // pay for.
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i << 24;
      for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  static const int fd = open(data_file().c_str(), O_RDONLY);
  // Static to avoid an allocation for each call. Like the shared descriptor, it ties this function
  // to one thread at a time.
  static std::vector<unsigned char> buf(16384);
  lseek(fd, 0, SEEK_SET);
  uint32_t reg = 0;
  uint64_t total = 0;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
    for (ssize_t i = 0; i < n; i++) reg = (reg << 8) ^ table[buf[static_cast<size_t>(i)] ^ (reg >> 24)];
    total += static_cast<uint64_t>(n);
  }
  for (uint64_t l = total; l; l >>= 8) reg = (reg << 8) ^ table[(l & 0xFF) ^ (reg >> 24)];
  benchmark::DoNotOptimize(~reg);
}

void glob_everyday_one() {
  // One operation is the whole table, on this side and on the fnmatch side, so the ratio covers
  // the mix and not a single pattern.
  for (const GlobCase &c : kGlobCases) benchmark::DoNotOptimize(glob_match(c.pattern, c.text));
}

void fnmatch_everyday_one() {
  for (const GlobCase &c : kGlobCases) benchmark::DoNotOptimize(fnmatch(c.pattern, c.text, FNM_PATHNAME | FNM_PERIOD));
}

// One pattern against one text, by the runtime's matcher and by the baseline.
int match_pair(const std::string &name, const std::string &pattern, const std::string &text, bool regex) {
  // The arguments may be temporaries, as in kPairs below, so the strings are copied into storage
  // that the lambdas keep alive after this function returns.
  auto p = std::make_shared<const std::string>(pattern);
  auto t = std::make_shared<const std::string>(text);
  if (regex) {
    // The compiled state is shared through pointers because compile and both sides hold copies of
    // them, and all must see the same expressions and the same flag.
    auto re = std::make_shared<kb_re_t *>(nullptr);
    auto posix = std::make_shared<regex_t>();
    auto compiled = std::make_shared<bool>(false);
    auto compile = [p, re, posix, compiled] {
      // Whichever side runs first compiles the pattern for both matchers. Afterwards both sides
      // pay for the same flag test, which keeps the comparison even.
      if (*compiled) return;
      *re = kb_re_compile(p->c_str());
      if (regcomp(posix.get(), p->c_str(), REG_NOSUB) != 0) abort();
      *compiled = true;
    };
    return benchratio::pair({name, "", benchratio::each([compile, re, t] {
                               compile();
                               benchmark::DoNotOptimize(kb_re_match(*re, t->c_str()));
                             }),
                             benchratio::each([compile, posix, t] {
                               compile();
                               benchmark::DoNotOptimize(regexec(posix.get(), t->c_str(), 0, nullptr, 0));
                             })});
  }
  return benchratio::pair({name, "",
                           benchratio::each([p, t] { benchmark::DoNotOptimize(glob_match(p->c_str(), t->c_str())); }),
                           benchratio::each([p, t] {
                             // With these flags wildcards do not match a slash, and a leading dot
                             // must be matched by a literal dot.
                             benchmark::DoNotOptimize(fnmatch(p->c_str(), t->c_str(), FNM_PATHNAME | FNM_PERIOD));
                           })});
}

// Only the patterns and texts are built while this array is initialised. The data file and the
// compiled expressions wait for the first run of a side that needs them.
const int kPairs[] = {
    benchratio::pair({"kb_cksum_fd / cksum utility, 16 MB", "", benchratio::each(cksum_fd_one),
                      benchratio::each(cksum_utility_one), false, 0.2}),
    benchratio::pair({"kb_cksum_fd / byte-at-a-time loop, 16 MB", "", benchratio::each(cksum_fd_one),
                      benchratio::each(cksum_byte_loop_one), false, 0.2}),
    benchratio::pair({"glob_match / fnmatch, everyday patterns", "", benchratio::each(glob_everyday_one),
                      benchratio::each(fnmatch_everyday_one)}),
    match_pair("glob *a*...*ab x100 / fnmatch", repeated_stars(100), std::string(100, 'a'), false),
    match_pair("glob *a*...*ab x1000 / fnmatch", repeated_stars(1000), std::string(1000, 'a'), false),
    match_pair("glob a*a*a*a*a*b, 512 a / fnmatch", "a*a*a*a*a*b", std::string(512, 'a'), false),
    match_pair("kb_re a*a*a*a*a*b, 64 a / regexec", "a*a*a*a*a*b", std::string(64, 'a'), true),
    match_pair("kb_re a*a*a*a*a*b, 512 a / regexec", "a*a*a*a*a*b", std::string(512, 'a'), true),
};

}  // namespace
