// Run files under /qdx/run, each test in a child that has a temporary
// directory bind-mounted over /qdx in a private mount namespace; the test
// process looks at the results in the temporary directory itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "kbstartup.h"
#include "kbtsd.h"
#include "runfile.h"
#include "testsupport.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Runs body as program `prog` with `qdx` mounted over /qdx; the body's
// result and output (100 or more: the set-up failed).
testsupport::RunResult in_qdx(const TempDir &qdx, const char *prog, const std::function<int()> &body) {
  if (mkdir("/qdx", 0755) != 0 && errno != EEXIST) return {100, "", "cannot make /qdx"};
  return testsupport::capture_child([&] {
    if (!testsupport::enter_private_mounts({{qdx.path(), "/qdx"}})) return 101;
    kb_set_progname(prog);
    return body();
  });
}

std::set<std::string> names(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

size_t count_lines(const std::string &text, const std::string &line) {
  size_t n = 0, pos = 0;
  while ((pos = text.find(line + "\n", pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') ++n;
    pos += line.size() + 1;
  }
  return n;
}

TEST(RunfileRootTest, CreateWritesPrerequisitesAndJoinsDependantsOnce) {
  SKIP_UNLESS_ROOT();
  TempDir qdx;
  ASSERT_EQ(0, mkdir((qdx / "run").c_str(), 0755));
  write_file(qdx / "run/c.50", "x\n");
  write_file(qdx / "run/c2.7", "y\n");  // not a run file of c
  write_file(qdx / "run/d.8", "p\n");   // lists p already
  const testsupport::RunResult r = in_qdx(qdx, "p", [] {
    if (runfile_create("a b", "c d") != 0) return 1;
    if (runfile_create("a b", "c d") != 0) return 2;
    const std::string pid = std::to_string(getpid());
    return write(1, pid.data(), pid.size()) > 0 ? 0 : 3;
  });
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("a\nb\n", read_file(qdx / ("run/p." + r.out)));
  EXPECT_EQ("x\np\n", read_file(qdx / "run/c.50"));
  EXPECT_EQ("y\n", read_file(qdx / "run/c2.7"));
  EXPECT_EQ("p\n", read_file(qdx / "run/d.8"));
  EXPECT_EQ("skip: *\n", read_file(qdx / "run/.qdx"));
}

TEST(RunfileRootTest, MissingRunDirectoryAndMarkerAreMade) {
  SKIP_UNLESS_ROOT();
  TempDir qdx;
  const testsupport::RunResult r = in_qdx(qdx, "solo", [] {
    umask(022);
    return runfile_create(nullptr, nullptr) == 0 ? 0 : 1;
  });
  ASSERT_EQ(0, r.status) << r.err;
  struct stat sb;
  ASSERT_EQ(0, stat((qdx / "run").c_str(), &sb));
  EXPECT_EQ(0755u, sb.st_mode & 07777);
  EXPECT_EQ("skip: *\n", read_file(qdx / "run/.qdx"));
  const std::set<std::string> got = names(qdx / "run");
  EXPECT_EQ(2u, got.size());
  EXPECT_EQ(1, std::count_if(got.begin(), got.end(), [](const std::string &n) { return n.rfind("solo.", 0) == 0; }));
}

TEST(RunfileRootTest, LeftoverIsEmptiedAndLinksAreNotFollowed) {
  SKIP_UNLESS_ROOT();
  TempDir qdx, outside;
  ASSERT_EQ(0, mkdir((qdx / "run").c_str(), 0755));
  write_file(qdx / "run/.qdx", "mine\n");
  write_file(outside / "target", "keep\n");
  ASSERT_EQ(0, symlink((outside / "target").c_str(), (qdx / "run/c.5").c_str()));
  // The child plants its own leftover (a reused pid) and, for a second
  // program name, a link where its run file goes.
  const testsupport::RunResult r = in_qdx(qdx, "p", [&] {
    const std::string own = "/qdx/run/p." + std::to_string(getpid());
    write_file(own, "stale\nlines\n");
    if (runfile_create("a", "c") != 0) return 1;
    if (read_file(own) != "a\n") return 2;
    kb_set_progname("q");
    const std::string link = "/qdx/run/q." + std::to_string(getpid());
    if (symlink((outside / "target").c_str(), link.c_str()) != 0) return 3;
    kb_set_debug_level(1);
    return runfile_create("a", nullptr) == -1 ? 0 : 4;
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Failed to create run file: ")) << r.err;
  EXPECT_EQ("keep\n", read_file(outside / "target"));
  EXPECT_EQ("mine\n", read_file(qdx / "run/.qdx"));  // an existing marker is left alone
}

// A FIFO or a hard link at the process's own run file or at a dependant's:
// refused at once, and nothing is written through the link.
TEST(RunfileRootTest, FifosAndHardLinksAreRefusedAtOnce) {
  SKIP_UNLESS_ROOT();
  enum Plant { kFifo, kHardLink };
  for (const Plant plant : {kFifo, kHardLink}) {
    SCOPED_TRACE(plant == kFifo ? "fifo" : "hard link");
    TempDir qdx;
    ASSERT_EQ(0, mkdir((qdx / "run").c_str(), 0755));
    // The link's other name lies outside the run directory, on the same mount.
    write_file(qdx / "target", "keep\n");
    auto make = [&](const std::string &root, const std::string &at) {
      return plant == kFifo ? mkfifo(at.c_str(), 0644) : link((root + "/target").c_str(), at.c_str());
    };
    ASSERT_EQ(0, make(qdx.path(), qdx / "run/c.5"));
    const testsupport::RunResult r = in_qdx(qdx, "p", [&] {
      alarm(60);  // a blocked open ends the child instead of the test run
      kb_set_debug_level(1);
      if (runfile_create("a", "c") != 0) return 1;  // the dependant's is skipped
      kb_set_progname("q");
      if (make("/qdx", "/qdx/run/q." + std::to_string(getpid())) != 0) return 2;
      return runfile_create("a", "c") == -1 ? 0 : 3;
    });
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Failed to add 'p' as a prerequisite in file '/qdx/run/c.5'")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Failed to create run file: ")) << r.err;
    EXPECT_EQ("keep\n", read_file(qdx / "target"));
  }
}

TEST(RunfileRootTest, StaleSweepRemovesEveryFileButDotEntriesAndDirectories) {
  SKIP_UNLESS_ROOT();
  TempDir qdx, outside;
  const std::string run = qdx / "run";
  ASSERT_EQ(0, mkdir(run.c_str(), 0755));
  ASSERT_EQ(0, mkdir((run + "/sub").c_str(), 0755));
  write_file(run + "/sub/inner.1", "");
  write_file(run + "/.qdx", "skip: *\n");
  write_file(run + "/.hidden", "");
  write_file(run + "/pemoctld.1", "");
  write_file(run + "/other.999999", "");
  write_file(run + "/noname", "");
  write_file(outside / "target", "keep\n");
  ASSERT_EQ(0, symlink((outside / "target").c_str(), (run + "/link.2").c_str()));
  ASSERT_EQ(0, symlink((outside / "missing").c_str(), (run + "/dangling.3").c_str()));
  const testsupport::RunResult r = in_qdx(qdx, "sweeper", [] {
    kb_set_debug_level(2);
    runfile_remove_stale();
    return 0;
  });
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::set<std::string>{".qdx", ".hidden", "sub"}), names(run));
  EXPECT_EQ((std::set<std::string>{"inner.1"}), names(run + "/sub"));
  EXPECT_EQ("keep\n", read_file(outside / "target"));
  EXPECT_NE(std::string::npos, r.err.find("Removing stale run file '/qdx/run/pemoctld.1'")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Unable to stat file '/qdx/run/dangling.3'")) << r.err;
}

TEST(RunfileRootTest, RemoveOwnRunFile) {
  SKIP_UNLESS_ROOT();
  TempDir qdx;
  const testsupport::RunResult r = in_qdx(qdx, "p", [] {
    kb_set_debug_level(1);
    if (runfile_remove() != 0) return 1;  // none yet: quietly 0
    if (runfile_create("a", nullptr) != 0) return 2;
    if (runfile_remove() != 0) return 3;
    return access(("/qdx/run/p." + std::to_string(getpid())).c_str(), F_OK) == 0 ? 4 : 0;
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("Failed")) << r.err;
}

TEST(RunfileRootTest, ProcessesJoiningAtOnceAddTheirNameOnce) {
  SKIP_UNLESS_ROOT();
  TempDir qdx;
  ASSERT_EQ(0, mkdir((qdx / "run").c_str(), 0755));
  write_file(qdx / "run/c.50", "x\n");
  constexpr int kProcs = 8;
  const testsupport::RunResult r = in_qdx(qdx, "p", [] {
    int gate[2];
    if (pipe(gate) != 0) return 1;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);  // all start when the gate closes
        kb_set_progname(i % 2 ? "p" : "q");
        _exit(runfile_create(nullptr, "c") == 0 ? 0 : 1);
      }
      kids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    int bad = 0;
    for (pid_t pid : kids) {
      int status = 0;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
    }
    return bad;
  });
  ASSERT_EQ(0, r.status) << r.err;
  const std::string c = read_file(qdx / "run/c.50");
  EXPECT_EQ(1u, count_lines(c, "p")) << c;
  EXPECT_EQ(1u, count_lines(c, "q")) << c;
  EXPECT_EQ(1u, count_lines(c, "x")) << c;
  EXPECT_EQ(c.size(), std::string("x\np\nq\n").size()) << c;
  EXPECT_EQ(static_cast<size_t>(kProcs + 2), names(qdx / "run").size());  // c.50, .qdx and one file each
}

}  // namespace
