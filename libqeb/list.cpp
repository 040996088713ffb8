// Node rules shared by the value, attribute and object lists.
#include <cstdlib>

#include "kbtsd.h"
#include "qe_types.h"

namespace {

qe_list_t *new_node() {
  auto *node = static_cast<qe_list_t *>(xmalloc(sizeof(qe_list_t)));
  node->item = nullptr;
  node->next = nullptr;
  return node;
}

}  // namespace

// Only the pointer is stored, so the node's owner becomes the item's owner. The copying stores
// share this signature, which lets one append or prepend routine serve both ways of adding.
int qe_store_take(qe_list_t *node, void *item) {
  if (!node) return 0;
  node->item = item;
  return 1;
}

int qe_dispose_none(void *) { return 1; }

// With qe_store_take, a return of 0 means the item was not stored and still belongs to the caller.
// A new node is linked only after its store succeeded, so a failed copy leaves the chain as it
// was.
int qe_list_append(qe_list_t **list, void *item, qe_store_fn store) {
  if (!list || !item || !store) return 0;
  if (!*list) {
    qe_list_t *node = new_node();
    if (!store(node, item)) {
      free(node);
      return 0;
    }
    *list = node;
    return 1;
  }
  qe_list_t *last = qe_list_last(*list);
  if (!last->item) return store(last, item);
  qe_list_t *node = new_node();
  if (!store(node, item)) {
    free(node);
    return 0;
  }
  last->next = node;
  return 1;
}

int qe_list_prepend(qe_list_t **list, void *item, qe_store_fn store) {
  if (!list || !item || !store) return 0;
  // Only a lone empty node is reused. An empty first node with others behind it stays, and the new
  // node goes in front of it.
  if (*list && !(*list)->item && !(*list)->next) return store(*list, item);
  qe_list_t *node = new_node();
  if (!store(node, item)) {
    free(node);
    return 0;
  }
  node->next = *list;
  *list = node;
  return 1;
}

int qe_list_remove(qe_list_t **list, const void *item, qe_dispose_fn dispose) {
  if (!list || !item) return 0;
  // p points at the link that leads to the node, so unlinking the first node updates *list just as
  // unlinking a later one updates its predecessor.
  for (qe_list_t **p = list; *p; p = &(*p)->next) {
    // Items match by address, not by content, and only the first match goes.
    if ((*p)->item != item) continue;
    qe_list_t *node = *p;
    *p = node->next;
    void *held = node->item;
    free(node);
    if (dispose) dispose(held);
    return 1;
  }
  return 0;
}

int qe_list_free(qe_list_t *list, qe_dispose_fn dispose) {
  if (!list) return 0;
  int ok = 1;
  while (list) {
    qe_list_t *next = list->next;
    // A failed disposal is remembered in the result, but the walk goes on so that every node is
    // still freed.
    if (list->item && dispose && !dispose(list->item)) ok = 0;
    free(list);
    list = next;
  }
  return ok;
}

int qe_iter_init(qe_iter_t *cursor) {
  if (!cursor) return 0;
  cursor->next = nullptr;
  cursor->count = 0;
  return 1;
}

int qe_list_next(qe_list_t *list, void **item, qe_iter_t *cursor) {
  if (!item) return 0;
  *item = nullptr;
  if (!cursor) return 0;
  // A finished cursor has a nonzero count and a NULL next, so it keeps returning 0 until
  // qe_iter_init resets it. For the list (empty, A), the first call returns A with count 2 and the
  // second returns 0.
  if (cursor->count == 0) cursor->next = list;
  qe_list_t *node = cursor->next;
  while (node && !node->item) {
    node = node->next;
    cursor->count++;
  }
  if (!node) {
    cursor->next = nullptr;
    return 0;
  }
  *item = node->item;
  // The successor is saved now, so the caller may remove the returned node before the next call,
  // but not the one after it.
  cursor->next = node->next;
  cursor->count++;
  return 1;
}

uint32_t qe_list_count(const qe_list_t *list) {
  uint32_t n = 0;
  for (; list; list = list->next) n++;
  return n;
}

qe_list_t *qe_list_last(qe_list_t *list) {
  if (!list) return nullptr;
  while (list->next) list = list->next;
  return list;
}

int qe_list_concat(qe_list_t **list, qe_list_t *second) {
  if (!list || !second) return 0;
  if (!*list) {
    *list = second;
    return 1;
  }
  // The nodes of second are linked in, not copied, so it must be a separate chain and must not be
  // freed on its own afterwards.
  qe_list_last(*list)->next = second;
  return 1;
}

int qe_list_reverse(qe_list_t **list) {
  if (!list) return 0;
  qe_list_t *prev = nullptr;
  qe_list_t *node = *list;
  while (node) {
    qe_list_t *next = node->next;
    node->next = prev;
    prev = node;
    node = next;
  }
  *list = prev;
  return 1;
}

int qe_list_append_copies(qe_list_t **list, const qe_list_t *source, qe_store_fn store) {
  if (!list || !store) return 0;
  // Build the chain of copies first: the source is read completely before the
  // target changes, and the tail pointer keeps wide lists linear.
  qe_list_t *chain = nullptr;
  qe_list_t **tail = &chain;
  int ok = 1;
  for (const qe_list_t *n = source; n; n = n->next) {
    if (!n->item) continue;
    qe_list_t *node = new_node();
    if (!store(node, n->item)) {
      free(node);
      ok = 0;
      break;
    }
    *tail = node;
    tail = &node->next;
  }
  if (chain) qe_list_concat(list, chain);
  return ok;
}

int qe_list_merge(qe_list_t *source, qe_list_t *target, qe_list_t **out, qe_node_cmp_fn cmp) {
  if (!source || !target || !out || !cmp) return 0;
  *out = nullptr;
  qe_list_t **out_tail = out;
  qe_list_t *pos = target;
  while (source->next) {
    qe_list_t *s = source->next;
    qe_list_t *t = pos->next;
    // Once the target is used up, -1 makes the remaining source nodes go to its end. Source (head,
    // 1, 3) and target (head, 2, 3) give target (head, 1, 2, 3), with the source's 3 in place; the
    // old 3 goes to *out and the source keeps only its head.
    const int c = t ? cmp(s, t) : -1;
    if (c < 0) {
      source->next = s->next;
      s->next = t;
      pos->next = s;
      pos = s;
    } else if (c == 0) {
      source->next = s->next;
      s->next = t->next;
      pos->next = s;
      t->next = nullptr;
      *out_tail = t;
      out_tail = &t->next;
      pos = s;
    } else {
      pos = t;
    }
  }
  return 1;
}
