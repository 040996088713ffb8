// Helpers of the OIL tests: parse a text, write objects to a text.
#pragma once

#include <functional>
#include <string>

#include "qe_oil.h"
#include "qe_oil_parse.h"

namespace oiltest {

// Owns objs and frees them on destruction; copying is deleted because two owners would free the
// same list twice. If no context can be made, the defaults stay and ok is 0.
struct Parsed {
  int ok = 0;
  qe_objlist_t *objs = nullptr;  // last object of the text first
  int line = 0;
  std::string token, message, file;
  Parsed() = default;
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  ~Parsed() { qe_objlist_free(objs); }
};

inline void parse(Parsed &p, const std::string &text, const char *const *dirs = nullptr, const char *source = "t.oil") {
  qe_oil_ctx_t *ctx = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, source, text.c_str());
  if (!ctx) return;
  if (dirs) qe_oil_add_include_dirs(ctx, dirs);
  p.ok = qe_oil_parse(ctx);
  if (p.ok) qe_oil_get_result(ctx, &p.objs, nullptr, nullptr, nullptr);
  char *file = nullptr, *token = nullptr, *message = nullptr;
  // Runs after a successful parse as well. The strings returned belong to the caller, so they are
  // copied into p and then freed.
  qe_oil_get_error(ctx, &file, &p.line, &token, &message);
  p.file = file;
  p.token = token;
  p.message = message;
  free(file);
  free(token);
  free(message);
  qe_oil_free(ctx);
}

// What `write` puts into a growing buffer, or "<failed>".
inline std::string written(const std::function<int(qe_oil_sink_t *)> &write) {
  // Must start as null, or qe_oil_sink_growbuf refuses to make a sink.
  char *text = nullptr;
  qe_oil_sink_t *sink = qe_oil_sink_growbuf(&text);
  const int ok = write(sink);
  qe_oil_sink_free(sink);
  // The text outlives its sink, so it can be copied here and is freed only afterwards.
  std::string out = ok ? text : "<failed>";
  free(text);
  return out;
}

inline std::string write_obj(qe_obj_t *obj) {
  return written([&](qe_oil_sink_t *sink) { return qe_oil_write_obj(sink, 0, obj); });
}

inline std::string write_val(const qe_val_t *v) {
  return written([&](qe_oil_sink_t *sink) { return qe_oil_write_val(sink, 0, v); });
}

inline std::string write_list(qe_objlist_t *list) {
  return written([&](qe_oil_sink_t *sink) { return qe_oil_write_objlist(sink, 0, list, qe_oil_write_obj); });
}

}  // namespace oiltest
