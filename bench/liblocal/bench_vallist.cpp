// Value lists: joining 10^4 values into one ", "-separated text and parsing it
// back, beside the same work on a std::vector<std::string> with a plain loop.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kbvallist.h"
#include "ratio.h"

namespace {

// Compares building and splitting a ", "-separated text of 10,000 generated values through
// vallist_t and through a vector of strings. Both representations start from sample_values(), and
// both parsers read text made by vector_join(), so the two sides get the same input. The BM_
// functions set up their data before the timing loop; the paired sides share one lazily filled
// Values object. What a repetition allocates is released within that repetition, so the release is
// part of the work measured.
constexpr int kValues = 10000;

std::vector<std::string> sample_values() {
  std::vector<std::string> v;
  v.reserve(kValues);
  // The remainders are all different, since 7919 shares no factor with 100000, and come out of
  // order: i = 13 gives 102947 % 100000, so "value-2947". The largest product, 9999 * 7919 =
  // 79182081, fits an int.
  for (int i = 0; i < kValues; ++i) v.push_back("value-" + std::to_string(i * 7919 % 100000));
  return v;
}

vallist_t *sample_list() {
  vallist_t *head = nullptr;
  vallist_t *tail = nullptr;
  // The temporary vector dies when the loop ends, so the returned list is usable only if the
  // append keeps its own copy of the text.
  for (const auto &s : sample_values()) vallist_append_tail(&head, &tail, s.c_str());
  return head;
}

std::string vector_join(const std::vector<std::string> &v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out;
}

// Splits at commas, trims white space around an item and drops empty items: " a b , ,c" gives "a
// b" and "c". Inner spaces stay. An empty text, or one of only commas and spaces, gives an empty
// vector.
std::vector<std::string> vector_parse(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    size_t end = s.find(',', i);
    if (end == std::string_view::npos) end = s.size();
    size_t stop = end;
    while (stop > i && std::isspace(static_cast<unsigned char>(s[stop - 1]))) --stop;
    out.emplace_back(s.substr(i, stop - i));
    // Resumes on the comma, which the skipping loop then steps over. Since s[i] was not a comma,
    // end is past i and the loop always advances.
    i = end;
  }
  return out;
}

void BM_VallistJoin(benchmark::State &state) {
  vallist_t *list = sample_list();
  for (auto _ : state) {
    char *text = vallist_join(list, 0);
    benchmark::DoNotOptimize(text);
    // The joined text is a heap block owned by the caller.
    std::free(text);
  }
  vallist_free(list);
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_VallistJoin);

void BM_VectorJoin(benchmark::State &state) {
  const auto v = sample_values();
  for (auto _ : state) {
    std::string text = vector_join(v);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_VectorJoin);

void BM_VallistParse(benchmark::State &state) {
  const std::string text = vector_join(sample_values());
  for (auto _ : state) {
    vallist_t *list = vallist_parse(text.c_str());
    benchmark::DoNotOptimize(list);
    vallist_free(list);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_VallistParse);

void BM_VectorParse(benchmark::State &state) {
  const std::string text = vector_join(sample_values());
  for (auto _ : state) {
    auto v = vector_parse(text);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_VectorParse);

// ---- Paired sides ----------------------------------------------------------------

// The values as a list, a vector and a joined text, made at the first batch.
struct Values {
  vallist_t *list = nullptr;
  std::vector<std::string> vector;
  std::string text;
  void prepare() {
    // A non-null list marks all three members as made, so later calls cost one pointer test.
    if (list) return;
    list = sample_list();
    vector = sample_values();
    text = vector_join(vector);
  }
};

Values &values() {
  static Values v;
  v.prepare();
  return v;
}

const int kPairs[] = {
    benchratio::pair({"vallist_join / vector join, 10^4 values", "", benchratio::each([] {
                        char *text = vallist_join(values().list, 0);
                        benchmark::DoNotOptimize(text);
                        std::free(text);
                      }),
                      benchratio::each([] {
                        std::string text = vector_join(values().vector);
                        benchmark::DoNotOptimize(text.data());
                      })}),
    benchratio::pair({"vallist_parse / vector parse, 10^4 values", "", benchratio::each([] {
                        vallist_t *list = vallist_parse(values().text.c_str());
                        benchmark::DoNotOptimize(list);
                        vallist_free(list);
                      }),
                      benchratio::each([] {
                        auto v = vector_parse(values().text);
                        benchmark::DoNotOptimize(v.data());
                      })}),
};

}  // namespace
