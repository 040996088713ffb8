// Chains: fetched from a loopback TLS server of the test's own, parsed from
// PEM texts, verified.
#include <netdb.h>
#include <sys/mount.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "chain_internal.h"
#include "kbprint.h"
#include "testsupport.h"
#include "tls_test_server.h"
#include "vesl.h"
#include "vesl_testutil.h"

using testsupport::TempDir;
using vesl_test::code_of;
using vesl_test::composed;
using vesl_test::openssl;
using vesl_test::text_of;
using vesl_test::TlsTestServer;

namespace {

class VeslChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vesl_test::init_layer();
    dir_ = new TempDir;
    pki_ = new vesl_test::Pki(vesl_test::make_pki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static std::string file(const std::string &name) { return pki_->file(name); }

  static TempDir *dir_;
  static vesl_test::Pki *pki_;
};
TempDir *VeslChainTest::dir_ = nullptr;
vesl_test::Pki *VeslChainTest::pki_ = nullptr;

struct Pem {
  char *text = nullptr;
  ~Pem() { free(text); }
};

struct Chain : vesl_chain {
  Chain() : vesl_chain() {}
  ~Chain() { vesl_chain_free(this); }
};

std::string sha1_fingerprint(const std::string &pem_file) {
  std::string out = openssl("x509 -in " + pem_file + " -noout -fingerprint -sha1").out;
  std::string hex;
  for (char c : out.substr(out.find('=') + 1))
    if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
  return hex;
}

}  // namespace

TEST_F(VeslChainTest, FetchesPresentedChainOnBothLoopbacks) {
  for (const char *address : {"127.0.0.1", "::1"}) {
    TlsTestServer server(file("chain.pem"), file("leaf.key"), address);
    ASSERT_TRUE(server.ok()) << address;
    Pem pem;
    ASSERT_EQ(nullptr, vesl_pull_cacerts(address, static_cast<uint16_t>(server.port()), &pem.text)) << address;
    EXPECT_EQ(pki_->leaf_cert + pki_->inter_cert + pki_->root_cert, pem.text) << address;
    EXPECT_EQ("", std::string(server.last_server_name())) << "an address is not sent as name";
    Chain chain;
    ASSERT_EQ(nullptr, vesl_chain_from_pem(pem.text, &chain));
    ASSERT_EQ(3, chain.count);
    EXPECT_STREQ("/CN=localhost", chain.info[0]->subject);
    EXPECT_STREQ("/CN=Test-Intermediate/O=Vesl-Tests", chain.info[0]->issuer);
    EXPECT_STREQ("/CN=Test-Root/O=Vesl-Tests", chain.info[2]->subject);
  }
}

TEST_F(VeslChainTest, NameIsSentToTheServer) {
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  Pem pem;
  ASSERT_EQ(nullptr, vesl_pull_cacerts("localhost", static_cast<uint16_t>(server.port()), &pem.text));
  EXPECT_EQ("localhost", server.last_server_name());
}

TEST_F(VeslChainTest, FetchFailures) {
  Pem pem;
  const int port = vesl_test::closed_port();
  msgrec *rec = vesl_pull_cacerts("127.0.0.1", static_cast<uint16_t>(port), &pem.text);
  EXPECT_EQ(164310, rec == nullptr ? 0 : rec->message.msgid);
  EXPECT_EQ(composed(53000), code_of(rec));
  EXPECT_EQ("Unable to retrieve certificate(s) from host '127.0.0.1' and port '" + std::to_string(port) + "'",
            text_of(rec));
  EXPECT_EQ(nullptr, pem.text);

  // A peer that closes at once: the handshake's error, in the SSL area,
  // named as a failed fetch from that host and port.
  TlsTestServer closing(file("chain.pem"), file("leaf.key"), "127.0.0.1", TlsTestServer::Mode::close_now);
  rec = vesl_pull_cacerts("127.0.0.1", static_cast<uint16_t>(closing.port()), &pem.text);
  EXPECT_EQ(13, code_of(rec) / 10000) << text_of(rec);
  EXPECT_EQ(164311, rec == nullptr ? 0 : rec->message.msgid);
  const std::string from = "Unable to retrieve certificate(s) from host '127.0.0.1' and port '";
  EXPECT_EQ(0u, text_of(rec).find(from + std::to_string(closing.port()) + "': ")) << text_of(rec);
  EXPECT_EQ(nullptr, pem.text);

  // A peer that never answers: the handshake is bounded.
  TlsTestServer silent(file("chain.pem"), file("leaf.key"), "127.0.0.1", TlsTestServer::Mode::silent);
  const int old = vesl_internal::set_pull_timeout_ms(300);
  rec = vesl_pull_cacerts("127.0.0.1", static_cast<uint16_t>(silent.port()), &pem.text);
  vesl_internal::set_pull_timeout_ms(old);
  EXPECT_EQ(error_code_compose(1, 0, ETIMEDOUT), code_of(rec));
  EXPECT_EQ(164311, rec == nullptr ? 0 : rec->message.msgid);
  EXPECT_EQ(from + std::to_string(silent.port()) + "': " + strerror(ETIMEDOUT), text_of(rec));
  EXPECT_EQ(nullptr, pem.text);

  EXPECT_EQ(15022, code_of(vesl_pull_cacerts(nullptr, 443, &pem.text)));
  EXPECT_EQ(15022, code_of(vesl_pull_cacerts("127.0.0.1", 443, nullptr)));
}

TEST_F(VeslChainTest, EcdsaCertificateIsRefusedByName) {
  TempDir tmp;
  vesl_test::make_ec_cert(tmp.path());
  TlsTestServer server(tmp / "ec.pem", tmp / "ec.key");
  ASSERT_TRUE(server.ok());
  Pem pem;
  msgrec *rec = vesl_pull_cacerts("127.0.0.1", static_cast<uint16_t>(server.port()), &pem.text);
  EXPECT_EQ(167366, rec == nullptr ? 0 : rec->message.msgid);
  EXPECT_EQ(composed(132000), code_of(rec));
  EXPECT_EQ("Unsupported signing algorithm used in the certificate at depth 0: ecdsa-with-SHA256.", text_of(rec));
  EXPECT_EQ(nullptr, pem.text);
}

TEST_F(VeslChainTest, DeepChainKeepsTwentyCertificates) {
  TempDir tmp;
  const auto pems = vesl_test::make_long_chain(tmp.path(), 22);
  TlsTestServer server(tmp / "long.pem", tmp / "long.key");
  ASSERT_TRUE(server.ok());
  Pem pem;
  {
    testsupport::StderrCapture err(tmp / "fetch-err");
    ASSERT_EQ(nullptr, vesl_pull_cacerts("127.0.0.1", static_cast<uint16_t>(server.port()), &pem.text));
    EXPECT_EQ("Warning: the server presented more than 20 certificates; the ones after the 20th were skipped.\n",
              err.text());
  }
  std::string expect;
  for (int i = 21; i >= 2; --i) expect += pems[static_cast<size_t>(i)];  // depths 0 to 19
  EXPECT_EQ(expect, pem.text);

  // The same bundle as text: 22 certificates give a chain of 20, and a
  // warning says so.
  Chain chain;
  testsupport::StderrCapture err(tmp / "err");
  ASSERT_EQ(nullptr, vesl_chain_from_pem(testsupport::read_file(tmp / "long.pem").c_str(), &chain));
  EXPECT_EQ("Warning: a chain holds at most 20 certificates; the certificates after the 20th were skipped.\n",
            err.text());
  EXPECT_EQ(20, chain.count);
  EXPECT_STREQ("/CN=Long-2", chain.info[19]->subject);
}

TEST_F(VeslChainTest, ParsedChainAndInformation) {
  Chain chain;
  ASSERT_EQ(nullptr, vesl_chain_from_pem((pki_->leaf_cert + "junk after the last one\n").c_str(), &chain));
  ASSERT_EQ(1, chain.count);
  const vesl_cert_info *info = chain.info[0];
  EXPECT_EQ(20u, info->fingerprint_length);
  std::string hex;
  for (unsigned i = 0; i < info->fingerprint_length; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", info->fingerprint[i]);
    hex += b;
  }
  EXPECT_EQ(sha1_fingerprint(file("leaf.pem")), hex);
  EXPECT_EQ(1010, info->sig_alg);
  const std::string end = openssl("x509 -in " + file("leaf.pem") + " -noout -enddate").out;
  EXPECT_EQ("notAfter=" + std::string(info->not_after) + "\n", end);
  const std::string start = openssl("x509 -in " + file("leaf.pem") + " -noout -startdate").out;
  EXPECT_EQ("notBefore=" + std::string(info->not_before) + "\n", start);
  vesl_chain_free(&chain);
  EXPECT_EQ(0, chain.count);
  vesl_chain_free(nullptr);
}

TEST_F(VeslChainTest, ParseEndsAtWhatCannotBeRead) {
  // The third certificate damaged: two read, success.
  std::string damaged = pki_->inter_cert;
  damaged[80] = '*';
  Chain two;
  TempDir tmp;
  {
    testsupport::StderrCapture err(tmp / "err");
    ASSERT_EQ(nullptr, vesl_chain_from_pem((pki_->leaf_cert + pki_->root_cert + damaged).c_str(), &two));
    EXPECT_EQ(
        "Warning: the certificate text after certificate 1 cannot be read (damaged or cut off) and "
        "was skipped.\n",
        err.text());
  }
  EXPECT_EQ(2, two.count);
  // The next OpenSSL failure carries its own error, not the end of the text.
  EXPECT_EQ(0u, ERR_peek_error());
  {
    // Other PEM blocks after the certificates are no loss.
    testsupport::StderrCapture err(tmp / "quiet");
    Chain keyed;
    ASSERT_EQ(nullptr, vesl_chain_from_pem((pki_->leaf_cert + pki_->leaf_key).c_str(), &keyed));
    EXPECT_EQ(1, keyed.count);
    EXPECT_EQ("", err.text());
  }

  Chain none;
  msgrec *rec = vesl_chain_from_pem("no certificate here", &none);
  EXPECT_GE(static_cast<unsigned>(code_of(rec)), 145000u);
  EXPECT_EQ(0, none.count);

  vesl_test::make_ec_cert(tmp.path());
  Chain ec;
  rec = vesl_chain_from_pem((pki_->leaf_cert + testsupport::read_file(tmp / "ec.pem")).c_str(), &ec);
  EXPECT_EQ(167366, rec == nullptr ? 0 : rec->message.msgid);
  EXPECT_EQ(composed(132000), code_of(rec));
  EXPECT_EQ("Unsupported signing algorithm used in the certificate at depth 1: ecdsa-with-SHA256.", text_of(rec));
  EXPECT_EQ(0, ec.count);
  EXPECT_EQ(15022, code_of(vesl_chain_from_pem(nullptr, &ec)));
}

TEST_F(VeslChainTest, VerifiesLastCertificateAgainstTheOthers) {
  EXPECT_EQ(nullptr, vesl_verify_chain_pem((pki_->root_cert + pki_->inter_cert + pki_->leaf_cert).c_str()));
  msgrec *rec = vesl_verify_chain_pem(pki_->leaf_cert.c_str());
  EXPECT_EQ("Certificate chain is incomplete.", text_of(rec));
  EXPECT_EQ(composed(10022), code_of(rec));
  EXPECT_EQ("Certificate chain is incomplete.", text_of(vesl_verify_chain_pem("")));

  testsupport::StderrCapture err(dir_->path() + "/stderr");
  rec = vesl_verify_chain_pem((pki_->root_cert + pki_->leaf_cert).c_str());
  const std::string printed = err.text();
  EXPECT_EQ(145000, code_of(rec));
  EXPECT_NE(std::string::npos, printed.find("Unable to verify the chain.")) << printed;
}

TEST_F(VeslChainTest, SignatureAlgorithms) {
  TempDir tmp;
  struct Case {
    const char *digest;
    int expect;
  } cases[] = {{"sha1", 1000}, {"sha256", 1010}, {"sha512", 1020}, {"sha384", 0}};
  for (const Case &c : cases) {
    openssl(std::string("req -x509 -newkey rsa:1024 -nodes -days 1 -subj /CN=a -") + c.digest + " -keyout " +
            tmp / "k" + " -out " + tmp / "c");
    vesl_cert *cert = nullptr;
    ASSERT_EQ(nullptr, vesl_cert_from_pem(testsupport::read_file(tmp / "c").c_str(), &cert));
    int alg = 0;
    msgrec *rec = vesl_cert_sig_alg(cert, &alg);
    if (c.expect != 0) {
      EXPECT_EQ(nullptr, rec) << c.digest;
      EXPECT_EQ(c.expect, alg) << c.digest;
    } else {
      EXPECT_EQ(167366, rec == nullptr ? 0 : rec->message.msgid) << c.digest;
    }
    vesl_cert_free(cert);
  }
}

TEST_F(VeslChainTest, CallbackWithoutChainRecordAccepts) {
  // A connection without a chain record: the callback must not touch memory.
  TlsTestServer server(file("chain.pem"), file("leaf.key"));
  ASSERT_TRUE(server.ok());
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  vesl_ctx_set_collect_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, file("root.pem").c_str(), nullptr);
  SSL *ssl = SSL_new(ctx);
  BIO *bio = BIO_new_connect(("127.0.0.1:" + std::to_string(server.port())).c_str());
  SSL_set_bio(ssl, bio, bio);
  EXPECT_EQ(1, SSL_connect(ssl));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

namespace {

// In a private mount namespace with /etc/hosts giving "dual.test" both
// loopback addresses: the address the resolver lists second.
std::string dual_hosts() {
  char name[256] = "";
  gethostname(name, sizeof name);
  return "127.0.0.1 dual.test\n::1 dual.test\n127.0.0.1 " + std::string(name) + "\n";
}

bool second_address(const std::string &hosts, std::string *second) {
  if (!testsupport::enter_private_mounts({{hosts, "/etc/hosts"}})) return false;
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo("dual.test", nullptr, &hints, &list) != 0) return false;
  char text[64] = "";
  if (list->ai_next != nullptr)
    getnameinfo(list->ai_next->ai_addr, list->ai_next->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(list);
  *second = text;
  return !second->empty();
}

}  // namespace

class VeslChainRootTest : public VeslChainTest {};

TEST_F(VeslChainRootTest, RefusedAddressMovesOnToTheNext) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  testsupport::write_file(tmp / "hosts", dual_hosts());
  const auto r = testsupport::capture_child([&] {
    std::string second;
    if (!second_address(tmp / "hosts", &second)) return 10;
    // Only the second address listens: the first refuses.
    TlsTestServer server(file("chain.pem"), file("leaf.key"), second);
    if (!server.ok()) return 11;
    Pem pem;
    if (msgrec *rec = vesl_pull_cacerts("dual.test", static_cast<uint16_t>(server.port()), &pem.text)) {
      fprintf(stderr, "%s\n", rec->text);
      return 1;
    }
    if (pem.text == nullptr) return 2;
    return 0;
  });
  EXPECT_EQ(0, r.status) << r.err;
}

TEST_F(VeslChainRootTest, FailedHandshakeEndsTheFetch) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  testsupport::write_file(tmp / "hosts", dual_hosts());
  const auto r = testsupport::capture_child([&] {
    std::string second;
    if (!second_address(tmp / "hosts", &second)) return 10;
    const std::string first = second == "::1" ? "127.0.0.1" : "::1";
    // The first address accepts and closes: the second is not tried.
    TlsTestServer closing(file("chain.pem"), file("leaf.key"), first, TlsTestServer::Mode::close_now);
    if (!closing.ok()) return 11;
    TlsTestServer good(file("chain.pem"), file("leaf.key"), second);
    Pem pem;
    msgrec *rec = vesl_pull_cacerts("dual.test", static_cast<uint16_t>(closing.port()), &pem.text);
    if (rec == nullptr || rec->code / 10000 != 13) {
      fprintf(stderr, "%s\n", vesl_test::text_of(rec).c_str());
      return 1;
    }
    if (good.handshakes() != 0) return 2;
    return 0;
  });
  EXPECT_EQ(0, r.status) << r.err;
}

TEST_F(VeslChainRootTest, OneDeadlineForEveryAddress) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  char name[256] = "";
  gethostname(name, sizeof name);
  testsupport::write_file(tmp / "hosts",
                          "127.0.0.2 two.test\n127.0.0.3 two.test\n127.0.0.1 " + std::string(name) + "\n");
  const auto r = testsupport::capture_child([&] {
    if (!testsupport::enter_private_mounts({{tmp / "hosts", "/etc/hosts"}})) return 10;
    // Both addresses drop the connection request: the first one's wait takes
    // the whole time of the fetch, and no time is left to try the second.
    vesl_test::FullListeners silent({"127.0.0.2", "127.0.0.3"});
    if (!silent.ok()) return 11;
    vesl_internal::set_pull_timeout_ms(1000);
    Debug = 5;
    Pem pem;
    msgrec *rec = vesl_pull_cacerts("two.test", static_cast<uint16_t>(silent.port()), &pem.text);
    Debug = 0;
    fprintf(stderr, "result: %s\n", vesl_test::text_of(rec).c_str());
    return rec != nullptr && rec->message.msgid == 164310 && pem.text == nullptr ? 0 : 1;
  });
  EXPECT_EQ(0, r.status) << r.err;
  size_t tries = 0;
  for (size_t at = r.err.find("vesl pull cacerts, trying 127.0.0."); at != std::string::npos;
       at = r.err.find("vesl pull cacerts, trying 127.0.0.", at + 1))
    ++tries;
  EXPECT_EQ(1u, tries) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("vesl pull cacerts, no time left for a further address.")) << r.err;
}

TEST_F(VeslChainRootTest, EmptyHostFetchesFromLocalhostWithoutName) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  char name[256] = "";
  gethostname(name, sizeof name);
  testsupport::write_file(tmp / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + std::string(name) + "\n");
  const auto r = testsupport::capture_child([&] {
    if (!testsupport::enter_private_mounts({{tmp / "hosts", "/etc/hosts"}})) return 10;
    TlsTestServer server(file("chain.pem"), file("leaf.key"));
    if (!server.ok()) return 11;
    // An empty host stands for localhost; it is no server name to send.
    Pem pem;
    if (msgrec *rec = vesl_pull_cacerts("", static_cast<uint16_t>(server.port()), &pem.text)) {
      fprintf(stderr, "%s\n", rec->text);
      return 1;
    }
    if (pem.text == nullptr || server.last_server_name() != "") return 2;
    return 0;
  });
  EXPECT_EQ(0, r.status) << r.err;
}
