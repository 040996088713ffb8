// Fuzzes the numeric address texts: kb_sockaddr_pton and, for what it
// accepts, kb_sockaddr_ntop, whose text must parse back (to the same
// address, link-local ones aside); plus the text tests built on them. Only numeric lookups are
// made, so the resolver never asks DNS.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbhostcache.h"
#include "kbaddrtext.h"
#include "kbresolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static unsigned runs = 0;
  // Failed texts are cached as negative answers: keep the caches small.
  if (++runs % 4096 == 0) kb_inet_cache_clear();

  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // up to its first NUL

  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  auto *sa = reinterpret_cast<sockaddr *>(&ss);
  const int rc = kb_sockaddr_pton(text.c_str(), sa);
  if (kb_is_addr_text(text.c_str()) != (rc == 0)) abort();
  if (rc == 0) {
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) abort();
    char buf[INET6_ADDRSTRLEN];
    if (kb_sockaddr_ntop(sa, buf, sizeof buf) == nullptr) abort();
    if (strlen(buf) >= sizeof buf) abort();
    sockaddr_storage back;
    memset(&back, 0, sizeof back);
    if (kb_sockaddr_pton(buf, reinterpret_cast<sockaddr *>(&back)) != 0) abort();
    // Link-local texts keep only the last four groups, so they need not
    // round-trip.
    const bool link_local =
        sa->sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr);
    if (!link_local && kb_sockaddr_cmp(sa, reinterpret_cast<sockaddr *>(&back)) != 0) abort();
    char small[5];
    kb_sockaddr_ntop(sa, small, sizeof small);  // a short buffer must be safe
  }
  kb_is_ipv6_text(text.c_str(), 0);
  const int plen = kb_ipv6_prefix_len(text.c_str());
  if (plen < 0 || static_cast<size_t>(plen) > text.size()) abort();
  if (plen > 0 && !kb_is_ipv6_text(text.substr(0, static_cast<size_t>(plen)).c_str(), 0)) abort();
  return 0;
}
