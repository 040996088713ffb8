// Set-up of the layer, its refusals and the OpenSSL error objects.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "kbstatus.h"
#include "testsupport.h"
#include "vesl.h"
#include "vesl_testutil.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;
using vesl_test::code_of;
using vesl_test::composed;
using vesl_test::text_of;

namespace {

// Runs body in a child with the layer re-armed; the child's stderr is kept.
testsupport::RunResult fresh_child(const std::function<int()> &body) {
  return testsupport::capture_child([&] {
    vesl_reset();
    return body();
  });
}

// A private mount namespace with a tmpfs over /opt holding qdx/ssl/openssl.cnf.
bool mount_config(const std::string &text) {
  if (!testsupport::enter_private_mounts({})) return false;
  mkdir("/opt", 0755);
  if (mount("tmpfs", "/opt", "tmpfs", 0, nullptr) != 0) return false;
  if (mkdir("/opt/qdx", 0755) != 0 || mkdir("/opt/qdx/ssl", 0755) != 0) return false;
  testsupport::write_file("/opt/qdx/ssl/openssl.cnf", text);
  return true;
}

}  // namespace

TEST(VeslInitTest, SucceedsAndStaysSetUp) {
  EXPECT_EQ(nullptr, vesl_init());
  EXPECT_EQ(nullptr, vesl_init());
  char buf[64] = "untouched";
  EXPECT_EQ(0, vesl_init_errtext(buf, sizeof buf));
  EXPECT_STREQ("untouched", buf);
  EXPECT_EQ(0, vesl_cleanup_errtext(buf, sizeof buf));
  EXPECT_EQ(nullptr, vesl_cleanup());  // no table left: nothing to do
  EXPECT_EQ(1, vesl_rand_status());
}

TEST(VeslInitTest, NoopSwitchCountsAsSetUp) {
  auto r = fresh_child([] {
    ScopedEnv env;
    env.set("VESL_NOOP", "");
    return vesl_init() == nullptr ? 0 : 1;
  });
  EXPECT_EQ(0, r.status) << r.err;
}

TEST(VeslInitTest, FipsMarkerWithoutProviderFails) {
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "debug").c_str(), 0755));
  testsupport::write_file(tmp / "debug/fipsenable", "");
  auto r = fresh_child([&] {
    ScopedEnv env;
    env.set("QDX_DIR_PATH", tmp.path().c_str());
    msgrec *rec = vesl_init();
    if (code_of(rec) != 15022 || text_of(rec).find("VeslCore") == std::string::npos) return 1;
    // Spent: not retried until reset.
    if (vesl_init() == nullptr) return 2;
    char small[1] = {'x'};
    if (vesl_init_errtext(small, sizeof small) != 1 || small[0] != '\0') return 3;
    return 0;
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Failed to load FIPS provider")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Unable to initialize SSL library")) << r.err;
}

TEST(VeslInitTest, FipsSkippedWhenDisabled) {
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "debug").c_str(), 0755));
  testsupport::write_file(tmp / "debug/fipsenable", "");
  auto r = fresh_child([&] {
    ScopedEnv env;
    env.set("QDX_DIR_PATH", tmp.path().c_str());
    vesl_disable_fips();
    return vesl_init() == nullptr ? 0 : 1;
  });
  EXPECT_EQ(0, r.status) << r.err;
}

TEST(VeslInitRootTest, BrokenConfigFileFailsUntilReset) {
  SKIP_UNLESS_ROOT();
  auto r = fresh_child([] {
    if (!mount_config("[ default\nthis is = = not a config\n")) return 10;
    if (vesl_init() == nullptr) return 1;
    if (vesl_init() == nullptr) return 2;
    // A missing file is no error: after a reset the set-up succeeds.
    if (unlink("/opt/qdx/ssl/openssl.cnf") != 0) return 11;
    vesl_reset();
    return vesl_init() == nullptr ? 0 : 3;
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Error loading OpenSSL config file")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Unable to initialize SSL library")) << r.err;
}

TEST(VeslInitRootTest, NoopSwitchDoesNotReadConfigFile) {
  SKIP_UNLESS_ROOT();
  auto r = fresh_child([] {
    if (!mount_config("[ broken\n")) return 10;
    ScopedEnv env;
    env.set("VESL_NOOP", "");
    return vesl_init() == nullptr ? 0 : 1;
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("config file")) << r.err;
}

TEST(VeslInitTest, OperationBeforeSetUpGives15038AndLeavesPlaces) {
  auto r = fresh_child([] {
    char key_mark = 'k', cert_mark = 'c';
    char *key = &key_mark, *cert = &cert_mark;
    msgrec *rec = vesl_create_key_cert("pemodb", &key, &cert, 2048, 1020);
    if (code_of(rec) != 15038) return 1;
    if (kb_get_error() != kb_errno_to_status(ENOSYS)) return 2;
    if (key != &key_mark || cert != &cert_mark) return 3;
    return 0;
  });
  EXPECT_EQ(0, r.status) << r.err;
}

TEST(VeslErrorTest, EmptyQueueGivesUnknownError) {
  ERR_clear_error();
  msgrec *rec = vesl_openssl_error();
  EXPECT_EQ(145000, code_of(rec));
  EXPECT_EQ("unknown error", text_of(rec));
  EXPECT_EQ(4753, rec->message.msgid);
}

TEST(VeslErrorTest, QueuedErrorGivesItsPackedNumberAndText) {
  vesl_init();
  ERR_clear_error();
  BIO *bio = BIO_new_mem_buf("not pem", -1);
  ASSERT_EQ(nullptr, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  const unsigned long err = ERR_peek_error();
  ASSERT_NE(0u, err);
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  msgrec *rec = vesl_openssl_error();
  EXPECT_EQ(composed(145000ll + err), code_of(rec));
  EXPECT_EQ(text, text_of(rec));
  EXPECT_EQ(34245, rec->message.msgid);
  EXPECT_EQ(err, ERR_peek_error());  // the queue is kept
  ERR_clear_error();
}

TEST(VeslErrorTest, QueuedSystemErrorGivesTheSystemCode) {
  vesl_init();
  ERR_clear_error();
  TempDir tmp;
  ASSERT_EQ(nullptr, BIO_new_file((tmp / "missing").c_str(), "r"));
  ASSERT_TRUE(ERR_SYSTEM_ERROR(ERR_peek_error()));
  msgrec *rec = vesl_openssl_error();
  EXPECT_EQ(composed(15000 + ENOENT), code_of(rec));
  EXPECT_EQ(34245, rec->message.msgid);
  EXPECT_NE(std::string::npos, text_of(rec).find(strerror(ENOENT))) << text_of(rec);
  ERR_clear_error();
}

TEST(VeslErrorTest, UnknownErrorAndUnknownText) {
  msgrec *rec = vesl_unknown_error("vesl_thing", 7);
  EXPECT_EQ(composed(145007), code_of(rec));
  EXPECT_EQ("Encountered unknown error (7) in function: vesl_thing", text_of(rec));
  char buf[4];
  EXPECT_EQ(7, vesl_unknown_text(buf, sizeof buf));
  EXPECT_STREQ("unk", buf);
}

TEST(VeslErrorTest, NullArgumentGives15022AndEinval) {
  msgrec *rec = vesl_rand_seed(nullptr, 4);
  EXPECT_EQ(15022, code_of(rec));
  EXPECT_EQ(kb_errno_to_status(EINVAL), kb_get_error());
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(nullptr, vesl_rand_seed("abcd", 4));
}
