/*
 * Makes keys, certificates and chains with the openssl command and the testpki steps, leaving the
 * files in the caller's directory and returning texts read back from them. Signing names its
 * issuer within that directory, so an issuer is made before what it signs. A failed step only
 * marks the test as failed and the work goes on, so a return does not mean success.
 */
#include "vesl_testutil.h"

#include <gtest/gtest.h>

#include "pki.h"
#include "vesl.h"

namespace vesl_test {

// args becomes part of a shell line, so any quoting is up to the caller. Without check, the caller
// judges the status.
testsupport::RunResult openssl(const std::string &args, bool check, const std::string &input) {
  testsupport::RunResult r = testsupport::run_shell("openssl " + args, input);
  if (check) {
    EXPECT_EQ(0, r.status) << "openssl " << args << "\n" << r.err;
  }
  return r;
}

namespace {
// Fails the test when one of the certificate steps failed.
void check(const testsupport::RunResult &r) { EXPECT_EQ(0, r.status) << r.out << r.err; }
}  // namespace

Pki make_pki(const std::string &dir) {
  using testpki::Key;
  Pki p;
  p.dir = dir;
  const std::string d = dir + "/";
  check(testpki::make_ca(dir, "root", "/CN=Test-Root/O=Vesl-Tests", Key::rsa2048, 3650));
  // CA:TRUE is what lets the leaf verify through this certificate.
  check(testpki::sign_new(dir, "inter", "/CN=Test-Intermediate/O=Vesl-Tests", "root",
                          "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n", Key::rsa2048, 3650));
  check(testpki::sign_new(dir, "leaf", "/CN=localhost", "inter",
                          "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n",
                          Key::rsa2048, 3650));
  p.root_key = testsupport::read_file(d + "root.key");
  p.root_cert = testsupport::read_file(d + "root.pem");
  p.inter_key = testsupport::read_file(d + "inter.key");
  p.inter_cert = testsupport::read_file(d + "inter.pem");
  p.leaf_key = testsupport::read_file(d + "leaf.key");
  p.leaf_cert = testsupport::read_file(d + "leaf.pem");
  // The leaf comes first because OpenSSL takes the first certificate of a chain file as the
  // server's own.
  testsupport::write_file(d + "chain.pem", p.leaf_cert + p.inter_cert + p.root_cert);
  return p;
}

void make_ec_cert(const std::string &dir) {
  // With -nodes the key is stored unencrypted and loads without a passphrase.
  openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 365"
      " -subj /CN=localhost -keyout " +
      dir + "/ec.key -out " + dir + "/ec.pem");
}

std::vector<std::string> make_long_chain(const std::string &dir, int n) {
  using testpki::Key;
  const std::string d = dir + "/";
  std::vector<std::string> pems;
  check(testpki::make_ca(dir, "l0", "/CN=Long-0", Key::rsa2048, 3650));
  pems.push_back(testsupport::read_file(d + "l0.pem"));
  // For n = 3: l0 is the root, l1 the CA Long-1 signed by l0, and l2 the localhost leaf signed by
  // l1. long.pem then holds l2, l1, l0.
  for (int i = 1; i < n; ++i) {
    const std::string me = "l" + std::to_string(i), up = "l" + std::to_string(i - 1);
    const std::string cn = i == n - 1 ? "localhost" : "Long-" + std::to_string(i);
    check(testpki::sign_new(dir, me, "/CN=" + cn, up,
                            i == n - 1 ? "subjectAltName=DNS:localhost\n" : "basicConstraints=critical,CA:TRUE\n",
                            Key::rsa2048, 3650));
    pems.push_back(testsupport::read_file(d + me + ".pem"));
  }
  std::string chain;
  for (auto it = pems.rbegin(); it != pems.rend(); ++it) chain += *it;
  testsupport::write_file(d + "long.pem", chain);
  testsupport::write_file(d + "long.key", testsupport::read_file(d + "l" + std::to_string(n - 1) + ".key"));
  return pems;
}

// A failed ASSERT returns from this function only; the caller carries on.
void init_layer() { ASSERT_EQ(nullptr, vesl_init()); }

}  // namespace vesl_test
