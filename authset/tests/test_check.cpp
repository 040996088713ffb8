// zorauthset -t against the local HTTPS stand-in of the authentication
// service, as root in a private mount namespace whose CA bundle holds only
// the test CA.
#include <gtest/gtest.h>

#include <string>

#include "authset_harness.h"
#include "https_stub.h"

using authset_test::Installation;
using authset_test::Result;
using authset_test::run;
using axtest::HttpsStub;
using axtest::json_quote;

namespace {

// One version in the list is enough for a successful check; Replies shows that an empty list
// fails.
const char kVersions[] = R"({"status":"OK","data":{"version_list":[{"version":"1","uri":[]}]}})";
const char kFailPrefix[] = "129356:zorauthset: Unable to get supported versions from authentication server: ";
const char kRunning[] = "\nServer Message : Make sure that server is running\n";

// Builds the stub's script, which maps the request line to the status and body of the reply. The
// body is often JSON itself, so json_quote turns it into one JSON string: status 200 with the body
// not json gives {"GET /auth-server/api/pub/version":{"status":200,"body":"not json"}}.
std::string version_script(int status, const std::string &body) {
  return R"({"GET /auth-server/api/pub/version":{"status":)" + std::to_string(status) +
         ",\"body\":" + json_quote(body) + "}}";
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(const std::string &text, const std::string &suffix) {
  // The size test comes first: without it a text shorter than the suffix would make the unsigned
  // subtraction wrap and compare throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class AuthsetCheckRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    inst_.write_conf(kConf);
  }
  Result check(const std::string &host, int port, const authset_test::RunOptions &opts = {}) {
    return run(inst_, {"-t", "-h", host, "-p", std::to_string(port)}, opts);
  }
  void expect_conf_untouched() {
    EXPECT_EQ(inst_.read_conf(), kConf);
    EXPECT_NE(access(inst_.marker().c_str(), F_OK), 0);
  }
  // A failed check: 129356 with the library's text, exit status 255.
  void expect_failure(const Result &r, const std::string &text) {
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(starts_with(r.err, kFailPrefix)) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }
  // No test asks for old.test or port 1, so an unwanted update would show in the file.
  static constexpr const char *kConf =
      "{\n    string authsvc_hostname = \"old.test\";\n    int authsvc_port = 1;\n};\n";
  Installation inst_;
};

// The full path of a successful -t: one request without credentials, the success message on
// standard error, nothing on standard output, and davo.conf left alone because -c is absent.
TEST_F(AuthsetCheckRootTest, Online) {
  HttpsStub stub;
  stub.script(version_script(200, kVersions));
  Result r = check("localhost", stub.port());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.notice);
  EXPECT_EQ(r.err, "121816:zorauthset: Authentication server on localhost is online.\n");
  EXPECT_EQ(r.out, "");
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/auth-server/api/pub/version");
  EXPECT_EQ(reqs[0].header("authorization"), "");  // no credentials
  expect_conf_untouched();
}

// Runs both jobs at once with an IPv6 literal. The expected order of messages puts the check
// before the update, and the address goes into davo.conf as given, without brackets.
TEST_F(AuthsetCheckRootTest, OnlineOverIpv6) {
  if (!authset_test::have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on the loopback";
  HttpsStub stub("::1");
  stub.script(version_script(200, kVersions));
  Result r = run(inst_, {"-t", "-c", "-h", "::1", "-p", std::to_string(stub.port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "121816:zorauthset: Authentication server on ::1 is online.\n"
            "140643:zorauthset: Restart Quelt server for the changes to take effect.\n"
            "121817:zorauthset: Configuration updated successfully.\n");
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(inst_.read_conf(), "{\n    string authsvc_hostname = \"::1\";\n    int authsvc_port = " +
                                   std::to_string(stub.port()) + ";\n};\n");
}

TEST_F(AuthsetCheckRootTest, NoListener) {
  int port;
  {
    // The inner scope ends the stub and leaves its port without a listener; the number has to be
    // copied out before that.
    HttpsStub gone;  // a port that was free a moment ago
    port = gone.port();
  }
  Result r = check("localhost", port);
  expect_failure(r, "Couldn't connect to server");
  EXPECT_TRUE(ends_with(r.err, kRunning)) << r.err;
  expect_conf_untouched();
}

// Failures that come before any HTTP exchange. Both stubs are scripted with a good answer, so a
// connection that got through would end as online and leave a request behind.
TEST_F(AuthsetCheckRootTest, TrustAndNames) {
  HttpsStub stub;
  stub.script(version_script(200, kVersions));
  HttpsStub wrong("127.0.0.1", axtest::ServerCert::kWrongName);
  wrong.script(version_script(200, kVersions));
  struct Case {
    const char *what;
    std::string host;
    // The last case adds 65536 to the stub's port: 40000 would become 105536, whose low 16 bits
    // are 40000 again. A port cut to 16 bits would reach the stub and succeed, so the case shows
    // that this does not happen.
    int port;
    // Empty means the test CA; only the untrusted case binds the foreign one.
    std::string bundle;
    std::string text;
  } cases[] = {
      {"untrusted", "localhost", stub.port(), authset_test::foreign_ca_bundle(), "SSL certificate problem"},
      {"name mismatch", "localhost", wrong.port(), "", "SSL: no alternative certificate subject name matches"},
      {"unresolvable", "nosuch.test", stub.port(), "", "Could not resolve host: nosuch.test"},
      {"port above 65535", "localhost", 65536 + stub.port(), "", "URL using bad/illegal format or missing URL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    authset_test::RunOptions opts;
    opts.ca_bundle = c.bundle;
    Result r = check(c.host, c.port, opts);
    expect_failure(r, c.text);
    EXPECT_TRUE(ends_with(r.err, kRunning)) << r.err;
  }
  // None of them got as far as a request.
  EXPECT_TRUE(wrong.requests().empty());
  EXPECT_TRUE(stub.requests().empty());
  expect_conf_untouched();
}

// At -D 1 the text travels two ways, through the library's trace to standard output and through
// report to standard error, so both streams are searched for the escaped form and for a raw escape
// byte.
TEST_F(AuthsetCheckRootTest, CertificateNameEscapedInEveryLine) {
  // libcurl's error names the subject of the service's certificate: with
  // -D 1 it appears in the library's error line and in 129356, escaped in
  // both.
  HttpsStub evil("127.0.0.1", axtest::ServerCert::kEscapeName);
  evil.script(version_script(200, kVersions));
  Result r = run(inst_, {"-D", "1", "-t", "-h", "localhost", "-p", std::to_string(evil.port())});
  // The doubled backslash stands for the four visible characters \x1b, not for the control byte.
  const std::string shown =
      "SSL: certificate subject name 'evil\\x1b[31mRED' does not match target host name 'localhost'";
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(kFailPrefix + shown + kRunning), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("[ERROR] Curl failure [60]: " + shown + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_TRUE(evil.requests().empty());
}

// Takes one stub through answers that arrive but do not count as online. -c is given too, so an
// unchanged davo.conf shows that the failed check kept update_authsvc_conf from being called.
TEST_F(AuthsetCheckRootTest, Replies) {
  HttpsStub stub;
  struct Case {
    int status;
    std::string body;
    // Has to be the very end of standard error, which also fixes the order of the Server Message
    // parts: for status 500 the service's own Broken comes first, then the hint about the running
    // server. The replies with status 200 get no such hint.
    std::string text;
  } cases[] = {
      {200, R"({"status":"OK","data":{"version_list":[]}})", "Server does not support any client version\n"},
      {200, "not json", "Could not parse server-response from json string\n"},
      {500, R"({"status":"ERROR","message":{"description":"d","url":"u","message":"Broken","id":"x"}})",
       "GET failed with HTTP-ERROR: 500\nServer Message : Broken\nServer Message : Make sure that server is running\n"},
      {404, "<html></html>",
       "GET failed with HTTP-ERROR: 404\nServer Message : Could not parse server-response from json string\n"
       "Server Message : Make sure that server is running\n"},
      // The service's text reaches the terminal with its control characters
      // escaped: no screen clearing, no bell, no forged line.
      {500,
       R"({"status":"ERROR","message":{"description":"d","url":"u","message":"Bro\u001b[2Jken\u0007\r\n121816:zorauthset: Authentication server on localhost is online.\t\u007f","id":"x"}})",
       "GET failed with HTTP-ERROR: 500\nServer Message : Bro\\x1b[2Jken\\x07\\r\\n121816:zorauthset: Authentication "
       "server on localhost is online.\\t\\x7f\nServer Message : Make sure that server is running\n"},
      // C1 controls likewise (a CSI and a next-line in UTF-8).
      {500, R"({"status":"ERROR","message":{"description":"d","url":"u","message":"A\u009b31mB\u0085C","id":"x"}})",
       "GET failed with HTTP-ERROR: 500\nServer Message : A\\xc2\\x9b31mB\\xc2\\x85"
       "C\nServer Message : Make sure that server is running\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    stub.script(version_script(c.status, c.body));
    Result r = run(inst_, {"-t", "-c", "-h", "localhost", "-p", std::to_string(stub.port())});
    expect_failure(r, c.text);
    EXPECT_TRUE(ends_with(r.err, c.text)) << r.err;
    // A failed check stops the run before the update.
    expect_conf_untouched();
  }
}

// Follows authset_trace_threshold: -D 1 gives the warning threshold, -D 7 the info threshold, and
// without -D the trace is off. The program's DPRINTF lines are looked for on standard error, the
// library's trace on standard output, where check_authsvc sends it.
TEST_F(AuthsetCheckRootTest, DebugLevels) {
  HttpsStub stub;
  stub.script(version_script(200, kVersions));
  const std::string port = std::to_string(stub.port());
  // Level 1: the two debug lines, none of the library's info lines.
  Result r = run(inst_, {"-D", "1", "-t", "-h", "localhost", "-p", port});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Initializing context.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Checking connection by getting server's supported versions.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[INFO]"), std::string::npos) << r.out;
  // Level 7: the info lines on standard output, among them the URL asked.
  r = run(inst_, {"-D", "7", "-t", "-h", "localhost", "-p", port});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[INFO] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("https://localhost:" + port + "/auth-server/api/pub/version"), std::string::npos) << r.out;
  // Level 0: no trace lines at all, also on failure; level 1 shows the
  // library's error lines.
  std::string closed;
  {
    HttpsStub gone;
    closed = std::to_string(gone.port());
  }
  r = run(inst_, {"-t", "-h", "localhost", "-p", closed});
  EXPECT_EQ(r.status, 255);
  // The failure message itself goes to standard error, so an empty standard output means that no
  // trace line was written.
  EXPECT_EQ(r.out, "");
  r = run(inst_, {"-D", "1", "-t", "-h", "localhost", "-p", closed});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("[ERROR] "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[INFO]"), std::string::npos) << r.out;
}

}  // namespace
