// Grouped host-name tables on tables of the test's own: sorted storage,
// groups and aliases, growth, purging, eviction and a full table.

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kbhostgroups.h"
#include "kbhostnames.h"
#include "kbtime.h"

namespace {

namespace seam = kb_hostcache_internal;

// A table of the test's own, emptied afterwards; its maximum is the client
// maximum, which each test sets.
class HostGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { seam::set_max_sizes(0, 4096); }
  void TearDown() override {
    dns_cache_table_clear(&t_);
    seam::set_max_sizes(0, 0);
  }

  dns_cache_entry *add(const std::string &name, int32_t status = STATUS_OK, int64_t expiry = 0) {
    return dns_cache_add_host(&t_, nullptr, name.c_str(), nullptr, status,
                              expiry ? expiry : far());
  }
  static int64_t far() { return kb_time_cached() + 100000; }
  static int64_t past() { return kb_time_cached() - 10; }

  // Every structural rule of a table: sorted, counts right, nothing beyond
  // count, every chain starting at a head whose members point to it.
  void check_table() {
    int32_t deleted = 0;
    for (int32_t i = 0; i < t_.count; i++) {
      const dns_cache_entry *e = dns_cache_at(&t_, i);
      ASSERT_NE(nullptr, e);
      if (i > 0) {
        ASSERT_LT(strcasecmp(dns_cache_at(&t_, i - 1)->name, e->name), 0) << e->name;
      }
      if (e->status == STATUS_DELETED) {
        deleted++;
        EXPECT_EQ(e, e->head);
      }
      int steps = 0;
      bool found = false;
      for (const dns_cache_entry *m = e->head; m && steps <= t_.count; m = m->next, steps++) {
        EXPECT_EQ(e->head, m->head);
        found = found || m == e;
      }
      EXPECT_TRUE(found) << e->name << " is not in its head's chain";
    }
    EXPECT_EQ(deleted, t_.deleted);
    EXPECT_EQ(1, dns_cache_storage_sound(&t_));
    EXPECT_EQ(nullptr, dns_cache_at(&t_, t_.count));
    EXPECT_EQ(nullptr, dns_cache_at(&t_, -1));
  }

  std::vector<std::string> members(const char *name) {
    std::vector<std::string> out;
    dns_cache_entry *head = dns_cache_find_head(&t_, name);
    for (dns_cache_entry *m = head; m; m = m->next) out.push_back(m->name);
    return out;
  }

  dns_cache_table t_{};
};

TEST_F(HostGroupsTest, SortedWithoutRegardToCase) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; i++) {
    char n[32];
    snprintf(n, sizeof n, "%cHost%03d.Test", "aBcD"[i % 4], (i * 37) % 300);
    names.push_back(n);
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  for (const std::string &n : names) ASSERT_NE(nullptr, add(n)) << n;
  check_table();
  EXPECT_EQ(300, t_.count);
  EXPECT_EQ(1024, t_.capacity);
  for (const std::string &n : names) {
    std::string lower = n;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    int32_t probe = -1;
    dns_cache_entry *e = dns_cache_search(&t_, lower.c_str(), &probe);
    ASSERT_NE(nullptr, e) << lower;
    EXPECT_EQ(n, e->name);
    EXPECT_EQ(e, dns_cache_at(&t_, probe));
  }
  int32_t probe = -1;
  EXPECT_EQ(nullptr, dns_cache_search(&t_, "zzz", &probe));
  EXPECT_EQ(t_.count - 1, probe);
  EXPECT_EQ(nullptr, dns_cache_search(&t_, nullptr, &probe));
  dns_cache_table empty{};
  EXPECT_EQ(nullptr, dns_cache_search(&empty, "a", &probe));
  EXPECT_EQ(0, probe);
  // Adding an existing name in other letters reuses its entry.
  EXPECT_EQ(dns_cache_search(&t_, "ahost000.test", nullptr), add("AHOST000.TEST"));
  EXPECT_EQ(300, t_.count);
}

TEST_F(HostGroupsTest, GroupsAliasesAndAddresses) {
  const char *aliases[] = {"alpha", "Alpha-Alias", "alpha", nullptr};
  dns_cache_entry *g = dns_cache_add_host(&t_, "10.1.0.1", "alpha.lan", aliases, STATUS_OK, far());
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(g, g->head);
  // A fresh host does not take the address text; its aliases are chained
  // after the head in order, duplicates skipped.
  EXPECT_EQ((std::vector<std::string>{"alpha.lan", "alpha", "Alpha-Alias"}), members("ALPHA-alias"));
  EXPECT_EQ(nullptr, dns_cache_search(&t_, "10.1.0.1", nullptr));

  // Known host: the address joins it and the head's expiry is renewed.
  const int64_t later = far() + 5;
  EXPECT_EQ(g, dns_cache_add_host(&t_, "10.1.0.1", "ALPHA", nullptr, STATUS_OK, later));
  EXPECT_EQ(later, g->expiry);
  EXPECT_EQ(g, dns_cache_find_head(&t_, "10.1.0.1"));
  // Found by its address first.
  EXPECT_EQ(g, dns_cache_add_host(&t_, "10.1.0.1", "other.lan", nullptr, STATUS_OK, later));
  EXPECT_EQ(nullptr, dns_cache_search(&t_, "other.lan", nullptr));

  // A name that belongs to another group moves, and that whole group dies.
  const char *beta_aliases[] = {"beta", "shared", nullptr};
  dns_cache_entry *beta = dns_cache_add_host(&t_, nullptr, "beta.lan", beta_aliases, STATUS_OK, far());
  ASSERT_NE(nullptr, beta);
  EXPECT_EQ(0, dns_cache_add_aliases(&t_, g, "shared", nullptr));
  EXPECT_EQ(g, dns_cache_find_head(&t_, "shared"));
  EXPECT_EQ(STATUS_DELETED, dns_cache_search(&t_, "beta.lan", nullptr)->status);
  EXPECT_EQ(STATUS_DELETED, dns_cache_search(&t_, "beta", nullptr)->status);
  EXPECT_EQ(2, t_.deleted);
  check_table();
  EXPECT_EQ(2, dns_cache_purge(&t_, STATUS_DELETED));
  EXPECT_EQ(nullptr, dns_cache_search(&t_, "beta", nullptr));
  check_table();

  // A list starting with NULL adds nothing, an extra name still joins.
  const char *none[] = {nullptr, "never"};
  EXPECT_EQ(0, dns_cache_add_aliases(&t_, g, "extra", none));
  EXPECT_EQ(nullptr, dns_cache_search(&t_, "never", nullptr));
  EXPECT_EQ(g, dns_cache_find_head(&t_, "extra"));
  EXPECT_NE(nullptr, dns_cache_group_find(dns_cache_search(&t_, "extra", nullptr), "ALPHA"));
  EXPECT_EQ(nullptr, dns_cache_group_find(g, "nothere"));

  // A host whose entry is not OK starts a fresh group with the given status.
  dns_cache_remove_name(&t_, "alpha");
  EXPECT_EQ(STATUS_DELETED, g->status);
  dns_cache_entry *again = dns_cache_add_host(&t_, "10.1.0.9", "alpha", nullptr, STATUS_UNKNOWN_HOST, far());
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(STATUS_UNKNOWN_HOST, again->status);
  EXPECT_STREQ("alpha", again->name);
  EXPECT_EQ((std::vector<std::string>{"alpha", "10.1.0.9"}), members("alpha"));
  check_table();
}

TEST_F(HostGroupsTest, DeletedCountFollowsStatusChanges) {
  dns_cache_entry *g = add("host.lan");
  ASSERT_NE(nullptr, g);
  dns_cache_delete_group(&t_, g);
  dns_cache_delete_group(&t_, g);
  EXPECT_EQ(1, t_.deleted);
  dns_cache_entry_set(&t_, g, g, nullptr, STATUS_OK, far());
  EXPECT_EQ(0, t_.deleted);
  dns_cache_entry_set(&t_, g, g, nullptr, STATUS_DELETED, far());
  EXPECT_EQ(1, t_.deleted);
  EXPECT_EQ(0, dns_cache_purge(&t_, STATUS_OK));
  EXPECT_EQ(1, dns_cache_purge(&t_, STATUS_DELETED));
  EXPECT_EQ(0, t_.count);
  EXPECT_EQ(0, dns_cache_evict(&t_, 1));  // nothing in the table
}

TEST_F(HostGroupsTest, GrowsByExactly1024WhenTwoSlotsAreLeft) {
  for (int i = 0; i < 1021; i++) ASSERT_NE(nullptr, add("h" + std::to_string(10000 + i)));
  EXPECT_EQ(1024, t_.capacity);
  ASSERT_NE(nullptr, add("h20000"));  // 2 slots left: room is made
  EXPECT_EQ(2048, t_.capacity);
  EXPECT_EQ(1022, t_.count);
  check_table();
}

TEST_F(HostGroupsTest, CapacityStopsAtTheMultipleOf1024ReachingTheMaximum) {
  seam::set_max_sizes(0, 200000);
  for (int i = 0; i < 200000; i++) {
    char n[16];
    snprintf(n, sizeof n, "n%07d", i);  // ascending: no tail moves
    ASSERT_NE(nullptr, add(n, STATUS_OK, far())) << n;
  }
  EXPECT_EQ(200704, t_.capacity);
  EXPECT_EQ(200000, t_.count);
  EXPECT_EQ(200000, t_.max_size);
}

TEST_F(HostGroupsTest, FullTableEvictsExpiredGroupsFirstAndKeepsLocalAndBusy) {
  seam::set_max_sizes(0, 2048);
  const char *local_aliases[] = {"local", "127.0.0.1", nullptr};
  dns_cache_entry *local = dns_cache_add_host(&t_, nullptr, "local.lan", local_aliases, STATUS_OK, past());
  t_.local_group = local;
  dns_cache_entry *busy = add("busy.lan", STATUS_OK, past());
  const char *busy_aliases[] = {"busy", nullptr};
  ASSERT_EQ(0, dns_cache_add_aliases(&t_, busy, nullptr, busy_aliases));
  busy->status = STATUS_BUSY;
  // 200 expired groups of two, the rest fresh single names.
  for (int i = 0; i < 200; i++) {
    const std::string n = "old" + std::to_string(1000 + i);
    const char *al[] = {nullptr, nullptr};
    const std::string alias = n + "-a";
    al[0] = alias.c_str();
    ASSERT_NE(nullptr, dns_cache_add_host(&t_, nullptr, n.c_str(), al, STATUS_OK, past()));
  }
  while (t_.count < 2045) ASSERT_NE(nullptr, add("new" + std::to_string(100000 + t_.count)));
  EXPECT_EQ(2048, t_.capacity);
  // The next insertion leaves 2 slots free at the maximum: eviction.
  dns_cache_entry *unknown = add("zz-unknown", STATUS_UNKNOWN_HOST, far());
  ASSERT_NE(nullptr, unknown);
  check_table();
  EXPECT_EQ(2048, t_.capacity);
  EXPECT_GE(t_.capacity - t_.count, 98);
  EXPECT_EQ(0, t_.deleted);
  // Kept: the local group and the busy one (expired though they are), the
  // new entry with its status, every fresh name; gone: only expired groups,
  // always as whole groups.
  EXPECT_EQ(local, dns_cache_find_head(&t_, "127.0.0.1"));
  EXPECT_EQ(local, t_.local_group);
  EXPECT_EQ(busy, dns_cache_find_head(&t_, "busy"));
  EXPECT_EQ(STATUS_UNKNOWN_HOST, dns_cache_search(&t_, "zz-unknown", nullptr)->status);
  int fresh = 0, old_heads = 0, old_aliases = 0;
  for (int32_t i = 0; i < t_.count; i++) {
    const std::string n = dns_cache_at(&t_, i)->name;
    fresh += n.rfind("new", 0) == 0;
    if (n.rfind("old", 0) == 0) (n.size() > 7 ? old_aliases : old_heads)++;
  }
  EXPECT_EQ(2045 - 405, fresh);
  EXPECT_EQ(old_heads, old_aliases);
  EXPECT_LT(old_heads, 200);
  busy->status = STATUS_OK;
}

TEST_F(HostGroupsTest, SecondPassEvictsFreshGroupsWhenNoneExpired) {
  seam::set_max_sizes(0, 1024);
  dns_cache_entry *local = add("local.lan");
  t_.local_group = local;
  while (t_.count < 1021) ASSERT_NE(nullptr, add("g" + std::to_string(10000 + t_.count)));
  ASSERT_NE(nullptr, add("zz-last"));
  check_table();
  EXPECT_EQ(1024, t_.capacity);
  EXPECT_GE(t_.capacity - t_.count, 100);
  EXPECT_EQ(local, dns_cache_find_head(&t_, "local.lan"));
  EXPECT_NE(nullptr, dns_cache_search(&t_, "zz-last", nullptr));
}

TEST_F(HostGroupsTest, FullTableRefusesAnInsertionWithoutDamage) {
  seam::set_max_sizes(0, 1024);
  dns_cache_entry *local = add("local.lan");
  t_.local_group = local;
  std::vector<std::string> names{"local.lan"};
  for (int i = 0; t_.count < t_.capacity; i++) {
    names.push_back("alias" + std::to_string(10000 + i));
    ASSERT_EQ(0, dns_cache_add_aliases(&t_, local, names.back().c_str(), nullptr));
  }
  EXPECT_EQ(1024, t_.count);
  // Nothing can be evicted: every entry belongs to the local group.
  EXPECT_EQ(nullptr, add("newcomer"));
  EXPECT_EQ(-1, dns_cache_add_aliases(&t_, local, "one-more", nullptr));
  dns_cache_entry *e = dns_cache_entry_new("direct", nullptr, STATUS_OK, far());
  int32_t probe = 0;
  dns_cache_search(&t_, "direct", &probe);
  EXPECT_EQ(-1, dns_cache_insert(&t_, e, probe));
  free(e->name);
  free(e);
  EXPECT_EQ(1024, t_.count);
  EXPECT_EQ(1024, t_.capacity);
  check_table();
  for (const std::string &n : names) EXPECT_EQ(local, dns_cache_find_head(&t_, n.c_str())) << n;
  EXPECT_EQ(nullptr, dns_cache_search(&t_, "newcomer", nullptr));

  // Once the local group is gone the table makes room again.
  dns_cache_remove_name(&t_, "alias10005");
  EXPECT_NE(nullptr, add("newcomer"));
  EXPECT_EQ(nullptr, t_.local_group);  // its head was purged
  check_table();
}

// Small blocks: random additions, aliases, removals, purges and evictions
// split and join blocks all the time; the table keeps exactly the names of a
// case-blind reference set, in its order.
TEST_F(HostGroupsTest, SmallBlocksKeepTheOrderThroughSplitsAndJoins) {
  kb_hostgroups_internal::set_block_limit(4);
  seam::set_max_sizes(0, 2048);
  struct CaseBlind {
    bool operator()(const std::string &a, const std::string &b) const {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
  };
  std::mt19937 rng(11);
  auto name = [&] {
    char n[16];
    snprintf(n, sizeof n, rng() % 2 ? "h%04u" : "H%04u", static_cast<unsigned>(rng() % 3000));
    return std::string(n);
  };
  for (int step = 0; step < 20000; step++) {
    const unsigned op = rng() % 10;
    if (op < 6) {
      const std::string alias = name();
      const char *al[] = {alias.c_str(), nullptr};
      add(name(), STATUS_OK, rng() % 3 ? far() : past());
      if (op == 5) dns_cache_add_host(&t_, nullptr, name().c_str(), al, STATUS_OK, far());
    } else if (op < 8) {
      dns_cache_remove_name(&t_, name().c_str());
    } else if (op == 8) {
      dns_cache_purge(&t_, STATUS_DELETED);
    } else {
      dns_cache_make_room(&t_);
    }
    if (step % 1000 == 999) {
      check_table();
      std::set<std::string, CaseBlind> want;
      for (int32_t i = 0; i < t_.count; i++) want.insert(dns_cache_at(&t_, i)->name);
      ASSERT_EQ(static_cast<size_t>(t_.count), want.size());
      int32_t i = 0;
      for (const std::string &n : want) {
        int32_t probe = -1;
        ASSERT_EQ(dns_cache_at(&t_, i), dns_cache_search(&t_, n.c_str(), &probe)) << n;
        EXPECT_EQ(i++, probe);
      }
    }
  }
  EXPECT_EQ(2048, t_.capacity);
  check_table();
  kb_hostgroups_internal::set_block_limit(0);
}

TEST_F(HostGroupsTest, PurgeClearsTheLocalGroupAndSparesBusyGroups) {
  dns_cache_entry *local = add("local.lan");
  t_.local_group = local;
  dns_cache_remove_name(&t_, "local.lan");
  dns_cache_entry *busy = add("busy.lan", STATUS_UNKNOWN_HOST);
  busy->status = STATUS_BUSY;
  EXPECT_EQ(0, dns_cache_purge(&t_, STATUS_BUSY));  // a busy head spares itself
  EXPECT_EQ(1, dns_cache_purge(&t_, STATUS_DELETED));
  EXPECT_EQ(nullptr, t_.local_group);
  EXPECT_EQ(1, t_.count);
  busy->status = STATUS_OK;

  dns_cache_table_clear(&t_);
  const dns_cache_table zero{};
  EXPECT_EQ(0, memcmp(&zero, &t_, sizeof zero));
  EXPECT_EQ(nullptr, dns_cache_entry_new(nullptr, nullptr, STATUS_OK, 0));
  EXPECT_EQ(-1, dns_cache_insert(&t_, nullptr, 0));
}

}  // namespace
