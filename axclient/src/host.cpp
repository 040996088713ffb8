// The hosts a context may name: a DNS name or an IP literal, nothing that
// would change a request URL's authority, port or path.
#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "axcontext.h"

namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool is_ip_literal(const char *host, int family) {
  unsigned char addr[sizeof(struct in6_addr)];
  return inet_pton(family, host, addr) == 1;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;  // empty label
      label = 0;
    } else if (!is_name_char(c) || ++label > kMaxLabel) {
      return false;
    }
  }
  return label > 0;
}

}  // namespace

extern "C" int axHostIsValid(const char *host) {
  if (!host) return 0;
  return is_dns_name(host) || is_ip_literal(host, AF_INET) || is_ip_literal(host, AF_INET6);
}
