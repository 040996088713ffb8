// TLS methods, contexts and connections, the translation of failed
// connection steps, contexts from PEM texts and the built-in DH group.
//
// The TLSv1-only methods and the DH object calls are deprecated in OpenSSL 3
// but still part of what callers may select.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "errarea.h"
#include "internal.h"
#include "kbprint.h"
#include "vesl_tls.h"

namespace {

// RFC 7919 ffdhe2048 prime, big-endian; generator 2.
constexpr unsigned char kDhPrime[256] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAD, 0xF8, 0x54, 0x58, 0xA2, 0xBB, 0x4A, 0x9A, 0xAF, 0xDC, 0x56,
    0x20, 0x27, 0x3D, 0x3C, 0xF1, 0xD8, 0xB9, 0xC5, 0x83, 0xCE, 0x2D, 0x36, 0x95, 0xA9, 0xE1, 0x36, 0x41, 0x14, 0x64,
    0x33, 0xFB, 0xCC, 0x93, 0x9D, 0xCE, 0x24, 0x9B, 0x3E, 0xF9, 0x7D, 0x2F, 0xE3, 0x63, 0x63, 0x0C, 0x75, 0xD8, 0xF6,
    0x81, 0xB2, 0x02, 0xAE, 0xC4, 0x61, 0x7A, 0xD3, 0xDF, 0x1E, 0xD5, 0xD5, 0xFD, 0x65, 0x61, 0x24, 0x33, 0xF5, 0x1F,
    0x5F, 0x06, 0x6E, 0xD0, 0x85, 0x63, 0x65, 0x55, 0x3D, 0xED, 0x1A, 0xF3, 0xB5, 0x57, 0x13, 0x5E, 0x7F, 0x57, 0xC9,
    0x35, 0x98, 0x4F, 0x0C, 0x70, 0xE0, 0xE6, 0x8B, 0x77, 0xE2, 0xA6, 0x89, 0xDA, 0xF3, 0xEF, 0xE8, 0x72, 0x1D, 0xF1,
    0x58, 0xA1, 0x36, 0xAD, 0xE7, 0x35, 0x30, 0xAC, 0xCA, 0x4F, 0x48, 0x3A, 0x79, 0x7A, 0xBC, 0x0A, 0xB1, 0x82, 0xB3,
    0x24, 0xFB, 0x61, 0xD1, 0x08, 0xA9, 0x4B, 0xB2, 0xC8, 0xE3, 0xFB, 0xB9, 0x6A, 0xDA, 0xB7, 0x60, 0xD7, 0xF4, 0x68,
    0x1D, 0x4F, 0x42, 0xA3, 0xDE, 0x39, 0x4D, 0xF4, 0xAE, 0x56, 0xED, 0xE7, 0x63, 0x72, 0xBB, 0x19, 0x0B, 0x07, 0xA7,
    0xC8, 0xEE, 0x0A, 0x6D, 0x70, 0x9E, 0x02, 0xFC, 0xE1, 0xCD, 0xF7, 0xE2, 0xEC, 0xC0, 0x34, 0x04, 0xCD, 0x28, 0x34,
    0x2F, 0x61, 0x91, 0x72, 0xFE, 0x9C, 0xE9, 0x85, 0x83, 0xFF, 0x8E, 0x4F, 0x12, 0x32, 0xEE, 0xF2, 0x81, 0x83, 0xC3,
    0xFE, 0x3B, 0x1B, 0x4C, 0x6F, 0xAD, 0x73, 0x3B, 0xB5, 0xFC, 0xBC, 0x2E, 0xC2, 0x20, 0x05, 0xC5, 0x8E, 0xF1, 0x83,
    0x7D, 0x16, 0x83, 0xB2, 0xC6, 0xF3, 0x4A, 0x26, 0xC1, 0xB2, 0xEF, 0xFA, 0x88, 0x6B, 0x42, 0x38, 0x61, 0x28, 0x5C,
    0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};
constexpr unsigned char kDhGenerator = 2;

// The OpenSSL step behind vesl_ssl_client_method.
const SSL_METHOD *vesl_OpenSSL_ssl_client_method(int id) {
  // The caller has already refused every id but two, so whatever is not TLSv1 here is the general
  // TLS client.
  if (id == VESL_METHOD_TLSV1_CLIENT) {
    DPRINTF(1, "vesl_OpenSSL_ssl_client_method() using TLSv1.\n");
    return TLSv1_client_method();
  }
  // TLS_client_method negotiates the highest version both sides allow, so a connection may end up
  // above the version in this message.
  DPRINTF(1, "vesl_OpenSSL_ssl_client_method() requesting TLSv1_2.\n");
  return TLS_client_method();
}

// On failure *out keeps its old value.
vesl_result store_method(const SSL_METHOD *method, const SSL_METHOD **out) {
  if (method == nullptr) return vesl_openssl_error();
  *out = method;
  return nullptr;
}

// Takes the error object, then prints (and empties) the queue.
vesl_result error_printed() {
  // ERR_print_errors_fp removes each entry it prints, so an error object made after it would find
  // nothing to describe.
  msgrec *rec = vesl_openssl_error();
  ERR_print_errors_fp(stderr);
  return rec;
}

}  // namespace

// A refused id yields a warning record and leaves *out as it was. The ids are checked per call, so
// one accepted here may be refused by the client or server variant.
vesl_result vesl_ssl_method(int id, const SSL_METHOD **out) {
  VESL_REQUIRE(out);
  if (id == VESL_METHOD_TLS) return store_method(TLS_method(), out);
  if (id == VESL_METHOD_TLSV1) return store_method(TLSv1_method(), out);
  return msg_report(79324, msg_code(AREA_SSL, SEV_WARNING, 0), "Invalid SSL method version");
}

vesl_result vesl_ssl_client_method(int id, const SSL_METHOD **out) {
  VESL_REQUIRE(out);
  if (id != VESL_METHOD_TLSV1_CLIENT && id != VESL_METHOD_TLS_CLIENT)
    return msg_report(161820, msg_code(AREA_SSL, SEV_WARNING, 0),
                      "Invalid SSL client method version. Only TLSv1_2 and TLSv1 are supported.");
  return store_method(vesl_OpenSSL_ssl_client_method(id), out);
}

vesl_result vesl_ssl_server_method(int id, const SSL_METHOD **out) {
  VESL_REQUIRE(out);
  if (id == VESL_METHOD_TLS) return store_method(TLS_server_method(), out);
  // This method speaks TLS 1.2 alone, while the general one above negotiates the version.
  if (id == VESL_METHOD_TLSV1_2_SERVER) return store_method(TLSv1_2_server_method(), out);
  return msg_report(180086, msg_code(AREA_SSL, SEV_WARNING, 0), "Invalid SSL server method version.");
}

// Returns null even when the status stands for a failure; a record comes back only for a null
// argument. Call it right after the step that gave ret, on the same thread, since SSL_get_error
// also looks at that thread's error queue.
vesl_result vesl_ssl_get_status(SSL *ssl, int ret, int *status) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(status);
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_NONE:
      *status = VESL_SSL_NONE;
      break;
    case SSL_ERROR_ZERO_RETURN:
      *status = VESL_SSL_CLOSED;
      break;
    case SSL_ERROR_WANT_READ:
      *status = VESL_SSL_WANT_READ;
      break;
    case SSL_ERROR_WANT_WRITE:
      *status = VESL_SSL_WANT_WRITE;
      break;
    case SSL_ERROR_WANT_CONNECT:
      *status = VESL_SSL_WANT_CONNECT;
      break;
    case SSL_ERROR_WANT_ACCEPT:
      *status = VESL_SSL_WANT_ACCEPT;
      break;
    case SSL_ERROR_WANT_X509_LOOKUP:
      *status = VESL_SSL_WANT_X509_LOOKUP;
      break;
    case SSL_ERROR_SYSCALL:
      *status = VESL_SSL_SYSCALL;
      break;
    case SSL_ERROR_SSL:
      *status = VESL_SSL_PROTOCOL;
      break;
    default:
      *status = VESL_SSL_PROTOCOL;
      break;  // a value without a name of its own
  }
  return nullptr;
}

// Turns a failed connection step into a record of area 13 whose reason is the status, and leaves
// the error queue empty. A read on a non-blocking socket without data, for example, returns -1,
// becomes VESL_SSL_WANT_READ, that is 3, and is logged at level 5.
vesl_result vesl_ssl_error(SSL *ssl, int ret) {
  // A value the table does not name counts as a protocol failure. The status
  // is taken before the queue is printed: SSL_get_error reads the queue, and
  // a protocol failure with an emptied queue would read as an I/O error.
  int status = VESL_SSL_PROTOCOL;
  vesl_ssl_get_status(ssl, ret, &status);
  if (Debug.load(std::memory_order_relaxed) > 0) ERR_print_errors_fp(stderr);
  msgrec *rec = msg_area_error(13, status);
  // A want-read is normal on a non-blocking socket and would flood the log at level 1.
  const int level = status == VESL_SSL_WANT_READ ? 5 : 1;
  DPRINTF(level, "Encountered OpenSSL SSL error: %s\n", rec->text != nullptr ? rec->text : "UNKNOWN");
  if (status == VESL_SSL_SYSCALL || status == VESL_SSL_PROTOCOL) {
    while (const unsigned long err = ERR_get_error()) {
      char text[512];
      ERR_error_string_n(err, text, sizeof text);
      DPRINTF(level, "SSL Error Queue: %s\n", text);
    }
  }
  // Done for every status, since an entry left behind would make the next SSL_get_error on this
  // thread report a protocol failure.
  ERR_clear_error();
  return rec;
}

// ---- Contexts ------------------------------------------------------------------

vesl_result vesl_ctx_new(const SSL_METHOD *method, SSL_CTX **out) {
  VESL_REQUIRE(method);
  VESL_REQUIRE(out);
  // The caller owns the new context and gives it back with vesl_ctx_free.
  SSL_CTX *ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return vesl_openssl_error();
  *out = ctx;
  return nullptr;
}

vesl_result vesl_ctx_free(SSL_CTX *ctx) {
  VESL_REQUIRE(ctx);
  // This drops one reference. Connections made from the context hold their own, so it may be freed
  // while they are still in use.
  SSL_CTX_free(ctx);
  return nullptr;
}

// The list governs TLS 1.2 and below; the TLS 1.3 suites are configured apart from it. A list from
// which no cipher can be selected is an error.
vesl_result vesl_ctx_set_cipher_list(SSL_CTX *ctx, const char *list) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(list);
  if (SSL_CTX_set_cipher_list(ctx, list) != 1) return vesl_openssl_error();
  return nullptr;
}

// With a null callback OpenSSL's own verdict on the chain stands.
vesl_result vesl_ctx_set_verify(SSL_CTX *ctx, int mode, SSL_verify_cb callback) {
  VESL_REQUIRE(ctx);
  SSL_CTX_set_verify(ctx, mode, callback);
  return nullptr;
}

vesl_result vesl_ctx_load_verify_file(SSL_CTX *ctx, const char *ca_file) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(ca_file);
  if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_ctx_set_mode(SSL_CTX *ctx, int mode) {
  VESL_REQUIRE(ctx);
  // The bits are added to the mode already set; none can be cleared this way.
  SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, mode, nullptr);
  return nullptr;
}

vesl_result vesl_ctx_set_options(SSL_CTX *ctx, unsigned long options) {
  VESL_REQUIRE(ctx);
  // Options are added likewise, so earlier ones stay on.
  SSL_CTX_set_options(ctx, options);
  return nullptr;
}

// Failure to build the group is not an error for the caller: a message is printed, null is
// returned and the context simply has no DH group from this call.
vesl_result vesl_ctx_set_dh(SSL_CTX *ctx) {
  VESL_REQUIRE(ctx);
  DH *dh = DH_new();
  BIGNUM *p = BN_bin2bn(kDhPrime, sizeof kDhPrime, nullptr);
  BIGNUM *g = BN_bin2bn(&kDhGenerator, 1, nullptr);
  // DH_set0_pqg takes over p and g only when it succeeds. In this branch they still belong to this
  // function and are freed one by one; the free calls accept null, so it does not matter which
  // allocation failed.
  if (dh == nullptr || p == nullptr || g == nullptr || DH_set0_pqg(dh, p, nullptr, g) != 1) {
    BN_free(p);
    BN_free(g);
    DH_free(dh);
    ERR_clear_error();
    msg_print(200848, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR, "Unable to set DH parameters, continuing\n");
    return nullptr;
  }
  SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TMP_DH, 0, dh);
  // The context keeps its own hold on the parameters, so the local object is released. p and g go
  // with it and must not be freed again.
  DH_free(dh);
  return nullptr;
}

vesl_result vesl_ctx_use_key(SSL_CTX *ctx, vesl_key *key) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(key);
  VESL_REQUIRE(key->key);
  // OpenSSL adds its own reference to the key, so the caller may free the wrapper afterwards, as
  // vesl_ctx_from_pem does.
  if (SSL_CTX_use_PrivateKey(ctx, key->key) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_ctx_use_cert(SSL_CTX *ctx, vesl_cert *cert) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  if (SSL_CTX_use_certificate(ctx, cert->cert) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_ctx_get_cert_store(SSL_CTX *ctx, vesl_cert *cert) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(cert);
  // The store is lent without a new reference, so cert->store is good only while the context
  // lives.
  cert->store = SSL_CTX_get_cert_store(ctx);
  if (cert->store == nullptr) return vesl_openssl_error();
  return nullptr;
}

// This only adds a name to the list the server sends when it asks for a certificate. Trust comes
// from the certificate store, which has to be filled separately.
vesl_result vesl_ctx_add_client_ca(SSL_CTX *ctx, vesl_cert *cert) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  if (SSL_CTX_add_client_CA(ctx, cert->cert) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_ctx_use_cert_file(SSL_CTX *ctx, const char *path) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(path);
  // Only the first certificate in the file is used; further ones are not loaded as a chain.
  if (SSL_CTX_use_certificate_file(ctx, path, SSL_FILETYPE_PEM) <= 0) return error_printed();
  return nullptr;
}

vesl_result vesl_ctx_use_key_file(SSL_CTX *ctx, const char *path) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(path);
  if (SSL_CTX_use_PrivateKey_file(ctx, path, SSL_FILETYPE_PEM) <= 0) return error_printed();
  return nullptr;
}

// Needs the certificate and the key to be loaded already, since it compares the two.
vesl_result vesl_ctx_check_key(SSL_CTX *ctx) {
  VESL_REQUIRE(ctx);
  if (SSL_CTX_check_private_key(ctx) == 0) return error_printed();
  return nullptr;
}

// ---- Connections -----------------------------------------------------------------

vesl_result vesl_ssl_new(SSL_CTX *ctx, SSL **out) {
  VESL_REQUIRE(ctx);
  VESL_REQUIRE(out);
  // The connection takes a reference to the context and copies its settings, so a cipher list or
  // verify mode set later on the context does not reach it.
  SSL *ssl = SSL_new(ctx);
  if (ssl == nullptr) return vesl_openssl_error();
  *out = ssl;
  return nullptr;
}

vesl_result vesl_ssl_free(SSL *ssl) {
  VESL_REQUIRE(ssl);
  // BIOs attached to the connection are freed too, but a descriptor given through vesl_ssl_set_fd
  // stays open and is the caller's to close.
  SSL_free(ssl);
  return nullptr;
}

vesl_result vesl_ssl_clear(SSL *ssl) {
  VESL_REQUIRE(ssl);
  SSL_clear(ssl);
  return nullptr;
}

vesl_result vesl_ssl_set_fd(SSL *ssl, int fd) {
  VESL_REQUIRE(ssl);
  if (SSL_set_fd(ssl, fd) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_ssl_set_bio(SSL *ssl, BIO *read_bio, BIO *write_bio) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(read_bio);
  VESL_REQUIRE(write_bio);
  // Both BIOs now belong to the connection. When a null argument is refused above, they stay with
  // the caller.
  SSL_set_bio(ssl, read_bio, write_bio);
  return nullptr;
}

// vesl_ssl_do_handshake needs the role chosen beforehand, here or with vesl_ssl_set_connect_state;
// a later choice replaces an earlier one.
vesl_result vesl_ssl_set_accept_state(SSL *ssl) {
  VESL_REQUIRE(ssl);
  SSL_set_accept_state(ssl);
  return nullptr;
}

vesl_result vesl_ssl_set_connect_state(SSL *ssl) {
  VESL_REQUIRE(ssl);
  SSL_set_connect_state(ssl);
  return nullptr;
}

vesl_result vesl_ssl_accept(SSL *ssl) {
  VESL_REQUIRE(ssl);
  const int ret = SSL_accept(ssl);
  // Both 0 and negative results go to the translation, which needs the exact value to tell a retry
  // from a failure.
  return ret == 1 ? nullptr : vesl_ssl_error(ssl, ret);
}

vesl_result vesl_ssl_connect(SSL *ssl) {
  VESL_REQUIRE(ssl);
  const int ret = SSL_connect(ssl);
  return ret == 1 ? nullptr : vesl_ssl_error(ssl, ret);
}

vesl_result vesl_ssl_do_handshake(SSL *ssl) {
  VESL_REQUIRE(ssl);
  const int ret = SSL_do_handshake(ssl);
  return ret > 0 ? nullptr : vesl_ssl_error(ssl, ret);
}

vesl_result vesl_ssl_read(SSL *ssl, void *buf, int size, int *count) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(count);
  *count = SSL_read(ssl, buf, size);
  // On failure *count keeps OpenSSL's result, 0 or a negative number, so it must not be used as a
  // length before the record is checked.
  return *count > 0 ? nullptr : vesl_ssl_error(ssl, *count);
}

vesl_result vesl_ssl_write(SSL *ssl, const void *data, int length, int *count) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(count);
  *count = SSL_write(ssl, data, length);
  // After a want-read or want-write the call has to be repeated with the same data and length,
  // unless the context's mode relaxes that.
  return *count > 0 ? nullptr : vesl_ssl_error(ssl, *count);
}

vesl_result vesl_ssl_shutdown(SSL *ssl, int *result) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(result);
  *result = SSL_shutdown(ssl);
  if (*result == 1) return nullptr;
  // 0 means that this side's close alert is sent and the peer's is still awaited. SSL_get_error
  // gives no useful answer for it, so it gets its own record and does not pass through
  // vesl_ssl_error.
  if (*result == 0) return msg_report(79325, msg_code(AREA_SSL, SEV_ERROR, 0), "SSL shutdown is not yet finished");
  return vesl_ssl_error(ssl, *result);
}

// The result is a set of bits for the close alert sent and the one received, so test it with a
// mask.
vesl_result vesl_ssl_get_shutdown(SSL *ssl, int *result) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(result);
  *result = SSL_get_shutdown(ssl);
  return nullptr;
}

vesl_result vesl_ssl_set_session(SSL *ssl, SSL_SESSION *session) {
  VESL_REQUIRE(ssl);
  // The connection takes its own reference; the caller still has to free the session it holds.
  if (SSL_set_session(ssl, session) != 1) return vesl_openssl_error();
  return nullptr;
}

// Counts just the bytes already decrypted and not yet read, so 0 does not mean that the socket is
// empty.
vesl_result vesl_ssl_pending(SSL *ssl, int *count) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(count);
  *count = SSL_pending(ssl);
  if (*count < 0) return vesl_openssl_error();
  return nullptr;
}

// The session is borrowed and must not be freed by the caller. Use vesl_ssl_get1_session to keep
// it beyond the connection.
vesl_result vesl_ssl_get_session(SSL *ssl, SSL_SESSION **out) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(out);
  *out = SSL_get_session(ssl);
  if (*out == nullptr) return vesl_openssl_error();
  return nullptr;
}

// The caller owns the reference it gets and releases it with SSL_SESSION_free.
vesl_result vesl_ssl_get1_session(SSL *ssl, SSL_SESSION **out) {
  VESL_REQUIRE(ssl);
  VESL_REQUIRE(out);
  *out = SSL_get1_session(ssl);
  if (*out == nullptr) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_session_print_fp(FILE *fp, SSL_SESSION *session) {
  if (SSL_SESSION_print_fp(fp, session) == 0) return vesl_openssl_error();
  return nullptr;
}

// ---- Context from PEM texts --------------------------------------------------------

namespace {

// The outer record keeps the code of the inner one, so callers that test the code see the original
// cause, while the message id tells which of the three texts was bad.
vesl_result wrap(int msgid, const char *format, msgrec *inner) {
  return msg_report(msgid, inner->code, format, ARG_MSGREC, inner);
}

// Steps 4 to 9 on the decoded records.
vesl_result build_ctx(SSL_CTX **ctx, vesl_key *key, vesl_cert *cert, vesl_cert *peer, int server) {
  const SSL_METHOD *method = nullptr;
  msgrec *rec = server != 0 ? vesl_ssl_server_method(VESL_METHOD_TLS, &method)
                            : vesl_ssl_client_method(VESL_METHOD_TLS_CLIENT, &method);
  if (rec == nullptr) rec = vesl_ctx_new(method, ctx);
  if (rec != nullptr) return rec;
  // This one suite limits TLS 1.2 and below; a TLS 1.3 handshake does not look at this list.
  if ((rec = vesl_ctx_set_cipher_list(*ctx, "AES128-SHA"))) return rec;
  if (server != 0) {
    // The two bits, 1 | 2 = 3, belong together: with VERIFY_PEER alone a server would let in a
    // client that sends no certificate. The client branch needs only the first, as the second has
    // no effect there.
    if ((rec = vesl_ctx_set_verify(*ctx, vesl_verify_peer() | vesl_verify_fail_if_no_peer_cert(), nullptr))) return rec;
    if ((rec = vesl_ctx_set_options(*ctx, vesl_op_no_sslv3()))) return rec;
  } else if ((rec = vesl_ctx_set_verify(*ctx, vesl_verify_peer(), nullptr))) {
    return rec;
  }
  if ((rec = vesl_ctx_use_key(*ctx, key))) return rec;
  if ((rec = vesl_ctx_use_cert(*ctx, cert))) return rec;
  // The peer's certificate must learn the context's store before it can be added to it. That step
  // is what makes the other side's certificate trusted.
  if ((rec = vesl_ctx_get_cert_store(*ctx, peer))) return rec;
  if ((rec = vesl_cert_add_to_store(peer))) return rec;
  // Only a server asks for certificates, so a client has no use for this list of names.
  if (server != 0) return vesl_ctx_add_client_ca(*ctx, peer);
  return nullptr;
}

}  // namespace

vesl_result vesl_ctx_from_pem(SSL_CTX **out, const char *key_pem, const char *cert_pem, const char *peer_cert_pem,
                              int server) {
  VESL_REQUIRE(out);
  *out = nullptr;
  // All start as null because the cleanup at the end runs on every path, also when decoding
  // stopped before a later text was reached.
  vesl_key *key = nullptr;
  vesl_cert *cert = nullptr, *peer = nullptr;
  SSL_CTX *ctx = nullptr;
  msgrec *rec = nullptr;
  // The texts are decoded in turn and the first bad one ends the chain, so with a bad key and a
  // bad certificate only 101051 is reported. No context is made before all three are good.
  if (msgrec *inner = vesl_key_from_pem(key_pem, &key))
    rec = wrap(101051, "Unable to PEM decode SSL private key: %s", inner);
  else if (msgrec *inner2 = vesl_cert_from_pem(cert_pem, &cert))
    rec = wrap(101052, "Unable to PEM decode SSL certificate: %s", inner2);
  else if (msgrec *inner3 = vesl_cert_from_pem(peer_cert_pem, &peer))
    rec = wrap(101053, "Unable to PEM decode SSL peer certificate: %s", inner3);
  else
    rec = build_ctx(&ctx, key, cert, peer, server);
  // The context is handed out only when complete. After a failure *out stays null and the
  // half-built context is freed here.
  if (rec != nullptr && ctx != nullptr) SSL_CTX_free(ctx);
  if (rec == nullptr) *out = ctx;
  // Freed on success as well, since the context holds its own references to the key and the
  // certificates by now.
  vesl_key_free(key);
  vesl_cert_free(cert);
  vesl_cert_free(peer);
  return rec;
}

// ---- Constants -----------------------------------------------------------------------

int vesl_verify_none(void) { return SSL_VERIFY_NONE; }
int vesl_verify_peer(void) { return SSL_VERIFY_PEER; }
// This bit and the next have an effect only on a server and only together with VERIFY_PEER, so
// they are combined with it by OR.
int vesl_verify_fail_if_no_peer_cert(void) { return SSL_VERIFY_FAIL_IF_NO_PEER_CERT; }
int vesl_verify_client_once(void) { return SSL_VERIFY_CLIENT_ONCE; }
int vesl_ssl_flag_1(void) { return 1; }
int vesl_ssl_flag_2(void) { return 2; }
int vesl_ssl_flag_4(void) { return 4; }
// Zero sets no bit, so combining it into an options word changes nothing.
int vesl_ssl_option_zero_1(void) { return 0; }
int vesl_ssl_option_zero_2(void) { return 0; }
int vesl_ssl_option_zero_3(void) { return 0; }
// This and the other option values are single bits, to be joined by OR and passed to
// vesl_ctx_set_options.
unsigned long vesl_op_no_sslv3(void) { return SSL_OP_NO_SSLv3; }
unsigned long vesl_op_no_tlsv1(void) { return SSL_OP_NO_TLSv1; }
unsigned long vesl_op_no_tlsv1_1(void) { return SSL_OP_NO_TLSv1_1; }
unsigned long vesl_ssl_option_30(void) { return 0x40000000ul; }
