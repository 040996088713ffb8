// Fuzzes the DNS simulation file reader: the input is the file's contents.
// Every loaded line must have a known kind and non-empty subject and result
// without white space, at most 100 lines are kept, and the rules answer
// lookups without touching the resolver.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbresolver.h"

namespace {

bool has_space(const char *s) {
  for (; *s; ++s)
    if (isspace(static_cast<unsigned char>(*s))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A private directory per input, removed again, so nothing is left behind
  // however the fuzzer ends.
  char dir[] = "/tmp/fuzz_rdlr.XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  const std::string path = std::string(dir) + "/rdlr";
  FILE *fp = fopen(path.c_str(), "wx");
  if (fp == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, fp) != size) abort();
  fclose(fp);

  kb_resolver_internal::rdlr_load_path(path.c_str());
  unlink(path.c_str());
  rmdir(dir);
  const int n = kb_inet_rdlr_count();
  if (n < 0 || n > KB_RDLR_MAX_LINES) abort();
  const kb_rdlr_line *lines = kb_inet_rdlr_lines();
  for (int i = 0; i < n; ++i) {
    const kb_rdlr_line &l = lines[i];
    if (strcmp(l.kind, "dnslu") != 0 && strcmp(l.kind, "rdnslu") != 0) abort();
    if (l.subject[0] == '\0' || l.result[0] == '\0' || has_space(l.subject) || has_space(l.result)) abort();

    int code = 0, matched = 0;
    kb_inet_getaddrinfo_rdlr(l.subject, &code, &matched);
    if (matched && code != EAI_FAIL) abort();
    char host[8], serv[4];
    code = 0;
    kb_inet_getnameinfo_rdlr(l.subject, host, sizeof host, serv, sizeof serv, NI_NAMEREQD, &code, &matched);
    if (matched && code == 0 && strlen(host) >= sizeof host) abort();
  }
  kb_resolver_internal::rdlr_reset();
  return 0;
}
