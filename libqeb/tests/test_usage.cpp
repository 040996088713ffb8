// The ordered table and the live-object usage table.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "kbprint.h"
#include "qeb.h"
#include "testsupport.h"

namespace {

// The keys are integers carried in the pointer itself, so the pointers are compared as numbers and
// not followed. Subtracting would not do, since a 64-bit difference need not fit the int result.
int cmp_int(const void *key, const void *entry_key) {
  const auto a = reinterpret_cast<intptr_t>(key), b = reinterpret_cast<intptr_t>(entry_key);
  return a < b ? -1 : (a > b ? 1 : 0);
}

void *K(intptr_t n) { return reinterpret_cast<void *>(n); }

// Entries stay in the slot they were inserted into, and order lists slot indexes by ascending key.
// Inserting 5, 1, 3 fills slots 0, 1, 2 and gives the order 1, 2, 0, read here as 1, 3, 5.
std::vector<intptr_t> order_of(const KBSortedTable *t) {
  std::vector<intptr_t> keys;
  for (uint32_t p = 0; p < t->count; p++) keys.push_back(reinterpret_cast<intptr_t>(t->entries[t->order[p]].key));
  return keys;
}

// Visits entries by slot, not by key, until a call returns a non-zero status. The iterator has to
// be freed here, because kb_sorted_free answers 12 while one is alive.
std::vector<intptr_t> iterate(KBSortedTable *t) {
  std::vector<intptr_t> seen;
  KBIterator *it = kb_iter_create(t);
  void *v = nullptr;
  for (kb_status rc = kb_iter_first(it, &v); rc == 0; rc = kb_iter_next(it, &v))
    seen.push_back(reinterpret_cast<intptr_t>(v));
  kb_iter_free(it);
  return seen;
}

TEST(KBSortedTableTest, OrderEntriesAndIteration) {
  KBSortedTable *t = kb_sorted_create(nullptr, nullptr, cmp_int, nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, KB_CONTAINER_SORTED);
  EXPECT_EQ(t->capacity, 256u);
  for (intptr_t k : {5, 1, 3}) ASSERT_EQ(kb_sorted_insert(t, K(k), K(k)), 0);
  EXPECT_EQ(order_of(t), (std::vector<intptr_t>{1, 3, 5}));
  EXPECT_EQ(t->entries[0].key, K(5));
  EXPECT_EQ(t->entries[2].key, K(3));
  EXPECT_EQ(iterate(t), (std::vector<intptr_t>{5, 1, 3}));
  // Both finds return the slot, not the rank: 3 is second in key order but sits in slot 2.
  EXPECT_EQ(kb_sorted_find(t, K(3)), 2);
  EXPECT_EQ(kb_sorted_find_bin(t, K(1)), 1);
  EXPECT_EQ(kb_sorted_find_bin(t, K(4)), -1);
  ASSERT_EQ(kb_sorted_insert(t, K(3), K(33)), 0);  // duplicates allowed
  EXPECT_EQ(order_of(t), (std::vector<intptr_t>{1, 3, 3, 5}));
  void *v = nullptr;
  EXPECT_EQ(kb_sorted_get_bin(t, K(3), &v), 0);
  EXPECT_EQ(v, K(3));  // the first equal one
  // A miss gives 49 and also clears v, which still held 3 from the lookup before.
  EXPECT_EQ(kb_sorted_get(t, K(9), &v), 49);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(kb_sorted_insert(t, K(1), nullptr), 2);
  EXPECT_EQ(kb_sorted_free(t), 0);
}

TEST(KBSortedTableTest, GrowthKeepsOrderAndIterators) {
  KBSortedTable *t = kb_sorted_create(nullptr, nullptr, cmp_int, nullptr, 0);
  // Descending keys put each new entry at the front of the order, and 256 of them fill the first
  // capacity exactly.
  for (intptr_t k = 256; k >= 1; k--) ASSERT_EQ(kb_sorted_insert(t, K(k), K(k)), 0);
  KBIterator *it = kb_iter_create(t);
  void *v = nullptr;
  ASSERT_EQ(kb_iter_first(it, &v), 0);
  ASSERT_EQ(kb_iter_next(it, &v), 0);
  EXPECT_EQ(v, K(255));
  // Entry 257 doubles the capacity while the iterator stands on slot 1; its next step must still
  // reach slot 2, which holds 254.
  ASSERT_EQ(kb_sorted_insert(t, K(1000), K(1000)), 0);
  EXPECT_EQ(t->capacity, 512u);
  EXPECT_EQ(kb_iter_next(it, &v), 0);
  EXPECT_EQ(v, K(254));
  std::vector<intptr_t> order = order_of(t);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.size(), 257u);
  // The refused free leaves the table whole, so it can be freed again once the iterator is gone.
  EXPECT_EQ(kb_sorted_free(t), 12);  // an iterator is alive
  kb_iter_free(it);
  EXPECT_EQ(kb_sorted_free(t), 0);
}

TEST(KBSortedTableTest, RemovalMovesIteratorAndGuards) {
  KBSortedTable *t = kb_sorted_create(nullptr, nullptr, cmp_int, nullptr, 0);
  for (intptr_t k : {10, 20, 30, 40}) kb_sorted_insert(t, K(k), K(k));
  KBIterator *it = kb_iter_create(t);
  void *v = nullptr;
  kb_iter_first(it, &v);
  kb_iter_next(it, &v);  // stands on 20 (index 1)
  // The guarded removal refuses an entry on which an iterator stands; the plain one takes it out
  // and the iterator carries on.
  EXPECT_EQ(kb_sorted_remove_guarded(t, K(20), &v), 12);
  EXPECT_EQ(kb_sorted_remove(t, K(20), &v), 0);
  EXPECT_EQ(v, K(20));
  ASSERT_EQ(kb_iter_next(it, &v), 0);
  EXPECT_EQ(v, K(30));  // the nearest used entry above, nothing skipped
  ASSERT_EQ(kb_iter_next(it, &v), 0);
  EXPECT_EQ(v, K(40));
  kb_iter_free(it);

  // A hold blocks removal as an iterator does. The guarded call answers 12, while the idle variant
  // answers 49, the same status as a miss.
  ASSERT_EQ(kb_sorted_hold(t, K(30), &v), 0);
  EXPECT_EQ(kb_sorted_remove_bin_guarded(t, K(30), &v), 12);
  EXPECT_EQ(kb_sorted_remove_idle(t, K(30), &v), 49);
  EXPECT_EQ(kb_sorted_release(t, K(30)), 0);
  EXPECT_EQ(kb_sorted_remove_bin_guarded(t, K(30), &v), 0);
  EXPECT_EQ(kb_sorted_count(t), 2u);
  // The freed entries are reused first.
  kb_sorted_insert(t, K(25), K(25));
  // Slots 1 and 2 were freed in that order, and 25 lands in slot 2, the one freed last.
  EXPECT_EQ(kb_sorted_find(t, K(25)), 2);
  // Slot 1 is still free and 999 lies beyond the capacity; both give 49.
  EXPECT_EQ(kb_sorted_get_at(t, 1, &v), 49);
  EXPECT_EQ(kb_sorted_get_at(t, 999, &v), 49);
  EXPECT_EQ(kb_sorted_remove_at(t, 0, &v), 0);
  EXPECT_EQ(v, K(10));
  EXPECT_EQ(kb_sorted_remove_at(t, 0, &v), 49);
  EXPECT_EQ(order_of(t), (std::vector<intptr_t>{25, 40}));
  EXPECT_EQ(kb_sorted_get_copy(t, K(40), &v), 53);  // no copy_value
  kb_sorted_free(t);
  EXPECT_EQ(kb_sorted_free(nullptr), 2);
}

int freed = 0;
// The callback gets only the value, so the count has to live outside it, and the test resets it
// first.
void count_free(void *) { freed++; }

TEST(KBSortedTableTest, OwningTableFreesValues) {
  freed = 0;
  KBSortedTable *t = kb_sorted_create(count_free, nullptr, cmp_int, nullptr, 1);
  kb_sorted_insert(t, K(1), K(1));
  kb_sorted_insert(t, K(2), K(2));
  // Starts non-null to show that the removal overwrites it: an owning table frees the value and
  // hands back null.
  void *v = K(99);
  EXPECT_EQ(kb_sorted_remove(t, K(1), &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(freed, 1);
  kb_sorted_free(t);
  EXPECT_EQ(freed, 2);
}

// Debug and the usage level are process-wide: each case sets and restores them.
class QeUsageTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Debug.load(); }
  // Puts the level back to 9, the value it has at program start.
  void TearDown() override {
    Debug.store(saved_);
    qe_set_usage_level(9);
  }
  int saved_ = 0;
};

TEST_F(QeUsageTest, RecordingFollowsDebugAndLeavesNoMeta) {
  // Recording needs Debug to reach the level, so 8 against 9 leaves this object out. It is also
  // freed at 8, which keeps the unknown-object report quiet.
  Debug.store(8);
  qe_obj_t *o = nullptr;
  QE_OBJ_NEW(&o);
  const char *file = nullptr;
  int line = -1;
  EXPECT_FALSE(qe_obj_usage_where(o, &file, &line));
  qe_obj_free(o);

  Debug.store(9);
  // Names the line of the next statement, so the two must stay adjacent.
  const int here = __LINE__ + 1;
  QE_OBJ_NEW(&o);
  EXPECT_EQ(o->meta, nullptr);
  ASSERT_TRUE(qe_obj_usage_where(o, &file, &line));
  EXPECT_STREQ(file, __FILE__);
  EXPECT_EQ(line, here);
  qe_obj_free(o);
  EXPECT_FALSE(qe_obj_usage_where(o, &file, &line));

  Debug.store(5);
  qe_set_usage_level(3);
  EXPECT_TRUE(qe_usage_recording());
}

TEST_F(QeUsageTest, ReportForUnrecordedObjectMasksSecrets) {
  testsupport::TempDir dir;
  testsupport::RunResult r = testsupport::capture_child([] {
    // Made with recording off and freed with it on, the object is not in the table, and that sets
    // off the report.
    Debug.store(0);
    qe_obj_t *o = nullptr;
    QE_OBJ_NEW(&o);
    qe_obj_set_string(o, "host", "h1");
    qe_obj_set_string(o, "Admin_Password", "hunter2");
    qe_obj_set_int(o, "port", 7);
    qe_obj_add_attr(o, "none", QE_TYPE_STRING, nullptr);
    Debug.store(9);
    qe_obj_free(o);
    return 0;
  });
  const std::string out = r.out + r.err;
  EXPECT_NE(out.find("Couldn't REMOVE OBJECT TYPE unknown FROM USAGE LIST created in file unknown line 0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("host = h1"), std::string::npos) << out;
  EXPECT_NE(out.find("port = "), std::string::npos) << out;
  EXPECT_NE(out.find("none;"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
}

TEST_F(QeUsageTest, DumpListsLeaksAndStartsAfresh) {
  testsupport::RunResult r = testsupport::capture_child([] {
    Debug.store(9);
    qe_obj_t *a = nullptr, *b = nullptr;
    QE_OBJ_NEW(&a);
    QE_OBJ_NEW(&b);
    qe_obj_set_string(b, "object_type", "leaky");
    int calls = 0;
    // A lambda passed as a function pointer cannot capture, and its user argument is the dump's
    // own, so a static pointer leads it to the count.
    static int *counter = &calls;
    qe_obj_usage_dump([](qe_obj_t *obj, void *user) {
      if (*static_cast<int *>(user) == 1) ++*counter;
      // Freeing here re-enters the usage table on the same thread while the dump is still walking
      // it.
      qe_obj_free(obj);
    });
    if (calls != 2) return 1;
    qe_obj_t *c = nullptr;
    QE_OBJ_NEW(&c);
    qe_obj_set_string(c, "object_type", "later");
    // The first dump discarded its table, so this one counts only c and reports 1 object, not 3.
    qe_obj_usage_dump(nullptr);
    qe_obj_free(c);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = r.out + r.err;
  EXPECT_NE(out.find("DUMPING OBJECT USAGE TABLE 2 OBJECTS LEAKED"), std::string::npos) << out;
  EXPECT_NE(out.find("DUMPING OBJECT USAGE TABLE 1 OBJECTS LEAKED"), std::string::npos) << out;
  EXPECT_NE(out.find("LEAKED OBJECT TYPE later created in file"), std::string::npos) << out;
}

}  // namespace
