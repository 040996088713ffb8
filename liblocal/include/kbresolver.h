// Name-resolution layer: the resolver wrappers, the DNS simulation file and
// the socket-address operations that need no resolver.
//
// kb_inet_getaddrinfo and kb_inet_getnameinfo are the only callers of the
// system's getaddrinfo and getnameinfo. They trace every call at debug level 7,
// answer loopback names without the resolver and obey the DNS simulation file
// /qdx/debug/rdlr. The *_timed wrappers log lookups slower than
// LogDnsThreshold seconds (kbdebugctl.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netdb.h>
#include <sys/socket.h>

// Room for any socket address the runtime handles.
constexpr size_t KB_SOCKADDR_MAX = 128;
// The DNS simulation file and its limits.
inline constexpr const char KB_RDLR_PATH[] = "/qdx/debug/rdlr";
constexpr int KB_RDLR_MAX_LINES = 100;
constexpr int KB_RDLR_LINE_MAX = 2049;  // characters kept of one line

// 1 when this host has the IPv6 loopback and can make IPv6 sockets. Defined
// and decided by the level-I initialisation (kbhostcache.h); 0 until then. Chooses the family
// of kb_sockaddr_set_loopback / kb_sockaddr_set_any for an unset address.
extern std::atomic<int> kb_inet_ipv6_flag;

// One loaded simulation line.
struct kb_rdlr_line {
  const char *kind;  // "dnslu" or "rdnslu"
  char *subject;     // host name, numeric address text or "*"
  char *result;      // "sim_error", "same_ip" or a host name
};

// ---- Resolver wrappers -----------------------------------------------------

// As the system's getaddrinfo (the list is the system's own: release it with
// freeaddrinfo). Returns the EAI code.
int kb_inet_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints, struct addrinfo **result);
// As the system's getnameinfo. Returns the EAI code.
int kb_inet_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                        size_t servlen, int flags);
// The same, logging a message when a lookup takes longer than LogDnsThreshold.
int kb_inet_getaddrinfo_timed(const char *host, const char *service, const struct addrinfo *hints,
                              struct addrinfo **result);
int kb_inet_getnameinfo_timed(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                              size_t servlen, int flags);

// Loads /qdx/debug/rdlr (called once per process by the level-I init).
void kb_inet_rdlr_load_config_file(void);
// Applies the forward / reverse simulation rules. *matched is 1 when a rule
// decided the answer; *code then holds the result.
void kb_inet_getaddrinfo_rdlr(const char *host, int *code, int *matched);
void kb_inet_getnameinfo_rdlr(const char *addr_text, char *host, size_t hostlen, char *serv, size_t servlen, int flags,
                              int *code, int *matched);
// The loaded simulation lines (read-only; count 0 means no simulation).
int kb_inet_rdlr_count(void);
const kb_rdlr_line *kb_inet_rdlr_lines(void);

// ---- Socket-address operations ---------------------------------------------
// EINVAL is recorded with kb_set_error (kind errno).

int kb_sockaddr_is_loopback(const struct sockaddr *sa);
int kb_sockaddr_is_any(const struct sockaddr *sa);
int kb_sockaddr_is_inet(const struct sockaddr *sa);
// 0 when the addresses are equal (ports, flow and scope never count), else -1.
int kb_sockaddr_cmp(const struct sockaddr *a, const struct sockaddr *b);
void kb_sockaddr_unmap(const struct sockaddr_in6 *mapped, struct sockaddr_in *out);
// 0 when a and b lie in the same network under mask, non-zero otherwise.
int kb_sockaddr_same_net(const struct sockaddr *a, const struct sockaddr *b, const struct sockaddr *mask);
int kb_sockaddr_same_net_prefix(const struct sockaddr *a, const struct sockaddr *b, int prefix);
// Port in network byte order.
uint16_t kb_sockaddr_get_port(const struct sockaddr *sa);
void kb_sockaddr_set_port(struct sockaddr *sa, uint16_t port);
socklen_t kb_sockaddr_len(const struct sockaddr *sa);
int kb_sockaddr_get_addr(const struct sockaddr *sa, void *buf, size_t length);
int kb_prefix_to_netmask(int family, int prefix, struct sockaddr *out);
int kb_netmask_to_prefix(const struct sockaddr *mask);
int kb_addr_text_family(const char *text);
// `sa` must have room for an IPv6 address when its family is not yet set.
void kb_sockaddr_set_loopback(struct sockaddr *sa);
void kb_sockaddr_set_any(struct sockaddr *sa);
int kb_sockaddr_set_unix(struct sockaddr *out, const char *path);
char *kb_sockaddr_to_hex(const struct sockaddr *sa, char *buf, size_t size);

// ---- Test seams --------------------------------------------------------------
namespace kb_resolver_internal {
// Replaces the clock of the timed wrappers (NULL restores time()); returns the
// previous one.
using clock_fn = time_t (*)(time_t *);
clock_fn set_clock(clock_fn fn);
// Drops the loaded simulation lines so that the next
// kb_inet_rdlr_load_config_file loads again.
void rdlr_reset();
// Loads simulation lines from `path` under the rules of the fixed file,
// replacing any loaded ones.
void rdlr_load_path(const char *path);
}  // namespace kb_resolver_internal
