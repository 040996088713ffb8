// Small generic algorithms: singly linked lists kept sorted by a caller's
// comparison, growable arrays of fixed-size records, string hashes, an ioctl
// that survives interruptions, a small backtracking regular-expression
// matcher and a few string helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// ---------------------------------------------------------------------------
// Growable record arrays: 5000 slots at first, then growth by 40 %.
// ---------------------------------------------------------------------------

#pragma pack(push, 4)
// 20-byte record: two 64-bit words and one 32-bit word.
typedef struct kb_rec20 {
  uint64_t w0;
  uint64_t w1;  // an owned text (char *) for kb_textrec_free
  uint32_t w2;
} kb_rec20;
#pragma pack(pop)

// 40-byte record: five 64-bit words.
typedef struct kb_rec40 {
  uint64_t w0;
  uint64_t w1;  // an owned text (char *) for kb_textrec_free2
  uint64_t w2;
  uint64_t w3;
  uint64_t w4;
} kb_rec40;

static_assert(sizeof(kb_rec20) == 20, "20-byte record");
static_assert(sizeof(kb_rec40) == 40, "40-byte record");

enum { KB_ARRAY_FIRST_SLOTS = 5000 };

typedef struct kb_array20 {
  int capacity;
  int count;
  kb_rec20 *items;
} kb_array20;

typedef struct kb_array40 {
  int capacity;
  int count;
  kb_rec40 *items;
} kb_array40;

// New array (xcalloc) that already has 5000 slots. Free with free(items) and
// free(array).
kb_array20 *kb_array20_new(void);
kb_array40 *kb_array40_new(void);
void kb_array20_add(kb_array20 *a, const kb_rec20 *rec);
void kb_array40_add(kb_array40 *a, const kb_rec40 *rec);
void kb_array20_grow(kb_array20 *a);
void kb_array40_grow(kb_array40 *a);
// Free a heap record whose second word is an owned text: the text, then the
// record. NULL is ignored.
void kb_textrec_free(kb_rec20 *rec);
void kb_textrec_free2(kb_rec40 *rec);

// ---------------------------------------------------------------------------
// Hashes and ioctl.
// ---------------------------------------------------------------------------

// djb2: h = 5381, h = h * 33 + byte.
uint64_t kb_hash_string(const char *text);
uint64_t kb_hash_bytes(const void *bytes, int count);
// h = seed, h = h * 231 + tolower(byte) (32-bit); 0 becomes 1; NULL or empty
// text gives the seed.
unsigned int kb_hash_nocase(const char *text, int seed);
// ioctl repeated on EINTR, at most 5 calls in all.
int kb_ioctl(int fd, unsigned long request, void *arg);

// ---------------------------------------------------------------------------
// Regular expressions: anchors, ".", classes, "*", \( \) groups (up to 9)
// and back-references \1..\9.
// ---------------------------------------------------------------------------

enum { KB_RE_GROUPS = 9 };

typedef struct kb_re_t {
  const char *group_start[KB_RE_GROUPS];  // text positions of the last match
  const char *group_end[KB_RE_GROUPS];
  unsigned char *code;
  int code_size;
  int anchored;
  int nocase;
} kb_re_t;

kb_re_t *kb_re_compile(const char *pattern);
kb_re_t *kb_re_compile_nocase(const char *pattern);
kb_re_t *kb_re_compile_mode(const char *pattern, int nocase);
// Position in text where the first (leftmost) match begins, or NULL.
const char *kb_re_match(kb_re_t *re, const char *text);
void kb_re_free(kb_re_t *re);

// ---------------------------------------------------------------------------
// String helpers.
// ---------------------------------------------------------------------------

int kb_path_prefix_len(const char *path, const char *prefix);
int kb_strip_quotes(char *text);
int kb_strip_quote_pair(char *text);
int kb_trim(char *text);
int kb_is_blank(const char *text);
int kb_has_suffix(const char *text, const char *suffix);
// calloc'd copy of at most n bytes from text + offset (caller frees).
char *kb_substr(const char *text, size_t offset, size_t n);
int kb_strcmp_safe(const char *a, const char *b);
int kb_strcasecmp_safe(const char *a, const char *b);
// Non-overlapping occurrences; -1 with EINVAL recorded for a NULL argument.
int kb_count_substr(const char *text, const char *sub);
