// Entry points of the OIL writer: one sink per call, the core routine at
// indent 0, the sink freed again.
#include <memory>

#include "msgrec.h"
#include "qe_oil.h"

namespace {

// Lets Sink release through qe_oil_sink_free, since a sink also holds state that plain delete or
// free would not deal with.
struct SinkFree {
  void operator()(qe_oil_sink_t *s) const { qe_oil_sink_free(s); }
};
using Sink = std::unique_ptr<qe_oil_sink_t, SinkFree>;

// Item is deduced from the pointer passed, so one template serves both the const and the non-const
// record types. The result is the writer's own, or 0 when there is no sink or no item.
template <typename Item, typename Write>
int with_sink(qe_oil_sink_t *made, Item item, Write write) {
  // Takes ownership before any test, so the sink is freed on both returns. The caller's argument
  // has already built it by now: a sprint call with a null item returns 0 but still leaves the
  // buffer as an empty string.
  Sink sink(made);
  if (!sink || !item) return 0;
  return write(sink.get(), item);
}

// The two list adapters differ only in the item writer they hand on, which is how the objlist and
// msglist entry points share one list type.
int objlist_obj(qe_oil_sink_t *s, qe_objlist_t *l) { return qe_oil_write_objlist(s, 0, l, qe_oil_write_obj); }
int objlist_msg(qe_oil_sink_t *s, qe_objlist_t *l) { return qe_oil_write_objlist(s, 0, l, qe_oil_write_msg); }
int obj(qe_oil_sink_t *s, qe_obj_t *o) { return qe_oil_write_obj(s, 0, o); }
int attrlist(qe_oil_sink_t *s, const qe_attrlist_t *l) { return qe_oil_write_attrlist(s, 0, l); }
int attr(qe_oil_sink_t *s, const qe_attr_t *a) { return qe_oil_write_attr(s, 0, a); }
int vallist(qe_oil_sink_t *s, const qe_vallist_t *l) { return qe_oil_write_vallist(s, 0, l); }
int val(qe_oil_sink_t *s, const qe_val_t *v) { return qe_oil_write_val(s, 0, v); }

}  // namespace

// The stream stays open afterwards, because freeing a stdio sink leaves its FILE alone. A null
// stream yields no sink and so 0.
int qe_objlist_fprint(FILE *f, qe_objlist_t *l) { return with_sink(qe_oil_sink_stdio(f), l, objlist_obj); }
// Returns 0 when the text does not fit in n bytes; the buffer then holds the pieces that did fit,
// still terminated.
int qe_objlist_sprint(char *b, int n, qe_objlist_t *l) { return with_sink(qe_oil_sink_buffer(b, n), l, objlist_obj); }
int qe_objlist_dprint(qe_objlist_t *l) { return with_sink(qe_oil_sink_msg(), l, objlist_obj); }
void qe_objlist_print(qe_objlist_t *l) {
  // A null list is skipped silently here, so the warning is kept for a write that failed.
  if (l && !qe_objlist_dprint(l)) msg_print(19282, SEV_WARNING, MSG_STDERR, "Error printing qe_objlist_t!\n");
}

int qe_obj_fprint(FILE *f, qe_obj_t *o) { return with_sink(qe_oil_sink_stdio(f), o, obj); }
int qe_obj_sprint(char *b, int n, qe_obj_t *o) { return with_sink(qe_oil_sink_buffer(b, n), o, obj); }
int qe_obj_dprint(qe_obj_t *o) { return with_sink(qe_oil_sink_msg(), o, obj); }
void qe_obj_print(qe_obj_t *o) {
  if (o && !qe_obj_dprint(o)) msg_print(19283, SEV_WARNING, MSG_STDERR, "Error printing qe_obj_t!\n");
}

int qe_attrlist_sprint(char *b, int n, const qe_attrlist_t *l) {
  return with_sink(qe_oil_sink_buffer(b, n), l, attrlist);
}
int qe_attrlist_dprint(const qe_attrlist_t *l) { return with_sink(qe_oil_sink_msg(), l, attrlist); }
void qe_attrlist_print(const qe_attrlist_t *l) {
  // No null test here, unlike the objlist and obj versions: a null list makes dprint return 0 and
  // so prints the warning.
  if (!qe_attrlist_dprint(l)) msg_print(19284, SEV_WARNING, MSG_STDERR, "Error printing qe_attrlist_t!\n");
}

int qe_attr_sprint(char *b, int n, const qe_attr_t *a) { return with_sink(qe_oil_sink_buffer(b, n), a, attr); }
int qe_attr_dprint(const qe_attr_t *a) { return with_sink(qe_oil_sink_msg(), a, attr); }
void qe_attr_print(const qe_attr_t *a) {
  if (!qe_attr_dprint(a)) msg_print(19285, SEV_WARNING, MSG_STDERR, "Error printing qe_attr_t!\n");
}

int qe_vallist_sprint(char *b, int n, const qe_vallist_t *l) { return with_sink(qe_oil_sink_buffer(b, n), l, vallist); }
int qe_vallist_dprint(const qe_vallist_t *l) { return with_sink(qe_oil_sink_msg(), l, vallist); }
void qe_vallist_print(const qe_vallist_t *l) {
  if (!qe_vallist_dprint(l)) msg_print(19286, SEV_WARNING, MSG_STDERR, "Error printing qe_vallist_t!\n");
}

int qe_val_fprint(FILE *f, const qe_val_t *v) { return with_sink(qe_oil_sink_stdio(f), v, val); }
int qe_val_sprint(char *b, int n, const qe_val_t *v) { return with_sink(qe_oil_sink_buffer(b, n), v, val); }
int qe_val_dprint(const qe_val_t *v) { return with_sink(qe_oil_sink_msg(), v, val); }
void qe_val_print(const qe_val_t *v) {
  if (!qe_val_dprint(v)) msg_print(19287, SEV_WARNING, MSG_STDERR, "Error printing qe_val_t!\n");
}

int qe_msglist_fprint(FILE *f, qe_objlist_t *l) { return with_sink(qe_oil_sink_stdio(f), l, objlist_msg); }
int qe_msglist_sprint(char *b, int n, qe_objlist_t *l) { return with_sink(qe_oil_sink_buffer(b, n), l, objlist_msg); }

int qe_vallist_asprint(char **text, const qe_vallist_t *list) {
  // *text must be null on entry, as the growing buffer allocates its own block and stores it
  // there.
  if (!text || *text || !list) return 0;
  Sink sink(qe_oil_sink_growbuf(text));
  if (!sink) return 0;
  // The closing ";" is added only if the list was written. Freeing the sink leaves *text
  // allocated, so the caller must free it, after a failed write too.
  return qe_oil_write_vallist(sink.get(), 0, list) && sink->write(sink.get(), 0, ";");
}
