// OIL parse and write of a generated 10 MB file (10,000 objects of 20
// attributes) and of one object with 100,000 attributes, beside jansson
// reading and writing the same data as JSON and beside reading the bytes.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qe_oil.h"
#include "qe_oil_parse.h"

namespace {

// The generated files, removed again when the process ends.
struct Data {
  Data(const char *tag, int objects, int attrs);
  ~Data() {
    unlink(oil_path.c_str());
    unlink(json_path.c_str());
    rmdir(dir.c_str());
  }
  Data(const Data &) = delete;
  Data &operator=(const Data &) = delete;
  std::string dir, oil_path, json_path;
  size_t oil_bytes = 0;
};

// One attribute's value, of one of four kinds by index.
void add_attr(std::string &oil, json_t *obj, int i, int k) {
  const std::string name = "attribute_" + std::to_string(k);
  switch (k % 4) {
    case 0: {
      const std::string v = "value text of object " + std::to_string(i) + " number " + std::to_string(k) + " and a few more words";
      oil += "\tstring " + name + " = \"" + v + "\";\n";
      json_object_set_new(obj, name.c_str(), json_string(v.c_str()));
      break;
    }
    case 1:
      oil += "\tint " + name + " = " + std::to_string(i * 31 + k) + ";\n";
      json_object_set_new(obj, name.c_str(), json_integer(i * 31 + k));
      break;
    case 2:
      oil += "\tboolean " + name + " = " + ((i + k) % 2 ? "true" : "false") + ";\n";
      json_object_set_new(obj, name.c_str(), json_boolean((i + k) % 2));
      break;
    default:
      oil += "\tstring " + name + " = \"/var/opt/quelt/data/" + std::to_string(i) + "/" + std::to_string(k) + "\", \"second value\";\n";
      json_t *arr = json_array();
      json_array_append_new(arr, json_string(("/var/opt/quelt/data/" + std::to_string(i) + "/" + std::to_string(k)).c_str()));
      json_array_append_new(arr, json_string("second value"));
      json_object_set_new(obj, name.c_str(), arr);
  }
}

Data::Data(const char *tag, int objects, int attrs) {
  char tmpl[] = "/tmp/oilbench.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  oil_path = dir + "/" + tag + ".oil";
  json_path = dir + "/" + tag + ".json";
  std::string oil;
  json_t *arr = json_array();
  for (int i = 0; i < objects; i++) {
    json_t *obj = json_object();
    oil += "{\n";
    for (int k = 0; k < attrs; k++) add_attr(oil, obj, i, k);
    oil += "};\n";
    json_array_append_new(arr, obj);
  }
  FILE *fp = fopen(oil_path.c_str(), "w");
  fwrite(oil.data(), 1, oil.size(), fp);
  fclose(fp);
  oil_bytes = oil.size();
  json_dump_file(arr, json_path.c_str(), JSON_COMPACT);
  json_decref(arr);
}

const Data &many() {
  static const Data d("many", 10000, 20);
  return d;
}
const Data &wide() {
  static const Data d("wide", 1, 100000);
  return d;
}

void oil_parse(benchmark::State &state, const Data &d) {
  for (auto _ : state) {
    FILE *fp = fopen(d.oil_path.c_str(), "r");
    qe_objlist_t *l = qe_oil_stdioparse(fp, nullptr, nullptr);
    if (!l) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(l);
    qe_objlist_free(l);
    fclose(fp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.oil_bytes));
}

void oil_write(benchmark::State &state, const Data &d) {
  FILE *in = fopen(d.oil_path.c_str(), "r");
  qe_objlist_t *l = qe_oil_stdioparse(in, nullptr, nullptr);
  fclose(in);
  FILE *out = fopen("/dev/null", "w");
  for (auto _ : state)
    if (!qe_objlist_fprint(out, l)) state.SkipWithError("write failed");
  fclose(out);
  qe_objlist_free(l);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.oil_bytes));
}

void json_parse(benchmark::State &state, const Data &d) {
  for (auto _ : state) {
    json_error_t err;
    json_t *j = json_load_file(d.json_path.c_str(), 0, &err);
    if (!j) state.SkipWithError("json failed");
    json_decref(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.oil_bytes));
}

void json_write(benchmark::State &state, const Data &d) {
  json_error_t err;
  json_t *j = json_load_file(d.json_path.c_str(), 0, &err);
  FILE *out = fopen("/dev/null", "w");
  for (auto _ : state) json_dumpf(j, out, JSON_INDENT(4));
  fclose(out);
  json_decref(j);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.oil_bytes));
}

void read_bytes(benchmark::State &state, const Data &d) {
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    FILE *fp = fopen(d.oil_path.c_str(), "r");
    size_t n, total = 0;
    while ((n = fread(buf.data(), 1, buf.size(), fp)) > 0) total += n;
    benchmark::DoNotOptimize(total);
    fclose(fp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.oil_bytes));
}

BENCHMARK_CAPTURE(oil_parse, many_10MB, many())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(json_parse, many_10MB, many())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oil_write, many_10MB, many())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(json_write, many_10MB, many())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_bytes, many_10MB, many())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oil_parse, wide_100k, wide())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(json_parse, wide_100k, wide())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oil_write, wide_100k, wide())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(json_write, wide_100k, wide())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_bytes, wide_100k, wide())->Unit(benchmark::kMillisecond);

}  // namespace
