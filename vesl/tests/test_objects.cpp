// Key, certificate and request records, PEM, the cipher and the BIOs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "testsupport.h"
#include "vesl.h"
#include "vesl_testutil.h"

using testsupport::TempDir;
using vesl_test::code_of;
using vesl_test::composed;
using vesl_test::openssl;
using vesl_test::text_of;

namespace {

struct Text {
  char *p = nullptr;
  ~Text() { free(p); }
};

class VeslObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesl_test::init_layer();
    Text k, c;
    ASSERT_EQ(nullptr, vesl_create_key_cert("objects", &k.p, &c.p, 1024, 1010));
    key_pem = k.p;
    cert_pem = c.p;
    ASSERT_EQ(nullptr, vesl_key_from_pem(k.p, &key));
    ASSERT_EQ(nullptr, vesl_cert_from_pem(c.p, &cert));
  }
  void TearDown() override {
    vesl_key_free(key);
    vesl_cert_free(cert);
  }
  std::string key_pem, cert_pem;
  vesl_key *key = nullptr;
  vesl_cert *cert = nullptr;
  TempDir tmp;
};

}  // namespace

TEST_F(VeslObjectsTest, RequiredArgumentsAndFields) {
  vesl_key empty_key = {};
  vesl_cert empty_cert = {};
  vesl_req empty_req = {};
  char buf[64];
  int n = 0;
  unsigned len = sizeof buf;
  char *text = nullptr;
  BIO *bio = nullptr;
  const vesl_result results[] = {
      vesl_key_new(nullptr),
      vesl_key_pkey_new(nullptr),
      vesl_key_type(&empty_key, &n),
      vesl_key_type(key, nullptr),
      vesl_key_set_sha1(nullptr),
      vesl_key_set_digest(nullptr, 1000),
      vesl_key_generate_rsa(nullptr, 1024),
      vesl_cipher_update(key, nullptr, &n, nullptr, 0),
      vesl_cipher_final(key, reinterpret_cast<unsigned char *>(buf), &n),  // no cipher running
      vesl_cert_new(nullptr),
      vesl_cert_name_new(nullptr),
      vesl_cert_name_free(nullptr),
      vesl_cert_set_x509(cert, nullptr),
      vesl_cert_name_add_cn(cert, "x"),  // no work name
      vesl_cert_name_add_entry(&empty_cert, 13, "x", -1),
      vesl_cert_set_subject(cert),
      vesl_cert_set_issuer(&empty_cert),
      vesl_cert_subject_text(&empty_cert, buf, sizeof buf),
      vesl_cert_issuer_text(cert, nullptr, 0),
      vesl_cert_digest(cert, "SHA1", nullptr, &len),
      vesl_cert_set_version(&empty_cert, 2),
      vesl_cert_add_ca_ext(&empty_cert),
      vesl_cert_is_ca(cert, nullptr),
      vesl_cert_set_serial(&empty_cert),
      vesl_cert_sign(cert, &empty_key),
      vesl_cert_set_not_before(&empty_cert, 0),
      vesl_cert_set_not_before_now(nullptr),
      vesl_cert_not_after_text(cert, nullptr, 10),
      vesl_cert_set_pubkey(cert, &empty_key),
      vesl_cert_add_to_store(cert),  // no store
      vesl_cert_verify_key(cert, nullptr),
      vesl_cert_check_key(&empty_cert, key),
      vesl_obj_txt2nid("commonName", nullptr),
      vesl_req_new(nullptr),
      vesl_req_set_cn(&empty_req, "x"),
      vesl_req_set_pubkey(&empty_req, key),
      vesl_req_set_version(nullptr, 0),
      vesl_req_sign(&empty_req, key),
      vesl_req_subject_text(&empty_req, buf, sizeof buf),
      vesl_req_get_pubkey(&empty_req, nullptr),
      vesl_pem_write_key_bio(nullptr, key),
      vesl_pem_write_cert_bio(bio, cert),
      vesl_pem_write_req_bio(nullptr, &empty_req),
      vesl_pem_read_cert_bio(nullptr, &cert),
      vesl_pem_read_key_file(nullptr, &key),
      vesl_pem_write_key_file(stdout, &empty_key),
      vesl_key_to_pem(nullptr, &text),
      vesl_cert_to_pem(cert, nullptr),
      vesl_req_to_pem(&empty_req, &text),
      vesl_cert_from_pem(nullptr, &cert),
      vesl_key_from_pem("x", nullptr),
      vesl_req_from_pem(nullptr, nullptr),
      vesl_bio_s_mem(nullptr),
      vesl_bio_new(nullptr, &bio),
      vesl_bio_new_mem_buf(nullptr, 0, &bio),
      vesl_bio_new_socket(0, 0, nullptr),
      vesl_bio_get_mem_data(nullptr, &text, nullptr),
      vesl_bio_read(nullptr, buf, 1, &n),
      vesl_bio_write(nullptr, buf, 1, &n),
      vesl_bio_set_mem_eof_return(nullptr, 0),
  };
  int i = 0;
  for (vesl_result rec : results) EXPECT_EQ(15022, code_of(rec)) << "call " << i++;
  EXPECT_EQ(nullptr, text);
}

TEST_F(VeslObjectsTest, PemRoundTrips) {
  Text k, c;
  ASSERT_EQ(nullptr, vesl_key_to_pem(key, &k.p));
  ASSERT_EQ(nullptr, vesl_cert_to_pem(cert, &c.p));
  EXPECT_EQ(key_pem, k.p);
  EXPECT_EQ(cert_pem, c.p);

  // Two certificates: the first is taken.
  Text other_key, other_cert;
  ASSERT_EQ(nullptr, vesl_create_key_cert("second", &other_key.p, &other_cert.p, 1024, 1010));
  vesl_cert *first = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_from_pem((cert_pem + other_cert.p).c_str(), &first));
  char subject[256];
  ASSERT_EQ(nullptr, vesl_cert_subject_text(first, subject, sizeof subject));
  EXPECT_STREQ("/CN=objects", subject);
  vesl_cert_free(first);

  // Requests.
  Text rk, rq;
  ASSERT_EQ(nullptr, vesl_create_key_request("req.example", &rk.p, &rq.p, 1024));
  vesl_req *req = nullptr;
  ASSERT_EQ(nullptr, vesl_req_from_pem(rq.p, &req));
  Text again;
  ASSERT_EQ(nullptr, vesl_req_to_pem(req, &again.p));
  EXPECT_STREQ(rq.p, again.p);
  ASSERT_EQ(nullptr, vesl_req_subject_text(req, subject, sizeof subject));
  EXPECT_STREQ("/CN=req.example", subject);
  testsupport::write_file(tmp / "r.csr", rq.p);
  EXPECT_TRUE(openssl("req -in " + tmp / "r.csr" + " -noout -verify").err.find("verify OK") != std::string::npos);
  vesl_key *pub = nullptr;
  ASSERT_EQ(nullptr, vesl_req_get_pubkey(req, &pub));
  vesl_key *priv = nullptr;
  ASSERT_EQ(nullptr, vesl_key_from_pem(rk.p, &priv));
  EXPECT_EQ(1, EVP_PKEY_eq(pub->key, priv->key));
  vesl_key_free(pub);
  vesl_key_free(priv);
  vesl_req_free(req);
  vesl_req_free(nullptr);

  // Streams.
  FILE *fp = tmpfile();
  ASSERT_EQ(nullptr, vesl_pem_write_key_file(fp, key));
  rewind(fp);
  vesl_key *read = nullptr;
  ASSERT_EQ(nullptr, vesl_pem_read_key_file(fp, &read));
  EXPECT_EQ(1, EVP_PKEY_eq(read->key, key->key));
  vesl_key_free(read);
  rewind(fp);
  vesl_req *none = nullptr;
  EXPECT_GE(static_cast<unsigned>(code_of(vesl_pem_read_req_file(fp, &none))), 145000u);
  EXPECT_EQ(nullptr, none);
  fclose(fp);

  // A certificate without content cannot be written.
  vesl_cert *blank = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_new(&blank));
  Text nothing;
  EXPECT_NE(nullptr, vesl_cert_to_pem(blank, &nothing.p));
  EXPECT_EQ(nullptr, nothing.p);
  vesl_cert_free(blank);
  EXPECT_NE(nullptr, vesl_key_from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", &read));
  EXPECT_EQ(0u, ERR_peek_error());  // a failed read leaves no stale error behind
}

TEST_F(VeslObjectsTest, Names) {
  vesl_cert *c = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_new(&c));
  ASSERT_EQ(nullptr, vesl_cert_name_new(c));
  ASSERT_EQ(nullptr, vesl_cert_name_add_cn(c, "/O=Org/CN=the name"));
  ASSERT_EQ(nullptr, vesl_cert_name_add_ou(c, "plain unit"));
  ASSERT_EQ(nullptr, vesl_cert_name_add_o(c, "O=Org"));
  ASSERT_EQ(nullptr, vesl_cert_name_add_l(c, "L=Town"));
  ASSERT_EQ(nullptr, vesl_cert_name_add_st(c, "ST=TX"));
  ASSERT_EQ(nullptr, vesl_cert_name_add_c(c, "/CN=x/C=US"));
  // "CN=" holds no "C=": the whole text is taken, too long for a country.
  EXPECT_GE(static_cast<unsigned>(code_of(vesl_cert_name_add_c(c, "CN=US"))), 145000u);
  ERR_clear_error();
  ASSERT_EQ(nullptr, vesl_cert_name_add_entry(c, 17, "Second Org", -1));
  ASSERT_EQ(nullptr, vesl_cert_set_subject(c));
  ASSERT_EQ(nullptr, vesl_cert_name_new(c));
  ASSERT_EQ(nullptr, vesl_cert_name_add_cn(c, "issuer"));
  ASSERT_EQ(nullptr, vesl_cert_set_issuer(c));
  ASSERT_EQ(nullptr, vesl_cert_name_free(c));
  char text[256];
  ASSERT_EQ(nullptr, vesl_cert_subject_text(c, text, sizeof text));
  EXPECT_STREQ("/CN=the name/OU=plain unit/O=Org/L=Town/ST=TX/C=US/O=Second Org", text);
  ASSERT_EQ(nullptr, vesl_cert_issuer_text(c, text, 8));
  EXPECT_STREQ("", text);  // an entry that does not fit is left out
  vesl_cert_free(c);
  vesl_cert_free(nullptr);

  int nid = 0;
  ASSERT_EQ(nullptr, vesl_obj_txt2nid("commonName", &nid));
  EXPECT_EQ(13, nid);
  EXPECT_NE(nullptr, vesl_obj_txt2nid("no such object", &nid));
}

TEST_F(VeslObjectsTest, ExtensionsSerialsValidityAndKeys) {
  int is_ca = -1;
  ASSERT_EQ(nullptr, vesl_cert_is_ca(cert, &is_ca));
  EXPECT_EQ(0, is_ca);
  vesl_cert *ca = nullptr;
  ASSERT_EQ(nullptr, vesl_make_self_signed_ca("ca", key, 1010, &ca));
  ASSERT_EQ(nullptr, vesl_cert_is_ca(ca, &is_ca));
  EXPECT_EQ(1, is_ca);
  vesl_cert_free(ca);

  // Random serials are signed 64-bit numbers: a negative one turns up.
  bool negative = false;
  for (int i = 0; i < 64 && !negative; ++i) {
    ASSERT_EQ(nullptr, vesl_cert_set_serial(cert));
    negative = ASN1_INTEGER_get(X509_get0_serialNumber(cert->cert)) < 0;
  }
  EXPECT_TRUE(negative);
  EXPECT_EQ(vesl_set_serial_callback([](vesl_cert *) -> long { return 77; }) != nullptr, true);
  ASSERT_EQ(nullptr, vesl_cert_set_serial(cert));
  EXPECT_EQ(77, ASN1_INTEGER_get(X509_get0_serialNumber(cert->cert)));
  EXPECT_EQ(nullptr, vesl_set_serial_callback(nullptr));

  char text[64];
  ASSERT_EQ(nullptr, vesl_cert_set_not_before(cert, 31536000));
  ASSERT_EQ(nullptr, vesl_cert_not_before_text(cert, text, sizeof text));
  EXPECT_STREQ("Jan  1 00:00:00 1971 GMT", text);
  ASSERT_EQ(nullptr, vesl_cert_set_not_after(cert, 2147397247));
  ASSERT_EQ(nullptr, vesl_cert_not_after_text(cert, text, 7));
  EXPECT_STREQ("Jan 18", text);
  EXPECT_NE(nullptr, vesl_cert_not_after_text(cert, text, 1));  // nothing can be read into it

  unsigned char digest[64];
  unsigned length = 19;
  msgrec *rec = vesl_cert_digest(cert, "SHA1", digest, &length);
  EXPECT_EQ(composed(135022), code_of(rec));
  length = 20;
  EXPECT_EQ(nullptr, vesl_cert_digest(cert, "SHA1", digest, &length));
  EXPECT_EQ(20u, length);
  length = sizeof digest;
  EXPECT_NE(nullptr, vesl_cert_digest(cert, "NOPE", digest, &length));

  int type = 0;
  ASSERT_EQ(nullptr, vesl_key_type(key, &type));
  EXPECT_EQ(vesl_key_type_rsa(), type);
  EXPECT_EQ(6, vesl_key_type_rsa());
  EXPECT_EQ(116, vesl_key_type_dsa());
  EXPECT_EQ(composed(132000), code_of(vesl_key_set_digest(key, 1015)));
  int bits = 0;
  ASSERT_EQ(nullptr, vesl_cert_key_bits(cert, &bits));
  EXPECT_EQ(1024, bits);
  vesl_cert empty = {};
  rec = vesl_cert_key_bits(&empty, &bits);
  EXPECT_EQ(113337, rec == nullptr ? 0 : rec->message.msgid);
  EXPECT_EQ(15022, code_of(rec));

  // Verification and the key check.
  Text k2, c2;
  ASSERT_EQ(nullptr, vesl_create_key_cert("other", &k2.p, &c2.p, 1024, 1010));
  vesl_key *other = nullptr;
  ASSERT_EQ(nullptr, vesl_key_from_pem(k2.p, &other));
  vesl_cert *fresh = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_from_pem(cert_pem.c_str(), &fresh));
  EXPECT_EQ(nullptr, vesl_cert_verify_key(fresh, key));
  EXPECT_GE(static_cast<unsigned>(code_of(vesl_cert_verify_key(fresh, other))), 145000u);
  ERR_clear_error();
  EXPECT_EQ(nullptr, vesl_cert_check_key(fresh, key));
  rec = vesl_cert_check_key(fresh, other);
  EXPECT_EQ(202211, rec == nullptr ? 0 : rec->message.msgid);
  vesl_cert_free(fresh);
  vesl_key_free(other);

  // A held certificate is replaced by a copy.
  vesl_cert *copy = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_new(&copy));
  ASSERT_EQ(nullptr, vesl_cert_set_x509(copy, cert->cert));
  EXPECT_NE(copy->cert, cert->cert);
  EXPECT_EQ(0, X509_cmp(copy->cert, cert->cert));
  vesl_cert_free(copy);
}

TEST_F(VeslObjectsTest, CipherMatchesOpensslCommand) {
  const unsigned char k[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string plain = "a secret message that spans more than one block";
  unsigned char out[128], back[128];
  int n = 0, m = 0;
  ASSERT_EQ(nullptr, vesl_cipher_init(key, k, 16, iv, 0, 1));
  ASSERT_EQ(nullptr, vesl_cipher_init(key, k, 16, iv, 0, 1));  // a running context is replaced
  ASSERT_EQ(nullptr, vesl_cipher_update(key, out, &n, reinterpret_cast<const unsigned char *>(plain.data()),
                                        static_cast<int>(plain.size())));
  ASSERT_EQ(nullptr, vesl_cipher_final(key, out + n, &m));
  EXPECT_EQ(nullptr, key->cipher_ctx);
  const int total = n + m;
  EXPECT_EQ(48, total);

  testsupport::write_file(tmp / "plain", plain);
  const std::string enc =
      openssl("enc -aes-128-cbc -K 00112233445566778899aabbccddeeff -iv 0102030405060708090a0b0c0d0e0f10 -in " +
              tmp / "plain" + " | od -An -tx1 -v | tr -d ' \\n'")
          .out;
  std::string hex;
  for (int i = 0; i < total; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  EXPECT_EQ(enc, hex);

  ASSERT_EQ(nullptr, vesl_cipher_init(key, k, 16, iv, 0, 0));
  ASSERT_EQ(nullptr, vesl_cipher_update(key, back, &n, out, total));
  ASSERT_EQ(nullptr, vesl_cipher_final(key, back + n, &m));
  EXPECT_EQ(plain, std::string(reinterpret_cast<char *>(back), static_cast<size_t>(n + m)));

  // The key length and the IV are checked before OpenSSL reads them.
  EXPECT_EQ(15022, code_of(vesl_cipher_init(key, k, 32, iv, 0, 1)));
  EXPECT_EQ(15022, code_of(vesl_cipher_init(key, k, 16, nullptr, 0, 1)));
  // A record freed with a running operation frees it too (checked under ASan).
  ASSERT_EQ(nullptr, vesl_cipher_init(key, k, 16, iv, 0, 1));
}

TEST_F(VeslObjectsTest, Bios) {
  const BIO_METHOD *method = nullptr;
  BIO *bio = nullptr;
  ASSERT_EQ(nullptr, vesl_bio_s_mem(&method));
  ASSERT_EQ(nullptr, vesl_bio_new(method, &bio));
  char buf[16];
  int count = -7;
  ERR_clear_error();
  msgrec *rec = vesl_bio_read(bio, buf, sizeof buf, &count);
  EXPECT_EQ(145000, code_of(rec));
  EXPECT_EQ("unknown error", text_of(rec));
  EXPECT_LE(count, 0);
  EXPECT_NE(0, vesl_bio_should_retry(bio));
  EXPECT_NE(0, vesl_bio_should_read(bio));
  EXPECT_EQ(0, vesl_bio_should_write(bio));
  EXPECT_EQ(0, vesl_bio_should_io_special(bio));
  char *data = nullptr;
  long length = 0;
  EXPECT_NE(nullptr, vesl_bio_get_mem_data(bio, &data, &length));
  ASSERT_EQ(nullptr, vesl_bio_set_mem_eof_return(bio, 0));
  EXPECT_NE(nullptr, vesl_bio_read(bio, buf, sizeof buf, &count));
  EXPECT_EQ(0, vesl_bio_should_retry(bio));
  ASSERT_EQ(nullptr, vesl_bio_write(bio, "hello", 5, &count));
  EXPECT_EQ(5, count);
  ASSERT_EQ(nullptr, vesl_bio_get_mem_data(bio, &data, &length));
  EXPECT_EQ(5, length);
  ASSERT_EQ(nullptr, vesl_bio_read(bio, buf, sizeof buf, &count));
  EXPECT_EQ("hello", std::string(buf, static_cast<size_t>(count)));
  EXPECT_EQ(nullptr, vesl_bio_free(bio));
  EXPECT_EQ(nullptr, vesl_bio_free(nullptr));

  ASSERT_EQ(nullptr, vesl_bio_new_mem_buf("abc", -1, &bio));
  ASSERT_EQ(nullptr, vesl_bio_read(bio, buf, sizeof buf, &count));
  EXPECT_EQ(3, count);
  EXPECT_EQ(nullptr, vesl_bio_free(bio));
  ASSERT_EQ(nullptr, vesl_bio_new_socket(-1, 0, &bio));
  EXPECT_EQ(nullptr, vesl_bio_free(bio));
}
