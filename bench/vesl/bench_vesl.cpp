// The TLS layer's hot paths beside what a user would otherwise run:
// - the database setup tool's key and certificate against `openssl req -x509`,
// - the chain parser on a 20-certificate bundle against a plain PEM read loop,
// - digest throughput against `openssl dgst` and a direct EVP call,
// - a whole `qdxssltrust -q` fetch against `openssl s_client -showcerts` on
//   the same local `openssl s_server`.
// Each comparison is also a paired ratio (both sides in the same repetition).
// Files live in a temporary directory made at start and removed at exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ratio.h"
#include "vesl.h"

namespace {

// Times library calls in process and command-line tools through the shell, once as ordinary
// benchmarks and once as paired ratios. Both kinds share the directory, certificate bundle and
// data buffer that setup makes on its first call, and the fetches also share one local server
// started on first use. The ordinary benchmarks are registered by macros; the pairs are registered
// by the constants at the end, which wrap plain one-item functions in after_setup so that fixtures
// are built before the clock starts. At exit the server is stopped before the directory is
// removed.
std::string g_dir;
std::string g_bundle;  // 20 PEM certificates
std::string g_data;    // 1 MiB for the digests

int sh(const std::string &command) { return system(command.c_str()); }

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void setup() {
  // A non-empty g_dir marks the fixtures as made, so callers can ask for them freely and later
  // calls return at once.
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/vesl_bench.XXXXXX";
  g_dir = mkdtemp(tmpl);
  vesl_init();
  std::string bundle;
  for (int i = 0; i < 20; ++i) {
    const std::string n = g_dir + "/b" + std::to_string(i);
    // The exit status is not looked at here. A certificate that was not written adds nothing to
    // the bundle, and the chain benchmarks then notice a count other than 20.
    sh("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=bundle-" + std::to_string(i) +
       " -keyout " + n + ".key -out " + n + ".pem 2>/dev/null");
    bundle += read_file(n + ".pem");
  }
  g_bundle = bundle;
  g_data.assign(1 << 20, '\0');
  // 131 is odd, so the low byte takes all 256 values before the pattern repeats; the buffer is the
  // same on each run.
  for (size_t i = 0; i < g_data.size(); ++i) g_data[i] = static_cast<char>(i * 131 + 7);
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // command reads it.
  std::ofstream(g_dir + "/data") << g_data;
  // Exit handlers run in reverse order of registration. The local server's destructor is
  // registered after this one, because its constructor calls setup, so the server stops before its
  // files go; g_dir was constructed earlier and is still alive here.
  std::atexit([] { sh("rm -rf " + g_dir); });
}

void BM_CreateKeyCert_vesl(benchmark::State &state) {
  setup();
  for (auto _ : state) {
    char *key = nullptr, *cert = nullptr;
    // A non-null result means failure. Both pointers start as null, so the free calls are harmless
    // if nothing was stored.
    if (vesl_create_key_cert("pemodb", &key, &cert, 2048, 1020) != nullptr) state.SkipWithError("failed");
    free(key);
    free(cert);
  }
}
BENCHMARK(BM_CreateKeyCert_vesl)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CreateKeyCert_opensslReq(benchmark::State &state) {
  setup();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -sha512 -nodes -subj /CN=pemodb -keyout " + g_dir +
                          "/k.pem -out " + g_dir + "/c.pem 2>/dev/null";
  for (auto _ : state) {
    if (sh(cmd) != 0) state.SkipWithError("openssl failed");
  }
}
// The work happens in child processes, whose CPU time is not counted as this process's own, so
// wall time is what is reported.
BENCHMARK(BM_CreateKeyCert_opensslReq)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_ChainFromPem_vesl(benchmark::State &state) {
  setup();
  for (auto _ : state) {
    vesl_chain chain;
    if (vesl_chain_from_pem(g_bundle.c_str(), &chain) != nullptr || chain.count != 20)
      state.SkipWithError("parse failed");
    vesl_chain_free(&chain);
  }
  // Counts certificates, not bundles: 20 per iteration, as in the read loop, so the two item rates
  // compare directly.
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_ChainFromPem_vesl)->Unit(benchmark::kMicrosecond);

// The plain read loop: certificates only, no information records.
void BM_ChainFromPem_pemReadLoop(benchmark::State &state) {
  setup();
  for (auto _ : state) {
    // Length -1 makes OpenSSL take the length from the terminating zero. The BIO reads g_bundle in
    // place, so the string must stay unchanged until BIO_free.
    BIO *bio = BIO_new_mem_buf(g_bundle.c_str(), -1);
    int n = 0;
    while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      ++n;
      X509_free(x);
    }
    BIO_free(bio);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_ChainFromPem_pemReadLoop)->Unit(benchmark::kMicrosecond);

void BM_Digest_vesl(benchmark::State &state, const char *name) {
  setup();
  // 64 bytes is exactly the size of a SHA-512 digest, the longest one requested here.
  unsigned char out[64];
  unsigned length = 0;
  for (auto _ : state) {
    vesl_digest_data(g_data.data(), static_cast<int>(g_data.size()), name, out, &length);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_data.size()));
}
BENCHMARK_CAPTURE(BM_Digest_vesl, sha256, "SHA256");
BENCHMARK_CAPTURE(BM_Digest_vesl, sha512, "SHA512");

void BM_Digest_evpDigest(benchmark::State &state) {
  setup();
  unsigned char out[64];
  unsigned length = 0;
  for (auto _ : state) {
    EVP_Digest(g_data.data(), g_data.size(), out, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_data.size()));
}
BENCHMARK(BM_Digest_evpDigest);

void BM_Digest_opensslDgst(benchmark::State &state) {
  setup();
  // Each iteration pays for a shell, a process start and reading the file, as well as for the
  // hashing.
  const std::string cmd = "openssl dgst -sha256 " + g_dir + "/data >/dev/null";
  for (auto _ : state) sh(cmd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_data.size()));
}
BENCHMARK(BM_Digest_opensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

// A local `openssl s_server` with a three-certificate chain.
class LocalServer {
 public:
  // Makes a self-signed root and a leaf signed by it, then starts the server with both. Returns
  // once a client connects, or after 100 failed tries with 50 ms pauses, so a server that never
  // comes up shows only as failing fetches.
  LocalServer() {
    setup();
    const std::string d = g_dir + "/";
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench-root -keyout " + d + "root.key -out " + d +
       "root.pem -addext basicConstraints=critical,CA:TRUE 2>/dev/null");
    sh("openssl req -new -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "leaf.key -out " + d +
       "leaf.csr 2>/dev/null");
    sh("openssl x509 -req -in " + d + "leaf.csr -CA " + d + "root.pem -CAkey " + d +
       "root.key -CAcreateserial -days 30 -out " + d + "leaf.pem 2>/dev/null");
    sh("cat " + d + "leaf.pem " + d + "root.pem > " + d + "chain.pem");
    port_ = free_port();
    pid_ = fork();
    if (pid_ == 0) {
      // Keeps the server's output from mixing with the benchmark report.
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", ("127.0.0.1:" + std::to_string(port_)).c_str(),
             "-cert", (d + "leaf.pem").c_str(), "-key", (d + "leaf.key").c_str(), "-cert_chain",
             (d + "root.pem").c_str(), "-naccept", "1000000", static_cast<char *>(nullptr));
      // Reached only if execlp failed. _exit skips the exit handlers the child inherited, one of
      // which would delete the parent's temporary directory.
      _exit(127);
    }
    // Wait until it accepts.
    for (int i = 0; i < 100 && sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                                  " </dev/null >/dev/null 2>&1") != 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~LocalServer() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  // Binds with port 0, so the kernel picks an unused loopback port, reads the choice back with
  // getsockname, and releases it for the server.
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  int port_ = 0;
  pid_t pid_ = -1;
};

LocalServer &server() {
  static LocalServer s;
  return s;
}

std::string tool_path() {
  char self[4096];
  // readlink adds no terminator, hence the byte held back. A binary at /build/vesl/bench gives
  // /build/vesl/../ssltrust/qdxssltrust; on failure the empty path fails the access check in
  // BM_Fetch_qdxssltrust.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../ssltrust/qdxssltrust";
}

void BM_Fetch_qdxssltrust(benchmark::State &state) {
  const std::string tool = tool_path();
  if (access(tool.c_str(), X_OK) != 0) {
    state.SkipWithError("qdxssltrust not built");
    return;
  }
  const std::string cmd = tool + " -q -c " + g_dir +
                          "/fetched.pem -u https://127.0.0.1:" + std::to_string(server().port()) + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (sh(cmd) != 0) state.SkipWithError("fetch failed");
  }
}
BENCHMARK(BM_Fetch_qdxssltrust)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_Fetch_opensslSClient(benchmark::State &state) {
  const std::string cmd = "openssl s_client -showcerts -connect 127.0.0.1:" + std::to_string(server().port()) +
                          " </dev/null >/dev/null 2>&1";
  for (auto _ : state) {
    if (sh(cmd) != 0) state.SkipWithError("s_client failed");
  }
}
BENCHMARK(BM_Fetch_opensslSClient)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// ---- Paired ratios ----------------------------------------------------------

void create_key_cert_vesl() {
  char *key = nullptr, *cert = nullptr;
  if (msgrec *rec = vesl_create_key_cert("pemodb", &key, &cert, 2048, 1020)) std::fprintf(stderr, "%s\n", rec->text);
  free(key);
  free(cert);
}

void create_key_cert_openssl() {
  sh("openssl req -x509 -newkey rsa:2048 -sha512 -nodes -subj /CN=pemodb -keyout " + g_dir + "/k.pem -out " + g_dir +
     "/c.pem 2>/dev/null");
}

void chain_from_pem_vesl() {
  vesl_chain chain;
  // Stops the whole run, since a ratio over a failed or partial parse would compare different
  // work.
  if (vesl_chain_from_pem(g_bundle.c_str(), &chain) != nullptr || chain.count != 20) std::abort();
  vesl_chain_free(&chain);
}

void chain_from_pem_read_loop() {
  BIO *bio = BIO_new_mem_buf(g_bundle.c_str(), -1);
  int n = 0;
  while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  BIO_free(bio);
  benchmark::DoNotOptimize(n);
}

void sha256_vesl() {
  unsigned char out[64];
  unsigned length = 0;
  vesl_digest_data(g_data.data(), static_cast<int>(g_data.size()), "SHA256", out, &length);
  benchmark::DoNotOptimize(out);
}

void sha256_evp() {
  unsigned char out[64];
  unsigned length = 0;
  EVP_Digest(g_data.data(), g_data.size(), out, &length, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(out);
}

void fetch_qdxssltrust() {
  // Built on the first call only. It needs g_dir and the running server, which after_setup has
  // already provided by then.
  static const std::string cmd = tool_path() + " -q -c " + g_dir +
                                 "/fetched.pem -u https://127.0.0.1:" + std::to_string(server().port()) +
                                 " >/dev/null 2>&1";
  if (sh(cmd) != 0) std::fprintf(stderr, "fetch failed\n");
}

void fetch_s_client() {
  static const std::string cmd = "openssl s_client -showcerts -connect 127.0.0.1:" + std::to_string(server().port()) +
                                 " </dev/null >/dev/null 2>&1";
  if (sh(cmd) != 0) std::fprintf(stderr, "s_client failed\n");
}

// A side that does `one` n times, timed after the shared set-up (the
// temporary files and, for the fetches, the local server) is in place.
benchratio::Batch after_setup(void (*one)(), bool needs_server = false) {
  // The fixtures are made when a batch runs, not at registration, which happens before main; pairs
  // that are filtered out therefore create nothing. Later batches find everything in place.
  return [one, needs_server](std::uint64_t n) {
    setup();
    if (needs_server) server();
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < n; ++i) one();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
}

// The constants exist for the side effect of their initialisers, which run from top to bottom and
// so set the order of the table rows. RSA key generation searches for random primes and varies
// widely in time, so a batch of at least one second averages over several keys.
const int pair_key_cert =
    benchratio::pair({"vesl_create_key_cert / openssl req -x509", "<= 1.0", after_setup(create_key_cert_vesl),
                      after_setup(create_key_cert_openssl), false, 1.0});
const int pair_chain = benchratio::pair({"vesl_chain_from_pem / PEM read loop (20 certs)", "<= 2.0",
                                         after_setup(chain_from_pem_vesl), after_setup(chain_from_pem_read_loop)});
const int pair_sha256 = benchratio::pair(
    {"vesl_digest_data SHA-256 / EVP_Digest (1 MiB)", "<= 1.05", after_setup(sha256_vesl), after_setup(sha256_evp)});
// For a fetch of 80 ms, calibration goes from 1 item to 2 * 0.3 / 0.08 + 1, cut to 8 items, or
// about 0.64 s per batch.
const int pair_fetch =
    benchratio::pair({"qdxssltrust -q fetch / openssl s_client -showcerts", "<= 1.5",
                      after_setup(fetch_qdxssltrust, true), after_setup(fetch_s_client, true), false, 0.3});

}  // namespace
