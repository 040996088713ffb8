// Core directories: preparing them (links, dated names, the directive file),
// entering them, and the scans that report new core files.
#include "kbcores.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kbvallist.h"
#include "testsupport.h"

namespace {

using testsupport::exists;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The dated name a core file at `path` is moved to.
std::string dated_name(const std::string &path, const std::string &program) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st));
  struct tm tm;
  localtime_r(&st.st_ctime, &tm);
  char buf[300];
  snprintf(buf, sizeof buf, "%s.%02d.%02d.%02d", program.c_str(), tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
  return buf;
}

// A child's return value is its exit status (128 + the signal that ended it).
const auto in_child = testsupport::run_in_child;

TEST(CoresTest, PrepareMakesDirectoriesAndDirective) {
  TempDir tmp;
  const std::string cores = tmp / "a/b/cores";
  // Only the base name of a program path counts.
  ASSERT_EQ(1, core_dir_prepare(cores.c_str(), "/opt/x/bin/prog"));
  for (const std::string &dir : {tmp / "a", tmp / "a/b", cores, cores + "/prog"}) EXPECT_EQ(0700u, mode_of(dir)) << dir;
  EXPECT_FALSE(exists(cores + "/opt"));
  EXPECT_EQ("skip: *\n", read_file(cores + "/prog/.qdx"));
  EXPECT_EQ(0644u, mode_of(cores + "/prog/.qdx"));

  // An existing directive file is never rewritten.
  write_file(cores + "/prog/.qdx", "skip: *.log\n", 0600);
  ASSERT_EQ(1, core_dir_prepare(cores.c_str(), "prog"));
  EXPECT_EQ("skip: *.log\n", read_file(cores + "/prog/.qdx"));
  EXPECT_EQ(0600u, mode_of(cores + "/prog/.qdx"));
}

TEST(CoresTest, RefusedNames) {
  TempDir tmp;
  const std::string cores = tmp / "cores";
  const struct {
    std::string program;
    int result;
  } cases[] = {
      {std::string(241, 'p'), 1},
      {std::string(242, 'p'), -1},
      {"/bin/" + std::string(241, 'q'), 1},
      {"", -1},
      {"/usr/bin/", -1},
      {".", -1},
      {"..", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(c.result, core_dir_prepare(cores.c_str(), c.program.c_str()));
  }
  EXPECT_EQ(-1, core_dir_prepare(nullptr, "prog"));
  EXPECT_EQ(-1, core_dir_prepare(cores.c_str(), nullptr));
  // A component that is no directory stops the walk.
  write_file(tmp / "plain", "x");
  EXPECT_EQ(-1, core_dir_prepare((tmp / "plain/cores").c_str(), "prog"));
}

TEST(CoresTest, EarlierCoreGetsAFreeDatedName) {
  const std::vector<std::vector<std::string>> taken = {{}, {""}, {"", ".0"}, {"", ".1"}};
  const std::vector<std::string> expected = {"", ".0", ".1", ".0"};
  for (size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir tmp;
    const std::string dir = tmp / "cores/prog";
    ASSERT_EQ(1, core_dir_prepare((tmp / "cores").c_str(), "prog"));
    write_file(dir + "/core", "new core");
    const std::string stem = dated_name(dir + "/core", "prog");
    for (const std::string &suffix : taken[i]) write_file(dir + "/" + stem + suffix, "old" + suffix);

    ASSERT_EQ(1, core_dir_prepare((tmp / "cores").c_str(), "prog"));
    EXPECT_FALSE(exists(dir + "/core"));
    EXPECT_EQ("new core", read_file(dir + "/" + stem + expected[i]));
    for (const std::string &suffix : taken[i]) EXPECT_EQ("old" + suffix, read_file(dir + "/" + stem + suffix));
  }
}

TEST(CoresTest, CoreStaysWhenEveryNameIsTaken) {
  TempDir tmp;
  const std::string dir = tmp / "cores/prog";
  ASSERT_EQ(1, core_dir_prepare((tmp / "cores").c_str(), "prog"));
  write_file(dir + "/core", "newest");
  const std::string stem = dir + "/" + dated_name(dir + "/core", "prog");
  // A dangling link counts as taken too: nothing is replaced.
  ASSERT_EQ(0, symlink("nowhere", stem.c_str()));
  for (int n = 0; n < 1000; ++n) write_file(stem + "." + std::to_string(n), "old");
  ASSERT_EQ(1, core_dir_prepare((tmp / "cores").c_str(), "prog"));
  EXPECT_EQ("newest", read_file(dir + "/core"));
  EXPECT_EQ("old", read_file(stem + ".999"));
  char target[16] = {};
  EXPECT_EQ(7, readlink(stem.c_str(), target, sizeof target - 1));
}

TEST(CoresTest, WalkFollowsSymbolicLinks) {
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "real").c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp / "elsewhere").c_str(), 0755));
  // Relative target: the missing directories are made under the target.
  ASSERT_EQ(0, symlink("real/inner", (tmp / "rel").c_str()));
  ASSERT_EQ(1, core_dir_prepare((tmp / "rel/cores").c_str(), "prog"));
  EXPECT_EQ("skip: *\n", read_file(tmp / "real/inner/cores/prog/.qdx"));

  // Absolute target, then a program directory that is itself a link whose
  // relative target climbs out with "..".
  ASSERT_EQ(0, symlink((tmp / "elsewhere").c_str(), (tmp / "abs").c_str()));
  ASSERT_EQ(0, mkdir((tmp / "elsewhere/cores").c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp / "progdir").c_str(), 0755));
  ASSERT_EQ(0, symlink("../../progdir", (tmp / "elsewhere/cores/linked").c_str()));
  write_file(tmp / "progdir/core", "core via link");
  const std::string stem = dated_name(tmp / "progdir/core", "linked");
  ASSERT_EQ(1, core_dir_prepare((tmp / "abs/cores").c_str(), "linked"));
  EXPECT_EQ("core via link", read_file(tmp / "progdir/" + stem));
  EXPECT_EQ("skip: *\n", read_file(tmp / "progdir/.qdx"));

  // A cycle of links ends the walk.
  ASSERT_EQ(0, symlink("loop2", (tmp / "loop1").c_str()));
  ASSERT_EQ(0, symlink("loop1", (tmp / "loop2").c_str()));
  EXPECT_EQ(-1, core_dir_prepare((tmp / "loop1/cores").c_str(), "prog"));
  // So does a link whose target does not fit the readlink buffer.
  ASSERT_EQ(0, symlink(std::string(300, 'l').c_str(), (tmp / "longlink").c_str()));
  EXPECT_EQ(-1, core_dir_prepare((tmp / "longlink/cores").c_str(), "prog"));
}

// A link planted in a cores directory that others may write is never
// followed: nothing is created, renamed, given away or entered through it,
// and a missing target is not made.
TEST(CoresTest, LinksPlantedInSharedDirectoriesAreRefused) {
  for (mode_t shared : {0777, 01777, 0775}) {
    SCOPED_TRACE(shared);
    TempDir tmp;
    const std::string cores = tmp / "cores";
    ASSERT_EQ(0, mkdir(cores.c_str(), 0755));
    ASSERT_EQ(0, chmod(cores.c_str(), shared));
    ASSERT_EQ(0, mkdir((tmp / "victim").c_str(), 0750));
    write_file(tmp / "victim/core", "someone's file");
    ASSERT_EQ(0, symlink((tmp / "victim").c_str(), (cores + "/prog").c_str()));
    ASSERT_EQ(0, symlink("../missing", (cores + "/other").c_str()));

    EXPECT_EQ(-1, core_dir_prepare(cores.c_str(), "prog"));
    EXPECT_EQ(-1, core_dir_prepare_owner(cores.c_str(), "prog", getuid(), getgid()));
    EXPECT_EQ(-1, core_dir_prepare(cores.c_str(), "other"));
    EXPECT_EQ(0, in_child([&] {
                char before[4096], after[4096];
                if (!getcwd(before, sizeof before)) return 1;
                if (kb_setup_core_dir(cores.c_str(), "prog") != -2) return 2;
                if (!getcwd(after, sizeof after) || strcmp(before, after) != 0) return 3;
                return 0;
              }));
    EXPECT_EQ("someone's file", read_file(tmp / "victim/core"));
    EXPECT_FALSE(exists(tmp / "victim/.qdx"));
    EXPECT_EQ(0750u, mode_of(tmp / "victim"));
    EXPECT_FALSE(exists(tmp / "missing"));
  }
}

TEST(CoresTest, DirectiveIsNeverWrittenThroughALink) {
  TempDir tmp;
  const std::string dir = tmp / "cores/prog";
  ASSERT_EQ(0, mkdir((tmp / "cores").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, symlink((tmp / "victim").c_str(), (dir + "/.qdx").c_str()));
  EXPECT_EQ(1, core_dir_prepare((tmp / "cores").c_str(), "prog"));
  EXPECT_FALSE(exists(tmp / "victim"));
}

TEST(CoresTest, SetupEntersTheProgramDirectory) {
  TempDir tmp;
  const std::string cores = tmp / "cores";
  struct rlimit start;
  ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &start));
  const bool can_raise = start.rlim_max == RLIM_INFINITY;
  EXPECT_EQ(0, in_child([&] {
              struct rlimit low = {0, start.rlim_max};
              setrlimit(RLIMIT_CORE, &low);
              if (kb_setup_core_dir(cores.c_str(), "prog.EXE") != 1) return 1;
              char cwd[PATH_MAX];
              char *want = realpath((cores + "/prog").c_str(), nullptr);
              const bool same = want && getcwd(cwd, sizeof cwd) && std::string(cwd) == want;
              free(want);
              if (!same) return 2;
              struct rlimit now;
              if (can_raise && (getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != RLIM_INFINITY)) return 3;
              return 0;
            }));
  EXPECT_FALSE(exists(cores + "/prog.EXE"));
  EXPECT_TRUE(exists(cores + "/prog/.qdx"));

  // Only a final ".exe" goes; a directory that cannot be prepared gives -2.
  EXPECT_EQ(0, in_child([&] { return kb_setup_core_dir(cores.c_str(), "tool.exe.bak") == 1 ? 0 : 1; }));
  EXPECT_TRUE(exists(cores + "/tool.exe.bak"));
  write_file(tmp / "file", "");
  EXPECT_EQ(0, in_child([&] { return kb_setup_core_dir((tmp / "file").c_str(), "prog") == -2 ? 0 : 1; }));
}

TEST(CoresTest, ScansReportEachNewCoreOnce) {
  TempDir tmp;
  const std::string cores = tmp / "cores";
  ASSERT_EQ(1, core_dir_prepare(cores.c_str(), "prog"));
  ASSERT_EQ(1, core_dir_prepare(cores.c_str(), "Alpha"));
  write_file(cores + "/prog/prog.01.02.23", "old");
  write_file(cores + "/stray", "not a program directory");
  char names[64] = "junk";

  // The first scan only writes the list.
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, core_report_new_dir(cores.c_str(), names, sizeof names));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_STREQ("", names);
  EXPECT_EQ(cores + "/prog/prog.01.02.23\n", read_file(cores + "/.qdxcorelist.txt"));

  write_file(cores + "/prog/core", "c1");
  write_file(cores + "/Alpha/core", "c2");
  write_file(cores + "/Alpha/core.2", "c3");
  testing::internal::CaptureStderr();
  EXPECT_EQ(3, core_report_new_dir(cores.c_str(), names, sizeof names));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ("Alpha, prog", names);
  EXPECT_NE(std::string::npos, err.find(std::string(52, '*') + "."));
  EXPECT_NE(std::string::npos, err.find("A core file can indicate a problem in Varonel software."));
  EXPECT_NE(std::string::npos, err.find("collect the core file and the daemon.raw log."));
  EXPECT_NE(std::string::npos, err.find("New Core File Created "));
  EXPECT_NE(std::string::npos, err.find(cores + "/Alpha/core.2"));
  EXPECT_NE(std::string::npos, err.find("New Cores = 3, Total Core Files = 4"));

  // Reported once; the list holds every file.
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, core_report_new_dir(cores.c_str(), names, sizeof names));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  vallist_t *fresh = nullptr;
  EXPECT_EQ(4, core_list_update(cores.c_str(), &fresh));
  EXPECT_EQ(nullptr, fresh);

  // Names are cut to the buffer; several cores directories add up.
  const std::string other = tmp / "other";
  ASSERT_EQ(1, core_dir_prepare(other.c_str(), "beta"));
  EXPECT_EQ(0, core_list_update(other.c_str(), nullptr));
  write_file(other + "/beta/core", "c4");
  write_file(cores + "/prog/core.9", "c5");
  const std::string missing = tmp / "missing";
  const char *dirs[] = {cores.c_str(), missing.c_str(), other.c_str(), nullptr};
  char small[8];
  testing::internal::CaptureStderr();
  EXPECT_EQ(2, core_report_new(dirs, small, sizeof small));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("New Cores = 2, Total Core Files = 6"));
  EXPECT_STREQ("beta, p", small);
  EXPECT_FALSE(exists(missing));
}

TEST(CoresTest, ListUpdateFailuresAndPlantedLinks) {
  TempDir tmp;
  const std::string cores = tmp / "cores";
  EXPECT_EQ(-1, core_list_update(cores.c_str(), nullptr));  // no such directory
  ASSERT_EQ(1, core_dir_prepare(cores.c_str(), "prog"));
  write_file(cores + "/prog/core", "c");
  ASSERT_EQ(1, core_list_update(cores.c_str(), nullptr));

  // A link planted at the temporary name is replaced, never followed.
  const std::string temp = cores + "/.qdxcorelist.txt." + std::to_string(getpid());
  ASSERT_EQ(0, symlink((tmp / "victim").c_str(), temp.c_str()));
  write_file(cores + "/prog/core.1", "c");
  vallist_t *fresh = nullptr;
  EXPECT_EQ(2, core_list_update(cores.c_str(), &fresh));
  EXPECT_FALSE(exists(tmp / "victim"));
  ASSERT_EQ(1, vallist_count(fresh));
  EXPECT_STREQ((cores + "/prog/core.1").c_str(), vallist_get(fresh, 1));
  vallist_free(fresh);
  EXPECT_FALSE(exists(temp));

  // A list that cannot be replaced: -1, no new files, no temporary left.
  const std::string list = cores + "/.qdxcorelist.txt";
  ASSERT_EQ(0, unlink(list.c_str()));
  ASSERT_EQ(0, mkdir(list.c_str(), 0755));
  ASSERT_EQ(0, mkdir((list + "/keep").c_str(), 0755));
  fresh = nullptr;
  EXPECT_EQ(-1, core_list_update(cores.c_str(), &fresh));
  EXPECT_EQ(nullptr, fresh);
  EXPECT_FALSE(exists(temp));
  EXPECT_TRUE(exists(list + "/keep"));
}

TEST(CoresTest, ConsoleServerDirOnlyForDavo) {
  char buf[64] = "junk";
  EXPECT_EQ(0, core_console_server_dir("other", buf, sizeof buf));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, core_console_server_dir(nullptr, buf, sizeof buf));
  EXPECT_EQ(0, core_console_server_dir("davo", buf, 0));
}

TEST(CoresRootTest, ConsoleServerDirWhenItExists) {
  SKIP_UNLESS_ROOT();
  EXPECT_EQ(0, in_child([] {
              if (!testsupport::enter_private_mounts({})) return 10;
              if (mount("tmpfs", "/opt", "tmpfs", 0, nullptr) != 0) return 12;
              char buf[64];
              if (core_console_server_dir("davo", buf, sizeof buf) != 0 || buf[0]) return 13;
              if (mkdir("/opt/trwaquelt", 0755) != 0 || mkdir("/opt/trwaquelt/cores", 0755) != 0) return 14;
              if (core_console_server_dir("davo", buf, sizeof buf) != 1) return 15;
              if (std::string(buf) != "/opt/trwaquelt/cores") return 16;
              char small[20];  // one byte short for the text and its NUL
              if (core_console_server_dir("davo", small, sizeof small) != 0 || small[0]) return 17;
              return 0;
            }));
}

TEST(CoresRootTest, DirectoryMadeForAnotherUserBelongsToIt) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0711));
  const uid_t uid = 54321;
  const gid_t gid = 54322;
  const std::string cores = tmp / "top/cores";
  ASSERT_EQ(1, core_dir_prepare_owner(cores.c_str(), "/usr/bin/svcprog", uid, gid));
  struct stat st;
  ASSERT_EQ(0, stat((cores + "/svcprog").c_str(), &st));
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(gid, st.st_gid);
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((cores + "/svcprog/.qdx").c_str(), &st));
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(0644u, st.st_mode & 07777);
  for (const std::string &dir : {tmp / "top", cores}) {
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << dir;
    EXPECT_EQ(0711u, st.st_mode & 07777) << dir;
  }

  // The user can enter its directory and a core can be written there.
  EXPECT_EQ(0, in_child([&] {
              if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 1;
              if (kb_setup_core_dir_owner(cores.c_str(), "svcprog", uid, gid) != 1) return 2;
              const int fd = open("core", O_WRONLY | O_CREAT | O_EXCL, 0600);
              if (fd < 0) return 3;
              close(fd);
              return 0;
            }));
  // The next preparation (as root) moves that core aside.
  ASSERT_EQ(1, core_dir_prepare_owner(cores.c_str(), "svcprog", uid, gid));
  EXPECT_FALSE(exists(cores + "/svcprog/core"));

  // Without an owner the directory is the caller's.
  ASSERT_EQ(1, core_dir_prepare(cores.c_str(), "rootprog"));
  ASSERT_EQ(0, stat((cores + "/rootprog").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
}

// A link in a directory only root may write is followed only when root owns
// it; a core directory root made earlier for itself (0700) is given to the
// service user that now runs there.
TEST(CoresRootTest, LinkOwnerAndEarlierRootDirectory) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0711));
  const uid_t uid = 54321;
  const gid_t gid = 54322;
  const std::string cores = tmp / "cores";
  ASSERT_EQ(0, mkdir(cores.c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp / "target").c_str(), 0755));
  ASSERT_EQ(0, symlink((tmp / "target").c_str(), (cores + "/foreign").c_str()));
  ASSERT_EQ(0, lchown((cores + "/foreign").c_str(), 65534, 65534));
  EXPECT_EQ(-1, core_dir_prepare_owner(cores.c_str(), "foreign", uid, gid));
  EXPECT_FALSE(exists(tmp / "target/.qdx"));
  struct stat st;
  ASSERT_EQ(0, stat((tmp / "target").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);

  // Root's own link there is followed.
  ASSERT_EQ(0, symlink((tmp / "target").c_str(), (cores + "/own").c_str()));
  EXPECT_EQ(1, core_dir_prepare(cores.c_str(), "own"));
  EXPECT_EQ("skip: *\n", read_file(tmp / "target/.qdx"));

  // The directory a root run of the service left behind.
  ASSERT_EQ(1, core_dir_prepare(cores.c_str(), "svcprog"));
  ASSERT_EQ(0700u, mode_of(cores + "/svcprog"));
  ASSERT_EQ(1, core_dir_prepare_owner(cores.c_str(), "svcprog", uid, gid));
  ASSERT_EQ(0, stat((cores + "/svcprog").c_str(), &st));
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(0, in_child([&] {
              if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 1;
              if (kb_setup_core_dir_owner(cores.c_str(), "svcprog", uid, gid) != 1) return 2;
              char cwd[4096];
              return getcwd(cwd, sizeof cwd) && std::string(cwd) == cores + "/svcprog" ? 0 : 3;
            }));
}

// A cores directory made earlier for the caller alone (0700, as a root
// program's own set-up leaves it) is opened for searching, so that a child
// running as another user can enter its directory below it.
TEST(CoresRootTest, ExistingPrivateCoresDirLetsTheOwnerThrough) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0711));
  const uid_t uid = 54321;
  const gid_t gid = 54322;
  const std::string cores = tmp / "cores";
  ASSERT_EQ(1, core_dir_prepare(cores.c_str(), "rootprog"));
  ASSERT_EQ(0, chmod(cores.c_str(), 0700));
  ASSERT_EQ(1, core_dir_prepare_owner(cores.c_str(), "svcprog", uid, gid));
  struct stat st;
  ASSERT_EQ(0, stat(cores.c_str(), &st));
  EXPECT_EQ(0711u, st.st_mode & 07777);
  EXPECT_EQ(0, in_child([&] {
              if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 1;
              return chdir((cores + "/svcprog").c_str()) == 0 ? 0 : 2;
            }));
  ASSERT_EQ(0, stat((cores + "/rootprog").c_str(), &st));
  ASSERT_EQ(0, stat((cores + "/rootprog").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
}

}  // namespace
