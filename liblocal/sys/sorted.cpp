// Generic singly-linked-list algorithms, growable record arrays, string
// hashes, kb_ioctl and small string helpers.
#include "kbsorted.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/ioctl.h>

#include "kbstatus.h"
#include "kbtsd.h"

namespace {

// The view every list routine here takes of a record: its link to the next one is the first
// member. Any struct that starts with such a pointer can be passed in; the rest of it is never
// read here.
struct Node {
  Node *next;
};

inline Node *N(const void *p) { return static_cast<Node *>(const_cast<void *>(p)); }
inline Node **H(void *headp) { return static_cast<Node **>(headp); }

// Appends one node (its next already cleared) at the tail of an out list.
struct Tail {
  // Address of the slot the next node goes into: the list head while the list is empty, else the
  // last node's next. The constructor walks past nodes already present, so the head must be
  // initialised, null for an empty list.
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
  // A positive count must equal the list's length: slots past the last node stay unset, and nodes
  // past the count are left out.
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

// The link is read after fn returns, so fn must not free or relink the node; sll_foreach_safe
// reads it first and allows both.
void sll_foreach(void *user, void *list, kb_sll_visit_fn fn) {
  for (Node *p = N(list); p; p = p->next) fn(user, p);
}

void sll_foreach_arg(void *user, void *list, int arg, kb_sll_visit_arg_fn fn) {
  for (Node *p = N(list); p; p = p->next) fn(user, p, arg);
}

void sll_foreach_safe(void *list, kb_sll_node_fn fn) {
  Node *p = N(list);
  while (p) {
    Node *next = p->next;
    fn(p);
    p = next;
  }
}

// Chains the nodes fn returns, in list order, and skips null results. Their next is overwritten,
// so fn must return a node other than its argument: handing back p itself would cut the walk
// short.
void *sll_map(void *list, kb_sll_map_fn fn) {
  Node *head = nullptr;
  Node **link = &head;
  for (Node *p = N(list); p; p = p->next) {
    Node *m = N(fn(p));
    if (!m) continue;
    m->next = nullptr;
    *link = m;
    link = &m->next;
  }
  return head;
}

// fn gets the address of the node pointer, the form qsort passes for an array of pointers, and
// returns 0 for a match.
void *sll_find(void *list, const void *key, kb_sll_find_fn fn) {
  for (Node *p = N(list); p; p = p->next)
    if (fn(&p, key) == 0) return p;
  return nullptr;
}

void *sll_search(void *list, const void *key, int count, kb_sll_qcmp_fn cmp) {
  if (count <= 0) count = sll_count(list);
  if (count <= 20) {
    for (Node *p = N(list); p; p = p->next) {
      int c = cmp(&p, key);
      if (c == 0) return p;
      // The list is in ascending order, so once a node compares above the key no later one can
      // match.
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
  // A's chain is hooked behind B's last node before A's head is overwritten; the other way round
  // A's nodes would be lost.
  last->next = *H(headp_a);
  *H(headp_a) = *hb;
  *hb = nullptr;  // the nodes now belong to A
}

// Inserts into an ascending list without duplicates. When an equal node exists, the new one is not
// linked and stays with the caller, and dup_out, if given, receives the existing node; a null
// there means the node went in.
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

// Orders lists as strcmp orders strings: the first differing pair decides, and a list that is a
// prefix of the other is the smaller, so 1,2 against 1,2,3 gives -1.
int sll_compare(const void *list_a, const void *list_b, kb_sll_cmp_fn cmp) {
  const Node *a = N(list_a), *b = N(list_b);
  for (; a && b; a = a->next, b = b->next) {
    int c = cmp(a, b);
    if (c != 0) return c;
  }
  if (!a && !b) return 0;
  return a ? 1 : -1;
}

int sll_is_subset(const void *sorted_a, const void *sorted_b, kb_sll_cmp_fn cmp) {
  const Node *a = N(sorted_a);
  for (const Node *b = N(sorted_b); a && b; b = b->next) {
    int c = cmp(a, b);
    // B has already passed a's value, so a cannot follow. With A = 2,5 and B = 1,2,6, the 2
    // matches, then 5 against 6 ends with 0. An empty A is a subset of any B.
    if (c < 0) return 0;
    if (c == 0) a = a->next;
  }
  return a == nullptr ? 1 : 0;
}

// Moves all of A into B, both ascending, and leaves A empty. Where two nodes are equal, A's takes
// the place of B's, which goes to the replaced list: A = 1,3 and B = 2,3 give B = 1,2,3 with the 3
// from A.
void sll_merge_replace(void *headp_a, void *headp_b, void *replaced_out, kb_sll_cmp_fn cmp) {
  Node **ha = H(headp_a);
  Node **link = H(headp_b);
  Tail replaced(replaced_out);
  while (*ha) {
    Node *a = *ha;
    Node *b = *link;
    // With B used up, -1 forces the insert branch, which appends the rest of A.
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
      // push clears b's next, so this has to come after a has taken over that link.
      replaced.push(b);
    } else {
      link = &b->next;
    }
  }
}

// Moves B's nodes that match A to the end of out; A is only read. A match advances both lists, so
// two equal nodes in B need two in A for both to move.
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

// Moves B's nodes without a match in A to the end of out. With A = 1,3 and B = 2,3,4, the 1 is
// skipped, 2 moves, 3 stays, and 4 moves because A has run out; B keeps 3.
void sll_extract_missing(void *headp_a, void *headp_b, void *out, kb_sll_cmp_fn cmp) {
  const Node *a = *H(headp_a);
  Node **link = H(headp_b);
  Tail tail(out);
  while (*link) {
    Node *b = *link;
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
  // Relinks from the back, so each node points at the one sorted after it, the last gets null, and
  // next ends as the new head.
  for (int i = count - 1; i >= 0; i--) {
    arr[i]->next = next;
    next = arr[i];
  }
  free(arr);
  return next;
}

// Leaves the list's own links untouched and returns a separate array the caller frees. A count of
// zero or less in *countp is replaced by the real length; for an empty list the array is still
// allocated but holds no valid entry.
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

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

namespace {

// Next capacity: 5000 at first, then capacity * 1.4 (computed exactly in
// integers so that 5000 gives 7000, not 6999).
int next_capacity(int capacity, size_t rec_size) {
  if (capacity <= 0) return KB_ARRAY_FIRST_SLOTS;
  // Widened to 64 bits because capacity * 14 would overflow an int from about 153 million slots
  // on.
  int64_t next = static_cast<int64_t>(capacity) * 14 / 10;
  // Keeps the block's size in bytes within PTRDIFF_MAX.
  const int64_t limit = static_cast<int64_t>(PTRDIFF_MAX / rec_size);
  if (next > INT32_MAX) next = INT32_MAX;
  if (next > limit) next = limit;
  if (next <= capacity) abort();  // cannot grow any further
  return static_cast<int>(next);
}

// Moves the records to a larger block and frees the old one, so pointers into items do not survive
// a call that grows the array.
template <typename Rec, typename Arr>
void grow(Arr *a) {
  int cap = next_capacity(a->capacity, sizeof(Rec));
  Rec *items = static_cast<Rec *>(xmalloc(sizeof(Rec) * static_cast<size_t>(cap)));
  if (a->items && a->count > 0) memcpy(items, a->items, sizeof(Rec) * static_cast<size_t>(a->count));
  free(a->items);
  a->items = items;
  a->capacity = cap;
}

// rec must not point into the same array: growing frees the old block before the record is copied.
template <typename Rec, typename Arr>
void add(Arr *a, const Rec *rec) {
  if (a->count >= a->capacity) grow<Rec>(a);
  memcpy(&a->items[a->count], rec, sizeof(Rec));
  a->count++;
}

}  // namespace

kb_array20 *kb_array20_new(void) {
  // Zeroed memory gives a capacity of 0, which makes the first grow allocate KB_ARRAY_FIRST_SLOTS
  // records.
  auto *a = static_cast<kb_array20 *>(xcalloc(1, sizeof(kb_array20)));
  kb_array20_grow(a);
  return a;
}

kb_array40 *kb_array40_new(void) {
  auto *a = static_cast<kb_array40 *>(xcalloc(1, sizeof(kb_array40)));
  kb_array40_grow(a);
  return a;
}

void kb_array20_grow(kb_array20 *a) { grow<kb_rec20>(a); }
void kb_array40_grow(kb_array40 *a) { grow<kb_rec40>(a); }
void kb_array20_add(kb_array20 *a, const kb_rec20 *rec) { add(a, rec); }
void kb_array40_add(kb_array40 *a, const kb_rec40 *rec) { add(a, rec); }

// w1 carries the address of a heap string as an integer. The record itself is freed too, so it
// must be its own allocation, not an element of an array's items.
void kb_textrec_free(kb_rec20 *rec) {
  if (!rec) return;
  free(reinterpret_cast<char *>(static_cast<uintptr_t>(rec->w1)));
  free(rec);
}

void kb_textrec_free2(kb_rec40 *rec) {
  if (!rec) return;
  free(reinterpret_cast<char *>(static_cast<uintptr_t>(rec->w1)));
  free(rec);
}

// ---------------------------------------------------------------------------
// Hashes and ioctl
// ---------------------------------------------------------------------------

uint64_t kb_hash_string(const char *text) {
  uint64_t h = 5381;
  if (!text) return h;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
    h = h * 33 + *p;
  return h;
}

// Gives the same value as kb_hash_string for the same bytes, but runs to count, so zero bytes are
// hashed too. Null or a count below 1 gives the start value 5381; the byte 'a' gives 5381 * 33 +
// 97 = 177670.
uint64_t kb_hash_bytes(const void *bytes, int count) {
  uint64_t h = 5381;
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  for (int i = 0; p && i < count; i++) h = h * 33 + p[i];
  return h;
}

namespace {

// Lower-case form of each byte, taken from the locale in force when the table is built; a later
// locale change does not alter it, so hashes stay consistent within the process.
struct FoldTable {
  unsigned char t[256];
  FoldTable() {
    t[0] = 0;
    for (int i = 1; i < 256; i++) t[i] = static_cast<unsigned char>(tolower(i));
  }
};

// Built once, on first use, under the compiler's thread-safe static guard.
const FoldTable &fold_table() {
  static const FoldTable table;
  return table;
}

}  // namespace

unsigned int kb_hash_nocase(const char *text, int seed) {
  if (!text || !*text) return static_cast<unsigned int>(seed);
  const unsigned char *fold = fold_table().t;
  uint32_t h = static_cast<uint32_t>(seed);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
    h = h * 231u + fold[*p];
  // Text that is not empty never hashes to 0; null or empty text returns the seed unchanged, even
  // when that is 0.
  return h == 0 ? 1u : h;
}

namespace liblocal::detail {
// The ioctl kb_ioctl calls; tests replace it to simulate interruptions.
int (*kb_ioctl_call)(int, unsigned long, void *) = [](int fd, unsigned long req, void *arg) {
  return ioctl(fd, req, arg);
};
}  // namespace liblocal::detail

// Tries at most five times while the call is interrupted; after the fifth, the caller gets -1 with
// errno still EINTR.
int kb_ioctl(int fd, unsigned long request, void *arg) {
  int rc = -1;
  for (int i = 0; i < 5; i++) {
    rc = liblocal::detail::kb_ioctl_call(fd, request, arg);
    if (rc != -1 || errno != EINTR) break;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// String helpers
// ---------------------------------------------------------------------------

int kb_path_prefix_len(const char *path, const char *prefix) {
  if (!path || !prefix) return 0;
  size_t n = strlen(prefix);
  // The root needs its own case: in "/usr" the character after the prefix is 'u', which the
  // boundary test below would refuse.
  if (n == 1 && prefix[0] == '/') return path[0] == '/' ? 1 : 0;
  if (n == 0 || strncmp(path, prefix, n) != 0) return 0;
  // The prefix must end at a component boundary: "/usr" gives 4 for "/usr/lib" but 0 for
  // "/usrlocal".
  if (path[n] == '\0' || path[n] == '/') return static_cast<int>(n);
  return 0;
}

// Removes one matching outer pair in place. The result is 1 only for null, so 0 does not tell
// whether quotes were removed.
int kb_strip_quote_pair(char *text) {
  if (!text) return 1;
  size_t n = strlen(text);
  if (n >= 2 && text[0] == text[n - 1] && (text[0] == '"' || text[0] == '\'' || text[0] == '`')) {
    memmove(text, text + 1, n - 2);
    text[n - 2] = '\0';
  }
  return 0;
}

int kb_trim(char *text) {
  if (!text) return 1;
  // The tail is cut first, so for all-blank text n is 0 and the leading scan stops at once.
  size_t n = strlen(text);
  while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) n--;
  text[n] = '\0';
  size_t lead = 0;
  while (lead < n && isspace(static_cast<unsigned char>(text[lead]))) lead++;
  // The extra byte moves the terminator along with the text.
  if (lead) memmove(text, text + lead, n - lead + 1);
  return 0;
}

int kb_strip_quotes(char *text) {
  if (!text) return 0;
  static const char quotes[] = {'"', '\'', '`'};
  // The first quote kind that occurs at least twice decides. If anything but blanks lies outside
  // its first and last occurrence, the text stays as it is and no other kind is tried.
  for (char q : quotes) {
    char *first = strchr(text, q);
    if (!first) continue;
    char *last = strrchr(text, q);
    if (last == first) continue;
    for (char *p = text; p < first; p++)
      if (!isspace(static_cast<unsigned char>(*p))) return 0;
    for (char *p = last + 1; *p; p++)
      if (!isspace(static_cast<unsigned char>(*p))) return 0;
    kb_trim(text);
    kb_strip_quote_pair(text);
    return 0;
  }
  return 0;
}

int kb_is_blank(const char *text) {
  if (!text) return 1;
  for (const char *p = text; *p; p++)
    if (!isspace(static_cast<unsigned char>(*p))) return 0;
  return 1;
}

int kb_has_suffix(const char *text, const char *suffix) {
  if (!text || !suffix) return 0;
  size_t n = strlen(text), m = strlen(suffix);
  return m <= n && memcmp(text + n - m, suffix, m) == 0 ? 1 : 0;
}

char *kb_substr(const char *text, size_t offset, size_t n) {
  if (!text) return nullptr;
  size_t len = strlen(text);
  // An offset equal to the length is allowed and gives an empty string, which the caller frees
  // like any other result.
  if (offset > len) return nullptr;  // the offset must lie within the text
  // Clamping against what remains avoids computing offset + n, which could wrap for a huge n.
  size_t avail = len - offset;
  if (n > avail) n = avail;
  char *out = static_cast<char *>(calloc(n + 1, 1));
  if (!out) return nullptr;
  memcpy(out, text + offset, n);
  return out;
}

// Null sorts before every string, the empty one included, and equals only null.
int kb_strcmp_safe(const char *a, const char *b) {
  if (!a && !b) return 0;
  if (!b) return 1;
  if (!a) return -1;
  return strcmp(a, b);
}

int kb_strcasecmp_safe(const char *a, const char *b) {
  if (a == b) return 0;
  if (!b) return 1;
  if (!a) return -1;
  return strcasecmp(a, b);
}

int kb_count_substr(const char *text, const char *sub) {
  if (!text || !sub) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  size_t m = strlen(sub);
  // An empty sub would match at the same place forever, since the search advances by m.
  if (m == 0) return 0;
  int n = 0;
  // Resumes after the whole match, so overlaps do not count: "aa" occurs twice in "aaaa".
  for (const char *p = strstr(text, sub); p; p = strstr(p + m, sub)) n++;
  return n;
}
