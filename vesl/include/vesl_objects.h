// The layer's key, certificate and request records, their single-step
// operations, AES-128-CBC on the key record, PEM on BIOs, streams and texts,
// and the BIO operations.
//
// Each operation checks its required pointers (NULL: 15022) and the record
// fields it needs (an empty one: 15022 as well) before its one OpenSSL step;
// an OpenSSL failure is vesl_openssl_error. PEM texts handed out are
// allocated with malloc and freed by the caller with free; records are freed
// with their own free calls. Keys and certificates are never encrypted.
#pragma once

#include <cstdio>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "vesl_init.h"

// A private key (or a request's public key) and the running AES operation.
struct vesl_key {
  EVP_PKEY *key;               // owned
  EVP_CIPHER_CTX *cipher_ctx;  // owned from vesl_cipher_init to vesl_cipher_final
  const EVP_CIPHER *cipher;    // AES-128-CBC once vesl_cipher_init ran
  const EVP_MD *digest;        // used when this key signs
};

// A certificate, the name being built for it, and the TLS context's store the
// certificate can be added to.
struct vesl_cert {
  X509 *cert;         // owned
  X509_NAME *name;    // owned work name
  X509_STORE *store;  // borrowed (vesl_ctx_get_cert_store)
};

struct vesl_req {
  X509_REQ *req;  // owned
};

// Serial callback of vesl_cert_set_serial.
typedef long (*vesl_serial_fn)(vesl_cert *cert);

// ---- Keys ------------------------------------------------------------------

vesl_result vesl_key_new(vesl_key **out);
// Frees the key and a running cipher context, then the record; NULL ignored.
void vesl_key_free(vesl_key *key);
// A new empty EVP_PKEY in place of a held key.
vesl_result vesl_key_pkey_new(vesl_key *key);
// EVP_PKEY_get_base_id of the key.
vesl_result vesl_key_type(vesl_key *key, int *type);
int vesl_key_type_rsa(void);  // 6
int vesl_key_type_dsa(void);  // 116
vesl_result vesl_key_set_sha1(vesl_key *key);
// 1000 SHA-1, 1010 SHA-256, 1020 SHA-512; else message 167239 (132000).
vesl_result vesl_key_set_digest(vesl_key *key, int digest_id);
vesl_result vesl_key_generate_rsa(vesl_key *key, int bits);
// Prepares AES-128-CBC: the key must be 16 bytes and the IV given (else
// EINVAL, checked before OpenSSL reads them); a running context is freed and
// replaced. `unused` is not read.
vesl_result vesl_cipher_init(vesl_key *key, const unsigned char *key_bytes, int key_length, const unsigned char *iv,
                             unsigned unused, int encrypt);
vesl_result vesl_cipher_update(vesl_key *key, unsigned char *out, int *out_length, const unsigned char *in,
                               int in_length);
// Ends the operation and frees the cipher context.
vesl_result vesl_cipher_final(vesl_key *key, unsigned char *out, int *out_length);

// ---- Certificates --------------------------------------------------------------

// A record holding a new X509 with serial 0.
vesl_result vesl_cert_new(vesl_cert **out);
void vesl_cert_free(vesl_cert *cert);
vesl_result vesl_cert_name_new(vesl_cert *cert);
vesl_result vesl_cert_name_free(vesl_cert *cert);
// Holds a copy of x509 in place of the held certificate.
vesl_result vesl_cert_set_x509(vesl_cert *cert, X509 *x509);
vesl_result vesl_cert_name_add_entry(vesl_cert *cert, int nid, const char *text, int length);
// Append one entry to the work name. The value is what follows the first
// "CN=" ("OU=", "O=", "L=", "ST=", "C=") in text, or the whole text.
vesl_result vesl_cert_name_add_cn(vesl_cert *cert, const char *text);
vesl_result vesl_cert_name_add_ou(vesl_cert *cert, const char *text);
vesl_result vesl_cert_name_add_o(vesl_cert *cert, const char *text);
vesl_result vesl_cert_name_add_l(vesl_cert *cert, const char *text);
vesl_result vesl_cert_name_add_st(vesl_cert *cert, const char *text);
vesl_result vesl_cert_name_add_c(vesl_cert *cert, const char *text);
vesl_result vesl_cert_set_subject(vesl_cert *cert);
vesl_result vesl_cert_set_issuer(vesl_cert *cert);
// X509_NAME_oneline of the subject or issuer into buf (size bytes).
vesl_result vesl_cert_subject_text(vesl_cert *cert, char *buf, int size);
vesl_result vesl_cert_issuer_text(vesl_cert *cert, char *buf, int size);
// X509_digest with the named digest into out; *length holds out's capacity on
// entry (a capacity below the digest's size is refused with 135022) and the
// digest's length on return.
vesl_result vesl_cert_digest(vesl_cert *cert, const char *name, unsigned char *out, unsigned *length);
vesl_result vesl_cert_set_version(vesl_cert *cert, long version);
// basicConstraints "critical,CA:TRUE".
vesl_result vesl_cert_add_ca_ext(vesl_cert *cert);
vesl_result vesl_cert_is_ca(vesl_cert *cert, int *is_ca);
// The serial callback's value, else 8 random bytes as a signed 64-bit number
// (0 when they cannot be had).
vesl_result vesl_cert_set_serial(vesl_cert *cert);
// Stores the process-wide serial callback and returns it.
vesl_serial_fn vesl_set_serial_callback(vesl_serial_fn fn);
// Signs with the key and the key record's digest.
vesl_result vesl_cert_sign(vesl_cert *cert, vesl_key *key);
vesl_result vesl_cert_set_not_before(vesl_cert *cert, int when);
vesl_result vesl_cert_set_not_after(vesl_cert *cert, int when);
vesl_result vesl_cert_set_not_before_now(vesl_cert *cert);
// ASN1_TIME_print of the limit into buf (at most size - 1 bytes, terminated).
vesl_result vesl_cert_not_before_text(vesl_cert *cert, char *buf, int size);
vesl_result vesl_cert_not_after_text(vesl_cert *cert, char *buf, int size);
vesl_result vesl_cert_set_pubkey(vesl_cert *cert, vesl_key *key);
// Adds the certificate to the record's store.
vesl_result vesl_cert_add_to_store(vesl_cert *cert);
// X509_verify of the certificate's signature with the key.
vesl_result vesl_cert_verify_key(vesl_cert *cert, vesl_key *key);
// Success when the certificate's public key is the key's; else message
// 202211 (code 10022) naming the subject's common name.
vesl_result vesl_cert_check_key(vesl_cert *cert, vesl_key *key);
// Bits of the public key; failures wrapped into message 113337.
vesl_result vesl_cert_key_bits(vesl_cert *cert, int *bits);
vesl_result vesl_obj_txt2nid(const char *text, int *nid);

// ---- Requests -----------------------------------------------------------------

vesl_result vesl_req_new(vesl_req **out);
void vesl_req_free(vesl_req *req);
// Subject = one commonName entry.
vesl_result vesl_req_set_cn(vesl_req *req, const char *text);
vesl_result vesl_req_set_pubkey(vesl_req *req, vesl_key *key);
vesl_result vesl_req_set_version(vesl_req *req, long version);
vesl_result vesl_req_sign(vesl_req *req, vesl_key *key);
vesl_result vesl_req_subject_text(vesl_req *req, char *buf, int size);
// A new key record holding the request's public key.
vesl_result vesl_req_get_pubkey(vesl_req *req, vesl_key **out);

// ---- PEM on BIOs and streams ---------------------------------------------------

vesl_result vesl_pem_write_key_bio(BIO *bio, vesl_key *key);
vesl_result vesl_pem_write_key_file(FILE *fp, vesl_key *key);
vesl_result vesl_pem_write_cert_bio(BIO *bio, vesl_cert *cert);
vesl_result vesl_pem_write_req_bio(BIO *bio, vesl_req *req);
// A new record with the next PEM object read; on failure no record.
vesl_result vesl_pem_read_cert_bio(BIO *bio, vesl_cert **out);
vesl_result vesl_pem_read_cert_file(FILE *fp, vesl_cert **out);
vesl_result vesl_pem_read_key_bio(BIO *bio, vesl_key **out);
vesl_result vesl_pem_read_key_file(FILE *fp, vesl_key **out);
vesl_result vesl_pem_read_req_bio(BIO *bio, vesl_req **out);
vesl_result vesl_pem_read_req_file(FILE *fp, vesl_req **out);

// ---- PEM texts --------------------------------------------------------------------

// The record's PEM text (malloc; caller frees). On failure *out is NULL.
vesl_result vesl_key_to_pem(vesl_key *key, char **out);
vesl_result vesl_cert_to_pem(vesl_cert *cert, char **out);
vesl_result vesl_req_to_pem(vesl_req *req, char **out);
// The first object of a PEM text; what follows it is ignored.
vesl_result vesl_cert_from_pem(const char *text, vesl_cert **out);
vesl_result vesl_key_from_pem(const char *text, vesl_key **out);
vesl_result vesl_req_from_pem(const char *text, vesl_req **out);

// ---- BIOs ------------------------------------------------------------------------

vesl_result vesl_bio_s_mem(const BIO_METHOD **out);
vesl_result vesl_bio_new(const BIO_METHOD *method, BIO **out);
// Read-only memory BIO over text (length -1: up to the terminator).
vesl_result vesl_bio_new_mem_buf(const char *text, int length, BIO **out);
vesl_result vesl_bio_new_socket(int fd, int close_flag, BIO **out);
// BIO_free; NULL succeeds.
vesl_result vesl_bio_free(BIO *bio);
// Success only for a length above 0.
vesl_result vesl_bio_get_mem_data(BIO *bio, char **data, long *length);
// Success only when more than 0 bytes moved.
vesl_result vesl_bio_read(BIO *bio, void *buf, int size, int *count);
vesl_result vesl_bio_write(BIO *bio, const void *data, int length, int *count);
vesl_result vesl_bio_set_mem_eof_return(BIO *bio, int value);
int vesl_bio_should_retry(BIO *bio);
int vesl_bio_should_read(BIO *bio);
int vesl_bio_should_write(BIO *bio);
int vesl_bio_should_io_special(BIO *bio);
