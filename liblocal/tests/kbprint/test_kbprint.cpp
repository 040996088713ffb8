// Tests of debug output and the converting standard I/O.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errarea.h"
#include "kbprint.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "testsupport.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Saves and restores the debug words and closes any debug file a test opened.
class KbprintDebugTest : public ::testing::Test {
 protected:
  // Closes both the process file and this thread's file, so every test starts with neither open
  // even if an earlier one left a stream behind. The words are read first because TearDown puts
  // back exactly these values.
  void SetUp() override {
    saved_debug_ = Debug.load();
    saved_trace_ = Trace.load();
    saved_stamp_ = dprintf_get_stamp();
    dfclose();
    dfclose_thread_level();
  }
  void TearDown() override {
    dfclose();
    dfclose_thread_level();
    Debug.store(saved_debug_);
    Trace.store(saved_trace_);
    dprintf_set_stamp(saved_stamp_);
  }
  TempDir dir_;

 private:
  int saved_debug_ = 0;
  uint32_t saved_trace_ = 0;
  int saved_stamp_ = 1;
};

using StderrToFile = testsupport::StderrCapture;

// Tests that alter the descriptor list or the environment run their body through this, so the
// changes end with the child. The body returns 0 on success or the number of the failed check,
// which the test then sees as rc.
const auto in_child = testsupport::run_in_child;

// Empties the excepted-descriptor list (ordinary mode).
void clear_excepted() {
  // In ordinary mode this call takes a descriptor off the list and leaves an unlisted one as it
  // is. While child output is being caught the same call would list all 1024 numbers instead, so
  // callers run this before switching modes.
  for (int fd = 0; fd < 1024; ++fd) kb_fd_conv(fd);
}

const char *const kStamp = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6})";

// A level passes when it is at most Debug, or when bit (level - 1) % 32 of Trace is set. Trace 4
// is bit 2 and opens level 3 alone among 2, 3 and 4; bit 1 opens both level 2 and level 34, since
// 33 % 32 is 1. Level 0 has no trace bit: with Debug -1 it stays closed even when all bits are
// set.
TEST(KbprintDebugGateTest, LevelAndTraceBits) {
  struct Case {
    int debug;
    uint32_t trace;
    int level;
    bool on;
  } cases[] = {
      {0, 0, 0, true},         {-1, 0, 0, false},      {-1, 0xffffffffu, 0, false},
      {0, 4, 3, true},         {0, 4, 2, false},       {0, 4, 4, false},
      {5, 0, 5, true},         {5, 0, 6, false},       {12, 0, 13, false},
      {0, 1u << 31, 32, true}, {0, 1u << 1, 34, true}, {0, 1u << 1, 2, true},
      {0, 0, 1, false},        {3, 0x100, 9, true},    {-1, 1, 1, true},
  };
  // This suite has no fixture, so the test saves and restores the global words itself; otherwise
  // later tests would run with the last case's gate.
  const int saved_debug = Debug.load();
  const uint32_t saved_trace = Trace.load();
  for (const Case &c : cases) {
    Debug.store(c.debug);
    Trace.store(c.trace);
    EXPECT_EQ(dprintf_on(c.level), c.on) << "Debug " << c.debug << " Trace " << c.trace << " level " << c.level;
  }
  // A closed gate does not evaluate the arguments.
  Debug.store(0);
  Trace.store(0);
  int evaluated = 0;
  DPRINTF(3, "%d\n", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  Debug.store(saved_debug);
  Trace.store(saved_trace);
}

TEST(KbprintDebugGateTest, PrinterTableClampsToTwelve) {
  EXPECT_EQ(dprintf_printer(12), dprintf_levels[12]);
  EXPECT_EQ(dprintf_printer(13), dprintf_levels[12]);
  EXPECT_EQ(dprintf_printer(400), dprintf_levels[12]);
  EXPECT_EQ(dprintf_printer(0), dprintf_levels[0]);
  // Keeps the checks above meaningful: if entries 11 and 12 were the same printer, a clamp to 11
  // would pass them too.
  EXPECT_NE(dprintf_levels[11], dprintf_levels[12]);
}

TEST_F(KbprintDebugTest, LineFormOfProcessFile) {
  const std::string path = dir_ / "debug.log";
  // 13 lets through the highest level used below and also the level 2 notice that dfopen writes,
  // which the pattern requires as the first line.
  Debug.store(13);
  dfopen(path.c_str());
  ASSERT_NE(dfhandle(), nullptr);
  DPRINTF(2, "hello %s %d\n", "100%s", 7);  // the argument's % is not a conversion
  DPRINTF(13, "table\n");
  // Unlike DPRINTF, which goes through the clamped table and tags level 13 as D12, this call keeps
  // the real level in its tag.
  dprintf_at(13, "exact\n");
  dprintf_plain("plain\n");
  // Drops the time from the following line while the name and the level tag stay. The fixture
  // restores the setting.
  dprintf_set_stamp(0);
  DPRINTF(4, "unstamped\n");
  dfclose();
  EXPECT_EQ(dfhandle(), nullptr);

  const std::string text = read_file(path);
  // Each line: "<name>: <stamp> <name>-D<level> <text>"; the open notice comes first.
  const std::string name = R"((.+?))";
  // The whole file has to match, so a missing, extra or reordered line fails. The name is matched
  // loosely, but a dot does not match a newline here, so a name cannot swallow a neighbouring
  // line.
  const std::regex form("(?:" + name + ": " + kStamp + " " + name +
                        R"(-D2 dfopen: Opened file .* for dprintf writing\.\n))" + name + ": " + kStamp + " " + name +
                        R"(-D2 hello 100%s 7\n)" + name + ": " + kStamp + " " + name + R"(-D12 table\n)" + name + ": " +
                        kStamp + " " + name + R"(-D13 exact\n)" + name + ": " + kStamp + R"( plain\n)" + name + ": " +
                        name + R"(-D4 unstamped\n)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST_F(KbprintDebugTest, ProcessAndThreadFiles) {
  const std::string proc = dir_ / "proc.log", mine = dir_ / "thread.log", other = dir_ / "other.log";
  Debug.store(1);
  dfopen(proc.c_str());
  dfopen_thread_level(mine.c_str());
  ASSERT_NE(dfhandle_thread_level(), nullptr);
  DPRINTF(1, "both files\n");

  // Another thread has its own thread file and shares the process file.
  std::thread t([&] {
    // The new thread must not inherit the file its creator opened. It opens and closes its own,
    // and that must leave the creator's thread file in place.
    EXPECT_EQ(dfhandle_thread_level(), nullptr);
    dfopen_thread_level(other.c_str());
    DPRINTF(1, "from other thread\n");
    dfclose_thread_level();
  });
  t.join();
  // Detaches this thread's file while the process file stays open, so the next line must appear in
  // the process file and be absent from thread.log.
  dfclose_thread_level();
  DPRINTF(1, "process only\n");
  dfclose();

  const std::string p = read_file(proc), m = read_file(mine), o = read_file(other);
  EXPECT_NE(p.find("-D1 both files\n"), std::string::npos) << p;
  EXPECT_NE(m.find("-D1 both files\n"), std::string::npos) << m;
  EXPECT_NE(p.find("from other thread"), std::string::npos);
  EXPECT_NE(o.find("from other thread"), std::string::npos);
  EXPECT_EQ(m.find("from other thread"), std::string::npos);
  EXPECT_EQ(o.find("both files"), std::string::npos);
  EXPECT_NE(p.find("process only"), std::string::npos);
  EXPECT_EQ(m.find("process only"), std::string::npos);
}

// Descriptors of this process whose target is `path`.
int open_count(const std::string &path) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not terminate its result, so the length is carried along explicitly. Numbers
    // that are not open give -1 and are skipped.
    const ssize_t len = readlink(link, target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  return n;
}

// Ownership decides what gets closed: a stream opened here by path is closed on replacement or
// dfclose, an adopted one is just let go. The open descriptors are counted by path because the
// handle alone would not reveal a leaked or wrongly closed file.
TEST_F(KbprintDebugTest, ReplacingAndAdoptingStreams) {
  const std::string a = dir_ / "a.log", b = dir_ / "b.log", c = dir_ / "c.log";
  dfopen(a.c_str());
  ASSERT_EQ(open_count(a), 1);
  dfopen(nullptr);  // ignored: a stays
  dfopen("");
  EXPECT_EQ(open_count(a), 1);
  dfopen(b.c_str());  // a opened here is closed when replaced
  EXPECT_EQ(open_count(a), 0);
  EXPECT_EQ(open_count(b), 1);

  // An adopted stream stays the caller's: never closed here.
  FILE *mine = std::fopen(c.c_str(), "w");
  ASSERT_NE(mine, nullptr);
  dfopen_use_existing_filehndl(mine);
  EXPECT_EQ(open_count(b), 0);
  EXPECT_EQ(dfhandle(), mine);
  dfopen(a.c_str());
  EXPECT_EQ(open_count(c), 1);
  dfclose();  // a is ours now and closes
  EXPECT_EQ(open_count(a), 0);
  dfopen_use_existing_filehndl(mine);
  dfclose();
  EXPECT_EQ(open_count(c), 1);
  EXPECT_GE(std::fputs("still open\n", mine), 0);
  std::fclose(mine);

  // Thread level: adopted stays open, forgetting does not close.
  FILE *t = std::fopen(c.c_str(), "a");
  dfopen_use_existing_thread_filehndl(t);
  EXPECT_EQ(dfhandle_thread_level(), t);
  dfclose_thread_level();
  EXPECT_EQ(open_count(c), 1);
  dfopen_thread_level(a.c_str());
  FILE *opened = dfhandle_thread_level();
  ASSERT_NE(opened, nullptr);
  // Clears the handle and returns this thread's data block without closing the stream, so the test
  // kept the pointer beforehand and closes it below.
  liblocal_tsd *tsd = dfforget_thread_level();
  EXPECT_EQ(tsd, liblocal_tsd_get());
  EXPECT_EQ(dfhandle_thread_level(), nullptr);
  EXPECT_EQ(open_count(a), 1);
  std::fclose(opened);
  std::fclose(t);
}

TEST_F(KbprintDebugTest, DebugFileIsNotFollowedThroughSymlink) {
  const std::string target = dir_ / "target", link = dir_ / "link";
  write_file(target, "");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  dfopen(link.c_str());
  EXPECT_EQ(dfhandle(), nullptr);
  EXPECT_EQ(read_file(target), "");
}

TEST_F(KbprintDebugTest, WithoutDebugFileLinesGoToStandardError) {
  Debug.store(0);
  StderrToFile capture(dir_ / "stderr");
  DPRINTF(0, "fallback %d\n", 42);
  const std::string err = capture.text();
  // stamp, tag and text; no message-id prefix and no "name: " debug-file prefix
  const std::regex form(std::string("^") + kStamp + R"( .+-D0 fallback 42\n$)");
  EXPECT_TRUE(std::regex_search(err, form)) << err;
}

TEST_F(KbprintDebugTest, DebugAndDiagnosticPrinters) {
  const std::string path = dir_ / "printers.log";
  dfopen(path.c_str());
  Debug.store(2);
  Trace.store(0xffffffffu);  // these printers ignore Trace
  kb_debug_printf(3, "debug hidden\n");
  kb_debug_printf(2, "debug %s\n", "shown");
  // kb_diag_vprintf takes a va_list, so this wrapper turns an ordinary variable argument call into
  // one.
  auto diag = [](int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    kb_diag_vprintf(level, format, ap);
    va_end(ap);
  };
  // Level 3 is above Debug 2. It would appear if the printer honoured Trace, where every bit is
  // set.
  diag(3, "diag hidden\n");
  diag(0, "diag %d\n", 0);
  diag(1, "diag %d\n", 1);
  dfclose();
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  const std::regex form(R"([^\n]+: debug shown\n[^\n]+: Diagnostic: diag 0\n[^\n]+: diag 1\n$)");
  EXPECT_TRUE(std::regex_search(text, form)) << text;
}

TEST_F(KbprintDebugTest, ErrorPrinterChainsAllButNotices) {
  err_chain_collect(1);  // collecting on, chain emptied
  StderrToFile capture(dir_ / "stderr");
  kb_error_printf("disk %s failed\n", "sda");
  // The leading "warning:" is what marks this text as a notice: it is still printed to standard
  // error but stays out of the chain.
  kb_error_printf("warning: %s\n", "ignored");
  const std::string err = capture.text();
  EXPECT_NE(err.find("disk sda failed"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: ignored"), std::string::npos) << err;
  // The chain lives in the thread's own data block, so it is read on the same thread that printed.
  const char *chain = liblocal_tsd_get()->err_chain;
  ASSERT_NE(chain, nullptr);
  EXPECT_NE(std::strstr(chain, "disk sda failed"), nullptr) << chain;
  EXPECT_EQ(std::strstr(chain, "ignored"), nullptr) << chain;
  err_chain_collect(1);
}

// Two conditions must hold in these cases: Debug reaches the level, and QDX_STRICT_LEVEL, when
// set, is not above it. With Debug 5 and strict 4, level 3 is held back because 4 > 3, yet level 0
// prints regardless. With Debug 2, level 3 stays silent whatever the variable says.
TEST_F(KbprintDebugTest, StrictPrinterFollowsStrictLevel) {
  struct Case {
    int debug;
    const char *strict;  // NULL = unset
    int level;
    bool prints;
  } cases[] = {
      {5, nullptr, 3, true}, {5, "3", 3, true},      {5, "4", 3, false},
      {5, "4", 0, true},     {2, nullptr, 3, false}, {2, "3", 3, false},
  };
  testsupport::ScopedEnv env("QDX_STRICT_LEVEL");
  for (const Case &c : cases) {
    if (c.strict)
      setenv("QDX_STRICT_LEVEL", c.strict, 1);
    else
      unsetenv("QDX_STRICT_LEVEL");
    Debug.store(c.debug);
    StderrToFile capture(dir_ / "stderr");
    kb_strict_printf(c.level, "strict %s\n", "line");
    // Comparing the entire captured text also shows that the line carries no stamp, name or tag.
    // One comparison serves both outcomes, since a suppressed line leaves different text.
    EXPECT_EQ(capture.text() == "strict line\n", c.prints)
        << "Debug " << c.debug << " strict " << (c.strict ? c.strict : "unset") << " level " << c.level;
  }
}

TEST(KbprintSnprintfTest, TruncatesAndReturnsFullLength) {
  struct Case {
    size_t size;
    const char *expect;
  } cases[] = {{8, "1234567"}, {1, ""}, {12, "12345678901"}, {13, "123456789012"}, {100, "123456789012"}};
  for (const Case &c : cases) {
    char buf[128];
    std::memset(buf, 'X', sizeof buf);
    // The result is the untruncated length, 10 digits plus 2, whatever the size. Size 12 therefore
    // loses one character to the terminator, and 13 is the smallest size that holds everything.
    EXPECT_EQ(kb_snprintf(buf, c.size, "%s%d", "1234567890", 12), 12) << c.size;
    EXPECT_STREQ(buf, c.expect) << c.size;
    // The text and its terminator take 13 bytes, so the first byte that must still be X is at the
    // smaller of size and 13. For size 8 that is buf[8]; for size 100 it is buf[13], which shows
    // the rest of the buffer is not padded.
    EXPECT_EQ(buf[c.size < 13 ? c.size : 13], 'X') << "wrote past the text or size " << c.size;
  }
  char untouched[4] = {'a', 'b', 'c', 0};
  // With size 0 not even a terminator is written, which is why a null buffer is allowed below for
  // measuring a length.
  EXPECT_EQ(kb_snprintf(untouched, 0, "%s", "123456789012"), 12);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(kb_snprintf(nullptr, 0, "%d", 123456), 6);
}

TEST(KbprintExceptedFdsTest, ListHoldsTenAndCloseFreesPlace) {
  const int rc = in_child([] {
    clear_excepted();
    std::vector<int> fds;
    // One descriptor more than the list can hold, so the last kb_fd_noconv has to be refused.
    for (int i = 0; i < 11; ++i) fds.push_back(open("/dev/null", O_RDWR));
    for (int i = 0; i < 11; ++i) {
      if (kb_fd_is_converted(fds[i]) != 1) return 1;
      kb_fd_noconv(fds[i]);
      kb_fd_noconv(fds[i]);  // listing twice takes no second place
    }
    for (int i = 0; i < 10; ++i)
      if (kb_fd_is_converted(fds[i]) != 0) return 2;
    if (kb_fd_is_converted(fds[10]) != 1) return 3;  // refused: list full
    // Closing a listed descriptor gives its place back, so fds[10], refused a moment ago, now
    // fits.
    if (kb_closefd(fds[3]) != 0) return 4;
    kb_fd_noconv(fds[10]);
    if (kb_fd_is_converted(fds[10]) != 0) return 5;
    // A new descriptor that reuses the closed number starts converted.
    const int again = open("/dev/null", O_RDWR);
    // open returns the lowest free number, which is the one just closed. An entry left behind
    // would silently switch off conversion for an unrelated new file.
    if (again != fds[3] || kb_fd_is_converted(again) != 1) return 6;
    // Streams leave the list when closed.
    FILE *fp = fdopen(fds[4], "r");
    if (kb_stream_is_converted(fp) != 0) return 7;
    kb_fclose(fp);
    const int reuse = open("/dev/null", O_RDWR);
    if (reuse != fds[4] || kb_fd_is_converted(reuse) != 1) return 8;
    // kb_fd_conv puts a descriptor back under conversion.
    kb_fd_conv(fds[5]);
    if (kb_fd_is_converted(fds[5]) != 1) return 9;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(KbprintExceptedFdsTest, CloseFdZeroLeavesStdinOpen) {
  // Zero and negative numbers report success without closing anything, while a real descriptor
  // closed twice gives -1 with EBADF.
  EXPECT_EQ(kb_closefd(0), 0);
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  EXPECT_EQ(kb_closefd(-5), 0);
  const int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(kb_closefd(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(kb_closefd(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

// A listed descriptor stays listed for every reader while other threads
// list and unlist theirs around it.
TEST(KbprintExceptedFdsTest, ReadersSeeListedDescriptorWhileOthersChange) {
  const int rc = in_child([] {
    clear_excepted();
    const int kept = open("/dev/null", O_RDWR);
    int churn[6];
    for (int &fd : churn) fd = open("/dev/null", O_RDWR);
    kb_fd_noconv(churn[0]);
    // The order matters: when churn[0] ahead of it is removed, the reader must not miss this entry
    // while the list changes.
    kb_fd_noconv(kept);  // behind a listed descriptor that comes and goes
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
      threads.emplace_back([&, w] {
        // Worker w owns churn[2w] and churn[2w + 1], so no two workers touch the same descriptor.
        // At most 6 of these plus the kept one are listed, 7 of 10 places, so no listing is
        // refused. Each pass ends with the even one listed and the odd one not, which is why
        // churn[1] must be converted at the end.
        for (int i = 0; i < 3000; ++i) {
          kb_fd_conv(churn[2 * w]);
          kb_fd_noconv(churn[2 * w + 1]);
          kb_fd_noconv(churn[2 * w]);
          kb_fd_conv(churn[2 * w + 1]);
        }
      });
    std::thread reader([&] {
      while (!stop.load())
        if (kb_fd_is_converted(kept) != 0) wrong++;
    });
    for (std::thread &t : threads) t.join();
    // Set after the writers have finished, so the reader keeps checking throughout their changes.
    // The count is read once the reader has been joined.
    stop = true;
    reader.join();
    if (wrong.load() != 0) return 1;
    if (kb_fd_is_converted(kept) != 0 || kb_fd_is_converted(churn[1]) != 1) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(KbprintExceptedFdsTest, CatchChildModeInvertsTheList) {
  const int rc = in_child([] {
    clear_excepted();
    setenv("QDX_CATCH_CHILD_STDOUT", "ON", 1);
    kb_catch_child_stdout();
    // In this mode the list names the descriptors that are converted, so the emptied list means
    // none are. kb_fd_conv now adds an entry and kb_fd_noconv removes it.
    if (kb_fd_is_converted(1) != 0 || kb_stream_is_converted(stdout) != 0) return 1;
    kb_fd_conv(1);
    if (kb_fd_is_converted(1) != 1) return 2;
    if (kb_fd_is_converted(2) != 0) return 3;
    kb_fd_noconv(1);
    if (kb_fd_is_converted(1) != 0) return 4;
    // Leaves 1 listed on purpose, so that the same entry can be seen to change its meaning once
    // the mode ends.
    kb_fd_conv(1);
    // The mode ends when the variable is gone; the listed 1 is now an exception.
    unsetenv("QDX_CATCH_CHILD_STDOUT");
    kb_catch_child_stdout();
    if (kb_fd_is_converted(1) != 0 || kb_fd_is_converted(2) != 1) return 5;
    // In a forked child the list is edited without its lock.
    kb_set_in_child(1);
    const int fd = dup(2);
    kb_fd_noconv(fd);
    if (kb_fd_is_converted(fd) != 0 || kb_closefd(fd) != 0) return 6;
    const int again = dup(2);
    if (again != fd || kb_fd_is_converted(again) != 1) return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A text of mixed one- to four-byte characters, long enough for several
// conversion pieces.
std::string long_mixed_text() {
  std::string s;
  const char *parts[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n"};
  // One round of parts is 1 + 2 + 3 + 4 + 1 = 11 bytes, an odd length, so cuts at power-of-two
  // sizes fall at varying places within the characters. The text ends at 50001 bytes after a whole
  // three-byte character, so its last line has no newline.
  for (int i = 0; s.size() < 50000; ++i) s += parts[i % 5];
  return s;
}

TEST(KbprintStreamIoTest, FputsAndFgetsRoundTrip) {
  TempDir dir;
  const std::string path = dir / "text";
  const std::string text = long_mixed_text();
  for (bool converted : {true, false}) {
    FILE *out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    if (!converted) kb_stream_noconv(out);
    EXPECT_EQ(kb_stream_is_converted(out), converted ? 1 : 0);
    EXPECT_GT(kb_fputs(text.c_str(), out), 0);
    // A null text is reported as -1 and adds nothing: the file must still equal the text.
    EXPECT_EQ(kb_fputs(nullptr, out), -1);
    // kb_fclose also takes the descriptor off the list. The reading stream below may get the same
    // number and would otherwise start unconverted.
    kb_fclose(out);
    EXPECT_EQ(read_file(path), text);

    // Small buffers cut lines; the pieces join up to the text again.
    FILE *in = std::fopen(path.c_str(), "r");
    if (!converted) kb_stream_noconv(in);
    std::string back;
    // Room for 6 bytes and the terminator, enough for a four-byte character but less than the
    // 11-byte lines, so each full line needs several calls.
    char buf[7];
    while (kb_fgets(buf, sizeof buf, in) != nullptr) {
      ASSERT_LT(std::strlen(buf), sizeof buf);
      back += buf;
    }
    EXPECT_EQ(kb_fgets(buf, sizeof buf, in), nullptr);
    kb_fclose(in);
    EXPECT_EQ(back, text) << (converted ? "converted" : "unconverted");
  }
}

TEST(KbprintStreamIoTest, FprintfFormatsPositionalArguments) {
  TempDir dir;
  const std::string path = dir / "out";
  for (bool converted : {true, false}) {
    FILE *out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    if (!converted) kb_stream_noconv(out);
    const int n = kb_fprintf(out, "%2$s=%1$d %3$s\n", 42, "caf\xC3\xA9", "100%");
    kb_fclose(out);
    EXPECT_EQ(read_file(path), "caf\xC3\xA9=42 100%\n");
    // The count is in bytes, not characters: 5 for the word with its two-byte letter, then 1 + 2 +
    // 1 + 4 + 1 for the rest. The percent sign inside an argument is copied as it is.
    EXPECT_EQ(n, 14);
  }
  FILE *out = std::fopen(path.c_str(), "w");
  // Empty output is a success with length 0 and must not be taken for an error.
  EXPECT_EQ(kb_fprintf(out, "%s", ""), 0);
  kb_fclose(out);
  EXPECT_EQ(read_file(path), "");
}

TEST(KbprintStreamIoTest, FgetsMbtsEscapesHighBytes) {
  TempDir dir;
  const std::string path = dir / "mbts";
  write_file(path, "x\xC3\xA9\n");
  for (bool converted : {true, false}) {
    FILE *in = std::fopen(path.c_str(), "r");
    if (!converted) kb_stream_noconv(in);
    char buf[64];
    ASSERT_NE(kb_fgets_mbts(buf, sizeof buf, in), nullptr);
    // Each byte above 0x7F becomes the character U+F800 plus that byte, written as UTF-8: C3 gives
    // U+F8C3, or EF A3 83, and A9 gives U+F8A9, or EF A2 A9. The 4 input bytes thus grow to 8, so
    // the buffer must allow for three bytes per high byte. The result is the same with and without
    // conversion.
    EXPECT_STREQ(buf, "x\xEF\xA3\x83\xEF\xA2\xA9\n");
    EXPECT_EQ(kb_fgets_mbts(buf, sizeof buf, in), nullptr);
    kb_fclose(in);
  }
}

}  // namespace
