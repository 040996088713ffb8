// msgcat_lookup (locale to catalog row, id split, ring buffer under the
// ring's mutex, copy of the text) against a direct catgets on the same
// catalog, on 1 and 8 threads.
//
// The catalog is made with gencat in a temporary directory on first use and
// enabled through configuration lines applied after the set-up; the process's
// locale is restored after the set-up so that other benchmarks keep theirs.

#include <benchmark/benchmark.h>

#include <nl_types.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <mutex>
#include <string>

#include "kbcatalog.h"
#include "ratio.h"

namespace {

constexpr int kMsgid = 173678;  // set 18, message 3678
const char kEnglish[] = "Hello %s, %d files are ready";

nl_catd g_direct = MSGCAT_NO_CATD;
bool g_ready = false;

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    char dir[] = "/tmp/bench_catalog.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    const std::string base = dir;
    const std::string cat = base + "/de/varonl.cat";
    const std::string src = base + "/de.msg";
    if (mkdir((base + "/de").c_str(), 0755) != 0) return;
    FILE *f = std::fopen(src.c_str(), "w");
    if (f == nullptr) return;
    std::fputs("$set 1\n1 QDXYOLGMT:01:\n$set 18\n3678 Hallo %s, %d Dateien sind bereit\n", f);
    std::fclose(f);
    const int made = std::system(("gencat " + cat + " " + src + " >/dev/null 2>&1").c_str());
    std::remove(src.c_str());

    const std::string saved = std::setlocale(LC_ALL, nullptr);
    setenv("QDXCATALOGDIR", dir, 1);
    catalog_init("bench", "");
    std::setlocale(LC_ALL, saved.c_str());
    configcat_line("dir: de de_DE");
    configcat_line("mod: bench de");
    catalog_select_module("bench");
    g_direct = catopen(cat.c_str(), 0);
    // Open catalogs are held in memory; the files can go.
    std::remove(cat.c_str());
    rmdir((base + "/de").c_str());
    rmdir(dir);
    if (made != 0) return;
    g_ready = msgcat_catd_for_locale("de_DE", nullptr) != MSGCAT_NO_CATD && g_direct != MSGCAT_NO_CATD;
  });
}

void BM_msgcat_lookup(benchmark::State &state) {
  setup();
  if (!g_ready) {
    state.SkipWithError("catalog set-up failed (gencat, or the catalogs were set up earlier)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(msgcat_lookup("de_DE.UTF-8", kMsgid, kEnglish));
}
BENCHMARK(BM_msgcat_lookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_catgets_direct(benchmark::State &state) {
  setup();
  if (!g_ready) {
    state.SkipWithError("catalog set-up failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(catgets(g_direct, 18, 3678, kEnglish));
}
BENCHMARK(BM_catgets_direct)->Threads(1)->Threads(8)->UseRealTime();

// A side that skips (no figures) when the catalog could not be set up.
benchratio::Batch when_ready(benchratio::Batch side) {
  return [side = std::move(side)](std::uint64_t n) {
    setup();
    return g_ready ? side(n) : 0.0;
  };
}

void lookup_one() { benchmark::DoNotOptimize(msgcat_lookup("de_DE.UTF-8", kMsgid, kEnglish)); }
void catgets_one() { benchmark::DoNotOptimize(catgets(g_direct, 18, 3678, kEnglish)); }

const int kPairs[] = {
    benchratio::pair({"msgcat_lookup / catgets", "", when_ready(benchratio::each(lookup_one)),
                      when_ready(benchratio::each(catgets_one))}),
    benchratio::pair({"msgcat_lookup / catgets, 8 threads", "", when_ready(benchratio::threaded(8, lookup_one)),
                      when_ready(benchratio::threaded(8, catgets_one))}),
};

}  // namespace
