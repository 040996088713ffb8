// Certificate chains: fetching the chain a TLS server presents, parsing a
// PEM text into a chain of up to 20 certificates with printable information,
// and verifying certificates against the ones before them.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "vesl_objects.h"

// Printable information of one certificate.
struct vesl_cert_info {
  char issuer[256];  // X509_NAME_oneline form
  char subject[256];
  char not_after[64];  // ASN1_TIME_print form
  char not_before[64];
  unsigned char fingerprint[256];  // SHA-1 of the DER form; 20 bytes used
  uint32_t fingerprint_length;     // 20
  int sig_alg;                     // vesl_digest_id of the signature
};

constexpr int VESL_CHAIN_MAX = 20;
// Largest fetched chain text, terminator included.
constexpr int VESL_CHAIN_TEXT_MAX = 204800;

// Certificates by position (fetched: OpenSSL's depth, 0 the server's own;
// parsed: text order), their information records and the slots in use.
struct vesl_chain {
  vesl_cert *certs[VESL_CHAIN_MAX];
  vesl_cert_info *info[VESL_CHAIN_MAX];
  int count;
};

// Connects to host:port (the first address that accepts), collects the chain
// without verifying it and returns it as one PEM text (server's certificate
// first; caller frees). One deadline bounds the whole fetch: the connects to
// every address and the handshake together; a host name (not an address, not
// the empty host of localhost) is sent as the server name. Message 90481 when
// the host does not resolve, 164310 when no address connects, 167366 with the
// depth and the algorithm for a certificate signed other than with RSA and
// SHA-1, SHA-256 or SHA-512, and 164311 with the host, the port and the
// cause (its code kept) when the handshake fails or runs out of time.
// Certificates deeper than 20 are left out with a warning line on standard
// error.
vesl_result vesl_pull_cacerts(const char *host, uint16_t port, char **pem);
// Fills the chain from the text (up to 20 certificates; what cannot be read
// after the first ends the chain). A damaged or cut-off certificate after the
// first, or certificates after the 20th, leave a warning line on standard
// error saying what was skipped; the result is still success. 167366 names
// the position and the algorithm of a certificate the layer cannot describe.
vesl_result vesl_chain_from_pem(const char *pem, vesl_chain *chain);
// Frees every record of the slots below the count; count 0. NULL ignored.
void vesl_chain_free(vesl_chain *chain);
// A new information record (free with free).
vesl_result vesl_cert_info_new(vesl_cert *cert, vesl_cert_info **out);
// 1000 for sha1WithRSA, 1010 sha256WithRSA, 1020 sha512WithRSA; else 167366.
vesl_result vesl_cert_sig_alg(vesl_cert *cert, int *alg);
// Success when the text's last certificate verifies against the ones before
// it (all of them trusted).
vesl_result vesl_verify_chain_pem(const char *pem);
// Success when the PEM certificate verifies against the store.
vesl_result vesl_verify_cert_pem(X509_STORE *store, const char *pem);
// Attaches the chain record to the connection for the collecting callback.
void vesl_ssl_set_chain(SSL *ssl, vesl_chain *chain);
// Verify mode with the collecting callback; `unused` is ignored.
void vesl_ctx_set_collect_verify(SSL_CTX *ctx, int mode, void *unused);
// The collecting verify callback: stores a copy of each examined certificate
// at its depth (below 20) in the connection's chain record.
int vesl_collect_verify_cb(int ok, X509_STORE_CTX *store_ctx);
int vesl_store_ctx_get_error(X509_STORE_CTX *store_ctx);
