#include "https_stub.h"

#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pki.h"
#include "testsupport.h"

namespace axtest {
namespace {

std::unique_ptr<testsupport::TempDir> g_pki_dir;

Pki make_pki() {
  using testpki::Key;
  g_pki_dir = std::make_unique<testsupport::TempDir>();
  const std::string d = g_pki_dir->path();
  auto check = [](const testsupport::RunResult &r) {
    if (r.status != 0) throw std::runtime_error("test certificates: " + r.out + r.err);
  };
  check(testpki::make_ca(d, "ca", "'/CN=Test CA'", Key::ec_p256, 2));
  // subject: a shell word for -subj; san: none when empty.
  auto leaf = [&](const std::string &name, const std::string &subject, const std::string &san) {
    check(
        testpki::sign_new(d, name, subject, "ca", san.empty() ? "" : "subjectAltName=" + san + "\n", Key::ec_p256, 2));
  };
  leaf("server", "/CN=server", "DNS:localhost,IP:127.0.0.1,IP:::1");
  leaf("wrong", "/CN=wrong", "DNS:wrong.example");
  leaf("escape", "\"/CN=evil$(printf '\\033')[31mRED\"", "");
  return Pki{d + "/ca.pem",    d + "/server.pem", d + "/server.key", d + "/wrong.pem",
             d + "/wrong.key", d + "/escape.pem", d + "/escape.key"};
}

}  // namespace

const Pki &pki() {
  static const Pki p = make_pki();
  return p;
}

std::string Request::header(const std::string &name) const {
  for (const auto &[k, v] : headers)
    if (k == name) return v;
  return "";
}

std::string json_quote(const std::string &text) {
  json_t *s = json_stringn(text.data(), text.size());
  char *dumped = json_dumps(s, JSON_ENCODE_ANY);
  std::string out(dumped);
  free(dumped);
  json_decref(s);
  return out;
}

HttpsStub::HttpsStub(const std::string &bind, ServerCert which) {
  const Pki &p = pki();
  char tmpl[] = "/tmp/axstub.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  script("{}");
  testsupport::write_file(dir_ + "/log", "");
  pid_ = fork();
  if (pid_ == 0) {
    const std::string cert = which == ServerCert::kWrongName    ? p.wrong_cert
                             : which == ServerCert::kEscapeName ? p.escape_cert
                                                                : p.cert;
    const std::string key = which == ServerCert::kWrongName    ? p.wrong_key
                            : which == ServerCert::kEscapeName ? p.escape_key
                                                               : p.key;
    const std::string pf = dir_ + "/port", sc = dir_ + "/script", lg = dir_ + "/log";
    execlp("python3", "python3", AX_HTTPS_STUB, "--cert", cert.c_str(), "--key", key.c_str(), "--bind", bind.c_str(),
           "--port-file", pf.c_str(), "--script", sc.c_str(), "--log", lg.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 3000 && port_ == 0; ++i) {
    std::ifstream in(dir_ + "/port");
    if (!(in >> port_)) {
      port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (port_ == 0) throw std::runtime_error("https stub did not start");
}

HttpsStub::~HttpsStub() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  testsupport::run_shell("rm -rf '" + dir_ + "'");
}

void HttpsStub::script(const std::string &json) {
  testsupport::write_file(dir_ + "/script.tmp", json);
  rename((dir_ + "/script.tmp").c_str(), (dir_ + "/script").c_str());
}

std::vector<Request> HttpsStub::requests() const {
  std::vector<Request> out;
  std::istringstream lines(testsupport::read_file(dir_ + "/log"));
  std::string line;
  while (std::getline(lines, line)) {
    json_t *j = json_loads(line.c_str(), 0, nullptr);
    if (!j) continue;
    Request r;
    r.method = json_string_value(json_object_get(j, "method"));
    r.path = json_string_value(json_object_get(j, "path"));
    r.body = json_string_value(json_object_get(j, "body"));
    r.peer = static_cast<int>(json_integer_value(json_object_get(j, "peer")));
    const char *k;
    json_t *v;
    json_object_foreach(json_object_get(j, "headers"), k, v) r.headers.emplace_back(k, json_string_value(v));
    out.push_back(std::move(r));
    json_decref(j);
  }
  return out;
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    throw std::runtime_error("silent listener");
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace axtest
