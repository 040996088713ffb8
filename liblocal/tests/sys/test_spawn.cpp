// Process spawner: real children (the spawn_probe program) started with
// fork and execve, their environment, descriptors, directory, session,
// identity and failure reports; reaping, fork-and-call and descriptor
// clean-up in forked children.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kbspawn.h"
#include "kbstartup.h"
#include "kbtsd.h"
#include "testsupport.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The directory is supplied by the build as a macro, so the tests do not depend on the current
// directory.
const std::string kProbe = std::string(TEST_PROGRAM_DIR) + "/spawn_probe";

// What spawn_probe report wrote.
struct Report {
  // Vectors, because order and repeated entries matter to the tests.
  std::vector<std::string> args, env;
  std::map<std::string, std::string> fields;  // uid, gid, groups, cwd, sid ...
  // An absent field and an empty one both give an empty string, so a check for an empty value does
  // not prove that the line was there.
  std::string get(const std::string &k) const {
    auto it = fields.find(k);
    return it == fields.end() ? "" : it->second;
  }
};

// Splits each line at its first space, so values may contain spaces: "gid 5 5" becomes the key gid
// with the value "5 5". A line without a space gets an empty value. A repeated key other than arg
// or env keeps its last value.
Report parse_report(const std::string &path) {
  Report r;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "arg")
      r.args.push_back(value);
    else if (key == "env")
      r.env.push_back(value);
    else
      r.fields[key] = value;
  }
  return r;
}

// Failures of EXPECT inside a child do not reach the parent, so children
// report by their exit status.
const auto in_child = testsupport::run_in_child;

// Returns -1 when the wait fails. WIFEXITED is false for that value, so callers that test it first
// report a failure.
int wait_status(pid_t pid) {
  int status = 0;
  if (waitchild(pid, &status, 0) != pid) return -1;
  return status;
}

using EnvGuard = testsupport::ScopedEnv;

// Variables the spawner hands on from its own environment. Tests unset them all first to get a
// known start. The order matters, since the child receives them in reverse: JAVA_HOME before
// LC_CTYPE before LANG.
const char *const kPassedOn[] = {"LANG",           "LC_CTYPE",   "LC_NUMERIC",
                                 "LC_TIME",        "LC_COLLATE", "LC_MONETARY",
                                 "LC_MESSAGES",    "LC_ALL",     "QDX_CATCH_CHILD_STDOUT",
                                 "DMAP_ROOT_PATH", "JAVA_HOME",  "OPENSSL_ia32cap"};

// Replaces the log context's environment snapshot for one test.
class SnapshotGuard {
 public:
  explicit SnapshotGuard(std::vector<std::string> entries) : texts_(std::move(entries)) {
    // Pointers are taken only after texts_ has its final contents, since a growing vector could
    // move the strings. The closing null ends the list as in an ordinary environ array.
    for (auto &t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
    log_context *ctx = log_context_get();
    // The context is shared, so the pointer is exchanged under its lock, both here and when it is
    // restored.
    KBMutexGuard g(ctx->lock);
    old_ = ctx->environment;
    ctx->environment = ptrs_.data();
  }
  // The destructor body runs before the members are destroyed, so the context stops pointing at
  // ptrs_ while that memory is still valid.
  ~SnapshotGuard() {
    log_context *ctx = log_context_get();
    KBMutexGuard g(ctx->lock);
    ctx->environment = old_;
  }

 private:
  // texts_ owns the characters that ptrs_ points to; both must live as long as the context uses
  // them.
  std::vector<std::string> texts_;
  std::vector<char *> ptrs_;
  char **old_ = nullptr;
};

// The name the library reports for this process, used as the expected QDX_MAST value when no
// template name is set.
std::string progname() {
  char buf[255];
  kb_get_progname(buf, sizeof buf);
  return buf;
}

// Spawns "spawn_probe report <file>" and returns its report.
Report spawn_report(const TempDir &dir, uint32_t flags, char *const env[] = nullptr,
                    spawn_user_context_t *user = nullptr, const char *workdir = nullptr, int64_t *keep = nullptr,
                    uint64_t nkeep = 0, const int *stdfds = nullptr, const std::string &program = kProbe) {
  std::string out = dir / "report.txt";
  // Removes the report of an earlier spawn in the same directory, so that a failed spawn cannot be
  // judged by old contents.
  unlink(out.c_str());
  // The vector owns the writable strings that argv points into and must outlive the spawn call.
  std::vector<std::string> a = {program, "report", out};
  char *argv[] = {a[0].data(), a[1].data(), a[2].data(), nullptr};
  // SPAWN_WAIT is added to whatever the caller asks for, so the probe has ended and its report is
  // complete before it is parsed.
  pid_t pid = kb_spawn_as_user(flags | SPAWN_WAIT, argv, keep, nkeep, stdfds, env, user, workdir, 1);
  EXPECT_GT(pid, 0);
  return parse_report(out);
}

// A copy of the probe inside `dir`, for children that run as another user:
// the build tree may lie in a directory that only root can enter.
std::string probe_copy(const TempDir &dir) {
  const std::string copy = dir / "spawn_probe";
  // Mode 0755 lets the other user execute the copy.
  testsupport::write_file(copy, testsupport::read_file(kProbe), 0755);
  return copy;
}

// In the replacement text $& stands for the matched character, so each special character gets a
// backslash in front: "a.b" becomes "a\.b". File paths need this before they go into an expected
// pattern.
std::string regex_escape(const std::string &text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Compares the device number and type, so it recognises the null device however the descriptor was
// opened.
bool is_dev_null(int fd) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

}  // namespace

// ---- Environment -----------------------------------------------------------------

TEST(SpawnTest, ChildEnvironmentOrder) {
  EnvGuard env;
  // Clears what the test runner's own environment may contain; otherwise the exact list compared
  // below would vary from host to host.
  for (const char *v : kPassedOn) env.set(v, nullptr);
  env.set("QDX_MAST", nullptr);
  env.set("LANG", "C");
  env.set("LC_CTYPE", "C");
  env.set("JAVA_HOME", "/opt/java");
  TempDir dir;
  // Arrays, because the environment parameter takes pointers to writable characters. LANG=given
  // loses to the passed-on LANG, FOO=2 loses to FOO=1, and BAR has no equals sign but is still
  // handed over.
  char given_lang[] = "LANG=given", foo1[] = "FOO=1", foo2[] = "FOO=2", bar[] = "BAR";
  char *given[] = {given_lang, foo1, foo2, bar, nullptr};
  Report r = spawn_report(dir, SPAWN_ENV_ONLY, given);
  // Passed-on variables in reverse list order, QDX_MAST, the given entries;
  // later entries of a name already present are dropped.
  std::vector<std::string> want = {"JAVA_HOME=/opt/java",    "LC_CTYPE=C", "LANG=C",
                                   "QDX_MAST=" + progname(), "FOO=1",      "BAR"};
  EXPECT_EQ(r.env, want);
  EXPECT_EQ(r.args.at(0), kProbe);
}

TEST(SpawnTest, EnvOnlyWithoutEntriesHoldsOnlyAddedOnes) {
  EnvGuard env;
  for (const char *v : kPassedOn) env.set(v, nullptr);
  // Shows how QDX_MAST is derived. The template name is recognised without regard to case and
  // handed on in lower case; a longer name such as qdx_templatex does not count, and the program
  // name is used, as when the variable is unset.
  struct Case {
    const char *mast;
    std::string want;
  } cases[] = {
      {nullptr, "QDX_MAST=" + progname()},
      {"QDX_TEMPLATE", "QDX_MAST=qdx_template"},
      {"qdx_templatex", "QDX_MAST=" + progname()},
  };
  TempDir dir;
  for (const Case &c : cases) {
    env.set("QDX_MAST", c.mast);
    Report r = spawn_report(dir, SPAWN_ENV_ONLY);
    EXPECT_EQ(r.env, std::vector<std::string>{c.want}) << (c.mast ? c.mast : "(unset)");
  }
}

// Without SPAWN_ENV_ONLY the saved snapshot is appended last. LANG, QDX_MAST and FOO are already
// present by then, so of the five saved entries only SAVED_A and SAVED_B get through.
TEST(SpawnTest, SavedEnvironmentFollowsGivenEntries) {
  EnvGuard env;
  for (const char *v : kPassedOn) env.set(v, nullptr);
  env.set("QDX_MAST", "qdx_template");
  env.set("LANG", "C");
  SnapshotGuard snap({"SAVED_A=1", "FOO=saved", "LANG=fr_FR", "QDX_MAST=old", "SAVED_B=2"});
  TempDir dir;
  char foo[] = "FOO=given";
  char *given[] = {foo, nullptr};
  Report r = spawn_report(dir, 0, given);
  std::vector<std::string> want = {"LANG=C", "QDX_MAST=qdx_template", "FOO=given", "SAVED_A=1", "SAVED_B=2"};
  EXPECT_EQ(r.env, want);
}

// ---- Program search ------------------------------------------------------------

TEST(SpawnTest, PathSearchUsesOnlyAbsoluteComponents) {
  TempDir dir;
  mkdir((dir / "abs").c_str(), 0755);
  mkdir((dir / "rel").c_str(), 0755);
  // Three tools of the same name write different words, so the marker tells which one was run.
  write_file(dir / "abs/tool", "#!/bin/sh\necho abs > \"$1\"\n", 0755);
  write_file(dir / "rel/tool", "#!/bin/sh\necho rel > \"$1\"\n", 0755);
  write_file(dir / "tool", "#!/bin/sh\necho cwd > \"$1\"\n", 0755);
  const std::string marker = dir / "marker";
  // Done in a child because changing the directory would affect the whole test process.
  int rc = in_child([&] {
    if (chdir(dir.path().c_str()) != 0) return 10;
    // The empty components, rel and the dot all lead to a decoy from the current directory. Only
    // the last component is absolute, so abs must win although it comes last.
    std::string path = "PATH=::rel:.:" + dir / "abs";
    char *env[] = {path.data(), nullptr};
    char tool[] = "tool";
    char *argv[] = {tool, const_cast<char *>(marker.c_str()), nullptr};
    // The PATH used for the search is the one in the given environment; the directory was not
    // added to this process's own PATH.
    return kb_spawn(SPAWN_WAIT | SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, env) > 0 ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(marker), "abs\n");
}

// The tool lies in the work directory, and PATH names a directory without it. Falling back to the
// bare name after changing directory would run it, which the marker file would reveal.
TEST(SpawnTest, BareNameNotOnPathIsNeverRunFromWorkDir) {
  TempDir dir;
  const std::string marker = dir / "marker";
  write_file(dir / "lonely_tool", "#!/bin/sh\necho ran > " + marker + "\n", 0755);
  char path[] = "PATH=/nonexistent-dir";
  char *env[] = {path, nullptr};
  char tool[] = "lonely_tool";
  char *argv[] = {tool, nullptr};
  // Only standard error is given, as /dev/null, to keep the expected failure message out of the
  // test output.
  int fds[3] = {-1, -1, open("/dev/null", O_WRONLY | O_CLOEXEC)};
  pid_t pid = kb_spawn_as_user(SPAWN_ENV_ONLY, argv, nullptr, 0, fds, env, nullptr, dir.path().c_str(), 1);
  ASSERT_GT(pid, 0);
  int st = wait_status(pid);
  close(fds[2]);
  ASSERT_TRUE(WIFEXITED(st));
  // Without the status pipe the parent still gets a pid, and the failure shows up only in the exit
  // status.
  EXPECT_EQ(WEXITSTATUS(st), SPAWN_EXIT_FAILED);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);

  // With the status pipe the same failure is reported at once.
  errno = 0;
  EXPECT_EQ(kb_spawn_as_user(SPAWN_ENV_ONLY | SPAWN_STATUS_PIPE, argv, nullptr, 0, nullptr, env, nullptr,
                             dir.path().c_str(), 1),
            -1);
}

// sub/tool exists below the caller's directory but not below elsewhere. The spawn can succeed only
// if the path is resolved first, and the script's pwd then shows that the directory was changed as
// well.
TEST(SpawnTest, RelativePathIsResolvedBeforeChangingDirectory) {
  TempDir dir;
  mkdir((dir / "sub").c_str(), 0755);
  mkdir((dir / "elsewhere").c_str(), 0755);
  write_file(dir / "sub/tool", "#!/bin/sh\npwd > \"$1\"\n", 0755);
  const std::string marker = dir / "marker";
  const std::string work = dir / "elsewhere";
  int rc = in_child([&] {
    if (chdir(dir.path().c_str()) != 0) return 10;
    char tool[] = "sub/tool";
    char *argv[] = {tool, const_cast<char *>(marker.c_str()), nullptr};
    return kb_spawn_as_user(SPAWN_WAIT | SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, nullptr, nullptr, work.c_str(), 1) >
                   0
               ? 0
               : 11;
  });
  EXPECT_EQ(rc, 0);
  // The temporary path may contain symbolic links, so the expected directory is resolved before it
  // is compared with what pwd printed.
  char real[4096];
  ASSERT_NE(realpath(work.c_str(), real), nullptr);
  EXPECT_EQ(read_file(marker), std::string(real) + "\n");
}

// When nothing can be built the function returns the very pointer it was given, null included, and
// does not write to the buffer. The pointer comparisons therefore check identity, not text.
TEST(SpawnTest, FindExecPathWithoutOriginOrName) {
  char buf[64];
  strcpy(buf, "untouched");
  EXPECT_EQ(kb_find_exec_path(nullptr, buf, sizeof buf), nullptr);
  const char *empty = "";
  EXPECT_EQ(kb_find_exec_path(empty, buf, sizeof buf), empty);
  EXPECT_STREQ(buf, "untouched");
  // A buffer too small for any candidate: the name, buffer left alone.
  const char *name = "some-tool";
  char tiny[4] = "abc";
  EXPECT_EQ(kb_find_exec_path(name, tiny, sizeof tiny), name);
  EXPECT_STREQ(tiny, "abc");
}

// ---- Failures ---------------------------------------------------------------------

TEST(SpawnTest, ExecFailureWritesSpawnerLineAndExits76) {
  TempDir dir;
  const std::string errfile = dir / "err";
  // Close-on-exec, so this descriptor reaches the child only through its given role as standard
  // error.
  int errfd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errfd, 0);
  const std::string prog = dir / "missing-program";
  char *argv[] = {const_cast<char *>(prog.c_str()), nullptr};
  // -1 marks a standard descriptor that is not given; only the error stream is replaced.
  int fds[3] = {-1, -1, errfd};
  pid_t pid = kb_spawn(SPAWN_ENV_ONLY, argv, nullptr, 0, fds, nullptr);
  ASSERT_GT(pid, 0);
  int st = wait_status(pid);
  close(errfd);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 76);
  const std::string text = "No such file or directory";
  // Ten header fields, then format length, format, two arguments.
  const std::string line = read_file(errfile);
  // The 32 is the length of the format text. Each of the two arguments carries its length before
  // its text, which is 25 for the error message here. The path is escaped because a dot in it
  // would otherwise match any character.
  std::regex want(
      "139545 [0-9]+ 5 1 23 [0-9]+ [0-9]+ [0-9]+ [^ ]+ [^ ]+ 32 "
      "Unable to spawn process '%s': %s 2 23 " +
      std::to_string(prog.size()) + " " + regex_escape(prog) + " 24 " + std::to_string(text.size()) + " " + text +
      "\n");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
}

TEST(SpawnTest, StatusPipeReportsEachFailureAndSuccess) {
  TempDir dir;
  const std::string missing = dir / "missing";
  char exit0[] = "exit", zero[] = "0";
  std::string probe_path = kProbe;
  char *good[] = {probe_path.data(), exit0, zero, nullptr};
  char *bad[] = {const_cast<char *>(missing.c_str()), nullptr};
  int st;
  // Reaps children that earlier tests may have left, so that the last check of this test speaks
  // only about its own spawns.
  while (waitpid(-1, &st, WNOHANG) > 0) {
  }

  // Success: the spawn returns only after execve, with the pid.
  pid_t pid = kb_spawn(SPAWN_STATUS_PIPE | SPAWN_ENV_ONLY, good, nullptr, 0, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  st = wait_status(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  // execve failure ("E") and change-of-directory failure ("D"): -1, and the
  // child is already reaped.
  EXPECT_EQ(kb_spawn(SPAWN_STATUS_PIPE | SPAWN_ENV_ONLY, bad, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(kb_spawn_as_user(SPAWN_STATUS_PIPE | SPAWN_ENV_ONLY, good, nullptr, 0, nullptr, nullptr, nullptr,
                             missing.c_str(), 1),
            -1);
  // dup2 of a closed descriptor ("F").
  int fds[3] = {-1, 987, -1};
  EXPECT_EQ(kb_spawn(SPAWN_STATUS_PIPE | SPAWN_ENV_ONLY, good, nullptr, 0, fds, nullptr), -1);
  // Without the status pipe a change-of-directory failure shows as 76.
  pid = kb_spawn_as_user(SPAWN_ENV_ONLY, good, nullptr, 0, nullptr, nullptr, nullptr, missing.c_str(), 1);
  ASSERT_GT(pid, 0);
  st = wait_status(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 76);
  // No child of these spawns is left to reap.
  EXPECT_LE(waitpid(-1, &st, WNOHANG), 0);
}

// With SPAWN_WAIT the result is a pid only when the child exits with 0. A non-zero status or death
// by a signal gives a result that is not positive.
TEST(SpawnTest, WaitResultFollowsExitStatusAndSignals) {
  struct Case {
    const char *mode, *arg;
    bool ok;
  } cases[] = {{"exit", "0", true}, {"exit", "3", false}, {"signal", "15", false}, {"signal", "9", false}};
  for (const Case &c : cases) {
    std::vector<std::string> a = {kProbe, c.mode, c.arg};
    char *argv[] = {a[0].data(), a[1].data(), a[2].data(), nullptr};
    pid_t pid = kb_spawn(SPAWN_WAIT | SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(pid > 0, c.ok) << c.mode << " " << c.arg;
    int st;
    if (pid > 0) {
      // The spawner has already collected the child, so a second wait finds nothing and returns
      // -1.
      EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1) << "already reaped";
    }
  }
}

TEST(SpawnTest, WaitchildReportsStatusAndErrors) {
  std::vector<std::string> a = {kProbe, "exit", "5"};
  char *argv[] = {a[0].data(), a[1].data(), a[2].data(), nullptr};
  pid_t pid = kb_spawn(SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  int st = 0;
  EXPECT_EQ(waitchild(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 5);

  // Assigning new strings can free or overwrite the old ones, so the pointers in argv no longer
  // hold and a second array is built.
  a = {kProbe, "signal", "10"};
  char *argv2[] = {a[0].data(), a[1].data(), a[2].data(), nullptr};
  pid = kb_spawn(SPAWN_ENV_ONLY, argv2, nullptr, 0, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitchild(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGUSR1);

  errno = 0;
  // The child was reaped by the call above, so waiting for the same pid again must fail with
  // ECHILD instead of blocking.
  EXPECT_EQ(waitchild(pid, &st, 0), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The status pipe's read is retried when a signal interrupts it.
TEST(SpawnTest, StatusPipeSurvivesSignals) {
  struct sigaction sa {
  }, old{};
  // An empty handler is needed because an ignored signal would not interrupt the read.
  sa.sa_handler = [](int) {};
  sigaction(SIGALRM, &sa, &old);  // no SA_RESTART: read returns EINTR
  struct itimerval tv {};
  // Fires every millisecond, so that over 20 spawns some signals are likely to land in the read.
  // Interval timers are not inherited through fork, so the children are not hit by this one.
  tv.it_value.tv_usec = 1000;
  tv.it_interval.tv_usec = 1000;
  setitimer(ITIMER_REAL, &tv, nullptr);
  std::string probe_path = kProbe;
  char exit0[] = "exit", zero[] = "0";
  char *good[] = {probe_path.data(), exit0, zero, nullptr};
  int ok = 0;
  for (int i = 0; i < 20; i++) {
    pid_t pid = kb_spawn(SPAWN_STATUS_PIPE | SPAWN_WAIT | SPAWN_ENV_ONLY, good, nullptr, 0, nullptr, nullptr);
    if (pid > 0) ok++;
  }
  struct itimerval off {};
  // The timer is stopped before the old action returns, because the default action of SIGALRM
  // would end the test process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(ok, 20);
}

TEST(SpawnTest, ShellModeQuotesEveryArgument) {
  TempDir dir;
  const std::string out = dir / "report.txt";
  // Each argument would be changed by an unquoted shell: the empty one would vanish, "a b" would
  // split, the apostrophe would open a string, and the rest would be expanded or executed. All
  // nine must arrive unchanged.
  std::vector<std::string> a = {kProbe, "report", out, "", "a b", "it's", "$HOME;echo x", "*", "`id`"};
  std::vector<char *> argv;
  for (auto &s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  ASSERT_GT(kb_spawn(SPAWN_SHELL | SPAWN_WAIT | SPAWN_ENV_ONLY, argv.data(), nullptr, 0, nullptr, nullptr), 0);
  Report r = parse_report(out);
  EXPECT_EQ(r.args, a);

  // A program that is not executable is refused before any child is made.
  write_file(dir / "plain", "data\n", 0644);
  std::string plain = dir / "plain";
  char *bad[] = {plain.data(), nullptr};
  // The refusal is written by this process, not by a child, so descriptor 2 is pointed at
  // /dev/null for the one call and then restored from the copy.
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);  // the refusal's message
  pid_t pid = kb_spawn(SPAWN_SHELL | SPAWN_ENV_ONLY, bad, nullptr, 0, nullptr, nullptr);
  dup2(saved, 2);
  close(saved);
  close(null);
  EXPECT_EQ(pid, -1);
}

// ---- Descriptors, directory, session, signals ----------------------------------------

TEST(SpawnTest, KeepListAndStandardDescriptors) {
  TempDir dir;
  // Neither this descriptor nor the next is close-on-exec, so whether they reach the child depends
  // on the spawner closing what is not listed.
  int kept = open("/dev/null", O_RDONLY);
  int dropped = open("/dev/null", O_RDONLY);
  int outfd = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A number of 2 or below would be confused with the standard descriptors and make the checks
  // meaningless.
  ASSERT_TRUE(kept > 2 && dropped > 2 && outfd > 2);
  int high = -1;
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // Placed there only if the soft limit allows it. The descriptor is not in the keep list and must
  // be closed in the child too.
  if (rl.rlim_cur > 3000) high = dup2(kept, 3000);  // far beyond any gap of misses

  // Keep entries are 64 bits wide with the descriptor in the lower half. The upper half carries an
  // unrelated value here to show that it is ignored and preserved.
  const int64_t upper = int64_t{0x12345} << 32;
  int64_t keep[] = {upper | kept, outfd, -1};
  int fds[3] = {-1, outfd, -1};
  Report r = spawn_report(dir, SPAWN_ENV_ONLY, nullptr, nullptr, nullptr, keep, 3, fds);
  // The entry naming a given standard descriptor is cleared, upper bits kept.
  EXPECT_EQ(keep[0], upper | kept);
  // outfd is also given as standard output, so its keep entry becomes -1 in the lower half. Its
  // upper half was 0, which leaves 0xffffffff and not a 64-bit -1.
  EXPECT_EQ(static_cast<uint64_t>(keep[1]), 0xffffffffull);
  // The child has its three standard descriptors and the kept one. The original number of outfd is
  // gone, since it lives on as descriptor 1.
  EXPECT_EQ(r.get("fds"), "0 1 2 " + std::to_string(kept));
  close(kept);
  close(dropped);
  close(outfd);
  if (high >= 0) close(high);
}

TEST(SpawnTest, NullStdioAndSwappedStandardDescriptors) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b", c = dir / "c";
  // Runs in a child because the test replaces its own standard output and error.
  int rc = in_child([&] {
    int fa = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fb = open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fc = open(c.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // From here on descriptor 1 writes to a and descriptor 2 to b. The swap below names these two
    // low numbers, so a plain dup2(2, 1) followed by dup2(1, 2) would send both streams to b.
    if (fc < 0 || null < 0 || dup2(fa, 1) < 0 || dup2(fb, 2) < 0) return 10;
    close(fa);
    close(fb);
    std::vector<std::string> args = {kProbe, "write", "swap"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    // Standard output and error exchanged.
    int swapped[3] = {null, 2, 1};
    if (kb_spawn(SPAWN_WAIT | SPAWN_ENV_ONLY, argv, nullptr, 0, swapped, nullptr) <= 0) return 11;
    // /dev/null first, then the given output: the error stream goes nowhere.
    args[2] = "null";
    char *argv2[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    int out_only[3] = {-1, fc, -1};
    if (kb_spawn(SPAWN_WAIT | SPAWN_NULL_STDIO | SPAWN_ENV_ONLY, argv2, nullptr, 0, out_only, nullptr) <= 0) return 12;
    // Everything on /dev/null: nothing reaches the files.
    if (kb_spawn(SPAWN_WAIT | SPAWN_NULL_STDIO | SPAWN_ENV_ONLY, argv2, nullptr, 0, nullptr, nullptr) <= 0) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // After the swap the error text is in a and the output text in b. Whole contents are compared,
  // so the two later runs cannot have written there, and c holds the line of the second run only.
  EXPECT_EQ(read_file(a), "err:swap\n");
  EXPECT_EQ(read_file(b), "out:swap\n");
  EXPECT_EQ(read_file(c), "out:null\n");
}

TEST(SpawnTest, WorkDirectorySessionAndSignals) {
  TempDir dir;
  mkdir((dir / "work").c_str(), 0755);
  char real[4096];
  // The probe reports a resolved directory, so the expected path is resolved too.
  ASSERT_NE(realpath((dir / "work").c_str(), real), nullptr);
  const std::string out = dir / "report.txt";
  int rc = in_child([&] {
    // Blocked and caught signals of the parent do not reach the program;
    // an ignored one stays ignored.
    sigset_t set;
    // A blocked mask survives execve, so the spawner has to clear it. A caught signal falls back
    // to its default action at execve, while an ignored one stays ignored.
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGTERM, [](int) {});
    signal(SIGHUP, SIG_IGN);
    std::vector<std::string> a = {kProbe, "report", out};
    char *argv[] = {a[0].data(), a[1].data(), a[2].data(), nullptr};
    return kb_spawn_as_user(SPAWN_WAIT | SPAWN_SETSID | SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, nullptr, nullptr,
                            real, 1) > 0
               ? 0
               : 11;
  });
  ASSERT_EQ(rc, 0);
  Report r = parse_report(out);
  EXPECT_EQ(r.get("cwd"), real);
  // After setsid a process leads both a new session and a new process group, so all three numbers
  // are equal.
  EXPECT_EQ(r.get("sid"), r.get("pid"));
  EXPECT_EQ(r.get("pgid"), r.get("pid"));
  EXPECT_EQ(r.get("blocked"), "0");
  EXPECT_EQ(r.get("sigterm"), "default");
  EXPECT_EQ(r.get("sighup"), "ignored");
  EXPECT_EQ(r.get("fds"), "0 1 2");

  // Without SPAWN_SETSID the child stays in this session.
  Report same = spawn_report(dir, SPAWN_ENV_ONLY);
  EXPECT_EQ(same.get("sid"), std::to_string(getsid(0)));
}

// The parent's standard input is a pipe whose write end stays open, so cat would wait for ever if
// it inherited it. The spawn returns, and the file is empty, because cat reads end of file from
// /dev/null.
TEST(SpawnTest, SetsidWithoutStdinPutsDevNullOnIt) {
  TempDir dir;
  const std::string out = dir / "stdin";
  int rc = in_child([&] {
    int pfd[2];
    if (pipe(pfd) != 0 || dup2(pfd[0], 0) < 0) return 10;  // a stdin that never ends
    std::string cmd = "cat > " + out;
    std::vector<std::string> a = {"/bin/sh", "-c", cmd};
    char *argv[] = {a[0].data(), a[1].data(), a[2].data(), nullptr};
    int rc2 = kb_spawn(SPAWN_WAIT | SPAWN_SETSID | SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, nullptr) > 0 ? 0 : 11;
    return rc2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(out), "");
}

TEST(SpawnTest, CloseFdsExceptKeepsOnlyListedDescriptors) {
  int rc = in_child([] {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // A fixed soft limit keeps the range of descriptors small and the same on hosts that allow
    // more. A lower hard limit is left as it is, and the checks on limits below allow for it.
    if (rl.rlim_max > 5000) {
      rl.rlim_cur = 5000;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    int base = open("/dev/null", O_RDONLY);
    // Spread out with large gaps, so that a scan which gives up after a run of unused numbers
    // would leave some open.
    const int wanted[] = {5, 9, 1100, 2500, 4999};
    for (int fd : wanted)
      if (fd < static_cast<int>(rl.rlim_cur)) dup2(base, fd);
    // Covers an entry with upper bits set, which still keeps 9, an unused entry of -1, and a
    // number far above the others.
    int64_t keep[] = {(int64_t{7} << 32) | 9, -1, 2500};
    kb_close_fds_except(keep, 3);
    for (int fd = 0; fd < 5000; fd++) {
      bool open_now = fcntl(fd, F_GETFD) != -1;
      // Descriptors 0 to 2 are not in the list and must stay open all the same.
      bool should = fd <= 2 || fd == 9 || (fd == 2500 && rl.rlim_cur > 2500);
      // An exit status has only eight bits, so the number is folded into 20 to 219 and can never
      // look like success: 2500 gives 2500 % 200 + 20 = 120.
      if (open_now != should) return fd % 200 + 20;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SpawnTest, FillStdFdsFillsOnlyClosedOnes) {
  struct Case {
    std::vector<int> closed;
  } cases[] = {{{1}}, {{0, 2}}, {{0, 1, 2}}, {{}}};
  for (const Case &c : cases) {
    // A child is used because closing standard descriptors would cut off the test's own output.
    // Code 10 + fd means not on /dev/null, 20 + fd still closed, and 30 an extra descriptor left
    // behind.
    int rc = in_child([&] {
      int probe = open("/dev/null", O_RDONLY);  // lowest free above 2 after the closes
      close(probe);
      for (int fd : c.closed) close(fd);
      kb_fill_std_fds();
      for (int fd : c.closed)
        if (!is_dev_null(fd)) return 10 + fd;
      for (int fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD) == -1) return 20 + fd;
      if (fcntl(probe, F_GETFD) != -1) return 30;  // the extra one is closed again
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.closed.size();
  }
}

// ---- Fork and call -------------------------------------------------------------------

TEST(SpawnTest, ForkCallRunsFunctionAndClosesSets) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct Arg {
    int rd, wr;
  } arg{p[0], p[1]};
  kb_fdset parent{}, child{};
  // Marks the descriptor directly in the set: word p / 64, bit p % 64, so descriptor 70 is bit 6
  // of word 1. The parent gives up the write end and the child the read end.
  parent.bits[p[1] / 64] |= uint64_t{1} << (p[1] % 64);
  child.bits[p[0] / 64] |= uint64_t{1} << (p[0] % 64);
  pid_t pid = kb_fork_call(
      [](void *a) {
        const Arg *fds = static_cast<Arg *>(a);
        // The child cannot use test assertions, so it sends back through the pipe whether its read
        // end was closed before the function ran.
        const char *msg = fcntl(fds->rd, F_GETFD) == -1 ? "closed" : "open";
        if (write(fds->wr, msg, strlen(msg)) < 0) _exit(9);
      },
      &arg, &parent, &child);
  ASSERT_GT(pid, 0);
  // If the parent still held the write end, the read loop below would not see end of file and
  // would hang.
  EXPECT_EQ(fcntl(p[1], F_GETFD), -1) << "parent's write end closed";
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = wait_status(pid);
  // The function simply returns, and the child must then end with status 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(got, "closed");
}

// ---- Names ---------------------------------------------------------------------------

TEST(SpawnTest, SignalNames) {
  // Signals without a name in the table, here 3 and 64, come back as the word Signal and the
  // number.
  struct Case {
    int sig;
    const char *name;
  } cases[] = {{1, "SIGHUP"},   {2, "SIGINT"},   {6, "SIGABRT"},  {9, "SIGKILL"},   {11, "SIGSEGV"},
               {15, "SIGTERM"}, {17, "SIGCHLD"}, {3, "Signal 3"}, {64, "Signal 64"}};
  for (const Case &c : cases) EXPECT_STREQ(kb_signal_name(c.sig), c.name) << c.sig;
  EXPECT_STREQ(kb_exception_name(5), "EXCEPTION_UNKNOWN");
  EXPECT_EQ(kb_exception_signal(), 6);
  EXPECT_EQ(kb_pid_passthrough(42), 42);
}

// ---- Users (root) ----------------------------------------------------------------------

TEST(SpawnUserRootTest, ContextsForNobodyRootAndUnknown) {
  SKIP_UNLESS_ROOT();
  // With no name the numeric id decides: -1 selects nobody and 0 selects root. Below, a given name
  // takes precedence over the id 0 passed with it.
  spawn_user_context_t *nobody = spawn_user_context_create(nullptr, -1, 0, nullptr, nullptr);
  ASSERT_NE(nobody, nullptr);
  EXPECT_STREQ(nobody->pw->pw_name, "nobody");
  // The record points into the context's own storage. A plain copy of the struct would therefore
  // refer to its source, so copies go through spawn_user_context_dup.
  EXPECT_EQ(nobody->pw, &nobody->pwbuf);
  EXPECT_EQ(nobody->ngroups, 0);
  EXPECT_EQ(nobody->gids, nullptr);

  spawn_user_context_t *root = spawn_user_context_create(nullptr, 0, 0, nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->pw->pw_name, "root");

  // Set to an unrelated error first, to show that an unknown user returns null with errno cleared.
  // That lets a caller tell it from a lookup that failed.
  errno = EIO;
  EXPECT_EQ(spawn_user_context_create("no-such-user-here", 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(spawn_user_context_create_initgroups("no-such-user-here", 0), nullptr);
  EXPECT_EQ(errno, 0);

  // Group names are looked up one by one, and an unknown one is skipped. Three names therefore
  // give two ids, with the order kept.
  const char *names[] = {"root", "no-such-group-here", "daemon"};
  spawn_user_context_t *grouped = spawn_user_context_create("nobody", 0, 3, nullptr, names);
  ASSERT_NE(grouped, nullptr);
  ASSERT_EQ(grouped->ngroups, 2);
  EXPECT_EQ(grouped->gids[0], 0u);
  EXPECT_EQ(grouped->gids[1], getgrnam("daemon")->gr_gid);
  spawn_user_context_t *copy = spawn_user_context_dup(grouped);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->pw->pw_name, "nobody");
  ASSERT_EQ(copy->ngroups, 2);
  // The copy has its own group array, so each context can be freed without touching the other.
  // Freeing null is accepted.
  EXPECT_NE(copy->gids, grouped->gids);
  EXPECT_EQ(copy->gids[1], grouped->gids[1]);

  spawn_user_context_free(copy);
  spawn_user_context_free(grouped);
  spawn_user_context_free(root);
  spawn_user_context_free(nobody);
  spawn_user_context_free(nullptr);
}

TEST(SpawnUserRootTest, ChildRunsAsNobodyWithoutRootGroups) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  // The probe writes its report as nobody, so that user needs write access to the directory.
  chmod(dir.path().c_str(), 0777);
  spawn_user_context_t *nobody = spawn_user_context_create(nullptr, -1, 0, nullptr, nullptr);
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(nobody->pw->pw_uid), gid = std::to_string(nobody->pw->pw_gid);
  EnvGuard env;
  for (const char *v : kPassedOn) env.set(v, nullptr);
  env.set("QDX_MAST", "qdx_template");
  const std::string probe = probe_copy(dir);
  Report r = spawn_report(dir, SPAWN_ENV_ONLY, nullptr, nobody, dir.path().c_str(), nullptr, 0, nullptr, probe);
  EXPECT_EQ(r.get("uid"), uid + " " + uid);
  EXPECT_EQ(r.get("gid"), gid + " " + gid);
  // Root's supplementary groups must be gone; a child that changed only its user and group ids
  // would still hold them.
  EXPECT_EQ(r.get("groups"), "");
  // USER and HOME are added for a child that runs as another user and come before QDX_MAST.
  std::vector<std::string> want = {"USER=nobody", std::string("HOME=") + nobody->pw->pw_dir, "QDX_MAST=qdx_template"};
  EXPECT_EQ(r.env, want);

  // Given groups are set in the child.
  gid_t extra[] = {getgrnam("daemon")->gr_gid};
  spawn_user_context_t *grouped = spawn_user_context_create("nobody", 0, 1, extra, nullptr);
  ASSERT_NE(grouped, nullptr);
  Report g = spawn_report(dir, SPAWN_ENV_ONLY, nullptr, grouped, dir.path().c_str(), nullptr, 0, nullptr, probe);
  EXPECT_EQ(g.get("groups"), std::to_string(extra[0]));
  spawn_user_context_free(grouped);
  spawn_user_context_free(nobody);
}

TEST(SpawnUserRootTest, EffectiveUserSwitchAndBack) {
  SKIP_UNLESS_ROOT();
  // The ids are changed in a child so that the test process itself stays root.
  int rc = in_child([] {
    spawn_user_context_t *nobody = spawn_user_context_create(nullptr, -1, 0, nullptr, nullptr);
    spawn_user_context_t *root = spawn_user_context_create(nullptr, 0, 0, nullptr, nullptr);
    if (!nobody || !root) return 10;
    if (kb_set_effective_user(nobody) != 0) return 11;
    if (geteuid() != nobody->pw->pw_uid || getegid() != nobody->pw->pw_gid) return 12;
    if (getuid() != 0) return 13;  // only the effective ids moved
    if (getgroups(0, nullptr) != 0) return 14;
    errno = 0;
    // With nobody's effective id the process may no longer change its groups, so a further switch
    // to nobody is refused with EPERM. Going back to root works because the real id is still 0.
    if (kb_set_effective_user(nobody) != -1 || errno != EPERM) return 15;
    if (kb_set_effective_user(root) != 0) return 16;
    if (geteuid() != 0 || getegid() != 0) return 17;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

namespace {

// Runs fn as root in a private mount namespace in which the given passwd and
// group texts replace /etc/passwd and /etc/group.
int with_private_users(const TempDir &dir, const std::string &passwd, const std::string &group,
                       const std::function<int()> &fn) {
  // Written before the child starts, as they are the sources of its mounts. The real account files
  // of the host are left alone.
  write_file(dir / "passwd", passwd);
  write_file(dir / "group", group);
  return in_child([&] {
    // 90 stands apart from the small codes that the callers' functions return, so a failed mount
    // can be recognised.
    if (!testsupport::enter_private_mounts({{dir / "passwd", "/etc/passwd"}, {dir / "group", "/etc/group"}})) return 90;
    return fn();
  });
}

}  // namespace

TEST(SpawnUserRootTest, UserFromPrivatePasswdWithInitgroups) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  // Longer than the 14 characters that reach USER in the child: the expected value there is
  // spawnuser20cha.
  const std::string name = "spawnuser20charsxyz1";  // 20 characters
  const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n" + name + ":x:4321:4321::/home/sp:/bin/sh\n";
  // The user's main group is 4321. Group 4400 names the user as a member, so it must be added by
  // the initgroups form, giving 4321 4400.
  const std::string group = "root:x:0:\nspmain:x:4321:\nspextra:x:4400:other," + name + "\n";
  const std::string out = dir / "report.txt";
  const std::string probe = probe_copy(dir);
  int rc = with_private_users(dir, passwd, group, [&] {
    EnvGuard env;
    for (const char *v : kPassedOn) env.set(v, nullptr);
    env.set("QDX_MAST", "qdx_template");
    spawn_user_context_t *user = spawn_user_context_create_initgroups(name.c_str(), 0);
    if (!user) return 10;
    std::vector<std::string> a = {probe, "report", out};
    char *argv[] = {a[0].data(), a[1].data(), a[2].data(), nullptr};
    pid_t pid =
        kb_spawn_as_user(SPAWN_WAIT | SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, nullptr, user, dir.path().c_str(), 1);
    // SPAWN_WAIT means the child is finished by now, so its context can go.
    spawn_user_context_free(user);
    return pid > 0 ? 0 : 11;
  });
  ASSERT_EQ(rc, 0);
  Report r = parse_report(out);
  EXPECT_EQ(r.get("uid"), "4321 4321");
  EXPECT_EQ(r.get("gid"), "4321 4321");
  EXPECT_EQ(r.get("groups"), "4321 4400");
  std::vector<std::string> want = {"USER=" + name.substr(0, 14), "HOME=/home/sp", "QDX_MAST=qdx_template"};
  EXPECT_EQ(r.env, want);
}

TEST(SpawnUserRootTest, UserSwitchFailureWritesLineAndExits76) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  const std::string errfile = dir / "err";
  int rc = in_child([&] {
    // Opened while the child is still root and put on descriptor 2, where the failure line of the
    // spawned process will arrive.
    int errfd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (errfd < 0 || dup2(errfd, 2) < 0) return 13;
    spawn_user_context_t *nobody = spawn_user_context_create(nullptr, -1, 0, nullptr, nullptr);
    if (!nobody) return 10;
    // Without root the child cannot take another user's ids.
    if (setresuid(nobody->pw->pw_uid, nobody->pw->pw_uid, nobody->pw->pw_uid) != 0) return 11;
    // Creating the context is only an account lookup and works without root. It is the later
    // switch in the spawned child that is refused.
    spawn_user_context_t *root = spawn_user_context_create(nullptr, 0, 0, nullptr, nullptr);
    if (!root) return 12;
    std::vector<std::string> a = {kProbe, "exit", "0"};
    char *argv[] = {a[0].data(), a[1].data(), a[2].data(), nullptr};
    pid_t pid = kb_spawn_as_user(SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, nullptr, root, nullptr, 1);
    if (pid <= 0) return 14;
    int st = wait_status(pid);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 76) return 15;
    // With the status pipe the parent learns of it at once.
    if (kb_spawn_as_user(SPAWN_STATUS_PIPE | SPAWN_ENV_ONLY, argv, nullptr, 0, nullptr, nullptr, root, nullptr, 1) !=
        -1)
      return 16;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string text = "Operation not permitted";
  // The second argument is a 32-character prefix followed by the system's error text of 23, so its
  // length field is 55.
  std::regex want(
      "139545 [0-9]+ 5 1 23 [0-9]+ [0-9]+ [0-9]+ [^ ]+ [^ ]+ 32 "
      "Unable to spawn process '%s': %s 2 23 " +
      std::to_string(kProbe.size()) + " " + regex_escape(kProbe) + " 24 " + std::to_string(text.size() + 32) +
      " Failed to set the process user: " + text + "\n");
  // The whole file has to match, so the second spawn, which used the status pipe, must not have
  // added a line of its own.
  const std::string line = read_file(errfile);
  EXPECT_TRUE(std::regex_match(line, want)) << line;
}

// A program started from an installation tree: the program search finds it
// in its own directory, the saved environment reaches the child, and the
// core directory made for another user belongs to that user.
TEST(SpawnUserRootTest, CoreDirectoryBelongsToChildUser) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  // Other users must be able to pass through this directory, since the child runs the program and
  // writes its report below it as nobody.
  chmod(dir.path().c_str(), 0755);
  const std::string inst = dir / "inst";
  mkdir(inst.c_str(), 0755);
  mkdir((inst + "/bin").c_str(), 0755);
  const std::string probe = inst + "/bin/spawn_probe";
  write_file(probe, read_file(kProbe), 0755);
  mkdir((dir / "out").c_str(), 0777);
  // The mode given to mkdir is reduced by the umask, so it is set again explicitly to let nobody
  // create the report.
  chmod((dir / "out").c_str(), 0777);
  const std::string out = dir / "out/report.txt";
  // The copied probe does the spawning itself, so the search and the core directory start from its
  // own location in inst. The variable set in front of the command is there to turn up in the
  // saved environment.
  auto res = testsupport::run_shell("SPAWN_SAVED=yes " + probe + " spawn 11 nobody " + out);
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "spawned 1 status -1\n");
  Report r = parse_report(out);
  char real[4096];
  // The child reports resolved paths, so the expected ones are built from the resolved
  // installation directory.
  ASSERT_NE(realpath(inst.c_str(), real), nullptr);
  const std::string core = std::string(real) + "/cores/spawn_probe";
  EXPECT_EQ(r.get("cwd"), core);
  EXPECT_EQ(r.args.at(0), std::string(real) + "/bin/spawn_probe");
  struct stat st;
  ASSERT_EQ(stat(core.c_str(), &st), 0);
  // The directory is made by a process running as root, so its owner shows whether it was handed
  // over to the child's user.
  EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
  bool saw_saved = false;
  for (const auto &e : r.env) saw_saved |= e == "SPAWN_SAVED=yes";
  EXPECT_TRUE(saw_saved);
}
