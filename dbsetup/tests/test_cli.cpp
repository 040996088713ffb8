// The command line: usage lines and the checks, run as the real program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbfixture.h"

namespace {

// Compared as a whole with the tool's standard output, so the blank before the first line break
// belongs to the expected text.
const std::string kUsage =
    "Usage: pemodbsetup [-C] [-U username] [-n Portnumber] [-D DbgLevel] Database Directory \n"
    "-C: Configure only without initializing database\n"
    "-U: User to impersonate\n"
    "-n: Port number\n"
    "-D: Debug level\n"
    "-g: Generate Random Password\n";

}  // namespace

// Each case expects exactly one of the two streams to carry text: usage goes to standard output, a
// failed check to standard error. The upgrade cases also pin the order of the checks. Without -i
// the missing cluster at -T is reported although -U is missing too; with -i the account is checked
// next, then paths made of slashes, and last the cluster at -t.
TEST(DbsetupCliTest, FormErrorsAndFailedChecks) {
  // One installation serves all the cases, since a refused command must leave nothing that could
  // affect the next one.
  dbtest::Installation inst;
  // Neither directory is created, which is what lets the "no cluster" cases fail as expected.
  const std::string t = inst.tmp() + "/old", T = inst.tmp() + "/new";
  // Eight characters longer than the 32 that the tool's message is expected to show.
  const std::string u40(40, 'u');
  // An account that surely exists, so the cases using it get past the account check and reach the
  // path checks behind it.
  const std::string me = getpwuid(getuid())->pw_name;
  testsupport::write_file(inst.tmp() + "/empty", "", 0600);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {"no operand", {}, kUsage, ""},
      {"two operands", {"a", "b"}, kUsage, ""},
      {"unknown option", {"-z", "dir"}, kUsage, ""},
      {"question mark", {"-?"}, kUsage, ""},
      {"missing option value", {"dir", "-n"}, kUsage, ""},
      {"port 0", {"-n", "0", "dir"}, "", "107545:pemodbsetup: Invalid port number specified\n"},
      {"port not a number", {"-n", "abc", "dir"}, "", "107545:pemodbsetup: Invalid port number specified\n"},
      {"negative port, upgrade", {"-u", "-n", "-3"}, "", "107545:pemodbsetup: Invalid port number specified\n"},
      {"upgrade with -C", {"-u", "-C", "-b", "b", "-B", "B", "-t", t, "-T", T}, kUsage, ""},
      {"upgrade without -T", {"-u", "-b", "b", "-B", "B", "-t", t}, kUsage, ""},
      {"upgrade without -b", {"-u", "-B", "B", "-t", t, "-T", T}, kUsage, ""},
      {"upgrade, no cluster at -T",
       {"-u", "-b", "b", "-B", "B", "-t", t, "-T", T},
       "",
       "186985:pemodbsetup: Path " + T +
           " does not contain database. Either create a db using initdb or use -i option to call "
           "initdb during pg_upgrade\n"},
      {"upgrade without -U",
       {"-u", "-i", "-N", "0", "-b", "b", "-B", "B", "-t", t, "-T", T},
       "",
       "107373:pemodbsetup: Unable to setup user context for user \n"},
      {"user cut to 32",
       {"-u", "-i", "-U", u40, "-b", "b", "-B", "B", "-t", t, "-T", T},
       "",
       "107373:pemodbsetup: Unable to setup user context for user " + u40.substr(0, 32) + "\n"},
      {"upgrade from /",
       {"-u", "-i", "-U", me, "-b", "b", "-B", "B", "-t", "/", "-T", T},
       "",
       "186987:pemodbsetup: Invalid input parameters\n"},
      {"upgrade into ///",
       {"-u", "-i", "-U", me, "-b", "b", "-B", "B", "-t", t, "-T", "///"},
       "",
       "186987:pemodbsetup: Invalid input parameters\n"},
      {"-P with -g", {"-P", "file", "-g", "dir"}, kUsage, ""},
      {"-P empty", {"-P", "", "dir"}, kUsage, ""},
      {"-P unreadable",
       {"-P", inst.tmp() + "/nofile", inst.tmp() + "/db"},
       "",
       "107546:pemodbsetup: Unable to open file " + inst.tmp() + "/nofile: No such file or directory\n"},
      {"-P on an empty file",
       {"-P", inst.tmp() + "/empty", inst.tmp() + "/db"},
       "",
       "The password file " + inst.tmp() + "/empty holds no password; nothing was set up\n"},
      {"-P on /dev/null",
       {"-P", "/dev/null", inst.tmp() + "/db"},
       "",
       "The password file /dev/null holds no password; nothing was set up\n"},
      {"unknown account",
       {"-U", "no-such-account-here", inst.tmp() + "/db"},
       "",
       "107562:pemodbsetup: Unable to get uid and gid of user no-such-account-here\n"},
      {"upgrade, no cluster at -t",
       {"-u", "-i", "-U", me, "-b", "b", "-B", "B", "-t", t, "-T", T},
       "",
       "Path " + t + " does not contain database\n"},
      {"-C without files",
       {"-C", inst.tmp() + "/nothing"},
       "",
       "107549:pemodbsetup: Could not open file " + inst.tmp() +
           "/nothing/pg_hba.conf for reading: No such file or directory\n"
           "107547:pemodbsetup: Unable to create pg_hba.conf\n"},
  };
  for (const Case &c : cases) {
    const auto r = dbtest::run_tool(inst, c.args);
    // An exit status keeps the low eight bits, so 255 is also what an exit with -1 looks like from
    // outside.
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // None of them made anything.
  EXPECT_FALSE(dbtest::info(inst.tmp() + "/db").exists);
  // Also covers the upgrade cases with -i, which allows the new cluster to be created: they have
  // to fail before that happens.
  EXPECT_FALSE(dbtest::info(T).exists);
}
