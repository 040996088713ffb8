// Whole keys and certificates, checked with the openssl command.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "testsupport.h"
#include "vesl.h"
#include "vesl_testutil.h"

using testsupport::TempDir;
using vesl_test::code_of;
using vesl_test::composed;
using vesl_test::openssl;
using vesl_test::text_of;

namespace {

struct Texts {
  char *key = nullptr;
  char *other = nullptr;
  ~Texts() {
    free(key);
    free(other);
  }
};

// `openssl x509 -text` of a PEM certificate.
std::string x509_text(const TempDir &tmp, const std::string &pem) {
  testsupport::write_file(tmp / "c.pem", pem);
  return openssl("x509 -in " + tmp / "c.pem" + " -noout -text -nameopt oneline").out;
}

vesl_key *key_from(const std::string &pem) {
  vesl_key *key = nullptr;
  EXPECT_EQ(nullptr, vesl_key_from_pem(pem.c_str(), &key));
  return key;
}

class VeslCertMakeTest : public ::testing::Test {
 protected:
  void SetUp() override { vesl_test::init_layer(); }
  TempDir tmp;
};

}  // namespace

TEST_F(VeslCertMakeTest, PemodbKeyAndCertificate) {
  Texts t;
  const time_t before = time(nullptr);
  ASSERT_EQ(nullptr, vesl_create_key_cert("pemodb", &t.key, &t.other, 2048, 1020));
  ASSERT_NE(nullptr, t.key);
  ASSERT_NE(nullptr, t.other);
  EXPECT_EQ(0, std::string(t.key).rfind("-----BEGIN PRIVATE KEY-----\n", 0));
  EXPECT_EQ(0, std::string(t.other).rfind("-----BEGIN CERTIFICATE-----\n", 0));

  testsupport::write_file(tmp / "k.pem", t.key);
  testsupport::write_file(tmp / "c.pem", t.other);
  EXPECT_NE(std::string::npos, openssl("rsa -in " + tmp / "k.pem" + " -check -noout").out.find("RSA key ok"));
  const std::string text = x509_text(tmp, t.other);
  EXPECT_NE(std::string::npos, text.find("Version: 3 (0x2)")) << text;
  EXPECT_NE(std::string::npos, text.find("Serial Number: 0 (0x0)")) << text;
  EXPECT_NE(std::string::npos, text.find("Signature Algorithm: sha512WithRSAEncryption")) << text;
  EXPECT_NE(std::string::npos, text.find("Issuer: CN = pemodb\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Subject: CN = pemodb\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Not After : Jan 18 03:14:07 2038 GMT")) << text;
  EXPECT_NE(std::string::npos, text.find("Public-Key: (2048 bit)")) << text;
  EXPECT_EQ(std::string::npos, text.find("X509v3 extensions")) << text;

  // notBefore is the moment of creation.
  const std::string start = openssl("x509 -in " + tmp / "c.pem" + " -noout -startdate -dateopt iso_8601").out;
  struct tm tm = {};
  ASSERT_NE(nullptr, strptime(start.c_str(), "notBefore=%Y-%m-%d %H:%M:%SZ", &tm)) << start;
  const time_t nb = timegm(&tm);
  EXPECT_LE(before - 1, nb);
  EXPECT_GE(time(nullptr) + 1, nb);

  // The key belongs to the certificate.
  EXPECT_EQ(openssl("x509 -in " + tmp / "c.pem" + " -noout -modulus").out,
            openssl("rsa -in " + tmp / "k.pem" + " -noout -modulus").out);
  EXPECT_EQ(nullptr, vesl_check_key_pem(t.other, t.key));
  int bits = 0;
  EXPECT_EQ(nullptr, vesl_cert_pem_key_bits(t.other, &bits));
  EXPECT_EQ(2048, bits);
}

TEST_F(VeslCertMakeTest, VariantsAndDigests) {
  struct Case {
    const char *name;
    vesl_result (*make)(const char *, char **, char **, int, int);
    int digest;
    const char *expect;
  } cases[] = {
      {"sha256", vesl_create_key_cert, 1010, "Signature Algorithm: sha256WithRSAEncryption"},
      {"ca", vesl_create_key_ca_cert, 1020, "X509v3 Basic Constraints: critical\n                CA:TRUE"},
      {"full", vesl_create_key_cert_full, 1010,
       "Subject: CN = full, OU = Varonel, O = ZANT, L = Fenwold, ST = TX, C = US"},
  };
  for (const Case &c : cases) {
    Texts t;
    ASSERT_EQ(nullptr, c.make(c.name, &t.key, &t.other, 1024, c.digest)) << c.name;
    const std::string text = x509_text(tmp, t.other);
    EXPECT_NE(std::string::npos, text.find(c.expect)) << c.name << "\n" << text;
  }
  Texts t;
  ASSERT_EQ(nullptr, vesl_create_key_cert_sha1("old", &t.key, &t.other, 1024));
  EXPECT_NE(std::string::npos, x509_text(tmp, t.other).find("Signature Algorithm: sha1WithRSAEncryption"));
}

TEST_F(VeslCertMakeTest, UnknownDigestIdLeavesPlacesNull) {
  Texts t;
  msgrec *rec = vesl_create_key_cert("pemodb", &t.key, &t.other, 1024, 1015);
  EXPECT_EQ(composed(132000), code_of(rec));
  EXPECT_EQ(167239, rec->message.msgid);
  EXPECT_EQ("Unsupported hashing algorithm provided.", text_of(rec));
  EXPECT_EQ(nullptr, t.key);
  EXPECT_EQ(nullptr, t.other);
}

TEST_F(VeslCertMakeTest, KeyTypes) {
  vesl_test::make_ec_cert(tmp.path());
  vesl_key *ec = key_from(testsupport::read_file(tmp / "ec.key"));
  vesl_cert *cert = reinterpret_cast<vesl_cert *>(&tmp);
  msgrec *rec = vesl_make_self_signed("ec", ec, 1020, &cert);
  EXPECT_EQ(89612, rec == nullptr ? 0 : rec->message.msgid);
  EXPECT_EQ(composed(132000), code_of(rec));
  EXPECT_EQ(nullptr, cert);
  vesl_key_free(ec);

  // A DSA key signs with SHA-1 whatever the id asks.
  openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + tmp / "dsap");
  openssl("genpkey -paramfile " + tmp / "dsap" + " -out " + tmp / "dsa.key");
  vesl_key *dsa = key_from(testsupport::read_file(tmp / "dsa.key"));
  ASSERT_EQ(nullptr, vesl_make_self_signed("dsa", dsa, 1020, &cert));
  char *pem = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_to_pem(cert, &pem));
  EXPECT_NE(std::string::npos, x509_text(tmp, pem).find("Signature Algorithm: dsaWithSHA1"));
  free(pem);
  vesl_cert_free(cert);
  vesl_key_free(dsa);

  EXPECT_EQ(15022, code_of(vesl_make_self_signed(nullptr, nullptr, 1020, &cert)));
}

TEST_F(VeslCertMakeTest, RequestSignedByCa) {
  Texts ca, leaf;
  ASSERT_EQ(nullptr, vesl_create_key_ca_cert("Vesl CA", &ca.key, &ca.other, 1024, 1010));
  ASSERT_EQ(nullptr, vesl_create_key_request("leaf.example", &leaf.key, &leaf.other, 1024));
  EXPECT_EQ(0, std::string(leaf.other).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0));
  vesl_key *ca_key = key_from(ca.key);
  vesl_cert *ca_cert = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_from_pem(ca.other, &ca_cert));

  vesl_set_serial_callback([](vesl_cert *) -> long { return 4242; });
  vesl_cert *signed_cert = nullptr;
  ASSERT_EQ(nullptr, vesl_sign_request(leaf.other, ca_key, ca_cert, 1020, &signed_cert));
  vesl_set_serial_callback(nullptr);
  char *pem = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_to_pem(signed_cert, &pem));
  const std::string text = x509_text(tmp, pem);
  EXPECT_NE(std::string::npos, text.find("Serial Number: 4242 (0x1092)")) << text;
  EXPECT_NE(std::string::npos, text.find("Issuer: CN = Vesl CA\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Subject: CN = leaf.example\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Not Before: Jan  1 00:00:00 1971 GMT")) << text;
  EXPECT_NE(std::string::npos, text.find("Not After : Jan 18 03:14:07 2038 GMT")) << text;
  EXPECT_NE(std::string::npos, text.find("sha512WithRSAEncryption")) << text;
  testsupport::write_file(tmp / "ca.pem", ca.other);
  testsupport::write_file(tmp / "leaf.pem", pem);
  EXPECT_NE(std::string::npos, openssl("verify -CAfile " + tmp / "ca.pem" + " " + tmp / "leaf.pem").out.find("OK"));
  EXPECT_EQ(nullptr, vesl_check_key_pem(pem, leaf.key));
  free(pem);
  vesl_cert_free(signed_cert);

  // Without a callback the serial is random: two certificates differ.
  vesl_cert *a = nullptr, *b = nullptr;
  ASSERT_EQ(nullptr, vesl_sign_request_sha1(leaf.other, ca_key, ca_cert, &a));
  ASSERT_EQ(nullptr, vesl_sign_request_sha1(leaf.other, ca_key, ca_cert, &b));
  EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(a->cert), X509_get0_serialNumber(b->cert)));
  vesl_cert_free(a);
  vesl_cert_free(b);

  // A CA certificate the CA key did not sign fails the first step.
  Texts other;
  ASSERT_EQ(nullptr, vesl_create_key_cert("other", &other.key, &other.other, 1024, 1010));
  vesl_cert *other_cert = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_from_pem(other.other, &other_cert));
  vesl_cert *none = reinterpret_cast<vesl_cert *>(&tmp);
  msgrec *rec = vesl_sign_request(leaf.other, ca_key, other_cert, 1010, &none);
  EXPECT_GE(static_cast<unsigned>(code_of(rec)), 145000u);
  EXPECT_EQ(nullptr, none);  // a failed operation leaves its output place null
  none = reinterpret_cast<vesl_cert *>(&tmp);
  EXPECT_EQ(15022, code_of(vesl_sign_request(leaf.other, ca_key, nullptr, 1010, &none)));
  EXPECT_EQ(nullptr, none);
  none = reinterpret_cast<vesl_cert *>(&tmp);
  EXPECT_NE(nullptr, vesl_sign_request("not a request", ca_key, ca_cert, 1010, &none));
  EXPECT_EQ(nullptr, none);
  vesl_req *no_req = reinterpret_cast<vesl_req *>(&tmp);
  EXPECT_EQ(15022, code_of(vesl_make_request(nullptr, ca_key, &no_req)));
  EXPECT_EQ(nullptr, no_req);
  vesl_cert_free(other_cert);
  vesl_cert_free(ca_cert);
  vesl_key_free(ca_key);
}

TEST_F(VeslCertMakeTest, RequestWithoutCommonNameGivesWholeSubject) {
  Texts ca;
  ASSERT_EQ(nullptr, vesl_create_key_ca_cert("CA", &ca.key, &ca.other, 1024, 1010));
  openssl("req -new -newkey rsa:1024 -nodes -subj /O=Org/OU=Unit -keyout " + tmp / "r.key" + " -out " + tmp / "r.csr");
  vesl_key *ca_key = key_from(ca.key);
  vesl_cert *ca_cert = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_from_pem(ca.other, &ca_cert));
  vesl_cert *cert = nullptr;
  ASSERT_EQ(nullptr, vesl_sign_request(testsupport::read_file(tmp / "r.csr").c_str(), ca_key, ca_cert, 1010, &cert));
  char subject[256];
  ASSERT_EQ(nullptr, vesl_cert_subject_text(cert, subject, sizeof subject));
  EXPECT_STREQ("/CN=\\/O=Org\\/OU=Unit", subject);  // slashes inside a value are escaped
  vesl_cert_free(cert);
  vesl_cert_free(ca_cert);
  vesl_key_free(ca_key);
}

TEST_F(VeslCertMakeTest, FileReaders) {
  Texts t;
  ASSERT_EQ(nullptr, vesl_create_key_cert("file", &t.key, &t.other, 1024, 1010));
  testsupport::write_file(tmp / "k.pem", t.key, 0600);
  testsupport::write_file(tmp / "c.pem", std::string(t.other) + "trailing text\n");

  Texts read;
  ASSERT_EQ(nullptr, vesl_read_cert_file((tmp / "c.pem").c_str(), &read.other));
  EXPECT_STREQ(t.other, read.other);
  free(read.other);
  read.other = nullptr;
  ASSERT_EQ(nullptr, vesl_read_key_file((tmp / "k.pem").c_str(), "again", &read.key, 1010, &read.other));
  EXPECT_STREQ(t.key, read.key);
  EXPECT_EQ(nullptr, vesl_check_key_pem(read.other, read.key));
  EXPECT_NE(std::string::npos, x509_text(tmp, read.other).find("Subject: CN = again\n"));

  Texts none;
  EXPECT_EQ(15022, code_of(vesl_read_key_file((tmp / "k.pem").c_str(), nullptr, &none.key, 1010, &none.other)));
  EXPECT_EQ(nullptr, none.key);
  EXPECT_EQ(nullptr, none.other);
  EXPECT_EQ(nullptr, vesl_read_key_file_sha1((tmp / "k.pem").c_str(), nullptr, &none.key, nullptr));
  EXPECT_STREQ(t.key, none.key);

  Texts missing;
  EXPECT_EQ(15000 + ENOENT, code_of(vesl_read_cert_file((tmp / "nope").c_str(), &missing.other)));
  EXPECT_GE(static_cast<unsigned>(code_of(vesl_read_cert_file((tmp / "k.pem").c_str(), &missing.other))), 145000u);
  EXPECT_EQ(nullptr, missing.other);
}

TEST_F(VeslCertMakeTest, PemChecks) {
  Texts a, b;
  ASSERT_EQ(nullptr, vesl_create_key_cert("alpha", &a.key, &a.other, 1024, 1010));
  ASSERT_EQ(nullptr, vesl_create_key_cert("beta", &b.key, &b.other, 1024, 1010));
  msgrec *rec = vesl_check_key_pem(a.other, b.key);
  EXPECT_EQ(composed(10022), code_of(rec));
  EXPECT_EQ("Provided private key does not match provided certificate for Common Name alpha", text_of(rec));
  int bits = 0;
  rec = vesl_cert_pem_key_bits("garbage", &bits);
  EXPECT_EQ(101052, rec == nullptr ? 0 : rec->message.msgid);
  EXPECT_EQ(0, text_of(rec).rfind("Unable to PEM decode SSL certificate: ", 0)) << text_of(rec);
  EXPECT_EQ(15022, code_of(vesl_check_key_pem(nullptr, a.key)));
}
