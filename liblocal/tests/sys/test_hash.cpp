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

// Keys are malloc'd decimal strings whose bucket is their number mod n, so
// tests choose buckets.
int hash_number(const void *key) { return atoi(static_cast<const char *>(key)); }

char *key(int n) { return strdup(std::to_string(n).c_str()); }
std::string k(int n) { return std::to_string(n); }

class KBHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_values_freed = 0;
    g_keys_freed = 0;
  }
  void TearDown() override {
    if (table_) {
      EXPECT_EQ(0, kb_hash_free(table_));
    }
  }
  KBHashTable *make(uint32_t buckets, uint32_t owns = 1, kb_copy_value_fn copy = copy_value) {
    return table_ = kb_hash_create(free_value, copy, compare, free_key, hash_number, buckets, owns);
  }
  // Inserts key n with value n (and the given ttl).
  kb_status put(int n, int64_t ttl = INT64_MAX, int check = 0) {
    return kb_hash_insert_ttl(table_, key(n), val(n), ttl, check);
  }
  KBListEntry *entry(int n) {
    const std::string s = k(n);
    for (uint32_t b = 0; b < table_->bucket_count; b++)
      for (KBListEntry *e = table_->buckets[b]; e; e = e->next)
        if (s == static_cast<char *>(e->key)) return e;
    return nullptr;
  }
  // Values in iteration order.
  std::vector<int> walk() {
    std::vector<int> out;
    KBIterator *it = kb_iter_create(table_);
    void *v = nullptr;
    for (kb_status rc = kb_iter_first(it, &v); rc == 0; rc = kb_iter_next(it, &v)) out.push_back(num(v));
    EXPECT_EQ(0, kb_iter_free(it));
    return out;
  }
  KBHashTable *table_ = nullptr;
};

TEST_F(KBHashTest, BucketsCollisionsAndOrder) {
  EXPECT_EQ(nullptr, kb_hash_create(free_value, nullptr, compare, free_key, hash_number, 0, 1));
  EXPECT_EQ(KB_EINVAL, kb_get_error());

  KBHashTable *t = make(7);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(KB_OBJ_REGISTERED | KB_OBJ_COMPLETE, t->header.flags);
  for (int n : {1, 8, 3, 15, 0}) ASSERT_EQ(0, put(n));
  EXPECT_EQ(5u, kb_hash_count(t));
  for (int n : {1, 8, 3, 15, 0}) {
    void *v = nullptr;
    ASSERT_EQ(0, kb_hash_find(t, k(n).c_str(), &v));
    EXPECT_EQ(n, num(v));
  }
  void *v = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(KB_ENOENT, kb_hash_find(t, "22", &v));  // its bucket is busy, its key absent
  EXPECT_EQ(nullptr, v);
  // Bucket order, newest first within a bucket.
  EXPECT_EQ((std::vector<int>{0, 15, 8, 1, 3}), walk());

  // A negative hash is taken as unsigned.
  ASSERT_EQ(0, put(-1));
  ASSERT_EQ(0, kb_hash_find(t, "-1", &v));
  EXPECT_EQ(-1, num(v));
  EXPECT_NE(nullptr, t->buckets[static_cast<uint32_t>(-1) % 7]);

  std::vector<int> seen;
  kb_hash_foreach(
      t, [](void *value, void *user) { static_cast<std::vector<int> *>(user)->push_back(num(value)); }, &seen);
  EXPECT_EQ(walk(), seen);
}

// Every hash lands in bucket hash mod the bucket count, for hashes across the
// whole 32-bit range and bucket counts from 1 up.
TEST(KBHashBucketTest, BucketIsHashModCount) {
  const uint32_t hashes[] = {0u,     1u,       2u,          490u,        491u,        492u,        65535u,
                             65536u, 1000002u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu, 2654435761u};
  for (uint32_t buckets : {1u, 2u, 3u, 7u, 491u, 1000u, 65536u, 100003u}) {
    KBHashTable *t = kb_hash_create(nullptr, nullptr, compare, nullptr, hash_number, buckets, 0);
    ASSERT_NE(nullptr, t);
    std::vector<std::string> keys;
    for (uint32_t h : hashes) keys.push_back(std::to_string(static_cast<int>(h)));
    for (std::string &key : keys) ASSERT_EQ(0, kb_hash_insert(t, key.data(), key.data()));
    for (size_t i = 0; i < keys.size(); i++) {
      bool found = false;
      for (KBListEntry *e = t->buckets[hashes[i] % buckets]; e; e = e->next)
        found = found || e->value == keys[i].data();
      EXPECT_TRUE(found) << hashes[i] << " in " << buckets << " buckets";
      void *v = nullptr;
      EXPECT_EQ(0, kb_hash_find(t, keys[i].c_str(), &v));
    }
    EXPECT_EQ(0, kb_hash_free(t));
  }
}

TEST_F(KBHashTest, InsertDuplicatesAndExpiredEqualKeys) {
  KBHashTable *t = make(5);
  ASSERT_EQ(0, put(1, 60));
  char *dk = key(1);
  int *dv = val(99);
  EXPECT_EQ(KB_EEXIST, kb_hash_insert_ttl(t, dk, dv, 60, 0));
  EXPECT_EQ(KB_EEXIST, kb_get_error());
  free(dk);
  free(dv);
  // Without a ttl no duplicate test: the newer one is found.
  ASSERT_EQ(0, kb_hash_insert(t, key(1), val(2)));
  EXPECT_EQ(2u, kb_hash_count(t));
  void *v = nullptr;
  ASSERT_EQ(0, kb_hash_find(t, "1", &v));
  EXPECT_EQ(2, num(v));

  // An expired equal key is removed first.
  ASSERT_EQ(0, put(6, -1));
  ASSERT_EQ(0, kb_hash_insert_ttl(t, key(6), val(60), 60, 0));
  EXPECT_EQ(3u, kb_hash_count(t));
  EXPECT_EQ(1, g_values_freed.load());
  EXPECT_EQ(1, g_keys_freed.load());

  // ... unless check protects it because it is held.
  ASSERT_EQ(0, put(7, 60));
  ASSERT_EQ(0, kb_hash_find_hold(t, "7", &v));
  ASSERT_EQ(0, kb_hash_find_ttl(t, "7", &v, -10, 0));  // renewed into the past
  ASSERT_EQ(0, kb_hash_insert_ttl(t, key(7), val(70), 60, 1));
  EXPECT_EQ(5u, kb_hash_count(t));

  // Expiry saturates at never.
  ASSERT_EQ(0, put(9, INT64_MAX - 1));
  EXPECT_EQ(INT64_MAX, entry(9)->expiry);
}

TEST_F(KBHashTest, LookupsRenewTheTimeToLive) {
  KBHashTable *t = make(5);
  ASSERT_EQ(0, put(1, 1));
  void *v = nullptr;
  const int64_t expiry = entry(1)->expiry;
  ASSERT_EQ(0, kb_hash_find(t, "1", &v));
  EXPECT_EQ(expiry, entry(1)->expiry);  // a plain find does not renew

  const int64_t before = time(nullptr);
  ASSERT_EQ(0, kb_hash_find_ttl(t, "1", &v, 1800, 0));
  EXPECT_GE(entry(1)->expiry, before + 1800);
  EXPECT_LE(entry(1)->expiry, time(nullptr) + 1800);
  ASSERT_EQ(0, kb_hash_find_hold_ttl(t, "1", &v, INT64_MAX - 5, 0));
  EXPECT_EQ(INT64_MAX, entry(1)->expiry);
  EXPECT_EQ(1, entry(1)->use_count);
  ASSERT_EQ(0, kb_hash_release_ttl(t, "1", 100, 0));
  EXPECT_EQ(0, entry(1)->use_count);
  EXPECT_LE(entry(1)->expiry, time(nullptr) + 100);
  ASSERT_EQ(0, kb_hash_find_copy_ttl(t, "1", &v, 200, 0));
  EXPECT_EQ(1, num(v));
  free(v);
  EXPECT_GE(entry(1)->expiry, before + 200);

  // A failed copy still renews.
  KBHashTable *c = kb_hash_create(free_value, copy_null, compare, free_key, hash_number, 3, 1);
  ASSERT_EQ(0, kb_hash_insert_ttl(c, key(4), val(4), 1, 0));
  v = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(KB_ENOMEM, kb_hash_find_copy_ttl(c, "4", &v, 900, 0));
  EXPECT_EQ(nullptr, v);
  EXPECT_GE(c->buckets[1]->expiry, before + 900);
  EXPECT_EQ(0, kb_hash_free(c));
}

TEST_F(KBHashTest, ExpiredEntriesAndBusyOnes) {
  KBHashTable *t = make(5);
  ASSERT_EQ(0, put(1, -1));
  void *v = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(KB_ETIME, kb_hash_find(t, "1", &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(0u, kb_hash_count(t));
  EXPECT_EQ(1, g_values_freed.load());

  // check 1 keeps an expired entry that is held twice.
  ASSERT_EQ(0, put(2, 60));
  ASSERT_EQ(0, kb_hash_find_hold(t, "2", &v));
  ASSERT_EQ(0, kb_hash_find_hold(t, "2", &v));
  ASSERT_EQ(0, kb_hash_find_ttl(t, "2", &v, -10, 0));
  EXPECT_EQ(KB_ETIME, kb_hash_find_ttl(t, "2", &v, 1800, 1));
  EXPECT_EQ(1u, kb_hash_count(t));
  EXPECT_LT(entry(2)->expiry, time(nullptr));  // not renewed
  EXPECT_EQ(2, entry(2)->use_count);
  uint32_t removed = 99;
  EXPECT_EQ(KB_EBUSY, kb_hash_purge_checked(t, &removed));
  EXPECT_EQ(0u, removed);
  EXPECT_EQ(KB_EBUSY, kb_hash_remove_checked(t, "2", &v));
  EXPECT_EQ(nullptr, v);
  // The releases still drop their holds; the last one lets the entry go.
  EXPECT_EQ(KB_ETIME, kb_hash_release_ttl(t, "2", INT64_MAX, 1));
  EXPECT_EQ(1u, kb_hash_count(t));
  EXPECT_EQ(KB_ETIME, kb_hash_release_ttl(t, "2", INT64_MAX, 1));
  EXPECT_EQ(0u, kb_hash_count(t));
  EXPECT_EQ(2, g_values_freed.load());

  // Without check an expired held entry leaves the table at once, but its
  // value stays valid for the holder until the last release.
  ASSERT_EQ(0, put(3, 60));
  void *held = nullptr;
  ASSERT_EQ(0, kb_hash_find_hold(t, "3", &held));
  ASSERT_EQ(0, kb_hash_find_ttl(t, "3", &v, -10, 0));
  EXPECT_EQ(0, kb_hash_purge(t, &removed));
  EXPECT_EQ(1u, removed);
  EXPECT_EQ(0u, kb_hash_count(t));
  EXPECT_EQ(2, g_values_freed.load());
  EXPECT_EQ(3, num(held));
  EXPECT_EQ(0, kb_hash_release(t, "3"));
  EXPECT_EQ(3, g_values_freed.load());
  EXPECT_EQ(KB_ENOENT, kb_hash_release(t, "3"));

  // Use counts never go below 0.
  ASSERT_EQ(0, put(4));
  EXPECT_EQ(0, kb_hash_release(t, "4"));
  EXPECT_EQ(0, entry(4)->use_count);
}

TEST_F(KBHashTest, PurgeRemovesOnlyExpiredEntries) {
  KBHashTable *t = make(3);
  for (int n : {1, 4, 7}) ASSERT_EQ(0, put(n, -1));  // expired, sharing a bucket
  for (int n : {2, 5}) ASSERT_EQ(0, put(n, 60));
  uint32_t removed = 0;
  EXPECT_EQ(0, kb_hash_purge(t, &removed));
  EXPECT_EQ(3u, removed);
  EXPECT_EQ(2u, kb_hash_count(t));
  EXPECT_EQ((std::vector<int>{5, 2}), walk());
  EXPECT_EQ(0, kb_hash_purge(t, nullptr));
  EXPECT_EQ(0, kb_hash_purge_checked(t, &removed));
  EXPECT_EQ(0u, removed);
}

TEST_F(KBHashTest, Ownership) {
  // Not owning: removal hands out the value and leaves the key to the caller.
  KBHashTable *t = make(5, 0);
  char *k1 = key(1);
  int one = 1;
  ASSERT_EQ(0, kb_hash_insert(t, k1, &one));
  void *v = nullptr;
  ASSERT_EQ(0, kb_hash_remove(t, "1", &v));
  EXPECT_EQ(&one, v);
  EXPECT_EQ(0, g_keys_freed.load());
  EXPECT_EQ(0, g_values_freed.load());
  free(k1);
  EXPECT_EQ(KB_ENOENT, kb_hash_remove(t, "1", &v));
  // Clear frees values and keys whatever owns_values says.
  ASSERT_EQ(0, put(2));
  ASSERT_EQ(0, put(3));
  ASSERT_EQ(0, kb_hash_clear(t));
  EXPECT_EQ(0u, kb_hash_count(t));
  EXPECT_EQ(2, g_values_freed.load());
  EXPECT_EQ(2, g_keys_freed.load());

  // Owning without free_value: the value is handed out, the key freed.
  KBHashTable *o = kb_hash_create(nullptr, nullptr, compare, free_key, hash_number, 5, 1);
  ASSERT_EQ(0, kb_hash_insert(o, key(1), &one));
  ASSERT_EQ(0, kb_hash_remove(o, "1", &v));
  EXPECT_EQ(&one, v);
  EXPECT_EQ(3, g_keys_freed.load());
  EXPECT_EQ(0, kb_hash_free(o));
}

TEST_F(KBHashTest, Replace) {
  KBHashTable *t = make(5);
  ASSERT_EQ(0, put(1, 60));
  void *v = nullptr, *ok = nullptr, *ov = nullptr;
  ASSERT_EQ(0, kb_hash_find_hold(t, "1", &v));
  const int64_t expiry = entry(1)->expiry;
  ASSERT_EQ(0, kb_hash_replace(t, key(1), &ok, val(10), &ov));
  EXPECT_EQ(1, num(ov));
  EXPECT_STREQ("1", static_cast<char *>(ok));
  free(ok);
  free(ov);
  EXPECT_EQ(expiry, entry(1)->expiry);
  EXPECT_EQ(1, entry(1)->use_count);
  ASSERT_EQ(0, kb_hash_replace(t, key(1), nullptr, val(11), nullptr));
  EXPECT_EQ(1, g_values_freed.load());
  EXPECT_EQ(1, g_keys_freed.load());
  ASSERT_EQ(0, kb_hash_find(t, "1", &v));
  EXPECT_EQ(11, num(v));
  // Absent: a new entry that never expires.
  ASSERT_EQ(0, kb_hash_replace(t, key(6), &ok, val(6), &ov));
  EXPECT_EQ(nullptr, ok);
  EXPECT_EQ(nullptr, ov);
  EXPECT_EQ(INT64_MAX, entry(6)->expiry);
  EXPECT_EQ((std::vector<int>{6, 11}), walk());
}

// Buckets of 5: bucket 0 holds 5 then 0 (newest first), bucket 2 holds 2, so
// the walk is 5, 0, 2.
struct HashFixupCase {
  const char *name;
  int steps;  // kb_iter_next calls after kb_iter_first
  int removed;
  std::vector<int> then;  // values of the following kb_iter_next calls, -1 for 49
};

class KBHashIterTest : public KBHashTest, public ::testing::WithParamInterface<HashFixupCase> {};

TEST_P(KBHashIterTest, FixupAfterRemoval) {
  const HashFixupCase &c = GetParam();
  make(5);
  for (int n : {0, 5, 2}) ASSERT_EQ(0, put(n));
  KBIterator *it = kb_iter_create(table_);
  void *v = nullptr;
  ASSERT_EQ(0, kb_iter_first(it, &v));
  for (int i = 0; i < c.steps; i++) kb_iter_next(it, &v);  // the fourth runs off the end
  ASSERT_EQ(0, kb_hash_remove(table_, k(c.removed).c_str(), nullptr));
  std::vector<int> got;
  for (size_t i = 0; i < c.then.size(); i++) {
    const kb_status rc = kb_iter_next(it, &v);
    got.push_back(rc == 0 ? num(v) : -1);
    if (rc != 0) {
      EXPECT_EQ(nullptr, v);
    }
  }
  EXPECT_EQ(c.then, got);
  EXPECT_EQ(0, kb_iter_free(it));
}

INSTANTIATE_TEST_SUITE_P(Cases, KBHashIterTest,
                         ::testing::Values(HashFixupCase{"CurrentHasNextInBucket", 0, 5, {0, 2, -1, -1}},
                                           HashFixupCase{"CurrentLastOfBucket", 1, 0, {2, -1}},
                                           HashFixupCase{"CurrentLastOfAll", 2, 2, {-1, -1}},
                                           HashFixupCase{"OtherEntry", 0, 0, {2, -1}},
                                           HashFixupCase{"EndReached", 3, 5, {-1, -1}}),
                         [](const ::testing::TestParamInfo<HashFixupCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(KBHashTest, IteratorCalls) {
  KBHashTable *t = make(5);
  KBIterator *it = kb_iter_create(t);
  ASSERT_NE(nullptr, it);
  void *v = reinterpret_cast<void *>(0x1), *key_out = nullptr;
  EXPECT_EQ(KB_ENOENT, kb_iter_first(it, &v));
  EXPECT_EQ(nullptr, v);
  for (int n : {1, 3}) ASSERT_EQ(0, put(n));
  EXPECT_EQ(KB_ENOENT, kb_iter_next(it, &v));  // not placed yet
  ASSERT_EQ(0, kb_iter_first_key(it, &key_out, &v));
  EXPECT_STREQ("1", static_cast<char *>(key_out));
  ASSERT_EQ(0, kb_iter_next_key(it, &key_out, &v));
  EXPECT_STREQ("3", static_cast<char *>(key_out));
  ASSERT_EQ(0, kb_iter_current(it, &v));
  EXPECT_EQ(3, num(v));
  // A table has no backward moves.
  EXPECT_EQ(2, kb_iter_prev(it, &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(2, kb_iter_last(it, &v));
  EXPECT_EQ(2, kb_iter_prev_key(it, &key_out, &v));
  EXPECT_EQ(nullptr, key_out);

  // The entry under an iterator is busy; the table cannot go while it exists.
  EXPECT_EQ(KB_EBUSY, kb_hash_remove_checked(t, "3", &v));
  EXPECT_EQ(KB_EBUSY, kb_hash_free(t));
  EXPECT_EQ(KB_EBUSY, kb_get_error());
  // Clearing leaves the iterator on nothing.
  ASSERT_EQ(0, kb_hash_clear(t));
  EXPECT_EQ(KB_ENOENT, kb_iter_next(it, &v));
  EXPECT_EQ(KB_ENOENT, kb_iter_current(it, &v));
  EXPECT_EQ(0, kb_iter_free(it));
}

TEST_F(KBHashTest, NoLockAndRegistryReferences) {
  KBHashTable *t = make(5);
  kb_obj_set_flags(&t->header.flags, KB_OBJ_NOLOCK);
  EXPECT_EQ(0, kb_hash_lock(t));
  kb_hash_unlock(t, 0);
  ASSERT_EQ(0, put(1));
  ASSERT_EQ(0, kb_handle_ref(t));
  EXPECT_EQ(0, kb_hash_free(t));
  EXPECT_EQ(1u, kb_hash_count(t));
  EXPECT_EQ(0, kb_handle_release(t));  // destroys the table
  table_ = nullptr;
  EXPECT_EQ(1, g_values_freed.load());
}

// Readers hold entries (renewing them) while other threads push them into the
// past, purge them and insert new keys. A holder's value must stay valid
// whatever happens to its entry, and every value is freed exactly once.
TEST_F(KBHashTest, ExpiryRenewalAndBusyEntriesAcrossThreads) {
  constexpr int kKeys = 16, kReaders = 4, kRounds = 5000;
  constexpr int kMagic = 0x5eed;
  KBHashTable *t = make(31);
  std::atomic<int> inserted{0};
  for (int n = 0; n < kKeys; n++) {
    ASSERT_EQ(0, kb_hash_insert_ttl(t, key(n), val(kMagic), 60, 0));
    inserted++;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; i++) {
        const std::string name = k((i * 7 + r) % kKeys);
        const int check = i % 2;
        void *v = nullptr;
        if (kb_hash_find_hold_ttl(t, name.c_str(), &v, 60, check) != 0) continue;
        for (int y = 0; y < 2000; y++)  // keep reading while the others run
          if (*static_cast<volatile int *>(v) != kMagic) bad++;
        const kb_status rc = kb_hash_release_ttl(t, name.c_str(), INT64_MAX, check);
        if (rc != 0 && rc != KB_ETIME) bad++;
      }
    });
  }
  threads.emplace_back([&] {  // pushes entries into the past
    for (int i = 0; !stop; i++) {
      void *v = nullptr;
      kb_hash_find_ttl(t, k(i % kKeys).c_str(), &v, -10, i % 3 == 0);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // sweeps, with and without protection of busy entries
    for (int i = 0; !stop; i++) {
      uint32_t removed = 0;
      if (i % 2)
        kb_hash_purge(t, &removed);
      else
        kb_hash_purge_checked(t, &removed);
      std::this_thread::yield();
    }
  });
  // Brings a key back once no generation of it is left, in the table or
  // awaiting its last release: releases name keys, not entries, so two held
  // generations of one key could not be told apart.
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      const std::string name = k(i % kKeys);
      const int took = kb_hash_lock(t);
      bool present = false;
      for (KBListEntry *e = t->retired; e; e = e->next) present = present || name == static_cast<char *>(e->key);
      void *v = nullptr;
      if (!present && kb_hash_find_ttl(t, name.c_str(), &v, INT64_MAX, 1) == KB_ENOENT) {
        EXPECT_EQ(0, kb_hash_insert_ttl(t, key(i % kKeys), val(kMagic), 60, 1));
        inserted++;
      }
      kb_hash_unlock(t, took);
      std::this_thread::yield();
    }
  });
  for (int r = 0; r < kReaders; r++) threads[r].join();
  stop = true;
  for (size_t i = kReaders; i < threads.size(); i++) threads[i].join();

  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(nullptr, t->retired);  // every hold was released
  for (uint32_t b = 0; b < t->bucket_count; b++)
    for (KBListEntry *e = t->buckets[b]; e; e = e->next) EXPECT_EQ(0, e->use_count);
  const int live = static_cast<int>(kb_hash_count(t));
  EXPECT_EQ(inserted.load() - live, g_values_freed.load());
  EXPECT_EQ(0, kb_hash_free(t));
  table_ = nullptr;
  EXPECT_EQ(inserted.load(), g_values_freed.load());
}

// The runtime's own key kinds answer as the same table with callbacks would:
// the bucket is the kind's hash mod n, equal keys are found, others are not.
TEST(KBHashKeyKindTest, IntegerAndTextKeys) {
  char texts[5][8] = {"alpha", "beta", "gamma", "delta", "alpha"};
  struct Case {
    const char *name;
    kb_compare_keys_fn compare;
    kb_hash_fn hash;
    void *keys[4];
    void *equal_to_first;  // a key equal to keys[0] at another address (or the same number)
    void *absent;
  } cases[] = {
      {"integer",
       kb_compare_key_int,
       kb_hash_key_int,
       {reinterpret_cast<void *>(7), reinterpret_cast<void *>(14), reinterpret_cast<void *>(0x100000007),
        reinterpret_cast<void *>(3)},
       reinterpret_cast<void *>(7),
       reinterpret_cast<void *>(21)},
      {"text",
       kb_compare_key_string,
       kb_hash_key_string,
       {texts[0], texts[1], texts[2], texts[3]},
       texts[4],
       const_cast<char *>("epsilon")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KBHashTable *t = kb_hash_create(nullptr, nullptr, c.compare, nullptr, c.hash, 7, 0);
    ASSERT_NE(nullptr, t);
    int values[4] = {0, 1, 2, 3};
    for (int i = 0; i < 4; i++) ASSERT_EQ(0, kb_hash_insert(t, c.keys[i], &values[i]));
    for (int i = 0; i < 4; i++) {
      const uint32_t b = static_cast<uint32_t>(c.hash(c.keys[i])) % 7;
      bool in_bucket = false;
      for (KBListEntry *e = t->buckets[b]; e; e = e->next) in_bucket = in_bucket || e->value == &values[i];
      EXPECT_TRUE(in_bucket) << i;
      void *v = nullptr;
      EXPECT_EQ(0, kb_hash_find(t, c.keys[i], &v));
      EXPECT_EQ(&values[i], v);
    }
    void *v = nullptr;
    EXPECT_EQ(0, kb_hash_find(t, c.equal_to_first, &v));
    EXPECT_EQ(&values[0], v);
    EXPECT_EQ(KB_ENOENT, kb_hash_find(t, c.absent, &v));
    EXPECT_EQ(0, kb_hash_remove(t, c.equal_to_first, &v));
    EXPECT_EQ(&values[0], v);
    EXPECT_EQ(KB_ENOENT, kb_hash_find(t, c.keys[0], &v));
    EXPECT_EQ(3u, kb_hash_count(t));
    EXPECT_EQ(0, kb_hash_free(t));
  }
  // Integer keys with a time to live: an expired entry is reported and goes,
  // a live one is found.
  KBHashTable *t = kb_hash_create(nullptr, nullptr, kb_compare_key_int, nullptr, kb_hash_key_int, 7, 0);
  ASSERT_NE(nullptr, t);
  int live = 1, gone = 2;
  ASSERT_EQ(0, kb_hash_insert_ttl(t, reinterpret_cast<void *>(8), &live, 3600, 0));
  ASSERT_EQ(0, kb_hash_insert_ttl(t, reinterpret_cast<void *>(15), &gone, -1, 0));  // same bucket, expired
  void *v = nullptr;
  EXPECT_EQ(0, kb_hash_find(t, reinterpret_cast<void *>(8), &v));
  EXPECT_EQ(&live, v);
  EXPECT_EQ(KB_ETIME, kb_hash_find(t, reinterpret_cast<void *>(15), &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(1u, kb_hash_count(t));
  EXPECT_EQ(KB_ENOENT, kb_hash_find(t, reinterpret_cast<void *>(15), &v));
  EXPECT_EQ(0, kb_hash_free(t));

  // The integer hash is the key's low 32 bits; the text hash depends on the text alone.
  EXPECT_EQ(7, kb_hash_key_int(reinterpret_cast<void *>(0x100000007)));
  EXPECT_EQ(kb_hash_key_string(texts[0]), kb_hash_key_string(texts[4]));
  EXPECT_NE(0, kb_compare_key_int(reinterpret_cast<void *>(7), reinterpret_cast<void *>(0x100000007)));
  EXPECT_EQ(0, kb_compare_key_string(texts[0], texts[4]));
}

// A table on a plain lock serialises threads as the recursive one does, and
// its iterators still lock it.
TEST(KBHashPlainLockTest, ThreadsAndIterators) {
  KBHashTable *t = kb_hash_create(nullptr, nullptr, kb_compare_key_int, nullptr, kb_hash_key_int, 31, 0);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, kb_hash_use_plain_lock(t));
  static int value;
  constexpr int kThreads = 4;
  constexpr int kKeys = 200;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; w++)
    threads.emplace_back([&, w] {
      for (int round = 0; round < 20; round++) {
        for (int i = 1; i <= kKeys; i++) {
          void *key = reinterpret_cast<void *>(static_cast<uintptr_t>(w * 1000 + i));
          if (kb_hash_insert(t, key, &value) != 0) bad++;
        }
        for (int i = 1; i <= kKeys; i++) {
          void *key = reinterpret_cast<void *>(static_cast<uintptr_t>(w * 1000 + i));
          void *v = nullptr;
          if (kb_hash_find(t, key, &v) != 0 || v != &value) bad++;
          if (kb_hash_remove(t, key, nullptr) != 0) bad++;
        }
      }
    });
  threads.emplace_back([&] {
    for (int round = 0; round < 50; round++) {
      KBIterator *it = kb_iter_create(t);
      void *v = nullptr;
      for (kb_status rc = kb_iter_first(it, &v); rc == 0; rc = kb_iter_next(it, &v))
        if (v != &value) bad++;
      kb_iter_free(it);
    }
  });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(0u, kb_hash_count(t));
  EXPECT_EQ(0, kb_hash_free(t));
}

// Entries over several blocks, removed and inserted again in turns, are each
// found with their own value, and freeing the table frees every key once.
TEST_F(KBHashTest, ManyEntriesRemovedAndInsertedAgain) {
  make(13);
  constexpr int kKeys = 300;
  for (int n = 0; n < kKeys; n++) ASSERT_EQ(0, put(n));
  for (int round = 0; round < 3; round++) {
    for (int n = round % 2; n < kKeys; n += 2) ASSERT_EQ(0, kb_hash_remove(table_, k(n).c_str(), nullptr)) << n;
    for (int n = round % 2; n < kKeys; n += 2) ASSERT_EQ(0, put(n));
  }
  EXPECT_EQ(static_cast<uint32_t>(kKeys), kb_hash_count(table_));
  for (int n = 0; n < kKeys; n++) {
    void *v = nullptr;
    ASSERT_EQ(0, kb_hash_find(table_, k(n).c_str(), &v)) << n;
    EXPECT_EQ(n, num(v));
  }
  EXPECT_EQ(0, kb_hash_free(table_));
  table_ = nullptr;
  EXPECT_EQ(kKeys + 3 * kKeys / 2, g_keys_freed.load());
  EXPECT_EQ(kKeys + 3 * kKeys / 2, g_values_freed.load());
}

}  // namespace
