/*
 * Runs small TCP and TLS endpoints inside the test process. The server's constructor prepares the
 * context, the stop pipe and the listening socket before it starts the thread, whose loop takes
 * one connection at a time and treats it by mode. The destructor writes to the pipe, joins the
 * thread and only then releases what the thread used. Constructors report failure through ok()
 * alone. The last server name passes between threads under a spinning flag, the handshake count as
 * an atomic.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vesl_test {

namespace {

// A colon in the address selects IPv6, as in "::1". The port stays 0, so bind picks a free one and
// getsockname reads it back. The caller owns the descriptor; on failure the result is -1 and *port
// is untouched.
int listen_on(const std::string &address, int *port) {
  sockaddr_storage ss = {};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  *port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

}  // namespace

TlsTestServer::TlsTestServer(const std::string &chain_file, const std::string &key_file,
                             const std::string &bind_address, Mode mode)
    : mode_(mode) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, chain_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    // listen_fd_ is still -1, so ok() is false, and the destructor frees the context.
    return;
  }
  // Called on the server's thread during the handshake. The plus turns the lambda into a plain
  // function pointer, which the macro can cast.
  SSL_CTX_set_tlsext_servername_callback(
      ctx_, +[](SSL *ssl, int *, void *arg) {
        auto *self = static_cast<TlsTestServer *>(arg);
        const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        // A string cannot be assigned atomically, so last_server_name() takes the same flag. It is
        // held just for one copy.
        while (self->name_lock_.exchange(true)) {
        }
        self->server_name_ = name != nullptr ? name : "";
        self->name_lock_ = false;
        return SSL_TLSEXT_ERR_OK;
      });
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  if (pipe(stop_pipe_) != 0) return;
  listen_fd_ = listen_on(bind_address, &port_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

TlsTestServer::~TlsTestServer() {
  // The byte is never read, so the pipe stays readable until run() sees it.
  if (stop_pipe_[1] >= 0) {
    const char c = 'x';
    (void)!write(stop_pipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
  SSL_CTX_free(ctx_);
}

std::string TlsTestServer::last_server_name() {
  while (name_lock_.exchange(true)) {
  }
  std::string name = server_name_;
  name_lock_ = false;
  return name;
}

void TlsTestServer::run() {
  // A client that goes away early must not end the test process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE goes to the thread that writes, so blocking it here is enough; the write then fails
  // with an error instead.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // An interrupted poll leaves nothing to look at, so it is simply repeated.
    if (poll(p, 2, -1) < 0) continue;
    // Looked at before the listener, so that waiting clients cannot delay the end.
    if (p[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

void TlsTestServer::serve(int fd) {
  if (mode_ == Mode::silent) {
    // Kept open until the destructor, so that the client waits instead of seeing a close.
    held_.push_back(fd);
    return;
  }
  if (mode_ == Mode::close_now) {
    close(fd);
    return;
  }
  // Connections are served one after another, so a stalled client would block the next ones and
  // the destructor's join. Ten seconds bounds each read and write.
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL *ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  close(fd);
}

FullListeners::FullListeners(const std::vector<std::string> &addresses) {
  ok_ = !addresses.empty();
  for (const std::string &address : addresses) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    // port_ is 0 for the first address, so the system picks; the later addresses then ask for that
    // same number.
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stored before the checks, so that the destructor closes it on the failure path too.
    if (fd >= 0) fds_.push_back(fd);
    socklen_t len = sizeof a;
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      ok_ = false;
      return;
    }
    port_ = ntohs(a.sin_port);
    // Connections nobody accepts fill the queue (a backlog of 0 holds one);
    // the requests after them are dropped and stay pending.
    for (int i = 0; i < 3; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (c < 0) continue;
      fds_.push_back(c);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
      pollfd p = {c, POLLOUT, 0};
      poll(&p, 1, 100);  // the first ones complete at once
    }
  }
}

FullListeners::~FullListeners() {
  for (int fd : fds_) close(fd);
}

// Returns 0 when no listener could be made.
int closed_port() {
  int port = 0;
  const int fd = listen_on("127.0.0.1", &port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace vesl_test
