// Value lists: building, lookups, set operations, sorting, text forms,
// value-list files, the numbered listing and pattern matching.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "kbcodeset.h"
#include "kbprint.h"
#include "kbvallist.h"
#include "msgrec.h"
#include "testsupport.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Texts = std::vector<std::string>;

// Owns a list for the length of a test.
struct List {
  // Null stands for the empty list, so the destructor also hands null to vallist_free when a test
  // never added a value.
  vallist_t *head = nullptr;
  List() = default;
  List(std::initializer_list<const char *> texts) {
    for (const char *t : texts) vallist_add(&head, t);
  }
  // Takes over a chain the library returned: the destructor frees it, so the same head must not go
  // into a second List. Copying is deleted for the same reason.
  explicit List(vallist_t *h) : head(h) {}
  ~List() { vallist_free(head); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  // Makes &l a vallist_t **, so library calls can replace the head in place and the destructor
  // still frees the current chain. The address of the List object itself can't be taken with & any
  // more.
  vallist_t **operator&() { return &head; }
  // Lends the head to calls that take a plain vallist_t *; ownership stays with the List.
  operator vallist_t *() const { return head; }
};

// Copies the texts in link order, so tests compare content and order in one step; a null list
// gives an empty vector.
Texts texts(const vallist_t *list) {
  Texts out;
  for (; list != nullptr; list = list->next) out.emplace_back(list->text);
  return out;
}

// Counts from 1, so value "v7" is also number 7 in the numbered listing and a misplaced cell shows
// at once.
Texts numbered(int n) {
  Texts out;
  for (int i = 1; i <= n; ++i) out.push_back("v" + std::to_string(i));
  return out;
}

// The caller owns the returned chain and wraps it in a List. An empty vector gives null.
vallist_t *from(const Texts &values) {
  vallist_t *head = nullptr;
  for (const auto &v : values) vallist_add(&head, v.c_str());
  return head;
}

// vallist_join returns heap memory, so the text is copied out before the free.
std::string join(const vallist_t *list, size_t limit) {
  char *t = vallist_join(list, limit);
  std::string s(t);
  std::free(t);
  return s;
}

// ---- building and changing -----------------------------------------------------

TEST(VallistTest, NodesCopyTextsAndNullGivesEmpty) {
  char buf[] = "value";
  List l(vallist_new(buf));
  // Changing the source buffer after the call shows that the node holds its own copy.
  buf[0] = 'X';
  EXPECT_STREQ(l.head->text, "value");
  EXPECT_EQ(l.head->next, nullptr);
  List e(vallist_new(nullptr));
  EXPECT_STREQ(e.head->text, "");

  // The null pointer ends the values; the cast gives it the same type as the texts before it.
  List of(vallist_of("a", "b", "c", static_cast<const char *>(nullptr)));
  List copy(vallist_copy(of));
  EXPECT_EQ(texts(copy), (Texts{"a", "b", "c"}));
  EXPECT_NE(copy.head, of.head);
  // The source node is still linked to "c", yet the copy holds "b" alone: the link is not carried
  // over.
  List dup(vallist_dup_node(of.head->next));
  EXPECT_EQ(texts(dup), (Texts{"b"}));
}

TEST(VallistTest, NewTrimmed) {
  // Trimming touches the outer blanks and keeps the inner one. A text with nothing left, or null,
  // gives no node at all, unlike vallist_new, which turns null into an empty text.
  List t(vallist_new_trimmed(" \t a b \n"));
  EXPECT_STREQ(t.head->text, "a b");
  for (const char *blank : {"", "   ", "\t\n"}) EXPECT_EQ(vallist_new_trimmed(blank), nullptr) << blank;
  EXPECT_EQ(vallist_new_trimmed(nullptr), nullptr);
}

TEST(VallistTest, AppendVariants) {
  // Cleared first, so the EINVAL below can only come from this call.
  errno = 0;
  EXPECT_EQ(vallist_append(nullptr, "x"), nullptr);
  EXPECT_EQ(errno, EINVAL);

  List l;
  // The new node is returned; in an empty list it is also the head.
  vallist_t *n = vallist_append(&l, "a");
  EXPECT_EQ(n, l.head);
  EXPECT_STREQ(vallist_append(&l, "b")->text, "b");
  vallist_prepend(&l, "z");
  EXPECT_EQ(texts(l), (Texts{"z", "a", "b"}));

  // add2 keeps a tail; a lagging tail still reaches the real end.
  List h;
  // Starts null together with the empty list. After "3" is added by vallist_add, tail still points
  // at "2", so the next vallist_add2 has to walk on past "3" before linking "4"; linking straight
  // after "2" would drop "3".
  vallist_t *tail = nullptr;
  vallist_add2(&h, &tail, "1");
  vallist_add2(&h, &tail, "2");
  vallist_add(&h, "3");  // tail now lags behind
  vallist_add2(&h, &tail, "4");
  EXPECT_EQ(texts(h), (Texts{"1", "2", "3", "4"}));
  EXPECT_STREQ(tail->text, "4");

  // Refused inputs change nothing.
  vallist_add2(nullptr, &tail, "x");
  vallist_add2(&h, nullptr, "x");
  // Here tail still points at node "4" of h. Had the call used it, "x" would hang on h, so the
  // count of 4 below checks the other list as well.
  List empty;
  vallist_add2(&empty, &tail, "x");  // empty list with a tail set
  EXPECT_EQ(empty.head, nullptr);
  EXPECT_EQ(vallist_count(h), 4);

  List at;
  vallist_t *t2 = nullptr;
  vallist_append_tail(&at, &t2, "a");
  vallist_append_tail(&at, &t2, "b");
  vallist_append_tail(&at, &t2, "c");
  EXPECT_EQ(texts(at), (Texts{"a", "b", "c"}));
  EXPECT_STREQ(t2->text, "c");
}

TEST(VallistTest, InsertAtPositions) {
  struct Case {
    // One-based: the new value ends up at this place. Position 2 in a, b, c gives a, X, b, c, and
    // 4 is just past the end. Larger, zero and negative positions append too.
    int position;
    Texts want;
  } cases[] = {
      {1, {"X", "a", "b", "c"}}, {2, {"a", "X", "b", "c"}}, {3, {"a", "b", "X", "c"}},  {4, {"a", "b", "c", "X"}},
      {9, {"a", "b", "c", "X"}}, {0, {"a", "b", "c", "X"}}, {-3, {"a", "b", "c", "X"}},
  };
  for (const auto &c : cases) {
    List l{"a", "b", "c"};
    vallist_insert_at(&l, "X", c.position);
    EXPECT_EQ(texts(l), c.want) << "position " << c.position;
  }
  List e;
  vallist_insert_at(&e, "X", 5);
  EXPECT_EQ(texts(e), (Texts{"X"}));
}

TEST(VallistTest, SetFirstAndRemovals) {
  List l{"a", "b", "c"};
  vallist_set_first(&l, "A");
  EXPECT_EQ(texts(l), (Texts{"A", "b", "c"}));
  // A null text empties the first value but keeps its node, so the list length does not change.
  vallist_set_first(&l, nullptr);
  EXPECT_EQ(texts(l), (Texts{"", "b", "c"}));

  // Two equal "x" values show that vallist_remove_exact drops the first match and leaves the later
  // one. Both calls here heed case: "X" finds nothing, and the prefix "Pre" takes "Pre2" but not
  // "pre1" or "pre3". The result tells how many were removed.
  List r{"pre1", "x", "Pre2", "pre3", "x"};
  EXPECT_EQ(vallist_remove_exact(&r, "X"), 0);
  EXPECT_EQ(vallist_remove_exact(&r, "x"), 1);
  EXPECT_EQ(texts(r), (Texts{"pre1", "Pre2", "pre3", "x"}));
  EXPECT_EQ(vallist_remove_prefixed(&r, "Pre"), 1);
  EXPECT_EQ(texts(r), (Texts{"pre1", "pre3", "x"}));
  EXPECT_EQ(vallist_remove_prefixed(&r, "none"), 0);
  vallist_remove_value(&r, "pre1");
  EXPECT_EQ(texts(r), (Texts{"pre3", "x"}));

  struct Case {
    // With null, the position alone picks the node. A given text has to match as well, ignoring
    // case: "B" removes b, while "x" at 2 removes nothing. Positions 0 and 4 lie outside the three
    // values and leave the list as it is.
    const char *text;
    int position;
    Texts want;
  } cases[] = {
      {nullptr, 2, {"a", "c"}},      {"B", 2, {"a", "c"}},     {"x", 2, {"a", "b", "c"}}, {nullptr, 0, {"a", "b", "c"}},
      {nullptr, 4, {"a", "b", "c"}}, {nullptr, 1, {"b", "c"}}, {"c", 3, {"a", "b"}},
  };
  for (const auto &c : cases) {
    List l2{"a", "b", "c"};
    vallist_remove_at(&l2, c.text, c.position);
    EXPECT_EQ(texts(l2), c.want) << (c.text ? c.text : "NULL") << " @" << c.position;
  }
}

// ---- looking up and counting ---------------------------------------------------

TEST(VallistTest, Lookups) {
  List l{"Alpha", "beta", "alpha", "gamma ray"};
  // Ignoring case, the first node already matches; the exact search below has to pass it and stops
  // at the third.
  EXPECT_EQ(vallist_find(l, "ALPHA"), l.head);
  EXPECT_EQ(vallist_find_exact(l, "alpha"), l.head->next->next);
  EXPECT_EQ(vallist_find_exact(l, "ALPHA"), nullptr);
  EXPECT_EQ(vallist_find_substring(l, "ma r"), l.head->next->next->next);
  EXPECT_EQ(vallist_find_substring(l, "zzz"), nullptr);
  // Positions are one-based and ignore case, with -1 for an absent value. vallist_get uses the
  // same numbering, so 0, negative numbers and 5 in a list of four give null.
  EXPECT_EQ(vallist_index(l, "BETA"), 2);
  EXPECT_EQ(vallist_index(l, "absent"), -1);
  EXPECT_EQ(vallist_get(l, 0), nullptr);
  EXPECT_EQ(vallist_get(l, -1), nullptr);
  EXPECT_STREQ(vallist_get(l, 4), "gamma ray");
  EXPECT_EQ(vallist_get(l, 5), nullptr);
  EXPECT_EQ(vallist_count(l), 4);
  EXPECT_EQ(vallist_count(nullptr), 0);
  EXPECT_EQ(vallist_count_value(l, "alpha"), 2);
  // The earlier of two values that are equal without regard to case is returned, in its own
  // spelling: "Alpha" here, and "b" rather than "B" in the next list.
  EXPECT_STREQ(vallist_first_duplicate(l), "Alpha");
  List u{"a", "b", "c", "B"};
  EXPECT_STREQ(vallist_first_duplicate(u), "b");
  List n{"a", "b"};
  EXPECT_EQ(vallist_first_duplicate(n), nullptr);
}

TEST(VallistTest, NormalizeText) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"  a  b  ", "a b"},
      {"a\n\tb", "a b"},
      {"\ta\tb\n", "a b"},
      {"x \r y", "x y"},
      {"one\ntwo", "one two"},
      {"   ", ""},
  };
  for (const auto &c : cases) {
    // Normalizing rewrites the text in place, so each case needs a writable buffer instead of the
    // literal. Each run of blanks, tabs or line ends becomes one blank, and runs at either end
    // vanish.
    std::string buf = c.in;
    EXPECT_STREQ(vallist_normalize_text(buf.data()), c.out) << '"' << c.in << '"';
  }

  // The lookup normalizes the stored texts as it walks.
  List l{"first  entry", "Second\tone ", "third"};
  EXPECT_EQ(vallist_find_normalized(l, "second ONE"), l.head->next);
  EXPECT_STREQ(l.head->text, "first entry");
  EXPECT_STREQ(l.head->next->text, "Second one");
  EXPECT_EQ(vallist_find_normalized(l, "none"), nullptr);
}

// ---- comparing and combining ---------------------------------------------------

TEST(VallistTest, CompareLists) {
  struct Case {
    Texts a, b;
    // Lists are compared value by value, and if one runs out first it is the smaller. In the last
    // row b equals B here, so the third value makes a greater; the exact comparison already
    // decides at b against B. In the fourth row it decides at a against A.
    int nocase;  // sign
    int exact;   // sign
  } cases[] = {
      {{}, {}, 0, 0},
      {{"a"}, {}, 1, 1},
      {{}, {"a"}, -1, -1},
      {{"a", "B"}, {"A", "b"}, 0, 1},
      {{"a", "b"}, {"a", "c"}, -1, -1},
      {{"a", "b", "c"}, {"a", "B"}, 1, 1},
  };
  // Reduces a result to -1, 0 or 1, since just the sign is expected and not a particular size.
  auto sign = [](int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); };
  for (const auto &c : cases) {
    List a(from(c.a)), b(from(c.b));
    EXPECT_EQ(sign(vallist_cmp_nocase(a, b)), c.nocase);
    EXPECT_EQ(sign(vallist_cmp(a, b)), c.exact);
  }
}

TEST(VallistTest, IntersectAndCommon) {
  List a{"x", "Y", "z"}, b{"q", "y"}, c{"q"}, e;
  EXPECT_EQ(vallist_intersects(a, b), 1);
  EXPECT_EQ(vallist_intersects(a, c), 0);
  // An empty list on either side counts as intersecting, although there is no shared value;
  // vallist_first_common returns null for the same pair. Callers can't take a 1 as proof that a
  // common value exists.
  EXPECT_EQ(vallist_intersects(a, e), 1);
  EXPECT_EQ(vallist_intersects(e, c), 1);
  EXPECT_EQ(vallist_intersects2(a, c), 0);
  EXPECT_EQ(vallist_intersects2(b, a), 1);
  // The match ignores case, and the text comes from the first list: "Y", not "y".
  EXPECT_STREQ(vallist_first_common(a, b), "Y");
  EXPECT_EQ(vallist_first_common(a, c), nullptr);
  EXPECT_EQ(vallist_first_common(a, e), nullptr);
  EXPECT_EQ(vallist_first_common(e, a), nullptr);
}

TEST(VallistTest, FirstMissing) {
  List a{"pear", "apple", "fig", "apple"}, b{"fig", "zebra"}, all{"apple", "fig", "pear", "x"}, e;
  // Missing from b: apple and pear; apple sorts first. The node is a's own.
  EXPECT_EQ(vallist_first_missing(a, b), a.head->next);
  EXPECT_EQ(vallist_first_missing(a, all), nullptr);
  // With an empty second list the head of a is returned as it stands, pear, even though apple
  // sorts before it.
  EXPECT_EQ(vallist_first_missing(a, e), a.head);
  EXPECT_EQ(vallist_first_missing(e, b), nullptr);
  List c{"m", "a"}, d{"a", "b", "c"};
  EXPECT_STREQ(vallist_first_missing(c, d)->text, "m");
  EXPECT_EQ(texts(c), (Texts{"m", "a"}));  // inputs are left alone
}

TEST(VallistTest, SplitAndCovers) {
  struct Case {
    // Values pair off one to one. In the first row the first a takes b's single a, b finds no
    // partner, the second a finds none left and is missing, and c pairs with c. The d that nobody
    // took goes to rest.
    Texts a, b, found, missing, rest;
  } cases[] = {
      {{"a", "b", "a", "c"}, {"a", "c", "d"}, {"a", "c"}, {"b", "a"}, {"d"}},
      {{"A"}, {"a"}, {}, {"A"}, {"a"}},  // exact comparison
      {{}, {"x", "y"}, {}, {}, {"x", "y"}},
      {{"x", "y"}, {}, {}, {"x", "y"}, {}},
      {{"x", "x"}, {"x", "x", "x"}, {"x", "x"}, {}, {"x"}},
  };
  for (const auto &c : cases) {
    List a(from(c.a)), b(from(c.b));
    // The outs start as a bogus non-null address, so the call must overwrite them; freeing or
    // appending to the old value would crash.
    vallist_t *found = reinterpret_cast<vallist_t *>(1), *missing = found, *rest = found;
    vallist_split(a, b, &found, &missing, &rest);
    // The three results are separate chains, each freed by its own List, while a and b are still
    // freed by theirs.
    List f(found), m(missing), r(rest);
    EXPECT_EQ(texts(f), c.found);
    EXPECT_EQ(texts(m), c.missing);
    EXPECT_EQ(texts(r), c.rest);
    // a covers b exactly when the split leaves nothing of b over.
    EXPECT_EQ(vallist_covers(a, b), c.rest.empty() ? 1 : 0);
  }
  // Outs may be left out, and are cleared even when nothing else happens.
  List a{"a"}, b{"a", "b"};
  vallist_t *rest = nullptr;
  vallist_split(a, b, nullptr, nullptr, &rest);
  List r(rest);
  EXPECT_EQ(texts(r), (Texts{"b"}));
  vallist_t *missing = reinterpret_cast<vallist_t *>(1);
  vallist_split(nullptr, nullptr, nullptr, &missing, nullptr);
  EXPECT_EQ(missing, nullptr);

  // Repeats count: two b's cover a need of two but not of three. An empty need is covered.
  List big{"a", "b", "b"}, need{"b", "b"}, too_many{"b", "b", "b"}, e;
  EXPECT_EQ(vallist_covers(big, need), 1);
  EXPECT_EQ(vallist_covers(big, too_many), 0);
  EXPECT_EQ(vallist_covers(big, e), 1);
  EXPECT_EQ(vallist_covers(e, need), 0);
}

TEST(VallistTest, UnionRemoveAllKeepOnly) {
  List a{"a", "B", "a", "c"};
  List empty;
  vallist_union_into(a, &empty);
  EXPECT_EQ(texts(empty), (Texts{"a", "B", "a", "c"}));  // a copy, repeats kept
  List d{"b", "c"};
  // The comparison is exact and sees values added during the same call: a is added once and its
  // repeat skipped, B goes in although b is there, and c is already present.
  vallist_union_into(a, &d);
  EXPECT_EQ(texts(d), (Texts{"b", "c", "a", "B"}));

  List l{"x", "a", "y", "a", "A"};
  List rm{"a", "A", "z"};
  // Each entry of rm takes out one exact match: "a" removes the first a, "A" removes the A, and
  // "z" finds nothing. The second a therefore stays.
  vallist_remove_all(rm, &l);
  EXPECT_EQ(texts(l), (Texts{"x", "y", "a"}));

  List k{"one", "Two", "three"};
  List keep{"TWO", "four", "one"};
  // Matching ignores case, and the surviving text comes from the keep list, so "Two" becomes
  // "TWO". Entries such as "four" that match nothing are not added.
  vallist_keep_only(keep, &k);
  EXPECT_EQ(texts(k), (Texts{"one", "TWO"}));  // reverse order of the kept list
}

TEST(VallistTest, ApplyChange) {
  struct Case {
    // The step from old_v to new_v is replayed on list. From a, b to b, c, a is taken out and c is
    // added, so a, b, x becomes b, x, c. Values found in both, like b, are left alone.
    Texts old_v, new_v, list;
    // Mode 0 removes and adds, mode 1 just adds, mode 2 just removes.
    int mode;
    Texts want;
  } cases[] = {
      {{"a", "b"}, {"b", "c"}, {"a", "b", "x"}, 0, {"b", "x", "c"}},
      {{"a", "b"}, {"b", "c"}, {"a", "b", "x"}, 1, {"a", "b", "x", "c"}},
      {{"a", "b"}, {"b", "c"}, {"a", "b", "x"}, 2, {"b", "x"}},
      {{"a", "b"}, {"b", "c"}, {"A", "a", "C"}, 0, {"C"}},  // nocase on both sides
      {{}, {"n"}, {}, 0, {"n"}},
      {{"a"}, {}, {"a", "a", "b"}, 0, {"b"}},
      {{"c"}, {"c", "d"}, {}, 0, {"d"}},  // c was already in old: not added
  };
  for (const auto &c : cases) {
    List o(from(c.old_v)), n(from(c.new_v)), l(from(c.list));
    EXPECT_EQ(vallist_apply_change(o, n, &l, c.mode), 1);
    EXPECT_EQ(texts(l), c.want) << "mode " << c.mode;
  }
  EXPECT_EQ(vallist_apply_change(nullptr, nullptr, nullptr, 0), 0);
}

// ---- sorting ---------------------------------------------------------------------

TEST(VallistTest, InsertSorted) {
  List l{"abc"};
  // Returns 1 when the text went in and 0 when an equal one was there already; the stored spelling
  // then stays, here "abc".
  EXPECT_EQ(vallist_insert_sorted_nocase(&l, "Abc"), 0);
  EXPECT_EQ(texts(l), (Texts{"abc"}));
  EXPECT_EQ(vallist_insert_sorted_nocase(&l, "B"), 1);
  EXPECT_EQ(vallist_insert_sorted_nocase(&l, "aa"), 1);
  EXPECT_EQ(texts(l), (Texts{"aa", "abc", "B"}));

  List x;
  // Byte order puts B before a, and B and b count as different, but the second b is dropped.
  for (const char *t : {"b", "B", "a", "b"}) vallist_insert_sorted(&x, t);
  EXPECT_EQ(texts(x), (Texts{"B", "a", "b"}));

  List c;
  for (const char *t : {"pear", "apple", "fig", "apple"}) vallist_insert_sorted_collate(&c, t);
  EXPECT_EQ(texts(c), (Texts{"apple", "fig", "pear"}));
}

TEST(VallistTest, SortOrders) {
  struct Case {
    // Null selects the comparison that ignores case.
    vallist_compare_fn cmp;
    int unique;
    Texts want;
  } cases[] = {
      {nullptr, 0, {"a", "A", "b", "B", "c"}},  // nocase; equal pairs in either order
      {vallist_compare, 0, {"A", "B", "a", "b", "c"}},
      {vallist_compare, 1, {"A", "B", "a", "b", "c"}},
      {vallist_compare_nocase, 1, {"a", "b", "c"}},
      {vallist_collate_compare, 1, {"A", "B", "a", "b", "c"}},  // C collation is byte order
  };
  for (const auto &c : cases) {
    List l{"c", "b", "A", "a", "B"};
    const int n = vallist_sort(&l, c.cmp, c.unique);
    Texts got = texts(l);
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    ASSERT_EQ(got.size(), c.want.size());
    // Where a and A compare as equal, either may come first or survive the unique pass, so this
    // loop ignores case. Spelling is checked further down for vallist_compare, which tells the two
    // apart.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(strcasecmp(got[i].c_str(), c.want[i].c_str()), 0) << i;
    if (c.cmp == vallist_compare) {
      EXPECT_EQ(got, c.want);
    }
  }
  List e;
  EXPECT_EQ(vallist_sort(&e, nullptr, 1), 0);
}

TEST(VallistTest, SortCollectDupsAndSortedArray) {
  List l{"b", "a", "B", "c", "a", "A"};
  List dups;
  // The six texts form the groups a, a, A and b, B and a single c. One of each group stays, which
  // leaves 3, and 3 are removed. The two removed forms of a count once in dups, so it holds 2.
  EXPECT_EQ(vallist_sort_collect_dups(&l, nullptr, &dups), 3);
  EXPECT_EQ(vallist_count(l), 3);
  EXPECT_EQ(vallist_index(l, "a"), 1);
  EXPECT_EQ(vallist_index(l, "b"), 2);
  EXPECT_EQ(vallist_index(l, "c"), 3);
  // Three texts removed, kept once each without regard to case.
  EXPECT_EQ(vallist_count(dups), 2);
  EXPECT_EQ(vallist_index(dups, "a"), 1);
  EXPECT_EQ(vallist_index(dups, "b"), 2);

  List s{"z", "x", "y"};
  vallist_t **array = nullptr;
  ASSERT_EQ(vallist_sorted_array(s, vallist_compare, &array), 3);
  EXPECT_STREQ(array[0]->text, "x");
  EXPECT_STREQ(array[1]->text, "y");
  EXPECT_STREQ(array[2]->text, "z");
  EXPECT_EQ(texts(s), (Texts{"z", "x", "y"}));  // not relinked
  // The caller frees just the array; s keeps its nodes and frees them itself.
  std::free(array);
}

// The arguments are the nodes themselves, not pointers to node pointers as qsort would pass for an
// array of nodes. Swapping the sign of strcmp gives descending byte order.
int compare_reverse(const void *a, const void *b) {
  return -std::strcmp(static_cast<const vallist_t *>(a)->text, static_cast<const vallist_t *>(b)->text);
}

TEST(VallistTest, ThreadsSortWithTheirOwnComparisons) {
  // Each thread keeps its own stored comparison, so concurrent sorts in
  // opposite orders do not disturb each other.
  Texts values = numbered(300);
  // Each worker writes only its own element, and the main thread reads them after both joins, so
  // no lock is needed.
  bool ok[2] = {true, true};
  auto worker = [&](int which) {
    for (int round = 0; round < 50; ++round) {
      List l(from(values));
      vallist_sort(&l, which == 0 ? vallist_compare : compare_reverse, 0);
      Texts got = texts(l);
      for (size_t i = 1; i < got.size(); ++i) {
        const int c = std::strcmp(got[i - 1].c_str(), got[i].c_str());
        // Neighbours must not step the wrong way: upwards for worker 0, downwards for worker 1.
        // Equal neighbours pass.
        if (which == 0 ? c > 0 : c < 0) ok[which] = false;
      }
    }
  };
  std::thread t0(worker, 0), t1(worker, 1);
  t0.join();
  t1.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
}

// ---- text forms ------------------------------------------------------------------

TEST(VallistTest, Join) {
  struct Case {
    Texts values;
    // Zero means no limit. The four values with their separators add up to 1, 5, 11 and 16
    // characters, so 16 fits them all, 15 stops before ddd and 10 before cccc. The closing ", ..."
    // is not counted: with 15 the result has 16 characters. The first value goes out whole, even
    // with limit 3.
    size_t limit;
    const char *want;
  } cases[] = {
      {{}, 0, "<empty>"},
      {{}, 5, "<empty>"},
      {{"a", "bb", "cccc", "ddd"}, 10, "a, bb, ..."},
      {{"a", "bb", "cccc", "ddd"}, 0, "a, bb, cccc, ddd"},
      {{"a", "bb", "cccc", "ddd"}, 100, "a, bb, cccc, ddd"},
      {{"a", "bb", "cccc", "ddd"}, 16, "a, bb, cccc, ddd"},  // exactly fits
      {{"a", "bb", "cccc", "ddd"}, 15, "a, bb, cccc, ..."},
      {{"toolongvalue"}, 3, "toolongvalue"},
      {{"toolongvalue", "x"}, 3, "toolongvalue, ..."},
      {{"", ""}, 0, ", "},
  };
  for (const auto &c : cases) {
    List l(from(c.values));
    EXPECT_EQ(join(l, c.limit), c.want) << "limit " << c.limit;
  }
}

TEST(VallistTest, ParseAndRoundTrip) {
  struct Case {
    const char *text;
    // Pieces are cut at commas and trimmed, and empty ones are dropped, so ",," gives no list at
    // all. Blanks inside a piece stay.
    Texts want;
  } cases[] = {
      {" a, b c ,, d ", {"a", "b c", "d"}}, {",,", {}},           {"", {}}, {"   ", {}}, {"one", {"one"}},
      {"\tx\t,\ny\n", {"x", "y"}},          {"a,b,", {"a", "b"}},
  };
  for (const auto &c : cases) {
    List l(vallist_parse(c.text));
    EXPECT_EQ(texts(l), c.want) << '"' << c.text << '"';
  }
  EXPECT_EQ(vallist_parse(nullptr), nullptr);

  // Values without commas and outer blanks survive join then parse.
  List values{"alpha", "with inner blank", "x"};
  // The joined string lives just until the end of this statement, so back must hold its own copies
  // by the time it is compared.
  List back(vallist_parse(join(values, 0).c_str()));
  EXPECT_EQ(texts(back), texts(values));
}

TEST(VallistTest, LowerAndArgv) {
  EXPECT_STREQ(vallist_lower("MiXeD 1"), "mixed 1");
  // Long enough to show that the result is neither cut nor limited to a short buffer.
  std::string long_text(5000, 'Q');
  EXPECT_EQ(std::string(vallist_lower(long_text.c_str())), std::string(5000, 'q'));
  EXPECT_EQ(vallist_lower(nullptr), nullptr);

  List l{"prog", "-x", ""};
  int count = -1;
  char **argv = nullptr;
  ASSERT_EQ(vallist_to_argv(l, &count, &argv), 0);
  // The count leaves out the closing null, so argv has one slot more than count. The empty text
  // still takes a slot. Each string and then the array are freed one by one.
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "-x");
  EXPECT_STREQ(argv[2], "");
  EXPECT_EQ(argv[3], nullptr);
  for (int i = 0; i < count; ++i) std::free(argv[i]);
  std::free(argv);
}

TEST(VallistTest, ToMbts) {
  // The second text has a two-byte UTF-8 letter after "caf". The plain ASCII and empty texts must
  // come back unchanged, and the count must stay 3.
  List l{"plain", "caf\xc3\xa9", ""};
  vallist_to_mbts(&l);
  ASSERT_EQ(vallist_count(l), 3);
  EXPECT_STREQ(vallist_get(l, 1), "plain");
  EXPECT_STREQ(vallist_get(l, 3), "");
  const char *converted = vallist_get(l, 2);
  EXPECT_EQ(std::strncmp(converted, "caf", 3), 0);
  EXPECT_EQ(kb_has_mbts(converted), 1);
  EXPECT_EQ(kb_is_mbts_text(converted), 1);
}

// ---- output ----------------------------------------------------------------------

std::string print_numbered(const Texts &values, int *count) {
  TempDir dir;
  const std::string path = dir / "out";
  FILE *fp = std::fopen(path.c_str(), "w");
  List l(from(values));
  *count = vallist_print_numbered(fp, l);
  // Closing flushes the stream, so the read below sees the full listing; the directory is removed
  // when the function returns.
  std::fclose(fp);
  return read_file(path);
}

// Builds one expected cell: the lead, the number right-aligned to two places, then the text padded
// with blanks on the right to width. Number 1 with "v1" and width 24 gives " 1) v1" and 22 blanks
// after the lead.
std::string cell(const char *lead, int n, const std::string &text, int width) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s%2d) %-*s", lead, n, width, text.c_str());
  return buf;
}

TEST(VallistTest, NumberedListingOneColumn) {
  int count = 0;
  EXPECT_EQ(print_numbered({"alpha", "beta", "gamma"}, &count), "\t 1) alpha\n\t 2) beta\n\t 3) gamma\n");
  EXPECT_EQ(count, 3);
  // With 20 values the listing still has a single column and no padding; the next test starts at
  // 21.
  std::string out = print_numbered(numbered(20), &count);
  EXPECT_EQ(count, 20);
  std::string want;
  for (int i = 1; i <= 20; ++i)
    want += "\t" + std::string(i < 10 ? " " : "") + std::to_string(i) + ") v" + std::to_string(i) + "\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(print_numbered({}, &count), "");
  EXPECT_EQ(count, 0);
}

TEST(VallistTest, NumberedListingTwoColumns) {
  for (int n : {21, 42}) {
    const Texts v = numbered(n);
    int count = 0;
    const std::string out = print_numbered(v, &count);
    EXPECT_EQ(count, n);
    // Number of the first value in the right column. For 21 values it is 12, for 42 it is 22, so
    // an odd value goes to the left column. Rows run from 1 to h - 1.
    const int h = (n + 1) / 2 + 1;
    std::string want;
    for (int row = 1, right = h; row < h; ++row) {
      want += cell("\t", row, v[row - 1], 24);
      if (right <= n) {
        want += cell("\t", right, v[right - 1], 24);
        ++right;
      }
      want += "\n";
    }
    EXPECT_EQ(out, want) << n;
  }
  // 21 values: 11 rows, 1-11 left and 12-21 right; the last row has no right value.
  int count = 0;
  const std::string out = print_numbered(numbered(21), &count);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11);
  EXPECT_EQ(out.substr(0, out.find('\n')), cell("\t", 1, "v1", 24) + cell("\t", 12, "v12", 24));
  // The search starts before the final newline and so finds the one that ends the previous line;
  // the text after it is the last row.
  const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(last, cell("\t", 11, "v11", 24) + "\n");
}

TEST(VallistTest, NumberedListingThreeColumns) {
  // 43 values: rows 1-15 left, 16-29 middle, 30-43 right.
  int count = 0;
  const std::string out = print_numbered(numbered(43), &count);
  EXPECT_EQ(count, 43);
  std::string want;
  // The left column gets 43 / 3 rounded up, 15 values, and the remaining 28 split evenly. Middle
  // numbers are therefore 15 + row and right ones 29 + row, and row 15 has a left cell alone.
  for (int row = 1; row <= 15; ++row) {
    want += cell(" ", row, "v" + std::to_string(row), 21);
    if (row <= 14) {
      want += cell(" ", 15 + row, "v" + std::to_string(15 + row), 21);
      want += cell(" ", 29 + row, "v" + std::to_string(29 + row), 21);
    }
    want += "\n";
  }
  EXPECT_EQ(out, want);

  // Every value appears exactly once for several sizes.
  for (int n : {44, 45, 46, 100}) {
    const std::string o = print_numbered(numbered(n), &count);
    EXPECT_EQ(count, n);
    for (int i = 1; i <= n; ++i) {
      // The trailing blank, which the cell padding supplies, keeps v1 from also matching v10.
      const std::string tag = ") v" + std::to_string(i) + " ";
      size_t first = o.find(tag);
      ASSERT_NE(first, std::string::npos) << n << " " << i;
      EXPECT_EQ(o.find(tag, first + 1), std::string::npos) << n << " " << i;
    }
  }
}

TEST(VallistTest, FprintAndDebugPrint) {
  TempDir dir;
  const std::string path = dir / "fprint";
  FILE *fp = std::fopen(path.c_str(), "w");
  List l{"a", "b c"};
  vallist_fprint(fp, l);
  vallist_fprint_value(fp, l.head);
  vallist_fprint(fp, nullptr);
  std::fclose(fp);
  EXPECT_EQ(read_file(path), "a b c \na \n");

  const std::string dbg = dir / "debug";
  dfopen(dbg.c_str());
  vallist_print("label", l);
  vallist_print(nullptr, nullptr);
  // Closed before the file is read, so both lines have reached it.
  dfclose();
  const std::string text = read_file(dbg);
  EXPECT_NE(text.find("label: a, b c\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<empty>\n"), std::string::npos) << text;
}

// ---- value-list files --------------------------------------------------------------

TEST(VallistTest, FileRoundTrip) {
  TempDir dir;
  const std::string path = dir / "list.txt";
  List l{"first", "", "with blank", "last"};
  ASSERT_EQ(vallist_write_file(l, path.c_str()), nullptr);
  EXPECT_EQ(read_file(path), "first\n\nwith blank\nlast\n");
  vallist_t *back = reinterpret_cast<vallist_t *>(1);  // overwritten, not freed
  ASSERT_EQ(vallist_read_file(&back, path.c_str()), nullptr);
  List b(back);
  EXPECT_EQ(texts(b), texts(l));

  List e;
  ASSERT_EQ(vallist_write_file(e, path.c_str()), nullptr);
  // An empty list gives an empty file, not a lone newline, since that would read back as one empty
  // value. The file's former content is gone too.
  EXPECT_EQ(read_file(path), "");
  vallist_t *none = nullptr;
  ASSERT_EQ(vallist_read_file(&none, path.c_str()), nullptr);
  EXPECT_EQ(none, nullptr);
}

TEST(VallistTest, ReadFileLineForms) {
  TempDir dir;
  struct Case {
    // A line is taken in pieces of at most 12287 characters. Exactly 12287 plus the newline stay
    // one value with no empty one after it; 12290 become 12287 and a second value of 3. A carriage
    // return stays part of the value.
    std::string content;
    Texts want;
  } cases[] = {
      {"a\nb", {"a", "b"}},          // no final newline
      {"a\n\nb\n", {"a", "", "b"}},  // empty line is an empty value
      {"\n", {""}},
      {"x\r\ny\n", {"x\r", "y"}},
      {std::string(12287, 'L') + "\nz\n", {std::string(12287, 'L'), "z"}},
      {std::string(12290, 'M') + "\n", {std::string(12287, 'M'), "MMM"}},
  };
  for (const auto &c : cases) {
    const std::string path = dir / "in.txt";
    write_file(path, c.content);
    vallist_t *list = nullptr;
    ASSERT_EQ(vallist_read_file(&list, path.c_str()), nullptr);
    List l(list);
    EXPECT_EQ(texts(l), c.want);
  }
}

TEST(VallistTest, WriteCarriageReturnWithoutNewline) {
  TempDir dir;
  const std::string path = dir / "cr.txt";
  List l{"dos\r", "mid\rdle", "unix"};
  ASSERT_EQ(vallist_write_file(l, path.c_str()), nullptr);
  // A carriage return anywhere in a value, at its end or in the middle, suppresses the newline
  // after it. Since reading splits at newlines, this file would come back as one value.
  EXPECT_EQ(read_file(path), "dos\rmid\rdleunix\n");
}

TEST(VallistTest, FileErrorsAreRecords) {
  TempDir dir;
  const std::string missing = dir / "no/such";
  vallist_t *list = reinterpret_cast<vallist_t *>(1);
  msgrec *rec = vallist_read_file(&list, missing.c_str());
  ASSERT_NE(rec, nullptr);
  // A failed open still clears the out pointer, so a caller may free or walk the list after an
  // error.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(rec->code, 55000);
  EXPECT_EQ(rec->message.msgid, 157515);
  EXPECT_NE(std::string(rec->text).find("for reading"), std::string::npos);
  EXPECT_NE(std::string(rec->text).find(missing), std::string::npos);

  List l{"v"};
  rec = vallist_write_file(l, missing.c_str());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, 55000);
  EXPECT_EQ(rec->message.msgid, 157516);
  EXPECT_NE(std::string(rec->text).find("for writing"), std::string::npos);
}

// A link or FIFO planted at the destination is refused at once; nothing is
// written through it or created at its target.
TEST(VallistTest, WriteFileRefusesLinksAndFifos) {
  enum Plant { kSymlink, kDangling, kHardLink, kFifo };
  for (const Plant plant : {kSymlink, kDangling, kHardLink, kFifo}) {
    SCOPED_TRACE(plant);
    TempDir dir;
    const std::string path = dir / "list.txt", target = dir / "target", absent = dir / "absent";
    write_file(target, "keep\n");
    switch (plant) {
      case kSymlink:
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
      case kDangling:
        ASSERT_EQ(symlink(absent.c_str(), path.c_str()), 0);
        break;
      case kHardLink:
        ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
    // Opening a FIFO for writing can block for want of a reader, and alarm ends the whole process,
    // so the write runs in a child. It reports 0 only for the refusal record; a missing record or
    // another id gives 1.
    const int status = testsupport::run_in_child([&] {
      alarm(60);  // a blocked open ends the child instead of the test run
      List l{"new"};
      msgrec *rec = vallist_write_file(l, path.c_str());
      return rec != nullptr && rec->message.msgid == 157516 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // A write through the symbolic or hard link would have changed this text; one through the
    // dangling link would have created the absent file checked next.
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_NE(access(absent.c_str(), F_OK), 0);
  }
}

// A new file appears whole under its name, with the mode an open would give,
// and no temporary name is left beside it.
TEST(VallistTest, WriteFileMakesANewFileInPlace) {
  TempDir dir;
  const std::string path = dir / "list.txt";
  // The mask decides the mode: 0666 without 022 leaves the 0644 checked below. It applies to the
  // whole process, so it is put back right after the write, and the write is checked with EXPECT
  // because ASSERT would return before that.
  const mode_t old_mask = umask(022);
  List l{"a", "b"};
  EXPECT_EQ(vallist_write_file(l, path.c_str()), nullptr);
  umask(old_mask);
  EXPECT_EQ(read_file(path), "a\nb\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  int entries = 0;
  DIR *d = opendir(dir.path().c_str());
  while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1);
}

TEST(VallistTest, WriteFailuresAreReported) {
  // This device accepts an open but fails writes as if the disk were full.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Values large enough to overflow the stream buffer fail while written;
  // the record names the last failing value.
  Texts values;
  for (int i = 0; i < 4; ++i) values.push_back(std::string(20000, static_cast<char>('a' + i)));
  List big(from(values));
  msgrec *rec = vallist_write_file(big, "/dev/full");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, 55000);
  EXPECT_EQ(rec->message.msgid, 157517);
  // The blank after the digit keeps a longer number from matching.
  EXPECT_NE(std::string(rec->text).find("#3 "), std::string::npos) << rec->text;

  // A small list fails only when the buffer is flushed at close.
  List small{"x"};
  rec = vallist_write_file(small, "/dev/full");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, 55000);
  EXPECT_NE(std::string(rec->text).find("/dev/full"), std::string::npos) << rec->text;
}

// ---- pattern matching ----------------------------------------------------------------

TEST(VallistTest, MatchAnyAndAll) {
  struct Case {
    // Patterns are searched for anywhere in a value unless anchored, ignoring case: ^ab finds AB1
    // but not xab.
    Texts patterns, values;
    // any needs one value that matches some pattern; all needs each value to match at least one.
    // With pattern a, b1 fails, so all is 0; adding pattern b makes it 1. An empty list on either
    // side gives 1 for both. A lone * matches for any but not for all.
    int any, all;
  } cases[] = {
      {{"*"}, {"whatever", "x"}, 1, 0},
      {{"^ab"}, {"xab", "AB1"}, 1, 0},
      {{"a"}, {"a1", "b1"}, 1, 0},
      {{"a", "b"}, {"a1", "b1"}, 1, 1},
      {{"^A.*Z$"}, {"abcz", "aZ"}, 1, 1},
      {{"q"}, {"a1", "b1"}, 0, 0},
      {{}, {"x"}, 1, 1},
      {{"q"}, {}, 1, 1},
      {{"[a-c]x$"}, {"BX", "zcx"}, 1, 1},
      {{"x", "[unclosed"}, {"zzz"}, 0, 0},  // the bad pattern is tried and fails
      {{"x", "[unclosed"}, {"x"}, 1, 1},    // a match comes before the bad pattern is needed
  };
  for (const auto &c : cases) {
    List p(from(c.patterns)), v(from(c.values));
    EXPECT_EQ(vallist_match_any(p, v), c.any) << (c.patterns.empty() ? "" : c.patterns[0]);
    EXPECT_EQ(vallist_match_all(p, v), c.all) << (c.patterns.empty() ? "" : c.patterns[0]);
  }
}

}  // namespace
