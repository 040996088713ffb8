// Digests against the openssl command, hexadecimal forms, the list digest,
// PBKDF2 test vectors and random bytes.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kbstatus.h"
#include "kbvallist.h"
#include "testsupport.h"
#include "vesl.h"
#include "vesl_testutil.h"

using testsupport::TempDir;
using vesl_test::code_of;
using vesl_test::composed;
using vesl_test::openssl;

namespace {

std::string hex(const unsigned char *data, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// The hex digest `openssl dgst` gives for the file.
std::string dgst(const std::string &name, const std::string &path) {
  std::string out = openssl("dgst -" + name + " -r " + path).out;
  return out.substr(0, out.find(' '));
}

}  // namespace

TEST(VeslDigestTest, DigestsMatchOpensslCommand) {
  TempDir tmp;
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7 + 3);
  testsupport::write_file(tmp / "data", data);
  testsupport::write_file(tmp / "empty", "");
  for (const char *name : {"SHA1", "SHA256", "SHA512", "MD5"}) {
    unsigned char out[64];
    unsigned length = 0;
    ASSERT_EQ(nullptr, vesl_digest_data(data.data(), static_cast<int>(data.size()), name, out, &length));
    EXPECT_EQ(dgst(name, tmp / "data"), hex(out, length)) << name;
    ASSERT_EQ(nullptr, vesl_digest_text("", name, out, &length));
    EXPECT_EQ(dgst(name, tmp / "empty"), hex(out, length)) << name;

    // The same through a context fed in pieces.
    vesl_digest *d = nullptr;
    ASSERT_EQ(nullptr, vesl_digest_new(&d));
    ASSERT_EQ(nullptr, vesl_digest_init(d, name));
    ASSERT_EQ(nullptr, vesl_digest_update(d, data.data(), 1234));
    ASSERT_EQ(nullptr, vesl_digest_update(d, data.data() + 1234, static_cast<int>(data.size()) - 1234));
    ASSERT_EQ(nullptr, vesl_digest_final(d, out, &length));
    EXPECT_EQ(dgst(name, tmp / "data"), hex(out, length)) << name;
    vesl_digest_free(d);
  }
}

TEST(VeslDigestTest, Refusals) {
  vesl_digest *d = nullptr;
  ASSERT_EQ(nullptr, vesl_digest_new(&d));
  msgrec *rec = vesl_digest_init(d, "NO-SUCH-DIGEST");
  EXPECT_NE(nullptr, rec);
  EXPECT_GE(static_cast<unsigned>(code_of(rec)), 145000u);
  EXPECT_EQ(15022, code_of(vesl_digest_update(d, "x", 1)));  // no context yet
  ASSERT_EQ(nullptr, vesl_digest_init(d, "SHA256"));
  EXPECT_EQ(15022, code_of(vesl_digest_update(d, nullptr, 5)));  // a length without data
  EXPECT_EQ(15022, code_of(vesl_digest_update(d, "x", -1)));
  EXPECT_EQ(nullptr, vesl_digest_update(d, nullptr, 0));
  vesl_digest_free(d);
  vesl_digest_free(nullptr);
  EXPECT_EQ(15022, code_of(vesl_digest_new(nullptr)));
  EXPECT_EQ(15022, code_of(vesl_digest_init(nullptr, "SHA1")));
  EXPECT_EQ(1, vesl_digest_id_valid(1000));
  EXPECT_EQ(1, vesl_digest_id_valid(1010));
  EXPECT_EQ(1, vesl_digest_id_valid(1020));
  EXPECT_EQ(0, vesl_digest_id_valid(1015));
  EXPECT_EQ(64, vesl_digest_max_size());
}

TEST(VeslDigestTest, HexForms) {
  const std::string abc_sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  struct Case {
    int grouped;
    unsigned long size;
    const char *expect;  // nullptr: refused with 142530
  } cases[] = {
      {0, 41, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {0, 40, nullptr},
      {1, 45, "a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d"},
      {1, 44, nullptr},
      {1, 41, nullptr},
  };
  unsigned char digest[64];
  unsigned length = 0;
  ASSERT_EQ(nullptr, vesl_digest_text("abc", "SHA1", digest, &length));
  ASSERT_EQ(20u, length);
  for (const Case &c : cases) {
    char buf[64];
    msgrec *rec = vesl_digest_to_hex(digest, length, "SHA1", c.grouped, buf, c.size);
    if (c.expect != nullptr) {
      EXPECT_EQ(nullptr, rec);
      EXPECT_STREQ(c.expect, buf);
    } else {
      EXPECT_EQ(composed(135022), code_of(rec)) << c.grouped << " " << c.size;
      EXPECT_EQ(142530, rec == nullptr ? 0 : rec->message.msgid);
    }
  }
  char buf[129];
  ASSERT_EQ(nullptr, vesl_digest_text_hex("abc", "SHA1", 0, buf, sizeof buf));
  EXPECT_EQ(abc_sha1, buf);
  ASSERT_EQ(nullptr, vesl_digest_hex("abc", 3, "SHA512", 0, buf, sizeof buf));
  EXPECT_EQ(128u, strlen(buf));
  // The grouped form reads 20 bytes: a shorter digest is refused.
  EXPECT_EQ(15022, code_of(vesl_digest_to_hex(digest, 16, "MD5", 1, buf, sizeof buf)));
}

TEST(VeslDigestTest, ListDigestWithAndWithoutSalt) {
  unsigned char out[64], expect[64];
  unsigned length = 0, expect_length = 0;
  ASSERT_EQ(nullptr, vesl_digest_list(nullptr, "SHA256", 0, out, &length));
  ASSERT_EQ(nullptr, vesl_digest_text("", "SHA256", expect, &expect_length));
  EXPECT_EQ(hex(expect, expect_length), hex(out, length));

  vallist_t *list = vallist_of("alpha", "", "beta", nullptr);
  ASSERT_EQ(nullptr, vesl_digest_list(list, "SHA256", 0, out, &length));
  ASSERT_EQ(nullptr, vesl_digest_text("alphabeta", "SHA256", expect, &expect_length));
  EXPECT_EQ(hex(expect, expect_length), hex(out, length));

  // The salt is a fixed 32-character text fed first.
  unsigned char salted_empty[64], salted[64];
  unsigned n1 = 0, n2 = 0;
  ASSERT_EQ(nullptr, vesl_digest_list(nullptr, "SHA256", 1, salted_empty, &n1));
  ASSERT_EQ(nullptr, vesl_digest_list(list, "SHA256", 1, salted, &n2));
  EXPECT_NE(hex(expect, expect_length), hex(salted, n2));
  EXPECT_NE(hex(salted_empty, n1), hex(salted, n2));
  unsigned char again[64];
  ASSERT_EQ(nullptr, vesl_digest_list(list, "SHA256", 1, again, &n2));
  EXPECT_EQ(hex(salted, n2), hex(again, n2));
  vallist_free(list);
  EXPECT_NE(nullptr, vesl_digest_list(nullptr, "BAD", 0, out, &length));
}

TEST(VeslDigestTest, Pbkdf2Sha1Vectors) {
  struct Case {
    std::string password, salt;
    int iterations;
    int key_length;
    const char *expect;
  } cases[] = {
      {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case &c : cases) {
    unsigned char out[32];
    ASSERT_EQ(nullptr, vesl_pbkdf2_sha1(c.password.data(), static_cast<int>(c.password.size()),
                                        reinterpret_cast<const unsigned char *>(c.salt.data()),
                                        static_cast<int>(c.salt.size()), c.iterations, c.key_length, out));
    EXPECT_EQ(c.expect, hex(out, static_cast<unsigned>(c.key_length)));
  }
  unsigned char out[20];
  const auto *salt = reinterpret_cast<const unsigned char *>("salt");
  struct Bad {
    const char *password;
    int plen;
    const unsigned char *salt;
    int slen, iterations, klen;
    unsigned char *out;
  } bad[] = {
      {"p", 1, salt, 4, 0, 20, out},     {"p", 1, salt, 4, 1, 0, out},     {nullptr, 1, salt, 4, 1, 20, out},
      {"p", 0, salt, 4, 1, 20, out},     {"p", 1, nullptr, 4, 1, 20, out}, {"p", 1, salt, 0, 1, 20, out},
      {"p", 1, salt, 4, 1, 20, nullptr},
  };
  for (const Bad &b : bad)
    EXPECT_EQ(15022, code_of(vesl_pbkdf2_sha1(b.password, b.plen, b.salt, b.slen, b.iterations, b.klen, b.out)));
}

TEST(VeslRandomTest, BytesAndRefusals) {
  vesl_test::init_layer();
  unsigned char a[24] = {}, b[24] = {};
  ASSERT_EQ(nullptr, vesl_random_bytes(a, sizeof a));
  ASSERT_EQ(nullptr, vesl_random_bytes(b, sizeof b));
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  ASSERT_EQ(nullptr, vesl_pseudo_random_bytes(a, sizeof a));
  EXPECT_EQ(nullptr, vesl_random_bytes(a, 0));

  EXPECT_EQ(15022, code_of(vesl_random_bytes(nullptr, 8)));
  EXPECT_EQ(kb_errno_to_status(EINVAL), kb_get_error());
  EXPECT_EQ(15022, code_of(vesl_pseudo_random_bytes(nullptr, 8)));

  char text[64] = "untouched";
  EXPECT_EQ(0, vesl_random_bytes_errtext(a, 8, text, sizeof text));
  EXPECT_STREQ("untouched", text);
  EXPECT_EQ(1, vesl_random_bytes_errtext(nullptr, 8, text, sizeof text));
  EXPECT_STREQ(strerror(EINVAL), text);
}
