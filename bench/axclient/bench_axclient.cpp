// The reply envelope binding on large list replies against a bare json_loads
// of the same text; performCurl receiving 20 MB over loopback against the
// curl command; and warm version calls on one context against plain libcurl
// reusing one easy handle, both over HTTPS to the same local service.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "axclient.h"
#include "ratio.h"

namespace {

// Builds an envelope whose user_list holds n entries that differ only in their index. The comma
// goes in front of every entry but the first, so n = 0 still gives valid JSON with an empty array.
std::string principal_list(int n) {
  std::string s = R"({"status":"OK","data":{"user_list":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"user_name":"user)" + std::to_string(i) + R"(","domain":"local","email":"u)" + std::to_string(i) +
         R"(@example.com","enabled":true,"groups":[1,2,3],"id":)" + std::to_string(i) + "}";
  }
  return s + "]}}";
}

// The size is tested before each entry is added, so the text ends at or just past the requested
// size, by less than one entry plus the closing brackets. The entry count follows from the size
// instead of being passed in.
std::string info_list(size_t bytes) {
  std::string s = R"({"status":"OK","data":{"server_info_list":[)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += R"({"server_info_name":"name )" + std::to_string(i) + R"(","value":")" + std::string(80, 'v') + "\"}";
  }
  return s + "]}}";
}

// Built on the first call and kept until exit, so the envelope and json_loads benchmarks parse the
// very same text. The call is evaluated as an argument, before the measuring loop starts, so
// building the text is not timed.
const std::string &principals() {
  static const std::string s = principal_list(100000);
  return s;
}
const std::string &infos() {
  static const std::string s = info_list(10 << 20);
  return s;
}

// Heap in use (glibc arena statistics): for the binding, what the structures
// keep after the call; for json_loads, the parsed tree.
size_t heap_in_use() { return mallinfo2().uordblks; }

void BindEnvelope(benchmark::State &state, const std::string &text) {
  size_t peak = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    server_response *r = nullptr;
    char err[100];
    if (server_response_from_string(&r, text.c_str(), err, sizeof err) != 0) state.SkipWithError(err);
    // Has to be read while r is still held: after server_response_free the memory to be counted is
    // gone. The largest value over all iterations is reported.
    peak = std::max(peak, heap_in_use() - before);
    server_response_free(r);
  }
  state.counters["kept_MB"] = static_cast<double>(peak) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BareJsonLoads(benchmark::State &state, const std::string &text) {
  size_t peak = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    // The flag makes jansson refuse an object with a repeated key, so the baseline's time includes
    // that check.
    json_t *j = json_loads(text.c_str(), JSON_REJECT_DUPLICATES, nullptr);
    peak = std::max(peak, heap_in_use() - before);
    json_decref(j);
  }
  state.counters["heap_MB"] = static_cast<double>(peak) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Envelope_Principals100k(benchmark::State &s) { BindEnvelope(s, principals()); }
void BM_JsonLoads_Principals100k(benchmark::State &s) { BareJsonLoads(s, principals()); }
void BM_Envelope_Info10MB(benchmark::State &s) { BindEnvelope(s, infos()); }
void BM_JsonLoads_Info10MB(benchmark::State &s) { BareJsonLoads(s, infos()); }
BENCHMARK(BM_Envelope_Principals100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoads_Principals100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Envelope_Info10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoads_Info10MB)->Unit(benchmark::kMillisecond);

// A plain-HTTP python server on loopback that answers every GET with 20 MB.
struct BulkServer {
  // Stays -1 when pipe or fork fails, which tells the destructor that there is no child to stop.
  int pid = -1;
  int port = 0;
  BulkServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child's standard output becomes the pipe, which is how the port printed by the script
      // reaches the parent.
      dup2(fds[1], 1);
      close(fds[0]);
      // Binding to port 0 lets the kernel pick a free port. The script prints it only once the
      // socket is listening, so whoever has read the number can connect. The flush matters because
      // Python buffers output to a pipe, and serve_forever would leave the line unsent.
      execlp("python3", "python3", "-c",
             "import http.server,sys\n"
             "body=b'x'*(20<<20)\n"
             "class H(http.server.BaseHTTPRequestHandler):\n"
             "  protocol_version='HTTP/1.1'\n"
             "  def log_message(self,*a): pass\n"
             "  def do_GET(self):\n"
             "    self.send_response(200); self.send_header('Content-Length',str(len(body))); self.end_headers(); "
             "self.wfile.write(body)\n"
             "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H)\n"
             "print(s.server_address[1],flush=True)\n"
             "s.serve_forever()\n",
             static_cast<char *>(nullptr));
      // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers inherited
      // from the parent, which must not run or be flushed twice.
      _exit(127);
    }
    // With the parent's write end closed, a child that dies before printing gives end of file and
    // port 0; otherwise fscanf would wait forever.
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    if (fscanf(f, "%d", &port) != 1) port = 0;
    fclose(f);
  }
  ~BulkServer() {
    // kill with -1 would signal every process it may reach, so only a real child's pid gets
    // through.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

BulkServer &bulk() {
  static BulkServer s;
  return s;
}

// The context is set up once outside the loop; each iteration passes in a null handle and releases
// it along with the reply. The error text is read before axFreeErrInfo releases e.
void BM_PerformCurl_20MB(benchmark::State &state) {
  axInitLibrary(1, 0);
  axSecContext ctx = nullptr;
  axCreateSecContext("127.0.0.1", bulk().port, nullptr, &ctx);
  std::string url = "http://127.0.0.1:" + std::to_string(bulk().port) + "/bulk";
  for (auto _ : state) {
    CURL *h = nullptr;
    char *reply = nullptr;
    axErrInfo e = performCurl(ctx, nullptr, &h, url.c_str(), AX_HTTP_GET, nullptr, &reply);
    if (e) state.SkipWithError(axGetErrInfoMessage(e));
    axFreeErrInfo(e);
    free(reply);
    axReleaseRequest(h, nullptr);
  }
  axFreeSecContext(ctx);
  state.SetBytesProcessed(state.iterations() * (20 << 20));
}

// Each iteration also pays for starting a shell and the curl process, and for a new connection.
void BM_CurlCommand_20MB(benchmark::State &state) {
  std::string cmd = "curl -s -o /dev/null http://127.0.0.1:" + std::to_string(bulk().port) + "/bulk";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * (20 << 20));
}
// Real time is used because the transfer is spent largely waiting on other processes, whose CPU
// time this thread's clock does not count.
BENCHMARK(BM_PerformCurl_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommand_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A local HTTPS service (python, keep-alive) with a certificate for
// 127.0.0.1 from a CA made here, answering every GET with a version list.
struct VersionService {
  std::string dir, ca;
  int pid = -1;
  int port = 0;
  VersionService() {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/axbench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    ca = dir + "/ca.crt";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "cd " + dir + " && openssl req -x509" + ec +
        "-keyout ca.key -out ca.crt -days 2 -subj '/CN=Bench CA' -addext basicConstraints=critical,CA:TRUE "
        ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > s.ext && openssl req" +
        ec +
        "-keyout s.key -out s.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && openssl x509 -req -in s.csr -CA ca.crt "
        "-CAkey ca.key -CAcreateserial -days 2 -out s.crt -extfile s.ext >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      const std::string cert = dir + "/s.crt", key = dir + "/s.key";
      // With -c, Python puts "-c" in sys.argv[0], so the certificate and key arrive as argv[1] and
      // argv[2].
      execlp("python3", "python3", "-c",
             "import http.server,ssl,sys\n"
             "body=b'{\"status\":\"OK\",\"data\":{\"version_list\":[{\"version\":\"1\",\"uri\":[]}]}}'\n"
             "class H(http.server.BaseHTTPRequestHandler):\n"
             "  protocol_version='HTTP/1.1'\n"
             "  def log_message(self,*a): pass\n"
             "  def do_GET(self):\n"
             "    self.send_response(200); self.send_header('Content-Type','application/json')\n"
             "    self.send_header('Content-Length',str(len(body))); self.end_headers(); self.wfile.write(body)\n"
             "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H)\n"
             "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1],sys.argv[2])\n"
             "s.socket=c.wrap_socket(s.socket,server_side=True)\n"
             "print(s.server_address[1],flush=True)\n"
             "s.serve_forever()\n",
             cert.c_str(), key.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    if (fscanf(f, "%d", &port) != 1) port = 0;
    fclose(f);
  }
  ~VersionService() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    // Also runs when certificate making failed and no server was started; dir is empty only if
    // mkdtemp failed.
    if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
  }
};

VersionService &service() {
  static VersionService s;
  return s;
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// n warm version calls on one context (its connection made by a call before
// the clock starts).
double VersionCalls(std::uint64_t n) {
  // Initialized on the first call and shared by all later batches. It also starts the service, so
  // that cost falls before the clock.
  static axSecContext ctx = [] {
    axFreeErrInfo(axInitLibrary(1, 1));
    axSecContext c = nullptr;
    axFreeErrInfo(axCreateSecContext("127.0.0.1", service().port, service().ca.c_str(), &c));
    return c;
  }();
  // A failed call is reported on standard error but its time still counts. v and count start
  // empty, so the list release has defined values even if the call sets neither.
  auto one = [] {
    axVersion *v = nullptr;
    axSize count = 0;
    axErrInfo e = axGetSupportedVersions(ctx, &v, &count);
    if (e) fprintf(stderr, "version call: %s\n", axGetErrInfoMessage(e));
    axFreeErrInfo(e);
    axFreeVersionList(v, count);
  };
  one();
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) one();
  return seconds_since(start);
}

// Returning the full byte count tells libcurl the data was taken; any other value aborts the
// transfer. Without a callback the body would go to standard output.
size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

// n GETs of the same URL through one reused easy handle, verifying as the
// library does, the connection made before the clock starts.
double PlainCurlReused(std::uint64_t n) {
  // The easy handle keeps its connection open between transfers, so keeping it static spares later
  // GETs the TCP and TLS handshakes.
  static CURL *h = [] {
    axFreeErrInfo(axInitLibrary(1, 1));
    CURL *c = curl_easy_init();
    static const std::string url =
        "https://127.0.0.1:" + std::to_string(service().port) + "/auth-server/api/pub/version";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, service().ca.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host in the URL, here the address 127.0.0.1.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    return c;
  }();
  curl_easy_perform(h);
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i)
    if (curl_easy_perform(h) != CURLE_OK) fprintf(stderr, "plain libcurl GET failed\n");
  return seconds_since(start);
}

// The initializer runs before main, so the pair is handed over without any call from there. The
// ratio is the first function's time over the second's: 300 ms against 200 ms gives 1.5, within
// the goal.
const int kVersionPair =
    benchratio::pair({"warm version call / reused libcurl handle", "<= 2.0", VersionCalls, PlainCurlReused});

}  // namespace
