// Cached name resolution: the level-I caches in front of the resolver
// wrappers (kbresolver.h).
//
// kb_getaddrinfo and kb_getnameinfo keep the calling conventions of the
// system's getaddrinfo and getnameinfo and add a process-wide forward and
// reverse table (491 buckets each), the "localhost" rules, direct answers for
// 0.0.0.0 and ::, a retry of failed forward lookups and the reverse-DNS
// policy. Lists handed out are private deep copies: free them only with
// kb_freeaddrinfo, never with the system's freeaddrinfo.
//
// The IPv6 flag (kb_inet_ipv6_flag, kbresolver.h) is defined and decided by
// this module's initialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>

struct msgrec;
struct KBHashTable;

// Key of both level-I tables and, in the reverse table, also its value.
struct inet_cache_key {
  char host[1025];                  // forward key: host asked for; reverse value: name found
  char service[32];                 // forward key: service asked for; reverse value: service found
  struct addrinfo hints;            // forward key: the caller's hints (zero when none)
  struct sockaddr_storage address;  // reverse key: the address asked about
  int32_t ni_flags;                 // reverse key: getnameinfo flags
};

constexpr uint32_t KB_INET_CACHE_BUCKETS = 491;
constexpr int32_t KB_INET_CACHE_POSITIVE_TTL = 1800;
constexpr int32_t KB_INET_CACHE_NEGATIVE_TTL = 1800;

// Reverse-DNS policy values (kb_rdns_state_get).
enum : int {
  KB_RDNS_BANNED = 0,
  KB_RDNS_UNCACHED = 1,
  KB_RDNS_CACHED = 2,
  KB_RDNS_UNKNOWN = 3,  // the state could not be read
};

// ---- Lookups ---------------------------------------------------------------

// As getaddrinfo: 0 and a private list in *result, or an EAI code (recorded
// as the thread's last error, kind 2) with *result NULL. An empty host means
// "localhost".
int kb_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints, struct addrinfo **result);
// The host layer's hints for a canonical name: AI_CANONNAME, AF_UNSPEC,
// SOCK_STREAM, IPPROTO_TCP.
struct addrinfo kb_canonical_hints(void);
// Frees a list from kb_getaddrinfo; NULL and the negative marker are ignored.
void kb_freeaddrinfo(struct addrinfo *list);
// As getnameinfo: 0 with the buffers filled, or an EAI code (recorded). While
// the reverse-DNS state is "banned" only NI_NUMERICHOST requests are served.
int kb_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv, size_t servlen,
                   int flags);
// Forward table only: 0 with a private list; -2 for a negative entry
// (recorded); -5 when caching is off or nothing usable is cached.
int kb_getaddrinfo_cached(const char *host, const char *service, const struct addrinfo *hints,
                          struct addrinfo **result);

// ---- Cache maintenance -----------------------------------------------------

// Removes the host's forward entry and the reverse entries of its addresses.
void kb_inet_cache_remove_host(const char *host);
// Empties both tables: 0, or -1 when either clear fails.
int kb_inet_cache_clear(void);
// Prints every entry of both tables on standard output.
void kb_inet_cache_dump(void);
// Sets each time to live (seconds) whose argument is 0 or more.
void kb_inet_cache_set_ttl(int32_t positive, int32_t negative);
void kb_inet_cache_get_ttl(int32_t *positive, int32_t *negative);

// ---- Reverse-DNS policy ----------------------------------------------------

// "banned", "uncached" or "cached" (any case): NULL on success, else a record.
msgrec *kb_rdns_state_set(const char *state);
// The state; KB_RDNS_UNKNOWN when it cannot be read.
int kb_rdns_state_get(void);
// "banned", "uncached", "cached", "unknown", or "" for other values.
const char *kb_rdns_state_name(int state);
// Logs the current state on standard output.
void kb_rdns_state_log(void);

// 1 when the address is a loopback address or one of this host's (positive
// answers are remembered for the life of the process), else 0.
int kb_sockaddr_is_local_cached(const struct sockaddr *sa);

// ---- Module internals ------------------------------------------------------

// New key filled from the non-NULL arguments (NULL on allocation failure);
// a whole-record copy.
inet_cache_key *inet_cache_key_new(const char *host, const char *service, const struct addrinfo *hints,
                                   const struct sockaddr *sa, socklen_t salen, int flags);
inet_cache_key *inet_cache_key_dup(const inet_cache_key *key);
// Deep copy of a list (each node, address and canonical name its own block);
// the negative marker is returned unchanged.
struct addrinfo *addrinfo_dup(const struct addrinfo *list);
// One-node list for 0.0.0.0 (AF_INET) or :: (AF_INET6); NULL otherwise.
struct addrinfo *addrinfo_new_any(int family);
void inet_cache_init(void);
void inet_cache_cleanup(void);

// ---- Test seam -------------------------------------------------------------
// The two resolver calls the level-I module makes. Only tests replace them;
// reset_resolver puts the timed wrappers back.
namespace kb_inet_seam {
using getaddrinfo_fn = int (*)(const char *host, const char *service, const struct addrinfo *hints,
                               struct addrinfo **result);
using getnameinfo_fn = int (*)(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                               size_t servlen, int flags);
void set_resolver(getaddrinfo_fn gai, getnameinfo_fn gni);
void reset_resolver();
}  // namespace kb_inet_seam
