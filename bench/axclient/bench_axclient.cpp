// The reply envelope binding on large list replies against a bare json_loads
// of the same text, and performCurl receiving 20 MB over loopback against the
// curl command.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "axclient.h"

namespace {

std::string principal_list(int n) {
  std::string s = R"({"status":"OK","data":{"user_list":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"user_name":"user)" + std::to_string(i) + R"(","domain":"local","email":"u)" + std::to_string(i) +
         R"(@example.com","enabled":true,"groups":[1,2,3],"id":)" + std::to_string(i) + "}";
  }
  return s + "]}}";
}

std::string info_list(size_t bytes) {
  std::string s = R"({"status":"OK","data":{"server_info_list":[)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += R"({"server_info_name":"name )" + std::to_string(i) + R"(","value":")" + std::string(80, 'v') + "\"}";
  }
  return s + "]}}";
}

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
  int pid = -1;
  int port = 0;
  BulkServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execlp("python3", "python3", "-c",
             "import http.server,sys\n"
             "body=b'x'*(20<<20)\n"
             "class H(http.server.BaseHTTPRequestHandler):\n"
             "  protocol_version='HTTP/1.1'\n"
             "  def log_message(self,*a): pass\n"
             "  def do_GET(self):\n"
             "    self.send_response(200); self.send_header('Content-Length',str(len(body))); self.end_headers(); self.wfile.write(body)\n"
             "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H)\n"
             "print(s.server_address[1],flush=True)\n"
             "s.serve_forever()\n",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    if (fscanf(f, "%d", &port) != 1) port = 0;
    fclose(f);
  }
  ~BulkServer() {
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

void BM_CurlCommand_20MB(benchmark::State &state) {
  std::string cmd = "curl -s -o /dev/null http://127.0.0.1:" + std::to_string(bulk().port) + "/bulk";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * (20 << 20));
}
BENCHMARK(BM_PerformCurl_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommand_20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
