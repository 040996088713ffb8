// Host-name and address-text operations: numeric texts to socket addresses
// and back, canonical names, first addresses, aliases and the small text
// tests. They go through the cached calls kb_getaddrinfo / kb_getnameinfo
// (kbhostcache.h), so the reverse-DNS policy and the caches apply.
#pragma once

#include <netdb.h>
#include <stddef.h>
#include <sys/socket.h>

// Numeric text to socket address (out: room for an IPv6 address). 0 or -1
// with errno set.
int kb_sockaddr_pton(const char *text, struct sockaddr *out);
// Numeric text of an address into buf; NULL on failure.
char *kb_sockaddr_ntop(const struct sockaddr *sa, char *buf, size_t size);
// Numeric text of the host's first usable (non-6to4) address, or NULL with
// the host name copied into buf.
char *kb_host_first_addr(const char *host, char *buf, size_t size);
// Canonical name of host into buf, or the host name itself.
char *kb_host_canonical_name(const char *host, char *buf, size_t size);
// The host's address list looked up with the host layer's canonical-name
// hints (AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP); free it with
// kb_freeaddrinfo. NULL when the host does not resolve.
struct addrinfo *kb_host_lookup(const char *host);
// The canonical name into buf (cut to size): 0, or -1 when the host does not
// resolve (buf unchanged).
int kb_host_resolve_canonical(const char *host, char *buf, size_t size);
int kb_host_is_resolvable(const char *host);
// 0 when both names denote the same host, else -1.
int kb_host_cmp(const char *a, const char *b);
// Alias names of a host: their count with a NULL-terminated array of
// 256-byte texts in *out (free with strarray_free), or -1.
int kb_gethostaliases(const char *name, char ***out);
// Name function of kb_getnameinfo_fallback: numeric host text, answer buffer
// and its size; 0 on success.
typedef int (*kb_name_fn)(const char *addr_text, char *name, size_t size);
int kb_getnameinfo_fallback(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                            size_t servlen, int flags, kb_name_fn name_fn, int strict);
int kb_is_loopback_name(const char *name);
int kb_is_ipv6_text(const char *text, int resolve);
int kb_ipv6_prefix_len(const char *text);
int kb_is_addr_text(const char *text);
