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

#include "testsupport.h"

namespace axtest {
namespace {

void run_or_throw(const std::string &cmd) {
  auto r = testsupport::run_shell(cmd);
  if (r.status != 0) throw std::runtime_error(cmd + ": " + r.err);
}

std::unique_ptr<testsupport::TempDir> g_pki_dir;

Pki make_pki() {
  g_pki_dir = std::make_unique<testsupport::TempDir>();
  const std::string d = g_pki_dir->path();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  run_or_throw("cd " + d + " && openssl req -x509" + ec +
               "-keyout ca.key -out ca.crt -days 2 -subj '/CN=Test CA' "
               "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>&1");
  // subject: a shell word for -subj; san: none when empty.
  auto leaf = [&](const std::string &name, const std::string &subject, const std::string &san) {
    testsupport::write_file(d + "/" + name + ".ext", san.empty() ? "" : "subjectAltName=" + san + "\n");
    run_or_throw("cd " + d + " && openssl req" + ec + "-keyout " + name + ".key -out " + name +
                 ".csr -subj " + subject + " 2>&1 && openssl x509 -req -in " + name +
                 ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".crt -extfile " +
                 name + ".ext 2>&1");
  };
  leaf("server", "/CN=server", "DNS:localhost,IP:127.0.0.1,IP:::1");
  leaf("wrong", "/CN=wrong", "DNS:wrong.example");
  leaf("escape", "\"/CN=evil$(printf '\\033')[31mRED\"", "");
  return Pki{d + "/ca.crt",    d + "/server.crt", d + "/server.key", d + "/wrong.crt",
             d + "/wrong.key", d + "/escape.crt", d + "/escape.key"};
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
    execlp("python3", "python3", AX_HTTPS_STUB, "--cert", cert.c_str(), "--key", key.c_str(), "--bind",
           bind.c_str(), "--port-file", pf.c_str(), "--script", sc.c_str(), "--log", lg.c_str(),
           static_cast<char *>(nullptr));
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
