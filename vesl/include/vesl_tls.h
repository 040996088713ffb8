// TLS methods chosen by the layer's ids, context and connection operations,
// the translation of failed connection steps, a context built from PEM texts,
// the built-in Diffie-Hellman group and accessors for OpenSSL constants.
//
// Methods, contexts, connections and sessions are OpenSSL's handles; a context
// or connection belongs to its maker and is freed with vesl_ctx_free or
// vesl_ssl_free.
#pragma once

#include <cstdio>

#include <openssl/ssl.h>

#include "vesl_objects.h"

// Method ids: vesl_ssl_method 14 TLS, 15 TLSv1; vesl_ssl_client_method 10
// TLSv1, 11 TLS; vesl_ssl_server_method 14 TLS, 16 TLSv1.2. Other ids give
// code 132000 (messages 79324, 161820, 180086).
enum vesl_method_id : int {
  VESL_METHOD_TLSV1_CLIENT = 10,
  VESL_METHOD_TLS_CLIENT = 11,
  VESL_METHOD_TLS = 14,
  VESL_METHOD_TLSV1 = 15,
  VESL_METHOD_TLSV1_2_SERVER = 16,
};
vesl_result vesl_ssl_method(int id, const SSL_METHOD **out);
vesl_result vesl_ssl_client_method(int id, const SSL_METHOD **out);
vesl_result vesl_ssl_server_method(int id, const SSL_METHOD **out);

// Portable status of a TLS step (from SSL_get_error); the number of the SSL
// area's error object of a failed step.
enum vesl_ssl_status : int {
  VESL_SSL_NONE = 1,
  VESL_SSL_CLOSED = 2,
  VESL_SSL_WANT_READ = 3,
  VESL_SSL_WANT_WRITE = 4,
  VESL_SSL_WANT_CONNECT = 5,
  VESL_SSL_WANT_ACCEPT = 6,
  VESL_SSL_WANT_X509_LOOKUP = 7,
  VESL_SSL_SYSCALL = 8,
  VESL_SSL_PROTOCOL = 9,
};
// Stores the status of SSL_get_error(ssl, ret) in *status; a value not in
// the table is stored as 9 (a protocol failure).
vesl_result vesl_ssl_get_status(SSL *ssl, int ret, int *status);
// The error object of a failed step: the SSL area's error for its status (9
// for an SSL_get_error value the table does not name). Empties OpenSSL's
// error queue.
vesl_result vesl_ssl_error(SSL *ssl, int ret);

// Contexts.
vesl_result vesl_ctx_new(const SSL_METHOD *method, SSL_CTX **out);
vesl_result vesl_ctx_free(SSL_CTX *ctx);
vesl_result vesl_ctx_set_cipher_list(SSL_CTX *ctx, const char *list);
vesl_result vesl_ctx_set_verify(SSL_CTX *ctx, int mode, SSL_verify_cb callback);
vesl_result vesl_ctx_load_verify_file(SSL_CTX *ctx, const char *ca_file);
vesl_result vesl_ctx_set_mode(SSL_CTX *ctx, int mode);
vesl_result vesl_ctx_set_options(SSL_CTX *ctx, unsigned long options);
// The built-in 2048-bit group (RFC 7919 ffdhe2048, generator 2); never fails
// (message 200848 when the parameters cannot be made).
vesl_result vesl_ctx_set_dh(SSL_CTX *ctx);
vesl_result vesl_ctx_use_key(SSL_CTX *ctx, vesl_key *key);
vesl_result vesl_ctx_use_cert(SSL_CTX *ctx, vesl_cert *cert);
// The context's store into cert->store.
vesl_result vesl_ctx_get_cert_store(SSL_CTX *ctx, vesl_cert *cert);
vesl_result vesl_ctx_add_client_ca(SSL_CTX *ctx, vesl_cert *cert);
vesl_result vesl_ctx_use_cert_file(SSL_CTX *ctx, const char *path);
vesl_result vesl_ctx_use_key_file(SSL_CTX *ctx, const char *path);
vesl_result vesl_ctx_check_key(SSL_CTX *ctx);

// Connections.
vesl_result vesl_ssl_new(SSL_CTX *ctx, SSL **out);
vesl_result vesl_ssl_free(SSL *ssl);
vesl_result vesl_ssl_clear(SSL *ssl);
vesl_result vesl_ssl_set_fd(SSL *ssl, int fd);
vesl_result vesl_ssl_set_bio(SSL *ssl, BIO *read_bio, BIO *write_bio);
vesl_result vesl_ssl_set_accept_state(SSL *ssl);
vesl_result vesl_ssl_set_connect_state(SSL *ssl);
vesl_result vesl_ssl_accept(SSL *ssl);
vesl_result vesl_ssl_connect(SSL *ssl);
vesl_result vesl_ssl_do_handshake(SSL *ssl);
vesl_result vesl_ssl_read(SSL *ssl, void *buf, int size, int *count);
vesl_result vesl_ssl_write(SSL *ssl, const void *data, int length, int *count);
// 1 succeeds; 0 gives message 79325 (133000); else the SSL error.
vesl_result vesl_ssl_shutdown(SSL *ssl, int *result);
vesl_result vesl_ssl_get_shutdown(SSL *ssl, int *result);
vesl_result vesl_ssl_set_session(SSL *ssl, SSL_SESSION *session);
vesl_result vesl_ssl_pending(SSL *ssl, int *count);
vesl_result vesl_ssl_get_session(SSL *ssl, SSL_SESSION **out);
vesl_result vesl_ssl_get1_session(SSL *ssl, SSL_SESSION **out);
vesl_result vesl_session_print_fp(FILE *fp, SSL_SESSION *session);

// A context for mutually authenticated TLS: own key and certificate, the
// peer certificate as the only trusted one; a server also demands a client
// certificate, refuses SSLv3 and names the peer certificate as client CA.
vesl_result vesl_ctx_from_pem(SSL_CTX **out, const char *key_pem, const char *cert_pem, const char *peer_cert_pem,
                              int server);

// OpenSSL constants.
int vesl_verify_none(void);                  // 0
int vesl_verify_peer(void);                  // 1
int vesl_verify_fail_if_no_peer_cert(void);  // 2
int vesl_verify_client_once(void);           // 4
int vesl_ssl_flag_1(void);                   // 1
int vesl_ssl_flag_2(void);                   // 2
int vesl_ssl_flag_4(void);                   // 4
int vesl_ssl_option_zero_1(void);            // 0
int vesl_ssl_option_zero_2(void);            // 0
int vesl_ssl_option_zero_3(void);            // 0
unsigned long vesl_op_no_sslv3(void);        // 0x02000000
unsigned long vesl_op_no_tlsv1(void);        // 0x04000000
unsigned long vesl_op_no_tlsv1_1(void);      // 0x10000000
unsigned long vesl_ssl_option_30(void);      // 0x40000000
