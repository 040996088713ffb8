// Whole certificates, keys and requests built from the record operations:
// self-signed variants, key and certificate as PEM texts, requests and their
// signing by a CA, the file readers and the PEM checks.
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "vesl_certs.h"
#include "vesl_digest.h"

namespace {

// Chains record operations into complete results and stops at the first message record, which goes
// back to the caller after cleanup. The public self-signed and key-creating functions choose a
// variant and a digest, then share make_self_signed and create_key_cert. Certificate fields are
// filled first, then choose_digest stores the digest in the signing key, and signing comes last
// because it reads that digest and covers those fields. Results are handed over once complete, so
// a failed composite gives the caller no partial certificate or pair of texts.
constexpr long kVersion3 = 2;
// One day, 86400 seconds, below 2147483647, the largest value of the 32-bit int that the date
// setters take.
constexpr int kNotAfter = 2147397247;       // 2038-01-18 03:14:07 UTC
// 365 times 86400 seconds. Certificates made from requests start at this fixed past moment, while
// self-signed ones start at the current time.
constexpr int kSignedNotBefore = 31536000;  // 1971-01-01 00:00:00 UTC

// The variants exclude one another: plain has a common name alone, ca adds the CA extension, and
// full adds the fixed subject entries.
enum class Variant { plain, ca, full };

// Chooses the signing digest by key type: DSA always SHA-1, RSA the id's.
vesl_result choose_digest(vesl_key *key, int digest_id) {
  // The choice is stored in the caller's key record and stays there after the call. digest_id has
  // no effect for a DSA key, and a type other than DSA or RSA is refused.
  int type = 0;
  if (msgrec *rec = vesl_key_type(key, &type)) return rec;
  if (type == vesl_key_type_dsa()) return vesl_key_set_sha1(key);
  if (type == vesl_key_type_rsa()) return vesl_key_set_digest(key, digest_id);
  return msg_report(89612, msg_code(AREA_SSL, SEV_WARNING, 0), "Invalid private key type");
}

// Appends after the common name already staged, so the one-line subject reads
// "/CN=.../OU=.../O=.../L=.../ST=.../C=...". The texts carry no tags, so add_named uses them
// whole.
vesl_result full_subject(vesl_cert *cert) {
  if (msgrec *rec = vesl_cert_name_add_ou(cert, "Varonel")) return rec;
  if (msgrec *rec = vesl_cert_name_add_o(cert, "ZANT")) return rec;
  if (msgrec *rec = vesl_cert_name_add_l(cert, "Fenwold")) return rec;
  if (msgrec *rec = vesl_cert_name_add_st(cert, "TX")) return rec;
  return vesl_cert_name_add_c(cert, "US");
}

// Steps of a self-signed certificate on a new record.
vesl_result build_self_signed(vesl_cert *cert, const char *cn, vesl_key *key, int digest_id, Variant variant) {
  // The name must exist before entries are added, since add_named requires cert->name.
  if (msgrec *rec = vesl_cert_name_new(cert)) return rec;
  if (msgrec *rec = vesl_cert_name_add_cn(cert, cn)) return rec;
  if (variant == Variant::full) {
    if (msgrec *rec = full_subject(cert)) return rec;
  }
  if (msgrec *rec = vesl_cert_set_subject(cert)) return rec;
  // The same staged name becomes subject and issuer, as a self-signed certificate needs.
  if (msgrec *rec = vesl_cert_set_issuer(cert)) return rec;
  if (msgrec *rec = vesl_cert_set_version(cert, kVersion3)) return rec;
  if (variant == Variant::ca) {
    // The extension belongs to version 3, set just above, and has to be there before signing.
    if (msgrec *rec = vesl_cert_add_ca_ext(cert)) return rec;
  }
  if (msgrec *rec = vesl_cert_set_pubkey(cert, key)) return rec;
  if (msgrec *rec = vesl_cert_set_not_before_now(cert)) return rec;
  if (msgrec *rec = vesl_cert_set_not_after(cert, kNotAfter)) return rec;
  // Both names were copied into the certificate, so the staged one is no longer needed. The result
  // is ignored because a null record is the one thing this call refuses.
  vesl_cert_name_free(cert);
  if (msgrec *rec = choose_digest(key, digest_id)) return rec;
  return vesl_cert_sign(cert, key);
}

// On success the caller owns *out and frees it with vesl_cert_free. The key stays the caller's,
// though its digest setting changes.
vesl_result make_self_signed(const char *cn, vesl_key *key, int digest_id, vesl_cert **out, Variant variant) {
  VESL_REQUIRE(key);
  VESL_REQUIRE(out);
  *out = nullptr;
  vesl_cert *cert = nullptr;
  if (msgrec *rec = vesl_cert_new(&cert)) return rec;
  if (msgrec *rec = build_self_signed(cert, cn, key, digest_id, variant)) {
    vesl_cert_free(cert);
    return rec;
  }
  *out = cert;
  return nullptr;
}

// Frees both texts of a failed composite and nulls the places.
void drop_texts(char **key_pem, char **other_pem) {
  // The private key's text goes through free_secret, while a certificate or request is public and
  // gets a plain free. The order of the two arguments therefore matters.
  vesl_internal::free_secret(*key_pem);
  *key_pem = nullptr;
  free(*other_pem);
  *other_pem = nullptr;
}

// Does no cleanup: if a later step fails, the record already stored in *key is left for the
// caller, and both callers free it at their end. They start with a null pointer, so that cleanup
// has a defined value.
vesl_result new_rsa_key(vesl_key **key, int bits) {
  if (msgrec *rec = vesl_key_new(key)) return rec;
  if (msgrec *rec = vesl_key_pkey_new(*key)) return rec;
  return vesl_key_generate_rsa(*key, bits);
}

vesl_result create_key_cert(const char *cn, char **key_pem, char **cert_pem, int bits, int digest_id, Variant variant) {
  VESL_REQUIRE(key_pem);
  VESL_REQUIRE(cert_pem);
  if (msgrec *rec = vesl_internal::need_init()) return rec;
  *key_pem = nullptr;
  *cert_pem = nullptr;
  vesl_key *key = nullptr;
  vesl_cert *cert = nullptr;
  // From here each step runs only while rec is null, so the first failure skips the rest and
  // control still reaches the shared cleanup.
  msgrec *rec = new_rsa_key(&key, bits);
  if (rec == nullptr) rec = make_self_signed(cn, key, digest_id, &cert, variant);
  if (rec == nullptr) rec = vesl_cert_to_pem(cert, cert_pem);
  if (rec == nullptr) rec = vesl_key_to_pem(key, key_pem);
  // The caller gets both texts or neither: if encoding the key fails, the finished certificate
  // text is dropped too.
  if (rec != nullptr) drop_texts(key_pem, cert_pem);
  vesl_key_free(key);
  vesl_cert_free(cert);
  return rec;
}

// Issuer from the CA certificate, subject from the request, each as one
// commonName made of the name's one-line text.
vesl_result signed_names(vesl_cert *cert, vesl_cert *ca_cert, vesl_req *req) {
  char text[1024];
  if (msgrec *rec = vesl_cert_subject_text(ca_cert, text, sizeof text)) return rec;
  if (msgrec *rec = vesl_cert_name_new(cert)) return rec;
  // The one-line text passes through the "CN=" stripping: a CA subject "/CN=ca1/O=b" becomes the
  // single common name "ca1/O=b".
  if (msgrec *rec = vesl_cert_name_add_cn(cert, text)) return rec;
  if (msgrec *rec = vesl_cert_set_issuer(cert)) return rec;
  if (msgrec *rec = vesl_req_subject_text(req, text, sizeof text)) return rec;
  // A fresh name is needed here, or the subject would also carry the issuer's entry. The issuer is
  // already copied, so the name and the text buffer can be reused.
  if (msgrec *rec = vesl_cert_name_new(cert)) return rec;
  if (msgrec *rec = vesl_cert_name_add_cn(cert, text)) return rec;
  return vesl_cert_set_subject(cert);
}

// Leaves the subject staged in cert->name and hands the request's key out through req_key, so that
// vesl_sign_request can release both even when a later step fails.
vesl_result build_signed(vesl_cert *cert, vesl_cert *ca_cert, vesl_req *req, vesl_key **req_key) {
  if (msgrec *rec = signed_names(cert, ca_cert, req)) return rec;
  if (msgrec *rec = vesl_cert_set_version(cert, kVersion3)) return rec;
  if (msgrec *rec = vesl_cert_set_serial(cert)) return rec;
  if (msgrec *rec = vesl_req_get_pubkey(req, req_key)) return rec;
  if (msgrec *rec = vesl_cert_set_pubkey(cert, *req_key)) return rec;
  if (msgrec *rec = vesl_cert_set_not_before(cert, kSignedNotBefore)) return rec;
  return vesl_cert_set_not_after(cert, kNotAfter);
}

// Opens path for reading; the SYSTEM error of the failure otherwise.
vesl_result open_read(const char *path, FILE **fp) {
  VESL_REQUIRE(path);
  *fp = kb_fopen(path, "r", 0);
  // errno is read straight after the failed open, before another call can change it. On success
  // the caller closes the file.
  if (*fp == nullptr) return vesl_internal::sys_error(errno);
  return nullptr;
}

}  // namespace

vesl_result vesl_make_self_signed(const char *cn, vesl_key *key, int digest_id, vesl_cert **out) {
  return make_self_signed(cn, key, digest_id, out, Variant::plain);
}

// The SHA-1 id takes effect for RSA keys; DSA keys get SHA-1 in any case.
vesl_result vesl_make_self_signed_sha1(const char *cn, vesl_key *key, vesl_cert **out) {
  return make_self_signed(cn, key, VESL_DIGEST_SHA1, out, Variant::plain);
}

vesl_result vesl_make_self_signed_ca(const char *cn, vesl_key *key, int digest_id, vesl_cert **out) {
  return make_self_signed(cn, key, digest_id, out, Variant::ca);
}

vesl_result vesl_make_self_signed_full(const char *cn, vesl_key *key, int digest_id, vesl_cert **out) {
  return make_self_signed(cn, key, digest_id, out, Variant::full);
}

// On success both texts belong to the caller; the key and certificate records behind them are
// freed before the return.
vesl_result vesl_create_key_cert(const char *cn, char **key_pem, char **cert_pem, int bits, int digest_id) {
  return create_key_cert(cn, key_pem, cert_pem, bits, digest_id, Variant::plain);
}

vesl_result vesl_create_key_cert_sha1(const char *cn, char **key_pem, char **cert_pem, int bits) {
  return create_key_cert(cn, key_pem, cert_pem, bits, VESL_DIGEST_SHA1, Variant::plain);
}

vesl_result vesl_create_key_ca_cert(const char *cn, char **key_pem, char **cert_pem, int bits, int digest_id) {
  return create_key_cert(cn, key_pem, cert_pem, bits, digest_id, Variant::ca);
}

vesl_result vesl_create_key_cert_full(const char *cn, char **key_pem, char **cert_pem, int bits, int digest_id) {
  return create_key_cert(cn, key_pem, cert_pem, bits, digest_id, Variant::full);
}

vesl_result vesl_make_request(const char *cn, vesl_key *key, vesl_req **out) {
  VESL_REQUIRE(key);
  VESL_REQUIRE(out);
  *out = nullptr;
  vesl_req *req = nullptr;
  if (msgrec *rec = vesl_req_new(&req)) return rec;
  msgrec *rec = vesl_req_set_cn(req, cn);
  if (rec == nullptr) rec = vesl_req_set_pubkey(req, key);
  // Request versions also count from zero, so 0 is version 1. Name, key and version come before
  // vesl_req_sign because the signature covers them.
  if (rec == nullptr) rec = vesl_req_set_version(req, 0);
  if (rec == nullptr) rec = vesl_req_sign(req, key);
  if (rec != nullptr) {
    vesl_req_free(req);
    return rec;
  }
  *out = req;
  return nullptr;
}

vesl_result vesl_create_key_request(const char *cn, char **key_pem, char **req_pem, int bits) {
  VESL_REQUIRE(key_pem);
  VESL_REQUIRE(req_pem);
  if (msgrec *rec = vesl_internal::need_init()) return rec;
  *key_pem = nullptr;
  *req_pem = nullptr;
  vesl_key *key = nullptr;
  vesl_req *req = nullptr;
  msgrec *rec = new_rsa_key(&key, bits);
  if (rec == nullptr) rec = vesl_make_request(cn, key, &req);
  if (rec == nullptr) rec = vesl_req_to_pem(req, req_pem);
  if (rec == nullptr) rec = vesl_key_to_pem(key, key_pem);
  // As with certificates, the key text is not handed out without its request, nor the request
  // without its key.
  if (rec != nullptr) drop_texts(key_pem, req_pem);
  vesl_key_free(key);
  vesl_req_free(req);
  return rec;
}

vesl_result vesl_sign_request(const char *req_pem, vesl_key *ca_key, vesl_cert *ca_cert, int digest_id,
                              vesl_cert **out) {
  VESL_REQUIRE(ca_key);
  VESL_REQUIRE(out);
  *out = nullptr;
  // The CA certificate must have been signed with ca_key itself, as a self-signed one is. Testing
  // this first refuses a wrong pair before the request is parsed.
  if (msgrec *rec = vesl_cert_verify_key(ca_cert, ca_key)) return rec;
  vesl_req *req = nullptr;
  if (msgrec *rec = vesl_req_from_pem(req_pem, &req)) return rec;
  vesl_key *req_key = nullptr;
  vesl_cert *cert = nullptr;
  msgrec *rec = vesl_cert_new(&cert);
  if (rec == nullptr) {
    rec = build_signed(cert, ca_cert, req, &req_key);
    // build_signed leaves a name staged on success and on most failures, so it is dropped whatever
    // rec says.
    vesl_cert_name_free(cert);
  }
  // The new certificate has its own reference to the request's key, so this record can go before
  // signing.
  vesl_key_free(req_key);
  vesl_req_free(req);
  // The digest follows the type of the CA key, which signs; the type of the requester's key plays
  // no part in the choice.
  if (rec == nullptr) rec = choose_digest(ca_key, digest_id);
  if (rec == nullptr) rec = vesl_cert_sign(cert, ca_key);
  if (rec != nullptr) {
    vesl_cert_free(cert);
    return rec;
  }
  *out = cert;
  return nullptr;
}

vesl_result vesl_sign_request_sha1(const char *req_pem, vesl_key *ca_key, vesl_cert *ca_cert, vesl_cert **out) {
  return vesl_sign_request(req_pem, ca_key, ca_cert, VESL_DIGEST_SHA1, out);
}

vesl_result vesl_read_cert_file(const char *path, char **cert_pem) {
  VESL_REQUIRE(cert_pem);
  if (msgrec *rec = vesl_internal::need_init()) return rec;
  *cert_pem = nullptr;
  FILE *fp = nullptr;
  if (msgrec *rec = open_read(path, &fp)) return rec;
  vesl_cert *cert = nullptr;
  msgrec *rec = vesl_pem_read_cert_file(fp, &cert);
  // Closing before rec is looked at covers success and failure with one call.
  kb_fclose(fp);
  // The certificate is encoded again from its parsed form, so the result is not a verbatim copy of
  // the file.
  if (rec == nullptr) rec = vesl_cert_to_pem(cert, cert_pem);
  vesl_cert_free(cert);
  return rec;
}

// cert_pem is optional: when given, a plain self-signed certificate for the key is made as well
// and cn is required. Without it, cn and digest_id are not used.
vesl_result vesl_read_key_file(const char *path, const char *cn, char **key_pem, int digest_id, char **cert_pem) {
  VESL_REQUIRE(key_pem);
  if (msgrec *rec = vesl_internal::need_init()) return rec;
  *key_pem = nullptr;
  if (cert_pem != nullptr) *cert_pem = nullptr;
  FILE *fp = nullptr;
  if (msgrec *rec = open_read(path, &fp)) return rec;
  vesl_key *key = nullptr;
  msgrec *rec = vesl_pem_read_key_file(fp, &key);
  kb_fclose(fp);
  if (rec == nullptr && cert_pem != nullptr) {
    vesl_cert *cert = nullptr;
    rec = cn == nullptr ? vesl_internal::einval() : vesl_make_self_signed(cn, key, digest_id, &cert);
    if (rec == nullptr) rec = vesl_cert_to_pem(cert, cert_pem);
    vesl_cert_free(cert);
  }
  if (rec == nullptr) rec = vesl_key_to_pem(key, key_pem);
  if (rec != nullptr) {
    // drop_texts dereferences both places, so a local null pointer is passed when no certificate
    // was asked for; freeing null does nothing.
    char *none = nullptr;
    drop_texts(key_pem, cert_pem != nullptr ? cert_pem : &none);
  }
  vesl_key_free(key);
  return rec;
}

vesl_result vesl_read_key_file_sha1(const char *path, const char *cn, char **key_pem, char **cert_pem) {
  return vesl_read_key_file(path, cn, key_pem, VESL_DIGEST_SHA1, cert_pem);
}

// Decodes the certificate first, so its error wins when both texts are bad. A null result means
// that the two keys match; dates and signatures are not examined.
vesl_result vesl_check_key_pem(const char *cert_pem, const char *key_pem) {
  vesl_cert *cert = nullptr;
  vesl_key *key = nullptr;
  msgrec *rec = vesl_cert_from_pem(cert_pem, &cert);
  if (rec == nullptr) rec = vesl_key_from_pem(key_pem, &key);
  if (rec == nullptr) rec = vesl_cert_check_key(cert, key);
  vesl_cert_free(cert);
  vesl_key_free(key);
  return rec;
}

vesl_result vesl_cert_pem_key_bits(const char *cert_pem, int *bits) {
  vesl_cert *cert = nullptr;
  if (msgrec *inner = vesl_cert_from_pem(cert_pem, &cert))
    return msg_report(101052, inner->code, "Unable to PEM decode SSL certificate: %s", ARG_MSGREC, inner);
  msgrec *rec = nullptr;
  // vesl_cert_key_bits has already wrapped its cause, so this message holds that one, which holds
  // the cause. The innermost code is kept throughout.
  if (msgrec *inner = vesl_cert_key_bits(cert, bits))
    rec = msg_report(113338, inner->code, "Unable to get key strength from certificate: %s", ARG_MSGREC, inner);
  vesl_cert_free(cert);
  return rec;
}
