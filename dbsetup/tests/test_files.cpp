// The database directory, the pg_hba.conf and main configuration rewrites,
// the certificate and key, and the files root writes where the database
// account can write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dbfixture.h"
#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using dbtest::hba_block;

// The code under test keeps its settings in the global g_dbsetup, so each test starts by clearing
// it; otherwise a user or owner set by one test would leak into the next. The owner ids are filled
// in after the clearing, which would wipe them, and name the running account so that tests without
// root can set them on files.
struct OwnState : ::testing::Test {
  void SetUp() override {
    dbsetup_state_clear();
    g_dbsetup.owner_uid = getuid();
    g_dbsetup.owner_gid = getgid();
  }
  TempDir tmp;
};

using DbsetupHbaTest = OwnState;
using DbsetupConfTest = OwnState;
using DbsetupCertTest = OwnState;
using DbsetupFilesRootTest = OwnState;

}  // namespace

// The file is handled in chunks of at most 79 characters, not in whole lines. With 76 characters
// in front, the first chunk ends in "# T" and the second starts with "YPE", so neither matches and
// the file stays as it was. With 79 in front, the second chunk starts exactly at "# TYPE", and the
// block replaces it and everything after it.
TEST_F(DbsetupHbaTest, BlockReplacesEverythingFromTheTypeChunk) {
  struct Case {
    const char *name;
    std::string before, after_trust0, after_trust1;
  } cases[] = {
      {"typical", "# head\n\n# TYPE  DATABASE USER ADDRESS METHOD\nlocal all all peer\n",
       "# head\n\n" + hba_block(false), "# head\n\n" + hba_block(true)},
      {"no type line", "# only\nlocal all all peer\n", "# only\nlocal all all peer\n", "# only\nlocal all all peer\n"},
      // "# TYPE" split by the 80-byte chunk boundary is not seen.
      {"type cut by chunk", std::string(76, 'x') + "# TYPE more\nlocal all all peer\n",
       std::string(76, 'x') + "# TYPE more\nlocal all all peer\n",
       std::string(76, 'x') + "# TYPE more\nlocal all all peer\n"},
      // A long line: only the chunk holding "# TYPE" goes, earlier chunks stay.
      {"type in second chunk", std::string(79, 'y') + "# TYPE\nrest\n", std::string(79, 'y') + hba_block(false),
       std::string(79, 'y') + hba_block(true)},
  };
  for (const Case &c : cases) {
    for (int trust : {0, 1}) {
      // Written anew for each trust value, because the call before has already replaced the file.
      // The odd mode 0640 shows below that the replacement takes over the old file's mode.
      write_file(tmp / "pg_hba.conf", c.before, 0640);
      ASSERT_EQ(dbsetup_write_pg_hba(tmp.path().c_str(), trust), 0) << c.name;
      EXPECT_EQ(read_file(tmp / "pg_hba.conf"), trust ? c.after_trust1 : c.after_trust0) << c.name;
      EXPECT_EQ(dbtest::info(tmp / "pg_hba.conf").mode, 0640u);
      EXPECT_FALSE(dbtest::info(tmp / "pg_hba_tmp.conf").exists);
    }
  }
}

// The hba line lets a local connection as pemouser in by peer authentication, and the ident line
// maps the operating system account to that role. PostgreSQL takes the first hba line that
// matches, so the added one has to stand before the site's own lines to have any effect.
TEST_F(DbsetupHbaTest, UpgradeLinesComeFirstAndLeaveTheRestAsItWas) {
  // Supplies the middle column of the expected ident line.
  kb_strlcpy(g_dbsetup.user, "postgres", sizeof g_dbsetup.user);
  const std::string line = "local\tall\t\tpemouser\t\t\t\t\tpeer map=pemodbsetup\n";
  const std::string map = "pemodbsetup\tpostgres\tpemouser\n";
  struct Case {
    const char *name;
    std::string hba, ident, hba_rest, ident_rest;
  } cases[] = {
      {"site lines", "# head\n# TYPE\nhost all all 10.0.0.1/32 md5\n", "# map\nsite bob bob\n",
       "# head\n# TYPE\nhost all all 10.0.0.1/32 md5\n", "# map\nsite bob bob\n"},
      // What a killed run left, also for another account, goes.
      {"left-over lines", "# head\n" + line + "host x\n", "a b c\npemodbsetup\tolduser\tpemouser\n", "# head\nhost x\n",
       "a b c\n"},
      // The same text inside a longer line is no line of the upgrade's.
      {"inside a long line", "#" + std::string(100, 'x') + line, std::string(90, 'y') + map,
       "#" + std::string(100, 'x') + line, std::string(90, 'y') + map},
      {"empty files", "", "", "", ""},
  };
  // Adding and then removing need not restore the input: in the left-over case the stale lines are
  // gone after both steps, so the rest is compared with its own expected text and not with what
  // was written.
  for (const Case &c : cases) {
    write_file(tmp / "pg_hba.conf", c.hba, 0640);
    write_file(tmp / "pg_ident.conf", c.ident, 0640);
    ASSERT_EQ(dbsetup::add_upgrade_lines(tmp.path().c_str()), 0) << c.name;
    EXPECT_EQ(read_file(tmp / "pg_hba.conf"), line + c.hba_rest) << c.name;
    EXPECT_EQ(read_file(tmp / "pg_ident.conf"), map + c.ident_rest) << c.name;
    ASSERT_EQ(dbsetup::remove_upgrade_lines(tmp.path().c_str()), 0) << c.name;
    EXPECT_EQ(read_file(tmp / "pg_hba.conf"), c.hba_rest) << c.name;
    EXPECT_EQ(read_file(tmp / "pg_ident.conf"), c.ident_rest) << c.name;
    EXPECT_EQ(dbtest::info(tmp / "pg_hba.conf").mode, 0640u) << c.name;
    // The set-up's rewrite drops a left-over line too.
    write_file(tmp / "pg_hba.conf", line + "# TYPE\n", 0640);
    // The left-over line stands before "# TYPE", in the part the rewrite otherwise keeps, so it
    // has to be dropped by a match of its own.
    ASSERT_EQ(dbsetup_write_pg_hba(tmp.path().c_str(), 0), 0);
    EXPECT_EQ(read_file(tmp / "pg_hba.conf"), hba_block(false)) << c.name;
  }
  EXPECT_EQ(dbsetup::add_upgrade_lines((tmp / "missing").c_str()), -1);
}

// The input is missing here, so the call must fail and leave no half-made replacement behind.
TEST_F(DbsetupHbaTest, MissingFileFailsWithoutTemporaryFile) {
  EXPECT_EQ(dbsetup_write_pg_hba(tmp.path().c_str(), 0), -1);
  EXPECT_FALSE(dbtest::info(tmp / "pg_hba_tmp.conf").exists);
}

TEST_F(DbsetupConfTest, SubstitutesTheFourteenKeys) {
  // The last two lines pin how keys are matched. A key counts anywhere in a line, so the
  // max_connections line turns into a port line because of its comment. When a line holds two
  // keys, listen_addresses wins over port.
  const std::string before =
      "#listen_addresses = 'localhost'\t# what IP address(es) to listen on;\n"
      "port = 5432\t\t\t\t# (change requires restart)\n"
      "#ssl = off\n"
      "#ssl_ciphers = 'HIGH:MEDIUM:+3DES:!aNULL' # allowed SSL ciphers\n"
      "#ssl_cert_file = 'server.crt'\n"
      "#ssl_key_file = 'server.key'\n"
      "#log_destination = 'stderr'\n"
      "#logging_collector = off\n"
      "#log_directory = 'log'\n"
      "#log_filename = 'postgresql-%Y-%m-%d_%H%M%S.log'\n"
      "#log_truncate_on_rotation = off\n"
      "#log_rotation_age = 1d\n"
      "#wal_level = replica\n"
      "#max_wal_senders = 10\n"
      "shared_buffers = 128MB\n"
      "#max_connections = 100 # port = in a comment\n"
      "listen_addresses and port = together\n";
  // A matching line is replaced whole, with its comment and any leading '#', so settings that were
  // commented out become active. Only the port comes from the caller. The rotation age is in
  // minutes: 1440 is 24 * 60, the same day as the 1d it replaces.
  const std::string after =
      "listen_addresses = '127.0.0.1,::1'\t\t\t# what IP address(es) to listen on;\n"
      "port = 6123\t\t\t\t# (change requires restart)\n"
      "ssl = on\t\t# (change requires restart)\n"
      "ssl_ciphers = 'TLSv1.2:HIGH:!SSLv3:!NULL:!ADH:!MEDIUM:!LOW:!EXP:!MD5:!RC4:!3DES:@STRENGTH' "
      "#allowed SSL ciphers\n"
      "ssl_cert_file = 'server.crt'\t\t# (change requires restart)\n"
      "ssl_key_file = 'server.key'\t\t# (change requires restart)\n"
      "log_destination = 'stderr'\t\t# Valid values are combinations of\n"
      "logging_collector = on\t\t# Enable capturing of stderr and csvlog\n"
      "log_directory = 'pg_log'\t\t# directory where log files are written,\n"
      "log_filename = 'postgresql-%a.log'\t\t# log file name pattern,\n"
      "log_truncate_on_rotation = on\t\t#  If on, an existing log file with the\n"
      "log_rotation_age = 1440\t\t#  Automatic rotation of logfiles will\n"
      "wal_level = archive\t\t# minimal, archive, or hot_standby\n"
      "max_wal_senders = 2\t\t# max number of walsender processes\n"
      "shared_buffers = 128MB\n"
      "port = 6123\t\t\t\t# (change requires restart)\n"
      "listen_addresses = '127.0.0.1,::1'\t\t\t# what IP address(es) to listen on;\n";
  write_file(tmp / "postgresql.conf", before, 0600);
  ASSERT_EQ(dbsetup_write_server_conf(tmp.path().c_str(), 6123), 0);
  EXPECT_EQ(read_file(tmp / "postgresql.conf"), after);
  EXPECT_FALSE(dbtest::info(tmp / "postgresql_tmp.conf").exists);
}

TEST_F(DbsetupConfTest, LongLinesAreMatchedPerChunk) {
  // 100 characters: the key sits in the second chunk, which alone is replaced.
  const std::string line = std::string(85, '-') + "#wal_level = x\n";
  write_file(tmp / "postgresql.conf", line);
  ASSERT_EQ(dbsetup_write_server_conf(tmp.path().c_str(), 1), 0);
  // The first chunk, 79 dashes, is copied as it is. The second holds the remaining 6 dashes and
  // the key and is replaced whole, so those 6 are lost and the new setting is joined to the first
  // 79.
  EXPECT_EQ(read_file(tmp / "postgresql.conf"),
            std::string(79, '-') + "wal_level = archive\t\t# minimal, archive, or hot_standby\n");
}

TEST_F(DbsetupConfTest, FailedWriteKeepsTheOldFile) {
  // A full disk, made by a file-size limit in a child process.
  std::string before;
  // Makes well over 10,000 bytes, so both rewrites run into the 4096-byte limit set below. Each
  // line also contains the port key, so the configuration rewrite has to replace it.
  for (int i = 0; i < 400; i++) before += "# filler line " + std::to_string(i) + " port = 1\n";
  write_file(tmp / "postgresql.conf", before);
  write_file(tmp / "pg_hba.conf", before + "# TYPE\n");
  // Runs in a child because the limit covers the whole process, and a lowered hard limit cannot be
  // raised again without privilege.
  const int status = testsupport::run_in_child([&]() {
    // By default this signal kills the process at the limit; once ignored, the write fails with an
    // error that the code under test can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    const int conf = dbsetup_write_server_conf(tmp.path().c_str(), 7);
    const int hba = dbsetup_write_pg_hba(tmp.path().c_str(), 1);
    // Each call has its own bit, so the status tells which one failed to report the error: 1 for
    // the configuration, 2 for pg_hba.conf, 3 for both.
    return (conf == -1 ? 0 : 1) | (hba == -1 ? 0 : 2);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(tmp / "postgresql.conf"), before);
  EXPECT_EQ(read_file(tmp / "pg_hba.conf"), before + "# TYPE\n");
  EXPECT_FALSE(dbtest::info(tmp / "postgresql_tmp.conf").exists);
  EXPECT_FALSE(dbtest::info(tmp / "pg_hba_tmp.conf").exists);
}

TEST_F(DbsetupCertTest, KeyAndSelfSignedCertificateForPemodb) {
  write_file(tmp / "server.crt", "old certificate");
  // Starts out readable by others, so the 0600 expected below shows that the old file's mode is
  // not carried over to the new key.
  write_file(tmp / "server.key", "old key", 0644);
  ASSERT_EQ(dbsetup_create_certificates(tmp.path().c_str()), 0);
  for (const char *name : {"server.crt", "server.key"}) {
    EXPECT_EQ(dbtest::info(tmp / name).mode, 0600u) << name;
    EXPECT_EQ(dbtest::info(tmp / name).uid, getuid()) << name;
  }
  const auto cert = testsupport::run_shell("openssl x509 -in " + (tmp / "server.crt") +
                                           " -noout -subject -issuer -serial -enddate -text");
  ASSERT_EQ(cert.status, 0) << cert.err;
  // An equal subject and issuer mark the certificate as self-signed. The texts searched for follow
  // the layout of the openssl program's output, including the blanks around '='.
  EXPECT_NE(cert.out.find("subject=CN = pemodb"), std::string::npos) << cert.out;
  EXPECT_NE(cert.out.find("issuer=CN = pemodb"), std::string::npos);
  EXPECT_NE(cert.out.find("serial=00"), std::string::npos);
  EXPECT_NE(cert.out.find("notAfter=Jan 18 03:14:07 2038 GMT"), std::string::npos);
  EXPECT_NE(cert.out.find("sha512WithRSAEncryption"), std::string::npos);
  EXPECT_NE(cert.out.find("Public-Key: (2048 bit)"), std::string::npos);
  const auto key = testsupport::run_shell("openssl rsa -in " + (tmp / "server.key") + " -check -noout");
  EXPECT_EQ(key.status, 0) << key.err;
  // Certificate and key are separate files that could each be valid and still not belong together,
  // so the public key is taken from both and compared.
  const auto match =
      testsupport::run_shell("test \"$(openssl x509 -in " + (tmp / "server.crt") +
                             " -noout -pubkey)\" = \"$(openssl pkey -in " + (tmp / "server.key") + " -pubout)\"");
  EXPECT_EQ(match.status, 0);
}

// ---- As root: owners, planted links ---------------------------------------------------

TEST_F(DbsetupFilesRootTest, ExistingDirectoryGetsTheUserAndMode0700) {
  SKIP_UNLESS_POSTGRES();
  const std::string dir = tmp / "db";
  mkdir(dir.c_str(), 0755);
  // This function returns 1 for success and 0 for failure, unlike the other calls tested here,
  // which return 0 and -1.
  EXPECT_EQ(dbsetup_make_db_dir(dir.c_str(), "postgres"), 1);
  EXPECT_EQ(dbtest::info(dir).uid, dbtest::postgres_uid());
  EXPECT_EQ(dbtest::info(dir).mode, 0700u);
  const std::string fresh = tmp / "fresh";
  EXPECT_EQ(dbsetup_make_db_dir(fresh.c_str(), "postgres"), 1);
  EXPECT_EQ(dbtest::info(fresh).mode, 0700u);
  EXPECT_EQ(dbsetup_make_db_dir((tmp / "x").c_str(), "no-such-user-here"), 0);
  // A missing parent directory is not created; the call fails instead.
  EXPECT_EQ(dbsetup_make_db_dir((tmp / "missing/parent").c_str(), "postgres"), 0);
}

TEST_F(DbsetupFilesRootTest, FilesGetTheOwnerOfPgHba) {
  SKIP_UNLESS_POSTGRES();
  const uid_t pu = dbtest::postgres_uid();
  const gid_t pg = dbtest::postgres_gid();
  write_file(tmp / "pg_hba.conf", "# TYPE\n", 0600);
  ASSERT_EQ(chown((tmp / "pg_hba.conf").c_str(), pu, pg), 0);
  // Owned by root, unlike pg_hba.conf, so the loop below shows that the owner is taken from
  // pg_hba.conf and not from each file being replaced.
  write_file(tmp / "postgresql.conf", "port = 1\n", 0644);  // root's own
  ASSERT_EQ(dbsetup_configure(tmp.path().c_str(), 6000), 0);
  ASSERT_EQ(dbsetup_write_password_file(tmp.path().c_str()), 0);
  for (const char *name : {"pg_hba.conf", "postgresql.conf", "server.crt", "server.key", "pemodb.conf"}) {
    EXPECT_EQ(dbtest::info(tmp / name).uid, pu) << name;
    EXPECT_EQ(dbtest::info(tmp / name).gid, pg) << name;
  }
  // SetUp stored root's id here, so this shows that the calls above replaced it with the owner
  // they found.
  EXPECT_EQ(g_dbsetup.owner_uid, pu);
}

TEST_F(DbsetupFilesRootTest, PlantedLinksAreNeverFollowed) {
  SKIP_UNLESS_POSTGRES();
  // The database account must be able to pass through tmp to reach its data directory and plant
  // the links there.
  chmod(tmp.path().c_str(), 0755);
  const std::string data = tmp / "data";
  mkdir(data.c_str(), 0700);
  chown(data.c_str(), dbtest::postgres_uid(), dbtest::postgres_gid());
  write_file(data + "/pg_hba.conf", "# TYPE\n", 0600);
  write_file(data + "/postgresql.conf", "port = 1\n", 0600);
  chown((data + "/pg_hba.conf").c_str(), dbtest::postgres_uid(), dbtest::postgres_gid());
  chown((data + "/postgresql.conf").c_str(), dbtest::postgres_uid(), dbtest::postgres_gid());
  const std::string victim = tmp / "victim";
  // Holds known text and belongs to root, so a write or a chown that went through one of the links
  // would show up in the checks below.
  write_file(victim, "root's file\n", 0600);
  // The database account plants links at every name root writes.
  const char *names[] = {"pg_hba_tmp.conf", "postgresql_tmp.conf", "server_tmp.crt", "server_tmp.key",
                         "pemodb_tmp.conf", "server.crt",          "server.key",     "pemodb.conf"};
  for (const char *name : names) ASSERT_EQ(dbtest::as_postgres("ln -s " + victim + " " + data + "/" + name), 0) << name;
  ASSERT_EQ(dbsetup_configure(data.c_str(), 6001), 0);
  ASSERT_EQ(dbsetup_write_password_file(data.c_str()), 0);
  EXPECT_EQ(read_file(victim), "root's file\n");
  EXPECT_EQ(dbtest::info(victim).uid, 0u);
  EXPECT_EQ(dbtest::info(victim).mode, 0600u);
  // info does not follow links, and on Linux a link reports mode 0777, so 0600 proves that the
  // link itself was replaced by a file.
  for (const char *name : {"server.crt", "server.key", "pemodb.conf"})
    EXPECT_EQ(dbtest::info(data + "/" + name).mode, 0600u) << name;  // plain files now

  // A link at the file that is read is refused, not copied from.
  unlink((data + "/pg_hba.conf").c_str());
  ASSERT_EQ(dbtest::as_postgres("ln -s " + victim + " " + data + "/pg_hba.conf"), 0);
  // Following the link would copy a file that root alone can read into one the database account
  // owns.
  EXPECT_EQ(dbsetup_write_pg_hba(data.c_str(), 0), -1);
  EXPECT_EQ(read_file(victim), "root's file\n");
}

// The two files have to change together: a new certificate beside the old key would not match it,
// and the server could not use the pair. So the certificate, though written in full, must not take
// its place once the key has failed.
TEST_F(DbsetupCertTest, FailedWriteKeepsTheOldPair) {
  write_file(tmp / "server.crt", "old certificate", 0600);
  write_file(tmp / "server.key", "old key", 0600);
  // The certificate (about 1 KB) fits, the key (about 1.7 KB) does not.
  const int status = testsupport::run_in_child([&]() {
    signal(SIGXFSZ, SIG_IGN);
    // 1400 bytes lies between the two sizes, so the failure comes after the first file has been
    // written.
    struct rlimit lim = {1400, 1400};
    setrlimit(RLIMIT_FSIZE, &lim);
    return dbsetup_create_certificates(tmp.path().c_str()) == -1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(tmp / "server.crt"), "old certificate");
  EXPECT_EQ(read_file(tmp / "server.key"), "old key");
  EXPECT_FALSE(dbtest::info(tmp / "server_tmp.crt").exists);
  EXPECT_FALSE(dbtest::info(tmp / "server_tmp.key").exists);
}
