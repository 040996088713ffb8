// Attribute lists: lookup by name ignoring ASCII case, take and copy stores,
// equality and merge.
#include <cstdlib>

#include "ascii.h"
#include "qe_types.h"

namespace {

// Keeps attributes in linked lists, found by name, on top of the generic list calls. Plain append
// and prepend store the caller's pointer through store_attr_take, while the copy variants
// duplicate the attribute through qe_store_attr_copy; both refuse invalid types. Removal frees the
// attribute and detaching leaves it to the caller. Freeing shares per-thread state, so that a
// nested call only queues its list for the outermost one.
int store_attr_take(qe_list_t *node, void *item) {
  if (!node || !item || !qe_type_valid(static_cast<qe_attr_t *>(item)->type)) return 0;
  node->item = item;
  return 1;
}

// Nested lists met while an attribute list is freed wait here, their nodes
// joined into one chain, and are freed by the outermost call one after the
// other: freeing takes no stack per nesting level.
thread_local qe_list_t *pending_free = nullptr;
thread_local bool freeing = false;

}  // namespace

int qe_attrlist_free(qe_attrlist_t *list) {
  if (!list) return 0;
  if (freeing) {
    // Hooks the waiting chain onto this list's tail, which makes the list the new head without
    // walking the chain.
    qe_list_last(list)->next = pending_free;
    pending_free = list;
    // Reports success before anything is freed; a later failure shows only in the outermost call's
    // result.
    return 1;
  }
  freeing = true;
  int ok = qe_list_free(list, qe_dispose_attr);
  while (pending_free) {
    qe_list_t *chain = pending_free;
    // Cleared before the free, because disposing of this chain may queue deeper lists. Those must
    // start a new chain instead of linking to nodes now being freed.
    pending_free = nullptr;
    if (!qe_list_free(chain, qe_dispose_attr)) ok = 0;
  }
  freeing = false;
  return ok;
}

int qe_attrlist_free_with(qe_attrlist_t *list, qe_dispose_fn dispose) { return qe_list_free(list, dispose); }

int qe_attrlist_find(const qe_attrlist_t *list, qe_attr_t **attr, const char *name) {
  if (attr) *attr = nullptr;
  if (!list || !name || !attr) return 0;
  for (const qe_list_t *n = list; n; n = n->next) {
    auto *a = static_cast<qe_attr_t *>(n->item);
    // Empty nodes and nameless attributes are passed over, and the first of several equal names
    // wins.
    if (a && a->name && qe_ascii_casecmp(a->name, name) == 0) {
      *attr = a;
      return 1;
    }
  }
  return 0;
}

int qe_attrlist_get_value(const qe_attrlist_t *list, const char *name, qe_type_t type, void *out) {
  qe_attr_t *a = nullptr;
  return qe_attrlist_find(list, &a, name) && qe_attr_get_value(a, type, out);
}

int qe_attrlist_append(qe_attrlist_t **list, qe_attr_t *attr) { return qe_list_append(list, attr, store_attr_take); }
int qe_attrlist_prepend(qe_attrlist_t **list, qe_attr_t *attr) { return qe_list_prepend(list, attr, store_attr_take); }
int qe_attrlist_append_copy(qe_attrlist_t **list, const qe_attr_t *attr) {
  // The cast only fits the callback's signature; qe_store_attr_copy reads the item and does not
  // change it.
  return qe_list_append(list, const_cast<qe_attr_t *>(attr), qe_store_attr_copy);
}
int qe_attrlist_append_copies(qe_attrlist_t **list, const qe_attrlist_t *source) {
  if (!list || !source) return 0;
  return qe_list_append_copies(list, source, qe_store_attr_copy);
}
int qe_attrlist_remove(qe_attrlist_t **list, const qe_attr_t *attr) {
  return qe_list_remove(list, attr, qe_dispose_attr);
}
int qe_attrlist_detach(qe_attrlist_t **list, const qe_attr_t *attr) {
  return qe_list_remove(list, attr, qe_dispose_none);
}
int qe_attrlist_concat(qe_attrlist_t **list, qe_attrlist_t *second) { return qe_list_concat(list, second); }
int qe_attrlist_reverse(qe_attrlist_t **list) { return list && *list ? qe_list_reverse(list) : 0; }
qe_attrlist_t *qe_attrlist_last(qe_attrlist_t *list) { return qe_list_last(list); }

int qe_attrlist_next(const qe_attrlist_t *list, qe_attr_t **attr, qe_iter_t *cursor) {
  void *item = nullptr;
  const int rc = qe_list_next(const_cast<qe_attrlist_t *>(list), &item, cursor);
  if (attr) *attr = static_cast<qe_attr_t *>(item);
  return rc;
}

uint32_t qe_attrlist_count(const qe_attrlist_t *list) { return qe_list_count(list); }

int qe_attrlist_equal(const qe_attrlist_t *a, const qe_attrlist_t *b) {
  if (qe_list_count(a) != qe_list_count(b)) return 0;
  qe_iter_t it{};
  qe_attr_t *attr = nullptr;
  while (qe_attrlist_next(a, &attr, &it)) {
    qe_attr_t *other = nullptr;
    if (!qe_attrlist_find(b, &other, attr->name)) return 0;
    // The lookup ignores case but this comparison does not, so names differing only in case make
    // the lists unequal. Order does not matter.
    if (qe_attr_compare(attr, other) != 0) return 0;
  }
  return 1;
}

// With keep_empty 0, an attribute without values deletes its namesake: {a=1, b=2} merged with {b,
// c=3} gives {a=1, c=3}. Otherwise b stays, without values. An empty target is left empty.
int qe_attrlist_merge(qe_attrlist_t **list, const qe_attrlist_t *other, int keep_empty) {
  if (!list) return 0;
  if (!*list) return 1;
  qe_attrlist_t *temp = nullptr;
  // Working on a copy leaves other unchanged, and a failed copy ends the call before the target is
  // touched.
  if (other && !qe_attrlist_append_copies(&temp, other)) {
    qe_attrlist_free(temp);
    return 0;
  }
  qe_iter_t it{};
  qe_attr_t *attr = nullptr;
  while (qe_attrlist_next(temp, &attr, &it)) {
    qe_attr_t *old = nullptr;
    if (qe_attrlist_find(*list, &old, attr->name)) qe_attrlist_remove(list, old);
    if (!keep_empty && !attr->values) qe_attrlist_remove(&temp, attr);
  }
  int rc = 1;
  // temp is null when other was null or everything was dropped, and appending from a null source
  // would report failure.
  if (temp) rc = qe_attrlist_append_copies(list, temp);
  qe_attrlist_free(temp);
  return rc;
}

int qe_attrlist_copy_attr(qe_attrlist_t **target, const qe_attrlist_t *source, const char *name) {
  if (!target) return 0;
  qe_attr_t *a = nullptr;
  // A missing attribute is success, so callers can name optional fields without looking first.
  if (!qe_attrlist_find(source, &a, name)) return 1;
  return qe_attrlist_append_copy(target, a);
}

int qe_attrlist_move_attr(qe_attrlist_t **target, qe_attrlist_t **source, const char *name) {
  if (!target || !source) return 0;
  qe_attr_t *a = nullptr;
  if (!qe_attrlist_find(*source, &a, name)) return 1;
  // Copies before removing, so a failed append leaves the source as it was.
  if (!qe_attrlist_append_copy(target, a)) return 0;
  return qe_attrlist_remove(source, a);
}
