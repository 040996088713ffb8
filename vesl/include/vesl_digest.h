// Digests, hexadecimal forms, the salted list digest, PBKDF2 with HMAC-SHA1
// and random bytes.
//
// Digest outputs are raw bytes. The output buffers of vesl_digest_final,
// vesl_digest_data, vesl_digest_text and vesl_digest_list carry no capacity:
// they must hold vesl_digest_max_size() (64) bytes, the largest digest the
// layer's names give. vesl_cert_digest (vesl_objects.h) takes a capacity.
#pragma once

#include <openssl/evp.h>

#include "kbvallist.h"
#include "vesl_init.h"

// The layer's digest ids.
enum vesl_digest_id : int {
  VESL_DIGEST_SHA1 = 1000,
  VESL_DIGEST_SHA256 = 1010,
  VESL_DIGEST_SHA512 = 1020,
};

// A digest context: the EVP_MD_CTX it owns and the digest chosen by name.
struct vesl_digest {
  EVP_MD_CTX *ctx;
  const EVP_MD *md;
};

// 1 for 1000, 1010 and 1020, else 0.
int vesl_digest_id_valid(int id);
// 64.
int vesl_digest_max_size(void);

// A zeroed record in *out (required).
vesl_result vesl_digest_new(vesl_digest **out);
// Frees the context and the record; NULL is ignored.
void vesl_digest_free(vesl_digest *digest);
// Chooses the digest by OpenSSL name ("SHA1", "SHA256", ...) and starts a
// new context in place of a held one. An unknown name is an OpenSSL error.
vesl_result vesl_digest_init(vesl_digest *digest, const char *name);
// Adds length bytes of data; EINVAL for a negative length, or for no data
// with a length above 0.
vesl_result vesl_digest_update(vesl_digest *digest, const void *data, int length);
// The digest into out (64 bytes of room), its length into *length.
vesl_result vesl_digest_final(vesl_digest *digest, unsigned char *out, unsigned *length);

// One-call digests: new record, init, update, final, record freed.
vesl_result vesl_digest_data(const void *data, int length, const char *name, unsigned char *out, unsigned *length_out);
// The text without its terminator.
vesl_result vesl_digest_text(const char *text, const char *name, unsigned char *out, unsigned *length_out);
// The digest as hexadecimal text into buf (size bytes): two lower-case digits
// a byte, or with grouped non-zero the first 20 bytes as five blank-separated
// groups of eight digits (45 bytes with the terminator).
vesl_result vesl_digest_hex(const void *data, int length, const char *name, int grouped, char *buf, int size);
vesl_result vesl_digest_text_hex(const char *text, const char *name, int grouped, char *buf, int size);
// The hexadecimal text of given digest bytes; name is not used. A buffer
// smaller than the text gives message 142530 (code 135022); the grouped form
// of a digest shorter than 20 bytes is refused with EINVAL.
vesl_result vesl_digest_to_hex(const unsigned char *digest, unsigned length, const char *name, int grouped, char *buf,
                               unsigned long size);
// One digest over the list's texts in order (no terminators, no separators),
// preceded with salt non-zero by the layer's 32-character salt text.
vesl_result vesl_digest_list(const vallist_t *list, const char *name, int salt, unsigned char *out,
                             unsigned *length_out);

// PBKDF2 with HMAC-SHA1 into out (key_length bytes). EINVAL unless out,
// password and salt are given, key_length > 0, both lengths non-zero and
// iterations > 0.
vesl_result vesl_pbkdf2_sha1(const char *password, int password_length, const unsigned char *salt, int salt_length,
                             int iterations, int key_length, unsigned char *out);

// count bytes from OpenSSL's generator into out (required); success only when
// RAND_bytes returns 1.
vesl_result vesl_random_bytes(unsigned char *out, int count);
// The same call; kept for callers that ask for non-secret bytes.
vesl_result vesl_pseudo_random_bytes(unsigned char *out, int count);
// vesl_random_bytes; 0 on success, else 1 with the error's text in buf and
// the record's strings released.
int vesl_random_bytes_errtext(unsigned char *out, int count, char *buf, size_t size);
