#include "vesl_testutil.h"

#include <gtest/gtest.h>

#include "vesl.h"

namespace vesl_test {

testsupport::RunResult openssl(const std::string &args, bool check, const std::string &input) {
  testsupport::RunResult r = testsupport::run_shell("openssl " + args, input);
  if (check) {
    EXPECT_EQ(0, r.status) << "openssl " << args << "\n" << r.err;
  }
  return r;
}

namespace {
void sign(const std::string &dir, const std::string &csr, const std::string &ca,
          const std::string &ext, const std::string &out) {
  testsupport::write_file(dir + "/ext.cnf", ext);
  openssl("x509 -req -in " + dir + "/" + csr + " -CA " + dir + "/" + ca + ".pem -CAkey " + dir +
          "/" + ca + ".key -CAcreateserial -days 3650 -sha256 -extfile " + dir + "/ext.cnf -out " +
          dir + "/" + out);
}
}  // namespace

Pki make_pki(const std::string &dir) {
  Pki p;
  p.dir = dir;
  const std::string d = dir + "/";
  openssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj /CN=Test-Root/O=Vesl-Tests"
          " -keyout " + d + "root.key -out " + d + "root.pem"
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
  openssl("req -new -newkey rsa:2048 -nodes -subj /CN=Test-Intermediate/O=Vesl-Tests -keyout " +
          d + "inter.key -out " + d + "inter.csr");
  sign(dir, "inter.csr", "root", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n",
       "inter.pem");
  openssl("req -new -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "leaf.key -out " +
          d + "leaf.csr");
  sign(dir, "leaf.csr", "inter",
       "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n",
       "leaf.pem");
  p.root_key = testsupport::read_file(d + "root.key");
  p.root_cert = testsupport::read_file(d + "root.pem");
  p.inter_key = testsupport::read_file(d + "inter.key");
  p.inter_cert = testsupport::read_file(d + "inter.pem");
  p.leaf_key = testsupport::read_file(d + "leaf.key");
  p.leaf_cert = testsupport::read_file(d + "leaf.pem");
  testsupport::write_file(d + "chain.pem", p.leaf_cert + p.inter_cert + p.root_cert);
  return p;
}

void make_ec_cert(const std::string &dir) {
  openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 365"
          " -subj /CN=localhost -keyout " + dir + "/ec.key -out " + dir + "/ec.pem");
}

std::vector<std::string> make_long_chain(const std::string &dir, int n) {
  const std::string d = dir + "/";
  std::vector<std::string> pems;
  openssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj /CN=Long-0 -keyout " + d +
          "l0.key -out " + d + "l0.pem -addext basicConstraints=critical,CA:TRUE");
  pems.push_back(testsupport::read_file(d + "l0.pem"));
  for (int i = 1; i < n; ++i) {
    const std::string me = "l" + std::to_string(i), up = "l" + std::to_string(i - 1);
    const std::string cn = i == n - 1 ? "localhost" : "Long-" + std::to_string(i);
    openssl("req -new -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + d + me +
            ".key -out " + d + me + ".csr");
    sign(dir, me + ".csr", up, i == n - 1 ? "subjectAltName=DNS:localhost\n" : "basicConstraints=critical,CA:TRUE\n",
         me + ".pem");
    pems.push_back(testsupport::read_file(d + me + ".pem"));
  }
  std::string chain;
  for (auto it = pems.rbegin(); it != pems.rend(); ++it) chain += *it;
  testsupport::write_file(d + "long.pem", chain);
  testsupport::write_file(d + "long.key", testsupport::read_file(d + "l" + std::to_string(n - 1) + ".key"));
  return pems;
}

void init_layer() { ASSERT_EQ(nullptr, vesl_init()); }

}  // namespace vesl_test
