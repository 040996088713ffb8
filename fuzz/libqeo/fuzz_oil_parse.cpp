// Parses arbitrary text as an object list (and as zorchat messages) and
// writes what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qe_oil.h"
#include "qe_oil_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (qe_oil_grammar_t flavor : {QE_OIL_OBJLIST, QE_OIL_ZORCHAT}) {
    qe_oil_ctx_t *ctx = qe_oil_flavor_stringcreate(flavor, "fuzz", text.c_str());
    // A grammar that gets no context is skipped, and the other one still runs.
    if (!ctx) continue;
    qe_oil_set_all_messages(ctx, 1);
    if (qe_oil_parse(ctx)) {
      qe_objlist_t *list = nullptr;
      qe_oil_get_result(ctx, &list, nullptr, nullptr, nullptr);
      char *out = nullptr;
      qe_oil_sink_t *sink = qe_oil_sink_growbuf(&out);
      // The object writer has to follow the grammar that read the list: plain objects for
      // QE_OIL_OBJLIST, messages for QE_OIL_ZORCHAT.
      qe_oil_write_objlist(sink, 0, list, flavor == QE_OIL_OBJLIST ? qe_oil_write_obj : qe_oil_write_msg);
      // The sink was given the address of out, so it is released before the text it filled.
      qe_oil_sink_free(sink);
      free(out);
      qe_objlist_free(list);
    }
    qe_oil_free(ctx);
  }
  return 0;
}
