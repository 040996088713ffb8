// Whole set-ups as root on Debian's PostgreSQL 15 with the real ODBC driver:
// the cluster's files, and logins after a restart of the cluster.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbfixture.h"
#include "dbsetup.h"
#include "liblocal.h"

using dbtest::Installation;
using testsupport::read_file;

namespace {

// Drives the set-up tool against a real PostgreSQL server and checks what it leaves on disk and
// who can log in afterwards. The fixture runs the tool on a fresh directory and port; tests
// compare the files under pgdata, then start the cluster and let check_logins() connect as both
// roles. A set-up leaves the server stopped, so a test has to start it before any login. Two tests
// call dbsetup_create_role_and_db directly in a captured child to read its error output. The
// helper here fills a password with NULs to DBSETUP_PASSWORD_SIZE, the form in which it is stored.
std::string padded(const std::string &password) {
  return password + std::string(DBSETUP_PASSWORD_SIZE - password.size(), '\0');
}

// One set-up on its own installation root and port.
class DbsetupSetupRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_POSTGRES();
    inst_ = std::make_unique<Installation>();
    port_ = dbtest::free_port();
    db_ = inst_->tmp() + "/db";
    data_ = db_ + "/pgdata";
  }
  // gtest calls this even when SetUp skipped the test, and inst_ is then still null. A
  // postmaster.pid still present means a server is left, for instance because a failed ASSERT
  // ended the test before its own stop.
  void TearDown() override {
    if (inst_ && dbtest::info(data_ + "/postmaster.pid").exists) dbtest::pg_ctl(data_, "stop");
  }
  // Extra options go between the port and the directory, which stays last as the operand:
  // setup({"-g"}) passes -n, the port, -g and db_. The operand is db_, not the pgdata below it.
  testsupport::RunResult setup(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-n", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(db_);
    return dbtest::run_tool(*inst_, args);
  }
  // The file holds base64 text, and decoding it gives the whole buffer with its trailing NULs, so
  // compare the result with padded() and not with the bare password.
  std::string stored_password() { return dbtest::base64_decode(read_file(data_ + "/pemodb.conf")); }
  // A statement's rows as `user` over host; the status when it fails.
  std::string query(const std::string &user, const std::string &password, const std::string &host,
                    const std::string &sslmode, const std::string &sql) {
    const auto r = dbtest::psql(user, password, host, port_, "pemo", sslmode, sql);
    // A refusal becomes text that starts with "failed"; callers test for it with rfind("failed",
    // 0) == 0, which matches at the start only.
    if (r.status != 0) return "failed: " + r.err;
    return r.out;
  }
  // Both roles reach pemo with the password as the pg_hba block allows.
  void check_logins(const std::string &password) {
    EXPECT_EQ(query("pemouser", password, "127.0.0.1", "disable", "select current_user"), "pemouser\n");
    if (dbtest::have_ipv6_loopback()) {
      EXPECT_EQ(query("pemouser", password, "::1", "disable", "select current_user"), "pemouser\n");
    }
    EXPECT_EQ(query("pemoreaduser", password, "127.0.0.1", "require",
                    "select ssl from pg_stat_ssl where pid = pg_backend_pid()"),
              "t\n");
    EXPECT_EQ(query("pemoreaduser", password, "127.0.0.1", "disable", "select 1").rfind("failed", 0), 0u);
    if (dbtest::have_ipv6_loopback()) {
      EXPECT_EQ(query("pemoreaduser", password, "::1", "disable", "select current_user"), "pemoreaduser\n");
    }
    // One character too many has to be refused; otherwise the logins above could have come from a
    // line that asks for no password.
    EXPECT_EQ(query("pemouser", password + "x", "127.0.0.1", "disable", "select 1").rfind("failed", 0), 0u);
    EXPECT_EQ(query("pemouser", password, "127.0.0.1", "disable",
                    "select pg_get_userbyid(datdba) from pg_database where datname = 'pemo'"),
              "pemouser\n");
  }

  // Stays null until SetUp has passed its skip check, so a skipped test makes no installation.
  std::unique_ptr<Installation> inst_;
  int port_ = 0;
  std::string db_, data_;
};

}  // namespace

TEST_F(DbsetupSetupRootTest, DefaultPasswordClusterFilesAndLogins) {
  const auto r = setup();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // initdb's report stays in the cluster's log.
  EXPECT_EQ(r.out.find("Success."), std::string::npos) << r.out;
  EXPECT_NE(read_file(data_ + "/db_output.log").find("Success."), std::string::npos);
  EXPECT_EQ(dbtest::info(data_ + "/db_output.log").uid, dbtest::postgres_uid());
  EXPECT_EQ(dbtest::info(db_).mode, 0700u);
  EXPECT_EQ(dbtest::info(db_).uid, dbtest::postgres_uid());
  EXPECT_EQ(stored_password(), padded("mintcove"));
  // The server refuses a private key of its own account that group or others can access, so 0600
  // matters for starting as well as for secrecy.
  for (const char *name : {"pg_hba.conf", "postgresql.conf", "server.crt", "server.key", "pemodb.conf"}) {
    EXPECT_EQ(dbtest::info(data_ + "/" + name).uid, dbtest::postgres_uid()) << name;
    EXPECT_EQ(dbtest::info(data_ + "/" + name).mode, 0600u) << name;
  }
  for (const char *name : {"pg_hba_tmp.conf", "postgresql_tmp.conf", "server_tmp.crt", "server_tmp.key",
                           "pemodb_tmp.conf", "postmaster.pid"})
    EXPECT_FALSE(dbtest::info(data_ + "/" + name).exists) << name;
  EXPECT_FALSE(dbtest::info(inst_->root() + "/bin/postgresql").exists);

  const std::string hba = read_file(data_ + "/pg_hba.conf");
  ASSERT_NE(hba.find("# TYPE"), std::string::npos);
  // The comparison runs to the end of the file, so a stray line after the block fails too. The
  // ASSERT before it is needed because substr throws when the marker is not found.
  EXPECT_EQ(hba.substr(hba.find("# TYPE")), dbtest::hba_block(false));
  const std::string conf = read_file(data_ + "/postgresql.conf");
  // The leading line break keeps a commented default from matching: "#port = ..." does not contain
  // "\nport = ...".
  for (const std::string &line :
       {std::string("\nlisten_addresses = '127.0.0.1,::1'\t\t\t# what IP address(es) to listen on;\n"),
        "\nport = " + std::to_string(port_) + "\t\t\t\t# (change requires restart)\n",
        std::string("\nssl = on\t\t# (change requires restart)\n"),
        std::string("\nssl_cert_file = 'server.crt'\t\t# (change requires restart)\n"),
        std::string("\nssl_key_file = 'server.key'\t\t# (change requires restart)\n"),
        std::string("\nlogging_collector = on\t\t# Enable capturing of stderr and csvlog\n"),
        std::string("\nlog_directory = 'pg_log'\t\t# directory where log files are written,\n"),
        std::string("\nlog_filename = 'postgresql-%a.log'\t\t# log file name pattern,\n"),
        std::string("\nwal_level = archive\t\t# minimal, archive, or hot_standby\n"),
        std::string("\nmax_wal_senders = 2\t\t# max number of walsender processes\n")})
    EXPECT_NE(conf.find(line), std::string::npos) << line;
  const auto cert = testsupport::run_shell("openssl x509 -in " + data_ + "/server.crt -noout -subject -text");
  EXPECT_NE(cert.out.find("subject=CN = pemodb"), std::string::npos) << cert.out;
  EXPECT_NE(cert.out.find("sha512WithRSAEncryption"), std::string::npos);
  // This checks the key by itself. Whether it belongs to the certificate shows at the start below,
  // as a server with ssl on does not start with a mismatched pair.
  EXPECT_EQ(testsupport::run_shell("openssl rsa -check -noout -in " + data_ + "/server.key").status, 0);

  // pg_ctl restart starts a stopped server with the options of its last
  // start: those of the run (its socket directory is gone) are not kept.
  const std::string opts = dbtest::info(data_ + "/postmaster.opts").exists ? read_file(data_ + "/postmaster.opts") : "";
  // Exactly the program and -D are expected, so a leftover port or socket option would show. A
  // missing file was turned into an empty string above and fails here as well.
  EXPECT_EQ(opts, std::string(dbtest::kPgBin) + "/postgres \"-D\" \"" + data_ + "\"\n");

  ASSERT_EQ(dbtest::pg_ctl(data_, "start", port_), 0);
  check_logins("mintcove");
  // Stopped before the logs are read, so that lines written during shutdown are searched too.
  ASSERT_EQ(dbtest::pg_ctl(data_, "stop"), 0);
  // The password stands in no log the run or the server left.
  const std::string logs = inst_->all_logs() + read_file(data_ + "/db_output.log");
  // With empty logs the search for the password would pass without having looked at anything.
  EXPECT_FALSE(logs.empty());
  EXPECT_EQ(logs.find("mintcove"), std::string::npos);
}

TEST_F(DbsetupSetupRootTest, GeneratedPassword) {
  const auto r = setup({"-g"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string stored = stored_password();
  const std::string password = stored.substr(0, 48);
  // strspn counts leading characters from the set, so 48 means the whole prefix is lowercase hex;
  // a shorter password would reach a NUL and give less.
  EXPECT_EQ(strspn(password.c_str(), "0123456789abcdef"), 48u);
  // Padding the prefix again and comparing shows that nothing but NULs follows the 48 characters.
  EXPECT_EQ(stored, padded(password));
  ASSERT_EQ(dbtest::pg_ctl(data_, "start", port_), 0);
  check_logins(password);
  ASSERT_EQ(dbtest::pg_ctl(data_, "stop"), 0);
  EXPECT_EQ(inst_->all_logs().find(password), std::string::npos);
}

TEST_F(DbsetupSetupRootTest, PasswordFileWithQuoteBraceSemicolonAndBackslash) {
  // These characters end or split a value in SQL text and in ODBC connection strings: an unescaped
  // ";Pwd=x" would read as a second attribute. The "\\n" is a backslash and an n, not a line
  // break.
  const std::string password = "it's}{;Pwd=x;\\n\"?";
  // Leading blanks and the words after the password must be dropped; the password has no blank in
  // it, so it is the first word.
  testsupport::write_file(inst_->tmp() + "/pw", "  " + password + " second word\n", 0600);
  const auto r = setup({"-P", inst_->tmp() + "/pw"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stored_password(), padded(password));
  ASSERT_EQ(dbtest::pg_ctl(data_, "start", port_), 0);
  check_logins(password);
  ASSERT_EQ(dbtest::pg_ctl(data_, "stop"), 0);
  const std::string logs = inst_->all_logs() + read_file(data_ + "/db_output.log");
  EXPECT_EQ(logs.find(password), std::string::npos);
}

TEST_F(DbsetupSetupRootTest, ConfigureOnlyRewritesAnExistingDataDirectory) {
  ASSERT_EQ(setup().status, 0);
  const std::string cert = read_file(data_ + "/server.crt");
  // The text before the "# TYPE" marker has to survive, while the trust line after it must give
  // way to the product's block.
  testsupport::write_file(data_ + "/pg_hba.conf", "# mine\n# TYPE\nlocal all all trust\n", 0600);
  const int port2 = dbtest::free_port();
  const auto r = dbtest::run_tool(*inst_, {"-C", "-n", std::to_string(port2), data_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(data_ + "/pg_hba.conf"), "# mine\n" + dbtest::hba_block(false));
  // The tab after the number keeps a longer port with the same first digits from matching.
  EXPECT_NE(read_file(data_ + "/postgresql.conf").find("\nport = " + std::to_string(port2) + "\t"), std::string::npos);
  EXPECT_NE(read_file(data_ + "/server.crt"), cert);
  // -C works on the operand itself: the operand's pgdata is not looked at.
  EXPECT_EQ(dbtest::run_tool(*inst_, {"-C", db_}).status, 255);
  // The rewritten cluster runs on its new port.
  port_ = port2;
  ASSERT_EQ(dbtest::pg_ctl(data_, "start", port_), 0);
  // No stop follows here; TearDown finds postmaster.pid and stops the server.
  check_logins("mintcove");
}

TEST_F(DbsetupSetupRootTest, ExistingRoleFailsBeforeTheDatabase) {
  ASSERT_EQ(setup().status, 0);
  ASSERT_EQ(dbtest::pg_ctl(data_, "start", port_), 0);
  // Only the database goes and both roles stay, so creating a role is what collides.
  ASSERT_EQ(
      dbtest::psql("pemouser", "mintcove", "127.0.0.1", port_, "postgres", "disable", "drop database pemo").status, 0);
  // In the tool's own process: the role exists already.
  const auto r = testsupport::capture_child([&]() {
    // The call takes just host and port; install root and password are handed over in the global
    // g_dbsetup. Clearing comes first, as it would wipe them later.
    dbsetup_state_clear();
    kb_strlcpy(g_dbsetup.install_root, inst_->root().c_str(), sizeof g_dbsetup.install_root);
    kb_strlcpy(g_dbsetup.password, "mintcove", sizeof g_dbsetup.password);
    // unixODBC looks for its system configuration in this directory, so the driver comes from the
    // installation's own set-up and not from the machine's.
    setenv("ODBCSYSINI", (inst_->tmp() + "/odbcsys").c_str(), 1);
    // Failure is the expected result, so -1 becomes exit status 0.
    return dbsetup_create_role_and_db("localhost", port_) == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("107569:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ODBC Error:42710:"), std::string::npos) << r.err;  // duplicate object
  EXPECT_EQ(r.err.find("107570:"), std::string::npos);
  // pemo was dropped above, so a login that works would mean the call had gone on and created it.
  EXPECT_EQ(query("pemouser", "mintcove", "127.0.0.1", "disable", "select 1").rfind("failed", 0), 0u);
}

// Uses no fixture: the driver is needed but no cluster, since the point is a port without a
// listener.
TEST(DbsetupOdbcSlowTest, NothingListensSixAttempts) {
  if (!dbtest::have_postgres()) GTEST_SKIP() << "needs the PostgreSQL ODBC driver";
  Installation inst;
  const int port = dbtest::free_port();
  const auto r = testsupport::capture_child([&]() {
    dbsetup_state_clear();
    kb_strlcpy(g_dbsetup.install_root, inst.root().c_str(), sizeof g_dbsetup.install_root);
    kb_strlcpy(g_dbsetup.password, "mintcove", sizeof g_dbsetup.password);
    setenv("ODBCSYSINI", (inst.tmp() + "/odbcsys").c_str(), 1);
    Debug.store(1);
    return dbsetup_create_role_and_db("localhost", port) == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  auto count = [&](const std::string &what) {
    size_t n = 0;
    for (size_t at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("Allocated ODBC connection handle"), 6u);
  // Six attempts have five gaps: the retry line follows attempts 1 to 5, and the sixth ends in the
  // single 107567 message.
  EXPECT_EQ(count("Unable to allocate connection, retrying..."), 5u);
  EXPECT_EQ(count("ODBC Error:"), 6u);  // five retries and the last attempt
  EXPECT_EQ(count("107567:"), 1u);
  EXPECT_EQ(r.err.find("mintcove"), std::string::npos);
}
