/*
 * Builds openssl command lines and hands them to run_shell, leaving keys and certificates as files
 * in dir. make_ca needs a single self-signing step; sign_new makes a request and then signs it, so
 * the CA's files must already be in dir.
 */
#include "pki.h"

namespace testpki {
namespace {

// Each result starts with a space because it is appended directly to the word before it.
std::string key_args(Key key) {
  return key == Key::rsa2048 ? " -newkey rsa:2048" : " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
}

}  // namespace

testsupport::RunResult make_ca(const std::string &dir, const std::string &name, const std::string &subject, Key key,
                               int days) {
  return testsupport::run_shell("cd '" + dir + "' && openssl req -x509" + key_args(key) + " -nodes -sha256 -days " +
                                std::to_string(days) + " -subj " + subject + " -keyout " + name + ".key -out " + name +
                                ".pem -addext basicConstraints=critical,CA:TRUE"
                                " -addext keyUsage=critical,keyCertSign,cRLSign 2>&1");
}

testsupport::RunResult sign_new(const std::string &dir, const std::string &name, const std::string &subject,
                                const std::string &ca, const std::string &ext, Key key, int days) {
  testsupport::write_file(dir + "/" + name + ".ext", ext);
  // && stops at a failed request, so status belongs to the first step that failed. Both openssl
  // calls send their messages to out.
  return testsupport::run_shell("cd '" + dir + "' && openssl req -new" + key_args(key) + " -nodes -subj " + subject +
                                " -keyout " + name + ".key -out " + name + ".csr 2>&1 && openssl x509 -req -in " +
                                name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days " +
                                std::to_string(days) + " -sha256 -extfile " + name + ".ext -out " + name + ".pem 2>&1");
}

}  // namespace testpki
