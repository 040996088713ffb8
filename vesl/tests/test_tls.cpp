// TLS methods, contexts and connections over socket pairs, the SSL error
// translation, contexts from PEM texts and the DH group.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "errarea.h"
#include "kbprint.h"
#include "testsupport.h"
#include "vesl.h"
#include "vesl_testutil.h"

using testsupport::TempDir;
using vesl_test::code_of;
using vesl_test::composed;
using vesl_test::text_of;

namespace {

struct Text {
  char *p = nullptr;
  ~Text() { free(p); }
};

// Runs the server side of a handshake on another thread.
class Peer {
 public:
  // The descriptor is attached before the thread starts, so the thread finds the connection ready.
  // The thread begins in the body, after ssl_ and result_ have their values.
  Peer(SSL_CTX *ctx, int fd) : ssl_(SSL_new(ctx)) {
    SSL_set_fd(ssl_, fd);
    thread_ = std::thread([this] {
      // Written on this thread and read by the test only after join(), which gives the two
      // accesses their order.
      result_ = SSL_accept(ssl_);
      // OpenSSL keeps one error queue per thread, so what a refused handshake leaves can only be
      // cleared from here.
      ERR_clear_error();
    });
  }
  // The thread works on ssl_ until it ends, so it must be joined before the connection is freed.
  ~Peer() {
    join();
    SSL_free(ssl_);
  }
  // May be called more than once: after the first call the thread is no longer joinable and the
  // stored result comes back. 1 means a finished handshake; 0 or a negative value means it failed.
  int join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // For use after join(), because one SSL object must not be worked on by two threads at once.
  SSL *ssl() { return ssl_; }

 private:
  SSL *ssl_;
  int result_ = -1;
  std::thread thread_;
};

// The two key pairs are made once for the whole suite, while each test gets a fresh socket pair.
// By convention fds_[0] is the client's end and fds_[1] the server's.
class VeslTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vesl_test::init_layer();
    for (Pair *p : {&server_, &client_}) {
      char *k = nullptr, *c = nullptr;
      // The texts come back as allocated strings that the caller frees, so they are copied into
      // the pair first. A failed ASSERT leaves this function only.
      ASSERT_EQ(nullptr, vesl_create_key_cert(p == &server_ ? "server" : "client", &k, &c, 2048, 1010));
      p->key = k;
      p->cert = c;
      free(k);
      free(c);
    }
  }
  void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_)); }
  // SSL_set_fd does not hand the descriptor over to the connection, so freeing an SSL leaves it
  // open and this is where the pair is closed.
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }
  // A client connection over the pair to a server context.
  SSL *client(SSL_CTX *ctx) {
    SSL *ssl = nullptr;
    // EXPECT is used since ASSERT returns without a value and cannot stand in a function that
    // returns one. The caller owns the connection and frees it with vesl_ssl_free.
    EXPECT_EQ(nullptr, vesl_ssl_new(ctx, &ssl));
    EXPECT_EQ(nullptr, vesl_ssl_set_fd(ssl, fds_[0]));
    return ssl;
  }

  struct Pair {
    std::string key, cert;
  };
  static Pair server_, client_;
  int fds_[2] = {-1, -1};
};
VeslTlsTest::Pair VeslTlsTest::server_;
VeslTlsTest::Pair VeslTlsTest::client_;

}  // namespace

TEST_F(VeslTlsTest, MethodsByLayerIds) {
  struct Case {
    vesl_result (*select)(int, const SSL_METHOD **);
    int id;
    int msgid;  // 0: accepted
  } cases[] = {
      {vesl_ssl_method, 14, 0},        {vesl_ssl_method, 15, 0},        {vesl_ssl_method, 16, 79324},
      {vesl_ssl_client_method, 10, 0}, {vesl_ssl_client_method, 11, 0}, {vesl_ssl_client_method, 12, 161820},
      {vesl_ssl_server_method, 14, 0}, {vesl_ssl_server_method, 16, 0}, {vesl_ssl_server_method, 15, 180086},
  };
  // An id has a meaning only for its own call: 15 is accepted by vesl_ssl_method but refused by
  // vesl_ssl_server_method, and 16 is the other way about.
  for (const Case &c : cases) {
    const SSL_METHOD *m = nullptr;
    msgrec *rec = c.select(c.id, &m);
    if (c.msgid == 0) {
      EXPECT_EQ(nullptr, rec) << c.id;
      EXPECT_NE(nullptr, m) << c.id;
    } else {
      EXPECT_EQ(c.msgid, rec == nullptr ? 0 : rec->message.msgid) << c.id;
      // 132000 splits into area 13, severity digit 2 and reason 0, which is the same for all three
      // refusals; only the message id tells them apart.
      EXPECT_EQ(composed(132000), code_of(rec)) << c.id;
    }
  }
  const SSL_METHOD *m = nullptr;
  ASSERT_EQ(nullptr, vesl_ssl_client_method(11, &m));
  // OpenSSL returns the same static table on every call, so the method can be compared by address.
  EXPECT_EQ(TLS_client_method(), m);

  TempDir tmp;
  // Debug is shared by the whole process. exchange() sets the new level and returns the old one,
  // which is put back below so that later tests are not affected.
  const int saved = Debug.exchange(1);
  {
    testsupport::StderrCapture err(tmp / "err");
    vesl_ssl_client_method(11, &m);
    vesl_ssl_client_method(10, &m);
    const std::string text = err.text();
    EXPECT_NE(std::string::npos, text.find("vesl_OpenSSL_ssl_client_method() requesting TLSv1_2.")) << text;
    EXPECT_NE(std::string::npos, text.find("vesl_OpenSSL_ssl_client_method() using TLSv1.")) << text;
  }
  Debug = saved;
}

TEST_F(VeslTlsTest, Constants) {
  const int ints[] = {vesl_verify_none(),        vesl_verify_peer(),       vesl_verify_fail_if_no_peer_cert(),
                      vesl_verify_client_once(), vesl_ssl_flag_1(),        vesl_ssl_flag_2(),
                      vesl_ssl_flag_4(),         vesl_ssl_option_zero_1(), vesl_ssl_option_zero_2(),
                      vesl_ssl_option_zero_3()};
  const int expect[] = {0, 1, 2, 4, 1, 2, 4, 0, 0, 0};
  for (size_t i = 0; i < sizeof ints / sizeof ints[0]; ++i) EXPECT_EQ(expect[i], ints[i]) << i;
  // Written as numbers, these fail if a header gives other values: bits 25, 26, 28 and 30.
  EXPECT_EQ(0x02000000ul, vesl_op_no_sslv3());
  EXPECT_EQ(0x04000000ul, vesl_op_no_tlsv1());
  EXPECT_EQ(0x10000000ul, vesl_op_no_tlsv1_1());
  EXPECT_EQ(0x40000000ul, vesl_ssl_option_30());
}

TEST_F(VeslTlsTest, MutualContextsFromPem) {
  SSL_CTX *server = nullptr, *client_ctx = nullptr;
  // Each side is given the other's certificate as its peer certificate, and the last argument
  // picks the role: 1 for the server, 0 for the client.
  ASSERT_EQ(nullptr, vesl_ctx_from_pem(&server, server_.key.c_str(), server_.cert.c_str(), client_.cert.c_str(), 1));
  ASSERT_EQ(nullptr,
            vesl_ctx_from_pem(&client_ctx, client_.key.c_str(), client_.cert.c_str(), server_.cert.c_str(), 0));
  EXPECT_NE(0u, SSL_CTX_get_options(server) & SSL_OP_NO_SSLv3);
  EXPECT_EQ(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSL_CTX_get_verify_mode(server));
  EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(client_ctx));
  {
    // Both ends of a blocking handshake wait for each other, so the server's half needs its own
    // thread while vesl_ssl_connect runs on this one.
    Peer peer(server, fds_[1]);
    SSL *ssl = client(client_ctx);
    EXPECT_EQ(nullptr, vesl_ssl_connect(ssl));
    EXPECT_EQ(1, peer.join());
    // The call returns a reference of its own, which has to be freed. A non-null result shows that
    // the client really presented a certificate.
    X509 *seen = SSL_get_peer_certificate(peer.ssl());
    ASSERT_NE(nullptr, seen);
    X509_free(seen);

    // Data both ways, then the close: a read of 0 bytes is status 2.
    int count = 0;
    ASSERT_EQ(nullptr, vesl_ssl_write(ssl, "ping", 4, &count));
    char buf[8];
    // The four bytes were written as one record, so a single read returns all of them although the
    // buffer holds eight.
    ASSERT_EQ(4, SSL_read(peer.ssl(), buf, sizeof buf));
    // Starting at -1 shows that the call itself stored the 0.
    int pending = -1;
    EXPECT_EQ(nullptr, vesl_ssl_pending(ssl, &pending));
    EXPECT_EQ(0, pending);
    // session is only borrowed from the connection, while held is a counted reference; therefore
    // only held is freed below.
    SSL_SESSION *session = nullptr, *held = nullptr;
    EXPECT_EQ(nullptr, vesl_ssl_get_session(ssl, &session));
    EXPECT_EQ(nullptr, vesl_ssl_get1_session(ssl, &held));
    FILE *fp = tmpfile();
    EXPECT_EQ(nullptr, vesl_session_print_fp(fp, held));
    fclose(fp);
    SSL_SESSION_free(held);
    // This sends the close alert into the socket pair, which holds it until the client reads, so
    // both steps can run on one thread.
    SSL_shutdown(peer.ssl());
    msgrec *rec = vesl_ssl_read(ssl, buf, sizeof buf, &count);
    EXPECT_EQ(error_code_compose(13, 0, 2), code_of(rec));
    EXPECT_EQ("The SSL connection has been closed.", text_of(rec));
    int shut = 0;
    EXPECT_EQ(nullptr, vesl_ssl_get_shutdown(ssl, &shut));
    EXPECT_NE(0, shut & SSL_RECEIVED_SHUTDOWN);
    vesl_ssl_free(ssl);
  }
  vesl_ctx_free(client_ctx);
  vesl_ctx_free(server);
}

TEST_F(VeslTlsTest, ServerRefusesClientWithoutCertificate) {
  SSL_CTX *server = nullptr, *plain = nullptr;
  ASSERT_EQ(nullptr, vesl_ctx_from_pem(&server, server_.key.c_str(), server_.cert.c_str(), client_.cert.c_str(), 1));
  const SSL_METHOD *m = nullptr;
  ASSERT_EQ(nullptr, vesl_ssl_client_method(11, &m));
  // A plain client context does not verify the server, so the handshake can only fail because the
  // server misses the client's certificate.
  ASSERT_EQ(nullptr, vesl_ctx_new(m, &plain));
  {
    Peer peer(server, fds_[1]);
    SSL *ssl = client(plain);
    int count = 0;
    char buf[4];
    // TLS 1.3 reports the refusal on the client's first read.
    msgrec *rec = vesl_ssl_connect(ssl);
    // In TLS 1.3 the client is finished as soon as it has sent its last message, before the server
    // has judged its empty certificate. With older versions the connect itself fails and no read
    // is needed.
    if (rec == nullptr) rec = vesl_ssl_read(ssl, buf, sizeof buf, &count);
    // The area stands above the lowest four digits. A missing record gives -1, and -1 / 10000 is
    // 0, so an unexpected success fails here too.
    EXPECT_EQ(13, code_of(rec) / 10000);
    EXPECT_EQ(0u, ERR_peek_error());  // the translation empties the queue
    EXPECT_NE(1, peer.join());
    vesl_ssl_free(ssl);
  }
  vesl_ctx_free(plain);
  vesl_ctx_free(server);
}

TEST_F(VeslTlsTest, ContextFromPemRefusals) {
  // A non-null start value, never dereferenced, so that the first case proves that the call clears
  // its output even when it fails.
  SSL_CTX *ctx = reinterpret_cast<SSL_CTX *>(this);
  struct Case {
    std::string key, cert, peer;
    int msgid;
  } cases[] = {
      {"junk", server_.cert, client_.cert, 101051},
      {server_.key, "junk", client_.cert, 101052},
      {server_.key, server_.cert, "not pem", 101053},
  };
  // The texts are decoded in the order key, certificate, peer. Each case spoils one and keeps
  // those before it good, so that the intended step is the one that fails.
  for (const Case &c : cases) {
    msgrec *rec = vesl_ctx_from_pem(&ctx, c.key.c_str(), c.cert.c_str(), c.peer.c_str(), 1);
    EXPECT_EQ(c.msgid, rec == nullptr ? 0 : rec->message.msgid);
    EXPECT_EQ(nullptr, ctx);
  }
  ERR_clear_error();
}

TEST_F(VeslTlsTest, WantReadAndShutdownNotFinished) {
  SSL_CTX *server = nullptr, *client_ctx = nullptr;
  ASSERT_EQ(nullptr, vesl_ctx_from_pem(&server, server_.key.c_str(), server_.cert.c_str(), client_.cert.c_str(), 1));
  ASSERT_EQ(nullptr,
            vesl_ctx_from_pem(&client_ctx, client_.key.c_str(), client_.cert.c_str(), server_.cert.c_str(), 0));
  Peer peer(server, fds_[1]);
  SSL *ssl = client(client_ctx);
  ASSERT_EQ(nullptr, vesl_ssl_connect(ssl));
  ASSERT_EQ(1, peer.join());
  // Only now, so that the handshake could finish in one blocking call. From here on a read with no
  // data returns at once instead of waiting for a peer that sends nothing.
  fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);

  TempDir tmp;
  char buf[8];
  int count = 0;
  const int saved = Debug.exchange(1);
  {
    testsupport::StderrCapture err(tmp / "err");
    msgrec *rec = vesl_ssl_read(ssl, buf, sizeof buf, &count);
    EXPECT_EQ(error_code_compose(13, 0, 3), code_of(rec));
    EXPECT_EQ(std::string::npos, err.text().find("Encountered OpenSSL SSL error"));  // level 5 only
  }
  // The same read again: a want-read is logged at level 5, so the line missing at level 1 has to
  // appear now.
  Debug = 5;
  {
    testsupport::StderrCapture err(tmp / "err5");
    vesl_ssl_read(ssl, buf, sizeof buf, &count);
    EXPECT_NE(std::string::npos,
              err.text().find("Encountered OpenSSL SSL error: The SSL read operation did not complete"));
  }
  Debug = saved;

  int status = 42;
  // No new operation is run. SSL_get_error works from the state the last read left in the
  // connection, hence status 3 again.
  EXPECT_EQ(nullptr, vesl_ssl_get_status(ssl, -1, &status));
  EXPECT_EQ(3, status);
  int result = -1;
  // The first shutdown sends this side's close alert and returns 0, as the peer's alert has not
  // come. The wrapper reports that as a record of its own: 133000 is area 13, severity digit 3,
  // reason 0.
  msgrec *rec = vesl_ssl_shutdown(ssl, &result);
  EXPECT_EQ(0, result);
  EXPECT_EQ(composed(133000), code_of(rec));
  EXPECT_EQ(79325, rec == nullptr ? 0 : rec->message.msgid);
  vesl_ssl_free(ssl);
  vesl_ctx_free(client_ctx);
  vesl_ctx_free(server);
}

TEST_F(VeslTlsTest, BuiltInDhGroupServesDheSuites) {
  SSL_CTX *server = nullptr, *client_ctx = nullptr;
  ASSERT_EQ(nullptr, vesl_ctx_from_pem(&server, server_.key.c_str(), server_.cert.c_str(), client_.cert.c_str(), 1));
  ASSERT_EQ(nullptr,
            vesl_ctx_from_pem(&client_ctx, client_.key.c_str(), client_.cert.c_str(), server_.cert.c_str(), 0));
  // The group and the cipher lists must be set before the connections are made, because SSL_new
  // copies the settings of the context.
  ASSERT_EQ(nullptr, vesl_ctx_set_dh(server));
  ASSERT_EQ(nullptr, vesl_ctx_set_cipher_list(server, "DHE-RSA-AES128-GCM-SHA256"));
  ASSERT_EQ(nullptr, vesl_ctx_set_cipher_list(client_ctx, "DHE-RSA-AES128-GCM-SHA256"));
  // The cipher list only governs TLS 1.2 and below. Without this limit both sides would agree on
  // TLS 1.3, which has its own suites, and the DH group would stay unused.
  SSL_CTX_set_max_proto_version(client_ctx, TLS1_2_VERSION);
  Peer peer(server, fds_[1]);
  SSL *ssl = client(client_ctx);
  EXPECT_EQ(nullptr, vesl_ssl_connect(ssl));
  EXPECT_EQ(1, peer.join());
  EXPECT_STREQ("DHE-RSA-AES128-GCM-SHA256", SSL_get_cipher_name(ssl));
  vesl_ssl_free(ssl);
  vesl_ctx_free(client_ctx);
  vesl_ctx_free(server);
}

TEST_F(VeslTlsTest, ContextFilesAndOtherSteps) {
  TempDir tmp;
  testsupport::write_file(tmp / "k.pem", server_.key, 0600);
  testsupport::write_file(tmp / "c.pem", server_.cert);
  testsupport::write_file(tmp / "other.pem", client_.key, 0600);
  const SSL_METHOD *m = nullptr;
  SSL_CTX *ctx = nullptr;
  ASSERT_EQ(nullptr, vesl_ssl_server_method(14, &m));
  ASSERT_EQ(nullptr, vesl_ctx_new(m, &ctx));
  // The certificate and the key must both be loaded before vesl_ctx_check_key can compare them.
  EXPECT_EQ(nullptr, vesl_ctx_use_cert_file(ctx, (tmp / "c.pem").c_str()));
  EXPECT_EQ(nullptr, vesl_ctx_use_key_file(ctx, (tmp / "k.pem").c_str()));
  EXPECT_EQ(nullptr, vesl_ctx_check_key(ctx));
  EXPECT_EQ(nullptr, vesl_ctx_load_verify_file(ctx, (tmp / "c.pem").c_str()));
  EXPECT_EQ(nullptr, vesl_ctx_set_mode(ctx, SSL_MODE_AUTO_RETRY));
  EXPECT_EQ(nullptr, vesl_ctx_set_verify(ctx, vesl_verify_none(), nullptr));
  {
    testsupport::StderrCapture err(tmp / "err");
    msgrec *rec = vesl_ctx_use_cert_file(ctx, (tmp / "missing.pem").c_str());
    EXPECT_NE(nullptr, rec);
    EXPECT_NE(145000, code_of(rec));  // the error is taken before the queue is printed
    EXPECT_NE("", err.text());
  }
  EXPECT_NE(nullptr, vesl_ctx_load_verify_file(ctx, (tmp / "missing.pem").c_str()));
  // The failed load does not print its errors as the certificate file call does, so the queue is
  // emptied here before the connection steps.
  ERR_clear_error();

  vesl_cert *cert = nullptr;
  ASSERT_EQ(nullptr, vesl_cert_from_pem(client_.cert.c_str(), &cert));
  // This notes the context's store in cert. It has to come before vesl_cert_add_to_store, which is
  // given no context of its own.
  EXPECT_EQ(nullptr, vesl_ctx_get_cert_store(ctx, cert));
  EXPECT_EQ(nullptr, vesl_cert_add_to_store(cert));
  EXPECT_EQ(nullptr, vesl_ctx_add_client_ca(ctx, cert));
  vesl_cert_free(cert);

  SSL *ssl = nullptr;
  ASSERT_EQ(nullptr, vesl_ssl_new(ctx, &ssl));
  EXPECT_EQ(nullptr, vesl_ssl_set_accept_state(ssl));
  EXPECT_EQ(nullptr, vesl_ssl_set_connect_state(ssl));
  EXPECT_EQ(nullptr, vesl_ssl_clear(ssl));
  // SSL_set_bio takes over both BIOs, so they are freed with the connection and not by the test.
  BIO *r = BIO_new(BIO_s_mem()), *w = BIO_new(BIO_s_mem());
  EXPECT_EQ(nullptr, vesl_ssl_set_bio(ssl, r, w));
  // The connect role was set last, so the server role has to be chosen again before the accept. An
  // empty memory BIO asks for a retry, which gives status 3.
  EXPECT_EQ(nullptr, vesl_ssl_set_accept_state(ssl));
  EXPECT_EQ(error_code_compose(13, 0, 3), code_of(vesl_ssl_accept(ssl)));  // waits for a hello
  EXPECT_EQ(error_code_compose(13, 0, 3), code_of(vesl_ssl_do_handshake(ssl)));
  // A refused call leaves its output alone, so ssl is still the live connection that is freed
  // below.
  EXPECT_EQ(15022, code_of(vesl_ssl_new(nullptr, &ssl)));
  EXPECT_EQ(15022, code_of(vesl_ssl_set_bio(ssl, nullptr, w)));
  vesl_ssl_free(ssl);
  vesl_ctx_free(ctx);
  EXPECT_EQ(15022, code_of(vesl_ctx_free(nullptr)));
}

TEST_F(VeslTlsTest, ProtocolFailureKeepsItsStatusWhenDebugPrintsTheQueue) {
  // A peer that answers the client's hello with text that is no TLS record:
  // a protocol failure (status 9) whatever the debug level.
  TempDir tmp;
  const SSL_METHOD *m = nullptr;
  SSL_CTX *ctx = nullptr;
  ASSERT_EQ(nullptr, vesl_ssl_client_method(11, &m));
  ASSERT_EQ(nullptr, vesl_ctx_new(m, &ctx));
  const int saved = Debug.load();
  // Level 1 is the critical round, since the queue is then printed, and so emptied, while the
  // error is being translated. Level 0 gives the result to compare with.
  for (int level : {0, 1}) {
    // Each round has its own pair, as the fixture's would still hold bytes of the first round.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    static const char kReply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    // The 28 bytes, without the closing NUL, wait in the socket pair before the client connects,
    // so no peer thread is needed.
    ASSERT_EQ(static_cast<ssize_t>(sizeof kReply - 1), write(fds[1], kReply, sizeof kReply - 1));
    SSL *ssl = nullptr;
    ASSERT_EQ(nullptr, vesl_ssl_new(ctx, &ssl));
    ASSERT_EQ(nullptr, vesl_ssl_set_fd(ssl, fds[0]));
    Debug = level;
    msgrec *rec = nullptr;
    {
      testsupport::StderrCapture err(tmp / ("err" + std::to_string(level)));
      rec = vesl_ssl_connect(ssl);
    }
    Debug = saved;
    // The lowest three digits are the status and those above the lowest four the area. The
    // severity digit between them is not checked.
    EXPECT_EQ(9, code_of(rec) % 1000) << "Debug " << level << ": " << text_of(rec);
    EXPECT_EQ(13, code_of(rec) / 10000) << level;
    EXPECT_EQ("An error occurred as a result of an SSL protocol failure", text_of(rec)) << level;
    EXPECT_EQ(0u, ERR_peek_error()) << level;
    vesl_ssl_free(ssl);
    close(fds[0]);
    close(fds[1]);
  }
  vesl_ctx_free(ctx);
}

TEST_F(VeslTlsTest, UnnamedErrorValueIsAProtocolFailure) {
  // A server whose client-hello callback asks to be called again stops with
  // SSL_ERROR_WANT_CLIENT_HELLO_CB, a value the status table does not name.
  SSL_CTX *server = nullptr, *client_ctx = nullptr;
  const char *peer_of_server = client_.cert.c_str(), *peer_of_client = server_.cert.c_str();
  ASSERT_EQ(nullptr, vesl_ctx_from_pem(&server, server_.key.c_str(), server_.cert.c_str(), peer_of_server, 1));
  ASSERT_EQ(nullptr, vesl_ctx_from_pem(&client_ctx, client_.key.c_str(), client_.cert.c_str(), peer_of_client, 0));
  SSL_CTX_set_client_hello_cb(
      server, [](SSL *, int *, void *) { return SSL_CLIENT_HELLO_RETRY; }, nullptr);
  SSL *ssl = client(client_ctx);
  // Here the connection under test is the server's, so the client goes to the other thread. No
  // ASSERT may stand between this line and the join: leaving with a joinable std::thread ends the
  // process.
  std::thread connecting([ssl] {
    SSL_connect(ssl);
    ERR_clear_error();
  });
  SSL *accepting = SSL_new(server);
  SSL_set_fd(accepting, fds_[1]);
  const int ret = SSL_accept(accepting);
  // Asked directly as well, to prove that OpenSSL really gave the unnamed value and that the
  // status below comes from the default branch.
  const int error = SSL_get_error(accepting, ret);
  int status = 42;
  msgrec *rec = vesl_ssl_get_status(accepting, ret, &status);
  shutdown(fds_[1], SHUT_WR);  // the client reads the end and stops waiting
  connecting.join();
  EXPECT_EQ(SSL_ERROR_WANT_CLIENT_HELLO_CB, error);
  EXPECT_EQ(nullptr, rec);
  EXPECT_EQ(VESL_SSL_PROTOCOL, status);
  SSL_free(accepting);
  vesl_ssl_free(ssl);
  vesl_ctx_free(client_ctx);
  vesl_ctx_free(server);
}
