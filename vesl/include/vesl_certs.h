// Whole keys, certificates and requests made from the single steps of
// vesl_objects.h, the key and certificate file readers and two checks on PEM
// texts.
//
// Certificates made here are X.509 version 3 and valid until 2038-01-18
// 03:14:07 UTC (2147397247). Self-signed ones start now with serial 0; those
// signed for a request start at 1971-01-01 00:00:00 UTC with a serial from
// vesl_cert_set_serial. A DSA key always signs with SHA-1, an RSA key with
// the digest id's digest; other key types are refused (message 89612, code
// 132000). On a failure every output is NULL and nothing made is kept.
#pragma once

#include "vesl_objects.h"

// Self-signed certificate for the key with subject and issuer CN=common_name.
vesl_result vesl_make_self_signed(const char *common_name, vesl_key *key, int digest_id, vesl_cert **out);
vesl_result vesl_make_self_signed_sha1(const char *common_name, vesl_key *key, vesl_cert **out);
// The same with basicConstraints critical,CA:TRUE.
vesl_result vesl_make_self_signed_ca(const char *common_name, vesl_key *key, int digest_id, vesl_cert **out);
// The same with the subject CN, OU "Varonel", O "ZANT", L "Fenwold", ST "TX",
// C "US".
vesl_result vesl_make_self_signed_full(const char *common_name, vesl_key *key, int digest_id, vesl_cert **out);

// A new RSA key of `bits` and its self-signed certificate as two PEM texts
// (caller frees both; the key unencrypted). Before vesl_init: 15038 and the
// places untouched.
vesl_result vesl_create_key_cert(const char *common_name, char **key_pem, char **cert_pem, int bits, int digest_id);
vesl_result vesl_create_key_cert_sha1(const char *common_name, char **key_pem, char **cert_pem, int bits);
vesl_result vesl_create_key_ca_cert(const char *common_name, char **key_pem, char **cert_pem, int bits, int digest_id);
vesl_result vesl_create_key_cert_full(const char *common_name, char **key_pem, char **cert_pem, int bits,
                                      int digest_id);

// A request with CN=common_name signed by the key.
vesl_result vesl_make_request(const char *common_name, vesl_key *key, vesl_req **out);
// A new RSA key and a request for it as two PEM texts; needs vesl_init.
vesl_result vesl_create_key_request(const char *common_name, char **key_pem, char **req_pem, int bits);
// A certificate for the request, signed by the CA key; the CA certificate
// must be signed by that key. Issuer and subject carry only a commonName.
vesl_result vesl_sign_request(const char *req_pem, vesl_key *ca_key, vesl_cert *ca_cert, int digest_id,
                              vesl_cert **out);
vesl_result vesl_sign_request_sha1(const char *req_pem, vesl_key *ca_key, vesl_cert *ca_cert, vesl_cert **out);

// The file's first certificate as PEM text; needs vesl_init.
vesl_result vesl_read_cert_file(const char *path, char **cert_pem);
// The file's private key as PEM text and, when cert_pem is given, a
// self-signed certificate for it (common_name then required); needs vesl_init.
vesl_result vesl_read_key_file(const char *path, const char *common_name, char **key_pem, int digest_id,
                               char **cert_pem);
vesl_result vesl_read_key_file_sha1(const char *path, const char *common_name, char **key_pem, char **cert_pem);

// Success when the key belongs to the certificate (else message 202211).
vesl_result vesl_check_key_pem(const char *cert_pem, const char *key_pem);
// The bits of the certificate's public key (messages 101052, 113338 wrap
// failures).
vesl_result vesl_cert_pem_key_bits(const char *cert_pem, int *bits);
