// Host identity, sockets and network interfaces.
//
// The local host's canonical name is worked out once per process (the
// system's host name, lower-cased, made canonical through kb_getaddrinfo); a
// name that does not resolve ends the program with status 1. The socket
// wrappers return the system call's result and record errno as the thread's
// last error on failure. The interface list (one kb_netif per active
// interface address) is cached for 600 seconds; callers get private copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "kbspawn.h"

// One interface address.
struct kb_netif {
  char name[64];
  int index;  // if_nametoindex; 0 when unknown
  struct sockaddr_storage address;
  struct sockaddr_storage broadcast;  // IPv4: broadcast or peer; IPv6: ff02::202
  struct sockaddr_storage netmask;
  int prefix;
  unsigned char mac[6];  // zero when unknown (always for loopback)
  kb_netif *next;
};

constexpr int KB_NETIF_CACHE_TTL = 600;

// Descriptor bit set kb_fdset (kbspawn.h): bit n (word n / 64, bit n % 64)
// stands for descriptor n; the calls below ignore descriptors outside 0 to
// 1023.

// ---- Host identity ---------------------------------------------------------

// The canonical local host name, cut to size; returns buf.
char *kb_getlocalhost(char *buf, size_t size);
// The system's host name (not lower-cased): 0, or -1 with the last error.
int kb_gethostname(char *buf, size_t size);
// The canonical name after its first ".": 0 ("" without a dot), or -1 with
// ERANGE when buf is too small.
int kb_getlocaldomain(char *buf, size_t size);
// The system's domain name, lower-cased: 0, or -1 with the last error.
int kb_getdomainname(char *buf, size_t size);
void host_identity_init(void);
void host_identity_cleanup(void);
// Runs host_identity_init once per process.
void host_identity_ensure(void);
// The interface list loaded with the host identity (owned by it; read only).
const kb_netif *host_identity_netifs(void);

// ---- Sockets ---------------------------------------------------------------

int kb_socket(int family, int type, int protocol);
// An IPv6 socket, else an IPv4 one; *family receives the family used (0 when
// both fail).
int kb_socket_dual(int *family, int type, int protocol);
int kb_socketpair(int family, int type, int protocol, int pair[2]);
// Connects; a link-local IPv6 target is tried with the scope of each known
// interface in turn.
int kb_connect(int s, const struct sockaddr *sa, socklen_t salen);
int kb_bind(int s, const struct sockaddr *sa, socklen_t salen);
ssize_t kb_sendto(int s, const void *data, size_t length, int flags, const struct sockaddr *sa, socklen_t salen);
int kb_accept(int s, struct sockaddr *sa, socklen_t *salen);
int kb_listen(int s, int backlog);
int kb_shutdown(int s, int how);
ssize_t kb_recv(int s, void *buf, size_t length, int flags);
ssize_t kb_send(int s, const void *data, size_t length, int flags);
ssize_t kb_recvfrom(int s, void *buf, size_t length, int flags, struct sockaddr *sa, socklen_t *salen);
ssize_t kb_readv(int s, const struct iovec *iov, int count);
ssize_t kb_sock_writev(int s, const struct iovec *iov, int count);
int kb_getpeername(int s, struct sockaddr *sa, socklen_t *salen);
int kb_getsockname(int s, struct sockaddr *sa, socklen_t *salen);
int kb_getsockopt(int s, int level, int name, void *value, socklen_t *length);
int kb_setsockopt(int s, int level, int name, const void *value, socklen_t length);
int kb_sock_ioctl(int s, unsigned long request, void *arg);
struct protoent *kb_getprotobyname(const char *name);
int kb_poll(struct pollfd *fds, nfds_t count, int timeout_ms);
// select on a copy of the timeout (NULL: wait without limit).
int kb_select(int count, kb_fdset *readset, kb_fdset *writeset, kb_fdset *errorset, const struct timeval *timeout);
int kb_close(int fd);
// TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT: 1 when all three took, else 0.
int kb_set_keepalive(int s, int idle, int interval, int count);
// Family of the socket's own address; 0 when it cannot be read.
int kb_socket_family(int s);
// The address adapted to the socket's family into out: its length, or 0 when
// the address cannot be used on that socket.
socklen_t kb_sockaddr_for_socket(int s, const struct sockaddr *sa, struct sockaddr_storage *out);

// ---- Descriptor sets, protocols, ports -------------------------------------

void kb_fd_set(int fd, kb_fdset *set);
void kb_fd_clr(int fd, kb_fdset *set);
int kb_fd_isset(int fd, const kb_fdset *set);
void kb_fd_zero(kb_fdset *set);
void kb_net_noop(void);
const char *kb_protocol_name(int number);
// "port" or "low-high" (each at most 65535): 1, else -1.
int kb_parse_port_range(const char *text, int *low, int *high);

// ---- Network interfaces ----------------------------------------------------

// 0 with a new list in *list (the caller's, free with kb_freenetifs), or -1.
int kb_getnetifs(kb_netif **list);
void kb_freenetifs(kb_netif *list);
// 0 with a non-loopback local address (IPv4 preferred, link-local IPv6 last),
// or -1 with EADDRNOTAVAIL.
int kb_first_local_address(struct sockaddr_storage *out);
// 0 with a NULL-terminated array of numeric address texts (free with
// strarray_free), or -1.
int kb_getnetif_addrs(char ***out);
// 1 when the address is a loopback address or one of this host's, else 0.
int kb_sockaddr_is_local(const struct sockaddr *sa);

// Interface-list internals.
kb_netif *kb_netif_new(const char *name, int index, const struct sockaddr *address, const struct sockaddr *broadcast,
                       const struct sockaddr *netmask, int prefix, const unsigned char mac[6]);
int netif_list_build(kb_netif **list);
void netif_list_free(void *list);
void *netif_list_copy(void *list);
int netif_cache_compare(const void *entry_key, const void *key);
void netif_get_mac(const char *name, int family, unsigned char mac[6]);
void netif_cache_init(void);
void netif_cache_cleanup(void);

// ioctl repeated on EINTR, at most 5 calls in all.
int kb_ioctl(int fd, unsigned long request, void *arg);
