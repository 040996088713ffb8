// PEM forms of the key, certificate and request records on BIOs, streams
// and texts.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "internal.h"
#include "vesl_objects.h"

namespace {

// Keys are read without a pass phrase: an encrypted key fails instead of
// prompting on the terminal.
int no_pass_phrase(char *, int, int, void *) { return 0; }

// A new record (made by `make`) whose object is replaced by what `read`
// returns; on failure the record is freed.
template <typename Record, typename Object, typename Read>
vesl_result read_into(Record **out, vesl_result (*make)(Record **), Read read, Object *Record::*field,
                      void (*free_obj)(Object *), void (*free_rec)(Record *)) {
  Record *rec = nullptr;
  if (msgrec *err = make(&rec)) return err;
  Object *obj = read();
  if (obj == nullptr) {
    free_rec(rec);
    return vesl_internal::pem_read_error();
  }
  free_obj(rec->*field);
  rec->*field = obj;
  *out = rec;
  return nullptr;
}

// Writes a record's PEM form into a memory BIO and copies it out as a text.
// `secret` clears the BIO's copy before it is freed.
template <typename Record>
vesl_result to_pem(Record *rec, char **out, vesl_result (*write)(BIO *, Record *), bool secret, int alloc_errno) {
  VESL_REQUIRE(rec);
  VESL_REQUIRE(out);
  *out = nullptr;
  const BIO_METHOD *method = nullptr;
  BIO *bio = nullptr;
  if (msgrec *err = vesl_bio_s_mem(&method)) return err;
  if (msgrec *err = vesl_bio_new(method, &bio)) return err;
  char *data = nullptr;
  long length = 0;
  msgrec *err = write(bio, rec);
  if (err == nullptr) err = vesl_bio_get_mem_data(bio, &data, &length);
  char *text = nullptr;
  if (err == nullptr) {
    text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) {
      err = vesl_internal::sys_error(alloc_errno != 0 ? alloc_errno : errno);
    } else {
      memcpy(text, data, static_cast<size_t>(length));
      text[length] = '\0';
    }
  }
  if (secret && data != nullptr && length > 0) OPENSSL_cleanse(data, static_cast<size_t>(length));
  vesl_bio_free(bio);
  if (err == nullptr) *out = text;
  return err;
}

template <typename Record>
vesl_result from_pem(const char *text, Record **out, vesl_result (*read)(BIO *, Record **)) {
  VESL_REQUIRE(text);
  VESL_REQUIRE(out);
  *out = nullptr;
  BIO *bio = nullptr;
  if (msgrec *err = vesl_bio_new_mem_buf(text, -1, &bio)) return err;
  msgrec *err = read(bio, out);
  vesl_bio_free(bio);
  return err;
}

}  // namespace

namespace vesl_internal {
msgrec *pem_read_error() {
  msgrec *rec = vesl_openssl_error();
  ERR_clear_error();
  return rec;
}
}  // namespace vesl_internal

vesl_result vesl_pem_write_key_bio(BIO *bio, vesl_key *key) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(key);
  VESL_REQUIRE(key->key);
  if (PEM_write_bio_PrivateKey(bio, key->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_pem_write_key_file(FILE *fp, vesl_key *key) {
  VESL_REQUIRE(fp);
  VESL_REQUIRE(key);
  VESL_REQUIRE(key->key);
  if (PEM_write_PrivateKey(fp, key->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_pem_write_cert_bio(BIO *bio, vesl_cert *cert) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(cert);
  VESL_REQUIRE(cert->cert);
  if (PEM_write_bio_X509(bio, cert->cert) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_pem_write_req_bio(BIO *bio, vesl_req *req) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(req);
  VESL_REQUIRE(req->req);
  if (PEM_write_bio_X509_REQ(bio, req->req) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_pem_read_cert_bio(BIO *bio, vesl_cert **out) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(out);
  return read_into<vesl_cert, X509>(
      out, vesl_cert_new, [bio] { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); }, &vesl_cert::cert,
      X509_free, vesl_cert_free);
}

vesl_result vesl_pem_read_cert_file(FILE *fp, vesl_cert **out) {
  VESL_REQUIRE(fp);
  VESL_REQUIRE(out);
  return read_into<vesl_cert, X509>(
      out, vesl_cert_new, [fp] { return PEM_read_X509(fp, nullptr, nullptr, nullptr); }, &vesl_cert::cert, X509_free,
      vesl_cert_free);
}

vesl_result vesl_pem_read_key_bio(BIO *bio, vesl_key **out) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(out);
  return read_into<vesl_key, EVP_PKEY>(
      out, vesl_key_new, [bio] { return PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr); },
      &vesl_key::key, EVP_PKEY_free, vesl_key_free);
}

vesl_result vesl_pem_read_key_file(FILE *fp, vesl_key **out) {
  VESL_REQUIRE(fp);
  VESL_REQUIRE(out);
  return read_into<vesl_key, EVP_PKEY>(
      out, vesl_key_new, [fp] { return PEM_read_PrivateKey(fp, nullptr, no_pass_phrase, nullptr); }, &vesl_key::key,
      EVP_PKEY_free, vesl_key_free);
}

vesl_result vesl_pem_read_req_bio(BIO *bio, vesl_req **out) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(out);
  return read_into<vesl_req, X509_REQ>(
      out, vesl_req_new, [bio] { return PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr); }, &vesl_req::req,
      X509_REQ_free, vesl_req_free);
}

vesl_result vesl_pem_read_req_file(FILE *fp, vesl_req **out) {
  VESL_REQUIRE(fp);
  VESL_REQUIRE(out);
  return read_into<vesl_req, X509_REQ>(
      out, vesl_req_new, [fp] { return PEM_read_X509_REQ(fp, nullptr, nullptr, nullptr); }, &vesl_req::req,
      X509_REQ_free, vesl_req_free);
}

vesl_result vesl_key_to_pem(vesl_key *key, char **out) { return to_pem(key, out, vesl_pem_write_key_bio, true, 0); }

vesl_result vesl_cert_to_pem(vesl_cert *cert, char **out) {
  return to_pem(cert, out, vesl_pem_write_cert_bio, false, ENOMEM);
}

vesl_result vesl_req_to_pem(vesl_req *req, char **out) {
  return to_pem(req, out, vesl_pem_write_req_bio, false, ENOMEM);
}

vesl_result vesl_cert_from_pem(const char *text, vesl_cert **out) {
  return from_pem(text, out, vesl_pem_read_cert_bio);
}

vesl_result vesl_key_from_pem(const char *text, vesl_key **out) { return from_pem(text, out, vesl_pem_read_key_bio); }

vesl_result vesl_req_from_pem(const char *text, vesl_req **out) { return from_pem(text, out, vesl_pem_read_req_bio); }
