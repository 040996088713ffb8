#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kbcodeset.h"
#include "kbenv.h"
#include "kbobject.h"
#include "kbtsd.h"
#include "testsupport.h"

namespace {

// Restores an environment variable when the scope ends.
class EnvGuard : public testsupport::ScopedEnv {
 public:
  explicit EnvGuard(const char *name) : ScopedEnv(name), name_(name) {}
  ~EnvGuard() { kb_putenv(name_); }  // drops a cached conversion before the restore

 private:
  const char *name_;
};

// Replaces the log context's environment snapshot for one test.
class SnapshotGuard {
 public:
  explicit SnapshotGuard(std::vector<std::string> entries) {
    log_context *context = log_context_get();
    KBMutexGuard lock(context->lock);
    saved_ = context->environment;
    auto **env = static_cast<char **>(calloc(entries.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < entries.size(); ++i) env[i] = strdup(entries[i].c_str());
    context->environment = env;
  }
  ~SnapshotGuard() {
    log_context *context = log_context_get();
    KBMutexGuard lock(context->lock);
    if (context->environment) {
      for (char **e = context->environment; *e; ++e) free(*e);
      free(context->environment);
    }
    context->environment = saved_;
  }
  static std::vector<std::string> entries() {
    log_context *context = log_context_get();
    KBMutexGuard lock(context->lock);
    std::vector<std::string> out;
    for (char **e = context->environment; e && *e; ++e) out.emplace_back(*e);
    return out;
  }

 private:
  char **saved_ = nullptr;
};

// The UTF-8 form kb_getenv should give for a local value.
std::string local_to_utf8(const char *local) {
  std::vector<char> buf(strlen(local) * 6 + 1);
  EXPECT_EQ(0, kb_local_to_utf8(buf.data(), local, buf.size(), nullptr));
  return buf.data();
}

}  // namespace

TEST(EnvTest, AsciiValueIsTheEnvironmentsOwnString) {
  EnvGuard guard("ENVT_ASCII");
  EXPECT_EQ(nullptr, kb_getenv("ENVT_ASCII"));
  EXPECT_EQ(nullptr, kb_getenv(nullptr));
  setenv("ENVT_ASCII", "one", 1);
  EXPECT_EQ(getenv("ENVT_ASCII"), kb_getenv("ENVT_ASCII"));
  setenv("ENVT_ASCII", "two", 1);
  EXPECT_STREQ("two", kb_getenv("ENVT_ASCII"));
}

TEST(EnvTest, NonAsciiValueIsConvertedCachedAndDroppedByPutenv) {
  EnvGuard guard("ENVT_HIGH");
  setenv("ENVT_HIGH", "caf\xe9", 1);
  const std::string expected = local_to_utf8("caf\xe9");

  const char *first = kb_getenv("ENVT_HIGH");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(expected, first);
  EXPECT_NE(getenv("ENVT_HIGH"), first);
  EXPECT_EQ(first, kb_getenv("ENVT_HIGH"));  // served from the cache

  // Changing the variable behind the runtime's back keeps the cached text;
  // kb_putenv drops it.
  setenv("ENVT_HIGH", "plain", 1);
  EXPECT_EQ(first, kb_getenv("ENVT_HIGH"));
  SnapshotGuard snapshot({});
  ASSERT_EQ(0, kb_putenv("ENVT_HIGH=fresh"));
  EXPECT_STREQ("fresh", kb_getenv("ENVT_HIGH"));
  EXPECT_EQ(expected, first);  // the text handed out earlier stays readable
}

TEST(EnvTest, PutenvKeepsTheSnapshotInStep) {
  EnvGuard a("ENVT_A"), b("ENVT_B"), c("ENVT_C");
  SnapshotGuard snapshot({"PATH=/bin", "ENVT_B=old", "ENVT_C=gone", "ENVT_BB=other"});

  EXPECT_EQ(0, kb_putenv(nullptr));

  // A new name goes in front; a known one is replaced where it stands.
  ASSERT_EQ(0, kb_putenv("ENVT_A=1"));
  ASSERT_EQ(0, kb_putenv("ENVT_B=new"));
  EXPECT_EQ((std::vector<std::string>{"ENVT_A=1", "PATH=/bin", "ENVT_B=new", "ENVT_C=gone", "ENVT_BB=other"}),
            SnapshotGuard::entries());
  EXPECT_STREQ("1", getenv("ENVT_A"));
  EXPECT_STREQ("new", getenv("ENVT_B"));

  // A bare name removes the variable from both.
  setenv("ENVT_C", "gone", 1);
  ASSERT_EQ(0, kb_putenv("ENVT_C"));
  EXPECT_EQ(nullptr, getenv("ENVT_C"));
  EXPECT_EQ((std::vector<std::string>{"ENVT_A=1", "PATH=/bin", "ENVT_B=new", "ENVT_BB=other"}),
            SnapshotGuard::entries());

  // A nameless entry is refused and changes nothing.
  errno = 0;
  EXPECT_EQ(-1, kb_putenv("=value"));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(4u, SnapshotGuard::entries().size());
}

// Environment and snapshot hold the same local form: a child started from
// the snapshot gets the bytes of one that inherits the environment.
TEST(EnvTest, PutenvOfUtf8TextStoresTheLocalFormInBoth) {
  EnvGuard guard("ENVT_U");
  SnapshotGuard snapshot({});
  const char *text = "ENVT_U=na\xc3\xafve";  // "naïve" in UTF-8
  ASSERT_EQ(0, kb_putenv(text));
  std::vector<char> local(64);
  ASSERT_EQ(0, kb_utf8_to_local(local.data(), "na\xc3\xafve", local.size(), nullptr));
  EXPECT_STREQ(local.data(), getenv("ENVT_U"));
  EXPECT_STREQ("na\xc3\xafve", kb_getenv("ENVT_U"));
  EXPECT_EQ(std::vector<std::string>{std::string("ENVT_U=") + local.data()}, SnapshotGuard::entries());

  // The copying form lets the caller's text go.
  std::string mine = "ENVT_U=copied";
  ASSERT_EQ(0, kb_putenv_copy(mine.c_str()));
  mine.assign(mine.size(), 'x');
  EXPECT_STREQ("copied", getenv("ENVT_U"));
}

TEST(EnvTest, SetenvAppendsAndInterns) {
  EnvGuard guard("ENVT_PATH");
  SnapshotGuard snapshot({});
  setenv("ENVT_PATH", "/usr/lib", 1);
  ASSERT_EQ(1, kb_setenv("ENVT_PATH", "/opt/lib", 1));
  EXPECT_STREQ("/opt/lib:/usr/lib", getenv("ENVT_PATH"));
  ASSERT_EQ(1, kb_setenv("ENVT_PATH", "/opt/lib", 0));
  EXPECT_STREQ("/opt/lib", getenv("ENVT_PATH"));
  unsetenv("ENVT_PATH");
  ASSERT_EQ(1, kb_setenv("ENVT_PATH", "/opt/lib", 1));
  EXPECT_STREQ("/opt/lib", getenv("ENVT_PATH"));
  EXPECT_EQ(std::vector<std::string>{"ENVT_PATH=/opt/lib"}, SnapshotGuard::entries());

  // The same text twice is the same interned string in the environment.
  const char *first = getenv("ENVT_PATH");
  ASSERT_EQ(1, kb_setenv("ENVT_PATH", "other", 0));
  ASSERT_EQ(1, kb_setenv("ENVT_PATH", "/opt/lib", 0));
  EXPECT_EQ(first, getenv("ENVT_PATH"));

  EXPECT_EQ(0, kb_setenv(nullptr, "x", 0));
}

TEST(EnvTest, ArrayPrepend) {
  char *t = const_cast<char *>("A=1");
  char **one = env_array_prepend(nullptr, t);
  ASSERT_NE(nullptr, one);
  EXPECT_EQ(t, one[0]);
  EXPECT_EQ(nullptr, one[1]);
  char **two = env_array_prepend(one, "B=2");
  ASSERT_NE(nullptr, two);
  EXPECT_STREQ("B=2", two[0]);
  EXPECT_EQ(t, two[1]);
  EXPECT_EQ(nullptr, two[2]);
  EXPECT_EQ(t, one[0]);  // the old array is left alone
  free(one);
  free(two);
}

TEST(EnvTest, GetenvUlongForms) {
  struct Case {
    const char *spec;
    const char *env;  // NULL: unset
    uint64_t value;
    uint64_t expected;
  };
  const Case cases[] = {
      // The default stands in for an unset variable.
      {"ENVT_N=D,10:20", nullptr, 5, 10},
      {"ENVT_N=D,10:20", nullptr, 15, 15},
      {"ENVT_N=D,10:20", nullptr, 30, 20},
      {"ENVT_N=%50", nullptr, 10, 5},
      {"ENVT_N=77", nullptr, 1, 77},
      // The variable's value selects the form.
      {"ENVT_N=1", "%200", 10, 20},
      {"ENVT_N=1", "<7", 10, 7},
      {"ENVT_N=1", "<70", 10, 10},
      {"ENVT_N=1", ">7", 10, 10},
      {"ENVT_N=1", ">70", 10, 70},
      {"ENVT_N=1", "=42", 10, 42},
      {"ENVT_N=1", "D", 10, 10},
      {"ENVT_N=1", "123", 10, 123},
      {"ENVT_N=1", "12abc", 10, 12},
      {"ENVT_N=1", "abc", 10, 0},
      {"ENVT_N=1", "", 10, 0},
      // Bounds: "*" or empty is no lower bound and 4294967295 above.
      {"ENVT_N=0,*:*", nullptr, 9, 0},
      {"ENVT_N=D,*:100", nullptr, 0, 0},
      {"ENVT_N=7,:", nullptr, 0, 7},
      {"ENVT_N=5000000000", nullptr, 0, 4294967295u},
      {"ENVT_N=5000000000,*:*", nullptr, 0, 4294967295u},
      {"ENVT_N=1", "-1", 0, 4294967295u},
      {"ENVT_N=1,3", nullptr, 0, 3},
      // A large product does not wrap around.
      {"ENVT_N=%300,0:9223372036854775807", nullptr, uint64_t{1} << 62, 9223372036854775807u},
      {"ENVT_N=D,0:99999999999999999999999", nullptr, UINT64_MAX, 9223372036854775807u},
  };
  EnvGuard guard("ENVT_N");
  for (const Case &c : cases) {
    if (c.env)
      setenv("ENVT_N", c.env, 1);
    else
      unsetenv("ENVT_N");
    EXPECT_EQ(c.expected, getenv_ulong(c.spec, c.value))
        << c.spec << " env=" << (c.env ? c.env : "(unset)") << " value=" << c.value;
  }
}

TEST(EnvDeathTest, GetenvUlongRejectsMalformedSpecifications) {
  const std::string long_name(128, 'N');
  const std::string long_default = "ENVT_N=" + std::string(128, '1');
  const std::string long_max = "ENVT_N=1,0:" + std::string(128, '9');
  const std::string specs[] = {"ENVT_N", "ENVT_N=", "=5", "=", long_name + "=1", long_default, long_max};
  for (const std::string &spec : specs)
    EXPECT_DEATH(getenv_ulong(spec.c_str(), 0), "the string is improperly formatted") << spec;
}

TEST(EnvTest, ReadersKeepTheirTextsWhileWritersDropThem) {
  EnvGuard guard("ENVT_RACE");
  SnapshotGuard snapshot({});
  ASSERT_EQ(0, kb_putenv("ENVT_RACE=\xc3\xa9t\xc3\xa9"));
  const std::string expected = kb_getenv("ENVT_RACE");
  ASSERT_EQ("\xc3\xa9t\xc3\xa9", expected);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const char *v = kb_getenv("ENVT_RACE");
        // Each text read is either the converted value or the ASCII one put
        // by the writer; a freed text would show under the sanitizers.
        if (v && expected != v && strcmp(v, "ascii") != 0) bad.fetch_add(1);
      }
    });
  for (int i = 0; i < 500; ++i) {
    kb_putenv(i % 2 ? "ENVT_RACE=ascii" : "ENVT_RACE=\xc3\xa9t\xc3\xa9");
  }
  stop.store(true);
  for (auto &t : readers) t.join();
  EXPECT_EQ(0, bad.load());
}

TEST(EnvTest, FirstThreadBlockIsBuiltOnceWhenTheSettingNeedsConversion) {
  // The per-thread block reads this setting through kb_getenv while it is
  // being built; a converted (non-ASCII) value must not make the new thread
  // build a second block.
  EnvGuard guard("MSG_STRUCTURED_TEXT_POOL_SIZE");
  setenv("MSG_STRUCTURED_TEXT_POOL_SIZE", "64\xe9", 1);
  int made = -1, pool = 0;
  std::thread([&] {
    const int before = liblocal_tsd_count();
    liblocal_tsd *tsd = liblocal_tsd_get();
    made = liblocal_tsd_count() - before;
    pool = tsd->st_size;
  }).join();
  EXPECT_EQ(1, made);
  EXPECT_EQ(64, pool);
}

TEST(EnvTest, ForkedChildCanReadWhileAnotherThreadHeldTheCache) {
  EnvGuard guard("ENVT_FORK");
  setenv("ENVT_FORK", "\xe9", 1);
  const std::string expected = kb_getenv("ENVT_FORK");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) kb_getenv("ENVT_FORK");
  });
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);  // a lock left held by the vanished reader would hang here
      const char *v = kb_getenv("ENVT_FORK");
      _exit(v && expected == v ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(0, failures);
}

// Readers of existing names while another thread adds new ones: adding a
// name may move the environment array, which a reader must never be caught
// walking (the sanitizers show a freed array).
TEST(EnvTest, ReadersWhileNewNamesAreAdded) {
  EXPECT_EQ(0, testsupport::run_in_child([] {
              setenv("ENVT_STEADY", "steady", 1);
              std::atomic<bool> stop{false};
              std::atomic<int> bad{0};
              std::vector<std::thread> readers;
              for (int i = 0; i < 4; ++i)
                readers.emplace_back([&] {
                  while (!stop.load()) {
                    const char *v = kb_getenv("ENVT_STEADY");
                    if (!v || strcmp(v, "steady") != 0) bad.fetch_add(1);
                  }
                });
              for (int i = 0; i < 3000; ++i) {
                const std::string name = "ENVT_NEW_" + std::to_string(i);
                if (kb_setenv(name.c_str(), "x", 0) != 1) return 2;
              }
              stop.store(true);
              for (auto &t : readers) t.join();
              return bad.load() == 0 ? 0 : 1;
            }));
}
