// The command line of zorauthset: usage, the option table, port and host
// checks. None of these runs reaches the network or the system's files, so
// they run without a namespace and without root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authset_harness.h"

using authset_test::Installation;
using authset_test::kUsage;
using authset_test::Result;
using authset_test::run;

namespace {

const char kConf[] = "{\n    string authsvc_hostname = \"old.test\";\n    int authsvc_port = 1;\n};\n";

class AuthsetCommandLine : public ::testing::Test {
 protected:
  void SetUp() override { inst_.write_conf(kConf); }
  Result run_plain(const std::vector<std::string> &args) {
    authset_test::RunOptions opts;
    opts.isolated = false;
    return run(inst_, args, opts);
  }
  // Nothing was done: davo.conf as it was, no marker, no left-over file.
  void expect_untouched() {
    EXPECT_EQ(inst_.read_conf(), kConf);
    EXPECT_NE(access(inst_.marker().c_str(), F_OK), 0);
    EXPECT_TRUE(inst_.etc_extras().empty());
  }
  Installation inst_;
};

TEST_F(AuthsetCommandLine, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 255},                                         // no options at all
      {{"-c"}, 255},                                     // no host, no port
      {{"-c", "-h", "authsvc.test"}, 255},               // no port
      {{"-c", "-p", "8443"}, 255},                       // no host
      {{"-c", "-h", "", "-p", "8443"}, 255},             // empty host
      {{"-c", "-h", "authsvc.test", "-p", "0"}, 255},    // port 0
      {{"-c", "-h", "authsvc.test", "-p", "abc"}, 255},  // not a number: 0
      {{"-?"}, 0},
      {{"-x"}, 0},
      {{"-t", "-c", "-h", "authsvc.test", "-p", "8443", "-x"}, 0},  // unknown letter after the others
      {{"-c", "-h", "authsvc.test", "-p", "8443", "-?", "-t"}, 0},
      {{"-c", "-p", "8443", "-h"}, 0},  // -h without its argument
  };
  for (const auto &c : cases) {
    std::string line;
    for (const auto &a : c.args) line += " [" + a + "]";
    SCOPED_TRACE(line);
    Result r = run_plain(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.notice);
    expect_untouched();
  }
}

TEST_F(AuthsetCommandLine, NeitherJobDoesNothing) {
  Result r = run_plain({"-h", "authsvc.test", "-p", "8443"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // -D takes a level and is no job either.
  r = run_plain({"-D", "1", "-h", "authsvc.test", "-p", "8443"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expect_untouched();
}

TEST_F(AuthsetCommandLine, NegativePort) {
  for (const char *job : {"-c", "-t"}) {
    Result r = run_plain({job, "-h", "authsvc.test", "-p", "-5"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "121815:zorauthset: -5 is not a valid port number.\n");
  }
  expect_untouched();
}

// Hosts go unescaped into request URLs and into davo.conf: only DNS names and
// IP literals are taken, and nothing is cut.
TEST_F(AuthsetCommandLine, RefusedHosts) {
  const std::string label63(63, 'a');
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  const std::vector<std::string> refused = {
      "user@authsvc.test",
      "authsvc.test/x",
      "authsvc\\test",
      "authsvc.test\nint x = 1",
      "authsvc test",
      "auth\"svc",
      "authsvc.test:8443",
      "[::1]",
      "fe80::1%lo",
      "a..b",
      ".authsvc.test",
      "authsvc.test.",
      std::string(64, 'a') + ".test",
      name253 + "c",
      "authsvc_test",
      "\xc3\xa9.test",
      "localhost@evil.test",
      "evil.test?x",
      "evil.test#x",
  };
  for (const auto &host : refused) {
    SCOPED_TRACE(host);
    Result r = run_plain({"-c", "-h", host, "-p", "8443"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    expect_untouched();
  }
}

}  // namespace

namespace {

// The release identification text stays in the program for the tools that
// search program files for it.
TEST(AuthsetProgram, CarriesReleaseText) {
  Installation inst;
  EXPECT_NE(testsupport::read_file(inst.program()).find("@(#)Quelt Release:  "), std::string::npos);
}

}  // namespace
