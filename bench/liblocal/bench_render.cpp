// Message rendering: the positional formatter against vsnprintf, and the
// structured-text and XML round trips of records of 100 to 2000 bytes.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "msgrec.h"
#include "msgrender.h"
#include "structext.h"
#include "ratio.h"

namespace {

// Times message formatting and record round trips, once as Google Benchmark loops and once as
// paired sides that report one operation against its baseline. The formatter runs share this one
// format, so they differ only in who formats it and how the arguments arrive. The round trips turn
// a record into text or XML, parse it back and release both, next to an snprintf and sscanf pass
// over a similar amount of data. In the paired half a RoundTrip holds the record and buffers, and
// each operation calls prepare() before touching them.
const char kFormat[] = "Cannot open %s on host %s: error %d after %lu bytes\n";

// Turns a plain argument list into the va_list that i18n_vsnprintf_native takes. system_vsnprintf
// has the same shape, so both sides carry the same wrapper cost.
int native(char *buf, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = i18n_vsnprintf_native(buf, size, nullptr, format, ap);
  va_end(ap);
  return n;
}

int system_vsnprintf(char *buf, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

void BM_i18n_vsnprintf_native(benchmark::State &state) {
  char buf[1024];
  for (auto _ : state) {
    // The argument types follow kFormat exactly: two strings for %s, an int for %d and an unsigned
    // long for %lu. Nothing checks them at compile time through these wrappers.
    benchmark::DoNotOptimize(native(buf, sizeof buf, kFormat, "/var/opt/data/file.db", "node1", 13, 123456UL));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_i18n_vsnprintf_native);

void BM_vsnprintf(benchmark::State &state) {
  char buf[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        system_vsnprintf(buf, sizeof buf, kFormat, "/var/opt/data/file.db", "node1", 13, 123456UL));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_vsnprintf);

// The logging path: argument texts converted back by the conversion letters.
void BM_msg_vrender_pairs(benchmark::State &state) {
  // Each argument is a pair of an ARG_ code and a text, even for numbers: %d is fed ARG_INT with
  // "13" and %lu is fed ARG_ULONG with "123456". Passing a bare int as in the runs above would
  // break the pairing.
  auto render = [](const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *r = msg_vrender(0, nullptr, format, ap);
    va_end(ap);
    return r;
  };
  for (auto _ : state)
    benchmark::DoNotOptimize(
        render(kFormat, ARG_PATH, "/var/opt/data/file.db", ARG_HOST, "node1", ARG_INT, "13", ARG_ULONG, "123456"));
}
BENCHMARK(BM_msg_vrender_pairs);

// A record of about `bytes` bytes, kept outside the thread's pool so that the
// parsers' pooled records never reuse its slot.
structext *record_of(size_t bytes) {
  // Leaves 40 bytes for the rest of the message: 100 asks for 60 letters and 2000 for 1960. At 40
  // or less a single letter is used, which keeps the unsigned subtraction from wrapping round to a
  // huge length.
  const std::string value(bytes > 40 ? bytes - 40 : 1, 'v');
  structext *pooled = structext_new(1234, "Cannot open %s on host %s: error %d", ARG_PATH, value.c_str(), ARG_HOST,
                                    "node1", ARG_INT, "13");
  // Zeroed memory, so that structext_copy starts from an empty destination.
  auto *st = static_cast<structext *>(std::calloc(1, sizeof(structext)));
  structext_copy(pooled, st);
  // Cleared only after the copy has been taken. It is not freed, because the record came from
  // structext_new's pool and not from the caller's heap.
  structext_clear(pooled);
  return st;
}

// Counterpart of record_of: the contents go first, while the struct is still readable, then the
// calloc'ed struct itself.
void drop(structext *st) {
  structext_clear(st);
  std::free(st);
}

void BM_strtxt_round_trip(benchmark::State &state) {
  structext *st = record_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    char *text = structext_to_strtxt(st);
    structext *back = strtxt_parse(text);
    benchmark::DoNotOptimize(back);
    structext_clear(back);
    // The record from strtxt_parse is cleared and then freed, while the one from
    // structext_from_xml below is only cleared. Keep the two release sequences apart when changing
    // either loop.
    std::free(back);
    std::free(text);
  }
  drop(st);
  // Counts the nominal record size, not the length of the text produced, so the throughput of the
  // different encodings can be compared per record.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_strtxt_round_trip)->Arg(100)->Arg(500)->Arg(2000);

void BM_xml_round_trip(benchmark::State &state) {
  structext *st = record_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    char *xml = structext_to_xml(st);
    structext *back = structext_from_xml(xml);
    benchmark::DoNotOptimize(back);
    structext_clear(back);
    std::free(xml);
  }
  drop(st);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_xml_round_trip)->Arg(100)->Arg(500)->Arg(2000);

// Baseline for the round trips: formatting and re-reading the same fields
// with snprintf and sscanf.
void BM_snprintf_sscanf_round_trip(benchmark::State &state) {
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  // The 128 spare bytes hold the id, the length, two spaces and the terminator. For 2000 bytes the
  // prefix "1234 2000 " takes 10 characters, so 2011 of the 2128 are used.
  std::string buf(value.size() + 128, '\0');
  std::string back(value.size() + 1, '\0');
  for (auto _ : state) {
    std::snprintf(buf.data(), buf.size(), "%d %zu %s", 1234, value.size(), value.c_str());
    // The zeros matter if the scan fails: len stays 0 and back simply becomes empty.
    int id = 0;
    size_t len = 0;
    int used = 0;
    // %n stores how many characters were consumed. For a value of 100 bytes the text starts "1234
    // 100 ", so used is 9 and the value is copied from offset 9. The blank before %n skips the
    // separator, which works because the value itself does not begin with white space.
    std::sscanf(buf.c_str(), "%d %zu %n", &id, &len, &used);
    back.assign(buf.c_str() + used, len);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_snprintf_sscanf_round_trip)->Arg(100)->Arg(500)->Arg(2000);

// ---- Paired sides ----------------------------------------------------------------

void native_one() {
  char buf[1024];
  benchmark::DoNotOptimize(native(buf, sizeof buf, kFormat, "/var/opt/data/file.db", "node1", 13, 123456UL));
  benchmark::ClobberMemory();
}

void vsnprintf_one() {
  char buf[1024];
  benchmark::DoNotOptimize(system_vsnprintf(buf, sizeof buf, kFormat, "/var/opt/data/file.db", "node1", 13, 123456UL));
  benchmark::ClobberMemory();
}

char *render_pairs(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *r = msg_vrender(0, nullptr, format, ap);
  va_end(ap);
  return r;
}

void vrender_one() {
  benchmark::DoNotOptimize(
      render_pairs(kFormat, ARG_PATH, "/var/opt/data/file.db", ARG_HOST, "node1", ARG_INT, "13", ARG_ULONG, "123456"));
}

// A record of the size and the snprintf/sscanf baseline's texts, made at
// the first batch.
struct RoundTrip {
  size_t bytes;
  // Null until prepare() has run, and the test for that is what makes the set-up happen once.
  structext *st = nullptr;
  std::string value, buf, back;
  explicit RoundTrip(size_t n) : bytes(n) {}
  void prepare() {
    // Called at the head of every operation, so whichever side runs first does the set-up and the
    // rest pay for one comparison.
    if (st) return;
    st = record_of(bytes);
    value.assign(bytes, 'v');
    buf.assign(value.size() + 128, '\0');
    back.assign(value.size() + 1, '\0');
  }
  void strtxt_one() {
    prepare();
    char *text = structext_to_strtxt(st);
    structext *b = strtxt_parse(text);
    benchmark::DoNotOptimize(b);
    structext_clear(b);
    std::free(b);
    std::free(text);
  }
  void xml_one() {
    prepare();
    char *xml = structext_to_xml(st);
    structext *b = structext_from_xml(xml);
    benchmark::DoNotOptimize(b);
    structext_clear(b);
    std::free(xml);
  }
  void scanf_one() {
    prepare();
    std::snprintf(buf.data(), buf.size(), "%d %zu %s", 1234, value.size(), value.c_str());
    int id = 0;
    size_t len = 0;
    int used = 0;
    std::sscanf(buf.c_str(), "%d %zu %n", &id, &len, &used);
    back.assign(buf.c_str() + used, len);
    benchmark::DoNotOptimize(back.data());
  }
};

int round_trip_pairs(size_t bytes) {
  // Held by all four lambdas, so the record and buffers live as long as the registered sides, and
  // both pairs work on the same data.
  auto r = std::make_shared<RoundTrip>(bytes);
  const std::string size = std::to_string(bytes) + " bytes";
  // The result is dropped because the function can return just one int for its element of kPairs.
  // The call itself is what adds the pair.
  benchratio::pair({"strtxt round trip / snprintf + sscanf, " + size, "", benchratio::each([r] { r->strtxt_one(); }),
                    benchratio::each([r] { r->scanf_one(); })});
  return benchratio::pair({"XML round trip / snprintf + sscanf, " + size, "", benchratio::each([r] { r->xml_one(); }),
                           benchratio::each([r] { r->scanf_one(); })});
}

// Evaluated at static initialisation. The records are not built here but on a side's first
// operation.
const int kPairs[] = {
    benchratio::pair(
        {"i18n_vsnprintf_native / vsnprintf", "", benchratio::each(native_one), benchratio::each(vsnprintf_one)}),
    benchratio::pair({"msg_vrender of argument pairs / vsnprintf", "", benchratio::each(vrender_one),
                      benchratio::each(vsnprintf_one)}),
    round_trip_pairs(100),
    round_trip_pairs(500),
    round_trip_pairs(2000),
};

}  // namespace
