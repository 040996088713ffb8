// OIL reading and writing beside jansson reading and writing the same data
// as JSON, each pair in the same repetition. Four shapes of data:
//   plain   10,000 objects of 20 attributes: strings, integers, booleans and
//           two-valued strings;
//   mixed   10,000 objects of 20 attributes, a fifth each int, string,
//           double, boolean and a nested list of two attributes;
//   nested  14,000 objects with doubles, multi-valued attributes and lists
//           two deep;
//   wide    one object of 100,000 attributes.
// Reading: the one-call reader (qe_oil_stdioparse over the text in memory,
// the handed-out list freed) and a context parse without the hand-out copy,
// against json_loads and json_decref. Writing: qe_objlist_fprint against
// json_dumpf with an indent of 4, both to /dev/null.
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "qe_oil.h"
#include "qe_oil_parse.h"
#include "ratio.h"

namespace {

// One generated document in both forms.
struct Doc {
  // Each object is written as a "{ ... };" block, one after another; json holds the same objects
  // in one compact array.
  std::string oil;
  std::string json;
};

// Appends an attribute to both forms.
struct Builder {
  std::string &oil;
  // Borrowed from make_doc(), which puts it into the array after the fill function returns.
  json_t *obj;
  // Adds one "type name = values;" line, so type int, name port and values 9000 give "int port =
  // 9000;" after the indent. The caller supplies the values already in OIL syntax and gives up its
  // reference to value. Names must differ within an object: a repeated one would replace the JSON
  // member but add a second OIL line.
  void add(const char *indent, const char *type, const std::string &name, const std::string &oil_values,
           json_t *value) {
    oil += std::string(indent) + type + " " + name + " = " + oil_values + ";\n";
    json_object_set_new(obj, name.c_str(), value);
  }
};

// Nothing is escaped, so s must not contain a quote or a backslash.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// A double as the OIL writer writes it ("%.15f").
std::string oil_double(double d) {
  // Ample for the values used here: the largest, near 12500, needs five digits, the point and 15
  // decimals, 21 characters in all.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15f", d);
  return buf;
}

json_t *pair_of_strings(const std::string &a, const std::string &b) {
  json_t *arr = json_array();
  json_array_append_new(arr, json_string(a.c_str()));
  json_array_append_new(arr, json_string(b.c_str()));
  return arr;
}

// The attribute number k picks the type, so all objects have the same layout, while i varies the
// content. For i = 2 and k = 5, k % 4 is 1 and the attribute is int attribute_5 = 2 * 31 + 5 = 67.
void plain_attr(Builder &b, int i, int k) {
  const std::string name = "attribute_" + std::to_string(k);
  switch (k % 4) {
    case 0: {
      const std::string v =
          "value text of object " + std::to_string(i) + " number " + std::to_string(k) + " and a few more words";
      b.add("\t", "string", name, quoted(v), json_string(v.c_str()));
      break;
    }
    case 1:
      b.add("\t", "int", name, std::to_string(i * 31 + k), json_integer(i * 31 + k));
      break;
    case 2:
      b.add("\t", "boolean", name, (i + k) % 2 ? "true" : "false", json_boolean((i + k) % 2));
      break;
    // Remainder 3: two strings separated by a comma in OIL, an array of two in JSON.
    default: {
      const std::string path = "/var/opt/quelt/data/" + std::to_string(i) + "/" + std::to_string(k);
      b.add("\t", "string", name, quoted(path) + ", " + quoted("second value"), pair_of_strings(path, "second value"));
    }
  }
}

// Like plain_attr but with five types in turn. For i = 4 and k = 2 the remainder is 2, giving the
// double 4 * 1.25 + 2 * 0.001 = 5.002.
void mixed_attr(Builder &b, int i, int k) {
  const std::string name = "attribute_" + std::to_string(k);
  const double d = i * 1.25 + k * 0.001;
  switch (k % 5) {
    case 0:
      b.add("\t", "int", name, std::to_string(i * 31 + k), json_integer(i * 31 + k));
      break;
    case 1: {
      const std::string v = "value text of object " + std::to_string(i) + " number " + std::to_string(k);
      b.add("\t", "string", name, quoted(v), json_string(v.c_str()));
      break;
    }
    case 2:
      b.add("\t", "double", name, oil_double(d), json_real(d));
      break;
    case 3:
      b.add("\t", "boolean", name, (i + k) % 2 ? "true" : "false", json_boolean((i + k) % 2));
      break;
    default: {
      json_t *inner = json_object();
      json_object_set_new(inner, "count", json_integer(i + k));
      json_object_set_new(inner, "label", json_string("nested label"));
      // The OIL text ends in "}" without a semicolon because add() appends it. inner belongs to
      // the object after this call.
      b.add("\t", "list", name,
            "{\n\t\tint count = " + std::to_string(i + k) + ";\n\t\tstring label = \"nested label\";\n\t}", inner);
    }
  }
}

void nested_object(Builder &b, int i) {
  b.add("\t", "string", "object_type", quoted("client"), json_string("client"));
  const std::string host = "host-" + std::to_string(i) + ".example.com";
  b.add("\t", "string", "name", quoted(host), json_string(host.c_str()));
  b.add("\t", "int", "port", std::to_string(9000 + i % 1000), json_integer(9000 + i % 1000));
  b.add("\t", "double", "ratio", oil_double(i * 0.5), json_real(i * 0.5));
  json_t *loads = json_array();
  std::string oil_loads;
  for (int j = 0; j < 3; j++) {
    const double d = i * 0.01 + j * 1.5;
    // The same d goes into both forms; for i = 100 the three values are 1, 2.5 and 4.
    oil_loads += (j ? ", " : "") + oil_double(d);
    json_array_append_new(loads, json_real(d));
  }
  b.add("\t", "double", "loads", oil_loads, loads);
  // The lambda builds the three-element array in place, extending the two-element one with the
  // site tag.
  b.add("\t", "string", "tags",
        quoted("backup") + ", " + quoted("nightly") + ", " + quoted("site-" + std::to_string(i % 7)), [&] {
          json_t *t = pair_of_strings("backup", "nightly");
          json_array_append_new(t, json_string(("site-" + std::to_string(i % 7)).c_str()));
          return t;
        }());
  b.add("\t", "boolean", "enabled", i % 3 ? "true" : "false", json_boolean(i % 3));
  json_t *window = json_object();
  json_object_set_new(window, "start", json_real(1.5 + i % 24));
  json_object_set_new(window, "length", json_real(2.25));
  json_t *schedule = json_object();
  json_object_set_new(schedule, "policy", json_string("daily"));
  json_object_set_new(schedule, "keep", json_integer(7 + i % 5));
  // Ownership passes inwards to outwards: schedule takes window here, and add() below hands
  // schedule to the object, so one release of the top array frees them all.
  json_object_set_new(schedule, "window", window);
  b.add("\t", "list", "schedule",
        "{\n\t\tstring policy = \"daily\";\n\t\tint keep = " + std::to_string(7 + i % 5) +
            ";\n\t\tlist window = {\n\t\t\tdouble start = " + oil_double(1.5 + i % 24) +
            ";\n\t\t\tdouble length = " + oil_double(2.25) + ";\n\t\t};\n\t}",
        schedule);
}

// Calls fill(builder, i) once for each object and grows both forms together, so they cannot differ
// in the number or order of objects.
template <typename Fill>
Doc make_doc(int objects, Fill fill) {
  Doc d;
  json_t *arr = json_array();
  for (int i = 0; i < objects; i++) {
    json_t *obj = json_object();
    d.oil += "{\n";
    Builder b{d.oil, obj};
    fill(b, i);
    d.oil += "};\n";
    json_array_append_new(arr, obj);
  }
  char *text = json_dumps(arr, JSON_COMPACT);
  // Copied into the string, since json_dumps returns a heap block that has to be freed.
  d.json = text;
  free(text);
  // Drops the last reference to the array and with it the objects it took over; only the two texts
  // remain.
  json_decref(arr);
  return d;
}

// Built on the first call and kept for the rest of the run, so both sides of a pair read the same
// document.
const Doc &plain() {
  static const Doc d = make_doc(10000, [](Builder &b, int i) {
    for (int k = 0; k < 20; k++) plain_attr(b, i, k);
  });
  return d;
}
const Doc &mixed() {
  static const Doc d = make_doc(10000, [](Builder &b, int i) {
    for (int k = 0; k < 20; k++) mixed_attr(b, i, k);
  });
  return d;
}
const Doc &nested() {
  static const Doc d = make_doc(14000, nested_object);
  return d;
}
const Doc &wide() {
  // There is a single object, so i is 0 throughout and only k, up to 99999, varies the values.
  static const Doc d = make_doc(1, [](Builder &b, int i) {
    for (int k = 0; k < 100000; k++) plain_attr(b, i, k);
  });
  return d;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- sides ---------------------------------------------------------------------------

benchratio::Batch oil_stdioparse(const Doc &(*doc)()) {
  return benchratio::each([doc] {
    const Doc &d = doc();
    // The cast is harmless because the stream is opened for reading only. Opening and closing it
    // belong to every repetition.
    FILE *fp = fmemopen(const_cast<char *>(d.oil.data()), d.oil.size(), "r");
    qe_objlist_t *l = qe_oil_stdioparse(fp, nullptr, nullptr);
    if (!l) abort();
    qe_objlist_free(l);
    fclose(fp);
  });
}

benchratio::Batch oil_context_parse(const Doc &(*doc)()) {
  return benchratio::each([doc] {
    qe_oil_ctx_t *ctx = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, nullptr, doc().oil.c_str());
    // The result is only tested, not taken out of the context, so no list is released separately
    // here.
    if (!ctx || !qe_oil_parse(ctx) || !ctx->result) abort();
    qe_oil_free(ctx);
  });
}

benchratio::Batch json_load(const Doc &(*doc)()) {
  return benchratio::each([doc] {
    json_error_t err;
    json_t *j = json_loads(doc().json.c_str(), 0, &err);
    if (!j) abort();
    json_decref(j);
  });
}

benchratio::Batch oil_write(const Doc &(*doc)()) {
  return [doc](std::uint64_t n) {
    const Doc &d = doc();
    FILE *in = fmemopen(const_cast<char *>(d.oil.data()), d.oil.size(), "r");
    // The list is parsed once before the clock starts; the loop then prints the same list n times.
    qe_objlist_t *l = qe_oil_stdioparse(in, nullptr, nullptr);
    fclose(in);
    FILE *out = fopen("/dev/null", "w");
    const double t0 = now();
    for (std::uint64_t i = 0; i < n; i++)
      if (!qe_objlist_fprint(out, l)) abort();
    // Inside the timed span, so that output still sitting in the stdio buffer is counted too.
    fflush(out);
    const double t = now() - t0;
    fclose(out);
    qe_objlist_free(l);
    return t;
  };
}

benchratio::Batch json_write(const Doc &(*doc)()) {
  return [doc](std::uint64_t n) {
    json_error_t err;
    // Loaded from the text before timing, as the OIL side does, so that only dumping is measured.
    json_t *j = json_loads(doc().json.c_str(), 0, &err);
    FILE *out = fopen("/dev/null", "w");
    const double t0 = now();
    for (std::uint64_t i = 0; i < n; i++) json_dumpf(j, out, JSON_INDENT(4));
    fflush(out);
    const double t = now() - t0;
    fclose(out);
    json_decref(j);
    return t;
  };
}

// The document is made before the first batch is timed.
benchratio::Batch warm(const Doc &(*doc)(), benchratio::Batch side) {
  return [doc, side](std::uint64_t n) {
    // Parsing sides call doc() within the repeated body, so without this call the first repetition
    // would include generating the document. Later calls just return the static.
    doc();
    return side(n);
  };
}

// Registers three pairs for a shape: one-call parse, context parse and writing. Both parse pairs
// share parse_goal and the same JSON side. Both sides are wrapped in warm(), so it does not matter
// which runs first.
void register_shape(const char *name, const Doc &(*doc)(), const char *parse_goal, const char *write_goal) {
  const std::string n = name;
  benchratio::pair(
      {"oil stdioparse " + n + " / json_loads", parse_goal, warm(doc, oil_stdioparse(doc)), warm(doc, json_load(doc))});
  benchratio::pair({"oil context parse " + n + " / json_loads", parse_goal, warm(doc, oil_context_parse(doc)),
                    warm(doc, json_load(doc))});
  benchratio::pair(
      {"oil fprint " + n + " / json_dumpf", write_goal, warm(doc, oil_write(doc)), warm(doc, json_write(doc))});
}

// Runs during static initialisation but only registers: the documents are passed as functions and
// not generated until a batch calls them. The returned 0 merely gives the constant a value.
const int registered = [] {
  register_shape("plain_10k", plain, "<= 1.0", "<= 1.0");
  register_shape("mixed_10k", mixed, "<= 0.8", "<= 1.0");
  register_shape("nested_14k", nested, "<= 0.8", "<= 1.0");
  register_shape("wide_100k", wide, "<= 1.0", "<= 1.0");
  return 0;
}();

}  // namespace
