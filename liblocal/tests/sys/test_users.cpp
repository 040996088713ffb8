// User and group lookups: the answer cache, filling records from it, and the
// per-thread calls with their growing buffers.
#include "kbusers.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbtsd.h"
#include "testsupport.h"

namespace {

struct FakeUser {
  std::string name, home, shell;
  uid_t uid;
  gid_t gid;
};
struct FakeGroup {
  std::string name;
  gid_t gid;
  std::vector<std::string> members;
};

// Guards the two lists below. The counters and the pending error are atomic because the fake calls
// touch them before they take the lock.
std::mutex fake_mutex;
std::vector<FakeUser> fake_users;
std::vector<FakeGroup> fake_groups;
std::atomic<int> pwnam_calls{0}, pwuid_calls{0}, grnam_calls{0}, grgid_calls{0};
std::atomic<int> fake_error{0};  // returned (once) by the next system call

// Bump allocator over the caller's buffer, as the system calls use it.
struct Packer {
  // Texts and arrays are laid one behind the other, and used is the offset of the next free byte.
  // A request that does not fit gives null and takes nothing for itself. A shorter one may still
  // succeed after it, so callers have to check every pointer and not just the last.
  char *buf;
  size_t size;
  size_t used = 0;
  char *text(const std::string &s) {
    if (used + s.size() + 1 > size) return nullptr;
    char *at = buf + used;
    memcpy(at, s.c_str(), s.size() + 1);
    used += s.size() + 1;
    return at;
  }
  char **array(size_t n) {
    // Rounds the offset up to a multiple of 8 for the pointers: 13 becomes 16, and 8 stays 8. Only
    // the offset is rounded, so the array is aligned only if the buffer is.
    used = (used + 7) & ~size_t{7};
    if (used + n * sizeof(char *) > size) return nullptr;
    char **at = reinterpret_cast<char **>(buf + used);
    used += n * sizeof(char *);
    return at;
  }
};

// Reads and clears the error in one step, so with several threads just one lookup gets it.
int take_error() { return fake_error.exchange(0); }

// Packs the user's texts into the buffer and sets result only when all of them fit. The password
// and comment take 2 + 14 bytes, so "admin" needs 56 bytes here but only 40 when it comes from the
// cache.
int fill_user(const FakeUser &u, struct passwd *pwd, char *buf, size_t size, struct passwd **result) {
  Packer p{buf, size};
  pwd->pw_name = p.text(u.name);
  pwd->pw_passwd = p.text("x");
  pwd->pw_gecos = p.text("Comment Field");
  pwd->pw_dir = p.text(u.home);
  pwd->pw_shell = p.text(u.shell);
  if (!pwd->pw_name || !pwd->pw_passwd || !pwd->pw_gecos || !pwd->pw_dir || !pwd->pw_shell) return ERANGE;
  pwd->pw_uid = u.uid;
  pwd->pw_gid = u.gid;
  *result = pwd;
  return 0;
}

int fill_group(const FakeGroup &g, struct group *grp, char *buf, size_t size, struct group **result) {
  Packer p{buf, size};
  grp->gr_name = p.text(g.name);
  grp->gr_passwd = p.text("x");
  // One entry more than there are members, for the null that ends the list. An empty group still
  // gets an array.
  char **mem = p.array(g.members.size() + 1);
  if (!grp->gr_name || !grp->gr_passwd || !mem) return ERANGE;
  for (size_t i = 0; i < g.members.size(); ++i)
    if (!(mem[i] = p.text(g.members[i]))) return ERANGE;
  mem[g.members.size()] = nullptr;
  grp->gr_mem = mem;
  grp->gr_gid = g.gid;
  *result = grp;
  return 0;
}

// Stands in for the system call. The call is counted first, so failed lookups count too, and
// result is cleared before anything can return. An unknown name is no error: the return is 0 with
// a null result. The entry is packed while the lock is held, because u refers into the shared
// list.
int fake_getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t size, struct passwd **result) {
  ++pwnam_calls;
  *result = nullptr;
  if (int e = take_error()) return e;
  std::lock_guard<std::mutex> lock(fake_mutex);
  for (const FakeUser &u : fake_users)
    if (u.name == name) return fill_user(u, pwd, buf, size, result);
  return 0;
}

// The same steps by uid, with a counter of its own, so a test can tell which question reached the
// system.
int fake_getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t size, struct passwd **result) {
  ++pwuid_calls;
  *result = nullptr;
  if (int e = take_error()) return e;
  std::lock_guard<std::mutex> lock(fake_mutex);
  for (const FakeUser &u : fake_users)
    if (u.uid == uid) return fill_user(u, pwd, buf, size, result);
  return 0;
}

// The group counterpart: an absent name also returns 0 with a null result, which is the answer the
// cache may keep.
int fake_getgrnam_r(const char *name, struct group *grp, char *buf, size_t size, struct group **result) {
  ++grnam_calls;
  *result = nullptr;
  if (int e = take_error()) return e;
  std::lock_guard<std::mutex> lock(fake_mutex);
  for (const FakeGroup &g : fake_groups)
    if (g.name == name) return fill_group(g, grp, buf, size, result);
  return 0;
}

int fake_getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t size, struct group **result) {
  ++grgid_calls;
  *result = nullptr;
  if (int e = take_error()) return e;
  std::lock_guard<std::mutex> lock(fake_mutex);
  for (const FakeGroup &g : fake_groups)
    if (g.gid == gid) return fill_group(g, grp, buf, size, result);
  return 0;
}

// Puts the four fake calls under the cache for each test and starts with an empty cache, zeroed
// counters and two known users and groups. A test can then tell a cached answer from a fresh one
// by whether a counter moved.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers left by earlier lookups would otherwise hide the fake users.
    kbusers_test::cache_clear();
    const kbusers_test::Lookups fake{fake_getpwnam_r, fake_getpwuid_r, fake_getgrnam_r, fake_getgrgid_r};
    saved_ = kbusers_test::set_lookups(&fake);
    pwnam_calls = pwuid_calls = grnam_calls = grgid_calls = 0;
    // An error that an earlier test set but did not use up must not hit the first lookup here.
    fake_error = 0;
    std::lock_guard<std::mutex> lock(fake_mutex);
    // name + home + shell with their NULs: 6 + 21 + 13 = 40 bytes.
    fake_users = {{"admin", "/home/admin/projects", "/usr/bin/zsh", 1500, 1600},
                  {"svc", "/var/lib/svc", "/bin/sh", 1501, 1600}};
    fake_groups = {{"staff", 1600, {"admin", "svc", "operator"}}, {"empty", 1601, {}}};
  }
  void TearDown() override {
    // Restores the former calls and then empties the cache, so that fake answers do not reach
    // tests that ask the real system.
    kbusers_test::set_lookups(&saved_);
    kbusers_test::cache_clear();
  }
  kbusers_test::Lookups saved_{};
};

TEST_F(UsersTest, AnswersFoundAndNotFoundAreCached) {
  struct passwd pwd;
  // Starts as a pointer that is not null, so the null seen below must have been written by the
  // call.
  struct passwd *res = reinterpret_cast<struct passwd *>(1);
  char buf[1024];

  // Unknown name: asked once, the absence answered from the cache afterwards.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, kb_getpwnam_r("ghost", &pwd, buf, sizeof buf, &res));
    EXPECT_EQ(nullptr, res);
  }
  EXPECT_EQ(1, pwnam_calls.load());

  // Unknown uid likewise, by its own key.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, kb_getpwuid_r(4242, &pwd, buf, sizeof buf, &res));
    EXPECT_EQ(nullptr, res);
  }
  EXPECT_EQ(1, pwuid_calls.load());

  // A found user answers later lookups by name and by uid.
  ASSERT_EQ(0, kb_getpwnam_r("admin", &pwd, buf, sizeof buf, &res));
  ASSERT_EQ(&pwd, res);
  EXPECT_EQ(2, pwnam_calls.load());
  // Overwrites the record, so the fields checked below must come from the cached answer and not
  // from the first call.
  memset(&pwd, 0x55, sizeof pwd);
  ASSERT_EQ(0, kb_getpwnam_r("admin", &pwd, buf, sizeof buf, &res));
  ASSERT_EQ(&pwd, res);
  // The user was looked up by name only, yet the uid finds it too. The uid counter stays at 1,
  // from the unknown number above.
  ASSERT_EQ(0, kb_getpwuid_r(1500, &pwd, buf, sizeof buf, &res));
  ASSERT_EQ(&pwd, res);
  EXPECT_EQ(2, pwnam_calls.load());
  EXPECT_EQ(1, pwuid_calls.load());

  // The cached record: texts in the caller's buffer, no password or comment.
  EXPECT_STREQ("admin", pwd.pw_name);
  EXPECT_EQ(1500u, pwd.pw_uid);
  EXPECT_EQ(1600u, pwd.pw_gid);
  EXPECT_STREQ("/home/admin/projects", pwd.pw_dir);
  EXPECT_STREQ("/usr/bin/zsh", pwd.pw_shell);
  // These two fields are null in a cached answer although the system call filled them. Callers
  // must not count on either, since the first lookup and later ones may differ here.
  EXPECT_EQ(nullptr, pwd.pw_passwd);
  EXPECT_EQ(nullptr, pwd.pw_gecos);
  // The texts lie in the caller's buffer, so they last as long as that buffer and not as long as
  // the cache entry.
  EXPECT_GE(pwd.pw_name, buf);
  EXPECT_LT(pwd.pw_shell, buf + sizeof buf);
}

TEST_F(UsersTest, NamesCompareExactly) {
  struct passwd pwd;
  struct passwd *res = nullptr;
  char buf[1024];
  ASSERT_EQ(0, kb_getpwnam_r("admin", &pwd, buf, sizeof buf, &res));
  ASSERT_NE(nullptr, res);
  // "Admin" is another account: the system is asked and its absence cached
  // without touching the answer for "admin".
  EXPECT_EQ(0, kb_getpwnam_r("Admin", &pwd, buf, sizeof buf, &res));
  EXPECT_EQ(nullptr, res);
  // One call for each spelling. The repeated lookups below add none.
  EXPECT_EQ(2, pwnam_calls.load());
  EXPECT_EQ(0, kb_getpwnam_r("Admin", &pwd, buf, sizeof buf, &res));
  EXPECT_EQ(nullptr, res);
  ASSERT_EQ(0, kb_getpwnam_r("admin", &pwd, buf, sizeof buf, &res));
  ASSERT_NE(nullptr, res);
  EXPECT_STREQ("admin", res->pw_name);
  EXPECT_EQ(2, pwnam_calls.load());

  struct group grp;
  struct group *gres = nullptr;
  ASSERT_EQ(0, kb_getgrnam_r("staff", &grp, buf, sizeof buf, &gres));
  ASSERT_NE(nullptr, gres);
  EXPECT_EQ(0, kb_getgrnam_r("STAFF", &grp, buf, sizeof buf, &gres));
  EXPECT_EQ(nullptr, gres);
  // Group names are compared by case as well, so "STAFF" was a question of its own.
  EXPECT_EQ(2, grnam_calls.load());
}

TEST_F(UsersTest, ErrorsAreReturnedAndNotCached) {
  struct passwd pwd;
  struct passwd *res = nullptr;
  char buf[1024];
  // The error is used up by the first call, so the second one reaches the user list.
  fake_error = EIO;
  EXPECT_EQ(EIO, kb_getpwnam_r("admin", &pwd, buf, sizeof buf, &res));
  EXPECT_EQ(nullptr, res);
  ASSERT_EQ(0, kb_getpwnam_r("admin", &pwd, buf, sizeof buf, &res));
  EXPECT_NE(nullptr, res);
  // Two calls: the failed one was not kept as an answer, or the second lookup would have returned
  // it.
  EXPECT_EQ(2, pwnam_calls.load());

  // The system's own ERANGE is passed up and nothing is cached either.
  char tiny[8];
  // Eight bytes hold "svc" and the password text, 4 + 2, but not the comment. The user exists, so
  // storing this failure as an absence would hide a real account.
  EXPECT_EQ(ERANGE, kb_getpwnam_r("svc", &pwd, tiny, sizeof tiny, &res));
  ASSERT_EQ(0, kb_getpwnam_r("svc", &pwd, buf, sizeof buf, &res));
  EXPECT_NE(nullptr, res);
  EXPECT_EQ(4, pwnam_calls.load());
}

TEST_F(UsersTest, CachedPasswdNeedsRoomForItsTexts) {
  struct passwd pwd;
  struct passwd *res = nullptr;
  char big[1024];
  // The first lookup needs the large buffer because the system call also packs the password and
  // the comment. After it, the sizes below test the cache alone.
  ASSERT_EQ(0, kb_getpwnam_r("admin", &pwd, big, sizeof big, &res));  // now cached
  std::vector<char> buf(64);
  const struct {
    size_t size;
    int rc;
  } cases[] = {{0, ERANGE}, {39, ERANGE}, {40, 0}, {41, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    res = nullptr;
    EXPECT_EQ(c.rc, kb_getpwnam_r("admin", &pwd, buf.data(), c.size, &res));
    if (c.rc == 0) {
      ASSERT_EQ(&pwd, res);
      EXPECT_STREQ("/usr/bin/zsh", pwd.pw_shell);
      // The last NUL is at offset 39, so name, home and shell fill bytes 0 to 39 without gaps, 6 +
      // 21 + 13.
      EXPECT_EQ(buf.data() + 39, pwd.pw_shell + strlen(pwd.pw_shell));
    } else {
      EXPECT_EQ(nullptr, res);
    }
  }
  // Answers that are too big for the buffer also come from the cache: ERANGE does not send the
  // question to the system again.
  EXPECT_EQ(1, pwnam_calls.load());
}

TEST_F(UsersTest, CachedGroupsCarryTheirMembers) {
  struct group grp;
  struct group *res = nullptr;
  // The buffer itself is aligned to 8, so a shift of 3 is sure to give an address that is not.
  alignas(8) char buf[512];
  ASSERT_EQ(0, kb_getgrnam_r("staff", &grp, buf, sizeof buf, &res));
  ASSERT_EQ(0, kb_getgrnam_r("empty", &grp, buf, sizeof buf, &res));

  // From the cache, by name and by id, and into a buffer at an odd address.
  for (size_t shift : {0, 3}) {
    SCOPED_TRACE(shift);
    memset(&grp, 0x55, sizeof grp);
    ASSERT_EQ(0, kb_getgrgid_r(1600, &grp, buf + shift, sizeof buf - shift, &res));
    ASSERT_EQ(&grp, res);
    EXPECT_STREQ("staff", grp.gr_name);
    EXPECT_EQ(nullptr, grp.gr_passwd);
    // The member array must be aligned by its real address and not by its offset in the buffer, or
    // a shifted buffer would give misaligned pointers.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(grp.gr_mem) % 8);
    ASSERT_NE(nullptr, grp.gr_mem);
    std::vector<std::string> members;
    for (char **m = grp.gr_mem; *m; ++m) members.push_back(*m);
    EXPECT_EQ((std::vector<std::string>{"admin", "svc", "operator"}), members);
  }
  ASSERT_EQ(0, kb_getgrnam_r("empty", &grp, buf, sizeof buf, &res));
  ASSERT_EQ(&grp, res);
  ASSERT_NE(nullptr, grp.gr_mem);
  // A group without members has an array holding only the null end, so callers can loop over
  // gr_mem without a check.
  EXPECT_EQ(nullptr, grp.gr_mem[0]);
  EXPECT_EQ(2, grnam_calls.load());
  // Lookups by id are answered from the entries that the two name lookups stored.
  EXPECT_EQ(0, grgid_calls.load());

  // "staff\0" (6) padded to 8, four pointers (32), member texts 6 + 4 + 9.
  alignas(8) char exact[8 + 32 + 19];
  EXPECT_EQ(ERANGE, kb_getgrgid_r(1600, &grp, exact, sizeof exact - 1, &res));
  // res still pointed to grp from the lookup before, so null here shows that the call clears it on
  // ERANGE.
  EXPECT_EQ(nullptr, res);
  EXPECT_EQ(0, kb_getgrgid_r(1600, &grp, exact, sizeof exact, &res));
  EXPECT_EQ(&grp, res);
  EXPECT_STREQ("operator", grp.gr_mem[2]);

  // An unknown group id is cached as absent.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, kb_getgrgid_r(999, &grp, buf, sizeof buf, &res));
    EXPECT_EQ(nullptr, res);
  }
  EXPECT_EQ(1, grgid_calls.load());
}

TEST_F(UsersTest, UserAndGroupKeysDoNotMix) {
  // A user and a group with the same name and number stay separate answers.
  {
    // The lock ends with this block. The fake calls take the same mutex, so holding it during a
    // lookup would hang the test.
    std::lock_guard<std::mutex> lock(fake_mutex);
    fake_users.push_back({"mixed", "/", "/bin/sh", 1700, 1700});
    fake_groups.push_back({"mixed", 1700, {}});
  }
  // All lookups share this buffer, so each one overwrites the texts of the one before. Earlier
  // results are only tested for null afterwards.
  char buf[512];
  struct passwd pwd;
  struct passwd *pres = nullptr;
  struct group grp;
  struct group *gres = nullptr;
  ASSERT_EQ(0, kb_getpwnam_r("mixed", &pwd, buf, sizeof buf, &pres));
  ASSERT_NE(nullptr, pres);
  // Neither the user's name nor its uid or gid answers a group question.
  ASSERT_EQ(0, kb_getgrgid_r(1700, &grp, buf, sizeof buf, &gres));
  ASSERT_NE(nullptr, gres);
  // The group question had to reach the system although user 1700 was already cached.
  EXPECT_EQ(1, grgid_calls.load());
  EXPECT_EQ(nullptr, gres->gr_mem[0]);
  // Each answer now serves its own kind by either key.
  ASSERT_EQ(0, kb_getgrnam_r("mixed", &grp, buf, sizeof buf, &gres));
  EXPECT_NE(nullptr, gres);
  ASSERT_EQ(0, kb_getpwuid_r(1700, &pwd, buf, sizeof buf, &pres));
  EXPECT_NE(nullptr, pres);
  // Both stay at 0: the lookup by gid also stored the group's name, and the lookup by name also
  // stored the user's uid.
  EXPECT_EQ(0, grnam_calls.load());
  EXPECT_EQ(0, pwuid_calls.load());
}

TEST_F(UsersTest, PerThreadBuffersGrowOnDemand) {
  // With the other texts the entry comes to 3020 bytes, too much for a buffer of 2048 but not for
  // one of 4096.
  const std::string home = "/home/" + std::string(2980, 'h');  // the entry needs ~3000 bytes
  {
    std::lock_guard<std::mutex> lock(fake_mutex);
    fake_users.push_back({"longhome", home, "/bin/sh", 1800, 1600});
    std::vector<std::string> many;
    // 600 members need 601 pointers, 4808 bytes, and 5890 bytes of text. That is more than 8192,
    // so the buffer must double up to 16384.
    for (int i = 0; i < 600; ++i) many.push_back("member" + std::to_string(i));
    fake_groups.push_back({"crowd", 1800, many});
  }
  // A new thread has no lookup buffers yet, so the sizes seen below start from the first one. The
  // records belong to this thread and are only read inside it.
  std::thread worker([&] {
    liblocal_tsd *tsd = liblocal_tsd_get();
    struct passwd *pw = kb_getpwnam("svc");
    ASSERT_NE(nullptr, pw);
    // The first lookup allocates 2048 bytes. The buffer then doubles on ERANGE and does not shrink
    // again.
    EXPECT_EQ(2048u, tsd->user_by_name_bufsize);

    pw = kb_getpwnam("longhome");
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ(home, pw->pw_dir);
    EXPECT_EQ(4096u, tsd->user_by_name_bufsize);
    // Again from the cache, now in the grown buffer.
    pw = kb_getpwnam("longhome");
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ(1800u, pw->pw_uid);
    EXPECT_EQ(4096u, tsd->user_by_name_bufsize);

    struct group *gr = kb_getgrgid(1800);
    ASSERT_NE(nullptr, gr);
    int n = 0;
    while (gr->gr_mem[n]) ++n;
    EXPECT_EQ(600, n);
    EXPECT_STREQ("member599", gr->gr_mem[599]);
    EXPECT_EQ(16384u, tsd->group_bufsize);

    // The per-uid record is its own: it leaves the by-name record alone.
    struct passwd *by_id = kb_getpwuid(1501);
    ASSERT_NE(nullptr, by_id);
    EXPECT_STREQ("svc", by_id->pw_name);
    // pw points to the by-name record, which the next lookup by name would overwrite. The lookup
    // by uid uses another record and buffer, so pw is still good here.
    EXPECT_STREQ("longhome", pw->pw_name);
    EXPECT_EQ(nullptr, kb_getpwuid(4343));
  });
  worker.join();
  EXPECT_EQ(3, pwnam_calls.load());  // svc, then longhome at 2048 (too small) and 4096
}

TEST_F(UsersTest, ThreadsMissingTogetherCacheOneAnswer) {
  constexpr int kThreads = 8;
  // Holds all threads back until every one is started, so that many of them miss the empty cache
  // at the same moment.
  std::atomic<int> go{0};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // Odd rounds ask for a user that exists and even rounds for one that does not, so each
        // thread finds 100 of 200 and eight threads find 800.
        if (kb_getpwnam(i % 2 ? "svc" : "nobody-here")) ++found;
        struct group *g = kb_getgrgid(1601);
        if (!g || strcmp(g->gr_name, "empty") != 0) ADD_FAILURE();
      }
    });
  go = 1;
  for (auto &t : threads) t.join();
  EXPECT_EQ(kThreads * 100, found.load());
  // At most one question per thread and key before the answer was cached.
  EXPECT_LE(pwnam_calls.load(), 2 * kThreads);
  EXPECT_LE(grgid_calls.load(), kThreads);
  // Once all threads are done both answers are cached, so the two lookups below must not move the
  // counter.
  const int asked = pwnam_calls.load();
  EXPECT_EQ(nullptr, kb_getpwnam("nobody-here"));
  EXPECT_NE(nullptr, kb_getpwnam("svc"));
  EXPECT_EQ(asked, pwnam_calls.load());
}

// Runs without the fixture, so the real system calls answer. It relies on the machine having a
// user and a group named root with number 0.
TEST(UsersSystemTest, RootIsFoundThroughTheSystem) {
  kbusers_test::cache_clear();
  struct passwd *pw = kb_getpwnam("root");
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(0u, pw->pw_uid);
  pw = kb_getpwuid(0);
  ASSERT_NE(nullptr, pw);
  EXPECT_STREQ("root", pw->pw_name);
  struct group *gr = kb_getgrgid(0);
  ASSERT_NE(nullptr, gr);
  EXPECT_STREQ("root", gr->gr_name);
  EXPECT_EQ(nullptr, kb_getpwnam("no-such-user-kbusers"));
}

// A group with many members, from a group file mounted over /etc/group in a
// private mount namespace: the system's own ERANGE makes the per-thread
// buffer grow until the group fits.
TEST(UsersRootTest, LargeSystemGroupGrowsTheThreadBuffer) {
  // Mounting over a system file needs root rights.
  SKIP_UNLESS_ROOT();
  testsupport::TempDir tmp;
  std::string line = "kbcrowd:x:54321:";
  // A comma goes before each member but the first, as the group file separates names without a
  // comma at either end.
  for (int i = 0; i < 1500; ++i) line += (i ? "," : "") + std::string("crowdmember") + std::to_string(i);
  testsupport::write_file(tmp / "group", "root:x:0:\n" + line + "\n");
  const std::string group_file = tmp / "group";

  // The mount and the cache entries are made in a child, so the test process keeps its own view of
  // the group file.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path. It must not return into the test runner, and the
  // temporary directory is removed once, by the parent. Each failure has its own exit code.
  if (pid == 0) {
    if (!testsupport::enter_private_mounts({{group_file, "/etc/group"}})) _exit(10);
    liblocal_tsd *tsd = liblocal_tsd_get();
    struct group *gr = kb_getgrgid(54321);
    if (!gr) _exit(13);
    int n = 0;
    while (gr->gr_mem[n]) ++n;
    if (n != 1500 || strcmp(gr->gr_mem[1499], "crowdmember1499") != 0) _exit(14);
    // The pointers for 1500 members alone take over 12000 bytes, so a buffer still at 2048 could
    // not have held the answer.
    if (tsd->group_bufsize <= 2048) _exit(15);
    // Cached now: the next answer is the same without the file.
    umount("/etc/group");
    // The mounted file is gone by now, so the group can only come from the cache.
    gr = kb_getgrgid(54321);
    if (!gr || strcmp(gr->gr_name, "kbcrowd") != 0) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // A child ended by a signal has no exit code, so that case fails here before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
