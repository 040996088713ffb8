// kb_utf8_to_local on ASCII, Latin-1 and CJK text against a single iconv
// call on a descriptor of the caller's own, on 1 and 8 threads.
//
// The local code set is GB18030 (it holds every character of the three
// texts), from a locale built with localedef on first use; without localedef
// the process's locale is kept. The runtime opens its converters once per
// process, so the label names the code set they were opened with.

#include <benchmark/benchmark.h>

#include <langinfo.h>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iconv.h>
#include <mutex>
#include <string>
#include <vector>

#include "kbcodeset.h"
#include "ratio.h"

namespace {

std::string g_codeset;

void setup_locale() {
  static std::once_flag once;
  std::call_once(once, [] {
    char dir[] = "/tmp/bench_codeset.XXXXXX";
    if (mkdtemp(dir) != nullptr) {
      const std::string build =
          std::string("localedef -c -i zh_CN -f GB18030 ") + dir + "/zh_CN.GB18030 >/dev/null 2>&1";
      if (std::system(build.c_str()) == 0) {
        setenv("LOCPATH", dir, 1);
        std::setlocale(LC_ALL, "zh_CN.GB18030");
      }
    }
    // Opens the runtime's converters now, while the locale files exist.
    char buf[8];
    kb_utf8_to_local(buf, "\xC3\xA9", sizeof buf, nullptr);
    kb_local_to_utf8(buf, "a", sizeof buf, nullptr);
    g_codeset = nl_langinfo(CODESET);
    if (!kb_conversion_needed()) g_codeset += " (no conversion)";
    if (dir[0] != '\0') std::system((std::string("rm -rf ") + dir).c_str());
  });
}

std::string make_text(int kind) {
  const char *unit =
      kind == 0   ? "The quick brown fox jumps over the lazy dog. "
      : kind == 1 ? "Gr\xC3\xBC\xC3\x9F\x65 aus M\xC3\xBCnchen, caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65. "
                  : "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x80\x82";
  std::string text;
  while (text.size() < 4000) text += unit;
  return text;
}

const char *kind_name(int kind) { return kind == 0 ? "ascii" : kind == 1 ? "latin1" : "cjk"; }

void BM_kb_utf8_to_local(benchmark::State &state) {
  setup_locale();
  const std::string text = make_text(static_cast<int>(state.range(0)));
  std::vector<char> out(4 * text.size() + 1);
  for (auto _ : state) {
    size_t n = 0;
    benchmark::DoNotOptimize(kb_utf8_to_local(out.data(), text.c_str(), out.size(), &n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::string(kind_name(static_cast<int>(state.range(0)))) + " local=" + g_codeset);
}

// The baseline: the whole text in one iconv call on a private descriptor.
void BM_iconv_single_call(benchmark::State &state) {
  setup_locale();
  const std::string text = make_text(static_cast<int>(state.range(0)));
  std::vector<char> out(4 * text.size() + 1);
  iconv_t cd = iconv_open(nl_langinfo(CODESET), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    char *in = const_cast<char *>(text.data());
    size_t inleft = text.size();
    char *o = out.data();
    size_t outleft = out.size() - 1;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(iconv(cd, &in, &inleft, &o, &outleft));
    *o = '\0';
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::string(kind_name(static_cast<int>(state.range(0)))) + " local=" + nl_langinfo(CODESET));
}

BENCHMARK(BM_kb_utf8_to_local)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_iconv_single_call)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();

// One conversion of a text of the kind, by the runtime and by one iconv call
// on the thread's own descriptor.
struct ConversionPair {
  int kind;
  std::string text;

  void runtime_one() const {
    thread_local std::vector<char> out;
    out.resize(4 * text.size() + 1);
    size_t n = 0;
    benchmark::DoNotOptimize(kb_utf8_to_local(out.data(), text.c_str(), out.size(), &n));
    benchmark::ClobberMemory();
  }
  void iconv_one() const {
    thread_local iconv_t cd = iconv_open(nl_langinfo(CODESET), "UTF-8");
    thread_local std::vector<char> out;
    out.resize(4 * text.size() + 1);
    char *in = const_cast<char *>(text.data());
    size_t inleft = text.size();
    char *o = out.data();
    size_t outleft = out.size() - 1;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(iconv(cd, &in, &inleft, &o, &outleft));
    *o = '\0';
    benchmark::ClobberMemory();
  }
};

// The text is made, and the locale set up, at the first batch.
std::shared_ptr<ConversionPair> conversion(int kind) {
  auto c = std::make_shared<ConversionPair>();
  c->kind = kind;
  return c;
}

benchratio::Batch prepared(std::shared_ptr<ConversionPair> c, benchratio::Batch side) {
  return [c, side = std::move(side)](std::uint64_t n) {
    setup_locale();
    if (c->text.empty()) c->text = make_text(c->kind);
    return side(n);
  };
}

int conversion_pair(int kind, int threads) {
  auto c = conversion(kind);
  const std::string name =
      std::string("kb_utf8_to_local / one iconv, ") + kind_name(kind) + (threads > 1 ? ", 8 threads" : "");
  auto runtime = [c] { c->runtime_one(); };
  auto direct = [c] { c->iconv_one(); };
  return benchratio::pair(
      {name, "", prepared(c, threads > 1 ? benchratio::threaded(threads, runtime) : benchratio::each(runtime)),
       prepared(c, threads > 1 ? benchratio::threaded(threads, direct) : benchratio::each(direct))});
}

const int kPairs[] = {
    conversion_pair(0, 1), conversion_pair(1, 1), conversion_pair(2, 1),
    conversion_pair(0, 8), conversion_pair(1, 8), conversion_pair(2, 8),
};

}  // namespace
