// The certificate record: names, validity, serial, extensions, signing and
// key checks, one OpenSSL step each.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal.h"
#include "vesl_digest.h"
#include "vesl_objects.h"

namespace {

// Wraps an OpenSSL certificate in a record whose operations return null on success or a message
// record on failure. Names are built in two stages: entries collect in cert->name, then a set call
// copies them into the certificate as subject or issuer, so the staged name can be replaced or
// freed afterwards. Names, version, extensions, dates and public key must be in place before
// vesl_cert_sign, because the signature covers them. The one piece of shared state is the atomic
// serial callback below, which vesl_cert_set_serial consults.
std::atomic<vesl_serial_fn> g_serial_fn{nullptr};

// The value after the first `tag` in text, or the whole text.
const char *after_tag(const char *text, const char *tag) {
  // With tag "CN=", both "CN=web1" and "web1" yield "web1". The result points into text, so it
  // lives no longer than text does.
  const char *at = strstr(text, tag);
  return at != nullptr ? at + strlen(tag) : text;
}

vesl_result add_named(vesl_cert *cert, const char *text, int nid, const char *tag) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(text);
  VESL_REQUIRE(cert->name);
  const auto *value = reinterpret_cast<const unsigned char *>(after_tag(text, tag));
  // The first -1 makes OpenSSL measure the NUL-terminated value; the second appends the entry, and
  // the final 0 starts a new name component. OpenSSL's own limits apply: a common name has 1 to 64
  // characters, a country exactly two.
  if (X509_NAME_add_entry_by_NID(cert->name, nid, MBSTRING_UTF8, value, -1, -1, 0) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result name_text(X509_NAME *name, char *buf, int size) {
  // OpenSSL writes a form such as "/CN=web1/O=b" and cuts it to fit size. With a null buf it would
  // allocate a string instead, which would leak here, so both callers check buf first.
  if (X509_NAME_oneline(name, buf, size) == nullptr) return vesl_openssl_error();
  return nullptr;
}

vesl_result set_time(vesl_cert *cert, int when, int (*setter)(X509 *, const ASN1_TIME *)) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  // UTCTime has a two-digit year covering 1950 to 2049. The largest 32-bit second count falls in
  // 2038, so the upper end of when fits.
  ASN1_UTCTIME *t = ASN1_UTCTIME_set(nullptr, when);
  if (t == nullptr) return vesl_openssl_error();
  msgrec *rec = setter(cert->cert, t) == 1 ? nullptr : vesl_openssl_error();
  // The set1 setters copy the time, so the temporary is freed whether or not the setter succeeded.
  ASN1_UTCTIME_free(t);
  return rec;
}

vesl_result time_text(vesl_cert *cert, char *buf, int size, bool before) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(buf);
  VESL_REQUIRE(cert->cert);
  // Both getters lend a pointer into the certificate, so t must not be freed.
  const ASN1_TIME *t = before ? X509_get0_notBefore(cert->cert) : X509_get0_notAfter(cert->cert);
  const BIO_METHOD *method = nullptr;
  BIO *bio = nullptr;
  if (msgrec *rec = vesl_bio_s_mem(&method)) return rec;
  if (msgrec *rec = vesl_bio_new(method, &bio)) return rec;
  msgrec *rec = nullptr;
  int got = 0;
  // The printed form looks like "Jan 18 03:14:07 2038 GMT": 24 characters, so a caller needs 25
  // bytes with the terminator. Reading at most size - 1 bytes keeps that last place free.
  if (ASN1_TIME_print(bio, t) != 1) {
    rec = vesl_openssl_error();
  } else if ((rec = vesl_bio_read(bio, buf, size - 1, &got)) == nullptr) {
    buf[got] = '\0';
  }
  vesl_bio_free(bio);
  return rec;
}

}  // namespace

vesl_result vesl_cert_new(vesl_cert **out) {
  VESL_REQUIRE(out);
  // Zeroed memory leaves name and store null, so vesl_cert_free can take a record that is only
  // partly built. The caller's *out is written after the last step that can fail.
  auto *cert = static_cast<vesl_cert *>(calloc(1, sizeof(vesl_cert)));
  if (cert == nullptr) return vesl_internal::sys_error(errno);
  cert->cert = X509_new();
  if (cert->cert == nullptr || ASN1_INTEGER_set(X509_get_serialNumber(cert->cert), 0) != 1) {
    msgrec *rec = vesl_openssl_error();
    vesl_cert_free(cert);
    return rec;
  }
  *out = cert;
  return nullptr;
}

// Releases the certificate and any name still staged; cert->store is left alone. The OpenSSL free
// calls accept null, which the failure path of vesl_cert_new relies on.
void vesl_cert_free(vesl_cert *cert) {
  if (cert == nullptr) return;
  X509_free(cert->cert);
  X509_NAME_free(cert->name);
  free(cert);
}

vesl_result vesl_cert_name_new(vesl_cert *cert) {
  VESL_REQUIRE(cert);
  // Dropping the old name first lets one record stage several names in turn, without entries of
  // the first showing up in the second.
  X509_NAME_free(cert->name);
  cert->name = X509_NAME_new();
  if (cert->name == nullptr) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_cert_name_free(vesl_cert *cert) {
  VESL_REQUIRE(cert);
  X509_NAME_free(cert->name);
  // Nulling the pointer makes a second call harmless and keeps vesl_cert_free from freeing the
  // name twice.
  cert->name = nullptr;
  return nullptr;
}

vesl_result vesl_cert_set_x509(vesl_cert *cert, X509 *x509) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(x509);
  // The copy is made before the old certificate goes, so a failure leaves the record unchanged.
  // The caller keeps ownership of x509.
  X509 *copy = X509_dup(x509);
  if (copy == nullptr) return vesl_openssl_error();
  X509_free(cert->cert);
  cert->cert = copy;
  return nullptr;
}

// Takes any NID and uses the text as it stands, without the tag stripping of add_named. A length
// of -1 means the text is NUL-terminated.
vesl_result vesl_cert_name_add_entry(vesl_cert *cert, int nid, const char *text, int length) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(text);
  VESL_REQUIRE(cert->name);
  X509_NAME_ENTRY *entry =
      X509_NAME_ENTRY_create_by_NID(nullptr, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(text), length);
  if (entry == nullptr) return vesl_openssl_error();
  msgrec *rec = X509_NAME_add_entry(cert->name, entry, -1, 0) == 1 ? nullptr : vesl_openssl_error();
  // X509_NAME_add_entry stores a duplicate, so this entry is freed on both paths.
  X509_NAME_ENTRY_free(entry);
  return rec;
}

vesl_result vesl_cert_name_add_cn(vesl_cert *c, const char *t) { return add_named(c, t, NID_commonName, "CN="); }
vesl_result vesl_cert_name_add_ou(vesl_cert *c, const char *t) {
  return add_named(c, t, NID_organizationalUnitName, "OU=");
}
vesl_result vesl_cert_name_add_o(vesl_cert *c, const char *t) { return add_named(c, t, NID_organizationName, "O="); }
vesl_result vesl_cert_name_add_l(vesl_cert *c, const char *t) { return add_named(c, t, NID_localityName, "L="); }
vesl_result vesl_cert_name_add_st(vesl_cert *c, const char *t) {
  return add_named(c, t, NID_stateOrProvinceName, "ST=");
}
vesl_result vesl_cert_name_add_c(vesl_cert *c, const char *t) { return add_named(c, t, NID_countryName, "C="); }

vesl_result vesl_cert_set_subject(vesl_cert *cert) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  VESL_REQUIRE(cert->name);
  if (X509_set_subject_name(cert->cert, cert->name) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_cert_set_issuer(vesl_cert *cert) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  VESL_REQUIRE(cert->name);
  if (X509_set_issuer_name(cert->cert, cert->name) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_cert_subject_text(vesl_cert *cert, char *buf, int size) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(buf);
  VESL_REQUIRE(cert->cert);
  return name_text(X509_get_subject_name(cert->cert), buf, size);
}

vesl_result vesl_cert_issuer_text(vesl_cert *cert, char *buf, int size) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(buf);
  VESL_REQUIRE(cert->cert);
  return name_text(X509_get_issuer_name(cert->cert), buf, size);
}

vesl_result vesl_cert_digest(vesl_cert *cert, const char *name, unsigned char *out, unsigned *length) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(out);
  VESL_REQUIRE(length);
  VESL_REQUIRE(cert->cert);
  // A null name is turned into a null digest here, so it takes the same error path as an unknown
  // one.
  const EVP_MD *md = name != nullptr ? EVP_get_digestbyname(name) : nullptr;
  if (md == nullptr) return vesl_openssl_error();
  // On entry *length is the room in out, and on success it becomes the digest's size. X509_digest
  // does not check the room itself, so SHA-1 with its 20 bytes is refused here when *length is 16.
  if (static_cast<unsigned>(EVP_MD_get_size(md)) > *length)
    return msg_report(142530, msg_code(AREA_SSL, SEV_CRITICAL, 22), "Buffer too small to store digest value");
  if (X509_digest(cert->cert, md, out, length) != 1) return vesl_openssl_error();
  return nullptr;
}

// X.509 numbers versions from zero, so 2 means version 3, the one that may carry extensions.
vesl_result vesl_cert_set_version(vesl_cert *cert, long version) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  if (X509_set_version(cert->cert, version) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_cert_add_ca_ext(vesl_cert *cert) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  X509V3_CTX ctx;
  // Subject and issuer are the same certificate in this context, which fits a self-signed CA.
  X509V3_set_ctx(&ctx, cert->cert, cert->cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  if (ext == nullptr) return vesl_openssl_error();
  msgrec *rec = X509_add_ext(cert->cert, ext, -1) == 1 ? nullptr : vesl_openssl_error();
  // X509_add_ext adds its own copy, so the extension built here is freed in either case.
  X509_EXTENSION_free(ext);
  return rec;
}

vesl_result vesl_cert_is_ca(vesl_cert *cert, int *is_ca) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(is_ca);
  VESL_REQUIRE(cert->cert);
  // OpenSSL caches a certificate's extension flags when the extension
  // context is set up, before an extension is added; a decoded copy reflects
  // the certificate as it is now (a certificate that cannot be encoded yet is
  // read as it is).
  X509 *now = X509_dup(cert->cert);
  // A failed copy is no error for the caller; clearing the queue keeps it from being reported by
  // some later call.
  if (now == nullptr) ERR_clear_error();
  *is_ca = X509_check_ca(now != nullptr ? now : cert->cert) != 0 ? 1 : 0;
  X509_free(now);
  return nullptr;
}

vesl_result vesl_cert_set_serial(vesl_cert *cert) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  int64_t serial = 0;
  // The pointer is loaded once, so a callback change on another thread cannot fall between the
  // test and the call.
  if (vesl_serial_fn fn = g_serial_fn.load()) {
    serial = fn(cert);
  } else {
    unsigned char bytes[8];
    if (msgrec *rec = vesl_random_bytes(bytes, sizeof bytes)) {
      // A failed random draw does not fail the call: its record is released and the serial stays
      // 0.
      msgrec_release(rec);
    } else {
      memcpy(&serial, bytes, sizeof serial);
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
  }
  ASN1_INTEGER *number = X509_get_serialNumber(cert->cert);
  if (ASN1_INTEGER_set(number, static_cast<long>(serial)) != 1 || X509_set_serialNumber(cert->cert, number) != 1)
    return vesl_openssl_error();
  return nullptr;
}

// Returns the function just installed, not the previous one. Passing null brings back random
// serials.
vesl_serial_fn vesl_set_serial_callback(vesl_serial_fn fn) {
  g_serial_fn = fn;
  return fn;
}

vesl_result vesl_cert_sign(vesl_cert *cert, vesl_key *key) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(key);
  VESL_REQUIRE(cert->cert);
  VESL_REQUIRE(key->key);
  // The digest comes from the key record, so it must be chosen before this call. X509_sign returns
  // the signature's size, which is why failure is tested as 0 and not as "not 1".
  if (X509_sign(cert->cert, key->key, key->digest) == 0) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_cert_set_not_before(vesl_cert *cert, int when) { return set_time(cert, when, X509_set1_notBefore); }

vesl_result vesl_cert_set_not_after(vesl_cert *cert, int when) { return set_time(cert, when, X509_set1_notAfter); }

vesl_result vesl_cert_set_not_before_now(vesl_cert *cert) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  // The time is changed in place inside the certificate, so there is nothing to free; 0 is the
  // offset in seconds from now.
  if (X509_gmtime_adj(X509_getm_notBefore(cert->cert), 0) == nullptr) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_cert_not_before_text(vesl_cert *cert, char *buf, int size) { return time_text(cert, buf, size, true); }

vesl_result vesl_cert_not_after_text(vesl_cert *cert, char *buf, int size) { return time_text(cert, buf, size, false); }

vesl_result vesl_cert_set_pubkey(vesl_cert *cert, vesl_key *key) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(key);
  VESL_REQUIRE(cert->cert);
  VESL_REQUIRE(key->key);
  // The certificate holds its own reference to the key and encodes just the public half, so the
  // caller still frees key.
  if (X509_set_pubkey(cert->cert, key->key) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_cert_add_to_store(vesl_cert *cert) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  VESL_REQUIRE(cert->store);
  if (X509_STORE_add_cert(cert->store, cert->cert) != 1) return vesl_openssl_error();
  return nullptr;
}

// Tests whether the certificate's signature was made with this key. It does not compare the
// certificate's own public key; vesl_cert_check_key does that.
vesl_result vesl_cert_verify_key(vesl_cert *cert, vesl_key *key) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(key);
  VESL_REQUIRE(cert->cert);
  VESL_REQUIRE(key->key);
  if (X509_verify(cert->cert, key->key) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_cert_check_key(vesl_cert *cert, vesl_key *key) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(key);
  VESL_REQUIRE(cert->cert);
  VESL_REQUIRE(key->key);
  EVP_PKEY *pub = X509_get_pubkey(cert->cert);
  if (pub == nullptr) return vesl_internal::einval();
  // EVP_PKEY_eq also gives negative results, for example for different key types; comparing with 1
  // treats those as a mismatch.
  const bool same = EVP_PKEY_eq(pub, key->key) == 1;
  EVP_PKEY_free(pub);
  if (same) return nullptr;
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->cert), NID_commonName, cn, sizeof cn);
  // The comparison or the name lookup may have queued errors; the message reported below replaces
  // them. Without a common name, cn stays empty.
  ERR_clear_error();
  return msg_report(202211, sys_code(SEV_DEFAULT, EINVAL),
                    "Provided private key does not match provided certificate for Common Name %s", ARG_HOST, cn);
}

vesl_result vesl_cert_key_bits(vesl_cert *cert, int *bits) {
  msgrec *inner = nullptr;
  // The arguments are tested by hand so that a null one is wrapped in the same outer message as
  // the other failures, keeping the inner code.
  if (cert == nullptr || bits == nullptr || cert->cert == nullptr) {
    inner = vesl_internal::einval();
  } else if (EVP_PKEY *pub = X509_get_pubkey(cert->cert); pub == nullptr) {
    inner = vesl_openssl_error();
  } else {
    const int n = EVP_PKEY_get_bits(pub);
    EVP_PKEY_free(pub);
    if (n > 0) {
      *bits = n;
      return nullptr;
    }
    inner = vesl_openssl_error();
  }
  return msg_report(113337, inner->code, "Unable to retrieve number of bits from SSL certificate: %s", ARG_MSGREC,
                    inner);
}

vesl_result vesl_obj_txt2nid(const char *text, int *nid) {
  VESL_REQUIRE(text);
  VESL_REQUIRE(nid);
  const int found = OBJ_txt2nid(text);
  if (found == NID_undef) return vesl_openssl_error();
  *nid = found;
  return nullptr;
}
