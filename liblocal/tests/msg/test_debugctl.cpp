// Run-time debug control: number and bit-list parsing, the command table and
// its notices, the SIGUSR2 handler on a real command file, kb_sigaction and
// the debugger wait.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kbdebugctl.h"
#include "kbprint.h"
#include "msgrec.h"
#include "testsupport.h"

namespace {

using testsupport::TempDir;

using testsupport::StderrCapture;

// Sets the SIGUSR2 handler explicitly for the life of the object, then puts
// the old disposition back: kb_debug_signal_install acts once per process,
// and another test may have changed the disposition since.
class DebugHandlerGuard {
 public:
  // The old disposition is read before anything else, since the install call may itself replace
  // it.
  DebugHandlerGuard() {
    sigaction(SIGUSR2, nullptr, &old_);
    kb_debug_signal_install();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = kb_debug_signal_handler;
    kb_sigaction(SIGUSR2, &sa);
  }
  // Uses plain sigaction because kb_sigaction would replace the saved mask with its own fixed one.
  ~DebugHandlerGuard() { sigaction(SIGUSR2, &old_, nullptr); }
  DebugHandlerGuard(const DebugHandlerGuard &) = delete;
  DebugHandlerGuard &operator=(const DebugHandlerGuard &) = delete;

 private:
  struct sigaction old_;
};

// Puts every setting back to its start value around each test.
class DebugCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_msgid_ = MsgID.load();
    reset();
  }
  void TearDown() override {
    reset();
    MsgID.store(saved_msgid_);
  }
  // The table loops also call this before each case, so that the old value quoted in a notice is
  // known.
  static void reset() {
    Debug.store(0);
    Trace.store(0);
    MsgID.store(0);
    for (std::atomic<int> *s :
         {&FlushDnsCache, &PrintDnsCache, &PrintInactiveClients, &LogDnsThreshold, &Vflag, &PrintDevInfo,
          &PrintQdxAuthInfo, &JukeboxThrottle, &PatchDebug, &PrintDeviceSelection, &JobsdbFullPurge})
      s->store(0);
    DriveStealExclusion.store(30);
  }
  // Runs one command and returns what it wrote on standard error.
  std::string run(const std::string &command) {
    // kb_debug_command takes a writable buffer, so it gets a private copy of the text.
    std::string text = command;
    StderrCapture capture(dir_ / "stderr");
    kb_debug_command(text.data());
    return capture.text();
  }
  TempDir dir_;
  int saved_msgid_ = 0;
};

TEST(DebugParseTest, Integers) {
  // Parsing stops at the first character that is not a digit of the base: 0b102 reads binary 10
  // and gives 2. A leading zero alone stays decimal, so 09 is 9. Prefixes must be lower case and
  // unsigned, so 0X10 and -0x10 read just the 0. 4294967297 is 2^32 + 1 and wraps to 1. A prefix
  // with no valid digit after it fails, as 0x and 0o9 show.
  struct Case {
    const char *text;
    int ok;
    int value;
  } cases[] = {
      {"42", 1, 42},    {"  \t7", 1, 7}, {"-12", 1, -12}, {"0x1F", 1, 31},      {"0xff", 1, 255},
      {"0b101", 1, 5},  {"0o17", 1, 15}, {"0", 1, 0},     {"09", 1, 9},         {"0b102", 1, 2},
      {"12abc", 1, 12}, {"-0x10", 1, 0}, {"0X10", 1, 0},  {"4294967297", 1, 1}, {"0x", 0, 0},
      {"-", 0, 0},      {"", 0, 0},      {"abc", 0, 0},   {"0b", 0, 0},         {"0o9", 0, 0},
  };
  for (const Case &c : cases) {
    // No row expects -777, so finding it afterwards proves that a failed parse leaves the output
    // alone.
    int value = -777;
    EXPECT_EQ(kb_debug_parse_int(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -777) << c.text;
  }
  EXPECT_EQ(kb_debug_parse_int("5", nullptr), 0);
  EXPECT_EQ(kb_debug_parse_int(nullptr, nullptr), 0);
}

TEST(DebugParseTest, BitListsRestoreTheirCommas) {
  // Bits count from 1, so "1,3" gives 1 + 4 = 5. Zero and negative items set nothing, and 33 wraps
  // round to bit 1, while 32 is the sign bit. Items follow the number rules above, so "0x3, 1"
  // gives 4 + 1 = 5. One bad or empty item refuses the whole list.
  struct Case {
    const char *text;
    int ok;
    int mask;
  } cases[] = {
      {"1,3", 1, 5}, {"0", 1, 0},  {"-4,2", 1, 2}, {"33", 1, 1}, {"32", 1, INT_MIN},
      {"1,x", 0, 0}, {"1,", 0, 0}, {",1", 0, 0},   {"", 0, 0},   {"0x3, 1", 1, 5},
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    int mask = -777;
    EXPECT_EQ(kb_debug_parse_bits(text.data(), &mask), c.ok) << c.text;
    EXPECT_EQ(mask, c.ok ? c.mask : -777) << c.text;
    // The comparison covers the full length, so a NUL left where a comma stood would fail here,
    // for refused lists too.
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(kb_debug_parse_bits(nullptr, nullptr), 0);
}

TEST(DebugParseTest, Itoa) {
  char buf[16];
  EXPECT_STREQ(kb_debug_itoa(0, buf, sizeof buf), "0");
  EXPECT_STREQ(kb_debug_itoa(-45, buf, sizeof buf), "-45");
  EXPECT_STREQ(kb_debug_itoa(INT_MAX, buf, sizeof buf), "2147483647");
  // INT_MIN has no positive counterpart in int, so negating it first would overflow.
  EXPECT_STREQ(kb_debug_itoa(INT_MIN, buf, sizeof buf), "-2147483648");
  // Too small a buffer keeps the low digits and stays terminated.
  char small[3];
  EXPECT_STREQ(kb_debug_itoa(12345, small, sizeof small), "45");
}

TEST_F(DebugCtlTest, CommandTableStoresAndAnnounces) {
  // Notice and stored value can differ. Debug=0x20 announces 32 but stores the cap 15, and MsgID=7
  // announces 7 but stores 1. DriveStealExclusion=-1 announces -1 and keeps 30. LogDnsThreshold is
  // adjusted before its notice: 2 and -9 both announce and store 5, while 0 stays 0. A bare name
  // means 0 for Debug and 1 for the switches, and names match in either case.
  struct Case {
    const char *command;
    std::atomic<int> *setting;  // NULL: Trace
    int stored;
    const char *notice;  // the raw line's format
  } cases[] = {
      {"Debug=3", &Debug, 3, "Changing Debug level from 0 to 3"},
      {"debug = 0x20", &Debug, 15, "Changing Debug level from 0 to 32"},
      {"Debug=-2", &Debug, -2, "Changing Debug level from 0 to -2"},
      {"\n Debug", &Debug, 0, "Changing Debug level from 0 to 0"},
      {"Trace=1,3", nullptr, 5, "Changing Trace level from 0 to 5"},
      {"MsgID=7", &MsgID, 1, "Changing msgID print state from 0 to 7"},
      {"Vflag=4", &Vflag, 4, "Changing Vflag level from 0 to 4"},
      {"PrintDnsCache", &PrintDnsCache, 1, "Changing PrintDnsCache from 0 to 1"},
      {"FLUSHDNSCACHE=9", &FlushDnsCache, 1, "Changing FlushDnsCache from 0 to 1"},
      {"PrintInactiveClients", &PrintInactiveClients, 1, "Changing PrintInactiveClientsCache from 0 to 1"},
      {"PrintDevInfo", &PrintDevInfo, 1, "Changing PrintDevInfo from 0 to 1"},
      {"PrintQdxAuthInfo", &PrintQdxAuthInfo, 1, "Changing PrintQdxAuthInfo from 0 to 1"},
      {"JobsdbFullPurge", &JobsdbFullPurge, 1, "Changing JobsdbFullPurge from 0 to 1"},
      {"LogDnsThreshold=2", &LogDnsThreshold, 5, "Changing LogDnsThreshold from 0 to 5"},
      {"LogDnsThreshold=-9", &LogDnsThreshold, 5, "Changing LogDnsThreshold from 0 to 5"},
      {"LogDnsThreshold=0", &LogDnsThreshold, 0, "Changing LogDnsThreshold from 0 to 0"},
      {"LogDnsThreshold=12", &LogDnsThreshold, 12, "Changing LogDnsThreshold from 0 to 12"},
      {"JukeboxThrottle=-1", &JukeboxThrottle, 0, "Changing Jukebox Throttle from 0 to -1"},
      {"DriveStealExclusion=-1", &DriveStealExclusion, 30, "Changing Drive Steal Exclusion from 30 to -1"},
      {"DriveStealExclusion=0b11", &DriveStealExclusion, 3, "Changing Drive Steal Exclusion from 30 to 3"},
      {"PatchDebug=0o10", &PatchDebug, 8, "Changing Patch Debug from 0 to 8"},
      {"PrintDeviceSelection=5", &PrintDeviceSelection, 1, "Changing Print Device Selection from 0 to 1"},
  };
  const std::string pid = std::to_string(getpid());
  for (const Case &c : cases) {
    reset();
    const std::string err = run(c.command);
    const int stored = c.setting ? c.setting->load() : static_cast<int>(Trace.load());
    EXPECT_EQ(stored, c.stored) << c.command;
    // One complete raw line: SYSTEM notice header, format length, format, no arguments.
    const std::string format = c.notice;
    // The notices hold no regex special characters, so they can be pasted in unescaped. The length
    // field is the notice's own size, 32 for "Changing Vflag level from 0 to 4". regex_match must
    // cover the whole capture, so a second line would fail.
    const std::regex line("0 [0-9]+ 1 1 0 0 " + pid + " 0 [^ ]+ [^ ]+ SYSTEM notice " + std::to_string(format.size()) +
                          " " + format + " 0\n");
    EXPECT_TRUE(std::regex_match(err, line)) << c.command << ": " << err;
  }
}

TEST_F(DebugCtlTest, InvalidAndIgnoredCommandsChangeNothing) {
  // The message quotes the value after the equals sign and any blanks, which is why an empty value
  // gives a line starting with a space. An unknown name, or a name followed by something other
  // than an equals sign, is dropped silently.
  struct Case {
    const char *command;
    const char *err;
  } cases[] = {
      {"Debug=", " is an invalid value for Debug\n"},
      {"Debug = x1", "x1 is an invalid value for Debug\n"},
      {"Trace=1,x", "1,x is an invalid value for Trace\n"},
      {"PrintDnsCache=zz", "zz is an invalid value for PrintDnsCache\n"},
      {"Debug 3", ""},
      {"Debug:3", ""},
      {"NoSuchSetting=4", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    reset();
    EXPECT_EQ(run(c.command), c.err) << c.command;
    EXPECT_EQ(Debug.load(), 0) << c.command;
    EXPECT_EQ(Trace.load(), 0u) << c.command;
    EXPECT_EQ(PrintDnsCache.load(), 0) << c.command;
  }
}

TEST_F(DebugCtlTest, RepeatedAndCappedSettings) {
  // Without a value this setting toggles, unlike the other switches in the table: 0 to 1 here,
  // then back to 0.
  run("PrintDeviceSelection");
  EXPECT_EQ(PrintDeviceSelection.load(), 1);
  EXPECT_NE(run("PrintDeviceSelection").find("from 1 to 0"), std::string::npos);
  EXPECT_EQ(PrintDeviceSelection.load(), 0);

  // A negative level closes even the level-0 gate.
  run("Debug=-2");
  EXPECT_FALSE(dprintf_on(0));
  run("Debug=99");
  EXPECT_EQ(Debug.load(), 15);
  EXPECT_NE(run("Debug=1").find("from 15 to 1"), std::string::npos);
}

TEST_F(DebugCtlTest, SignalHandlerReadsTrustedFileOnly) {
  DebugHandlerGuard handler;
  const char *old_path = kb_debug_command_path();
  // Copied into a string because setting a new path may overwrite what the old pointer refers to.
  const std::string saved_path = old_path ? old_path : "";
  const std::string path = dir_ / "kbdbg.tmp";
  kb_debug_set_command_path(path.c_str());

  struct Case {
    const char *what;
    const char *content;
    int mode;
    bool symlink;
    int debug;
    bool removed;
  } cases[] = {
      {"newline-terminated", "Debug=3\n", 0600, false, 3, true},
      {"no newline: last byte dropped", "Debug=3", 0600, false, 0, true},
      {"group-writable", "Debug=3\n", 0660, false, 0, false},
      {"world-writable", "Debug=3\n", 0606, false, 0, false},
      {"symbolic link", "Debug=3\n", 0600, true, 0, false},
  };
  for (const Case &c : cases) {
    reset();
    // Refused files stay on disk, so the previous case's file or link must go first; symlink()
    // fails if the name exists.
    unlink(path.c_str());
    const std::string target = c.symlink ? dir_ / "real" : path;
    testsupport::write_file(target, c.content, 0600);
    // chmod is needed because the umask can strip the group and world write bits when a file is
    // created.
    chmod(target.c_str(), static_cast<mode_t>(c.mode));
    if (c.symlink) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    {
      StderrCapture capture(dir_ / "stderr");
      // raise returns only after the handler has run in this thread, so output and settings can be
      // checked at once.
      raise(SIGUSR2);
      const std::string err = capture.text();
      if (c.debug == 3) {
        EXPECT_NE(err.find("Changing Debug level from 0 to 3 0\n"), std::string::npos);
      }
      if (!c.removed) {
        EXPECT_EQ(err, "") << c.what;
      }
    }
    EXPECT_EQ(Debug.load(), c.debug) << c.what;
    struct stat st;
    // lstat looks at the link itself, so a refused symbolic link counts as still present.
    EXPECT_EQ(lstat(path.c_str(), &st) != 0, c.removed) << c.what;
  }
  // No file: nothing happens.
  unlink(path.c_str());
  raise(SIGUSR2);
  EXPECT_EQ(Debug.load(), 0);
  // The handler leaves SIGUSR2 unblocked.
  sigset_t now;
  // With a null set, the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGUSR2));

  if (!saved_path.empty()) kb_debug_set_command_path(saved_path.c_str());
}

TEST(DebugSigactionTest, MaskIsFixed) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigfillset(&sa.sa_mask);  // whatever the caller puts there is replaced
  struct sigaction old;
  // SIGWINCH is ignored by default, so changing its disposition for a moment does not disturb the
  // test process.
  sigaction(SIGWINCH, nullptr, &old);
  kb_sigaction(SIGWINCH, &sa);
  struct sigaction now;
  sigaction(SIGWINCH, nullptr, &now);
  for (int s : {SIGWINCH, SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGXFSZ, SIGXCPU})
    EXPECT_TRUE(sigismember(&now.sa_mask, s)) << s;
  for (int s : {SIGQUIT, SIGSEGV, SIGCONT, SIGURG}) EXPECT_FALSE(sigismember(&now.sa_mask, s)) << s;
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGWINCH, &old, nullptr);
}

// The wait ends only when something outside clears the waiting flag; a
// signal cuts the current sleep short so the test need not sit out 10 s.
TEST(DebugWaitTest, WaitsForNamedProgramUntilReleased) {
  DebugHandlerGuard handler;
  testsupport::ScopedEnv env("QDX_DEBUGPROCS");
  // The list is matched against the program's base name, ignoring case and the .exe suffix, so
  // PEMOCTLD covers /opt/x/bin/pemoctld.exe.
  setenv("QDX_DEBUGPROCS", "other,PEMOCTLD", 1);

  // Armed, but the program is not listed: returns at once.
  kb_debug_waiting.store(1);
  kb_debug_wait_check("/opt/x/bin/zorauthset");
  EXPECT_EQ(kb_debug_waiting.load(), 1);

  // The null entry only marks the second round, which arms the wait through the request flag and
  // then uses an unlisted name.
  for (const char *argv0 : {static_cast<const char *>("/opt/x/bin/pemoctld.exe"), static_cast<const char *>(nullptr)}) {
    std::atomic<bool> done{false};
    if (argv0) {
      kb_debug_waiting.store(1);
    } else {
      // A wait request arms the wait for any program.
      kb_debug_waiting.store(0);
      kb_debug_wait_request.store(1);
      argv0 = "/bin/anything";
    }
    std::thread waiter([&] {
      kb_debug_wait_check(argv0);
      done.store(true);
    });
    while (kb_debug_waiting.load() == 0) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    // The waiter has turned the request into the waiting flag and used it up, so one request
    // causes one wait.
    EXPECT_EQ(kb_debug_wait_request.load(), 0);
    kb_debug_waiting.store(0);
    // The signal is repeated because one that arrives just before the sleep starts would not
    // shorten it. The thread is not joined until the loop ends, so its handle stays valid.
    while (!done.load()) {
      pthread_kill(waiter.native_handle(), SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiter.join();
  }
}

}  // namespace
