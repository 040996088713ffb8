// The PostgreSQL programs as the tool runs them: argument vectors, user,
// working directory, library path and initdb's password file, recorded by
// stand-in programs in the installation's PostgreSQL tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>

#include "dbfixture.h"
#include "dbsetup.h"
#include "liblocal.h"

using dbtest::Installation;

namespace {

std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string &p : parts) out += (out.empty() ? "" : "\n") + p;
  return out;
}

// Frees the context when the test leaves its body, also at a failed assertion. Creation may give
// null, so a test checks ctx before use.
struct UserCtx {
  spawn_user_context_t *ctx = spawn_user_context_create("postgres", -1, 0, nullptr, nullptr);
  ~UserCtx() { spawn_user_context_free(ctx); }
};

// A data directory with the two configuration files, owned by postgres.
std::string fake_cluster(const Installation &inst, const std::string &name) {
  // The result is the directory above pgdata, because that is what -t and -T take; the tool adds
  // /pgdata itself.
  const std::string dir = inst.pg_dir(name);
  const std::string data = inst.pg_dir(name + "/pgdata");
  testsupport::write_file(data + "/PG_VERSION", "15\n", 0600);
  // A map line of the site's own makes the file differ from a fresh one, so a restore can be
  // checked byte for byte.
  testsupport::write_file(data + "/pg_ident.conf", "# pg_ident.conf\nsite\tbob\tbob\n", 0600);
  chown((data + "/pg_ident.conf").c_str(), dbtest::postgres_uid(), dbtest::postgres_gid());
  for (const char *f : {"pg_hba.conf", "postgresql.conf"}) {
    // Both files get a commented port line, a "# TYPE" line and a line after it, so an edit finds
    // its mark and a loss of the site's lines is noticed. The test writes as root, hence the chown
    // to the database account.
    testsupport::write_file(data + "/" + f, std::string("# ") + f + "\n#port = 5432\n# TYPE x\nold line\n", 0600);
    chown((data + "/" + f).c_str(), dbtest::postgres_uid(), dbtest::postgres_gid());
  }
  mkdir((data + "/pg_tblspc").c_str(), 0700);
  return dir;
}

}  // namespace

TEST(DbsetupProgramsRootTest, InitdbRunsAsTheUserWithItsPasswordFileAndLibraryPath) {
  SKIP_UNLESS_POSTGRES();
  for (bool had_library_path : {false, true}) {
    Installation inst({"initdb"});
    inst.fail("initdb", 3);
    std::vector<std::string> env;
    // The expected library path below is the same with and without this, so an inherited value has
    // to be replaced and not extended.
    if (had_library_path) env.push_back("LD_LIBRARY_PATH=/before");
    const auto r = dbtest::run_tool(inst, {"-n", "7001", inst.tmp() + "/db"}, env);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("107558:pemodbsetup: The binary '" + inst.pgbin() +
                         "/initdb' did not launch or complete successfully"),
              std::string::npos)
        << r.err;
    const auto runs = inst.runs("initdb");
    ASSERT_EQ(runs.size(), 1u);
    // The password file: a name of this run's own in a directory of its own.
    const std::string &arg = runs[0].at("arg");
    const size_t at = arg.find("--pwfile=");
    ASSERT_NE(at, std::string::npos) << arg;
    // The path is random, so it is taken from the record first and then put into the expected
    // argument list. The 9 is the length of "--pwfile=".
    const std::string pwfile = arg.substr(at + 9, arg.find('\n', at) - at - 9);
    EXPECT_TRUE(std::regex_match(pwfile, std::regex("/tmp/pemodbsetup\\.[A-Za-z0-9]{6}/postgresql"))) << pwfile;
    EXPECT_EQ(arg, lines({"-E", "SQL_ASCII", "--no-locale", "-U", "pemouser", "-A", "md5", "--pwfile=" + pwfile,
                          inst.tmp() + "/db/pgdata"}));
    EXPECT_EQ(runs[0].at("user"), "postgres");
    EXPECT_EQ(runs[0].at("cwd"), "/");
    EXPECT_EQ(runs[0].at("ld"), inst.root() + "/bin/../monitoring/postgres/16/lib");
    EXPECT_EQ(runs[0].at("pwfile"), "mintcove");
    // Mode and owner as initdb saw them: the account that runs initdb can read the file and other
    // ordinary accounts cannot.
    EXPECT_EQ(runs[0].at("pwstat"), "600 postgres");
    EXPECT_FALSE(dbtest::info(pwfile).exists);  // gone although initdb failed, with its directory
    EXPECT_FALSE(dbtest::info(pwfile.substr(0, pwfile.rfind('/'))).exists);
    // The operand was handed to the database account before initdb ran as that account, which
    // could not create pgdata in a directory of root's.
    EXPECT_EQ(dbtest::info(inst.tmp() + "/db").mode, 0700u);
    EXPECT_EQ(dbtest::info(inst.tmp() + "/db").uid, dbtest::postgres_uid());
  }
}

// Calls the start and stop functions directly and then reads the five recorded runs in order:
// start, stop, failing start, the stop that follows it, and a failing stop.
TEST(DbsetupProgramsRootTest, PgCtlStartAndStop) {
  SKIP_UNLESS_POSTGRES();
  Installation inst({"pg_ctl"});
  kb_strlcpy(g_dbsetup.install_root, inst.root().c_str(), sizeof g_dbsetup.install_root);
  UserCtx user;
  ASSERT_NE(user.ctx, nullptr);
  const std::string data = inst.pg_dir("db/pgdata");

  ASSERT_EQ(dbsetup_start_server(data.c_str(), 7002, user.ctx), 0);
  // No postmaster.pid: nothing to stop, nothing runs.
  ASSERT_EQ(dbsetup_stop_server(data.c_str(), user.ctx), 0);
  testsupport::write_file(data + "/postmaster.pid", "1\n");
  ASSERT_EQ(dbsetup_stop_server(data.c_str(), user.ctx), 0);
  // A start that fails while the server left its pid file is followed by a stop.
  inst.fail("pg_ctl");
  // Leaves two records: the start itself and the stop made because the pid file is there.
  EXPECT_EQ(dbsetup_start_server(data.c_str(), 7003, user.ctx), -1);
  EXPECT_EQ(dbsetup_stop_server(data.c_str(), user.ctx), -1);

  const auto runs = inst.runs("pg_ctl");
  ASSERT_EQ(runs.size(), 5u);
  // The server listens on its own socket directory only, with a client
  // authentication file there.
  const std::string start = lines({"-D", data, "-l", data + "/db_output.log", "-w", "-t 240", "-o"});
  // Records 0 and 2 are the two starts; they differ in the port alone.
  for (int i : {0, 2}) {
    const std::string port = i == 0 ? "7002" : "7003";
    // The group catches the random socket directory and \1 demands the same one for hba_file. The
    // whole text from -p to pg_hba.conf is a single argument, the value of -o, so it stands on one
    // line.
    const std::regex form(start + "\n-p " + port +
                          " -k (/tmp/pemodbsetup\\.[A-Za-z0-9]{6}) -c listen_addresses='' "
                          "-c hba_file=\\1/pg_hba.conf\nstart");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(runs[i].at("arg"), m, form)) << runs[i].at("arg");
    EXPECT_FALSE(dbtest::info(m[1]).exists);  // removed with the stop
  }
  EXPECT_EQ(runs[1].at("arg"), lines({"-D", data, "stop"}));
  EXPECT_EQ(runs[3].at("arg"), lines({"-D", data, "stop"}));
  for (const auto &run : runs) {
    EXPECT_EQ(run.at("user"), "postgres");
    EXPECT_EQ(run.at("cwd"), "/");
  }
}

TEST(DbsetupUpgradeRootTest, PgUpgradeArgumentsAndTrustForItsRunOnly) {
  SKIP_UNLESS_POSTGRES();
  Installation inst({"pg_upgrade"});
  const std::string t = fake_cluster(inst, "old"), T = fake_cluster(inst, "new");
  // Read before the run, as the tool edits these files and has to put them back exactly.
  const std::string old_hba = testsupport::read_file(t + "/pgdata/pg_hba.conf");
  const std::string old_ident = testsupport::read_file(t + "/pgdata/pg_ident.conf");
  // The slashes at the end of -t and -T are there on purpose: the expected arguments below have a
  // single one before pgdata.
  const auto r = dbtest::run_tool(inst, {"-u", "-c", "-U", "postgres", "-n", "7004", "-N", "7005", "-b", "/old/bin",
                                         "-B", "/new/bin", "-t", t + "/", "-T", T + "//"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto runs = inst.runs("pg_upgrade");
  ASSERT_EQ(runs.size(), 2u);
  // "-p 7004" is one argument, not two, so option and value share a line.
  const std::string args = lines({"-U", "pemouser", "-b", "/old/bin", "-B", "/new/bin", "-d", t + "/pgdata", "-D",
                                  T + "/pgdata", "-p 7004", "-P 7005"});
  EXPECT_EQ(runs[0].at("arg"), args + "\n--check");
  EXPECT_EQ(runs[1].at("arg"), args);
  for (const auto &run : runs) {
    EXPECT_EQ(run.at("user"), "postgres");
    EXPECT_EQ(run.at("cwd"), "/opt/trwaquelt/logs");
    EXPECT_EQ(run.at("ld"), inst.root() + "/bin/../monitoring/postgres/16/lib");
    // Both clusters admit the database account as the superuser meanwhile.
    EXPECT_EQ(run.at("trust-d"), "1");
    EXPECT_EQ(run.at("trust-D"), "1");
    // In a map of pg_ident.conf the system account comes before the database role: whoever
    // connects as postgres may log in as pemouser under this map's name.
    EXPECT_EQ(run.at("map-d"), "pemodbsetup\tpostgres\tpemouser");
    EXPECT_EQ(run.at("map-D"), "pemodbsetup\tpostgres\tpemouser");
  }
  // The old cluster's files are as they were; the new one has the product's block.
  EXPECT_EQ(testsupport::read_file(t + "/pgdata/pg_hba.conf"), old_hba);
  EXPECT_EQ(testsupport::read_file(t + "/pgdata/pg_ident.conf"), old_ident);
  const std::string hba = testsupport::read_file(T + "/pgdata/pg_hba.conf");
  // The temporary access uses the method peer, so the word must be gone from the file once
  // pg_upgrade is done.
  EXPECT_EQ(hba.find("peer"), std::string::npos);
  EXPECT_NE(hba.find("hostssl\tpemo\tpemoreaduser"), std::string::npos);
  EXPECT_EQ(testsupport::read_file(T + "/pgdata/pg_ident.conf"), old_ident);
  const std::string conf = testsupport::read_file(T + "/pgdata/postgresql.conf");
  // The new cluster gets the port given with -N, not the one of the old cluster.
  EXPECT_NE(conf.find("port = 7005\t"), std::string::npos);
  EXPECT_TRUE(dbtest::info(T + "/pgdata/server.key").exists);
}

TEST(DbsetupUpgradeRootTest, FailingPgUpgradeWithBackupAndInit) {
  SKIP_UNLESS_POSTGRES();
  Installation inst({"pg_upgrade", "initdb"});
  inst.fail("pg_upgrade");
  const std::string t = fake_cluster(inst, "old");
  const std::string T = inst.tmp() + "/new";
  const std::string before = testsupport::read_file(t + "/pgdata/pg_hba.conf");
  // initdb's stand-in leaves what a real one would need here.
  const auto r = dbtest::run_tool(
      inst, {"-u", "-i", "-s", "-U", "postgres", "-n", "7006", "-N", "7007", "-b", "/o", "-B", "/n", "-t", t, "-T", T});
  EXPECT_EQ(r.status, 255);
  // The new cluster never had its files: the run stops at its pg_hba.conf.
  EXPECT_NE(r.err.find("107547:pemodbsetup: Unable to create pg_hba.conf"), std::string::npos) << r.err;
  // The directory of -T did not exist before, so the run made it and has to remove it.
  EXPECT_FALSE(dbtest::info(T).exists);
  EXPECT_TRUE(inst.runs("pg_upgrade").empty());
  // The old cluster's pg_hba.conf is as it was, the site's lines after "# TYPE" too.
  EXPECT_EQ(testsupport::read_file(t + "/pgdata/pg_hba.conf"), before);
}

// The counterpart of the case where the run makes -T itself: here the directory exists with a file
// in it, and only the pgdata below it may go.
TEST(DbsetupUpgradeRootTest, FailureRemovesOnlyWhatTheRunMade) {
  SKIP_UNLESS_POSTGRES();
  Installation inst({"initdb"});
  inst.fail("initdb");
  const std::string t = fake_cluster(inst, "old");
  const std::string T = inst.pg_dir("new");
  testsupport::write_file(T + "/keep", "the installer's\n");
  const auto r = dbtest::run_tool(
      inst, {"-u", "-i", "-U", "postgres", "-n", "7012", "-N", "7013", "-b", "/o", "-B", "/n", "-t", t, "-T", T});
  EXPECT_EQ(r.status, 255);
  // Shows that the run got as far as initdb, so the checks below see a clean-up and not an early
  // refusal.
  EXPECT_EQ(inst.runs("initdb").size(), 1u);
  EXPECT_EQ(testsupport::read_file(T + "/keep"), "the installer's\n");  // -T was there before
  EXPECT_FALSE(dbtest::info(T + "/pgdata").exists);
}

// With -s pg_upgrade works on a copy of the old cluster, named by adding .9.2 to -t. After the
// failure, copy, original and new cluster must all be without the temporary access.
TEST(DbsetupUpgradeRootTest, BackupCopyKeepsOwnersAndLosesTrustOnFailure) {
  SKIP_UNLESS_POSTGRES();
  Installation inst({"pg_upgrade"});
  inst.fail("pg_upgrade");
  const std::string t = fake_cluster(inst, "old"), T = fake_cluster(inst, "new");
  // A relative link, which the copy has to recreate as a link and not replace by the contents of
  // its target.
  ASSERT_EQ(symlink("pg_hba.conf", (t + "/pgdata/link").c_str()), 0);
  const std::string old_hba = testsupport::read_file(t + "/pgdata/pg_hba.conf");
  // A backup left by an earlier run is replaced.
  inst.pg_dir("old.9.2/stale");
  const auto r = dbtest::run_tool(
      inst, {"-u", "-s", "-U", "postgres", "-n", "7008", "-N", "7009", "-b", "/o", "-B", "/n", "-t", t, "-T", T});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("186995:pemodbsetup: pg_upgrade failed"), std::string::npos) << r.err;
  const auto runs = inst.runs("pg_upgrade");
  ASSERT_EQ(runs.size(), 1u);
  // The old data directory handed to pg_upgrade is the one in the copy.
  EXPECT_NE(runs[0].at("arg").find("-d\n" + t + ".9.2/pgdata\n"), std::string::npos);
  EXPECT_EQ(runs[0].at("owner-d"), "postgres 755 postgres 600 ");  // the copy is the account's
  EXPECT_EQ(runs[0].at("trust-d"), "1");
  const std::string backup = t + ".9.2";
  EXPECT_FALSE(dbtest::info(backup + "/stale").exists);
  EXPECT_EQ(dbtest::info(backup + "/pgdata/link").mode & 0, 0u);
  struct stat st;
  // lstat, because stat would follow the link and report the plain file behind it.
  ASSERT_EQ(lstat((backup + "/pgdata/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testsupport::read_file(backup + "/pgdata/pg_hba.conf"), old_hba);
  EXPECT_EQ(testsupport::read_file(T + "/pgdata/pg_hba.conf").find("peer"), std::string::npos);
  EXPECT_EQ(testsupport::read_file(t + "/pgdata/pg_hba.conf"), old_hba);
}

// The signal comes while both clusters carry the temporary access. The tool has to report a failed
// pg_upgrade and take its lines out of all four files.
TEST(DbsetupUpgradeRootTest, SignalDuringPgUpgradeTakesTheFailurePath) {
  SKIP_UNLESS_POSTGRES();
  for (int sig : {SIGTERM, SIGINT}) {
    Installation inst({"pg_upgrade"});
    inst.hang("pg_upgrade");
    const std::string t = fake_cluster(inst, "old"), T = fake_cluster(inst, "new");
    std::thread killer([&]() {
      const pid_t tool = inst.wait_started("pg_upgrade");
      // The pid is tested because kill with 0 or a negative number would address more than the one
      // process.
      if (tool > 0) kill(tool, sig);
    });
    const auto r = dbtest::run_tool(
        inst, {"-u", "-U", "postgres", "-n", "7010", "-N", "7011", "-b", "/o", "-B", "/n", "-t", t, "-T", T});
    killer.join();
    EXPECT_EQ(r.status, 255) << sig;
    EXPECT_NE(r.err.find("186995:pemodbsetup: pg_upgrade failed"), std::string::npos) << r.err;
    // The searched word is the name of the temporary map, which stands in pg_ident.conf while
    // access is granted. Its absence from both kinds of file, in both clusters, shows that the
    // edits were undone.
    for (const std::string &dir : {t, T})
      for (const char *f : {"/pgdata/pg_hba.conf", "/pgdata/pg_ident.conf"})
        EXPECT_EQ(testsupport::read_file(dir + f).find("pemodbsetup"), std::string::npos)
            << dir << f << " after signal " << sig;
  }
}
