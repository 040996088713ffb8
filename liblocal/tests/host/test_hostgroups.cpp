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
    return dns_cache_add_host(&t_, nullptr, name.c_str(), nullptr, status, expiry ? expiry : far());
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
    bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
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

// An entry stored dead just as the table has to make room is protected
// while room is made (it heads its own group) and purged at the next purge.
TEST_F(HostGroupsTest, DeadEntryStoredAsRoomIsMadeGoesAtTheNextPurge) {
  seam::set_max_sizes(0, 2048);
  for (int i = 0; i < DNS_CACHE_GROW - 3; i++) ASSERT_NE(nullptr, add("fill" + std::to_string(i)));
  dns_cache_remove_name(&t_, "fill7");
  ASSERT_EQ(1024, t_.capacity);
  dns_cache_entry *dead = dns_cache_entry_new("dead.lan", nullptr, STATUS_DELETED, far());
  int32_t probe = 0;
  dns_cache_search(&t_, "dead.lan", &probe);
  ASSERT_EQ(0, dns_cache_insert(&t_, dead, probe));  // grows, purging fill7 but not it
  EXPECT_EQ(2048, t_.capacity);
  EXPECT_EQ(1, t_.deleted);
  EXPECT_EQ(1, dns_cache_purge(&t_, STATUS_DELETED));
  EXPECT_EQ(nullptr, dns_cache_search(&t_, "dead.lan", nullptr));
  EXPECT_EQ(DNS_CACHE_GROW - 4, t_.count);
  check_table();
}

// A negative answer refreshed again and again is deleted and revived in
// place each time; the record of deleted entries stays the size of what
// is deleted.
TEST_F(HostGroupsTest, RevivedEntriesDoNotPileUpAsDeleted) {
  for (int i = 0; i < 50; i++) ASSERT_NE(nullptr, add("host" + std::to_string(i), STATUS_UNKNOWN_HOST));
  for (int round = 0; round < 20000; round++)
    ASSERT_NE(nullptr, add("host" + std::to_string(round % 50), STATUS_UNKNOWN_HOST));
  EXPECT_EQ(0, t_.deleted);
  EXPECT_LE(kb_hostgroups_internal::deleted_listed(&t_), 128);
  dns_cache_remove_name(&t_, "host3");
  EXPECT_EQ(1, dns_cache_purge(&t_, STATUS_DELETED));
  check_table();
}

// ---- The same operations against a plain sorted array ------------------------

// A reference table: one sorted array of entries, every operation the plain
// way (bisection, shifting the tail, walking the whole array to purge and
// evict), so that the grouped table can be checked answer by answer.
struct RefEntry {
  std::string name;
  RefEntry *head = nullptr;
  RefEntry *next = nullptr;
  int32_t status = STATUS_OK;
  int64_t expiry = 0;
};

class RefTable {
 public:
  ~RefTable() {
    for (RefEntry *e : v_) delete e;
  }
  std::vector<RefEntry *> v_;
  RefEntry *local_group = nullptr;
  int32_t deleted = 0, capacity = 0, max_size = 0;

  int32_t count() const { return static_cast<int32_t>(v_.size()); }

  RefEntry *search(const char *name, int32_t *probe) {
    if (probe) *probe = 0;
    if (!name || v_.empty()) return nullptr;
    int32_t lo = 0, hi = count() - 1, mid = 0;
    while (lo <= hi) {
      mid = lo + (hi - lo) / 2;
      const int c = strcasecmp(name, v_[mid]->name.c_str());
      if (c == 0) {
        if (probe) *probe = mid;
        return v_[mid];
      }
      if (c < 0)
        hi = mid - 1;
      else
        lo = mid + 1;
    }
    if (probe) *probe = mid;
    return nullptr;
  }

  int insert(RefEntry *e) {
    if (capacity == 0) make_room();
    RefEntry *head = e->head;
    if (count() >= capacity) {
      protected_room(head);
      if (count() >= capacity) return -1;
    }
    auto at = std::lower_bound(v_.begin(), v_.end(), e, [](const RefEntry *a, const RefEntry *b) {
      return strcasecmp(a->name.c_str(), b->name.c_str()) < 0;
    });
    v_.insert(at, e);
    deleted += e->status == STATUS_DELETED;  // a dead entry stored counts at once
    if (capacity - count() <= 2) protected_room(head);
    return 0;
  }

  void make_room() {
    evict(0);
    if (capacity > 0 && capacity - count() >= DNS_CACHE_FREE_GOAL) return;
    max_size = max_size_;
    if (capacity > 0 && capacity >= max_size) {
      evict(1);
      return;
    }
    capacity += DNS_CACHE_GROW;
  }

  int32_t purge(int32_t status) {
    if (v_.empty() || (status == STATUS_DELETED && deleted == 0)) return 0;
    for (RefEntry *e : v_)
      if (e->status == status && e->head->status != STATUS_BUSY) e->status = -1;
    std::vector<RefEntry *> kept;
    int32_t freed = 0;
    for (RefEntry *e : v_) {
      if (e->status != -1) {
        kept.push_back(e);
        continue;
      }
      if (e == local_group) local_group = nullptr;
      delete e;
      freed++;
    }
    v_.swap(kept);
    if (status == STATUS_DELETED) deleted -= freed;
    return freed;
  }

  void evict(int on) {
    if (v_.empty() || (!on && deleted == 0)) return;
    purge(STATUS_DELETED);
    if (!on || capacity - count() >= DNS_CACHE_FREE_GOAL) return;
    pass(true);
    purge(STATUS_DELETED);
    if (capacity - count() >= DNS_CACHE_FREE_GOAL) return;
    pass(false);
    purge(STATUS_DELETED);
  }

  void pass(bool expired_only) {
    const int64_t now = kb_time_cached();
    const int32_t goal = DNS_CACHE_FREE_GOAL - (capacity - count());
    for (size_t i = 0; i < v_.size() && deleted < goal; i++) {
      RefEntry *e = v_[i];
      if (e->status == STATUS_DELETED || e->head == local_group || e->head->status == STATUS_BUSY) continue;
      if (expired_only && e->expiry > now) continue;
      delete_group(e);
    }
  }

  void delete_group(RefEntry *e) {
    for (RefEntry *m = e->head; m;) {
      RefEntry *next = m->next;
      m->next = nullptr;
      if (m->status != STATUS_DELETED) {
        m->status = STATUS_DELETED;
        deleted++;
      }
      m->head = m;
      m = next;
    }
  }

  void set(RefEntry *e, RefEntry *head, RefEntry *next, int32_t status, int64_t expiry) {
    if (e->status == STATUS_DELETED && status != STATUS_DELETED) deleted--;
    if (e->status != STATUS_DELETED && status == STATUS_DELETED) deleted++;
    e->head = head;
    e->next = next;
    e->status = status;
    e->expiry = expiry;
  }

  RefEntry *alias_entry(RefEntry *head, const char *name) {
    if (RefEntry *e = search(name, nullptr)) {
      if (e->head != head) delete_group(e);
      set(e, head, nullptr, head->status, head->expiry);
      return e;
    }
    return insert_new(name, head, STATUS_OK, head->expiry);
  }

  int add_aliases(RefEntry *head, const char *extra, const char *const *names) {
    RefEntry *tail = head;
    while (tail->next) tail = tail->next;
    auto take = [&](const char *name) {
      if (!name) return true;
      for (RefEntry *m = head->head; m; m = m->next)
        if (strcasecmp(m->name.c_str(), name) == 0) return true;
      RefEntry *m = alias_entry(head, name);
      if (!m) return false;
      tail->next = m;
      tail = m;
      return true;
    };
    bool ok = take(extra);
    for (const char *const *n = names; ok && n && *n; n++) ok = take(*n);
    return ok ? 0 : -1;
  }

  RefEntry *add_host(const char *addr_in, const char *host, const char *const *aliases, int32_t status,
                     int64_t expiry) {
    const std::string name(host), addr_copy(addr_in ? addr_in : "");
    const char *addr = addr_in ? addr_copy.c_str() : nullptr;
    RefEntry *e = addr ? search(addr, nullptr) : nullptr;
    if (!e || e->status != STATUS_OK) e = search(name.c_str(), nullptr);
    RefEntry *group = nullptr;
    if (e && e->status != STATUS_OK) {
      delete_group(e);
      set(e, e, nullptr, status, expiry);
      const char *list[] = {addr, nullptr};
      if (add_aliases(e, name.c_str(), list) != 0) return nullptr;
      group = e;
    } else if (e) {
      group = e->head;
      group->expiry = expiry;
      if (add_aliases(group, addr, nullptr) != 0) return nullptr;
    } else {
      group = insert_new(name.c_str(), nullptr, status, expiry);
      if (!group) return nullptr;
    }
    if (aliases && add_aliases(group, nullptr, aliases) != 0) {
      delete_group(group);
      return nullptr;
    }
    return group;
  }

  RefEntry *insert_new(const char *name, RefEntry *head, int32_t status, int64_t expiry) {
    auto *e = new RefEntry{name, nullptr, nullptr, status, expiry};
    e->head = head ? head : e;
    if (insert(e) != 0) {
      delete e;
      return nullptr;
    }
    return e;
  }

  void set_max(int32_t m) { max_size_ = m; }

 private:
  void protected_room(RefEntry *head) {
    const int32_t saved = head->status;
    head->status = STATUS_BUSY;
    make_room();
    head->status = saved;
  }
  int32_t max_size_ = 0;
};

// One entry of either table as the dump shows it.
std::string shown(const char *name, const char *head, const char *next, int32_t status, int64_t expiry) {
  return std::string(name) + " " + head + " " + (next ? next : "-") + " " + std::to_string(status) + " " +
         std::to_string(expiry);
}

std::vector<std::string> shown_all(dns_cache_table *t) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < t->count; i++) {
    const dns_cache_entry *e = dns_cache_at(t, i);
    out.push_back(shown(e->name, e->head->name, e->next ? e->next->name : nullptr, e->status, e->expiry));
  }
  return out;
}

std::vector<std::string> shown_all(const RefTable &r) {
  std::vector<std::string> out;
  for (const RefEntry *e : r.v_)
    out.push_back(
        shown(e->name.c_str(), e->head->name.c_str(), e->next ? e->next->name.c_str() : nullptr, e->status, e->expiry));
  return out;
}

// One run of random operations on the real table and on the plain sorted
// array, with the same names, statuses and expiry times for both.
class Differential {
 public:
  Differential(dns_cache_table *t, RefTable *ref, uint32_t seed) : t_(t), ref_(ref), rng_(seed) {}

  // One random operation on both tables.
  void step(int n) {
    const unsigned op = rng_() % 14;
    a_ = name();
    b_ = name();
    c_ = name();
    status_ = rng_() % 4 ? STATUS_OK : STATUS_UNKNOWN_HOST;
    ex_ = expiry();
    h_ = dns_cache_find_head(t_, a_.c_str());
    rh_ = ref_->search(a_.c_str(), nullptr);
    if (rh_) rh_ = rh_->head;
    ASSERT_EQ(h_ != nullptr, rh_ != nullptr) << n;
    if (op <= 2)
      add_host(op, n);
    else if (op <= 9)
      change(op, n);
    else if (op == 10)
      refresh_negative();
    else if (op == 11)
      store_dead(n);
    else
      search(n);
  }

  // Counts, storage rules and (every seventh step) every entry the same.
  void check(int n) {
    ASSERT_EQ(ref_->count(), t_->count) << n;
    ASSERT_EQ(ref_->deleted, t_->deleted) << n;
    ASSERT_EQ(ref_->capacity, t_->capacity) << n;
    ASSERT_EQ(ref_->local_group != nullptr, t_->local_group != nullptr) << n;
    ASSERT_EQ(1, dns_cache_storage_sound(t_)) << n;
    if (n % 7 == 0) {
      ASSERT_EQ(shown_all(*ref_), shown_all(t_)) << n;
    }
  }

 private:
  std::string name() {
    char n[16];
    snprintf(n, sizeof n, rng_() % 2 ? "h%03u" : "H%03u", static_cast<unsigned>(rng_() % 90));
    return n;
  }
  int64_t expiry() {
    const int64_t now = kb_time_cached();
    const int64_t e[] = {now - 5, now, now + 100, now + 7, KB_TIME_FOREVER};
    return e[rng_() % 5];
  }

  void add_host(unsigned op, int n) {
    const char *al[] = {b_.c_str(), c_.c_str(), nullptr};
    const char *addr = op == 1 ? c_.c_str() : nullptr;
    const char *const *list = op == 2 ? al : nullptr;
    dns_cache_entry *g = dns_cache_add_host(t_, addr, a_.c_str(), list, status_, ex_);
    RefEntry *rg = ref_->add_host(addr, a_.c_str(), list, status_, ex_);
    ASSERT_EQ(g != nullptr, rg != nullptr) << n;
    if (g) {
      ASSERT_STREQ(rg->name.c_str(), g->name) << n;
    }
  }

  // Aliases, removal, the local group, room, a purge, eviction, a new expiry.
  void change(unsigned op, int n) {
    const bool live = h_ && h_->status != STATUS_DELETED;
    switch (op) {
      case 3:
        if (live) {
          dns_cache_add_aliases(t_, h_, b_.c_str(), nullptr);
          ref_->add_aliases(rh_, b_.c_str(), nullptr);
        }
        break;
      case 4:
        dns_cache_remove_name(t_, a_.c_str());
        if (RefEntry *e = ref_->search(a_.c_str(), nullptr)) ref_->delete_group(e);
        break;
      case 5:
        if (live) {
          t_->local_group = h_;
          ref_->local_group = rh_;
        }
        break;
      case 6:
        dns_cache_make_room(t_);
        ref_->make_room();
        break;
      case 7:
        ASSERT_EQ(ref_->purge(STATUS_DELETED), dns_cache_purge(t_, STATUS_DELETED)) << n;
        break;
      case 8: {
        const int on = static_cast<int>(rng_() % 2);
        dns_cache_evict(t_, on);
        ref_->evict(on);
        break;
      }
      default:
        // A head's expiry renewed or cut short, its status kept.
        if (live) {
          dns_cache_entry_set(t_, h_, h_->head, h_->next, h_->status, ex_);
          ref_->set(rh_, rh_->head, rh_->next, rh_->status, ex_);
        }
        break;
    }
  }

  // A negative answer refreshed: the entry revived in place.
  void refresh_negative() {
    dns_cache_add_host(t_, nullptr, a_.c_str(), nullptr, STATUS_UNKNOWN_HOST, ex_);
    ref_->add_host(nullptr, a_.c_str(), nullptr, STATUS_UNKNOWN_HOST, ex_);
  }

  // An entry stored dead, straight through the insertion.
  void store_dead(int n) {
    if (dns_cache_search(t_, b_.c_str(), nullptr)) return;
    dns_cache_entry *e = dns_cache_entry_new(b_.c_str(), nullptr, STATUS_DELETED, ex_);
    int32_t probe = 0;
    dns_cache_search(t_, b_.c_str(), &probe);
    const int rc = dns_cache_insert(t_, e, probe);
    if (rc != 0) free(e->name), free(e);
    RefEntry *re = new RefEntry{b_, nullptr, nullptr, STATUS_DELETED, ex_};
    re->head = re;
    const int rrc = ref_->insert(re);
    if (rrc != 0) delete re;
    ASSERT_EQ(rrc, rc) << n;
  }

  void search(int n) {
    int32_t probe = -2, rprobe = -3;
    dns_cache_entry *e = dns_cache_search(t_, b_.c_str(), &probe);
    RefEntry *re = ref_->search(b_.c_str(), &rprobe);
    ASSERT_EQ(e != nullptr, re != nullptr) << n;
    ASSERT_EQ(rprobe, probe) << n << " " << b_;
  }

  dns_cache_table *t_;
  RefTable *ref_;
  std::mt19937 rng_;
  std::string a_, b_, c_;
  int32_t status_ = STATUS_OK;
  int64_t ex_ = 0;
  dns_cache_entry *h_ = nullptr;
  RefEntry *rh_ = nullptr;
};

// Random operations on both tables (small blocks, a table held at a few
// slots so that it evicts all the time): every answer, position, count and
// entry the same as in the plain sorted array.
TEST_F(HostGroupsTest, AnswersAsAPlainSortedArrayWould) {
  kb_hostgroups_internal::set_block_limit(4);
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    const int32_t slots = seed % 2 ? 48 : 160;
    seam::set_max_sizes(0, slots);
    dns_cache_table_clear(&t_);
    RefTable ref;
    ref.set_max(slots);
    dns_cache_make_room(&t_);
    ref.make_room();
    t_.capacity = ref.capacity = slots;
    Differential run(&t_, &ref, seed);
    for (int step = 0; step < 6000 && !HasFatalFailure(); step++) {
      run.step(step);
      if (!HasFatalFailure()) run.check(step);
    }
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(shown_all(ref), shown_all(&t_));
  }
  kb_hostgroups_internal::set_block_limit(0);
}

}  // namespace
