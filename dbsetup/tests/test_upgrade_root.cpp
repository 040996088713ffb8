// Upgrades with Debian's pg_upgrade (15 to 15, which pg_upgrade runs the way
// it runs a real version step): roles, passwords and the database carried
// over, no trust line left, the old state kept when pg_upgrade fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "dbfixture.h"

using dbtest::Installation;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Runs the tool's upgrade mode on a real cluster and checks the old and the new side afterwards.
// SetUp builds the old cluster, adds lines of the site's own and keeps the text of its two
// authentication files; upgrade() then runs the tool from old_ to new_. Tests compare the old
// files with the kept text and log in to the new cluster, or to the old one again. Failure cases
// pass a second Installation whose pg_upgrade fails or hangs, while the clusters stay under inst_.
// Both clusters have to be stopped before upgrade() is called.
class DbsetupPgUpgradeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_POSTGRES();
    inst_ = std::make_unique<Installation>();
    old_port_ = dbtest::free_port();
    new_port_ = dbtest::free_port();
    old_ = inst_->tmp() + "/old";
    new_ = inst_->tmp() + "/new";
    const auto r = dbtest::run_tool(*inst_, {"-n", std::to_string(old_port_), old_});
    ASSERT_EQ(r.status, 0) << r.err;
    // The site's own lines, after the product's block and in the map file.
    const std::string data = old_ + "/pgdata";
    write_file(data + "/pg_hba.conf",
               read_file(data + "/pg_hba.conf") + "host\tall\t\tall\t\t10.1.2.3/32\tmd5\t# the site's\n");
    write_file(data + "/pg_ident.conf", read_file(data + "/pg_ident.conf") + "site\tbob\tpemouser\n");
    // Taken after the site's lines went in, so equality later means that the temporary login lines
    // are gone and the site's lines are still there.
    old_hba_ = read_file(data + "/pg_hba.conf");
    old_ident_ = read_file(data + "/pg_ident.conf");
  }
  // A failed ASSERT can leave either cluster running, so both are looked at. After a skip inst_ is
  // null and nothing is stopped.
  void TearDown() override {
    for (const std::string &dir : {old_, new_})
      if (inst_ && dbtest::info(dir + "/pgdata/postmaster.pid").exists) dbtest::pg_ctl(dir + "/pgdata", "stop");
  }
  // The installation passed in decides which pg_upgrade runs; the cluster paths and ports remain
  // the fixture's own.
  testsupport::RunResult upgrade(const Installation &with, std::vector<std::string> flags) {
    std::vector<std::string> args = {"-u",
                                     "-U",
                                     "postgres",
                                     "-n",
                                     std::to_string(old_port_),
                                     "-N",
                                     std::to_string(new_port_),
                                     "-b",
                                     dbtest::kPgBin,
                                     "-B",
                                     dbtest::kPgBin,
                                     "-t",
                                     old_,
                                     "-T",
                                     new_};
    // Flags go right after -u: {"-i", "-c"} gives -u -i -c -U postgres and so on.
    args.insert(args.begin() + 1, flags.begin(), flags.end());
    return dbtest::run_tool(with, args);
  }
  // The roles and the database of the old cluster answer in the new one.
  void check_new_cluster() {
    const std::string data = new_ + "/pgdata";
    EXPECT_EQ(read_file(data + "/pg_hba.conf").find("\ttrust\n"), std::string::npos);
    EXPECT_NE(read_file(data + "/postgresql.conf").find("\nport = " + std::to_string(new_port_) + "\t"),
              std::string::npos);
    // A failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_EQ(dbtest::pg_ctl(data, "start", new_port_), 0);
    // The login uses the password set in the old cluster, so it works only if pg_upgrade carried
    // the role's password over along with the database and its owner.
    EXPECT_EQ(dbtest::psql("pemouser", "mintcove", "127.0.0.1", new_port_, "pemo", "disable",
                           "select pg_get_userbyid(datdba) from pg_database where datname = 'pemo'")
                  .out,
              "pemouser\n");
    EXPECT_EQ(
        dbtest::psql("pemoreaduser", "mintcove", "127.0.0.1", new_port_, "pemo", "require", "select current_user").out,
        "pemoreaduser\n");
    EXPECT_NE(dbtest::psql("pemouser", "wrong", "127.0.0.1", new_port_, "pemo", "disable", "select 1").status, 0);
    ASSERT_EQ(dbtest::pg_ctl(data, "stop"), 0);
  }

  std::unique_ptr<Installation> inst_;
  int old_port_ = 0, new_port_ = 0;
  std::string old_, new_, old_hba_, old_ident_;
};

}  // namespace

TEST_F(DbsetupPgUpgradeRootTest, InitCheckAndUpgrade) {
  // With -i the tool makes new_ and runs initdb itself. The -c adds a pg_upgrade --check before
  // the real upgrade; it does not replace it.
  const auto r = upgrade(*inst_, {"-i", "-c"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(old_ + "/pgdata/pg_hba.conf"), old_hba_);
  EXPECT_EQ(read_file(old_ + "/pgdata/pg_ident.conf"), old_ident_);
  EXPECT_EQ(dbtest::info(new_).uid, dbtest::postgres_uid());
  EXPECT_TRUE(dbtest::info(new_ + "/pgdata/server.key").exists);
  check_new_cluster();
}

TEST_F(DbsetupPgUpgradeRootTest, BackupCopyIsWhatPgUpgradeReads) {
  // With -s the temporary lines go into the copy at old_ + ".9.2", which pg_upgrade then reads as
  // its source.
  const auto r = upgrade(*inst_, {"-i", "-s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(dbtest::info(old_ + ".9.2").exists);  // removed after success
  EXPECT_EQ(read_file(old_ + "/pgdata/pg_hba.conf"), old_hba_);
  check_new_cluster();
}

TEST_F(DbsetupPgUpgradeRootTest, FailingPgUpgradeLeavesTheOldClusterAsItWas) {
  Installation failing({"pg_upgrade"});
  failing.fail("pg_upgrade");
  const auto r = upgrade(failing, {"-i", "-c"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("186994:pemodbsetup: pg_upgrade --check failed"), std::string::npos) << r.err;
  // A failed check ends the steps, so the real upgrade is not started and one run is recorded, not
  // two.
  EXPECT_EQ(failing.runs("pg_upgrade").size(), 1u);
  // new_ did not exist before this run, so the failure path removes the whole directory and not
  // just its pgdata.
  EXPECT_FALSE(dbtest::info(new_).exists);
  EXPECT_EQ(read_file(old_ + "/pgdata/pg_hba.conf"), old_hba_);
  const std::string data = old_ + "/pgdata";
  ASSERT_EQ(dbtest::pg_ctl(data, "start", old_port_), 0);
  EXPECT_EQ(dbtest::psql("pemouser", "mintcove", "127.0.0.1", old_port_, "pemo", "disable", "select 1").out, "1\n");
  ASSERT_EQ(dbtest::pg_ctl(data, "stop"), 0);
}

namespace {

// The children of a process (from /proc).
std::vector<pid_t> children_of(pid_t pid) {
  // Linux lists the children of one thread here, in this case the main thread, as pids separated
  // by blanks. If the process is gone the file does not open and the result is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

}  // namespace

TEST_F(DbsetupPgUpgradeRootTest, KilledUpgradeOpensTheClusterToNoOtherAccount) {
  Installation hanging({"pg_upgrade"});
  hanging.hang("pg_upgrade");
  // upgrade() blocks until the tool ends, so the kill has to come from a second thread.
  std::thread killer([&]() {
    const pid_t tool = hanging.wait_started("pg_upgrade");
    // Must return here: kill() with 0 or a negative number signals whole groups of processes, the
    // test's own among them.
    if (tool <= 0) return;
    // Read before the kill, because orphans get a new parent and would no longer be listed under
    // the tool.
    const std::vector<pid_t> children = children_of(tool);
    // SIGKILL cannot be caught, so the tool's clean-up does not run and its temporary lines stay
    // in the files.
    kill(tool, SIGKILL);
    for (pid_t child : children) kill(child, SIGKILL);
  });
  const auto r = upgrade(hanging, {"-i"});
  // Joined before the ASSERT, as returning with a joinable std::thread would terminate the test
  // program.
  killer.join();
  // The shell's convention for death by a signal: 128 + 9 = 137.
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  const std::string data = old_ + "/pgdata";
  ASSERT_NE(read_file(data + "/pg_hba.conf"), old_hba_);  // the run's line is left

  // After a restart another local account gets in as no role without a
  // password; the database account still does, as the line meant.
  // Its socket where every account can reach it.
  const std::string sock = inst_->pg_dir("public-socket");
  ASSERT_EQ(dbtest::as_postgres(std::string(dbtest::kPgBin) + "/pg_ctl -D " + data + " -l " + sock +
                                "/server.log -w -o \"-p " + std::to_string(old_port_) + " -k " + sock +
                                "\" start >/dev/null 2>&1"),
            0);
  // psql runs under the given system account because a peer line judges that account. Its -w
  // forbids a password prompt, so a refused login ends with an error and does not wait for input.
  auto local_login = [&](const std::string &account, const std::string &role) {
    return testsupport::run_shell("su " + account + " -s /bin/sh -c \"" + dbtest::kPgBin + "/psql -X -A -t -w -h " +
                                  sock + " -p " + std::to_string(old_port_) + " -U " + role +
                                  " -d postgres -c 'select current_user'\"");
  };
  for (const char *role : {"pemouser", "pemoreaduser", "postgres"})
    EXPECT_NE(local_login("nobody", role).status, 0) << role;
  // The counterpart to the refusals: the socket does answer, so "nobody" was turned away for its
  // account and not for an unreachable server.
  EXPECT_EQ(local_login("postgres", "pemouser").out, "pemouser\n");
  ASSERT_EQ(dbtest::pg_ctl(data, "stop"), 0);

  // A later run takes the left-over lines out of both clusters.
  const auto again = upgrade(*inst_, {});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(data + "/pg_hba.conf"), old_hba_);
  EXPECT_EQ(read_file(data + "/pg_ident.conf"), old_ident_);
  EXPECT_EQ(read_file(new_ + "/pgdata/pg_hba.conf").find("pemodbsetup"), std::string::npos);
  check_new_cluster();
}

TEST_F(DbsetupPgUpgradeRootTest, BackupCopyOfAClusterWithItsWalElsewhereIsRefused) {
  const std::string data = old_ + "/pgdata";
  const std::string wal = inst_->pg_dir("elsewhere") + "/wal";
  // The server works as before with pg_wal as a link, but a copy of the directory would hold the
  // same link and so share the WAL with the original.
  ASSERT_EQ(dbtest::as_postgres("mv " + data + "/pg_wal " + wal + " && ln -s " + wal + " " + data + "/pg_wal"), 0);
  const std::string wal_before = testsupport::run_shell("ls -l " + wal).out;
  const auto r = upgrade(*inst_, {"-i", "-s"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("-s cannot be used"), std::string::npos) << r.err;
  // The link is looked for before any copy is made and before the new cluster's steps begin, so
  // neither directory may exist.
  EXPECT_FALSE(dbtest::info(old_ + ".9.2").exists);
  EXPECT_FALSE(dbtest::info(new_).exists);
  EXPECT_EQ(read_file(data + "/pg_hba.conf"), old_hba_);
  // The long listing carries sizes and times, so a WAL file written or replaced by the refused run
  // would show.
  EXPECT_EQ(testsupport::run_shell("ls -l " + wal).out, wal_before);
  // The cluster itself is as it was.
  ASSERT_EQ(dbtest::pg_ctl(data, "start", old_port_), 0);
  EXPECT_EQ(dbtest::psql("pemouser", "mintcove", "127.0.0.1", old_port_, "pemo", "disable", "select 1").out, "1\n");
  ASSERT_EQ(dbtest::pg_ctl(data, "stop"), 0);
}
