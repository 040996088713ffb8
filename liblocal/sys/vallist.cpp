// Value lists: build, search, compare, combine, sort, text forms, value-list
// files and pattern matching.
#include "kbvallist.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kbcodeset.h"
#include "kbdirs.h"
#include "kbfiles.h"
#include "kbsafefile.h"
#include "kbprint.h"
#include "kbregex.h"
#include "kbsll.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "msgrender.h"

namespace {

inline const vallist_t *V(const void *p) { return static_cast<const vallist_t *>(p); }

// The cast matters because isspace() is undefined for negative values, and a byte above 127 is
// negative where char is signed.
inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

inline bool eq_nocase(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Unlinks and frees the node *link points at.
inline void unlink_free(vallist_t **link) {
  // link is the address of the head pointer or of some next field, so removing the first node
  // needs no special case. Afterwards *link already holds the successor, so a loop that unlinks
  // must not advance as well or it would skip a node.
  vallist_t *node = *link;
  *link = node->next;
  xfree(node);
}

// New node holding the bytes of s.
vallist_t *node_from(std::string_view s) {
  // Node and text share one allocation sized for exactly this text. A node therefore can't take a
  // longer text later; code that changes a value builds a new node and relinks it, as
  // vallist_set_first and vallist_to_mbts do.
  auto *node = static_cast<vallist_t *>(xmalloc(sizeof(vallist_t) + s.size() + 1));
  node->next = nullptr;
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!s.empty()) std::memcpy(node->text, s.data(), s.size());
  node->text[s.size()] = '\0';
  return node;
}

// Appends through a cursor that always points at the list's final link.
struct Appender {
  vallist_t **link;
  // Building the cursor walks the whole list, while each later push takes constant time. Loops
  // that append many values should keep one Appender. It stays usable only while the node holding
  // the final link is alive, so nothing may free that node in between.
  explicit Appender(vallist_t **head) : link(head) {
    while (*link != nullptr) link = &(*link)->next;
  }
  vallist_t *push(const char *text) { return link_node(vallist_new(text)); }
  vallist_t *push(std::string_view text) { return link_node(node_from(text)); }
  // The node must arrive with a null next, as vallist_new and node_from leave it; otherwise the
  // cursor would no longer stand at the end.
  vallist_t *link_node(vallist_t *node) {
    *link = node;
    link = &node->next;
    return node;
  }
};

// Sets the thread's sort comparison for the duration of one sort, restoring
// the previous one afterwards.
struct SortCompareScope {
  liblocal_tsd *tsd;
  int (*saved)(const void *, const void *);
  // tsd is declared before saved, so it is initialised first and can be read for saved. Keeping
  // the old value lets a comparison that itself sorts another list return to the outer sort with
  // the right function in place.
  explicit SortCompareScope(vallist_compare_fn cmp) : tsd(liblocal_tsd_get()), saved(tsd->sort_compare) {
    tsd->sort_compare = cmp;
  }
  ~SortCompareScope() { tsd->sort_compare = saved; }
  SortCompareScope(const SortCompareScope &) = delete;
  SortCompareScope &operator=(const SortCompareScope &) = delete;
};

// Returns 1 when the value went in and 0 when list is null or an equal value was there already.
// Equality is whatever cmp says, so the nocase variant refuses "abc" next to "ABC" while the exact
// one accepts both.
int insert_sorted(vallist_t **list, const char *text, vallist_compare_fn cmp) {
  if (list == nullptr) return 0;
  vallist_t *node = vallist_new(text);
  vallist_t *dup = nullptr;
  sorted_list_insert(node, list, &dup, cmp);
  // A reported duplicate means the new node was not linked, so it still belongs to this function
  // and has to be freed here.
  if (dup != nullptr) {
    xfree(node);
    return 0;
  }
  return 1;
}

// Removes values equal to their predecessor under cmp; each removed text goes
// into *dups when dups is given.
void drop_adjacent_equal(vallist_t *list, vallist_compare_fn cmp, vallist_t **dups) {
  // Only neighbours are compared, so the list must already be sorted by the same cmp for all
  // repeats to go. The first value of a run survives.
  vallist_t *node = list;
  while (node != nullptr && node->next != nullptr) {
    if (cmp(node, node->next) == 0) {
      if (dups != nullptr) vallist_insert_sorted_nocase(dups, node->next->text);
      // node stays where it is after a removal so that its new neighbour is tested too: with A A A
      // B both extra A's go before node moves on to B.
      unlink_free(&node->next);
    } else {
      node = node->next;
    }
  }
}

// Returns the number of values left in the list, which is lower than the original count only when
// unique removes some. A null cmp selects the comparison that ignores case.
int sort_list(vallist_t **list, vallist_compare_fn cmp, int unique, vallist_t **dups) {
  if (list == nullptr) return 0;
  if (cmp == nullptr) cmp = vallist_compare_nocase;
  const int count = vallist_count(*list);
  if (count > 1) {
    // vallist_sort_adapter takes its comparison from the thread's data, so the scope has to
    // enclose the sll_sort call. It ends before duplicates are dropped, since that step calls cmp
    // directly.
    SortCompareScope scope(cmp);
    *list = static_cast<vallist_t *>(sll_sort(*list, count, vallist_sort_adapter));
  }
  if (unique == 0) return count;
  drop_adjacent_equal(*list, cmp, dups);
  return vallist_count(*list);
}

// Per-thread buffers of the collating comparison.
constexpr size_t kCollateSize = LIBLOCAL_TEXTBUF_SIZE;  // 18432

// The three buffers come to 55296 bytes, too much to put on the stack for each comparison of a
// sort. They are allocated at a thread's first collating comparison and released when the thread
// ends.
struct CollateBuffers {
  char cut[kCollateSize];
  char a[kCollateSize];
  char b[kCollateSize];
};

CollateBuffers &collate_buffers() {
  thread_local std::unique_ptr<CollateBuffers> buffers;
  if (!buffers) buffers = std::make_unique<CollateBuffers>();
  return *buffers;
}

// The text in the local code set, cut to fit the buffer first.
const char *to_local_for_collate(const char *text, char *out, char *cut) {
  // Returns either out or a constant empty string, so the result is good only until out is next
  // filled. cut is needed only during the conversion, which is why both sides of a comparison can
  // share it.
  const size_t len = std::strlen(text);
  const char *src = text;
  // A text of 18432 bytes or more keeps its first 18431 bytes plus the terminator. Two such texts
  // that differ only after that point compare as equal.
  if (len >= kCollateSize) {
    kb_strlcpy(cut, text, kCollateSize);
    src = cut;
  }
  if (src[0] == '\0') return "";
  // Clearing out first means a conversion that writes nothing yields an empty text and not the
  // text of the previous comparison.
  out[0] = '\0';
  kb_utf8_to_local(out, src, kCollateSize, nullptr);
  return out;
}

// Unlinks the first node of *list whose text equals text exactly; 1 when one
// was found.
int remove_first_exact(vallist_t **list, const char *text) {
  // Walking by link and not by node keeps the predecessor's pointer at hand for the removal. Upper
  // and lower case count as different here, unlike in vallist_find.
  for (vallist_t **link = list; *link != nullptr; link = &(*link)->next) {
    if (std::strcmp((*link)->text, text) == 0) {
      unlink_free(link);
      return 1;
    }
  }
  return 0;
}

// Owned compiled expression.
struct ReDeleter {
  void operator()(kb_re_t *re) const { kb_re_free(re); }
};
using ReHandle = std::unique_ptr<kb_re_t, ReDeleter>;

// Patterns are lowered here and values are lowered before matching, which together make matching
// ignore case. The lowered pattern sits in the thread's vallist_lower buffer, so any earlier
// result of vallist_lower still in use is overwritten by this call. The result is null when the
// pattern doesn't compile.
kb_re_t *compile_lowered(const char *pattern) { return kb_re_compile(vallist_lower(pattern)); }

}  // namespace

// ---- building and changing -------------------------------------------------

vallist_t *vallist_new(const char *text) {
  // A null text gives a node with an empty text, not a null result, so callers can link what comes
  // back without checking it.
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  auto *node = static_cast<vallist_t *>(xmalloc(sizeof(vallist_t) + n + 1));
  node->next = nullptr;
  if (text != nullptr)
    kb_strlcpy(node->text, text, n + 1);
  else
    node->text[0] = '\0';
  return node;
}

// Returns null when text is null or holds nothing but white space, so unlike with vallist_new the
// result must be checked before it is used.
vallist_t *vallist_new_trimmed(const char *text) {
  if (text == nullptr) return nullptr;
  std::string_view s(text);
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return nullptr;
  return node_from(s);
}

// The copy stands alone: its next is null whatever followed the original.
vallist_t *vallist_dup_node(const vallist_t *node) { return node != nullptr ? vallist_new(node->text) : nullptr; }

vallist_t *vallist_copy(const vallist_t *list) {
  vallist_t *head = nullptr;
  Appender out(&head);
  for (; list != nullptr; list = list->next) out.push(list->text);
  return head;
}

// The arguments must end with a null pointer of pointer type, because that is the only thing that
// stops the va_arg loop. vallist_of("A", "B", nullptr) gives two nodes; a null first argument
// gives an empty list.
vallist_t *vallist_of(const char *first, ...) {
  vallist_t *head = nullptr;
  if (first == nullptr) return nullptr;
  Appender out(&head);
  out.push(first);
  va_list ap;
  va_start(ap, first);
  for (const char *t = va_arg(ap, const char *); t != nullptr; t = va_arg(ap, const char *)) out.push(t);
  va_end(ap);
  return head;
}

// Each call walks to the end of the list, so filling a long list this way takes quadratic time.
// vallist_add2 and vallist_append_tail keep a tail for that purpose.
void vallist_add(vallist_t **list, const char *text) {
  if (list == nullptr) return;
  Appender(list).push(text);
}

vallist_t *vallist_append(vallist_t **list, const char *text) {
  if (list == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return Appender(list).push(text);
}

void vallist_add2(vallist_t **head, vallist_t **tail, const char *text) {
  // A tail without a head would belong to some other list, so that combination is refused and both
  // pointers are left as they were.
  if (head == nullptr || tail == nullptr || (*head == nullptr && *tail != nullptr)) {
    DPRINTF(9, "vallist_add2(): invalid input\n");
    return;
  }
  vallist_t *node = vallist_new(text);
  if (*head == nullptr) {
    *head = node;
  } else {
    // The tail is only a starting point for the search for the end. A null tail, or one left
    // behind after others appended to the list, still leads to the real last node.
    vallist_t *last = *tail != nullptr ? *tail : *head;
    while (last->next != nullptr) last = last->next;
    last->next = node;
  }
  *tail = node;
}

void vallist_append_tail(vallist_t **head, vallist_t **tail, const char *text) {
  if (head == nullptr || tail == nullptr) return;
  vallist_t *node = vallist_new(text);
  // Here the tail is taken as the insertion point and no search for the end is made; whatever
  // followed it stays behind the new node. With A B in the list and a null tail, adding X and then
  // Y gives X Y A B, because the null tail puts X in front and Y then goes after X.
  if (*tail != nullptr) {
    node->next = (*tail)->next;
    (*tail)->next = node;
  } else {
    node->next = *head;  // keeps whatever the head held
    *head = node;
  }
  *tail = node;
}

vallist_t *vallist_prepend(vallist_t **list, const char *text) {
  if (list == nullptr) return nullptr;
  vallist_t *node = vallist_new(text);
  node->next = *list;
  *list = node;
  return node;
}

// Positions count from 1. Zero or a negative position means the end, and so does one past the end.
vallist_t *vallist_insert_at(vallist_t **list, const char *text, int position) {
  if (list == nullptr) return nullptr;
  if (position == 1 || *list == nullptr) return vallist_prepend(list, text);
  vallist_t **link = list;
  if (position <= 0) {
    while (*link != nullptr) link = &(*link)->next;
  } else {
    // For A B C and position 3 the loop steps twice, link ends at the pointer to C, and the new
    // value X gives A B X C.
    for (int k = 1; k < position && *link != nullptr; ++k) link = &(*link)->next;
  }
  vallist_t *node = vallist_new(text);
  node->next = *link;
  *link = node;
  return node;
}

int vallist_insert_sorted_nocase(vallist_t **list, const char *text) {
  return insert_sorted(list, text, vallist_compare_nocase);
}

int vallist_insert_sorted(vallist_t **list, const char *text) { return insert_sorted(list, text, vallist_compare); }

int vallist_insert_sorted_collate(vallist_t **list, const char *text) {
  return insert_sorted(list, text, vallist_collate_compare);
}

void vallist_set_first(vallist_t **list, const char *text) {
  if (list == nullptr || *list == nullptr) return;
  // The new node is made before the old one is freed, so text may point into the very value that
  // is being replaced.
  vallist_t *node = vallist_new(text);
  node->next = (*list)->next;
  xfree(*list);
  *list = node;
}

int vallist_remove_exact(vallist_t **list, const char *text) {
  if (list == nullptr || text == nullptr) return 0;
  return remove_first_exact(list, text);
}

void vallist_remove_value(vallist_t **list, const char *text) { (void)vallist_remove_exact(list, text); }

int vallist_remove_prefixed(vallist_t **list, const char *prefix) {
  if (list == nullptr || prefix == nullptr) return 0;
  // Removes at most one value, the first that begins with prefix, with case respected. An empty
  // prefix compares zero bytes and so matches the first value whatever it holds.
  const size_t n = std::strlen(prefix);
  for (vallist_t **link = list; *link != nullptr; link = &(*link)->next) {
    if (std::strncmp((*link)->text, prefix, n) == 0) {
      unlink_free(link);
      return 1;
    }
  }
  return 0;
}

void vallist_remove_at(vallist_t **list, const char *text, int position) {
  if (list == nullptr || position < 1) return;
  vallist_t **link = list;
  for (int k = 1; k < position && *link != nullptr; ++k) link = &(*link)->next;
  if (*link == nullptr) return;
  // text acts as a check on position: the node goes only if it holds that value, ignoring case. A
  // null text removes whatever stands there.
  if (text == nullptr || eq_nocase((*link)->text, text)) unlink_free(link);
}

void vallist_free(vallist_t *list) {
  while (list != nullptr) {
    // The successor has to be read before the node is released.
    vallist_t *next = list->next;
    std::free(list);
    list = next;
  }
}

void xfree(void *pointer) {
  if (pointer != nullptr) std::free(pointer);
}

// ---- looking up and counting -----------------------------------------------

vallist_t *vallist_find(const vallist_t *list, const char *text) {
  // The result is a node of the list itself, not a copy. The list still owns it, and removing that
  // value or freeing the list makes the pointer invalid.
  if (text == nullptr) return nullptr;
  for (; list != nullptr; list = list->next)
    if (eq_nocase(list->text, text)) return const_cast<vallist_t *>(list);
  return nullptr;
}

vallist_t *vallist_find_exact(const vallist_t *list, const char *text) {
  if (text == nullptr) return nullptr;
  for (; list != nullptr; list = list->next)
    if (std::strcmp(list->text, text) == 0) return const_cast<vallist_t *>(list);
  return nullptr;
}

vallist_t *vallist_find_substring(const vallist_t *list, const char *text) {
  if (text == nullptr) return nullptr;
  for (; list != nullptr; list = list->next)
    if (std::strstr(list->text, text) != nullptr) return const_cast<vallist_t *>(list);
  return nullptr;
}

// The comparison normalises each visited text in place, so the search changes the list: values up
// to and including the hit come out normalised, later ones stay as they were. text is compared as
// given and must already be in normalised form to match.
vallist_t *vallist_find_normalized(vallist_t *list, const char *text) {
  if (text == nullptr) return nullptr;
  for (; list != nullptr; list = list->next)
    if (eq_nocase(vallist_normalize_text(list->text), text)) return list;
  return nullptr;
}

// The returned text lives inside the node and is good only as long as the node is.
const char *vallist_get(const vallist_t *list, int position) {
  if (position < 1) return nullptr;
  for (; list != nullptr; list = list->next)
    if (--position == 0) return list->text;
  return nullptr;
}

// The position counts from 1 and can be handed to vallist_get or vallist_remove_at; -1 means not
// found.
int vallist_index(const vallist_t *list, const char *text) {
  if (text == nullptr) return -1;
  int position = 1;
  for (; list != nullptr; list = list->next, ++position)
    if (eq_nocase(list->text, text)) return position;
  return -1;
}

int vallist_count(const vallist_t *list) {
  int n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

int vallist_count_value(const vallist_t *list, const char *text) {
  if (text == nullptr) return 0;
  int n = 0;
  for (; list != nullptr; list = list->next)
    if (eq_nocase(list->text, text)) ++n;
  return n;
}

// Each value is looked up only in the part of the list behind it, so the earlier one of a pair is
// returned. For X b B x that is X, although b and B stand closer together. The cost is quadratic
// in the length of the list.
const char *vallist_first_duplicate(const vallist_t *list) {
  for (; list != nullptr; list = list->next)
    if (vallist_find(list->next, list->text) != nullptr) return list->text;
  return nullptr;
}

// ---- comparing and combining -----------------------------------------------

int vallist_cmp_nocase(const vallist_t *a, const vallist_t *b) { return sll_compare(a, b, vallist_compare_nocase); }

int vallist_cmp(const vallist_t *a, const vallist_t *b) { return sll_compare(a, b, vallist_compare); }

int vallist_intersects(const vallist_t *a, const vallist_t *b) {
  // A missing list counts as no restriction and so as an intersection. vallist_first_common
  // differs here: it returns null when either list is empty, so the two can't stand in for each
  // other.
  if (a == nullptr || b == nullptr) return 1;
  for (; a != nullptr; a = a->next)
    if (vallist_find(b, a->text) != nullptr) return 1;
  return 0;
}

int vallist_intersects2(const vallist_t *a, const vallist_t *b) { return vallist_intersects(a, b); }

const char *vallist_first_common(const vallist_t *a, const vallist_t *b) {
  if (b == nullptr) return nullptr;
  for (; a != nullptr; a = a->next)
    if (vallist_find(b, a->text) != nullptr) return a->text;
  return nullptr;
}

// "First" refers to collating order, not to the order of a. The result is a node of a, or null
// when nothing is missing; an empty b makes the head of a the answer.
vallist_t *vallist_first_missing(const vallist_t *a, const vallist_t *b) {
  if (a == nullptr || b == nullptr) return const_cast<vallist_t *>(a);
  vallist_t *ca = vallist_copy(a);
  vallist_t *cb = vallist_copy(b);
  // Sorting copies leaves the callers' lists in order, and dropping repeats means that one X in b
  // answers any number of X's in a.
  vallist_sort(&ca, vallist_collate_compare, 1);
  vallist_sort(&cb, vallist_collate_compare, 1);
  const vallist_t *pa = ca;
  const vallist_t *pb = cb;
  // Both lists are walked in step. If a's value is the smaller one, nothing left in b can equal
  // it, so it is missing. With a as B C D and b as B D, the B's pair off, then C sorts before D
  // and the loop stops at C.
  while (pa != nullptr && pb != nullptr) {
    const int c = vallist_collate_compare(pa, pb);
    if (c == 0) {
      pa = pa->next;
      pb = pb->next;
    } else if (c < 0) {
      break;
    } else {
      pb = pb->next;
    }
  }
  // pa points into the copy, which is about to be freed, so its text is looked up in a to get a
  // node that outlives this call. The lookup ignores case.
  vallist_t *result = pa != nullptr ? vallist_find(a, pa->text) : nullptr;
  vallist_free(ca);
  vallist_free(cb);
  return result;
}

int vallist_covers(const vallist_t *a, const vallist_t *b) {
  vallist_t *rest = nullptr;
  // Asks whether a holds everything in b, counting repeats and respecting case. With one X in a
  // and two in b, one X is left over and the result is 0. An empty b is covered by any a.
  vallist_split(a, b, nullptr, nullptr, &rest);
  const int covered = rest == nullptr ? 1 : 0;
  vallist_free(rest);
  return covered;
}

// Pairs off values exactly, one for one. For a = X X Y and b = X Z, found gets X, missing gets X Y
// and rest gets Z. Any output may be null if it isn't wanted; the lists handed out are new and
// belong to the caller.
void vallist_split(const vallist_t *a, const vallist_t *b, vallist_t **found, vallist_t **missing, vallist_t **rest) {
  if (found != nullptr) *found = nullptr;
  if (missing != nullptr) *missing = nullptr;
  if (rest != nullptr) *rest = nullptr;
  // These exits leave when every requested output is bound to be empty, which the clearing above
  // has already arranged.
  if (found == nullptr && missing == nullptr && rest == nullptr) return;
  if (a == nullptr && b == nullptr) return;
  if (a == nullptr && rest == nullptr) return;
  if (b == nullptr && missing == nullptr) return;
  // left starts as a copy of b and loses one value for each match, so a value of b can be used
  // only once and b itself stays unchanged. What remains at the end is rest.
  vallist_t *left = vallist_copy(b);
  vallist_t *found_head = nullptr;
  vallist_t *missing_head = nullptr;
  Appender found_out(&found_head);
  Appender missing_out(&missing_head);
  for (; a != nullptr; a = a->next) {
    if (remove_first_exact(&left, a->text) != 0) {
      if (found != nullptr) found_out.push(a->text);
    } else if (missing != nullptr) {
      missing_out.push(a->text);
    }
  }
  if (found != nullptr) *found = found_head;
  if (missing != nullptr) *missing = missing_head;
  if (rest != nullptr)
    *rest = left;
  else
    vallist_free(left);
}

void vallist_union_into(const vallist_t *a, vallist_t **dest) {
  if (dest == nullptr) return;
  // An empty destination takes a plain copy of a, repeats included. A destination with values gets
  // each missing text once, because the lookup below also sees those just appended.
  if (*dest == nullptr) {
    *dest = vallist_copy(a);
    return;
  }
  Appender out(dest);
  for (; a != nullptr; a = a->next)
    if (vallist_find_exact(*dest, a->text) == nullptr) out.push(a->text);
}

void vallist_remove_all(const vallist_t *a, vallist_t **list) {
  if (list == nullptr) return;
  // Each value of a removes one exact copy, so a value that occurs twice in list needs two entries
  // in a to disappear.
  for (; a != nullptr && *list != nullptr; a = a->next) remove_first_exact(list, a->text);
}

// The result is built from a and not from the old list: it has a's spelling, a's repeats and the
// reverse of a's order. With a = P Q R and list = r p it becomes R P. Pointers into the old list
// are invalid afterwards.
void vallist_keep_only(const vallist_t *a, vallist_t **list) {
  if (list == nullptr) return;
  vallist_t *kept = nullptr;
  for (; a != nullptr; a = a->next)
    if (vallist_find(*list, a->text) != nullptr) vallist_prepend(&kept, a->text);
  vallist_free(*list);
  *list = kept;
}

// Carries the difference between old_values and new_values over to list: mode 1 only adds, mode 2
// only removes, any other mode does both. For old A B, new B C and list A B D, the full change
// gives B D C, mode 1 gives A B D C and mode 2 gives B D. D stays because neither list mentions
// it.
int vallist_apply_change(const vallist_t *old_values, const vallist_t *new_values, vallist_t **list, int mode) {
  if (list == nullptr) return 0;
  if (mode != 1) {
    vallist_t **link = list;
    while (*link != nullptr) {
      const char *text = (*link)->text;
      if (vallist_find(new_values, text) == nullptr && vallist_find(old_values, text) != nullptr)
        unlink_free(link);  // earlier exact copies went the same way, so this is the first
      else
        link = &(*link)->next;
    }
  }
  if (mode == 2) return 1;
  // The cursor is created after the removals because they may free the last node, which would
  // leave it pointing into released memory.
  Appender out(list);
  for (const vallist_t *n = new_values; n != nullptr; n = n->next)
    if (vallist_find(old_values, n->text) == nullptr && vallist_find(*list, n->text) == nullptr) out.push(n->text);
  return 1;
}

// ---- sorting -----------------------------------------------------------------

int vallist_compare_nocase(const void *a, const void *b) { return strcasecmp(V(a)->text, V(b)->text); }

int vallist_compare(const void *a, const void *b) { return std::strcmp(V(a)->text, V(b)->text); }

int vallist_collate_compare(const void *a, const void *b) {
  CollateBuffers &buf = collate_buffers();
  // The two sides need separate output buffers because both converted texts must exist when
  // strcoll runs. The order that results depends on the current locale.
  const char *la = to_local_for_collate(V(a)->text, buf.a, buf.cut);
  const char *lb = to_local_for_collate(V(b)->text, buf.b, buf.cut);
  return std::strcoll(la, lb);
}

int vallist_sort_adapter(const void *pa, const void *pb) {
  // The sort routine passes pointers to node pointers, hence the extra dereference before the real
  // comparison sees the nodes. It may only run while a SortCompareScope has set sort_compare.
  return liblocal_tsd_get()->sort_compare(*static_cast<void *const *>(pa), *static_cast<void *const *>(pb));
}

int vallist_sort(vallist_t **list, vallist_compare_fn cmp, int unique) { return sort_list(list, cmp, unique, nullptr); }

// Removed values are inserted into *dups in order, so *dups must be a null pointer or a valid list
// beforehand. A value that occurred three times is listed there once.
int vallist_sort_collect_dups(vallist_t **list, vallist_compare_fn cmp, vallist_t **dups) {
  return sort_list(list, cmp, 1, dups);
}

int vallist_sorted_array(const vallist_t *list, vallist_compare_fn cmp, vallist_t ***out) {
  if (out == nullptr) return 0;
  if (cmp == nullptr) cmp = vallist_compare_nocase;
  int count = vallist_count(list);
  if (count == 0) {
    *out = static_cast<vallist_t **>(xmalloc(sizeof(vallist_t *)));
    return 0;
  }
  SortCompareScope scope(cmp);
  *out = reinterpret_cast<vallist_t **>(sll_sorted_array(const_cast<vallist_t *>(list), &count, vallist_sort_adapter));
  return count;
}

// ---- text forms and output -------------------------------------------------

char *vallist_join(const vallist_t *list, size_t limit) {
  if (list == nullptr) return xstrdup("<empty>");
  size_t sum = 0;
  int taken = 0;
  bool cut = false;
  for (const vallist_t *n = list; n != nullptr; n = n->next) {
    // The separator is counted with the value in front of it, so the last value adds only its own
    // length.
    const size_t len = std::strlen(n->text) + (n->next != nullptr ? 2 : 0);
    if (limit != 0 && sum + len > limit) {
      if (taken == 0) {
        sum += len;
        ++taken;
        if (n->next != nullptr) {
          sum += 3;
          cut = true;
        }
      } else {
        // Only the three dots are added, since the ", " before them was counted with the last
        // value taken. For "ab", "cd", "ef" and limit 6, the first value counts 4, the second
        // would make 8, and 4 + 3 = 7 is exactly the length of "ab, ...".
        sum += 3;
        cut = true;
      }
      break;
    }
    sum += len;
    ++taken;
  }
  char *out = static_cast<char *>(xmalloc(sum + 1));
  size_t pos = 0;
  const vallist_t *n = list;
  for (int i = 0; i < taken; ++i, n = n->next) {
    if (i > 0) {
      std::memcpy(out + pos, ", ", 2);
      pos += 2;
    }
    const size_t len = std::strlen(n->text);
    std::memcpy(out + pos, n->text, len);
    pos += len;
  }
  if (cut) {
    std::memcpy(out + pos, ", ...", 5);
    pos += 5;
  }
  out[pos] = '\0';  // pos == sum: the counting above is exact
  return out;
}

// Splits at commas and trims each piece; blanks inside a value stay and empty pieces vanish. " a b
// , ,c" gives "a b" and "c".
vallist_t *vallist_parse(const char *text) {
  if (text == nullptr) return nullptr;
  vallist_t *head = nullptr;
  Appender out(&head);
  std::string_view s(text);
  size_t i = 0;
  while (true) {
    while (i < s.size() && (is_space(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    size_t end = s.find(',', i);
    if (end == std::string_view::npos) end = s.size();
    // s[i] is neither a blank nor a comma at this point, so trimming stops before it and the
    // pushed value has at least one character.
    size_t stop = end;
    while (stop > i && is_space(s[stop - 1])) --stop;
    out.push(s.substr(i, stop - i));
    i = end;
  }
  return head;
}

// Works in place and can only shorten the text. Tabs and newlines become spaces, runs of white
// space shrink to one character, and both ends are stripped.
char *vallist_normalize_text(char *text) {
  if (text == nullptr || text[0] == '\0') return text;
  auto mapped = [](char c) { return c == '\n' || c == '\t' ? ' ' : c; };
  char *w = text;
  for (const char *r = text; *r != '\0'; ++r) {
    const char c = mapped(*r);
    // Of two white-space characters standing together the first goes.
    if (is_space(c) && r[1] != '\0' && is_space(mapped(r[1]))) continue;
    *w++ = c;
  }
  *w = '\0';
  // After the loop at most one white-space character can stand at either end, so one step on each
  // side is enough. The move below covers w - text bytes, which is the rest of the text plus its
  // terminator.
  if (w > text && is_space(w[-1])) *--w = '\0';
  if (is_space(text[0])) std::memmove(text, text + 1, static_cast<size_t>(w - text));
  return text;
}

// The result lies in a buffer owned by the thread, is overwritten by the next call on the same
// thread and must not be freed. A caller that needs two lowered texts at once has to copy the
// first.
char *vallist_lower(const char *text) {
  if (text == nullptr) return nullptr;
  liblocal_tsd *tsd = liblocal_tsd_get();
  const size_t need = std::strlen(text) + 1;
  if (tsd->vallist_text == nullptr || tsd->vallist_size < need) {
    const size_t size = need < 256 ? 256 : need;
    // The old content isn't needed, so the buffer is freed and allocated anew instead of being
    // resized with its bytes copied. It starts at 256 bytes and only grows.
    std::free(tsd->vallist_text);
    tsd->vallist_text = static_cast<char *>(xmalloc(size));
    tsd->vallist_size = size;
  }
  std::memcpy(tsd->vallist_text, text, need);
  return kb_strlower(tsd->vallist_text);
}

// Returns 0 with an array that ends in a null pointer, or -1 with the outputs zeroed as far as
// they were given. The strings are copies; the caller frees each one and then the array.
int vallist_to_argv(const vallist_t *list, int *count, char ***argv) {
  if (count != nullptr) *count = 0;
  if (argv != nullptr) *argv = nullptr;
  if (count == nullptr || argv == nullptr) return -1;
  const int n = vallist_count(list);
  char **array = static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  if (array == nullptr) return -1;
  int i = 0;
  for (; list != nullptr; list = list->next, ++i) {
    array[i] = strdup(list->text);
    if (array[i] == nullptr) {
      // Only the entries before i hold copies at this point; they are released so that a failure
      // leaves nothing behind for the caller to clean up.
      for (int k = 0; k < i; ++k) std::free(array[k]);
      std::free(array);
      return -1;
    }
  }
  array[n] = nullptr;
  *count = n;
  *argv = array;
  return 0;
}

void vallist_to_mbts(vallist_t **list) {
  if (list == nullptr) return;
  std::vector<char> buf;
  for (vallist_t **link = list; *link != nullptr; link = &(*link)->next) {
    vallist_t *node = *link;
    if (node->text[0] == '\0') continue;
    // Each local byte takes at most three bytes of MBTS form.
    buf.resize(std::strlen(node->text) * 3 + 1);
    size_t len = 0;
    // A value that can't be converted keeps its old text, and one that the conversion doesn't
    // change keeps its node.
    if (kb_utf8_to_mbts(buf.data(), node->text, buf.size(), &len) != 0) continue;
    if (std::strcmp(buf.data(), node->text) == 0) continue;
    // The converted text may be longer than the node has room for, so the node is replaced.
    // Pointers to it that were taken before the call become invalid, which includes the list head
    // if the first value changes.
    vallist_t *repl = vallist_new(buf.data());
    repl->next = node->next;
    *link = repl;
    xfree(node);
  }
}

void vallist_fprint_value(FILE *stream, const vallist_t *node) {
  if (stream == nullptr || node == nullptr) return;
  kb_fputs(node->text, stream);
  kb_fputs(" ", stream);
}

void vallist_fprint(FILE *stream, const vallist_t *list) {
  if (stream == nullptr) return;
  for (; list != nullptr; list = list->next) vallist_fprint_value(stream, list);
  kb_fputs("\n", stream);
}

void vallist_print(const char *label, const vallist_t *list) {
  char *joined = vallist_join(list, 0);
  dprintf_plain("%s%s%s\n", label != nullptr ? label : "", label != nullptr ? ": " : "", joined);
  std::free(joined);
}

// Returns the number of values printed, so a caller can check a number chosen from the list
// against it. A null stream means stderr.
int vallist_print_numbered(FILE *stream, const vallist_t *list) {
  if (stream == nullptr) stream = stderr;
  const int n = vallist_count(list);
  if (n == 0) return 0;
  // Slot 0 stays unused so that an index equals the number shown beside the value.
  std::vector<const char *> v(static_cast<size_t>(n) + 1);
  int k = 1;
  for (; list != nullptr; list = list->next) v[static_cast<size_t>(k++)] = list->text;
  auto text = [&v](int i) { return v[static_cast<size_t>(i)]; };
  const int m = n + 1;
  // The layout depends on the count plus one: up to 20 values print in one column, 21 to 42 in
  // two, and 43 or more in three. Numbers run down the columns, not across.
  if (m / 22 == 0) {
    for (int i = 1; i <= n; ++i) kb_fprintf(stream, "\t%2d) %s\n", i, text(i));
  } else if (m / 22 == 1) {
    // h is the first number of the right column. With 21 values, m is 22 and h is 12: rows 1 to 11
    // on the left, 12 to 21 on the right, the last row having no right entry.
    const int h = m / 2 + 1;
    int right = h;
    for (int row = 1; row < h; ++row) {
      kb_fprintf(stream, "\t%2d) %-24s", row, text(row));
      if (right <= n) {
        kb_fprintf(stream, "\t%2d) %-24s", right, text(right));
        ++right;
      }
      kb_fprintf(stream, "\n");
    }
  } else {
    // c and d are the first numbers of the middle and right columns. With 43 values, m is 44, c is
    // 16 and d is 30, giving columns 1 to 15, 16 to 29 and 30 to 43. The test against d below
    // keeps the middle column from running into the right one.
    const int c = (m + 1) / 3 + 1;
    const int d = c + m / 3;
    int middle = c;
    int right = d;
    for (int row = 1; row < c; ++row) {
      kb_fprintf(stream, " %2d) %-21s", row, text(row));
      if (middle < d && middle <= n) {
        kb_fprintf(stream, " %2d) %-21s", middle, text(middle));
        ++middle;
      }
      if (right <= n) {
        kb_fprintf(stream, " %2d) %-21s", right, text(right));
        ++right;
      }
      kb_fprintf(stream, "\n");
    }
  }
  return n;
}

// Returns null on success and a message record when the file can't be opened. *list is overwritten
// without being freed, so it must not hold the only pointer to an existing list.
msgrec *vallist_read_file(vallist_t **list, const char *path) {
  if (list == nullptr) return nullptr;
  *list = nullptr;
  FILE *fp = kb_fopen(path, "rt", 0);
  if (fp == nullptr)
    return msg_report(157515, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Unable to open file '%s' for reading\n", ARG_PATH,
                      path);
  std::unique_ptr<char[]> line(new char[LIBLOCAL_PATHBUF_SIZE]);
  vallist_t *tail = nullptr;
  // A line longer than the buffer arrives in pieces, each one value; the
  // newline that ends a piece which filled the buffer exactly is no value.
  bool continued = false;
  while (kb_fgets(line.get(), static_cast<int>(LIBLOCAL_PATHBUF_SIZE), fp) != nullptr) {
    char *nl = std::strchr(line.get(), '\n');
    const bool had_newline = nl != nullptr;
    if (nl != nullptr) *nl = '\0';
    // Blank lines in the file do become empty values; only the leftover newline of a piece that
    // filled the buffer is passed over.
    if (!(continued && had_newline && line[0] == '\0')) vallist_add2(list, &tail, line.get());
    // The length test tells a full buffer from a last line that simply ends without a newline.
    continued = !had_newline && std::strlen(line.get()) == LIBLOCAL_PATHBUF_SIZE - 1;
  }
  kb_fclose(fp);
  return nullptr;
}

namespace {

// The values, one a line ("%s" when a value holds a carriage return).
msgrec *write_values(FILE *fp, const vallist_t *list) {
  // A failed value doesn't stop the loop: the rest are still tried and the record of the last
  // failure is returned. The index in the message counts from 0.
  msgrec *last = nullptr;
  unsigned long index = 0;
  for (; list != nullptr; list = list->next, ++index) {
    const bool has_cr = std::strchr(list->text, '\r') != nullptr;
    const int rc = has_cr ? kb_fprintf(fp, "%s", list->text) : kb_fprintf(fp, "%s\n", list->text);
    if (rc < 0)
      last = msg_report(157517, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Unable to write value #%lu '%s' to file (rc=%d)",
                        ARG_ULONG, msgarg_ulong(index), ARG_TEXT, list->text, ARG_INT, msgarg_int(rc));
  }
  return last;
}

msgrec *open_failed(const char *path) {
  return msg_report(157516, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Unable to open file '%s' for writing\n", ARG_PATH,
                    path);
}

msgrec *close_failed(const char *path, int err) {
  return msg_report(0, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Unable to write file '%s': %s", ARG_PATH, path,
                    ARG_ERRTEXT, std::strerror(err));
}

// An existing destination for writing: never through a symbolic link, never
// waiting on a FIFO; a regular file must have one link and not be planted
// by another user (kb_check_not_planted; it is then emptied through its
// descriptor, so that its owner and mode stay); a character
// device (/dev/null, a terminal) is written as it is. -1 with errno set.
int open_existing(const char *path) {
  // O_TRUNC is left out on purpose of order: the file must pass the checks below before its
  // content is given up. O_NONBLOCK makes opening a FIFO that has no reader fail at once instead
  // of hanging.
  const int fd = ::open(kb_path_to_local(path), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  // The checks use the open descriptor, so they apply to the very file that will be written even
  // if the name is changed meanwhile. ftruncate comes last because the && chain reaches it only
  // when both checks have passed.
  if (ok && !S_ISCHR(st.st_mode))
    ok = kb_check_safe_fd(fd) == 0 && kb_check_not_planted(fd, path) == 0 && ::ftruncate(fd, 0) == 0;
  // Non-blocking mode was wanted only for the open; left on, later writes to a terminal could fail
  // instead of waiting. A failed check sets fl to -1 and so shares the error path below.
  const int fl = ok ? ::fcntl(fd, F_GETFL) : -1;
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    // close() may change errno, and the caller needs the reason for the original failure.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

msgrec *write_existing(const vallist_t *list, const char *path) {
  const int fd = open_existing(path);
  FILE *fp = fd >= 0 ? kb_fdopen(fd, "w") : nullptr;
  if (fp == nullptr) {
    // Without a stream nobody else owns the descriptor, so it is closed here. With one, kb_fclose
    // ends both.
    if (fd >= 0) ::close(fd);
    return open_failed(path);
  }
  msgrec *last = write_values(fp, list);
  // Buffered bytes reach the file only now; losing them is a write failure too.
  if (kb_fclose(fp) != 0 && last == nullptr) last = close_failed(path, errno);
  return last;
}

// A new file: written under a fresh name beside it and renamed into place,
// so that nothing planted at the name meanwhile is written through.
msgrec *write_new(const vallist_t *list, const char *path) {
  KBSafeFile file;
  if (!file.create_beside(path, 0666)) return open_failed(path);
  msgrec *last = write_values(file.stream(), list);
  // An earlier failure to write a value takes precedence over one from commit, since it names the
  // value concerned.
  if (!file.commit(path) && last == nullptr) last = close_failed(path, errno);
  return last;
}

}  // namespace

msgrec *vallist_write_file(const vallist_t *list, const char *path) {
  if (path == nullptr) return open_failed("");
  kb_statbuf sb;
  // Only a name that doesn't exist takes the new-file path. lstat looks at a symbolic link itself,
  // so a link whose target is gone counts as existing and is then refused by O_NOFOLLOW. Other
  // lstat errors also go to write_existing, where the open reports them.
  if (kb_lstat(path, &sb) != 0 && errno == ENOENT) return write_new(list, path);
  return write_existing(list, path);
}

// ---- pattern matching ----------------------------------------------------------

int vallist_match_any(const vallist_t *patterns, const vallist_t *values) {
  // An empty list on either side means no restriction and counts as a match.
  if (patterns == nullptr || values == nullptr) return 1;
  // A lone "*" is taken as "anything" and not compiled as an expression. Only the first pattern is
  // looked at for this.
  if (std::strcmp(patterns->text, "*") == 0) return 1;
  for (const vallist_t *p = patterns; p != nullptr; p = p->next) {
    ReHandle re(compile_lowered(p->text));
    // A pattern that doesn't compile ends the search with 0, even if a later pattern would have
    // matched. Patterns in front of it have had their chance by then.
    if (!re) return 0;
    for (const vallist_t *v = values; v != nullptr; v = v->next)
      if (kb_re_match(re.get(), vallist_lower(v->text)) != nullptr) return 1;
  }
  return 0;
}

// Each value must match at least one pattern, though not all the same one; the first value without
// a match decides the result.
int vallist_match_all(const vallist_t *patterns, const vallist_t *values) {
  if (patterns == nullptr || values == nullptr) return 1;
  std::vector<const vallist_t *> pattern_nodes;
  for (const vallist_t *p = patterns; p != nullptr; p = p->next) pattern_nodes.push_back(p);
  std::vector<ReHandle> compiled(pattern_nodes.size());
  std::string value;
  for (const vallist_t *v = values; v != nullptr; v = v->next) {
    // Own copy: compiling a pattern reuses the lower-case buffer.
    value.assign(vallist_lower(v->text));
    bool matched = false;
    for (size_t i = 0; i < pattern_nodes.size() && !matched; ++i) {
      // Patterns are compiled when first needed and kept for later values. With patterns a.* and
      // b.*, the value "apple" needs only the first; the second is compiled once a value such as
      // "bob" gets that far. A pattern that doesn't compile therefore matters only if it is
      // reached.
      if (!compiled[i]) {
        compiled[i].reset(compile_lowered(pattern_nodes[i]->text));
        if (!compiled[i]) return 0;
      }
      matched = kb_re_match(compiled[i].get(), value.c_str()) != nullptr;
    }
    if (!matched) return 0;
  }
  return 1;
}
