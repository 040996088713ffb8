// Start-up routine and process identity. Most behaviour belongs to a fresh
// process, so the helper program startup_probe, copied into a temporary
// installation tree, is run as the subject; names, what-strings and argument
// conversion are also checked in this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <atomic>
#include <thread>
#include <gtest/gtest.h>

#include "kbcodeset.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbtsd.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run_shell;
using testsupport::RunResult;
using testsupport::TempDir;

// key=value lines of the probe's standard output.
std::map<std::string, std::string> parse(const std::string &out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// A temporary installation tree <dir>/inst with bin/ (holding a copy of the
// probe) and tmp/.
class StartupProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string built = std::string(TEST_PROGRAM_DIR) + "/startup_probe";
    ASSERT_EQ(access(built.c_str(), X_OK), 0)
        << "helper program missing: " << built << " (build the testprograms target)";
    root_ = fs::canonical(dir_.path()).string();
    inst_ = root_ + "/inst";
    fs::create_directories(inst_ + "/bin");
    fs::create_directories(inst_ + "/tmp");
    probe_ = inst_ + "/bin/startup_probe";
    fs::copy_file(built, probe_);
    chmod(probe_.c_str(), 0755);
  }
  // Copies the probe under another name into bin/.
  std::string copy_as(const std::string &name) {
    const std::string path = inst_ + "/bin/" + name;
    fs::copy_file(probe_, path);
    chmod(path.c_str(), 0755);
    return path;
  }
  RunResult run(const std::string &command) { return run_shell("cd / && " + command); }

  TempDir dir_;
  std::string root_, inst_, probe_;
};

TEST_F(StartupProbeTest, NamesAndRootsFollowTheProductWord) {
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char *word;
    const char *file;  // name of the program file in bin/
    const char *progname;
    const char *product;
    std::string root;
    std::string cmdpath;
  } cases[] = {
      {"pemo", "startup_probe", "startup_probe", "pemo", inst_, inst_ + "/tmp/kbdbg.tmp"},
      {"zor", "Zor.Auth.Set", "zor", "zor", inst_, inst_ + "/bin/kbdbg.tmp"},
      {"pemo-xyz", "PemoDbSetup.exe", "pemodbsetup", "pemo", inst_, inst_ + "/tmp/kbdbg.tmp"},
      {"qdxssltrust", "qdxssltrust", "qdxssltrust", "qdxssltrust", "/qdxssltrust", "/qdxssltrust/tmp/kbdbg.tmp"},
  };
  for (const Case &c : cases) {
    const std::string path = std::string(c.file) == "startup_probe" ? probe_ : copy_as(c.file);
    RunResult r = run(path + " info " + c.word);
    ASSERT_EQ(r.status, 0) << c.word << ": " << r.err;
    auto m = parse(r.out);
    EXPECT_EQ(m["progname"], c.progname) << c.word;
    EXPECT_EQ(m["product"], c.product) << c.word;
    EXPECT_EQ(m["root"], c.root) << c.word;
    EXPECT_EQ(m["cmdpath"], c.cmdpath) << c.word;
    EXPECT_EQ(m["origin"], inst_ + "/bin/") << c.word;
    // Equal real and effective ids: nothing is switched.
    EXPECT_EQ(m["saved"], uid + " " + uid);
    EXPECT_NE(r.out.find("ids " + uid + " " + uid + " " + uid + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(StartupProbeTest, ProgramNameBeforeStartUpIsThePid) {
  RunResult r = run(probe_ + " noname");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("progname=\\(pid [0-9]+\\)\n"))) << r.out;
}

TEST_F(StartupProbeTest, OriginThroughPathAndSymbolicLink) {
  // A bare name found in the second PATH directory (the first has no such
  // file; an empty element and a non-executable copy are passed over).
  fs::create_directories(root_ + "/empty");
  fs::create_directories(root_ + "/noexec");
  fs::copy_file(probe_, root_ + "/noexec/startup_probe");
  chmod((root_ + "/noexec/startup_probe").c_str(), 0644);
  RunResult r = run("PATH=" + root_ + "/noexec::" + root_ + "/empty:" + inst_ + "/bin:/usr/bin:/bin " +
                    "startup_probe info pemo");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse(r.out)["origin"], inst_ + "/bin/");
  EXPECT_EQ(parse(r.out)["root"], inst_);

  // A link elsewhere resolves to the real program's directory.
  fs::create_directories(root_ + "/links");
  fs::create_symlink(probe_, root_ + "/links/Probe.link");
  r = run(root_ + "/links/Probe.link info pemo");
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = parse(r.out);
  EXPECT_EQ(m["origin"], inst_ + "/bin/");
  EXPECT_EQ(m["root"], inst_);
  EXPECT_EQ(m["progname"], "probe");
}

TEST_F(StartupProbeTest, HardLinkedProgramIsRefused) {
  const std::string link = inst_ + "/bin/pemoctld";
  ASSERT_EQ(::link(probe_.c_str(), link.c_str()), 0);
  RunResult r = run(link + " info pemo");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("84738"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Binary '" + link + "' is resolved to hardlinks. Therefore it is unable to be executed."),
            std::string::npos)
      << r.err;
}

TEST_F(StartupProbeTest, OverlongArgv0) {
  // 12288 bytes end the process; one byte less is searched for (and not found).
  RunResult r = run(probe_ + " exec " + probe_ + " 12288");
  EXPECT_EQ(r.status, 111) << r.err;
  r = run(probe_ + " exec " + probe_ + " 12287");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse(r.out)["origin"], "(null)");
}

TEST_F(StartupProbeTest, PrintOrigin) {
  const std::string line = "origin for `" + probe_ + "' is `" + inst_ + "/bin/'";
  RunResult r = run("QDX_PRINT_ORIGIN=quit " + probe_ + " info pemo");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;

  r = run("QDX_PRINT_ORIGIN=1 " + probe_ + " info pemo");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(parse(r.out)["origin"], inst_ + "/bin/");
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}

TEST_F(StartupProbeTest, ExitListOrderAndDisable) {
  // A, B, C registered in that order (X registered and removed); C registers E
  // while the list runs.
  struct Case {
    const char *how;
    int status;
    const char *out;
  } cases[] = {
      {"return", 0, "C\nE\nB\nA\n"},
      {"kbexit", 7, "C\nE\nB\nA\n"},
      {"disabled", 0, ""},
      {"disabled-kbexit", 5, ""},
  };
  for (const Case &c : cases) {
    RunResult r = run(probe_ + " exit pemo " + c.how);
    EXPECT_EQ(r.status, c.status) << c.how << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.how;
  }
}

TEST_F(StartupProbeTest, DebugCommandFileOnSignal) {
  const std::string cmd = inst_ + "/tmp/kbdbg.tmp";
  struct Case {
    const char *content;
    int mode;
    const char *result;
    const char *err;  // expected within standard error
    bool removed;
  } cases[] = {
      {"Debug=3\n", 0644, "Debug=3 Trace=0", " 32 Changing Debug level from 0 to 3 0\n", true},
      {"Debug=3", 0644, "Debug=0 Trace=0", " is an invalid value for Debug\n", true},
      {"Trace=1,3\n", 0644, "Debug=0 Trace=5", " 32 Changing Trace level from 0 to 5 0\n", true},
      {"Debug=3\n", 0666, "Debug=0 Trace=0", "", false},
  };
  for (const Case &c : cases) {
    testsupport::write_file(cmd, c.content);
    chmod(cmd.c_str(), static_cast<mode_t>(c.mode));
    RunResult r = run(probe_ + " signal pemo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.result) + "\n") << c.content;
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.content;
    }
    EXPECT_EQ(access(cmd.c_str(), F_OK) != 0, c.removed) << c.content;
    unlink(cmd.c_str());
  }
  // The notice is one whole raw line: SYSTEM notice header and no arguments.
  testsupport::write_file(cmd, "Debug=3\n");
  RunResult r = run(probe_ + " signal pemo");
  EXPECT_TRUE(
      std::regex_match(r.err, std::regex("0 [0-9]+ 1 1 0 0 [0-9]+ 0 [^ ]+ [^ ]+ SYSTEM notice 32 Changing Debug "
                                         "level from 0 to 3 0\n")))
      << r.err;
}

class StartupProbeRootTest : public StartupProbeTest {};

TEST_F(StartupProbeRootTest, CommandFileOfAnotherUserIsIgnored) {
  SKIP_UNLESS_ROOT();
  const std::string cmd = inst_ + "/tmp/kbdbg.tmp";
  testsupport::write_file(cmd, "Debug=3\n");
  ASSERT_EQ(chown(cmd.c_str(), 65534, 65534), 0);
  RunResult r = run(probe_ + " signal pemo");
  EXPECT_EQ(r.out, "Debug=0 Trace=0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(access(cmd.c_str(), F_OK), 0);
}

TEST_F(StartupProbeRootTest, SetUidRootProgramRunByAnotherUser) {
  SKIP_UNLESS_ROOT();
  // The unprivileged user must reach the program.
  for (fs::path p = inst_; p != "/" && p != p.root_path(); p = p.parent_path()) {
    if (p.string() == "/tmp") break;
    chmod(p.c_str(), 0755);
  }
  ASSERT_EQ(chown(probe_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(probe_.c_str(), 04755), 0);
  // The leak checker cannot inspect a process that changed its ids.
  const std::string env = "ASAN_OPTIONS=detect_leaks=0 ";
  RunResult r =
      run(env + "QDX_PRINT_UIDS=1 setpriv --reuid=65534 --regid=65534 --clear-groups " + probe_ + " privs pemo");
  ASSERT_EQ(r.status, 0) << r.err;
  // Started with real 65534 and effective 0: after start-up root is kept only
  // as the saved set-user-id; set_privileged makes it effective again.
  EXPECT_EQ(r.out,
            "start 65534 65534 0\n"
            "privileged 65534 0 0\n"
            "nonprivileged 65534 65534 0\n");
  EXPECT_NE(r.err.find("set_nonprivileged: saved uid 65534 euid 0, current uid 65534 euid 0"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("set_nonprivileged: new uid 65534 euid 65534"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("set_privileged: new uid 65534 euid 0"), std::string::npos) << r.err;

  // The saved ids are those of the start.
  r = run(env + "setpriv --reuid=65534 --regid=65534 --clear-groups " + probe_ + " info pemo");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse(r.out)["saved"], "65534 0");
}

// ---- In this process -------------------------------------------------------------

TEST(StartupNamesTest, ProgramNameForms) {
  char saved[256];
  kb_get_progname(saved, sizeof saved);
  struct Case {
    const char *given;
    const char *stored;
  } cases[] = {
      {"/opt/x/bin/Foo.Bar.sh", "foo"},
      {"PemoDbSetup.exe", "pemodbsetup"},
      {"relative/dir/ZorAuthSet", "zorauthset"},
      {"", "zorauthset"},       // empty: unchanged
      {nullptr, "zorauthset"},  // NULL: unchanged
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kb_set_progname(c.given), 0);
    char buf[256];
    EXPECT_STREQ(kb_get_progname(buf, sizeof buf), c.stored);
  }
  // The copy is bounded by the caller's buffer.
  char small[4];
  EXPECT_STREQ(kb_get_progname(small, sizeof small), "zor");
  kb_set_error(0, KB_ERR_ERRNO);
  EXPECT_EQ(kb_get_progname(nullptr, 10), nullptr);
  EXPECT_EQ(kb_get_error(), KB_EINVAL);
  kb_set_progname(saved);
}

TEST(StartupNamesTest, ServerName) {
  char buf[64] = "untouched";
  kb_set_servername("backup1.example.com");
  kb_set_servername("");
  kb_set_servername(nullptr);
  const char *stored = kb_get_servername(buf, sizeof buf);
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, "backup1.example.com");
  EXPECT_STREQ(buf, "backup1.example.com");
  EXPECT_STREQ(kb_get_servername(nullptr, 0), "backup1.example.com");
}

// The name handed out stays valid while other names are set, on this thread
// and while another thread keeps setting names.
TEST(StartupNamesTest, HandedOutServerNameOutlivesLaterSets) {
  kb_set_servername("name-aaaa");
  const char *first = kb_get_servername(nullptr, 0);
  kb_set_servername("name-bbbb");
  kb_set_servername("name-cccc");  // the size of the first: a freed first would be reused here
  EXPECT_STREQ(first, "name-aaaa");
  EXPECT_STREQ(kb_get_servername(nullptr, 0), "name-cccc");
  kb_set_servername("name-aaaa");
  EXPECT_EQ(first, kb_get_servername(nullptr, 0));  // a name set again is the stored one

  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 20000; ++i) kb_set_servername(i % 2 ? "name-even" : "name-odd");
    done.store(true);
  });
  int bad = 0;
  while (!done.load()) {
    const char *n = kb_get_servername(nullptr, 0);
    if (std::strncmp(n, "name-", 5) != 0) ++bad;
  }
  setter.join();
  EXPECT_EQ(0, bad);
  kb_set_servername("backup1.example.com");
}

TEST(StartupWhatStringsTest, Values) {
  EXPECT_STRNE(what_string_value("Product"), "");
  EXPECT_STREQ(what_string_value("Product"), "Varonel Backup");
  EXPECT_STRNE(what_string_value("Build arch."), "");
  EXPECT_STREQ(what_string_value("No such key"), "");
  EXPECT_STREQ(what_string_value(nullptr), "");
}

TEST(StartupArgvTest, HighBytesAreConverted) {
  char plain[] = "plain";
  char high[] = "caf\xe9";
  char after[] = "x\xe9";
  char *argv[] = {plain, high, nullptr, after};
  // What the locale's code set makes of the text (ISO 8859-1 in the C
  // locale, the bytes themselves under UTF-8).
  char expected[64];
  ASSERT_EQ(kb_local_to_utf8(expected, high, sizeof expected, nullptr), 0);
  argv_to_utf8(4, argv);
  EXPECT_EQ(argv[0], plain);
  EXPECT_NE(argv[1], high);  // a new text
  EXPECT_STREQ(argv[1], expected);
  EXPECT_EQ(argv[3], after);  // conversion stops at the NULL entry
  free(argv[1]);
}

// Runs fn in a child process and returns what it wrote on the pipe (fd given).
template <typename Fn>
std::string in_child(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    fn(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

int g_report_fd = -1;
void report_twice() {
  ssize_t ignored = write(g_report_fd, "T", 1);
  (void)ignored;
}

TEST(StartupExitListTest, SameFunctionTwiceRunsTwice) {
  const std::string out = in_child([](int fd) {
    g_report_fd = fd;
    kb_atexit(report_twice);
    kb_atexit(report_twice);
    kb_run_exit_list();
    // The list is empty afterwards; it can be used again.
    kb_atexit(report_twice);
    kb_atexit_remove(report_twice);
    kb_run_exit_list();
    ssize_t ignored = write(fd, kb_atexit(nullptr) != 0 ? "E" : "?", 1);
    (void)ignored;
  });
  EXPECT_EQ(out, "TTE");
}

TEST(StartupExitListTest, ShutdownStdioClosesBothStreams) {
  const std::string out = in_child([](int fd) {
    log_context *context = log_context_get();
    context->shutdown_stdio = 0;
    kb_shutdown_stdio(nullptr);
    std::string r = fcntl(1, F_GETFD) >= 0 ? "open " : "closed ";
    context->shutdown_stdio = 1;
    kb_shutdown_stdio(context);
    r += fcntl(1, F_GETFD) < 0 && fcntl(2, F_GETFD) < 0 ? "closed " : "open ";
    r += context->shutdown_stdio == 0 ? "cleared" : "set";
    ssize_t ignored = write(fd, r.data(), r.size());
    (void)ignored;
  });
  EXPECT_EQ(out, "open closed cleared");
}

}  // namespace
