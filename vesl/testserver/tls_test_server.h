// A TLS server of the tests' own on a loopback address and a port the system
// picks, run on a thread of the test process. It presents the certificates
// of a PEM chain file with their key.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace vesl_test {

class TlsTestServer {
 public:
  enum class Mode {
    handshake,  // complete the handshake, then close
    silent,     // accept and never answer (the connection stays open)
    close_now,  // accept and close at once
  };
  // bind_address "127.0.0.1" or "::1".
  TlsTestServer(const std::string &chain_file, const std::string &key_file,
                const std::string &bind_address = "127.0.0.1", Mode mode = Mode::handshake);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer &) = delete;
  TlsTestServer &operator=(const TlsTestServer &) = delete;

  int port() const { return port_; }
  bool ok() const { return listen_fd_ >= 0; }
  int handshakes() const { return handshakes_.load(); }
  // The server name the last client sent ("" for none).
  std::string last_server_name();

 private:
  void run();
  void serve(int fd);

  ssl_ctx_st *ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  Mode mode_;
  std::atomic<int> handshakes_{0};
  std::vector<int> held_;
  std::string server_name_;
  std::atomic<bool> name_lock_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_port();

// Listeners on one port of several IPv4 addresses (127.0.0.2 and the like)
// whose accept queues are full, so that the system drops every further
// connection request: a connect to any of them waits until it gives up.
class FullListeners {
 public:
  explicit FullListeners(const std::vector<std::string> &addresses);
  ~FullListeners();
  FullListeners(const FullListeners &) = delete;
  FullListeners &operator=(const FullListeners &) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  std::vector<int> fds_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace vesl_test
