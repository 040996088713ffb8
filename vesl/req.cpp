// The certificate request record.
#include <cstdlib>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "internal.h"
#include "vesl_objects.h"

vesl_result vesl_req_new(vesl_req **out) {
  VESL_REQUIRE(out);
  auto *req = static_cast<vesl_req *>(calloc(1, sizeof(vesl_req)));
  if (req == nullptr) return vesl_internal::sys_error(errno);
  req->req = X509_REQ_new();
  if (req->req == nullptr) {
    msgrec *rec = vesl_openssl_error();
    free(req);
    return rec;
  }
  *out = req;
  return nullptr;
}

void vesl_req_free(vesl_req *req) {
  if (req == nullptr) return;
  X509_REQ_free(req->req);
  free(req);
}

vesl_result vesl_req_set_cn(vesl_req *req, const char *text) {
  VESL_REQUIRE(req);
  VESL_REQUIRE(text);
  VESL_REQUIRE(req->req);
  X509_NAME *name = X509_NAME_new();
  if (name == nullptr) return vesl_openssl_error();
  msgrec *rec = nullptr;
  X509_NAME_ENTRY *entry = X509_NAME_ENTRY_create_by_NID(nullptr, OBJ_txt2nid("commonName"), MBSTRING_UTF8,
                                                         reinterpret_cast<const unsigned char *>(text), -1);
  if (entry == nullptr || X509_NAME_add_entry(name, entry, -1, 0) != 1 ||
      X509_REQ_set_subject_name(req->req, name) != 1)
    rec = vesl_openssl_error();
  X509_NAME_ENTRY_free(entry);
  X509_NAME_free(name);
  return rec;
}

vesl_result vesl_req_set_pubkey(vesl_req *req, vesl_key *key) {
  VESL_REQUIRE(req);
  VESL_REQUIRE(key);
  VESL_REQUIRE(req->req);
  VESL_REQUIRE(key->key);
  if (X509_REQ_set_pubkey(req->req, key->key) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_req_set_version(vesl_req *req, long version) {
  VESL_REQUIRE(req);
  VESL_REQUIRE(req->req);
  if (X509_REQ_set_version(req->req, version) != 1) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_req_sign(vesl_req *req, vesl_key *key) {
  VESL_REQUIRE(req);
  VESL_REQUIRE(key);
  VESL_REQUIRE(req->req);
  VESL_REQUIRE(key->key);
  if (X509_REQ_sign(req->req, key->key, key->digest) <= 0) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_req_subject_text(vesl_req *req, char *buf, int size) {
  VESL_REQUIRE(req);
  VESL_REQUIRE(buf);
  VESL_REQUIRE(req->req);
  if (X509_NAME_oneline(X509_REQ_get_subject_name(req->req), buf, size) == nullptr) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_req_get_pubkey(vesl_req *req, vesl_key **out) {
  VESL_REQUIRE(req);
  VESL_REQUIRE(out);
  VESL_REQUIRE(req->req);
  vesl_key *key = nullptr;
  if (msgrec *rec = vesl_key_new(&key)) return rec;
  key->key = X509_REQ_get_pubkey(req->req);
  if (key->key == nullptr) {
    vesl_key_free(key);
    return vesl_openssl_error();
  }
  *out = key;
  return nullptr;
}
