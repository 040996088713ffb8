// A local HTTPS stand-in for the authentication service (https_stub.py) and
// the test PKI it serves with: a CA, a server certificate for localhost,
// 127.0.0.1 and ::1, one for another name and one whose subject name holds
// a terminal escape. Made once per test process with the openssl command,
// removed at exit.
#pragma once

#include <string>
#include <vector>

namespace axtest {

struct Pki {
  std::string ca;                     // CA certificate (PEM file)
  std::string cert, key;              // server certificate for localhost, 127.0.0.1, ::1
  std::string wrong_cert, wrong_key;  // server certificate for wrong.example only
  // Subject name "evil", ESC, "[31mRED" and no alternative names.
  std::string escape_cert, escape_key;
};

// The certificate a stand-in serves.
enum class ServerCert { kServer, kWrongName, kEscapeName };
const Pki &pki();

// One recorded request.
struct Request {
  std::string method, path, body;
  int peer = 0;  // the client's port: equal for requests over one connection
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string header(const std::string &name) const;         // "" when absent
};

class HttpsStub {
 public:
  // bind: "127.0.0.1" or "::1".
  explicit HttpsStub(const std::string &bind = "127.0.0.1", ServerCert cert = ServerCert::kServer);
  ~HttpsStub();
  HttpsStub(const HttpsStub &) = delete;
  HttpsStub &operator=(const HttpsStub &) = delete;

  int port() const { return port_; }
  // Replaces the script: a JSON object of "METHOD /path" -> reply.
  void script(const std::string &json);
  std::vector<Request> requests() const;

 private:
  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
};

// A JSON string literal of text (for building scripts).
std::string json_quote(const std::string &text);

// A TCP listener on 127.0.0.1 that never accepts: connections complete but
// nothing is ever answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace axtest
