// The key record: the key, its signing digest and AES-128-CBC.
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "internal.h"
#include "vesl_digest.h"
#include "vesl_objects.h"

namespace {
constexpr int kAesKeyLength = 16;
}

// calloc leaves every field NULL, so a new record holds no key, digest or cipher context, and
// vesl_key_type and the cipher steps refuse it until those are filled.
vesl_result vesl_key_new(vesl_key **out) {
  VESL_REQUIRE(out);
  auto *key = static_cast<vesl_key *>(calloc(1, sizeof(vesl_key)));
  if (key == nullptr) return vesl_internal::sys_error(errno);
  *out = key;
  return nullptr;
}

// Works on a partly filled record, since both OpenSSL free calls accept NULL. digest and cipher
// point to OpenSSL's static objects and are not freed.
void vesl_key_free(vesl_key *key) {
  if (key == nullptr) return;
  EVP_PKEY_free(key->key);
  EVP_CIPHER_CTX_free(key->cipher_ctx);
  free(key);
}

vesl_result vesl_key_pkey_new(vesl_key *key) {
  VESL_REQUIRE(key);
  EVP_PKEY_free(key->key);
  // The old key is already gone here: on failure the record holds NULL, which vesl_key_free still
  // accepts.
  key->key = EVP_PKEY_new();
  if (key->key == nullptr) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_key_type(vesl_key *key, int *type) {
  VESL_REQUIRE(key);
  VESL_REQUIRE(type);
  VESL_REQUIRE(key->key);
  const int id = EVP_PKEY_get_base_id(key->key);
  if (id < 0) return vesl_openssl_error();
  *type = id;
  return nullptr;
}

int vesl_key_type_rsa(void) { return EVP_PKEY_RSA; }
int vesl_key_type_dsa(void) { return EVP_PKEY_DSA; }

vesl_result vesl_key_set_sha1(vesl_key *key) {
  VESL_REQUIRE(key);
  key->digest = EVP_sha1();
  return nullptr;
}

vesl_result vesl_key_set_digest(vesl_key *key, int digest_id) {
  VESL_REQUIRE(key);
  switch (digest_id) {
    case VESL_DIGEST_SHA1:
      key->digest = EVP_sha1();
      return nullptr;
    case VESL_DIGEST_SHA256:
      key->digest = EVP_sha256();
      return nullptr;
    case VESL_DIGEST_SHA512:
      key->digest = EVP_sha512();
      return nullptr;
    default:
      // An unknown id leaves the digest chosen earlier in place.
      return msg_report(167239, msg_code(AREA_SSL, SEV_WARNING, 0), "Unsupported hashing algorithm provided.");
  }
}

vesl_result vesl_key_generate_rsa(vesl_key *key, int bits) {
  VESL_REQUIRE(key);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (ctx == nullptr) return vesl_openssl_error();
  msgrec *rec = nullptr;
  // The chain stops at the first failing step. EVP_PKEY_keygen allocates a key when key->key is
  // NULL, otherwise it fills the one held.
  if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) <= 0 ||
      EVP_PKEY_keygen(ctx, &key->key) <= 0)
    rec = vesl_openssl_error();
  EVP_PKEY_CTX_free(ctx);
  return rec;
}

vesl_result vesl_cipher_init(vesl_key *key, const unsigned char *key_bytes, int key_length, const unsigned char *iv,
                             unsigned unused, int encrypt) {
  (void)unused;
  VESL_REQUIRE(key);
  VESL_REQUIRE(key_bytes);
  VESL_REQUIRE(iv);
  // OpenSSL reads the key and the IV before it checks the length: refuse a
  // wrong length before they are read.
  if (key_length != kAesKeyLength) return vesl_internal::einval();
  key->cipher = EVP_aes_128_cbc();
  // Restarting discards any partial block still buffered in the old context.
  EVP_CIPHER_CTX_free(key->cipher_ctx);
  key->cipher_ctx = EVP_CIPHER_CTX_new();
  if (key->cipher_ctx == nullptr) return vesl_openssl_error();
  EVP_CIPHER_CTX_reset(key->cipher_ctx);
  if (EVP_CipherInit_ex(key->cipher_ctx, key->cipher, nullptr, key_bytes, iv, encrypt) != 1)
    return vesl_openssl_error();
  // The context already has a 16-byte key length at this point, so this call changes nothing.
  if (EVP_CIPHER_CTX_set_key_length(key->cipher_ctx, key_length) != 1) {
    msgrec *rec = vesl_openssl_error();
    EVP_CIPHER_CTX_reset(key->cipher_ctx);
    return rec;
  }
  return nullptr;
}

// Output comes in whole blocks: encrypting 20 bytes after vesl_cipher_init writes 16 and holds
// back 4. out needs room for in_length plus one block.
vesl_result vesl_cipher_update(vesl_key *key, unsigned char *out, int *out_length, const unsigned char *in,
                               int in_length) {
  VESL_REQUIRE(key);
  VESL_REQUIRE(out);
  VESL_REQUIRE(out_length);
  VESL_REQUIRE(key->cipher_ctx);
  if (EVP_CipherUpdate(key->cipher_ctx, out, out_length, in, in_length) != 1) return vesl_openssl_error();
  return nullptr;
}

// Writes the padded last block, so out needs 16 bytes: 20 bytes encrypt to 16 + 16 = 32, and 32
// bytes to 48.
vesl_result vesl_cipher_final(vesl_key *key, unsigned char *out, int *out_length) {
  VESL_REQUIRE(key);
  VESL_REQUIRE(out);
  VESL_REQUIRE(out_length);
  VESL_REQUIRE(key->cipher_ctx);
  // On failure, such as bad padding when decrypting, the context stays in the record until
  // vesl_cipher_init replaces it or vesl_key_free releases it.
  if (EVP_CipherFinal_ex(key->cipher_ctx, out, out_length) != 1) return vesl_openssl_error();
  EVP_CIPHER_CTX_free(key->cipher_ctx);
  // Makes a further update or final return 15022 and keeps vesl_key_free from freeing the context
  // twice.
  key->cipher_ctx = nullptr;
  return nullptr;
}
