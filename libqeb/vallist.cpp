// Value lists: the node rules of qe_list_* with values taken or copied.
#include <cstdarg>
#include <cstdlib>

#include "kbtsd.h"
#include "qe_types.h"

// Gives the generic list functions the callbacks that suit values. The plain add calls store the
// caller's pointer, while the copy forms store a deep copy. Removal frees the value, and detaching
// leaves it alive. Comparison and search walk the nodes through one stepping function, whose
// cursor must start zeroed.
qe_vallist_t *qe_vallist_new(void) { return static_cast<qe_vallist_t *>(xcalloc(1, sizeof(qe_list_t))); }

// A NULL list counts as freed and gives 1.
int qe_vallist_free(qe_vallist_t *list) { return list ? qe_list_free(list, qe_dispose_val) : 1; }

int qe_vallist_append(qe_vallist_t **list, qe_val_t *value) { return qe_list_append(list, value, qe_store_take); }
int qe_vallist_prepend(qe_vallist_t **list, qe_val_t *value) { return qe_list_prepend(list, value, qe_store_take); }
// The const_cast only fits the shared item parameter; the store callback reads the value through a
// const pointer and stores its own copy.
int qe_vallist_append_copy(qe_vallist_t **list, const qe_val_t *value) {
  return qe_list_append(list, const_cast<qe_val_t *>(value), qe_store_val_copy);
}
int qe_vallist_prepend_copy(qe_vallist_t **list, const qe_val_t *value) {
  return qe_list_prepend(list, const_cast<qe_val_t *>(value), qe_store_val_copy);
}
int qe_vallist_remove(qe_vallist_t **list, const qe_val_t *value) {
  return qe_list_remove(list, value, qe_dispose_val);
}
// The value outlives its node, so the caller must still hold a pointer to it to free it later.
int qe_vallist_detach(qe_vallist_t **list, const qe_val_t *value) {
  return qe_list_remove(list, value, qe_dispose_none);
}
int qe_vallist_append_copies(qe_vallist_t **list, const qe_vallist_t *source) {
  if (!list || !source) return 0;
  return qe_list_append_copies(list, source, qe_store_val_copy);
}
int qe_vallist_concat(qe_vallist_t **list, qe_vallist_t *second) { return qe_list_concat(list, second); }
int qe_vallist_reverse(qe_vallist_t **list) { return list && *list ? qe_list_reverse(list) : 0; }

int qe_vallist_next(const qe_vallist_t *list, qe_val_t **value, qe_iter_t *cursor) {
  // Stays NULL if the step stores nothing.
  void *item = nullptr;
  const int rc = qe_list_next(const_cast<qe_vallist_t *>(list), &item, cursor);
  if (value) *value = static_cast<qe_val_t *>(item);
  return rc;
}

uint32_t qe_vallist_count(const qe_vallist_t *list) { return qe_list_count(list); }

int qe_vallist_compare(const qe_vallist_t *a, const qe_vallist_t *b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  // Length decides before content: a list of two values sorts before a list of three, whatever
  // they hold.
  const uint32_t na = qe_list_count(a), nb = qe_list_count(b);
  if (na != nb) return na < nb ? -1 : 1;
  qe_iter_t ia{}, ib{};
  qe_val_t *va = nullptr, *vb = nullptr;
  for (;;) {
    const int ha = qe_vallist_next(a, &va, &ia);
    const int hb = qe_vallist_next(b, &vb, &ib);
    if (!ha && !hb) return 0;
    if (!ha) return -1;
    if (!hb) return 1;
    // Values of different types give -1 in either argument order, so rely on zero or nonzero
    // rather than on the sign.
    const int c = qe_val_compare(va, vb);
    if (c != 0) return c;
  }
}

int qe_vallist_equal(const qe_vallist_t *a, const qe_vallist_t *b) { return qe_vallist_compare(a, b) == 0; }

int qe_vallist_contains(const qe_vallist_t *list, const qe_val_t *value) {
  if (!list || !value) return 0;
  qe_iter_t it{};
  qe_val_t *v = nullptr;
  while (qe_vallist_next(list, &v, &it))
    if (qe_val_equal(v, value)) return 1;
  return 0;
}

// Takes the values without copying them. The arguments must end with a NULL of pointer type: a, b,
// NULL gives two nodes, and a NULL first gives one empty node.
qe_vallist_t *qe_vallist_build(qe_val_t *first, ...) {
  qe_vallist_t *list = qe_vallist_new();
  if (!first) return list;
  // The new list already has its head node, so the first value fills that instead of adding
  // another.
  list->item = first;
  qe_list_t *tail = list;
  va_list ap;
  va_start(ap, first);
  while (qe_val_t *v = va_arg(ap, qe_val_t *)) {
    auto *node = static_cast<qe_list_t *>(xcalloc(1, sizeof(qe_list_t)));
    node->item = v;
    tail->next = node;
    tail = node;
  }
  va_end(ap);
  return list;
}
