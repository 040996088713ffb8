// Roots and standard directories, path splitting, directory trees (make,
// remove, copy) and the UTF-8 path calls.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kbdirs.h"
#include "kbvallist.h"
#include "msgrec.h"
#include "testsupport.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using testsupport::exists;
using testsupport::mode_of;

std::string link_text(const std::string &path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Makes a chain of `depth` directories named "d" under dir with openat, so
// that the tree may be deeper than a path can name, and leaves a file "leaf"
// at the bottom.
void make_deep_tree(const std::string &dir, int depth) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << i;
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaf, 0);
  ASSERT_EQ(write(leaf, "bottom", 6), 6);
  close(leaf);
  close(fd);
}

// Walks down `depth` "d" directories and reads "leaf"; "" when the chain is
// broken.
std::string read_deep_leaf(const std::string &dir, int depth) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    close(fd);
    fd = next;
  }
  if (fd < 0) return "";
  const int leaf = openat(fd, "leaf", O_RDONLY);
  close(fd);
  if (leaf < 0) return "";
  char buf[16];
  const ssize_t n = read(leaf, buf, sizeof buf);
  close(leaf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Runs body in a forked child as an unprivileged user (when the test runs as
// root) and returns its exit status.
template <typename Body>
int run_unprivileged(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

// A record code in the SYSTEM area for errno err (the message module fills in
// the area's default severity).
bool is_system_code(int code, int err) { return code / 10000 == 1 && code % 1000 == err; }

}  // namespace

TEST(DirsPathTest, JoinSplitAndStrip) {
  struct {
    const char *dir, *name, *want;
  } joins[] = {
      {"/a/", "b", "/a/b"}, {"/a", "b", "/a/b"}, {nullptr, "b", "./b"}, {"/a", nullptr, "/a/"}, {"", "b", "/b"}};
  for (auto &c : joins) {
    char *got = path_join(c.dir, c.name);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want) << (c.dir ? c.dir : "NULL");
    free(got);
  }
  EXPECT_EQ(path_join(nullptr, nullptr), nullptr);
  char *win = path_join_sep("C:\\x", "y", '\\');
  EXPECT_STREQ(win, "C:\\x\\y");
  free(win);

  struct {
    const char *path, *base, *dir;
  } splits[] = {{"/a/b/", "b", "/a"}, {"abc", "abc", "."}, {"/", "", "/"},    {"/a/b", "b", "/a"},
                {"/a", "a", "/"},     {"///", "", "/"},    {"a//b", "b", "a"}};
  for (auto &c : splits) {
    char buf[64];
    ASSERT_EQ(path_basename(c.path, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.base) << c.path;
    ASSERT_EQ(path_dirname(c.path, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.dir) << c.path;
  }
  char buf[8];
  ASSERT_EQ(path_dirname_sep("\\x", buf, sizeof buf, '\\', "ROOT"), 0);
  EXPECT_STREQ(buf, "\\");
  ASSERT_EQ(path_dirname_sep("\\\\", buf, sizeof buf, '\\', "ROOT"), 0);
  EXPECT_STREQ(buf, "ROOT");
  // Results are bounded by the caller's size.
  ASSERT_EQ(path_basename("/dir/abcdefghij", buf, sizeof buf), 0);
  EXPECT_LT(strlen(buf), sizeof buf);

  errno = 0;
  EXPECT_EQ(path_basename(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(path_dirname("/a", nullptr, 10), -1);
  static char big[KB_PATH_MAX + 1];
  errno = 0;
  EXPECT_EQ(path_basename("/a", big, sizeof big), -1);
  EXPECT_NE(errno, 0);

  char text[] = "name///";
  EXPECT_EQ(strip_trailing(text, '/'), 3);
  EXPECT_STREQ(text, "name");
  char empty[] = "";
  EXPECT_EQ(strip_trailing(empty, '/'), 0);
  errno = 0;
  EXPECT_EQ(strip_trailing(nullptr, '/'), 0);
  EXPECT_EQ(errno, EINVAL);
}

// The roots are process-wide and fixed by their first use, so each case runs
// in a fresh process (the threadsafe death-test style re-executes the binary).
class DirsInstallRootsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // An installation tree <tmp>/inst/bin/prog; returns the program's path.
  std::string make_install(const TempDir &tmp) {
    const std::string inst = tmp / "inst";
    mkdir(inst.c_str(), 0755);
    mkdir((inst + "/bin").c_str(), 0755);
    write_file(inst + "/bin/prog", "#!/bin/sh\n", 0755);
    return inst + "/bin/prog";
  }
};

#define CHILD_EXPECT(cond)                                         \
  do {                                                             \
    if (!(cond)) {                                                 \
      fprintf(stderr, "failed at line %d: %s\n", __LINE__, #cond); \
      _exit(1);                                                    \
    }                                                              \
  } while (0)

TEST_F(DirsInstallRootsTest, PemoDirectoriesFollowTheInstallationRoot) {
  EXPECT_EXIT(
      {
        TempDir tmp;
        const std::string prog = make_install(tmp);
        char real[4096];
        CHILD_EXPECT(realpath((tmp / "inst").c_str(), real) != nullptr);
        const std::string inst = real;

        CHILD_EXPECT(std::string(product_root("pemo")) == "/pemo");
        CHILD_EXPECT(bin_dir() == nullptr);  // installation root not yet known
        CHILD_EXPECT(install_root() == nullptr);

        const char *root = install_root_init(prog.c_str());
        CHILD_EXPECT(root && std::string(root) == inst);
        CHILD_EXPECT(std::string(install_argv0()) == prog);
        CHILD_EXPECT(std::string(product_root(nullptr)) == inst);
        CHILD_EXPECT(std::string(product_root("other")) == inst);  // the word is fixed
        CHILD_EXPECT(std::string(logs_dir()) == inst + "/logs");
        CHILD_EXPECT(std::string(bin_dir()) == inst + "/bin");
        CHILD_EXPECT(std::string(etc_dir()) == inst + "/etc");
        CHILD_EXPECT(std::string(sec_dir()) == inst + "/tmp/sec");
        CHILD_EXPECT(std::string(tvr_dir()) == "/opt/qdx/tvr");
        CHILD_EXPECT(logs_dir() == logs_dir());  // cached
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DirsInstallRootsTest, OtherWordsKeepTheirOwnRoot) {
  EXPECT_EXIT(
      {
        TempDir tmp;
        const std::string prog = make_install(tmp);
        CHILD_EXPECT(product_root(nullptr) == nullptr);  // the first call needs a word
        CHILD_EXPECT(std::string(product_root("qdxssltrust")) == "/qdxssltrust");
        CHILD_EXPECT(install_root_init(prog.c_str()) != nullptr);
        CHILD_EXPECT(std::string(logs_dir()) == "/qdxssltrust/logs");
        CHILD_EXPECT(std::string(cores_dir()) == "/qdxssltrust/cores");
        CHILD_EXPECT(std::string(bin_dir()) == std::string(install_root()) + "/bin");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        TempDir tmp;
        const std::string prog = make_install(tmp);
        product_root("zor");
        const char *root = install_root_init(prog.c_str());
        CHILD_EXPECT(root != nullptr);
        CHILD_EXPECT(std::string(tvr_dir()) == std::string(root) + "/tvr");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DirsTreeTest, MakeDirPath) {
  TempDir tmp;
  errno = EBADF;
  ASSERT_EQ(make_dir_path((tmp / "x/y/z").c_str(), 0755), 1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(path_is_directory((tmp / "x/y/z").c_str()), 1);
  EXPECT_EQ(make_dir_path((tmp / "x/y/z").c_str(), 0755), 1);  // already there

  write_file(tmp / "file", "f");
  errno = 0;
  EXPECT_EQ(make_dir_path((tmp / "file").c_str(), 0755), 0);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(make_dir_path((tmp / "file/sub/more").c_str(), 0755), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(make_dir_path(nullptr, 0755), 1);
  EXPECT_EQ(make_dir_path("", 0755), 1);
}

// Dangling links on the way are followed and their targets created; a
// relative target is taken against the link's own directory.
TEST(DirsTreeTest, MakeDirPathThroughLinks) {
  TempDir tmp;
  mkdir((tmp / "a").c_str(), 0755);
  ASSERT_EQ(symlink("../target", (tmp / "a/rel").c_str()), 0);
  ASSERT_EQ(make_dir_path((tmp / "a/rel/x/y").c_str(), 0755), 1);
  EXPECT_EQ(path_is_directory((tmp / "target/x/y").c_str()), 1);
  EXPECT_EQ(link_text(tmp / "a/rel"), "../target");  // the link itself stays

  ASSERT_EQ(symlink((tmp / "abs").c_str(), (tmp / "a/absl").c_str()), 0);
  ASSERT_EQ(make_dir_path((tmp / "a/absl/q").c_str(), 0755), 1);
  EXPECT_EQ(path_is_directory((tmp / "abs/q").c_str()), 1);

  // A chain of links is followed link by link.
  ASSERT_EQ(symlink("hop2", (tmp / "hop1").c_str()), 0);
  ASSERT_EQ(symlink("end", (tmp / "hop2").c_str()), 0);
  ASSERT_EQ(make_dir_path((tmp / "hop1/z").c_str(), 0755), 1);
  EXPECT_EQ(path_is_directory((tmp / "end/z").c_str()), 1);

  // A loop ends with ELOOP instead of running forever.
  ASSERT_EQ(symlink("loop2", (tmp / "loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (tmp / "loop2").c_str()), 0);
  errno = 0;
  EXPECT_EQ(make_dir_path((tmp / "loop1/x").c_str(), 0755), 0);
  EXPECT_EQ(errno, ELOOP);
}

// Links inside the tree are removed themselves; what they point to is left
// alone.
TEST(DirsTreeTest, RemoveTreeNeverFollowsLinks) {
  TempDir tmp;
  const std::string outside = tmp / "outside";
  mkdir(outside.c_str(), 0755);
  write_file(outside + "/keep", "keep", 0600);
  write_file(tmp / "keepfile", "k", 0600);

  const std::string tree = tmp / "tree";
  ASSERT_EQ(make_dir_path((tree + "/a/b/c").c_str(), 0755), 1);
  write_file(tree + "/top", "t");
  write_file(tree + "/a/b/c/deep", "d");
  write_file(tree + "/a/ro", "r", 0400);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "keepfile").c_str(), (tree + "/a/b/filelink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree + "/dangling").c_str()), 0);

  EXPECT_EQ(remove_tree(tree.c_str()), nullptr);
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(read_file(outside + "/keep"), "keep");
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(tmp / "keepfile"), 0600u);

  // A top path that is a link to a directory: the link goes, the target stays.
  ASSERT_EQ(symlink(outside.c_str(), (tmp / "toplink").c_str()), 0);
  EXPECT_EQ(remove_tree((tmp / "toplink").c_str()), nullptr);
  EXPECT_FALSE(exists(tmp / "toplink"));
  EXPECT_EQ(read_file(outside + "/keep"), "keep");

  EXPECT_EQ(remove_tree((tmp / "missing").c_str()), nullptr);
  EXPECT_EQ(remove_tree((tmp / "keepfile").c_str()), nullptr);
  EXPECT_FALSE(exists(tmp / "keepfile"));

  errno = 0;
  msgrec *rec = remove_tree("");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(is_system_code(rec->code, EINVAL)) << rec->code;
  EXPECT_EQ(errno, EINVAL);
}

// What cannot be removed is reported with a SYSTEM-area record of errno; a
// path that cannot even be looked at is not taken as already gone.
TEST(DirsTreeTest, RemoveTreeReportsFailures) {
  TempDir tmp;
  chmod(tmp.path().c_str(), 0777);
  const std::string tree = tmp / "tree";
  ASSERT_EQ(make_dir_path((tree + "/sub").c_str(), 0755), 1);
  write_file(tree + "/sub/f", "f");
  write_file(tree + "/file", "x");
  chmod(tree.c_str(), 0555);  // entries of tree cannot be removed
  const std::string hidden = tmp / "hidden";
  mkdir(hidden.c_str(), 0755);
  write_file(hidden + "/x", "x");
  chmod(hidden.c_str(), 0);  // nothing inside can be looked at

  const int status = run_unprivileged([&] {
    msgrec *rec = remove_tree(tree.c_str());
    if (!rec || !is_system_code(rec->code, ENOTEMPTY) || errno != ENOTEMPTY) return 1;
    if (!rec->text || !strstr(rec->text, "can't remove directory")) return 2;
    rec = remove_tree((tree + "/file").c_str());
    if (!rec || !is_system_code(rec->code, EACCES) || !strstr(rec->text, "can't remove file")) return 3;
    rec = remove_tree((hidden + "/x").c_str());
    if (!rec || !is_system_code(rec->code, EACCES)) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(tree + "/file"), "x");
  chmod(tree.c_str(), 0755);
  chmod(hidden.c_str(), 0755);
  EXPECT_EQ(read_file(hidden + "/x"), "x");
}

// Trees deeper than a path can name are removed and copied without running
// out of stack or descriptors.
TEST(DirsTreeTest, DeepTrees) {
  TempDir tmp;
  constexpr int kDepth = 2500;  // 5000 bytes of path below the top
  const std::string tree = tmp / "deep";
  mkdir(tree.c_str(), 0755);
  make_deep_tree(tree, kDepth);

  const std::string copy = tmp / "copy";
  EXPECT_EQ(kb_copy_dir(tree.c_str(), copy.c_str()), 0);
  EXPECT_EQ(read_deep_leaf(copy, kDepth), "bottom");

  EXPECT_EQ(remove_tree(tree.c_str()), nullptr);
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(remove_tree(copy.c_str()), nullptr);
  EXPECT_FALSE(exists(copy));
}

TEST(DirsCopyTest, CopyFile) {
  TempDir tmp;
  std::string data;
  for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + i % 26);
  const std::string src = tmp / "src", dst = tmp / "dst";
  write_file(src, data);
  write_file(dst, std::string(30000, 'x'));
  ASSERT_EQ(kb_copy_file(src.c_str(), dst.c_str(), 0), 0);
  EXPECT_EQ(read_file(dst), data);  // the longer old content is gone

  write_file(dst, "old");
  errno = 0;
  EXPECT_EQ(kb_copy_file(src.c_str(), dst.c_str(), 1), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dst), "old");
  EXPECT_EQ(kb_copy_file(src.c_str(), (tmp / "fresh").c_str(), 1), 0);
  EXPECT_EQ(read_file(tmp / "fresh"), data);

  // The same file under another name is refused, not emptied.
  ASSERT_EQ(link(src.c_str(), (tmp / "hard").c_str()), 0);
  ASSERT_EQ(symlink(src.c_str(), (tmp / "soft").c_str()), 0);
  for (const auto &[other, err] : {std::pair{"hard", EMLINK}, std::pair{"soft", ELOOP}}) {
    errno = 0;
    EXPECT_EQ(kb_copy_file(src.c_str(), (tmp / other).c_str(), 0), -1) << other;
    EXPECT_EQ(errno, err) << other;
    EXPECT_EQ(read_file(src), data);
  }
  ASSERT_EQ(unlink((tmp / "hard").c_str()), 0);
  EXPECT_EQ(kb_copy_file(src.c_str(), src.c_str(), 0), 0);
  EXPECT_EQ(read_file(src), data);

  errno = 0;
  EXPECT_EQ(kb_copy_file((tmp / "missing").c_str(), dst.c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kb_copy_file(nullptr, dst.c_str(), 0), -1);
}

// A link or FIFO planted at the destination is refused at once: nothing is
// written through it or created at its target. A new destination appears
// whole, with no temporary name left.
TEST(DirsCopyTest, CopyFileRefusesLinksAndFifosAtTheDestination) {
  struct Case {
    const char *name;
    int err;
  };
  for (const Case c :
       {Case{"symlink", ELOOP}, Case{"dangling", ELOOP}, Case{"hard link", EMLINK}, Case{"fifo", ENXIO}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst", target = tmp / "target", absent = tmp / "absent";
    write_file(src, "new\n");
    write_file(target, "keep\n");
    const std::string kind = c.name;
    int planted = 0;
    if (kind == "symlink") planted = symlink(target.c_str(), dst.c_str());
    if (kind == "dangling") planted = symlink(absent.c_str(), dst.c_str());
    if (kind == "hard link") planted = link(target.c_str(), dst.c_str());
    if (kind == "fifo") planted = mkfifo(dst.c_str(), 0600);
    ASSERT_EQ(planted, 0);
    const int status = testsupport::run_in_child([&] {
      alarm(60);  // a blocked open ends the child instead of the test run
      errno = 0;
      return kb_copy_file(src.c_str(), dst.c_str(), 0) == -1 && errno == c.err ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_FALSE(exists(absent));
  }
  TempDir tmp;
  write_file(tmp / "src", "data\n");
  for (int no_overwrite : {0, 1}) {
    const std::string dst = tmp / ("new" + std::to_string(no_overwrite));
    ASSERT_EQ(kb_copy_file((tmp / "src").c_str(), dst.c_str(), no_overwrite), 0);
    EXPECT_EQ(read_file(dst), "data\n");
  }
  int entries = 0;
  DIR *d = opendir(tmp.path().c_str());
  while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 3);
  struct stat st;
  ASSERT_EQ(stat((tmp / "new1").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

// A new destination that cannot be written whole (a full disk: a file-size
// limit in a child) is not left half-written, and no temporary name is left
// beside it.
TEST(DirsCopyTest, NewDestinationThatCannotBeWrittenLeavesNothing) {
  TempDir tmp;
  const std::string src = tmp / "src", out = tmp / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const std::string data(100000, 'd');
  write_file(src, data);
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "kb_copy_file" : "vallist_write_file");
    const std::string dst = out + "/dst";
    const int status = testsupport::run_in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit rl = {4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
      if (copy) return kb_copy_file(src.c_str(), dst.c_str(), 0) == -1 && errno == EFBIG ? 0 : 1;
      vallist_t *values = vallist_new(data.c_str());
      const bool failed = vallist_write_file(values, dst.c_str()) != nullptr;
      vallist_free(values);
      return failed ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    int entries = 0;
    DIR *d = opendir(out.c_str());
    while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0);
  }
}

// In a directory where others may create files (sticky and writable by
// all, like /tmp), a file that belongs neither to the caller nor to the
// directory's owner was planted there: a copy or a value-list file is not
// written into it. Elsewhere, or owned by the caller or the directory's
// owner, an existing file is written in place.
TEST(DirsCopyRootTest, ExistingDestinationPlantedInASharedDirectoryIsRefused) {
  SKIP_UNLESS_ROOT();
  constexpr uid_t kOther = 65534, kDirOwner = 65533;
  struct Case {
    const char *name;
    mode_t dir_mode;
    uid_t dir_owner, file_owner;
    bool refused;
  };
  const Case cases[] = {
      {"another user's file in a sticky shared directory", 01777, 0, kOther, true},
      {"in a sticky directory writable by its group", 01770, 0, kOther, true},
      {"the caller's own file there", 01777, kDirOwner, 0, false},
      {"the directory owner's file there", 01777, kDirOwner, kDirOwner, false},
      {"another user's file in a directory without the sticky bit", 0777, 0, kOther, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string shared = tmp / "shared", src = tmp / "src";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.dir_mode), 0);
    write_file(src, "secret\n");
    const std::string copied = shared + "/copied", listed = shared + "/listed";
    for (const std::string &f : {copied, listed}) {
      write_file(f, "planted\n");
      ASSERT_EQ(chown(f.c_str(), c.file_owner, c.file_owner), 0);
      ASSERT_EQ(chmod(f.c_str(), 0666), 0);
    }
    errno = 0;
    const int rc = kb_copy_file(src.c_str(), copied.c_str(), 0);
    vallist_t *values = vallist_new("secret");
    msgrec *rec = vallist_write_file(values, listed.c_str());
    vallist_free(values);
    if (c.refused) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(read_file(copied), "planted\n");
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->message.msgid, 157516);
      EXPECT_EQ(read_file(listed), "planted\n");
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(read_file(copied), "secret\n");
      EXPECT_EQ(rec, nullptr);
      EXPECT_EQ(read_file(listed), "secret\n");
    }
  }
}

TEST(DirsCopyTest, CopyDirKeepsModesAndLinks) {
  TempDir tmp;
  const std::string outside = tmp / "outside";
  mkdir(outside.c_str(), 0755);
  write_file(outside + "/o", "o");

  const std::string src = tmp / "src";
  mkdir(src.c_str(), 0750);
  write_file(src + "/plain", "plain", 0640);
  write_file(src + "/tool", "#!/bin/sh\n", 0755);
  mkdir((src + "/sub").c_str(), 0711);
  write_file(src + "/sub/inner", "inner", 0600);
  mkdir((src + "/ro").c_str(), 0755);
  write_file(src + "/ro/kept", "kept", 0644);
  chmod((src + "/ro").c_str(), 0555);  // filled before it is made read-only
  ASSERT_EQ(symlink("plain", (src + "/rel").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (src + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (src + "/out").c_str()), 0);

  const std::string dst = tmp / "dst";
  ASSERT_EQ(kb_copy_dir(src.c_str(), dst.c_str()), 0);
  struct {
    const char *name;
    mode_t mode;
  } modes[] = {{"", 0750},           {"/plain", 0640}, {"/tool", 0755},   {"/sub", 0711},
               {"/sub/inner", 0600}, {"/ro", 0555},    {"/ro/kept", 0644}};
  for (auto &m : modes) EXPECT_EQ(mode_of(dst + m.name), m.mode) << m.name;
  EXPECT_EQ(read_file(dst + "/sub/inner"), "inner");
  EXPECT_EQ(read_file(dst + "/ro/kept"), "kept");
  EXPECT_EQ(link_text(dst + "/rel"), "plain");
  EXPECT_EQ(link_text(dst + "/dangling"), "nowhere");
  EXPECT_EQ(link_text(dst + "/out"), outside);  // copied as a link, not followed

  // The destination must not exist yet; the source must.
  EXPECT_EQ(kb_copy_dir(src.c_str(), dst.c_str()), -1);
  EXPECT_EQ(kb_copy_dir((tmp / "missing").c_str(), (tmp / "d2").c_str()), -1);
  EXPECT_FALSE(exists(tmp / "d2"));

  chmod((src + "/ro").c_str(), 0755);
  chmod((dst + "/ro").c_str(), 0755);
}

// A FIFO inside the tree is reported and skipped; the copy neither blocks on
// it nor stops.
TEST(DirsCopyTest, CopyDirSkipsSpecialFiles) {
  TempDir tmp;
  const std::string src = tmp / "src";
  mkdir(src.c_str(), 0755);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
  write_file(src + "/after", "a");
  EXPECT_EQ(kb_copy_dir(src.c_str(), (tmp / "dst").c_str()), -1);
  EXPECT_EQ(read_file(tmp / "dst/after"), "a");
  EXPECT_FALSE(exists(tmp / "dst/fifo"));
}

// Names travel in MBTS form: a raw byte above 0x7F read from a directory comes
// back as U+F800 + byte, and that name reaches the same file again.
TEST(DirsPathCallTest, MbtsNamesRoundTrip) {
  TempDir tmp;
  const std::string raw = tmp / "caf\xe9";
  write_file(raw, "x");
  DIR *d = kb_opendir(tmp.path().c_str());
  ASSERT_NE(d, nullptr);
  struct dirent entry, *e;
  std::string found;
  while ((e = kb_readdir(d, &entry)) != nullptr)
    if (strncmp(e->d_name, "caf", 3) == 0) found = e->d_name;
  closedir(d);
  EXPECT_EQ(found, "caf\xef\xa3\xa9");

  const std::string mbts = tmp / found;
  EXPECT_EQ(kb_access(mbts.c_str(), F_OK), 0);
  ASSERT_EQ(kb_symlink(mbts.c_str(), (tmp / "ln\xef\xa3\xa9").c_str()), 0);
  EXPECT_EQ(link_text(tmp / "ln\xe9"), raw);
  char buf[4096];
  const ssize_t n = kb_readlink((tmp / "ln\xef\xa3\xa9").c_str(), buf, sizeof buf);
  EXPECT_EQ(n, static_cast<ssize_t>(mbts.size()));
  EXPECT_EQ(std::string(buf), mbts);
  char small[8];
  EXPECT_EQ(kb_readlink((tmp / "ln\xe9").c_str(), small, sizeof small), -1);
  EXPECT_STREQ(small, "");

  ASSERT_EQ(kb_rename(mbts.c_str(), (tmp / "plain").c_str()), 0);
  EXPECT_TRUE(exists(tmp / "plain"));
  EXPECT_FALSE(exists(raw));
  errno = 0;
  EXPECT_EQ(kb_rename((tmp / "gone").c_str(), (tmp / "x").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);

  const std::string sub = tmp / "d\xef\xa3\xa9";
  ASSERT_EQ(kb_mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(dir_is_empty(sub.c_str()), 1);
  EXPECT_EQ(dir_is_empty(tmp.path().c_str()), 0);
  EXPECT_EQ(dir_is_empty((tmp / "nodir").c_str()), 0);
  EXPECT_EQ(path_is_directory(sub.c_str()), 1);
  EXPECT_EQ(path_is_directory((tmp / "plain").c_str()), 0);

  char cwd_before[4096];
  ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
  ASSERT_EQ(kb_chdir(sub.c_str()), 0);
  char *cwd = kb_getcwd(nullptr, 4096);
  ASSERT_NE(cwd, nullptr);
  char real[4096];
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(std::string(cwd), std::string(real) + "/d\xef\xa3\xa9");
  free(cwd);
  ASSERT_EQ(chdir(cwd_before), 0);
  EXPECT_EQ(kb_rmdir(sub.c_str()), 0);
}

TEST(DirsPathCallTest, LocalAndUtf8Texts) {
  errno = EPIPE;
  EXPECT_STREQ(kb_path_to_local("/plain/ascii"), "/plain/ascii");
  EXPECT_STREQ(kb_path_to_local("/x\xef\xa3\xa9"), "/x\xe9");  // MBTS back to the raw byte
  EXPECT_EQ(errno, EPIPE);
  EXPECT_STREQ(kb_to_utf8_text("abc", 2), "ab");
  EXPECT_STREQ(kb_to_utf8_text("", 0), "");
}
