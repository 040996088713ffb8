// Sorted singly linked lists and the algorithms over them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "kbsll.h"

namespace {

// Keep next first: no list call below is told where the link stands. The tag tells apart nodes
// whose keys are equal.
struct Item {
  Item *next;
  int key;
  int tag;
};

// Compares two nodes directly. The subtraction needs keys whose difference fits an int, as the
// small ones here do.
int cmp_items(const void *a, const void *b) {
  return static_cast<const Item *>(a)->key - static_cast<const Item *>(b)->key;
}

// Takes pointers to node pointers, the form qsort and bsearch pass for an array of node pointers.
// It cannot be swapped with cmp_items, which would read a pointer's bytes as a node.
int qcmp_items(const void *pa, const void *pb) {
  return (*static_cast<Item *const *>(pa))->key - (*static_cast<Item *const *>(pb))->key;
}

// Owns the nodes of a test; lists are built from them.
struct Pool {
  // Lists link these nodes by address, so the vector must not grow once a list has been built.
  std::vector<Item> items;
  explicit Pool(std::vector<int> keys) {
    items.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); i++) items.push_back({nullptr, keys[i], static_cast<int>(i)});
  }
  // Links items[from..to) in order and returns the head.
  Item *list(size_t from, size_t to) {
    // Builds from the last node backwards, so each node can point at the finished rest. An empty
    // range returns null, and any earlier links of the nodes are overwritten.
    Item *head = nullptr;
    for (size_t i = to; i > from; i--) {
      items[i - 1].next = head;
      head = &items[i - 1];
    }
    return head;
  }
};

std::vector<int> keys_of(const Item *l) {
  std::vector<int> k;
  for (; l; l = l->next) k.push_back(l->key);
  return k;
}

TEST(SortedListTest, InsertKeepsOrderAndReportsDuplicates) {
  Pool p({5, 1, 3, 9, 3, 1, 7});
  Item *head = nullptr;
  // Starts non-null, so the first insert has to clear it to pass.
  Item *dup = &p.items[0];
  for (int i = 0; i < 4; i++) {
    sorted_list_insert(&p.items[i], &head, &dup, cmp_items);
    EXPECT_EQ(dup, nullptr);
  }
  EXPECT_EQ(keys_of(head), (std::vector<int>{1, 3, 5, 9}));
  // Equal to the second node: unchanged list, duplicate names that node.
  sorted_list_insert(&p.items[4], &head, &dup, cmp_items);
  EXPECT_EQ(dup, &p.items[2]);
  // Equal to the head.
  sorted_list_insert(&p.items[5], &head, &dup, cmp_items);
  EXPECT_EQ(dup, &p.items[1]);
  sorted_list_insert(&p.items[6], &head, &dup, cmp_items);
  EXPECT_EQ(dup, nullptr);
  // Only 7 joined the list; the second 3 and the second 1 were reported and left out.
  EXPECT_EQ(keys_of(head), (std::vector<int>{1, 3, 5, 7, 9}));
  EXPECT_EQ(sll_count(head), 5);
}

TEST(SortedListTest, CompareAndSubset) {
  Pool p({1, 2, 3, 1, 2, 2, 3});
  Item *abc = p.list(0, 3);
  Item *ab = p.list(3, 5);
  // The lists agree on 1 and 2, then ab ends, so the longer one ranks higher.
  EXPECT_EQ(sll_compare(abc, ab, cmp_items), 1);
  EXPECT_EQ(sll_compare(ab, abc, cmp_items), -1);
  EXPECT_EQ(sll_compare(nullptr, nullptr, cmp_items), 0);
  EXPECT_EQ(sll_compare(abc, abc, cmp_items), 0);

  EXPECT_EQ(sll_is_subset(ab, abc, cmp_items), 1);
  EXPECT_EQ(sll_is_subset(abc, ab, cmp_items), 0);
  EXPECT_EQ(sll_is_subset(nullptr, abc, cmp_items), 1);
  // Nodes 2 and 3 form a subset that does not begin at the head of abc.
  Item *twothree = p.list(5, 7);
  EXPECT_EQ(sll_is_subset(twothree, abc, cmp_items), 1);
  EXPECT_EQ(sll_is_subset(abc, twothree, cmp_items), 0);
}

TEST(SortedListTest, SearchScansUpTo20AndBsearchesAbove) {
  // 20 and 21 sit on either side of the switch between the two methods. Keys are the even numbers
  // from 0 to 2n - 2, so odd probes fall into gaps, and -1, 2n - 1 and 2n fall outside.
  for (int n : {1, 20, 21, 50}) {
    std::vector<int> keys;
    for (int i = 0; i < n; i++) keys.push_back(i * 2);
    Pool p(keys);
    Item *head = p.list(0, keys.size());
    // A count of 0 must give the same answers as the true length.
    for (int count : {0, n}) {
      for (int k = -1; k <= 2 * n; k++) {
        Item probe{nullptr, k, -1};
        // The search wants the address of a node pointer, to suit qcmp_items.
        Item *pp = &probe;
        void *hit = sll_search(head, &pp, count, qcmp_items);
        if (k >= 0 && k % 2 == 0 && k < 2 * n)
          ASSERT_EQ(hit, &p.items[static_cast<size_t>(k / 2)]) << "n=" << n << " k=" << k;
        else
          ASSERT_EQ(hit, nullptr) << "n=" << n << " k=" << k;
      }
    }
  }
}

TEST(SortedListTest, MergeReplaceMovesAllOfAAndCollectsDisplaced) {
  Pool p({1, 4, 6, 9, 2, 4, 5, 9});
  Item *b = p.list(0, 4);  // 1 4 6 9
  Item *a = p.list(4, 8);  // 2 4 5 9
  Item *replaced = nullptr;
  sll_merge_replace(&a, &b, &replaced, cmp_items);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(keys_of(b), (std::vector<int>{1, 2, 4, 5, 6, 9}));
  // The equal nodes of A took the places of B's.
  std::vector<int> tags;
  for (Item *i = b; i; i = i->next) tags.push_back(i->tag);
  // Tags are pool indexes: 0 and 2 are B's nodes 1 and 6, while 4 to 7 are A's 2, 4, 5 and 9. B's
  // own 4 and 9, tags 1 and 3, are gone.
  EXPECT_EQ(tags, (std::vector<int>{0, 4, 5, 6, 2, 7}));
  ASSERT_EQ(keys_of(replaced), (std::vector<int>{4, 9}));
  EXPECT_EQ(replaced, &p.items[1]);
  EXPECT_EQ(replaced->next, &p.items[3]);

  // Into an empty B.
  Pool q({3, 7});
  Item *qa = q.list(0, 2), *qb = nullptr, *none = nullptr;
  sll_merge_replace(&qa, &qb, &none, cmp_items);
  EXPECT_EQ(keys_of(qb), (std::vector<int>{3, 7}));
  EXPECT_EQ(none, nullptr);
}

TEST(SortedListTest, ExtractCommonAndMissing) {
  Pool p({2, 4, 6, 1, 2, 3, 4, 7});
  Item *a = p.list(0, 3);  // 2 4 6
  Item *b = p.list(3, 8);  // 1 2 3 4 7
  Item *common = nullptr;
  // Passed by value, a keeps its nodes; the matches are taken out of b.
  sll_extract_common(a, &b, &common, cmp_items);
  EXPECT_EQ(keys_of(common), (std::vector<int>{2, 4}));
  EXPECT_EQ(keys_of(b), (std::vector<int>{1, 3, 7}));
  EXPECT_EQ(keys_of(a), (std::vector<int>{2, 4, 6}));

  Pool q({2, 4, 1, 2, 3, 4, 7});
  Item *qa = q.list(0, 2);  // 2 4
  Item *qb = q.list(2, 7);  // 1 2 3 4 7
  Item *missing = nullptr;
  // The reverse selection: nodes of qb whose keys qa lacks move out, and the shared 2 and 4 stay.
  sll_extract_missing(&qa, &qb, &missing, cmp_items);
  EXPECT_EQ(keys_of(missing), (std::vector<int>{1, 3, 7}));
  EXPECT_EQ(keys_of(qb), (std::vector<int>{2, 4}));

  Item *empty = nullptr, *all = nullptr;
  // With nothing to match, the whole of qb counts as missing and its head becomes null.
  sll_extract_missing(&empty, &qb, &all, cmp_items);
  EXPECT_EQ(keys_of(all), (std::vector<int>{2, 4}));
  EXPECT_EQ(qb, nullptr);
}

TEST(SortedListTest, SortAppendPrependMapFind) {
  Pool p({5, 3, 8, 1, 9, 2});
  Item *head = static_cast<Item *>(sll_sort(p.list(0, 6), 0, qcmp_items));
  EXPECT_EQ(keys_of(head), (std::vector<int>{1, 2, 3, 5, 8, 9}));

  int count = 0;
  void **arr = sll_sorted_array(head, &count, qcmp_items);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(static_cast<Item *>(arr[0])->key, 1);
  EXPECT_EQ(static_cast<Item *>(arr[5])->key, 9);
  // The array is a separate allocation; the nodes it points to still belong to the pool.
  free(arr);

  Pool q({10, 11, 12, 13});
  Item *a = nullptr;
  // Appending to a null list has to set the head itself.
  sll_append_list(&a, q.list(0, 2));
  sll_append_list(&a, q.list(2, 3));
  EXPECT_EQ(keys_of(a), (std::vector<int>{10, 11, 12}));
  Item *b = q.list(3, 4);
  sll_prepend_list(&a, &b);
  EXPECT_EQ(keys_of(a), (std::vector<int>{13, 10, 11, 12}));
  Item *nothing = nullptr;
  sll_prepend_list(&a, &nothing);
  EXPECT_EQ(sll_count(a), 4);

  Pool copies({0, 0, 0, 0});
  // The mapper is a lambda without captures, so it reaches its pool and position through statics.
  // They are assigned apart from their declarations because a static's initialiser runs only once,
  // while the test may be repeated in one process.
  static Pool *target;
  target = &copies;
  static int next;
  next = 0;
  Item *mapped = static_cast<Item *>(sll_map(a, [](void *n) -> void * {
    Item *c = &target->items[static_cast<size_t>(next++)];
    c->key = static_cast<Item *>(n)->key + 100;
    return c;
  }));
  EXPECT_EQ(keys_of(mapped), (std::vector<int>{113, 110, 111, 112}));

  int key = 11;
  // The callback gets the address of a node pointer and then the key, and returns 0 for a match.
  auto *found = static_cast<Item *>(sll_find(a, &key, [](const void *np, const void *k) {
    return (*static_cast<Item *const *>(np))->key == *static_cast<const int *>(k) ? 0 : 1;
  }));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->key, 11);

  // foreach_safe may free each node.
  Item *heap = nullptr;
  for (int i = 0; i < 3; i++) {
    auto *n = static_cast<Item *>(malloc(sizeof(Item)));
    *n = {heap, i, 0};
    heap = n;
  }
  // The walk must read a node's link before the callback frees that node.
  sll_foreach_safe(heap, [](void *n) { free(n); });
}

}  // namespace
