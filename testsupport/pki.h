// Certificates for the TLS tests, made with the openssl command in a
// directory of the test's: a self-signed CA and certificates it signs. Each
// certificate is <name>.pem beside its key <name>.key; each call gives the
// command's result (status 0 on success, its output for a failure message).
#pragma once

#include <string>

#include "testsupport.h"

namespace testpki {

enum class Key { rsa2048, ec_p256 };

// A self-signed CA certificate (basicConstraints CA:TRUE, keyUsage
// keyCertSign and cRLSign) for `subject`, a shell word such as /CN=Test-CA.
testsupport::RunResult make_ca(const std::string &dir, const std::string &name, const std::string &subject, Key key,
                               int days);

// A new key and a certificate for `subject` signed by the CA `ca` (ca.pem,
// ca.key in dir), with the extension lines `ext` (may be empty).
testsupport::RunResult sign_new(const std::string &dir, const std::string &name, const std::string &subject,
                                const std::string &ca, const std::string &ext, Key key, int days);

}  // namespace testpki
