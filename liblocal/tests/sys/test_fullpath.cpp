// fullpath2, fullpath and follow_path on real directory trees and links.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kbfullpath.h"
#include "testsupport.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// A tree under the kernel's own name of a temporary directory:
//   a/b/       real directories
//   f          regular file
//   la -> a    link to a directory
//   d/x -> y   relative link, d/y regular file
class FullpathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char *real = realpath(tmp_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    free(real);
    ASSERT_EQ(mkdir(p("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    write_file(p("f"), "f");
    write_file(p("d/y"), "y");
    ASSERT_EQ(symlink("a", p("la").c_str()), 0);
    ASSERT_EQ(symlink("y", p("d/x").c_str()), 0);
    start_ = cwd();
    expect_ = start_;
  }
  void TearDown() override {
    EXPECT_EQ(cwd(), expect_) << "working directory not restored";
    if (chdir(start_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << start_;
  }
  std::string p(const std::string &rel) const { return root_ + "/" + rel; }

  // fullpath2 into a guarded buffer: nothing may be written past outsize.
  std::string resolve(const std::string &path, int flags, long outsize = FULLPATH_BUFSIZE) {
    std::vector<char> buf(static_cast<size_t>(outsize) + 16, '#');
    const char *r = fullpath2(path.c_str(), buf.data(), outsize, flags);
    for (size_t i = static_cast<size_t>(outsize); i < buf.size(); ++i)
      if (buf[i] != '#') ADD_FAILURE() << "write past outsize for " << path;
    if (r == nullptr) return "<null>";
    EXPECT_EQ(r, buf.data());
    return r;
  }

  TempDir tmp_;
  std::string root_;
  std::string start_;   // the test's own working directory, restored at the end
  std::string expect_;  // the working directory every call must leave behind
};

TEST_F(FullpathTest, AbsolutePaths) {
  struct Case {
    std::string path;
    int flags;
    std::string want;
  };
  const Case cases[] = {
      {"/", 0, "/"},
      {p("a/b/"), 0, p("a/b")},  // trailing slashes go
      {p("a/b///"), 0, p("a/b")},
      {p("f"), 0, p("f")},
      {p("a/./b"), 0, p("a/b")},  // "." folded by the kernel
      {p("a//b"), 0, p("a/b")},   // empty component
      {p("a/b/../b"), 0, p("a/b")},
      {p("la/b"), 0, p("a/b")},  // linked ancestor
      {p("la"), 0, p("la")},     // linked leaf keeps its name
      {p("la"), FULLPATH_FOLLOW_LINKS, p("a")},
      {p("la/../f"), 0, p("f")},  // ".." after a link is the kernel's
      {p("d/x"), 0, p("d/x")},
      {p("d/x"), FULLPATH_FOLLOW_LINKS, p("d/y")},  // relative target beside the link
      {p("la/../d/x"), FULLPATH_FOLLOW_LINKS, p("d/y")},
      {p("a"), FULLPATH_DIR_SLASH, p("a/")},
      {p("a/b/"), FULLPATH_DIR_SLASH, p("a/b/")},
      {p("la"), FULLPATH_DIR_SLASH | FULLPATH_FOLLOW_LINKS, p("a/")},
      {p("f"), FULLPATH_DIR_SLASH, p("f")},
      {"/", FULLPATH_DIR_SLASH, "/"},
      {"//", FULLPATH_DIR_SLASH, "/"},
  };
  for (const Case &c : cases) EXPECT_EQ(resolve(c.path, c.flags), c.want) << c.path << " flags " << c.flags;
}

// The fast path returns the path as given once its ancestors check out; the
// first component is not examined, so "/." and "/.." survive there.
TEST_F(FullpathTest, FastPathKeepsTheFirstComponent) {
  EXPECT_EQ(resolve("/./tmp", 0), "/./tmp");
  EXPECT_EQ(resolve("/../tmp", 0), "/../tmp");
  // A linked root entry (merged /usr systems) keeps its name unless followed.
  struct stat st;
  if (lstat("/bin", &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = realpath("/bin", nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(resolve("/bin", 0), "/bin");
    EXPECT_EQ(resolve("/bin", FULLPATH_FOLLOW_LINKS), real);
    EXPECT_EQ(resolve("/bin", FULLPATH_DIR_SLASH), "/bin");  // through fullpath, leaf under "/"
    free(real);
  }
}

TEST_F(FullpathTest, RelativePaths) {
  ASSERT_EQ(chdir(root_.c_str()), 0);
  expect_ = root_;
  struct Case {
    std::string path;
    int flags;
    std::string want;
  };
  const Case cases[] = {
      {"f", 0, p("f")},  // leaf in the current directory: no directory change
      {"./f", 0, p("f")},
      {"a/b", 0, p("a/b")},
      {"a/../f", 0, p("f")},
      {"la/b/..", 0, p("a")},
      {".", 0, root_},
      {"..", 0, root_.substr(0, root_.rfind('/')).empty() ? "/" : root_.substr(0, root_.rfind('/'))},
      {"d/x", FULLPATH_FOLLOW_LINKS, p("d/y")},
  };
  for (const Case &c : cases) EXPECT_EQ(resolve(c.path, c.flags), c.want) << c.path;

  // A link in the current directory with a relative target and no "/" at all.
  ASSERT_EQ(symlink("f", p("lf").c_str()), 0);
  EXPECT_EQ(resolve("lf", FULLPATH_FOLLOW_LINKS), p("f"));
  EXPECT_EQ(resolve("lf", 0), p("lf"));
}

TEST_F(FullpathTest, NonAsciiComponents) {
  // MBTS escapes stand for single local bytes in every locale, so the names
  // the kernel reports come back in the same form.
  const std::string name = "\xEF\xA3\xA9t\xEF\xA3\xA9";
  ASSERT_EQ(mkdir(p("\xE9t\xE9").c_str(), 0755), 0);
  write_file(p("\xE9t\xE9/g"), "g");
  EXPECT_EQ(resolve(p(name + "/g"), 0), p(name + "/g"));
  EXPECT_EQ(resolve(p(name + "/../" + name + "/g"), 0), p(name + "/g"));
  EXPECT_EQ(resolve(p(name), FULLPATH_DIR_SLASH), p(name + "/"));
}

TEST_F(FullpathTest, Failures) {
  struct Case {
    std::string path;
    int flags;
    int err;
  };
  ASSERT_EQ(symlink("nowhere", p("dangling").c_str()), 0);
  const Case cases[] = {
      {p("missing"), 0, ENOENT},
      {p("missing/x"), 0, ENOENT},
      {"missing", 0, ENOENT},
      {p("f/x"), 0, ENOTDIR},
      {p("dangling"), FULLPATH_FOLLOW_LINKS, ENOENT},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(resolve(c.path, c.flags), "<null>") << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  // Without following, a dangling link is a name like any other.
  EXPECT_EQ(resolve(p("dangling"), 0), p("dangling"));

  // Results that do not fit fail on either road, never cut.
  const long fits = static_cast<long>(p("a/b").size()) + 1;
  EXPECT_EQ(resolve(p("a/b"), 0, fits), p("a/b"));
  EXPECT_EQ(resolve(p("a/b"), 0, fits - 1), "<null>");
  EXPECT_EQ(resolve(p("a/./b"), 0, fits), p("a/b"));
  EXPECT_EQ(resolve(p("a//b"), 0, fits), p("a/b"));
  EXPECT_EQ(resolve(p("a/./b"), 0, fits - 1), "<null>");
  EXPECT_EQ(resolve(p("a/b"), FULLPATH_DIR_SLASH, fits), "<null>");
  EXPECT_EQ(resolve(p("a/b"), FULLPATH_DIR_SLASH, fits + 1), p("a/b/"));
  EXPECT_EQ(resolve(p("d/x"), FULLPATH_FOLLOW_LINKS, static_cast<long>(p("d/y").size())), "<null>");
}

// A chain of n links ending at a regular file: link0 -> link1 -> ... -> file.
std::string make_chain(const std::string &dir, int n) {
  write_file(dir + "/file", "end");
  std::string next = "file";
  for (int i = n - 1; i >= 0; --i) {
    const std::string name = "link" + std::to_string(i);
    // Alternate absolute and relative targets.
    const std::string target = (i % 2) ? dir + "/" + next : next;
    if (symlink(target.c_str(), (dir + "/" + name).c_str()) != 0) return "";
    next = name;
  }
  return dir + "/" + next;
}

TEST(FollowPathTest, ChainsUpToTwentyHops) {
  for (int n : {1, 19}) {
    TempDir dir;
    const std::string head = make_chain(dir.path(), n);
    ASSERT_FALSE(head.empty());
    char buf[FULLPATH_BUFSIZE];
    snprintf(buf, sizeof buf, "%s", head.c_str());
    ASSERT_EQ(follow_path(buf, sizeof buf), 1) << n << " links: " << strerror(errno);
    EXPECT_EQ(std::string(buf), dir / "file") << n << " links";

    // fullpath2 follows the same chain.
    char out[FULLPATH_BUFSIZE];
    char *real = realpath((dir / "file").c_str(), nullptr);
    ASSERT_NE(fullpath2(head.c_str(), out, sizeof out, FULLPATH_FOLLOW_LINKS), nullptr);
    EXPECT_STREQ(out, real);
    free(real);
  }
  TempDir dir;
  const std::string head = make_chain(dir.path(), 20);
  char buf[FULLPATH_BUFSIZE];
  snprintf(buf, sizeof buf, "%s", head.c_str());
  errno = 0;
  EXPECT_EQ(follow_path(buf, sizeof buf), 0);
  EXPECT_EQ(errno, ELOOP);
  char out[FULLPATH_BUFSIZE];
  errno = 0;
  EXPECT_EQ(fullpath2(head.c_str(), out, sizeof out, FULLPATH_FOLLOW_LINKS), nullptr);
  EXPECT_EQ(errno, ELOOP);
}

TEST(FollowPathTest, LoopsDanglingLinksAndLongTargets) {
  TempDir dir;
  ASSERT_EQ(symlink("b", (dir / "a").c_str()), 0);
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "b").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  write_file(dir / "plain", "p");
  const std::string long_target(200, 'x');
  ASSERT_EQ(symlink(long_target.c_str(), (dir / "long").c_str()), 0);

  struct Case {
    std::string path;
    int size;
    int result;
    int err;
  };
  const Case cases[] = {
      {dir / "a", FULLPATH_BUFSIZE, 0, ELOOP},
      {dir / "dangling", FULLPATH_BUFSIZE, 0, ENOENT},
      {dir / "missing", FULLPATH_BUFSIZE, 0, ENOENT},
      {dir / "plain", FULLPATH_BUFSIZE, 1, 0},
      // The target replaces the link's name and must fit with its NUL.
      {dir / "long", static_cast<int>(dir.path().size() + 1 + long_target.size()), 0, ENAMETOOLONG},
      {dir / "long", static_cast<int>(dir.path().size() + 2 + long_target.size()), 0, ENOENT},
  };
  for (const Case &c : cases) {
    std::vector<char> buf(static_cast<size_t>(c.size) + 16, '#');
    snprintf(buf.data(), static_cast<size_t>(c.size), "%s", c.path.c_str());
    errno = 0;
    EXPECT_EQ(follow_path(buf.data(), c.size), c.result) << c.path << " size " << c.size;
    if (c.result == 0) {
      EXPECT_EQ(errno, c.err) << c.path;
    }
    for (size_t i = static_cast<size_t>(c.size); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "overflow";
  }
}

TEST(FullpathStaticTest, UsesTheProcessBuffer) {
  TempDir dir;
  char *real = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string sub = std::string(real) + "/./";
  free(real);
  char *first = fullpath_static("/");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "/");
  char *second = fullpath_static(sub.c_str());
  EXPECT_EQ(second, first);
  EXPECT_EQ(std::string(second) + "/./", sub);
  EXPECT_EQ(fullpath_static((dir / "missing").c_str()), nullptr);
}

}  // namespace
