// Status codes, the per-thread last error and the hex helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kbstatus.h"

namespace {

// Runs fn on a new thread (a fresh slot and last error), optionally under a
// locale of its own.
template <typename Fn>
void on_new_thread(Fn fn, const char *locale = nullptr) {
  // Capturing by reference works because the join below keeps fn and locale alive until the thread
  // ends.
  std::thread t([&] {
    locale_t loc = nullptr;
    if (locale != nullptr) {
      loc = newlocale(LC_ALL_MASK, locale, nullptr);
      // A fatal assertion returns from this lambda only: fn is then not run, the failure is still
      // recorded, and the caller goes on after the join.
      ASSERT_NE(loc, nullptr) << locale;
      // uselocale changes the calling thread alone, so the rest of the test process keeps the
      // global locale.
      uselocale(loc);
    }
    fn();
    if (loc != nullptr) {
      // The thread must stop using the locale before it is freed, since freeing one still in use
      // is undefined.
      uselocale(LC_GLOBAL_LOCALE);
      freelocale(loc);
    }
  });
  t.join();
}

std::string host_strerror(int e) {
  char buf[512];
  // This relies on the GNU strerror_r, which returns the text and may leave buf unused. The
  // std::string copy is made before buf goes away.
  return strerror_r(e, buf, sizeof buf);
}

// One errno and the status it maps to. The rows are read in both directions, so a status listed
// twice needs a rule for the way back.
struct ErrnoRow {
  int err;
  kb_status status;
};

// The errno column of the status table, as Linux x86-64 numbers.
const ErrnoRow kErrnoRows[] = {
    {0, 0},   {7, 3},    {13, 4},   {98, 5},   {99, 6},   {97, 7},   {11, 8},  {9, 10},   {74, 11},  {16, 12},
    {10, 14}, {103, 15}, {111, 16}, {104, 17}, {35, 18},  {89, 19},  {33, 20}, {122, 21}, {17, 22},  {14, 23},
    {27, 24}, {113, 26}, {43, 27},  {84, 28},  {114, 29}, {115, 29}, {4, 30},  {22, 31},  {5, 32},   {106, 33},
    {21, 34}, {40, 35},  {24, 36},  {31, 37},  {90, 38},  {72, 39},  {36, 40}, {100, 41}, {102, 42}, {101, 43},
    {23, 44}, {105, 46}, {61, 47},  {19, 48},  {2, 49},   {8, 50},   {37, 51}, {67, 52},  {12, 53},  {42, 54},
    {92, 55}, {28, 56},  {63, 57},  {60, 58},  {38, 59},  {107, 60}, {20, 61}, {39, 62},  {88, 63},  {95, 64},
    {25, 65}, {6, 66},   {75, 68},  {1, 69},   {32, 70},  {71, 71},  {93, 72}, {91, 73},  {34, 74},  {30, 75},
    {29, 77}, {3, 78},   {116, 79}, {62, 80},  {110, 81}, {26, 82},  {18, 84}, {66, 85},
};

TEST(StatusMapTest, ErrnoToStatusAndBack) {
  // Indexed by errno. The largest errno in the table is 122, so 200 entries are enough for the
  // marks set below.
  bool mapped[200] = {};
  for (const auto &row : kErrnoRows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(kb_errno_to_status(row.err), row.status);
    // Every status gives back its errno, except that 29 stands for EALREADY
    // and EINPROGRESS and gives back EINPROGRESS.
    EXPECT_EQ(kb_status_to_errno(row.status), row.err == 114 ? 115 : row.err);
    mapped[row.err] = true;
  }
  for (int e = -5; e < 200; ++e) {
    // The sign test comes first because a negative e must not index mapped. Each value from -5 to
    // 199 without a row has to give status 1.
    if (e < 0 || !mapped[e]) {
      EXPECT_EQ(kb_errno_to_status(e), 1) << e;
    }
  }
  EXPECT_EQ(kb_errno_to_status(15), 1);  // ENOTBLK
  EXPECT_EQ(kb_errno_to_status(125), 1);
  // This value lies far outside the sweep above, so a lookup that indexed by errno without a range
  // check would show here.
  EXPECT_EQ(kb_errno_to_status(1 << 30), 1);
}

TEST(StatusMapTest, StatusesWithoutErrno) {
  // Status 9 maps one way only: it gives EINPROGRESS, while EINPROGRESS itself maps to 29.
  EXPECT_EQ(kb_status_to_errno(9), EINPROGRESS);
  // The list holds the other gaps in the errno column (1, 2, 13, 25, 45, 67, 76, 83) and values
  // outside the table on both sides. The answer 0 is also what status 0 gives, so 0 from this call
  // does not by itself mean success.
  for (kb_status s : {1, 2, 13, 25, 45, 67, 76, 83, -1, 86, 1000, INT32_MIN}) EXPECT_EQ(kb_status_to_errno(s), 0) << s;
}

TEST(StatusMapTest, ResolverCodes) {
  // Three codes share status 31, so the resolver code cannot be recovered from the status. Code 0
  // gives 1 here, whereas errno 0 gives status 0.
  const struct {
    int code;
    kb_status status;
  } rows[] = {
      {EAI_BADFLAGS, 31},
      {EAI_NONAME, 31},
      {EAI_SERVICE, 31},
      {EAI_AGAIN, 8},
      {EAI_FAIL, 45},
      {EAI_NODATA, 47},
      {EAI_FAMILY, 7},
      {EAI_SOCKTYPE, 76},
      {EAI_MEMORY, 53},
      {EAI_OVERFLOW, 68},
      {EAI_SYSTEM, 1},
      {0, 1},
      {-9, 1},
      {-100, 1},
      {5, 1},
  };
  for (const auto &r : rows) EXPECT_EQ(kb_eai_to_status(r.code), r.status) << r.code;
}

TEST(StatusMapTest, ErrorStatusByKind) {
  // The kind decides how the number is read. The same ENOENT gives 49 as an errno, 2 under either
  // of the other two kinds, and 1 under a kind that is not known.
  EXPECT_EQ(kb_error_status(ENOENT, KB_ERR_ERRNO), 49);
  EXPECT_EQ(kb_error_status(EAI_AGAIN, KB_ERR_EAI), 8);
  EXPECT_EQ(kb_error_status(ENOENT, KB_ERR_OTHER), 2);
  EXPECT_EQ(kb_error_status(ENOENT, KB_ERR_OTHER2), 2);
  EXPECT_EQ(kb_error_status(ENOENT, 0), 1);
  EXPECT_EQ(kb_error_status(ENOENT, 5), 1);
}

TEST(LastErrorTest, SetGetAndText) {
  on_new_thread([] {
    char buf[256];
    // Clearing errno first means the check below passes only if kb_set_error itself stores ENOENT
    // there.
    errno = 0;
    EXPECT_EQ(kb_set_error(ENOENT, KB_ERR_ERRNO), 49);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kb_get_error(), 49);
    EXPECT_EQ(kb_status_to_errno(kb_get_error()), ENOENT);
    EXPECT_EQ(std::string(kb_errstr(buf, sizeof buf)), host_strerror(ENOENT));

    errno = 0;
    EXPECT_EQ(kb_set_error(EAI_NONAME, KB_ERR_EAI), 31);
    EXPECT_EQ(errno, 0);  // only kind 1 touches errno
    EXPECT_EQ(kb_get_error(), 31);
    // Status 31 also stands for errno 22, so the resolver's wording can only come from the
    // recorded code and kind, not from the status.
    EXPECT_STREQ(kb_errstr(buf, sizeof buf), gai_strerror(EAI_NONAME));

    // Kinds 3 and 4 record status 2 and kind 9 records status 1, yet all three read back the same
    // text.
    for (int kind : {3, 4, 9}) {
      EXPECT_EQ(kb_set_error(5, kind), kind == 9 ? 1 : 2);
      EXPECT_EQ(kb_get_error(), kind == 9 ? 1 : 2);
      EXPECT_STREQ(kb_errstr(buf, sizeof buf), "Unknown error");
    }

    kb_set_error(5, KB_ERR_OTHER);
    // Five bytes hold four characters and the terminator, so "Unknown error" is cut to "Unkn".
    char small[5];
    EXPECT_STREQ(kb_errstr(small, sizeof small), "Unkn");
    // The fill makes a stray write visible: with size 0 not even a terminator may be stored,
    // though buf is still returned.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(kb_errstr(buf, 0), buf);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(kb_errstr(nullptr, 10), nullptr);
  });
}

TEST(LastErrorTest, EachThreadHasItsOwn) {
  // Two threads record different errors at the same time; each reads back
  // only its own.
  std::atomic<int> stage{0};
  // Written by the threads and read only after both joins, which order the accesses without a
  // lock.
  kb_status seen_a = -1, seen_b = -1;
  std::string text_a, text_b;
  std::thread a([&] {
    // The stages fix the order: a records and raises stage to 1, b then records and raises it to
    // 2, and only then does a read. If the slot were shared, a would see b's 45 instead of 4.
    kb_set_error(EACCES, KB_ERR_ERRNO);
    stage.fetch_add(1);
    while (stage.load() < 2) std::this_thread::yield();
    char buf[256];
    seen_a = kb_get_error();
    text_a = kb_errstr(buf, sizeof buf);
  });
  std::thread b([&] {
    while (stage.load() < 1) std::this_thread::yield();
    kb_set_error(EAI_FAIL, KB_ERR_EAI);
    stage.fetch_add(1);
    char buf[256];
    seen_b = kb_get_error();
    text_b = kb_errstr(buf, sizeof buf);
  });
  a.join();
  b.join();
  EXPECT_EQ(seen_a, 4);
  EXPECT_EQ(text_a, host_strerror(EACCES));
  EXPECT_EQ(seen_b, 45);
  EXPECT_EQ(text_b, gai_strerror(EAI_FAIL));
}

TEST(LastErrorTest, StrerrorLeavesStateAlone) {
  on_new_thread([] {
    EXPECT_EQ(kb_get_error(), 0);
    // errno is set to something other than the code looked up, so an overwrite would show.
    errno = EPIPE;
    const char *t = kb_strerror(EACCES);
    // The text is compared at once, because the next kb_strerror call on this thread reuses the
    // buffer t points to.
    EXPECT_EQ(std::string(t), host_strerror(EACCES));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(kb_get_error(), 0);  // a new thread's last error stays empty

    kb_set_error(EAI_AGAIN, KB_ERR_EAI);
    errno = EBUSY;
    const char *u = kb_strerror(ENOENT);
    EXPECT_EQ(u, t);  // one text buffer per thread
    EXPECT_EQ(std::string(u), host_strerror(ENOENT));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(kb_get_error(), 8);
    char buf[256];
    // The recorded resolver error still gives its own text, although kb_strerror has produced the
    // ENOENT text in between.
    EXPECT_STREQ(kb_errstr(buf, sizeof buf), gai_strerror(EAI_AGAIN));

    // Bit 28 marks a code of another origin.
    EXPECT_STREQ(kb_strerror(KB_STRERROR_OTHER_BIT | ENOENT), "Unknown error");
    EXPECT_EQ(kb_get_error(), 8);
  });
}

TEST(LastErrorTest, TextsConvertFromTheLocaleCodeSet) {
  // In the C locale the code set is reported as ANSI_X3.4-1968, which is read
  // as ISO 8859-1.
  on_new_thread(
      [] {
        char buf[64];
        EXPECT_STREQ(kb_lasterr_text_to_utf8(buf, "caf\xe9", sizeof buf), "caf\xc3\xa9");
        // A cut never splits a character: the two bytes of é need more room.
        char five[5];
        EXPECT_STREQ(kb_lasterr_text_to_utf8(five, "caf\xe9", sizeof five), "caf");
        char six[6];
        // Three ASCII bytes, two for é and the terminator make six, the smallest buffer that takes
        // the whole text.
        EXPECT_STREQ(kb_lasterr_text_to_utf8(six, "caf\xe9", sizeof six), "caf\xc3\xa9");
        char three[3];
        EXPECT_STREQ(kb_lasterr_text_to_utf8(three, "abcdef", sizeof three), "ab");
      },
      "C");
  // Under UTF-8, a byte that is not UTF-8 becomes "?" and the rest goes on.
  on_new_thread(
      [] {
        char buf[64];
        // The literal is split after \xff because a following b would be read as another hex
        // digit. The last \xc3 starts a two-byte character that never ends, so it becomes "?" as
        // well.
        EXPECT_STREQ(kb_lasterr_text_to_utf8(buf,
                                             "a\xff"
                                             "b\xc3\xa9\xc3",
                                             sizeof buf),
                     "a?b\xc3\xa9?");
        char tiny[1] = {'x'};
        // One byte has room for the terminator only.
        EXPECT_STREQ(kb_lasterr_text_to_utf8(tiny, "abc", sizeof tiny), "");
      },
      "C.UTF-8");
}

TEST(LastErrorTest, ExitCleanupRearmsTheKey) {
  // The cleanup runs in a child process so that the test process keeps its own slot and key. The
  // child reports through its exit status, since a failed expectation there would not reach the
  // parent.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kb_set_error(ENOENT, KB_ERR_ERRNO);
    // Called by hand while the process is still running, so the calls below must work on a key
    // that has already been torn down once.
    kb_thread_slot_atexit();
    int ok = kb_get_error() == 0;  // a new slot, never recorded
    ok &= kb_set_error(EPERM, KB_ERR_ERRNO) == 69 && kb_get_error() == 69;
    // The exit list frees the slot again.
    exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A crash during the second cleanup would end the child by a signal and be caught here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StatusHexTest, DigitValue) {
  const char *valid = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int i = 0; valid[i] != '\0'; ++i) {
    int v = -1;
    EXPECT_EQ(hex_digit_value(valid[i], &v), 0);
    EXPECT_EQ(v, values[i]);
  }
  // The characters / : @ ` g and G sit directly beside the accepted ranges, so an off-by-one bound
  // would accept one of them. On failure the output must stay untouched, hence the 99.
  for (int c : {int('g'), int('G'), int('x'), int(' '), int('/'), int(':'), int('@'), int('`'), 0, 0xff}) {
    int v = 99;
    EXPECT_EQ(hex_digit_value(c, &v), -1) << c;
    EXPECT_EQ(v, 99);
  }
}

TEST(StatusHexTest, TextToBytes) {
  unsigned char out[4] = {};
  EXPECT_EQ(hex_to_bytes("0aFF", out, sizeof out), 2);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  // An odd number of digits is an error, while an empty text is a valid result of 0 bytes and a
  // null text is an error.
  EXPECT_EQ(hex_to_bytes("0aF", out, sizeof out), -1);
  EXPECT_EQ(hex_to_bytes("0g", out, sizeof out), -1);
  EXPECT_EQ(hex_to_bytes("", out, sizeof out), 0);
  EXPECT_EQ(hex_to_bytes(nullptr, out, sizeof out), -1);
  // Decoding goes on past a full buffer, storing nothing more.
  unsigned char two[3] = {0, 0, 0x77};
  // The result counts the decoded bytes, not the stored ones: 3 for a buffer of 2. A caller finds
  // a cut by comparing it with the size.
  EXPECT_EQ(hex_to_bytes("0a0b0c", two, 2), 3);
  EXPECT_EQ(two[0], 0x0a);
  EXPECT_EQ(two[1], 0x0b);
  EXPECT_EQ(two[2], 0x77);
}

TEST(StatusHexTest, BytesToText) {
  const unsigned char data[] = {0xab, 0x01};
  // The size includes the terminator and may cut within a byte: 4 gives "ab0". The return value
  // stays 4, the full text length, for every size.
  const struct {
    size_t size;
    const char *text;
  } rows[] = {{5, "ab01"}, {4, "ab0"}, {3, "ab"}, {2, "a"}, {1, ""}};
  for (const auto &r : rows) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(bytes_to_hex(data, 2, out, r.size), 4);
    EXPECT_STREQ(out, r.text) << r.size;
    EXPECT_EQ(out[r.size], 'x');  // nothing written beyond size
  }
  char out[8] = "zz";
  // Size 0 writes nothing, so the old "zz" survives; zero input bytes with room available do write
  // a terminator, as the last check shows.
  EXPECT_EQ(bytes_to_hex(data, 2, out, 0), 4);
  EXPECT_STREQ(out, "zz");
  EXPECT_EQ(bytes_to_hex_upper(data, 2, out, sizeof out), 4);
  EXPECT_STREQ(out, "AB01");
  EXPECT_EQ(bytes_to_hex(data, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

}  // namespace
