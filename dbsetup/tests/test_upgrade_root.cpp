// Upgrades with Debian's pg_upgrade (15 to 15, which pg_upgrade runs the way
// it runs a real version step): roles, passwords and the database carried
// over, no trust line left, the old state kept when pg_upgrade fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbfixture.h"

using dbtest::Installation;
using testsupport::read_file;

namespace {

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
    old_hba_ = read_file(old_ + "/pgdata/pg_hba.conf");
  }
  void TearDown() override {
    for (const std::string &dir : {old_, new_})
      if (inst_ && dbtest::info(dir + "/pgdata/postmaster.pid").exists) dbtest::pg_ctl(dir + "/pgdata", "stop");
  }
  testsupport::RunResult upgrade(const Installation &with, std::vector<std::string> flags) {
    std::vector<std::string> args = {"-u", "-U", "postgres", "-n", std::to_string(old_port_), "-N",
                                     std::to_string(new_port_), "-b", dbtest::kPgBin, "-B", dbtest::kPgBin,
                                     "-t", old_, "-T", new_};
    args.insert(args.begin() + 1, flags.begin(), flags.end());
    return dbtest::run_tool(with, args);
  }
  // The roles and the database of the old cluster answer in the new one.
  void check_new_cluster() {
    const std::string data = new_ + "/pgdata";
    EXPECT_EQ(read_file(data + "/pg_hba.conf").find("\ttrust\n"), std::string::npos);
    EXPECT_NE(read_file(data + "/postgresql.conf").find("\nport = " + std::to_string(new_port_) + "\t"),
              std::string::npos);
    ASSERT_EQ(dbtest::pg_ctl(data, "start", new_port_), 0);
    EXPECT_EQ(dbtest::psql("pemouser", "mintcove", "127.0.0.1", new_port_, "pemo", "disable",
                           "select pg_get_userbyid(datdba) from pg_database where datname = 'pemo'")
                  .out,
              "pemouser\n");
    EXPECT_EQ(dbtest::psql("pemoreaduser", "mintcove", "127.0.0.1", new_port_, "pemo", "require",
                           "select current_user")
                  .out,
              "pemoreaduser\n");
    EXPECT_NE(dbtest::psql("pemouser", "wrong", "127.0.0.1", new_port_, "pemo", "disable", "select 1").status, 0);
    ASSERT_EQ(dbtest::pg_ctl(data, "stop"), 0);
  }

  std::unique_ptr<Installation> inst_;
  int old_port_ = 0, new_port_ = 0;
  std::string old_, new_, old_hba_;
};

}  // namespace

TEST_F(DbsetupPgUpgradeRootTest, InitCheckAndUpgrade) {
  const auto r = upgrade(*inst_, {"-i", "-c"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(old_ + "/pgdata/pg_hba.conf"), old_hba_);
  EXPECT_EQ(dbtest::info(new_).uid, dbtest::postgres_uid());
  EXPECT_TRUE(dbtest::info(new_ + "/pgdata/server.key").exists);
  check_new_cluster();
}

TEST_F(DbsetupPgUpgradeRootTest, BackupCopyIsWhatPgUpgradeReads) {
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
  EXPECT_EQ(failing.runs("pg_upgrade").size(), 1u);
  EXPECT_FALSE(dbtest::info(new_).exists);
  EXPECT_EQ(read_file(old_ + "/pgdata/pg_hba.conf"), old_hba_);
  const std::string data = old_ + "/pgdata";
  ASSERT_EQ(dbtest::pg_ctl(data, "start", old_port_), 0);
  EXPECT_EQ(dbtest::psql("pemouser", "mintcove", "127.0.0.1", old_port_, "pemo", "disable", "select 1").out, "1\n");
  ASSERT_EQ(dbtest::pg_ctl(data, "stop"), 0);
}
