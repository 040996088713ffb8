// Generic singly-linked-list algorithms over nodes whose first field is the
// next pointer.
#include "kbsll.h"

#include <cstdlib>
#include <cstring>

#include "kbtsd.h"

namespace {

// Works on nodes of any type through their first field, the next pointer, and relinks them in
// place rather than copying them. Parameters named headp hold the address of a head pointer, which
// may be updated; plain list parameters are a first node, null when the list is empty. The merge
// and extract routines make one pass over lists already sorted by the same cmp. The qsort form of
// comparator gets pointers to node pointers, while kb_sll_cmp_fn gets the nodes themselves.
struct Node {
  Node *next;
};

inline Node *N(const void *p) { return static_cast<Node *>(const_cast<void *>(p)); }
inline Node **H(void *headp) { return static_cast<Node **>(headp); }

// Appends one node (its next already cleared) at the tail of an out list.
struct Tail {
  // Address of the null pointer that ends the list, either the head itself or the last next field,
  // so pushing onto an empty list needs no special case.
  Node **link;
  explicit Tail(void *headp) : link(H(headp)) {
    while (*link) link = &(*link)->next;
  }
  void push(Node *n) {
    n->next = nullptr;
    *link = n;
    link = &n->next;
  }
};

// Node pointers of a list in an xmalloc'd array (at least one slot).
Node **to_array(Node *list, int count) {
  // count must not exceed the real length, since slots past the end of the list stay
  // uninitialised.
  Node **arr = static_cast<Node **>(xmalloc(sizeof(Node *) * (count > 0 ? count : 1)));
  int i = 0;
  for (Node *n = list; n && i < count; n = n->next) arr[i++] = n;
  return arr;
}

}  // namespace

int sll_count(const void *list) {
  int n = 0;
  for (const Node *p = N(list); p; p = p->next) n++;
  return n;
}

void sll_foreach(void *user, void *list, kb_sll_visit_fn fn) {
  for (Node *p = N(list); p; p = p->next) fn(user, p);
}

void sll_foreach_arg(void *user, void *list, int arg, kb_sll_visit_arg_fn fn) {
  for (Node *p = N(list); p; p = p->next) fn(user, p, arg);
}

void sll_foreach_safe(void *list, kb_sll_node_fn fn) {
  Node *p = N(list);
  while (p) {
    // next is read before the call, so fn may free p.
    Node *next = p->next;
    fn(p);
    p = next;
  }
}

void *sll_map(void *list, kb_sll_map_fn fn) {
  Node *head = nullptr;
  Node **link = &head;
  for (Node *p = N(list); p; p = p->next) {
    Node *m = N(fn(p));
    if (!m) continue;
    // fn must return a node other than p, since clearing m->next would otherwise cut the source
    // list before the loop steps on.
    m->next = nullptr;
    *link = m;
    link = &m->next;
  }
  return head;
}

void *sll_find(void *list, const void *key, kb_sll_find_fn fn) {
  for (Node *p = N(list); p; p = p->next)
    if (fn(&p, key) == 0) return p;
  return nullptr;
}

// The list must be sorted ascending by cmp. Up to 20 nodes are walked, stopping at the first one
// greater than the key; longer lists go through bsearch on an array of node pointers. cmp must
// accept the key on either side: the walk passes it second, bsearch first.
void *sll_search(void *list, const void *key, int count, kb_sll_qcmp_fn cmp) {
  if (count <= 0) count = sll_count(list);
  if (count <= 20) {
    for (Node *p = N(list); p; p = p->next) {
      int c = cmp(&p, key);
      if (c == 0) return p;
      if (c > 0) break;
    }
    return nullptr;
  }
  Node **arr = to_array(N(list), count);
  void *hit = bsearch(key, arr, static_cast<size_t>(count), sizeof(Node *), cmp);
  Node *found = hit ? *static_cast<Node **>(hit) : nullptr;
  free(arr);
  return found;
}

void sll_append_list(void *headp_a, void *list_b) {
  Node **link = H(headp_a);
  while (*link) link = &(*link)->next;
  *link = N(list_b);
}

void sll_prepend_list(void *headp_a, void *headp_b) {
  Node **hb = H(headp_b);
  if (!*hb) return;
  Node *last = *hb;
  while (last->next) last = last->next;
  last->next = *H(headp_a);
  *H(headp_a) = *hb;
  *hb = nullptr;  // the nodes now belong to A
}

// Keeps the list ascending and without equal nodes. On a match the new node is not linked and
// stays with the caller, and *dup_out gets the existing one.
void sorted_list_insert(void *node, void *headp, void *dup_out, kb_sll_cmp_fn cmp) {
  Node **head = H(headp);
  Node *nn = N(node);
  Node **dup = static_cast<Node **>(dup_out);
  if (dup) *dup = nullptr;
  if (!*head) {
    nn->next = nullptr;
    *head = nn;
    return;
  }
  int c = cmp(*head, nn);
  if (c > 0) {
    nn->next = *head;
    *head = nn;
    return;
  }
  if (c == 0) {
    if (dup) *dup = *head;
    return;
  }
  Node *prev = *head;
  for (Node *p = prev->next; p; prev = p, p = p->next) {
    c = cmp(p, nn);
    if (c == 0) {
      if (dup) *dup = p;
      return;
    }
    if (c > 0) break;
  }
  nn->next = prev->next;
  prev->next = nn;
}

int sll_compare(const void *list_a, const void *list_b, kb_sll_cmp_fn cmp) {
  const Node *a = N(list_a), *b = N(list_b);
  for (; a && b; a = a->next, b = b->next) {
    int c = cmp(a, b);
    if (c != 0) return c;
  }
  if (!a && !b) return 0;
  // When one list is a prefix of the other the shorter sorts first: 1,2 against 1,2,3 gives -1.
  return a ? 1 : -1;
}

int sll_is_subset(const void *sorted_a, const void *sorted_b, kb_sll_cmp_fn cmp) {
  const Node *a = N(sorted_a);
  for (const Node *b = N(sorted_b); a && b; b = b->next) {
    int c = cmp(a, b);
    if (c < 0) return 0;
    if (c == 0) a = a->next;
  }
  return a == nullptr ? 1 : 0;
}

// With A holding 1,3 and B holding 2,3, B ends as 1,2,3, where 3 is A's node; B's old 3 goes to
// replaced_out and A ends empty.
void sll_merge_replace(void *headp_a, void *headp_b, void *replaced_out, kb_sll_cmp_fn cmp) {
  Node **ha = H(headp_a);
  Node **link = H(headp_b);
  Tail replaced(replaced_out);
  while (*ha) {
    Node *a = *ha;
    Node *b = *link;
    int c = b ? cmp(a, b) : -1;
    if (c < 0) {
      *ha = a->next;
      a->next = b;
      *link = a;
      link = &a->next;
    } else if (c == 0) {
      *ha = a->next;
      a->next = b->next;
      *link = a;
      link = &a->next;
      replaced.push(b);
    } else {
      link = &b->next;
    }
  }
}

void sll_extract_common(const void *sorted_a, void *headp_b, void *out, kb_sll_cmp_fn cmp) {
  const Node *a = N(sorted_a);
  Node **link = H(headp_b);
  Tail tail(out);
  while (a && *link) {
    Node *b = *link;
    int c = cmp(a, b);
    if (c < 0) {
      a = a->next;
    } else if (c > 0) {
      link = &b->next;
    } else {
      *link = b->next;
      tail.push(b);
      a = a->next;
    }
  }
}

void sll_extract_missing(void *headp_a, void *headp_b, void *out, kb_sll_cmp_fn cmp) {
  const Node *a = *H(headp_a);
  Node **link = H(headp_b);
  Tail tail(out);
  while (*link) {
    Node *b = *link;
    // Once A is used up, each remaining B node counts as missing and moves to out.
    int c = a ? cmp(a, b) : 1;
    if (c == 0) {
      a = a->next;
      link = &b->next;
    } else if (c < 0) {
      a = a->next;
    } else {
      *link = b->next;
      tail.push(b);
    }
  }
}

void *sll_sort(void *list, int count, kb_sll_qcmp_fn cmp) {
  Node *head = N(list);
  if (!head || !head->next) return head;
  if (count <= 0) count = sll_count(head);
  Node **arr = to_array(head, count);
  qsort(arr, static_cast<size_t>(count), sizeof(Node *), cmp);
  Node *next = nullptr;
  for (int i = count - 1; i >= 0; i--) {
    arr[i]->next = next;
    next = arr[i];
  }
  free(arr);
  return next;
}

// The nodes stay linked as they were; only the array is sorted, and the caller frees it. An empty
// list still gets an array, with one unset slot.
void **sll_sorted_array(void *list, int *countp, kb_sll_qcmp_fn cmp) {
  int count = *countp;
  if (count <= 0) {
    count = sll_count(list);
    *countp = count;
  }
  Node **arr = to_array(N(list), count);
  if (count > 1) qsort(arr, static_cast<size_t>(count), sizeof(Node *), cmp);
  return reinterpret_cast<void **>(arr);
}
