#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "container_callbacks.h"
#include "kbcontainers.h"
#include "kbobject.h"
#include "kbstatus.h"

namespace {

using namespace containertest;

char *key(const std::string &s) { return strdup(s.c_str()); }

class KBListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_values_freed = 0;
    g_keys_freed = 0;
  }
  void TearDown() override {
    if (list_) {
      EXPECT_EQ(0, kb_list_free(list_));
    }
  }
  KBList *owning() { return list_ = kb_list_create(free_value, copy_value, compare, free_key, 1); }
  KBList *borrowing() { return list_ = kb_list_create(free_value, copy_value, compare, free_key, 0); }
  // Values of the list from head to tail.
  std::vector<int> values() {
    std::vector<int> out;
    for (KBListEntry *e = list_->first; e; e = e->next) out.push_back(num(e->value));
    return out;
  }
  KBListEntry *entry(const char *k) {
    for (KBListEntry *e = list_->first; e; e = e->next)
      if (e->key && strcmp(static_cast<char *>(e->key), k) == 0) return e;
    return nullptr;
  }
  KBList *list_ = nullptr;
};

TEST_F(KBListTest, PlacementAndPositions) {
  KBList *l = owning();
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(KB_OBJ_REGISTERED | KB_OBJ_COMPLETE, l->header.flags);
  ASSERT_EQ(0, kb_list_append(l, key("a"), val(1)));
  ASSERT_EQ(0, kb_list_append(l, key("b"), val(2)));
  ASSERT_EQ(0, kb_list_prepend(l, key("c"), val(3)));
  ASSERT_EQ(0, kb_list_push(l, val(4)));
  ASSERT_EQ(0, kb_list_insert_at(l, key("d"), val(5), 0));   // 0 means the head
  ASSERT_EQ(0, kb_list_insert_at(l, key("e"), val(6), 3));   // before the third
  ASSERT_EQ(0, kb_list_insert_at(l, key("f"), val(7), 12));  // beyond: the tail
  EXPECT_EQ((std::vector<int>{5, 4, 6, 3, 1, 2, 7}), values());
  EXPECT_EQ(7u, kb_list_count(l));
  EXPECT_EQ(nullptr, l->first->prev);
  EXPECT_EQ(nullptr, l->last->next);
  EXPECT_EQ(7, num(l->last->value));

  void *v = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(KB_ENOENT, kb_list_get_at(l, 0, &v));
  EXPECT_EQ(KB_ENOENT, kb_list_get_at(l, 8, &v));
  EXPECT_EQ(reinterpret_cast<void *>(0x1), v);  // untouched on refusal
  ASSERT_EQ(0, kb_list_get_at(l, 3, &v));
  EXPECT_EQ(6, num(v));

  // Position skips the keyless pushed entry and counts from 1.
  EXPECT_EQ(1u, kb_list_position(l, "d"));
  EXPECT_EQ(5u, kb_list_position(l, "a"));
  EXPECT_EQ(0u, kb_list_position(l, "zz"));
  EXPECT_EQ(KB_ENOENT, kb_get_error());

  EXPECT_EQ(KB_ENOENT, kb_list_remove_at(l, 0, &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(KB_ENOENT, kb_list_remove_at(l, 8, nullptr));
  ASSERT_EQ(0, kb_list_remove_at(l, 2, nullptr));  // the keyless one
  ASSERT_EQ(0, kb_list_pop(l, &v));
  EXPECT_EQ(nullptr, v);  // an owning list frees what it removes
  EXPECT_EQ(2, g_values_freed.load());
  EXPECT_EQ(1, g_keys_freed.load());
  EXPECT_EQ((std::vector<int>{6, 3, 1, 2, 7}), values());

  ASSERT_EQ(0, kb_list_clear(l));
  EXPECT_EQ(0u, kb_list_count(l));
  EXPECT_EQ(nullptr, l->first);
  EXPECT_EQ(nullptr, l->last);
  EXPECT_EQ(7, g_values_freed.load());
  EXPECT_EQ(6, g_keys_freed.load());
}

TEST_F(KBListTest, EqualKeysAndTimeToLive) {
  KBList *l = owning();
  // Without a ttl equal keys coexist and a lookup finds the older one.
  ASSERT_EQ(0, kb_list_append(l, key("k"), val(1)));
  ASSERT_EQ(0, kb_list_append(l, key("k"), val(2)));
  void *v = nullptr;
  ASSERT_EQ(0, kb_list_find(l, "k", &v));
  EXPECT_EQ(1, num(v));

  // A finite ttl refuses an unexpired equal key and leaves the list alone.
  ASSERT_EQ(0, kb_list_append_ttl(l, key("k2"), val(9), -5));  // already expired
  int *three = val(3);
  char *k = key("k");
  EXPECT_EQ(KB_EEXIST, kb_list_append_ttl(l, k, three, 60));
  EXPECT_EQ(KB_EEXIST, kb_get_error());
  free(k);
  free(three);
  EXPECT_EQ(3u, kb_list_count(l));

  // An expired equal key is removed first (and freed by the owning list).
  ASSERT_EQ(0, kb_list_append_ttl(l, key("k2"), val(4), 60));
  EXPECT_EQ(3u, kb_list_count(l));
  EXPECT_EQ(1, g_values_freed.load());
  ASSERT_EQ(0, kb_list_find(l, "k2", &v));
  EXPECT_EQ(4, num(v));

  // Expiry: now + ttl, saturating at never.
  const int64_t before = time(nullptr);
  ASSERT_EQ(0, kb_list_append_ttl(l, key("t1"), val(5), 100));
  EXPECT_GE(entry("t1")->expiry, before + 100);
  EXPECT_LE(entry("t1")->expiry, time(nullptr) + 100);
  ASSERT_EQ(0, kb_list_append_ttl(l, key("t2"), val(6), INT64_MAX - 10));
  EXPECT_EQ(INT64_MAX, entry("t2")->expiry);
}

TEST_F(KBListTest, LookupOfExpiredEntryRemovesIt) {
  KBList *l = owning();
  ASSERT_EQ(0, kb_list_append(l, key("live"), val(1)));
  ASSERT_EQ(0, kb_list_append_ttl(l, key("old"), val(2), -1));
  void *v = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(KB_ETIME, kb_list_find(l, "old", &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(KB_ETIME, kb_get_error());
  EXPECT_EQ(1u, kb_list_count(l));
  EXPECT_EQ(1, g_values_freed.load());
  EXPECT_EQ(KB_ENOENT, kb_list_find(l, "old", &v));

  // A non-owning list forgets the expired value without freeing it.
  KBList *b = kb_list_create(free_value, nullptr, compare, free_key, 0);
  int stack_value = 7;
  ASSERT_EQ(0, kb_list_append_ttl(b, key("old"), &stack_value, -1));
  EXPECT_EQ(KB_ETIME, kb_list_find(b, "old", &v));
  EXPECT_EQ(0u, kb_list_count(b));
  EXPECT_EQ(1, g_values_freed.load());
  EXPECT_EQ(0, kb_list_free(b));
}

TEST_F(KBListTest, CopyHoldReleaseAndBusyEntries) {
  KBList *l = owning();
  ASSERT_EQ(0, kb_list_append(l, key("a"), val(1)));
  void *v = nullptr;
  ASSERT_EQ(0, kb_list_find_copy(l, "a", &v));
  EXPECT_EQ(1, num(v));
  EXPECT_NE(l->first->value, v);
  free(v);
  EXPECT_EQ(0, l->first->use_count);

  ASSERT_EQ(0, kb_list_find_hold(l, "a", &v));
  ASSERT_EQ(0, kb_list_find_hold(l, "a", &v));
  EXPECT_EQ(2, l->first->use_count);
  EXPECT_EQ(KB_EBUSY, kb_list_remove_checked(l, "a", &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(KB_EBUSY, kb_list_remove_at_checked(l, 1, nullptr));
  char *nk = key("a");
  int *nv = val(2);
  EXPECT_EQ(KB_EBUSY, kb_list_replace(l, nk, nullptr, nv, nullptr));
  free(nk);
  free(nv);
  EXPECT_EQ(1, num(l->first->value));
  ASSERT_EQ(0, kb_list_release(l, "a"));
  ASSERT_EQ(0, kb_list_release(l, "a"));
  ASSERT_EQ(0, kb_list_release(l, "a"));  // stays at 0
  EXPECT_EQ(0, l->first->use_count);
  EXPECT_EQ(KB_ENOENT, kb_list_release(l, "zz"));

  // A held entry still goes through an unchecked removal.
  ASSERT_EQ(0, kb_list_find_hold(l, "a", &v));
  EXPECT_EQ(0, kb_list_remove(l, "a", &v));
  EXPECT_EQ(0u, kb_list_count(l));
}

TEST_F(KBListTest, CopyFailureAndMissingCallbacks) {
  KBList *l = list_ = kb_list_create(free_value, copy_null, compare, free_key, 1);
  ASSERT_EQ(0, kb_list_append(l, key("a"), val(1)));
  void *v = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(KB_ENOMEM, kb_list_find_copy(l, "a", &v));
  EXPECT_EQ(nullptr, v);

  // Keyed calls on a list without a comparison refuse instead of crashing.
  KBList *bare = kb_list_create(nullptr, nullptr, nullptr, nullptr, 0);
  int x = 1;
  ASSERT_EQ(0, kb_list_append(bare, const_cast<char *>("k"), &x));
  ASSERT_EQ(0, kb_list_append(bare, const_cast<char *>("k"), &x));
  EXPECT_EQ(2, kb_list_find(bare, "k", &v));
  EXPECT_EQ(2, kb_list_find_copy(bare, "k", &v));
  EXPECT_EQ(2, kb_list_append_ttl(bare, const_cast<char *>("k"), &x, 5));
  EXPECT_EQ(2, kb_list_remove(bare, "k", &v));
  EXPECT_EQ(0, kb_list_pop(bare, &v));
  EXPECT_EQ(&x, v);
  EXPECT_EQ(0, kb_list_free(bare));
}

TEST_F(KBListTest, NullArguments) {
  void *v = nullptr;
  int x = 0;
  KBList *l = owning();
  const kb_status results[] = {
      kb_list_free(nullptr),
      kb_list_append(nullptr, nullptr, &x),
      kb_list_append(l, nullptr, nullptr),
      kb_list_prepend(l, nullptr, nullptr),
      kb_list_insert_at(nullptr, nullptr, &x, 1),
      kb_list_get_at(l, 1, nullptr),
      kb_list_find(l, nullptr, &v),
      kb_list_find(l, "k", nullptr),
      kb_list_find_hold(nullptr, "k", &v),
      kb_list_release(l, nullptr),
      kb_list_remove(l, nullptr, &v),
      kb_list_remove_at(nullptr, 1, &v),
      kb_list_replace(l, nullptr, nullptr, &x, nullptr),
      kb_list_replace(l, const_cast<char *>("k"), nullptr, nullptr, nullptr),
      kb_list_clear(nullptr),
      kb_list_foreach(l, nullptr, nullptr),
      kb_iter_free(nullptr),
      kb_iter_first(nullptr, &v),
  };
  for (size_t i = 0; i < sizeof results / sizeof results[0]; i++) EXPECT_EQ(2, results[i]) << i;
  EXPECT_EQ(KB_EINVAL, kb_get_error());
  EXPECT_EQ(0u, kb_list_count(nullptr));
  EXPECT_EQ(0u, kb_list_position(nullptr, "k"));
  EXPECT_EQ(nullptr, kb_iter_create(nullptr));
}

TEST_F(KBListTest, Replace) {
  KBList *l = owning();
  ASSERT_EQ(0, kb_list_append(l, key("a"), val(1)));
  ASSERT_EQ(0, kb_list_append(l, key("b"), val(2)));

  // Old value and key handed out.
  void *ok = nullptr, *ov = nullptr;
  ASSERT_EQ(0, kb_list_replace(l, key("a"), &ok, val(10), &ov));
  EXPECT_STREQ("a", static_cast<char *>(ok));
  EXPECT_EQ(1, num(ov));
  free(ok);
  free(ov);
  EXPECT_EQ(0, g_values_freed.load());

  // Old ones freed by the callbacks; position kept.
  ASSERT_EQ(0, kb_list_replace(l, key("a"), nullptr, val(11), nullptr));
  EXPECT_EQ(1, g_values_freed.load());
  EXPECT_EQ(1, g_keys_freed.load());
  EXPECT_EQ((std::vector<int>{11, 2}), values());

  // The same pointers given again are kept, not freed.
  KBListEntry *b = entry("b");
  ASSERT_EQ(0, kb_list_replace(l, static_cast<char *>(b->key), nullptr, b->value, nullptr));
  EXPECT_EQ(1, g_values_freed.load());
  EXPECT_EQ(2, num(entry("b")->value));

  // An absent key is appended, both outs NULL.
  ok = ov = reinterpret_cast<void *>(0x1);
  ASSERT_EQ(0, kb_list_replace(l, key("c"), &ok, val(3), &ov));
  EXPECT_EQ(nullptr, ok);
  EXPECT_EQ(nullptr, ov);
  EXPECT_EQ((std::vector<int>{11, 2, 3}), values());
}

TEST_F(KBListTest, NonOwningRemovalHandsOutTheValue) {
  KBList *l = borrowing();
  int a = 1, b = 2;
  ASSERT_EQ(0, kb_list_append(l, key("a"), &a));
  ASSERT_EQ(0, kb_list_append(l, key("b"), &b));
  void *v = nullptr;
  ASSERT_EQ(0, kb_list_remove(l, "a", &v));
  EXPECT_EQ(&a, v);
  EXPECT_EQ(1, g_keys_freed.load());  // keys are the list's in any case
  EXPECT_EQ(KB_ENOENT, kb_list_remove(l, "a", &v));
  EXPECT_EQ(nullptr, v);
  // kb_list_free would pass b to free_value: take it back first.
  ASSERT_EQ(0, kb_list_remove(l, "b", &v));
  EXPECT_EQ(&b, v);
  EXPECT_EQ(0, g_values_freed.load());
}

TEST_F(KBListTest, FreeCallsFreeValueEvenWhenNotOwning) {
  KBList *l = borrowing();
  ASSERT_EQ(0, kb_list_append(l, key("a"), val(1)));
  ASSERT_EQ(0, kb_list_append(l, nullptr, val(2)));
  KBIterator *it = kb_iter_create(l);
  ASSERT_NE(nullptr, it);
  EXPECT_EQ(KB_EBUSY, kb_list_free(l));
  EXPECT_EQ(KB_EBUSY, kb_get_error());
  EXPECT_EQ(0, kb_iter_free(it));
  EXPECT_EQ(0, kb_list_free(l));
  list_ = nullptr;
  EXPECT_EQ(2, g_values_freed.load());
  EXPECT_EQ(1, g_keys_freed.load());
}

TEST_F(KBListTest, RegistryReferencesDeferDestruction) {
  KBList *l = owning();
  ASSERT_EQ(0, kb_list_append(l, key("a"), val(1)));
  ASSERT_EQ(0, kb_handle_ref(l));
  EXPECT_EQ(0, kb_list_free(l));  // one reference dropped, list intact
  EXPECT_EQ(1u, kb_list_count(l));
  EXPECT_EQ(0, g_values_freed.load());
  EXPECT_EQ(0, kb_handle_release(l));  // the last release runs the destroy callback
  list_ = nullptr;
  EXPECT_EQ(1, g_values_freed.load());

  // Iterators too.
  KBList *m = owning();
  KBIterator *it = kb_iter_create(m);
  ASSERT_EQ(0, kb_handle_ref(it));
  EXPECT_EQ(0, kb_iter_free(it));
  EXPECT_EQ(KB_EBUSY, kb_list_free(m));
  EXPECT_EQ(0, kb_handle_release(it));
}

TEST_F(KBListTest, NoLockFlag) {
  KBList *l = owning();
  EXPECT_EQ(1, kb_list_lock(l));
  kb_list_unlock(l, 1);
  kb_obj_set_flags(&l->header.flags, KB_OBJ_NOLOCK);
  EXPECT_EQ(0, kb_list_lock(l));
  kb_list_unlock(l, 0);
  ASSERT_EQ(0, kb_list_append(l, key("a"), val(1)));
  void *v = nullptr;
  ASSERT_EQ(0, kb_list_find(l, "a", &v));
  // Iterators lock the mutex whatever the flag: a second thread cannot take
  // it while the test thread holds it.
  KBIterator *it = kb_iter_create(l);
  ASSERT_EQ(0, kb_mutex_lock(l->mutex));
  std::atomic<bool> moved{false};
  std::thread t([&] {
    void *w = nullptr;
    kb_iter_first(it, &w);
    moved = true;
  });
  for (int i = 0; i < 50 && !moved; i++) std::this_thread::yield();
  EXPECT_FALSE(moved.load());
  kb_mutex_unlock(l->mutex);
  t.join();
  EXPECT_TRUE(moved.load());
  EXPECT_EQ(0, kb_iter_free(it));
}

// The holder of an entry that expires keeps a valid value: the lookup that
// meets the expired entry takes it off the list, and the last release frees it.
TEST_F(KBListTest, ExpiredHeldEntryLivesUntilLastRelease) {
  KBList *l = owning();
  ASSERT_EQ(0, kb_list_append_ttl(l, key("h"), val(42), 60));
  void *held = nullptr, *v = nullptr;
  ASSERT_EQ(0, kb_list_find_hold(l, "h", &held));
  ASSERT_EQ(0, kb_list_find_hold(l, "h", &v));
  entry("h")->expiry = time(nullptr) - 5;

  EXPECT_EQ(KB_ETIME, kb_list_find(l, "h", &v));
  EXPECT_EQ(0u, kb_list_count(l));
  EXPECT_EQ(0, g_values_freed.load());
  EXPECT_EQ(42, num(held));  // still valid (ASan would object otherwise)

  // A new entry under the same key does not take the pending releases.
  ASSERT_EQ(0, kb_list_append_ttl(l, key("h"), val(43), 60));
  ASSERT_EQ(0, kb_list_release(l, "h"));
  EXPECT_EQ(0, g_values_freed.load());
  ASSERT_EQ(0, kb_list_release(l, "h"));
  EXPECT_EQ(1, g_values_freed.load());
  EXPECT_EQ(1, g_keys_freed.load());
  ASSERT_EQ(0, kb_list_find(l, "h", &v));
  EXPECT_EQ(43, num(v));

  // Expired while held, met by the holder's own release: the hold is dropped
  // and the value freed at once.
  ASSERT_EQ(0, kb_list_find_hold(l, "h", &v));
  entry("h")->expiry = time(nullptr) - 5;
  EXPECT_EQ(KB_ETIME, kb_list_release(l, "h"));
  EXPECT_EQ(2, g_values_freed.load());
  EXPECT_EQ(0u, kb_list_count(l));

  // Met by an append's duplicate check; freeing the list frees the retired
  // entry that is still held.
  ASSERT_EQ(0, kb_list_append_ttl(l, key("g"), val(7), 60));
  ASSERT_EQ(0, kb_list_find_hold(l, "g", &held));
  entry("g")->expiry = time(nullptr) - 5;
  ASSERT_EQ(0, kb_list_append_ttl(l, key("g"), val(8), 60));
  EXPECT_EQ(7, num(held));
  EXPECT_EQ(2, g_values_freed.load());
  EXPECT_EQ(0, kb_list_free(l));
  list_ = nullptr;
  EXPECT_EQ(4, g_values_freed.load());
}

// ---- Iterators ----------------------------------------------------------------

enum Move { FIRST, NEXT, PREV, LAST, CURRENT };

struct FixupCase {
  const char *name;
  std::vector<Move> place;  // moves that put the iterator on its entry
  int removed;              // value of the entry removed (entries are 1..5)
  std::vector<Move> then;   // moves after the removal
  std::vector<int> expect;  // their values, -1 for 49
};

class KBListIterTest : public KBListTest, public ::testing::WithParamInterface<FixupCase> {};

kb_status move(KBIterator *it, Move m, void **v) {
  switch (m) {
    case FIRST:
      return kb_iter_first(it, v);
    case NEXT:
      return kb_iter_next(it, v);
    case PREV:
      return kb_iter_prev(it, v);
    case LAST:
      return kb_iter_last(it, v);
    case CURRENT:
      return kb_iter_current(it, v);
  }
  return -1;
}

TEST_P(KBListIterTest, FixupAfterRemoval) {
  const FixupCase &c = GetParam();
  KBList *l = owning();
  for (int i = 1; i <= 5; i++) ASSERT_EQ(0, kb_list_append(l, key(std::to_string(i)), val(i)));
  KBIterator *it = kb_iter_create(l);
  ASSERT_NE(nullptr, it);
  void *v = nullptr;
  for (Move m : c.place) ASSERT_EQ(0, move(it, m, &v));
  ASSERT_EQ(0, kb_list_remove(l, std::to_string(c.removed).c_str(), nullptr));
  std::vector<int> got;
  for (Move m : c.then) {
    const kb_status rc = move(it, m, &v);
    got.push_back(rc == 0 ? num(v) : -1);
    if (rc != 0) {
      EXPECT_EQ(KB_ENOENT, rc);
      EXPECT_EQ(nullptr, v);
    }
  }
  EXPECT_EQ(c.expect, got);
  EXPECT_EQ(0, kb_iter_free(it));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KBListIterTest,
    ::testing::Values(FixupCase{"ForwardRemoveCurrent", {FIRST, NEXT, NEXT}, 3, {NEXT, NEXT, NEXT}, {4, 5, -1}},
                      FixupCase{"ForwardRemoveNext", {FIRST, NEXT, NEXT}, 4, {NEXT, NEXT}, {5, -1}},
                      FixupCase{"ForwardRemovePrevious", {FIRST, NEXT, NEXT}, 2, {NEXT, PREV, PREV}, {4, 3, 1}},
                      FixupCase{"ForwardRemoveFirst", {FIRST, NEXT}, 1, {PREV, NEXT}, {-1, 3}},
                      FixupCase{"ForwardRemoveLastOnIt", {LAST, PREV, NEXT}, 5, {NEXT, NEXT, PREV}, {4, -1, 3}},
                      FixupCase{"BackwardRemoveCurrent", {LAST, PREV, PREV}, 3, {PREV, PREV, PREV}, {2, 1, -1}},
                      FixupCase{"BackwardRemoveNext", {LAST, PREV, PREV}, 4, {NEXT, NEXT}, {5, -1}},
                      FixupCase{"BackwardRemovePrevious", {LAST, PREV, PREV}, 2, {PREV, PREV}, {1, -1}},
                      FixupCase{"BackwardRemoveFirstOnIt", {LAST, PREV, PREV, PREV, PREV}, 1, {PREV, PREV}, {2, -1}},
                      FixupCase{"BackwardRemoveLast", {LAST, PREV}, 5, {NEXT, NEXT}, {-1, -1}},
                      FixupCase{"PlacedWithFirstRemoveHead", {FIRST}, 1, {CURRENT, CURRENT, NEXT, NEXT}, {2, 2, 2, 3}},
                      FixupCase{"PlacedWithLastRemoveTail", {LAST}, 5, {CURRENT, PREV, PREV}, {4, 4, 3}},
                      FixupCase{"FirstAfterRemovalForgetsTheMark", {FIRST, NEXT}, 2, {FIRST, NEXT}, {1, 3}}),
    [](const ::testing::TestParamInfo<FixupCase> &info) { return std::string(info.param.name); });

TEST_F(KBListTest, IteratorBasics) {
  KBList *l = owning();
  KBIterator *it = kb_iter_create(l);
  ASSERT_NE(nullptr, it);
  void *v = reinterpret_cast<void *>(0x1);
  void *k = reinterpret_cast<void *>(0x1);
  // An empty list and a new iterator: nothing to reach.
  EXPECT_EQ(KB_ENOENT, kb_iter_first(it, &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(KB_ENOENT, kb_iter_current(it, &v));
  for (int i = 1; i <= 3; i++) ASSERT_EQ(0, kb_list_append(l, key(std::to_string(i)), val(i)));
  EXPECT_EQ(KB_ENOENT, kb_iter_next(it, &v));
  EXPECT_EQ(KB_ENOENT, kb_iter_prev(it, &v));

  ASSERT_EQ(0, kb_iter_first_key(it, &k, &v));
  EXPECT_STREQ("1", static_cast<char *>(k));
  ASSERT_EQ(0, kb_iter_next_key(it, &k, &v));
  EXPECT_STREQ("2", static_cast<char *>(k));
  ASSERT_EQ(0, kb_iter_prev_key(it, &k, &v));
  EXPECT_STREQ("1", static_cast<char *>(k));
  EXPECT_EQ(KB_ENOENT, kb_iter_prev_key(it, &k, &v));
  EXPECT_EQ(nullptr, k);
  ASSERT_EQ(0, kb_iter_current(it, &v));
  EXPECT_EQ(1, num(v));  // a failed step stays put

  // Walk to the end; the end answers 49 and stays on the last entry.
  ASSERT_EQ(0, kb_iter_last(it, &v));
  EXPECT_EQ(KB_ENOENT, kb_iter_next(it, &v));
  EXPECT_EQ(KB_ENOENT, kb_iter_next(it, &v));
  ASSERT_EQ(0, kb_iter_current(it, &v));
  EXPECT_EQ(3, num(v));

  // An iterator on an entry makes it busy; a second iterator elsewhere does not.
  KBIterator *other = kb_iter_create(l);
  ASSERT_EQ(0, kb_iter_first(other, &v));
  EXPECT_EQ(KB_EBUSY, kb_list_remove_checked(l, "3", nullptr));
  EXPECT_EQ(KB_EBUSY, kb_list_remove_at_checked(l, 1, nullptr));
  EXPECT_EQ(0, kb_list_remove_checked(l, "2", nullptr));
  EXPECT_EQ(0, kb_iter_free(other));
  EXPECT_EQ(0, kb_iter_free(it));
}

TEST_F(KBListTest, IteratorsSurviveRemovingEverything) {
  KBList *l = owning();
  for (int i = 1; i <= 4; i++) ASSERT_EQ(0, kb_list_append(l, key(std::to_string(i)), val(i)));
  KBIterator *a = kb_iter_create(l);
  KBIterator *b = kb_iter_create(l);
  void *v = nullptr;
  ASSERT_EQ(0, kb_iter_first(a, &v));
  ASSERT_EQ(0, kb_iter_first(b, &v));
  ASSERT_EQ(0, kb_iter_next(b, &v));
  // Remove each entry as a walks over it: the walk sees every entry once.
  std::vector<int> seen;
  kb_status rc = kb_iter_first(a, &v);
  while (rc == 0) {
    seen.push_back(num(v));
    ASSERT_EQ(0, kb_list_remove(l, std::to_string(num(v)).c_str(), nullptr));
    rc = kb_iter_next(a, &v);
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), seen);
  EXPECT_EQ(KB_ENOENT, kb_iter_current(a, &v));
  EXPECT_EQ(KB_ENOENT, kb_iter_current(b, &v));
  EXPECT_EQ(nullptr, a->current);
  EXPECT_EQ(nullptr, b->current);

  // Clearing under a placed iterator leaves it on nothing too.
  for (int i = 1; i <= 3; i++) ASSERT_EQ(0, kb_list_append(l, key(std::to_string(i)), val(i)));
  ASSERT_EQ(0, kb_iter_last(a, &v));
  ASSERT_EQ(0, kb_list_clear(l));
  EXPECT_EQ(KB_ENOENT, kb_iter_next(a, &v));
  EXPECT_EQ(KB_ENOENT, kb_iter_prev(a, &v));
  EXPECT_EQ(0, kb_iter_free(a));
  EXPECT_EQ(0, kb_iter_free(b));
}

// ---- Threads ------------------------------------------------------------------

// Threads share one list: each adds, finds, holds and removes its own keys
// while a walker iterates and another thread removes entries under it.
TEST_F(KBListTest, SharedBetweenThreads) {
  KBList *l = owning();
  constexpr int kThreads = 4, kKeys = 300;
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    KBIterator *it = kb_iter_create(l);
    void *v = nullptr;
    while (!stop) {
      // Values may be freed once the lock is released: only the pointers are
      // looked at.
      for (kb_status rc = kb_iter_first(it, &v); rc == 0; rc = kb_iter_next(it, &v)) EXPECT_NE(nullptr, v);
    }
    kb_iter_free(it);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kKeys; i++) {
        const std::string k = std::to_string(t) + "/" + std::to_string(i);
        EXPECT_EQ(0, kb_list_append_ttl(l, key(k), val(i), 60));
        void *v = nullptr;
        EXPECT_EQ(0, kb_list_find_hold(l, k.c_str(), &v));
        EXPECT_EQ(i, num(v));
        EXPECT_EQ(0, kb_list_release(l, k.c_str()));
        if (i % 2) {
          EXPECT_EQ(0, kb_list_remove(l, k.c_str(), nullptr));
        }
      }
    });
  }
  for (auto &w : workers) w.join();
  stop = true;
  walker.join();
  EXPECT_EQ(static_cast<uint32_t>(kThreads * kKeys / 2), kb_list_count(l));
  EXPECT_EQ(kThreads * kKeys / 2, g_values_freed.load());
}

}  // namespace
