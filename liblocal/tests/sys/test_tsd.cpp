/*
 * Checks the allocation helpers, the per-thread block with its rings of buffers, and the log
 * context of the process. A thread gets its block on first use and loses it when it ends, so many
 * tests start a new thread and compare the number of live blocks before, during and after it.
 * Tests that replace or destroy the log context run in a child process, because the rest of the
 * program goes on using the one in place. The child reports through its exit code, where 0 means
 * that all its checks passed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "kbprint.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "testsupport.h"

namespace {

using testsupport::run_in_child;
using EnvGuard = testsupport::ScopedEnv;

}  // namespace

TEST(AllocTest, AllocatorsAndStrappend) {
  EXPECT_EQ(nullptr, xstrdup(nullptr));
  char *copy = xstrdup("abc");
  EXPECT_STREQ("abc", copy);
  free(copy);

  // A request for zero bytes still gives a pointer that is not null and has to be freed, so
  // callers can take null as failure or absence.
  void *p = xmalloc(0);
  EXPECT_NE(nullptr, p);
  free(p);
  p = xcalloc(0, 0);
  EXPECT_NE(nullptr, p);
  free(p);
  auto *z = static_cast<unsigned char *>(xcalloc(1000, 8));
  for (int i = 0; i < 8000; i++) ASSERT_EQ(0, z[i]);
  free(z);

  char *s = kb_strappend(nullptr, "abc");  // a new copy
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("abc", s);
  // Appending null returns the same pointer, so same and s are one block and only one of them may
  // be freed.
  char *same = kb_strappend(s, nullptr);  // unchanged
  EXPECT_EQ(s, same);
  // The result takes the place of the old pointer. Only the last one is freed, since the string
  // passed in belongs to the call from then on.
  s = kb_strappend(s, "defg");
  EXPECT_STREQ("abcdefg", s);
  s = kb_strappend(s, "");
  EXPECT_STREQ("abcdefg", s);
  free(s);
  EXPECT_EQ(nullptr, kb_strappend(nullptr, nullptr));
}

// Requests that can never be met end the process instead of retrying forever.
TEST(AllocTest, ImpossibleRequestsEndTheProcess) {
  // The threadsafe style runs the test program anew for each death test. A plain fork is risky
  // once other tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Count times size does not fit in size_t here, nor with the two swapped below, so the product
  // must not be handed on as a wrapped number.
  EXPECT_DEATH(xcalloc(SIZE_MAX / 2, 4), "xcalloc: cannot allocate");
  EXPECT_DEATH(xcalloc(4, SIZE_MAX / 2), "xcalloc: cannot allocate");
  EXPECT_DEATH(xmalloc(SIZE_MAX), "xmalloc: cannot allocate");
}

// The pool has 32, 64 or 128 slots. A value from 64 up is rounded down to 64 or 128, so 127 gives
// 64 and 5000 gives 128. Anything lower leaves 32, including text that reads as 0 and negative
// numbers. A line is printed whenever the variable is set, even if the size stays the same.
TEST(TsdTest, StructextPoolSizeFromEnvironment) {
  EnvGuard guard("MSG_STRUCTURED_TEXT_POOL_SIZE");
  liblocal_tsd_get();  // the thread has its block: liblocal_tsd_new leaves it in place
  struct Case {
    const char *value;
    int pool;
    const char *line;
  } cases[] = {
      {nullptr, 32, nullptr},
      {"63", 32, "set to 63, leaving poolsize as 32"},
      {"64", 64, "set to 64, setting poolsize to 64"},
      {"127", 64, "set to 127, setting poolsize to 64"},
      {"128", 128, "set to 128, setting poolsize to 128"},
      {"5000", 128, "set to 5000, setting poolsize to 128"},
      {"abc", 32, "set to 0, leaving poolsize as 32"},
      {"-70", 32, "set to -70, leaving poolsize as 32"},
  };
  liblocal_tsd *own = liblocal_tsd_get();
  for (const Case &c : cases) {
    if (c.value)
      setenv("MSG_STRUCTURED_TEXT_POOL_SIZE", c.value, 1);
    else
      unsetenv("MSG_STRUCTURED_TEXT_POOL_SIZE");
    testing::internal::CaptureStderr();
    // Makes a further block that does not become this thread's own, so it has to be freed by hand
    // below.
    liblocal_tsd *t = liblocal_tsd_new();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(c.pool, t->st_size) << (c.value ? c.value : "unset");
    EXPECT_EQ(LIBLOCAL_MSGREC_RING_SIZE, t->ring_size);
    EXPECT_EQ(0, t->st_pos);
    EXPECT_EQ(0, t->ring_pos);
    for (int i = 0; i < t->st_size; i++) EXPECT_EQ(nullptr, t->st_pool[i]);
    if (c.line)
      EXPECT_NE(std::string::npos, err.find(std::string("Env MSG_STRUCTURED_TEXT_POOL_SIZE ") + c.line)) << err;
    else
      EXPECT_EQ(std::string::npos, err.find("MSG_STRUCTURED_TEXT_POOL_SIZE")) << err;
    liblocal_tsd_free(t);
    // Freeing the extra block must leave the block of the calling thread in place.
    EXPECT_EQ(own, liblocal_tsd_get());
  }
}

// A new thread whose first block prints the pool-size line gets exactly one
// block: the block is in its key before the line goes through the logger.
TEST(TsdTest, FirstBlockWithDebugLineDoesNotRecurse) {
  EnvGuard guard("MSG_STRUCTURED_TEXT_POOL_SIZE");
  setenv("MSG_STRUCTURED_TEXT_POOL_SIZE", "100", 1);
  const int before = liblocal_tsd_count();
  int inside = -1;
  int pool = -1;
  testing::internal::CaptureStderr();
  // A new thread is needed because the calling thread may already have its block, and then nothing
  // would be created or printed.
  std::thread([&] {
    liblocal_tsd *t = liblocal_tsd_get();
    pool = t->st_size;
    // Taken inside the thread while its block is alive. A second block made during the logging
    // would show here as before + 2.
    inside = liblocal_tsd_count();
    EXPECT_EQ(t, liblocal_tsd_get());
  }).join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(64, pool);
  EXPECT_EQ(before + 1, inside);
  // The block is freed as part of the thread's end, which join waits for, so the count is back at
  // its old value here.
  EXPECT_EQ(before, liblocal_tsd_count());
  EXPECT_NE(std::string::npos, err.find("set to 100, setting poolsize to 64")) << err;
}

TEST(TsdTest, RingsComeRoundAfterTheirSize) {
  std::thread([] {
    liblocal_tsd *t = liblocal_tsd_get();
    // Rings are allocated per thread on demand, so this check has to come before the first call
    // for a buffer.
    EXPECT_EQ(nullptr, t->argbufs);  // big rings wait for their first use
    EXPECT_EQ(nullptr, t->textbufs);

    struct Ring {
      const char *name;
      char *(*next)(size_t *);
      int count;
      size_t size;
    } rings[] = {
        {"argbuf", liblocal_argbuf_next, LIBLOCAL_ARGBUF_COUNT, 3072},
        {"textbuf", liblocal_textbuf_next, LIBLOCAL_TEXTBUF_COUNT, 18432},
        {"numbuf", liblocal_numbuf_next, LIBLOCAL_NUMBUF_COUNT, 65},
    };
    for (const Ring &r : rings) {
      size_t size = 0;
      char *first = r.next(&size);
      EXPECT_EQ(r.size, size) << r.name;
      memset(first, 'x', size);  // the whole buffer is writable
      char *prev = first;
      // The index moves on before a buffer is handed out. In a ring of 4 the first call gives
      // buffer 1, this loop gives 2 and 3, the next call wraps to 0 and the one after it returns
      // buffer 1 again. A buffer therefore stays valid for count - 1 further calls.
      for (int i = 1; i < r.count - 1; i++) {
        // A caller that knows the size may pass null for it.
        char *b = r.next(nullptr);
        EXPECT_EQ(prev + r.size, b) << r.name << " " << i;  // consecutive buffers
        prev = b;
      }
      char *last = r.next(nullptr);
      EXPECT_EQ(first, last + r.size) << r.name;    // wrapped to buffer 0: the first call took buffer 1
      EXPECT_EQ(first, r.next(nullptr)) << r.name;  // count + 1st == 1st
    }
    EXPECT_EQ(t->argbufs[1], t->argbufs[0] + 3072);
  }).join();
}

TEST(TsdTest, EndingThreadFreesItsBlock) {
  const int before = liblocal_tsd_count();
  liblocal_tsd *first = nullptr;
  std::thread([&] {
    first = liblocal_tsd_get();
    liblocal_argbuf_next(nullptr);
    liblocal_textbuf_next(nullptr);
    // The block frees this string when the thread ends, so it must come from the allocator and
    // must not be freed here.
    first->err_chain = xstrdup("owned by the block");
    first->path_buf = static_cast<char *>(xmalloc(LIBLOCAL_PATHBUF_SIZE));
    // Fill record and structext slots through their owners.
    for (int i = 0; i < 40; i++) msg_report(0, sys_code(SEV_ERROR, ENOENT), "record %s", ARG_TEXT, "text");
    // Using the rings and reporting messages stays within the one block.
    EXPECT_EQ(before + 1, liblocal_tsd_count());
  }).join();
  EXPECT_EQ(before, liblocal_tsd_count());

  // The next thread starts with empty rings.
  std::thread([&] {
    // All positions start at 0 and every record slot is null, so nothing of the ended thread is
    // carried over, even if the memory is used again.
    liblocal_tsd *t = liblocal_tsd_get();
    EXPECT_EQ(0, t->ring_pos);
    EXPECT_EQ(0, t->st_pos);
    EXPECT_EQ(0, t->argbuf_index);
    EXPECT_EQ(0, t->textbuf_index);
    EXPECT_EQ(0, t->numbuf_index);
    EXPECT_EQ(nullptr, t->err_chain);
    EXPECT_EQ(nullptr, t->saved_error);
    EXPECT_EQ(nullptr, t->debug_stream);
    for (int i = 0; i < t->ring_size; i++) EXPECT_EQ(nullptr, t->ring[i]);
  }).join();
  EXPECT_EQ(before, liblocal_tsd_count());
}

TEST(TsdTest, KeyCleanupFreesCallingThreadsBlock) {
  std::thread([] {
    const int before = liblocal_tsd_count();
    liblocal_tsd *t = liblocal_tsd_get();
    EXPECT_EQ(before + 1, liblocal_tsd_count());
    // Frees the block at once and not at the end of the thread. The pointer t is stale from here
    // on.
    liblocal_tsd_key_cleanup();
    EXPECT_EQ(before, liblocal_tsd_count());
    EXPECT_NE(nullptr, liblocal_tsd_get());  // a later use makes a new block
    (void)t;
  }).join();
}

// QDX_SHUTDOWN_STDIO is read when the context is made; any value but "0" or
// an empty one asks for shutdown, and children then see it switched off.
TEST(LogContextTest, ShutdownStdioForms) {
  // The flag is compared with the context, and after with the environment once the context is
  // made. "00" counts as set because the text is compared and not its number, while an empty value
  // is left as it was.
  struct Case {
    const char *value;
    uint32_t flag;
    const char *after;  // nullptr = unset
  } cases[] = {
      {nullptr, 0, nullptr}, {"", 0, ""}, {"0", 0, "0"}, {"1", 1, "0"}, {"yes", 1, "0"}, {"00", 1, "0"},
  };
  for (const Case &c : cases) {
    // Each check has its own exit code, so a failure tells which one it was: 3 is the flag, 4 and
    // 5 the environment, 6 the context in place.
    const int rc = run_in_child([&c] {
      log_context_get();  // the process's context exists: create replaces it
      if (c.value)
        setenv("QDX_SHUTDOWN_STDIO", c.value, 1);
      else
        unsetenv("QDX_SHUTDOWN_STDIO");
      log_context *ctx = log_context_create();
      if (!ctx || !ctx->lock) return 2;
      if (ctx->shutdown_stdio != c.flag) return 3;
      const char *now = getenv("QDX_SHUTDOWN_STDIO");
      // Compares set against unset first, so strcmp below gets two real strings.
      if ((now == nullptr) != (c.after == nullptr)) return 4;
      if (now && strcmp(now, c.after) != 0) return 5;
      // The newly created context must also be the one that later calls get.
      if (log_context_get() != ctx) return 6;
      return 0;
    });
    EXPECT_EQ(0, rc) << (c.value ? c.value : "unset");
  }
}

TEST(LogContextTest, GetDestroyAndSettings) {
  log_context *ctx = log_context_get();
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(ctx, log_context_get());
  EXPECT_NE(nullptr, ctx->lock);

  auto hook = [](const char *, const char *, int *, int *, char **, int *, attrlist_t **) { return 0; };
  log_context_set_settings_hook(hook);
  EXPECT_EQ(static_cast<log_settings_hook_fn>(hook), ctx->settings_hook);
  // The hook sits in the context shared by the whole process, so it is taken out before other
  // tests log.
  log_context_set_settings_hook(nullptr);

  const int saved = Debug.load();
  kb_set_debug_level(7);
  EXPECT_EQ(7, Debug.load());
  // Puts the old level back directly in the variable, without going through the function under
  // test.
  Debug.store(saved);

  // Destroying frees the environment array, the lock and the path; the
  // record and its streams stay.
  EXPECT_EQ(0, run_in_child([] {
              log_context *c = log_context_get();
              // Two strings and a null end: xcalloc has zeroed the third entry, which ends the
              // list for the code that frees it.
              c->environment = static_cast<char **>(xcalloc(3, sizeof(char *)));
              c->environment[0] = xstrdup("A=1");
              c->environment[1] = xstrdup("B=2");
              c->render_log_path = xstrdup("/tmp/render.log");
              c->raw_log = stderr;
              log_context_destroy(c);
              if (c->environment || c->lock || c->render_log_path) return 1;
              return c->raw_log == stderr ? 0 : 2;
            }));
}
