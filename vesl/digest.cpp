// Digests, hexadecimal forms, the salted list digest, PBKDF2 and random bytes.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal.h"
#include "kbprint.h"
#include "kbstring.h"
#include "kbtokenize.h"
#include "vesl_digest.h"

namespace {

// Wraps OpenSSL's digests, PBKDF2 and generator so that a null result means success and anything
// else is an error record. The streaming calls run in the order new, init, update, final, free,
// and the record carries the EVP context between them. The one-call forms and the list digest run
// that sequence on a record they own themselves. The hexadecimal forms first digest into scratch
// memory, then format the bytes with vesl_digest_to_hex.
constexpr int kMaxDigest = 64;
constexpr unsigned kGroupedBytes = 20;  // the grouped form shows 20 bytes
// Five groups of eight digits, four blanks between them and the terminator: 40 + 4 + 1 = 45.
constexpr unsigned long kGroupedSize = 45;

// The salt of the list digest, printed as four groups of four bytes.
constexpr unsigned char kSalt[16] = {0x6b, 0x21, 0xd4, 0x93, 0x0e, 0x5f, 0xa8, 0x37,
                                     0xc2, 0x7d, 0x19, 0xe6, 0x44, 0xb0, 0x8a, 0x05};

// Ties the record to its scope, so the early error returns below free the context too.
struct DigestDeleter {
  void operator()(vesl_digest *d) const { vesl_digest_free(d); }
};
using DigestPtr = std::unique_ptr<vesl_digest, DigestDeleter>;

// The array reference fixes the room at 33 bytes: four groups of eight characters plus the
// terminator.
void salt_text(char (&out)[33]) {
  // kb_strlcat appends, so the text must start out empty.
  out[0] = '\0';
  for (int g = 0; g < 4; ++g) {
    const unsigned char *b = kSalt + 4 * g;
    char part[16];
    // The width in %2x pads with a blank, not a zero: 0x0e becomes " e". The text is hashed as it
    // stands, so another format would change every salted list digest.
    kb_snprintf(part, sizeof part, "%2x%2x%2x%2x", b[0], b[1], b[2], b[3]);
    kb_strlcat(out, part, sizeof out);
  }
}

}  // namespace

int vesl_digest_id_valid(int id) {
  return id == VESL_DIGEST_SHA1 || id == VESL_DIGEST_SHA256 || id == VESL_DIGEST_SHA512 ? 1 : 0;
}

int vesl_digest_max_size(void) { return kMaxDigest; }

vesl_result vesl_digest_new(vesl_digest **out) {
  VESL_REQUIRE(out);
  // Zeroed memory leaves ctx null until vesl_digest_init, which is what the ctx checks in update
  // and final rely on.
  auto *d = static_cast<vesl_digest *>(calloc(1, sizeof(vesl_digest)));
  if (d == nullptr) return vesl_internal::sys_error(errno);
  *out = d;
  return nullptr;
}

void vesl_digest_free(vesl_digest *digest) {
  if (digest == nullptr) return;
  EVP_MD_CTX_free(digest->ctx);
  free(digest);
}

vesl_result vesl_digest_init(vesl_digest *digest, const char *name) {
  VESL_REQUIRE(digest);
  const EVP_MD *md = name != nullptr ? EVP_get_digestbyname(name) : nullptr;
  // A null or unknown name stops here, before the record is touched, so a context already held
  // stays as it was.
  if (md == nullptr) return vesl_openssl_error();
  digest->md = md;
  // Freeing the old context lets one record be initialised repeatedly; on the first call it is
  // null, which OpenSSL ignores.
  EVP_MD_CTX_free(digest->ctx);
  digest->ctx = EVP_MD_CTX_new();
  if (digest->ctx == nullptr) return vesl_openssl_error();
  if (EVP_DigestInit_ex(digest->ctx, md, nullptr) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_digest_update(vesl_digest *digest, const void *data, int length) {
  VESL_REQUIRE(digest);
  VESL_REQUIRE(digest->ctx);
  // The sign check must precede the cast to size_t, which would turn -1 into a huge length. Null
  // data with length 0 passes and adds nothing.
  if (length < 0 || (data == nullptr && length > 0)) return vesl_internal::einval();
  if (EVP_DigestUpdate(digest->ctx, data, static_cast<size_t>(length)) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_digest_final(vesl_digest *digest, unsigned char *out, unsigned *length) {
  VESL_REQUIRE(digest);
  VESL_REQUIRE(digest->ctx);
  VESL_REQUIRE(out);
  // Finishing ends the computation: the context takes no more data until vesl_digest_init runs
  // again.
  if (EVP_DigestFinal_ex(digest->ctx, out, length) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_digest_data(const void *data, int length, const char *name, unsigned char *out, unsigned *length_out) {
  vesl_digest *raw = nullptr;
  if (msgrec *rec = vesl_digest_new(&raw)) return rec;
  DigestPtr d(raw);
  if (msgrec *rec = vesl_digest_init(d.get(), name)) return rec;
  if (msgrec *rec = vesl_digest_update(d.get(), data, length)) return rec;
  return vesl_digest_final(d.get(), out, length_out);
}

vesl_result vesl_digest_text(const char *text, const char *name, unsigned char *out, unsigned *length_out) {
  VESL_REQUIRE(text);
  return vesl_digest_data(text, static_cast<int>(strlen(text)), name, out, length_out);
}

vesl_result vesl_digest_to_hex(const unsigned char *digest, unsigned length, const char *name, int grouped, char *buf,
                               unsigned long size) {
  (void)name;
  VESL_REQUIRE(digest);
  VESL_REQUIRE(buf);
  if (grouped != 0 && length < kGroupedBytes) return vesl_internal::einval();
  // The plain form needs two digits a byte plus the terminator: 32 bytes of SHA-256 need 65, 64
  // bytes of SHA-512 need 129.
  const unsigned long need = grouped != 0 ? kGroupedSize : 2ul * length + 1;
  if (size < need)
    return msg_report(142530, msg_code(AREA_SSL, SEV_CRITICAL, 22), "Buffer too small to store digest value");
  if (grouped != 0)
    kb_digest_to_hex(digest, buf, size);
  else
    bytes_to_hex(digest, length, buf, size);
  return nullptr;
}

vesl_result vesl_digest_hex(const void *data, int length, const char *name, int grouped, char *buf, int size) {
  // 512 bytes exceed the largest digest of 64; unique_ptr releases them on the error return as
  // well.
  std::unique_ptr<unsigned char, decltype(&free)> scratch(static_cast<unsigned char *>(xmalloc(512)), &free);
  unsigned got = 512;
  if (msgrec *rec = vesl_digest_data(data, length, name, scratch.get(), &got)) return rec;
  // A zero or negative size becomes 0 rather than a huge unsigned value, so it ends in the
  // buffer-too-small message.
  return vesl_digest_to_hex(scratch.get(), got, name, grouped, buf, size > 0 ? static_cast<unsigned long>(size) : 0ul);
}

vesl_result vesl_digest_text_hex(const char *text, const char *name, int grouped, char *buf, int size) {
  VESL_REQUIRE(text);
  return vesl_digest_hex(text, static_cast<int>(strlen(text)), name, grouped, buf, size);
}

vesl_result vesl_digest_list(const vallist_t *list, const char *name, int salt, unsigned char *out,
                             unsigned *length_out) {
  vesl_digest *raw = nullptr;
  if (msgrec *rec = vesl_digest_new(&raw)) return rec;
  DigestPtr d(raw);
  if (msgrec *rec = vesl_digest_init(d.get(), name)) return rec;
  if (salt != 0) {
    char text[33];
    salt_text(text);
    if (msgrec *rec = vesl_digest_update(d.get(), text, static_cast<int>(strlen(text)))) return rec;
  }
  // A null list adds nothing, giving the digest of empty input or of the salt text alone. Only the
  // joined text counts: "ab", "c" hashes like "a", "bc".
  for (const vallist_t *node = list; node != nullptr; node = node->next) {
    if (msgrec *rec = vesl_digest_update(d.get(), node->text, static_cast<int>(strlen(node->text)))) return rec;
  }
  return vesl_digest_final(d.get(), out, length_out);
}

vesl_result vesl_pbkdf2_sha1(const char *password, int password_length, const unsigned char *salt, int salt_length,
                             int iterations, int key_length, unsigned char *out) {
  // Only a zero password length is refused; OpenSSL takes -1 to mean that the password is
  // null-terminated and measures it.
  if (out == nullptr || key_length <= 0 || password == nullptr || password_length == 0 || salt == nullptr ||
      salt_length == 0 || iterations <= 0)
    return vesl_internal::einval();
  if (PKCS5_PBKDF2_HMAC_SHA1(password, password_length, salt, salt_length, iterations, key_length, out) != 1)
    return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_random_bytes(unsigned char *out, int count) {
  VESL_REQUIRE(out);
  if (RAND_bytes(out, count) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_pseudo_random_bytes(unsigned char *out, int count) {
  VESL_REQUIRE(out);
  // Only a full success gives bytes a caller may rely on.
  if (RAND_bytes(out, count) != 1) return vesl_openssl_error();
  return nullptr;
}

int vesl_random_bytes_errtext(unsigned char *out, int count, char *buf, size_t size) {
  msgrec *rec = vesl_random_bytes(out, count);
  if (rec == nullptr) return 0;
  // The text belongs to the record, so it is copied before the release. On success buf is left
  // untouched.
  kb_strlcpy(buf, rec->text, size);
  msgrec_release(rec);
  return 1;
}
