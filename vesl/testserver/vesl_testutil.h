// Helpers of the TLS layer's tests: expected codes, the openssl command, and
// keys and certificates made for the tests.
#pragma once

#include <string>
#include <vector>

#include "errarea.h"
#include "msgrec.h"
#include "testsupport.h"

namespace vesl_test {

// The code a record carries for a raw code, as the runtime composes it.
inline int composed(long long raw) {
  const int c = static_cast<int>(static_cast<unsigned>(raw));
  return error_code_compose(c / 10000, (c / 1000) % 10, c % 1000);
}

// The record's code, or -1 for success.
inline int code_of(const msgrec *rec) { return rec == nullptr ? -1 : rec->code; }
inline std::string text_of(const msgrec *rec) {
  return rec == nullptr || rec->text == nullptr ? std::string() : std::string(rec->text);
}

// Runs `openssl <args>`; fails the test on a non-zero status when `check`.
testsupport::RunResult openssl(const std::string &args, bool check = true, const std::string &input = "");

// PEM texts made with the openssl command in dir.
struct Pki {
  std::string dir;
  std::string root_key, root_cert;    // RSA root CA (sha256)
  std::string inter_key, inter_cert;  // intermediate CA signed by the root
  std::string leaf_key, leaf_cert;    // localhost, 127.0.0.1, ::1; signed by the intermediate
  std::string file(const std::string &name) const { return dir + "/" + name; }
};
// Makes the RSA root, intermediate and leaf into dir (files root.key,
// root.pem, inter.key, inter.pem, leaf.key, leaf.pem, chain.pem = leaf,
// inter, root).
Pki make_pki(const std::string &dir);
// A self-signed certificate with an ECDSA P-256 key (ec.key, ec.pem).
void make_ec_cert(const std::string &dir);

// A chain of n RSA certificates, each signing the next, the last one a leaf
// for localhost: long.pem holds them leaf first, long.key the leaf's key.
// The PEM texts are returned root first.
std::vector<std::string> make_long_chain(const std::string &dir, int n);

// The layer set up once for the process (fails the test otherwise).
void init_layer();

}  // namespace vesl_test
