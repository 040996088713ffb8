// Host-name and address-text operations: numeric texts to socket addresses
// and back, canonical names, first addresses, aliases and the small text
// tests. Everything except kb_gethostaliases goes through the level-I cached
// calls, so the reverse-DNS policy and the caches apply.
#include "kbaddrtext.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kbhostcache.h"
#include "kbprint.h"
#include "kbresolver.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtsd.h"

namespace {

// Answers host questions by turning texts into address lists and copying out the part asked for.
// Name questions pass through resolve(), whose AddrinfoPtr frees the list on every way out, except
// in kb_host_lookup, which releases it to its caller. Numeric texts pass through kb_sockaddr_pton,
// on which kb_is_addr_text and kb_is_ipv6_text rest, and kb_ipv6_prefix_len tries ever shorter
// texts against the latter.
constexpr size_t kNameSize = 256;
constexpr size_t kAliasBufMax = size_t{1} << 24;  // gives up past 16 MiB

void errno_from_status() { errno = kb_status_to_errno(kb_get_error()); }

struct AddrinfoFree {
  void operator()(addrinfo *ai) const { kb_freeaddrinfo(ai); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

// Resolves host with the standard hints; NULL on failure (status recorded).
AddrinfoPtr resolve(const char *host) {
  addrinfo hints = kb_canonical_hints();
  addrinfo *res = nullptr;
  if (kb_getaddrinfo(host, nullptr, &hints, &res) != 0) return AddrinfoPtr(nullptr);
  return AddrinfoPtr(res);
}

// 6to4 addresses lie in 2002::/16, so 2002:c000:204::1 matches by its first bytes 0x20 and 0x02.
// The family test must precede the cast, as an IPv4 address has another layout.
bool is_6to4(const addrinfo *ai) {
  if (ai->ai_addr == nullptr || ai->ai_addr->sa_family != AF_INET6) return false;
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
  return in6->sin6_addr.s6_addr[0] == 0x20 && in6->sin6_addr.s6_addr[1] == 0x02;
}

const char *const kLoopbackNames[] = {
    "localhost",     "localhost6",   "loopback", "localhost.localdomain", "localhost6.localdomain6",
    "ip6-localhost", "ip6-loopback",
};

}  // namespace

int kb_sockaddr_pton(const char *text, struct sockaddr *out) {
  const int saved = errno;
  if (text == nullptr || out == nullptr) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  const int family = kb_addr_text_family(text);
  if (family == 0) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Keeps the call from looking the text up as a name.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = family;
  addrinfo *res = nullptr;
  const int rc = kb_getaddrinfo(text, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr || res->ai_addr == nullptr) {
    if (rc != 0) kb_set_error(rc, KB_ERR_EAI);
    kb_freeaddrinfo(res);
    errno_from_status();
    return -1;
  }
  // The caller's buffer has room for an IPv6 address, not more.
  size_t len = res->ai_addrlen;
  if (len > sizeof(sockaddr_in6)) len = sizeof(sockaddr_in6);
  memcpy(out, res->ai_addr, len);
  kb_freeaddrinfo(res);
  errno = saved;
  return 0;
}

char *kb_sockaddr_ntop(const struct sockaddr *sa, char *buf, size_t size) {
  const int saved = errno;
  if (sa == nullptr || buf == nullptr || size == 0) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return nullptr;
  }
  // Stays in place for a family other than IPv4 and IPv6, so such an address fails below without a
  // call.
  int rc = EAI_FAMILY;
  if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)
    rc = kb_getnameinfo(sa, kb_sockaddr_len(sa), buf, size, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    kb_set_error(rc, KB_ERR_EAI);
    errno_from_status();
    return nullptr;
  }
  errno = saved;
  if (strncasecmp(buf, "::ffff:", 7) == 0 && strchr(buf, '.') != nullptr) memmove(buf, buf + 7, strlen(buf + 7) + 1);
  return buf;
}

char *kb_host_first_addr(const char *host, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return nullptr;
  buf[0] = '\0';
  AddrinfoPtr list = resolve(host);
  if (!list) {
    errno_from_status();
    kb_strlcpy(buf, host, size);
    return nullptr;
  }
  // The first address that is not 6to4 decides, even if its conversion fails. With none left the
  // result is buf holding an empty text, while a failed lookup returns NULL with the host name in
  // buf.
  for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || is_6to4(ai)) continue;
    if (kb_sockaddr_ntop(ai->ai_addr, buf, size) == nullptr) buf[0] = '\0';
    break;
  }
  return buf;
}

addrinfo *kb_host_lookup(const char *host) { return resolve(host).release(); }

// Unlike kb_host_canonical_name, this reports a failed lookup and leaves buf untouched then.
int kb_host_resolve_canonical(const char *host, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  AddrinfoPtr list = resolve(host);
  if (!list) return -1;
  kb_strlcpy(buf, list->ai_canonname ? list->ai_canonname : host, size);
  return 0;
}

char *kb_host_canonical_name(const char *host, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  AddrinfoPtr list = resolve(host);
  if (list && list->ai_canonname != nullptr)
    kb_strlcpy(buf, list->ai_canonname, size);
  else if (host != nullptr)
    kb_strlcpy(buf, host, size);
  else
    buf[0] = '\0';
  return buf;
}

int kb_host_is_resolvable(const char *host) {
  if (host == nullptr) return 0;
  if (resolve(host)) return 1;
  // Not resolvable is an answer here, not an error, so the status left by the lookup is cleared.
  kb_set_error(0, KB_ERR_ERRNO);
  return 0;
}

// Tells only equal (0) from not equal (-1), so it cannot serve for sorting. Two NULLs are equal.
int kb_host_cmp(const char *a, const char *b) {
  if (a == b) return 0;
  if (a == nullptr || b == nullptr) return -1;
  // Equal texts need no lookup and match even when the name does not resolve.
  if (kb_strcasecmp(a, b) == 0) return 0;
  AddrinfoPtr la = resolve(a);
  if (!la) return -1;
  AddrinfoPtr lb = resolve(b);
  if (!lb) return -1;
  if (la->ai_canonname == nullptr || lb->ai_canonname == nullptr) return -1;
  return kb_strcasecmp(la->ai_canonname, lb->ai_canonname) == 0 ? 0 : -1;
}

int kb_gethostaliases(const char *name, char ***out) {
  if (out == nullptr) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  *out = nullptr;
  if (name == nullptr) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  hostent entry;
  hostent *found = nullptr;
  int herr = 0;
  size_t size = 2048;
  std::unique_ptr<char, decltype(&free)> work(nullptr, &free);
  for (;;) {
    work.reset(static_cast<char *>(malloc(size)));
    if (!work) return -1;
    const int rc = gethostbyname_r(name, &entry, work.get(), size, &found, &herr);
    if (rc != ERANGE) break;
    // The size doubles from 2048, so the thirteenth doubling gives exactly 16 MiB; that size is
    // still tried before giving up.
    if (size >= kAliasBufMax) return -1;
    size *= 2;
  }
  if (found == nullptr) {
    kb_set_error(EAI_NONAME, KB_ERR_EAI);
    return -1;
  }
  size_t count = 0;
  if (found->h_aliases != nullptr)
    while (found->h_aliases[count] != nullptr) ++count;
  char **array = strarray_alloc(count, kNameSize);
  if (array == nullptr) return -1;
  // The aliases point into the work buffer, which is freed on return, so they must be copied.
  for (size_t i = 0; i < count; ++i) kb_strlcpy(array[i], found->h_aliases[i], kNameSize);
  *out = array;
  return static_cast<int>(count);
}

int kb_getnameinfo_fallback(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                            size_t servlen, int flags, kb_name_fn name_fn, int strict) {
  if (kb_rdns_state_get() != KB_RDNS_BANNED && kb_getnameinfo(sa, salen, host, hostlen, serv, servlen, flags) == 0)
    return 0;

  const bool want_host = host != nullptr && hostlen > 0;
  int numeric = 0;
  if (serv != nullptr && servlen > 0) numeric |= NI_NUMERICSERV;
  if (want_host) numeric |= NI_NUMERICHOST;
  // The second try replaces the caller's flags with numeric ones, so it needs no reverse lookup.
  // Its host text is also the input of name_fn.
  int rc = kb_getnameinfo(sa, salen, host, hostlen, serv, servlen, numeric);
  if (rc != 0 || !want_host) return rc;

  if (name_fn != nullptr) {
    char name[kNameSize];
    memset(name, 0, sizeof name);
    // Without strict, a name_fn that fails or gives an empty name leaves the numeric text as a
    // successful result. With strict both cases end in EAI_NONAME.
    if (name_fn(host, name, sizeof name) != 0) {
      if (strict) {
        DPRINTF(1, "Failed to look up host '%s' name\n", host);
        rc = EAI_NONAME;
      }
    } else if (name[0] != '\0') {
      name[sizeof name - 1] = '\0';
      kb_strlcpy(host, name, hostlen);
    } else if (strict) {
      rc = EAI_NONAME;
    }
  } else if (strict) {
    rc = EAI_NONAME;
  }
  return rc;
}

int kb_is_loopback_name(const char *name) {
  if (name == nullptr) return 0;
  for (const char *n : kLoopbackNames)
    if (kb_strcasecmp(name, n) == 0) return 1;
  return 0;
}

int kb_is_ipv6_text(const char *text, int resolve_name) {
  if (text == nullptr) return 0;
  in6_addr probe;
  // kb_sockaddr_pton takes IPv4 texts as well, so this test is what limits the answer to IPv6.
  if (inet_pton(AF_INET6, text, &probe) != 1) return 0;
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  auto *sa = reinterpret_cast<sockaddr *>(&ss);
  if (kb_sockaddr_pton(text, sa) != 0) return 0;
  if (resolve_name != 1) return 1;
  char name[kNameSize];
  return kb_getnameinfo(sa, kb_sockaddr_len(sa), name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0;
}

int kb_ipv6_prefix_len(const char *text) {
  std::unique_ptr<char, decltype(&free)> copy(xstrdup(text), &free);
  if (!copy) return 0;
  char *s = copy.get();
  char *last_colon = strrchr(s, ':');
  // Drops a path behind a drive letter. "fe80::1:C:\dir" becomes "fe80::1:C" here, and the first
  // cut then gives "fe80::1", length 7. Otherwise the letter C would pass as a hexadecimal group
  // and the result would be 9.
  if (last_colon != nullptr && last_colon[1] == '\\') *last_colon = '\0';
  const char *first_colon = strchr(s, ':');
  if (first_colon == nullptr) return 0;

  // Underscores are cut before colons, since an IPv6 address contains none.
  auto next_cut = [](char *t) -> char * {
    char *c = strrchr(t, '_');
    return c != nullptr ? c : strrchr(t, ':');
  };
  char *cut = next_cut(s);
  if (cut == first_colon) return 0;
  // Each round shortens the text from the right: "2001:db8::5:8080" is cut to "2001:db8::5" and
  // gives 11. The uncut text is not tried. The loop stops at the first colon, because what stands
  // before it has no colon and cannot be an IPv6 address.
  while (cut != nullptr) {
    *cut = '\0';
    if (kb_is_ipv6_text(s, 0)) return static_cast<int>(strlen(s));
    cut = next_cut(s);
    if (cut == first_colon) break;
  }
  return 0;
}

int kb_is_addr_text(const char *text) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  return kb_sockaddr_pton(text, reinterpret_cast<sockaddr *>(&ss)) == 0;
}
