// Singly linked lists kept sorted by a caller's comparison, and the generic
// algorithms over them (count, walk, search, merge, sort).
#pragma once

// ---------------------------------------------------------------------------
// Linked lists.
//
// A node is any record whose first field is the pointer to the next record; a
// list is the pointer to its first node (NULL when empty). Nodes are passed as
// `void *`. Parameters named `headp` take the ADDRESS of a list head (for
// example `&head` where head is `my_node *`); `out` parameters take the
// address of a list head that receives nodes (append order). A duplicate out
// parameter takes the address of a node pointer.
// ---------------------------------------------------------------------------

// Node comparison: two nodes (existing node first where it matters);
// negative, zero or positive.
typedef int (*kb_sll_cmp_fn)(const void *a, const void *b);
// qsort/bsearch-style comparison: receives the ADDRESSES of two node pointers.
typedef int (*kb_sll_qcmp_fn)(const void *pa, const void *pb);
typedef void (*kb_sll_visit_fn)(void *user, void *node);
typedef void (*kb_sll_visit_arg_fn)(void *user, void *node, int arg);
typedef void (*kb_sll_node_fn)(void *node);
typedef void *(*kb_sll_map_fn)(void *node);
// Find callback: the address of a node pointer and the key; 0 means found.
typedef int (*kb_sll_find_fn)(const void *nodep, const void *key);

int sll_count(const void *list);
void sll_foreach(void *user, void *list, kb_sll_visit_fn fn);
void sll_foreach_arg(void *user, void *list, int arg, kb_sll_visit_arg_fn fn);
// The next link is read before each call, so fn may free the node.
void sll_foreach_safe(void *list, kb_sll_node_fn fn);
// New list of the nodes fn returns (NULL results left out), linked in order;
// its head.
void *sll_map(void *list, kb_sll_map_fn fn);
void *sll_find(void *list, const void *key, kb_sll_find_fn fn);
// key is the address of a node pointer (same form as the elements); count 0
// means "count it here". Linear up to 20 nodes, bsearch above.
void *sll_search(void *list, const void *key, int count, kb_sll_qcmp_fn cmp);
void sll_append_list(void *headp_a, void *list_b);
// B's nodes go in front of A's; B's head is cleared (the nodes now belong to A).
void sll_prepend_list(void *headp_a, void *headp_b);
// Inserts node in order. When an equal node exists nothing is inserted and
// *(void **)dup_out names it; else *(void **)dup_out = NULL. dup_out may be NULL.
void sorted_list_insert(void *node, void *headp, void *dup_out, kb_sll_cmp_fn cmp);
int sll_compare(const void *list_a, const void *list_b, kb_sll_cmp_fn cmp);
int sll_is_subset(const void *sorted_a, const void *sorted_b, kb_sll_cmp_fn cmp);
void sll_merge_replace(void *headp_a, void *headp_b, void *replaced_out, kb_sll_cmp_fn cmp);
void sll_extract_common(const void *sorted_a, void *headp_b, void *out, kb_sll_cmp_fn cmp);
void sll_extract_missing(void *headp_a, void *headp_b, void *out, kb_sll_cmp_fn cmp);
// Relinks the list in ascending order (not stable); returns the new head.
void *sll_sort(void *list, int count, kb_sll_qcmp_fn cmp);
// xmalloc'd array of the node pointers in ascending order (caller frees).
// *countp 0 means "count it here" and the count is stored back.
void **sll_sorted_array(void *list, int *countp, kb_sll_qcmp_fn cmp);
