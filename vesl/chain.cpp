// Certificate chains: the collecting verify callback and the fetch of a TLS
// server's chain, chains parsed from PEM texts with their information
// records, and chain verification.
//
// The fetch only collects what the server presents; it verifies neither the
// chain nor the server's name. One deadline bounds the whole fetch (every
// address's connect and the handshake together), and SIGPIPE is held back
// while the connection is in use, so that a peer that closes early cannot end
// the process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "chain_internal.h"
#include "internal.h"
#include "kbhostcache.h"
#include "kbprint.h"
#include "kbaddrtext.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbtsd.h"
#include "msgrender.h"
#include "vesl_chain.h"
#include "vesl_tls.h"

namespace {

std::atomic<int> g_timeout_ms{vesl_internal::kPullTimeoutMs};

using Clock = std::chrono::steady_clock;

// Holds SIGPIPE back on the calling thread; a SIGPIPE raised meanwhile is
// taken away before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      const timespec zero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// The signature algorithm's name: OpenSSL's long name, with the digest for a
// scheme that carries it in its parameters (RSA-PSS).
std::string signature_name(const X509 *x) {
  const int nid = X509_get_signature_nid(x);
  const char *name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
  std::string text = name != nullptr ? name : "unknown";
  int md = NID_undef;
  if (nid == NID_rsassaPss && X509_get_signature_info(const_cast<X509 *>(x), &md, nullptr, nullptr, nullptr) == 1 &&
      md != NID_undef)
    text += std::string(" with ") + OBJ_nid2sn(md);
  return text;
}

// The refusal of a certificate whose signature the layer does not describe,
// naming its position and algorithm.
msgrec *unsupported_signature(int depth, const std::string &algorithm) {
  return msg_report(167366, msg_code(AREA_SSL, SEV_WARNING, 0),
                    "Unsupported signing algorithm used in the certificate at depth %d: %s.", ARG_INT,
                    msgarg_int(depth), ARG_TEXT, algorithm.c_str());
}

// The information record of the certificate at a position; an unsupported
// signature is reported with the position and the algorithm.
vesl_result info_at(vesl_cert *cert, int depth, vesl_cert_info **out) {
  msgrec *rec = vesl_cert_info_new(cert, out);
  if (rec == nullptr || rec->message.msgid != 167366) return rec;
  msgrec_release(rec);
  return unsupported_signature(depth, signature_name(cert->cert));
}

// What the collecting callback could not take: the first certificate whose
// signature it does not describe, and whether certificates came deeper than
// a chain holds. Kept with the connection, freed with it.
struct CollectNotes {
  int failed_depth = -1;
  std::string algorithm;
  bool beyond_limit = false;
};

void free_notes(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { delete static_cast<CollectNotes *>(ptr); }

int notes_index() {
  static const int index = SSL_get_ex_new_index(0, const_cast<char *>("collect notes"), nullptr, nullptr, free_notes);
  return index;
}

const CollectNotes *notes_of(const SSL *ssl) {
  return ssl != nullptr ? static_cast<const CollectNotes *>(SSL_get_ex_data(ssl, notes_index())) : nullptr;
}

// The connection's notes, made on first use; NULL without a connection.
CollectNotes *notes_for(SSL *ssl) {
  if (ssl == nullptr) return nullptr;
  if (auto *notes = static_cast<CollectNotes *>(SSL_get_ex_data(ssl, notes_index()))) return notes;
  auto *notes = new CollectNotes;
  if (SSL_set_ex_data(ssl, notes_index(), notes) == 1) return notes;
  delete notes;
  return nullptr;
}

void note_failure(SSL *ssl, int depth, const X509 *x) {
  CollectNotes *notes = notes_for(ssl);
  if (notes == nullptr || notes->failed_depth >= 0) return;
  notes->failed_depth = depth;
  notes->algorithm = signature_name(x);
}

// Whole milliseconds to the deadline, rounded up: a wait of that length ends
// at or after the deadline, never just before it.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the socket to become ready for `events` until the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// A connected, non-blocking socket to the address, or -1.
int connect_address(const addrinfo *ai, uint16_t port, Clock::time_point deadline) {
  sockaddr_storage addr = {};
  memcpy(&addr, ai->ai_addr, ai->ai_addrlen < sizeof addr ? ai->ai_addrlen : sizeof addr);
  kb_sockaddr_set_port(reinterpret_cast<sockaddr *>(&addr), htons(port));
  char text[46] = "";
  if (dprintf_on(5)) {
    kb_sockaddr_ntop(reinterpret_cast<sockaddr *>(&addr), text, sizeof text);
    DPRINTF(5, "vesl pull cacerts, trying %s... ", text);
  }
  const int fd = kb_socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    const int err = errno;
    msg_print(164309, sys_code(SEV_CRITICAL, err), MSG_STDERR, "Failed to open a socket: %s\n", ARG_ERRTEXT,
              kb_strerror(err));
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool connected = kb_connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS && wait_ready(fd, POLLOUT, deadline)) {
    int err = 0;
    socklen_t len = sizeof err;
    connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!connected) {
    DPRINTF(2, "vesl pull cacerts, failed to connect to socket.\n");
    kb_close(fd);
    return -1;
  }
  return fd;
}

// A host name goes to the server as its name; an address does not, and
// neither does the empty host (it stands for localhost) nor a text longer
// than a server name may be.
bool sends_server_name(const char *host) {
  const size_t length = strlen(host);
  if (length == 0 || length > TLSEXT_MAXLEN_host_name) return false;
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, buf) != 1 && inet_pton(AF_INET6, host, buf) != 1;
}

// The handshake on the non-blocking socket, bounded by the deadline.
vesl_result bounded_connect(SSL *ssl, int fd, Clock::time_point deadline) {
  for (;;) {
    msgrec *rec = vesl_ssl_connect(ssl);
    if (rec == nullptr) return nullptr;
    const int status = rec->code % 1000;  // a connection step's error is in the SSL area
    if (rec->code / 10000 != 13 || (status != VESL_SSL_WANT_READ && status != VESL_SSL_WANT_WRITE)) return rec;
    msgrec_release(rec);
    if (!wait_ready(fd, status == VESL_SSL_WANT_READ ? POLLIN : POLLOUT, deadline))
      return vesl_internal::sys_error(ETIMEDOUT);
  }
}

// TLS client on the connected socket; the chain is collected by the callback.
vesl_result handshake(int fd, const char *host, vesl_chain *chain, SSL_CTX **ctx, SSL **ssl,
                      Clock::time_point deadline) {
  const SSL_METHOD *method = nullptr;
  if (msgrec *rec = vesl_ssl_client_method(VESL_METHOD_TLS_CLIENT, &method)) return rec;
  if (msgrec *rec = vesl_ctx_new(method, ctx)) return rec;
  vesl_ctx_set_collect_verify(*ctx, vesl_verify_none(), nullptr);
  if (msgrec *rec = vesl_ssl_new(*ctx, ssl)) return rec;
  vesl_ssl_set_chain(*ssl, chain);
  if (msgrec *rec = vesl_ssl_set_fd(*ssl, fd)) return rec;
  // A server with several sites shows the right certificate only for its name.
  if (sends_server_name(host) && SSL_set_tlsext_host_name(*ssl, host) != 1) return vesl_openssl_error();
  if (msgrec *rec = bounded_connect(*ssl, fd, deadline)) return rec;
  int ignored = 0;
  if (msgrec *rec = vesl_ssl_shutdown(*ssl, &ignored)) msgrec_release(rec);
  ERR_clear_error();
  return nullptr;
}

// The collected certificates as one PEM text in a new 204800-byte buffer. A
// slot the callback left empty is refused with what it could not take.
vesl_result chain_text(SSL *ssl, vesl_chain *chain, char **out) {
  char *buf = static_cast<char *>(xcalloc(1, VESL_CHAIN_TEXT_MAX));
  size_t used = 0;
  for (int i = 0; i < chain->count; ++i) {
    char *text = nullptr;
    const CollectNotes *notes = notes_of(ssl);
    msgrec *rec = chain->certs[i] == nullptr && notes != nullptr && notes->failed_depth >= 0
                      ? unsupported_signature(notes->failed_depth, notes->algorithm)
                      : vesl_cert_to_pem(chain->certs[i], &text);
    if (rec == nullptr && strlen(text) + used >= static_cast<size_t>(VESL_CHAIN_TEXT_MAX))
      rec = msg_report(0, msg_code(AREA_QDX, SEV_ERROR, 0), "Not enough memory to store certificate data.");
    if (rec != nullptr) {
      free(text);
      free(buf);
      return rec;
    }
    const size_t n = strlen(text);
    memcpy(buf + used, text, n);
    used += n;
    free(text);
  }
  *out = buf;
  return nullptr;
}

vesl_result resolve(const char *host, addrinfo **list) {
  addrinfo hints = kb_canonical_hints();
  if (kb_getaddrinfo(host, nullptr, &hints, list) == 0) return nullptr;
  const int err = kb_status_to_errno(kb_get_error());
  char text[1024];
  kb_errstr(text, sizeof text);
  return msg_report(90481, sys_code(SEV_ERROR, err), "Cannot determine the address for host '%s': %s\n", ARG_HOST, host,
                    ARG_ERRTEXT, text);
}

// The part of a memory BIO's text not yet read.
std::string_view unread(BIO *bio) {
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 && data != nullptr ? std::string_view(data, static_cast<size_t>(length)) : std::string_view();
}

// Whether the text holds the first line of a PEM certificate
// ("-----BEGIN ...CERTIFICATE-----").
bool holds_certificate(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----", kCert = "CERTIFICATE";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const size_t label = at + kBegin.size();
    const size_t end = text.find(kDashes, label);
    if (end == std::string_view::npos) return false;
    if (end - label >= kCert.size() && text.substr(end - kCert.size(), kCert.size()) == kCert) return true;
  }
  return false;
}

// A failure after the connection was made that carries no message of its
// own (a connection step's status, the deadline) is named as a failed fetch
// from the host and port, keeping its code; one with its own message (an
// unsupported signature) stays as it is.
vesl_result fetch_failure(msgrec *rec, const char *host, uint16_t port) {
  if (rec == nullptr || rec->message.msgid != 0) return rec;
  return msg_report(164311, rec->code, "Unable to retrieve certificate(s) from host '%s' and port '%d': %s", ARG_HOST,
                    host, ARG_INT, msgarg_int(port), ARG_MSGREC, rec);
}

}  // namespace

namespace vesl_internal {
int set_pull_timeout_ms(int ms) { return g_timeout_ms.exchange(ms); }
}  // namespace vesl_internal

vesl_result vesl_pull_cacerts(const char *host, uint16_t port, char **pem) {
  VESL_REQUIRE(host);
  VESL_REQUIRE(pem);
  addrinfo *list = nullptr;
  if (msgrec *rec = resolve(host, &list)) return rec;
  SigpipeGuard sigpipe;
  vesl_chain chain = {};
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  int fd = -1;
  msgrec *rec = nullptr;
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_timeout_ms.load());
  for (const addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    if (Clock::now() >= deadline) {
      DPRINTF(2, "vesl pull cacerts, no time left for a further address.\n");
      break;
    }
    fd = connect_address(ai, port, deadline);
  }
  if (fd < 0) {
    rec = msg_report(164310, msg_code(AREA_QDX, SEV_ERROR, 0),
                     "Unable to retrieve certificate(s) from host '%s' and port '%d'", ARG_HOST, host, ARG_INT,
                     msgarg_int(port));
  } else {
    rec = handshake(fd, host, &chain, &ctx, &ssl, deadline);
    kb_close(fd);
    fd = -1;
    if (rec == nullptr) rec = chain_text(ssl, &chain, pem);
    rec = fetch_failure(rec, host, port);
    const CollectNotes *notes = notes_of(ssl);
    if (rec == nullptr && notes != nullptr && notes->beyond_limit)
      msg_print(0, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR,
                "Warning: the server presented more than %d certificates; the ones after the %dth were "
                "skipped.\n",
                ARG_INT, msgarg_int(VESL_CHAIN_MAX), ARG_INT, msgarg_int(VESL_CHAIN_MAX));
  }
  vesl_chain_free(&chain);
  if (ssl != nullptr) vesl_ssl_free(ssl);
  if (ctx != nullptr) vesl_ctx_free(ctx);
  kb_freeaddrinfo(list);
  return rec;
}

int vesl_collect_verify_cb(int ok, X509_STORE_CTX *store_ctx) {
  (void)ok;  // the verdict so far does not matter: the chain is only collected
  X509 *current = X509_STORE_CTX_get_current_cert(store_ctx);
  const int depth = X509_STORE_CTX_get_error_depth(store_ctx);
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *chain =
      ssl != nullptr ? static_cast<vesl_chain *>(SSL_get_ex_data(ssl, vesl_internal::app_data_index())) : nullptr;
  if (chain == nullptr || depth < 0) return 1;
  if (depth >= VESL_CHAIN_MAX) {
    if (CollectNotes *notes = notes_for(ssl)) notes->beyond_limit = true;
    return 1;
  }
  if (chain->count < depth + 1) chain->count = depth + 1;
  if (chain->certs[depth] == nullptr) {
    if (msgrec *rec = vesl_cert_new(&chain->certs[depth])) {
      DPRINTF(2, "error encountered (cert new): err=%s\n", rec->text);
      return 0;
    }
  }
  msgrec *rec = vesl_cert_set_x509(chain->certs[depth], current);
  vesl_cert_info *info = nullptr;
  if (rec == nullptr) rec = vesl_cert_info_new(chain->certs[depth], &info);
  if (rec != nullptr) {
    DPRINTF(2, "error encountered: err=%s, index = %d\n", rec->text, depth);
    if (rec->message.msgid == 167366) note_failure(ssl, depth, current);
    vesl_cert_free(chain->certs[depth]);
    chain->certs[depth] = nullptr;
    free(chain->info[depth]);
    chain->info[depth] = nullptr;
    return 0;
  }
  free(chain->info[depth]);
  chain->info[depth] = info;
  return 1;
}

void vesl_ssl_set_chain(SSL *ssl, vesl_chain *chain) { SSL_set_ex_data(ssl, vesl_internal::app_data_index(), chain); }

void vesl_ctx_set_collect_verify(SSL_CTX *ctx, int mode, void *unused) {
  (void)unused;
  SSL_CTX_set_verify(ctx, mode, vesl_collect_verify_cb);
}

int vesl_store_ctx_get_error(X509_STORE_CTX *store_ctx) { return X509_STORE_CTX_get_error(store_ctx); }

vesl_result vesl_cert_sig_alg(vesl_cert *cert, int *alg) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(alg);
  VESL_REQUIRE(cert->cert);
  switch (X509_get_signature_nid(cert->cert)) {
    case NID_sha1WithRSAEncryption:
      *alg = 1000;
      return nullptr;
    case NID_sha256WithRSAEncryption:
      *alg = 1010;
      return nullptr;
    case NID_sha512WithRSAEncryption:
      *alg = 1020;
      return nullptr;
    default:
      return msg_report(167366, msg_code(AREA_SSL, SEV_WARNING, 0),
                        "Unsupported signing algorithm used in the certificate.");
  }
}

vesl_result vesl_cert_info_new(vesl_cert *cert, vesl_cert_info **out) {
  VESL_REQUIRE(cert);
  VESL_REQUIRE(out);
  auto *info = static_cast<vesl_cert_info *>(calloc(1, sizeof(vesl_cert_info)));
  if (info == nullptr) return vesl_internal::sys_error(errno);
  unsigned length = sizeof info->fingerprint;
  msgrec *rec = vesl_cert_subject_text(cert, info->subject, sizeof info->subject);
  if (rec == nullptr) rec = vesl_cert_issuer_text(cert, info->issuer, sizeof info->issuer);
  if (rec == nullptr) rec = vesl_cert_digest(cert, "SHA1", info->fingerprint, &length);
  if (rec == nullptr) rec = vesl_cert_not_before_text(cert, info->not_before, sizeof info->not_before);
  if (rec == nullptr) rec = vesl_cert_not_after_text(cert, info->not_after, sizeof info->not_after);
  if (rec == nullptr) rec = vesl_cert_sig_alg(cert, &info->sig_alg);
  if (rec != nullptr) {
    free(info);
    return rec;
  }
  info->fingerprint_length = length;
  *out = info;
  return nullptr;
}

vesl_result vesl_chain_from_pem(const char *pem, vesl_chain *chain) {
  VESL_REQUIRE(pem);
  VESL_REQUIRE(chain);
  BIO *bio = nullptr;
  if (msgrec *rec = vesl_bio_new_mem_buf(pem, -1, &bio)) return rec;
  memset(chain, 0, sizeof *chain);
  msgrec *rec = nullptr;
  for (int slot = 0; slot < VESL_CHAIN_MAX && rec == nullptr; ++slot) {
    const std::string_view before = unread(bio);
    if ((rec = vesl_pem_read_cert_bio(bio, &chain->certs[slot])) != nullptr) {
      if (slot == 0) break;
      msgrec_release(rec);  // the end of what can be read
      rec = nullptr;
      if (holds_certificate(before))
        msg_print(0, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR,
                  "Warning: the certificate text after certificate %d cannot be read (damaged or cut "
                  "off) and was skipped.\n",
                  ARG_INT, msgarg_int(slot - 1));
      break;
    }
    if ((rec = info_at(chain->certs[slot], slot, &chain->info[slot])) != nullptr) {
      vesl_cert_free(chain->certs[slot]);
      chain->certs[slot] = nullptr;
      break;
    }
    ++chain->count;
  }
  if (rec == nullptr && chain->count == VESL_CHAIN_MAX && holds_certificate(unread(bio)))
    msg_print(0, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR,
              "Warning: a chain holds at most %d certificates; the certificates after the %dth were "
              "skipped.\n",
              ARG_INT, msgarg_int(VESL_CHAIN_MAX), ARG_INT, msgarg_int(VESL_CHAIN_MAX));
  if (rec != nullptr) vesl_chain_free(chain);
  vesl_bio_free(bio);
  return rec;
}

void vesl_chain_free(vesl_chain *chain) {
  if (chain == nullptr) return;
  for (int i = 0; i < chain->count && i < VESL_CHAIN_MAX; ++i) {
    vesl_cert_free(chain->certs[i]);
    chain->certs[i] = nullptr;
    free(chain->info[i]);
    chain->info[i] = nullptr;
  }
  chain->count = 0;
}

vesl_result vesl_verify_cert_pem(X509_STORE *store, const char *pem) {
  vesl_cert *cert = nullptr;
  if (msgrec *rec = vesl_cert_from_pem(pem, &cert)) {
    msgrec_print(rec);
    return rec;
  }
  msgrec *rec = nullptr;
  X509_STORE_CTX *ctx = X509_STORE_CTX_new();
  if (ctx == nullptr || X509_STORE_CTX_init(ctx, store, cert->cert, nullptr) != 1 || X509_verify_cert(ctx) <= 0)
    rec = vesl_openssl_error();
  X509_STORE_CTX_free(ctx);
  vesl_cert_free(cert);
  return rec;
}

namespace {

// Every certificate of the text, trusted by the store. The roots are read
// from memory: no file is written for them.
vesl_result load_roots(X509_STORE *store, const char *text, size_t length) {
  BIO *bio = BIO_new_mem_buf(text, static_cast<int>(length));
  if (bio == nullptr) return vesl_openssl_error();
  int loaded = 0;
  while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++loaded;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (loaded == 0)
    return msg_report(0, sys_code(SEV_DEFAULT, EINVAL), "Error loading the chain's root certificates.\n");
  return nullptr;
}

}  // namespace

vesl_result vesl_verify_chain_pem(const char *pem) {
  VESL_REQUIRE(pem);
  static constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
  const char *last = nullptr;
  if (pem[0] != '\0') {
    for (const char *at = strstr(pem + 1, kBegin); at != nullptr; at = strstr(at + 1, kBegin)) last = at;
  }
  if (last == nullptr) return msg_report(0, sys_code(SEV_DEFAULT, EINVAL), "Certificate chain is incomplete.");
  X509_STORE *store = X509_STORE_new();
  if (store == nullptr) return vesl_openssl_error();
  msgrec *rec = load_roots(store, pem, static_cast<size_t>(last - pem));
  if (rec == nullptr && X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) == nullptr) rec = vesl_openssl_error();
  if (rec == nullptr && (rec = vesl_verify_cert_pem(store, last)) != nullptr)
    msg_print(0, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Unable to verify the chain.\n");
  X509_STORE_free(store);
  return rec;
}
