// Socket wrappers, descriptor bit sets, protocol names, port ranges and the
// cached list of this host's network interfaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kbcontainers.h"
#include "kbhostcache.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbaddrtext.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"

namespace {

// Records errno as the thread's last error when a call failed.
template <typename T>
T checked(T rc) {
  // T has to be signed, or a failure would not test as negative. errno is read here before another
  // call can change it.
  if (rc < 0) kb_set_error(errno, KB_ERR_ERRNO);
  return rc;
}

int fail_errno(int err) {
  kb_set_error(err, KB_ERR_ERRNO);
  return -1;
}

// Returns 0 for other families, which copy_addr takes as nothing to copy.
socklen_t family_len(int family) {
  return family == AF_INET6 ? sizeof(sockaddr_in6) : family == AF_INET ? sizeof(sockaddr_in) : 0;
}

bool is_link_local6(const sockaddr *sa) {
  if (sa->sa_family != AF_INET6) return false;
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
  return IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr);
}

// Connects a new socket like s (domain, type, protocol, status flags) to sa;
// on success or EINPROGRESS it replaces s. Returns connect's result.
int connect_fresh(int s, const sockaddr *sa, socklen_t len) {
  int domain = 0, type = 0, protocol = 0;
  socklen_t l = sizeof domain;
  if (getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &l) != 0) return -1;
  l = sizeof type;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &l) != 0) return -1;
  l = sizeof protocol;
  if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &l) != 0) return -1;
  const int fresh = socket(domain, type, protocol);
  if (fresh < 0) return -1;
  const int status = fcntl(s, F_GETFL);
  const int fdflags = fcntl(s, F_GETFD);
  // Status flags such as O_NONBLOCK go on before connect, so a non-blocking caller is not held up
  // by the retry.
  if (status >= 0) fcntl(fresh, F_SETFL, status);
  const int rc = connect(fresh, sa, len);
  const int err = errno;
  if (rc == 0 || err == EINPROGRESS) {
    // dup2 keeps the caller's descriptor number and closes the failed socket behind it. The
    // replacement is needed on EINPROGRESS too, since the connection goes on in the new socket.
    if (dup2(fresh, s) < 0) {
      const int e = errno;
      close(fresh);
      errno = e;
      return -1;
    }
    // Close-on-exec belongs to the descriptor, not to the socket, and dup2 clears it on s, so the
    // old flags are put back.
    if (fdflags >= 0) fcntl(s, F_SETFD, fdflags);
  }
  // After dup2 the socket lives on through s and only the extra descriptor goes; after a failed
  // connect this releases the socket itself.
  close(fresh);
  errno = err;
  return rc;
}

// Tries a link-local IPv6 target with the scope of each distinct interface
// index of the host identity's list, on a copy of the caller's address. The
// first try uses the caller's socket, later ones a fresh socket each, since a
// failed connect leaves a socket in an unspecified state.
int connect_link_local(int s, const sockaddr *sa, socklen_t salen) {
  sockaddr_in6 target{};
  memcpy(&target, sa, salen < sizeof target ? salen : sizeof target);
  const kb_netif *list = host_identity_netifs();
  // Without a list there is a single try, with the scope the caller gave.
  if (!list) return checked(connect(s, reinterpret_cast<sockaddr *>(&target), sizeof target));

  int tried[64];
  int ntried = 0;
  bool first = true;
  int rc = -1;
  for (const kb_netif *n = list; n; n = n->next) {
    bool seen = false;
    for (int i = 0; i < ntried; i++) seen = seen || tried[i] == n->index;
    if (seen) continue;
    // Indexes beyond the first 64 distinct ones are not recorded, so an interface past that point
    // may be tried once for each of its addresses.
    if (ntried < 64) tried[ntried++] = n->index;
    target.sin6_scope_id = static_cast<uint32_t>(n->index);
    const auto *ta = reinterpret_cast<const sockaddr *>(&target);
    rc = first ? connect(s, ta, sizeof target) : connect_fresh(s, ta, sizeof target);
    first = false;
    if (rc == 0) return 0;
    kb_set_error(errno, KB_ERR_ERRNO);
    // A connect under way ends the search: the caller waits for its outcome, and another try would
    // replace the socket it runs on.
    if (errno == EINPROGRESS) return rc;
  }
  return rc;
}

// ---- Interface cache -------------------------------------------------------

KBOnce netif_once = KB_ONCE_INIT;
// Created by netif_cache_init under netif_once and released by netif_cache_cleanup. The stored
// value is a whole interface list, and callers get copies of it.
KBList *netif_cache = nullptr;
char netif_cache_key;  // every key compares equal; this one only makes it non-NULL

const unsigned char kAllRouters6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x02};

void copy_addr(sockaddr_storage *out, const sockaddr *sa) {
  memset(out, 0, sizeof *out);
  // A null address, or one of an unknown family, leaves *out zeroed, so its family reads as 0.
  if (!sa) return;
  const socklen_t len = family_len(sa->sa_family);
  if (len) memcpy(out, sa, len);
}

// Compares addresses only, not ports or scope ids. IPv4 and IPv6 can match through the IPv4-mapped
// form, whose bytes 12 to 15 hold the IPv4 address; the mapped one may be the record or the
// argument.
bool netif_matches(const kb_netif *rec, const sockaddr *sa) {
  const sockaddr *ra = reinterpret_cast<const sockaddr *>(&rec->address);
  if (ra->sa_family == AF_INET) {
    const auto *r4 = reinterpret_cast<const sockaddr_in *>(ra);
    if (sa->sa_family == AF_INET)
      return memcmp(&r4->sin_addr, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4) == 0;
    if (sa->sa_family == AF_INET6) {
      const auto *t6 = reinterpret_cast<const sockaddr_in6 *>(sa);
      return IN6_IS_ADDR_V4MAPPED(&t6->sin6_addr) && memcmp(t6->sin6_addr.s6_addr + 12, &r4->sin_addr, 4) == 0;
    }
    return false;
  }
  if (ra->sa_family == AF_INET6) {
    const auto *r6 = reinterpret_cast<const sockaddr_in6 *>(ra);
    if (sa->sa_family == AF_INET6)
      return memcmp(&r6->sin6_addr, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, 16) == 0;
    if (sa->sa_family == AF_INET && IN6_IS_ADDR_V4MAPPED(&r6->sin6_addr))
      return memcmp(r6->sin6_addr.s6_addr + 12, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4) == 0;
  }
  return false;
}

}  // namespace

// ---- Sockets ---------------------------------------------------------------

int kb_socket(int family, int type, int protocol) {
  host_identity_ensure();
  return checked(socket(family, type, protocol));
}

// Any failure to make an IPv6 socket leads to a try with IPv4. If both fail, *family becomes 0 and
// the recorded error is the one from the IPv4 try.
int kb_socket_dual(int *family, int type, int protocol) {
  int s = socket(AF_INET6, type, protocol);
  int used = AF_INET6;
  if (s < 0) {
    s = socket(AF_INET, type, protocol);
    used = AF_INET;
  }
  if (s < 0) {
    used = 0;
    kb_set_error(errno, KB_ERR_ERRNO);
  }
  if (family) *family = used;
  return s;
}

int kb_socketpair(int family, int type, int protocol, int pair[2]) {
  return checked(socketpair(family, type, protocol, pair));
}

// getsockname reports the family even for a socket that is not bound yet. A failure gives 0 and
// records no error.
int kb_socket_family(int s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
  return ss.ss_family;
}

// Rewrites sa into the form the socket's family accepts and returns the length to pass on, or 0 if
// there is no such form. Families other than IPv4 and IPv6 are copied without asking the socket.
// The callers below turn a 0 into EINVAL.
socklen_t kb_sockaddr_for_socket(int s, const sockaddr *sa, sockaddr_storage *out) {
  if (!sa || !out) return 0;
  memset(out, 0, sizeof *out);
  const int family = sa->sa_family;
  const int sock_family = (family == AF_INET || family == AF_INET6) ? kb_socket_family(s) : family;
  if ((family == AF_INET || family == AF_INET6) && sock_family != family) {
    if (sock_family == AF_INET6) {
      // IPv4 on an IPv6 socket: the IPv4-mapped form.
      const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
      auto *o6 = reinterpret_cast<sockaddr_in6 *>(out);
      o6->sin6_family = AF_INET6;
      o6->sin6_port = in->sin_port;
      // Bytes 0 to 9 are still zero from the memset; with 0xff in bytes 10 and 11 and the IPv4
      // address in 12 to 15 this is the mapped layout.
      o6->sin6_addr.s6_addr[10] = 0xff;
      o6->sin6_addr.s6_addr[11] = 0xff;
      memcpy(o6->sin6_addr.s6_addr + 12, &in->sin_addr, 4);
      return sizeof(sockaddr_in6);
    }
    if (family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
      auto *o4 = reinterpret_cast<sockaddr_in *>(out);
      o4->sin_family = AF_INET;
      o4->sin_port = in6->sin6_port;
      // Just loopback and the wildcard have a direct IPv4 counterpart here; for the rest *out is
      // cleared again, so no half-filled address is left behind, and the result is 0.
      if (kb_sockaddr_is_loopback(sa)) {
        o4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      } else if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
        o4->sin_addr.s_addr = htonl(INADDR_ANY);
      } else {
        memset(out, 0, sizeof *out);
        return 0;
      }
      return sizeof(sockaddr_in);
    }
  }
  // The length is taken from the address itself and capped to the size of *out, which keeps the
  // copy inside the buffer.
  socklen_t len = kb_sockaddr_len(sa);
  if (len > sizeof *out) len = sizeof *out;
  memcpy(out, sa, len);
  return len;
}

// Link-local IPv6 targets need a scope and take their own path, the one place where salen counts.
// For others the length comes from kb_sockaddr_for_socket, since the adapted address may be longer
// or shorter than the caller's: an IPv4 address of 16 bytes becomes 28 bytes on an IPv6 socket.
int kb_connect(int s, const sockaddr *sa, socklen_t salen) {
  if (!sa) return fail_errno(EINVAL);
  if (is_link_local6(sa)) return connect_link_local(s, sa, salen);
  sockaddr_storage adapted;
  const socklen_t len = kb_sockaddr_for_socket(s, sa, &adapted);
  if (len == 0) return fail_errno(EINVAL);
  return checked(connect(s, reinterpret_cast<sockaddr *>(&adapted), len));
}

int kb_bind(int s, const sockaddr *sa, socklen_t salen) {
  // A null address goes to the system call unchanged, so the caller sees the kernel's own error.
  if (!sa) return checked(bind(s, sa, salen));
  sockaddr_storage adapted;
  const socklen_t len = kb_sockaddr_for_socket(s, sa, &adapted);
  if (len == 0) return fail_errno(EINVAL);
  return checked(bind(s, reinterpret_cast<sockaddr *>(&adapted), len));
}

ssize_t kb_sendto(int s, const void *data, size_t length, int flags, const sockaddr *sa, socklen_t salen) {
  // Without an address the data goes to the peer of a connected socket, so there is nothing to
  // adapt.
  if (!sa) return checked(sendto(s, data, length, flags, nullptr, salen));
  sockaddr_storage adapted;
  const socklen_t len = kb_sockaddr_for_socket(s, sa, &adapted);
  if (len == 0) return fail_errno(EINVAL);
  return checked(sendto(s, data, length, flags, reinterpret_cast<sockaddr *>(&adapted), len));
}

int kb_accept(int s, sockaddr *sa, socklen_t *salen) {
  // Clearing the buffer first means that bytes the kernel does not fill read as zero. *salen must
  // hold the buffer's size on entry.
  if (sa && salen && *salen > 0) memset(sa, 0, *salen);
  return checked(accept(s, sa, salen));
}

int kb_listen(int s, int backlog) { return checked(listen(s, backlog)); }
int kb_shutdown(int s, int how) { return checked(shutdown(s, how)); }
// A short count, or the 0 that marks an orderly close, is not negative and passes through without
// an error being recorded; callers must handle partial transfers themselves. The same goes for the
// other read and write wrappers here.
ssize_t kb_recv(int s, void *buf, size_t length, int flags) { return checked(recv(s, buf, length, flags)); }
ssize_t kb_send(int s, const void *data, size_t length, int flags) { return checked(send(s, data, length, flags)); }
ssize_t kb_recvfrom(int s, void *buf, size_t length, int flags, sockaddr *sa, socklen_t *salen) {
  return checked(recvfrom(s, buf, length, flags, sa, salen));
}
ssize_t kb_readv(int s, const iovec *iov, int count) { return checked(readv(s, iov, count)); }
ssize_t kb_sock_writev(int s, const iovec *iov, int count) { return checked(writev(s, iov, count)); }
int kb_getpeername(int s, sockaddr *sa, socklen_t *salen) { return checked(getpeername(s, sa, salen)); }

int kb_getsockname(int s, sockaddr *sa, socklen_t *salen) {
  if (!sa) return fail_errno(EINVAL);
  // With the family preset to 0, a caller that looks at sa after a failed call does not find a
  // stale one.
  sa->sa_family = 0;
  return checked(getsockname(s, sa, salen));
}

int kb_getsockopt(int s, int level, int name, void *value, socklen_t *length) {
  return checked(getsockopt(s, level, name, value, length));
}
int kb_setsockopt(int s, int level, int name, const void *value, socklen_t length) {
  return checked(setsockopt(s, level, name, value, length));
}
int kb_sock_ioctl(int s, unsigned long request, void *arg) { return checked(ioctl(s, request, arg)); }

protoent *kb_getprotobyname(const char *name) {
  // getprotobyname need not set errno when the name is simply unknown, so errno is cleared first
  // and a remaining 0 is reported as ENOENT.
  errno = 0;
  protoent *p = name ? getprotobyname(name) : nullptr;
  if (!p) kb_set_error(errno ? errno : ENOENT, KB_ERR_ERRNO);
  return p;
}

int kb_poll(pollfd *fds, nfds_t count, int timeout_ms) { return checked(poll(fds, count, timeout_ms)); }

// The system call works on copies of the sets and of the timeout. If it fails the caller's sets
// are unchanged, and the caller's timeout stays as it was even though Linux select writes the
// remaining time into its argument. A null set or timeout is passed on as null.
int kb_select(int count, kb_fdset *readset, kb_fdset *writeset, kb_fdset *errorset, const timeval *timeout) {
  static_assert(sizeof(fd_set) == sizeof(kb_fdset), "kb_fdset has the layout of fd_set");
  fd_set sets[3];
  kb_fdset *mine[3] = {readset, writeset, errorset};
  fd_set *args[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; i++) {
    if (!mine[i]) continue;
    memcpy(&sets[i], mine[i], sizeof sets[i]);
    args[i] = &sets[i];
  }
  timeval copy{};
  if (timeout) copy = *timeout;
  // The sets hold 1024 bits, so a larger count would make select read and write past their end.
  if (count > 1024) count = 1024;
  const int rc = select(count, args[0], args[1], args[2], timeout ? &copy : nullptr);
  if (rc < 0) {
    kb_set_error(errno, KB_ERR_ERRNO);
    return rc;
  }
  for (int i = 0; i < 3; i++)
    if (mine[i]) memcpy(mine[i], &sets[i], sizeof sets[i]);
  return rc;
}

int kb_close(int fd) {
  // -1 is the usual mark of a descriptor that is not open, and it is refused without a system
  // call.
  if (fd == -1) return fail_errno(EBADF);
  return checked(close(fd));
}

// Sets the timing only; SO_KEEPALIVE itself is not switched on here. With idle 60, interval 10 and
// count 5, a silent peer is given up after about 60 + 5 * 10 = 110 seconds. A failed option does
// not stop the others from being tried, and the result is 1 only if all three took effect.
int kb_set_keepalive(int s, int idle, int interval, int count) {
  int ok = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
    ok = 0;
    DPRINTF(1, "Unable to set the socket keepalive idle time to %d seconds: %s.\n", idle, kb_strerror(errno));
  }
  if (setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    ok = 0;
    DPRINTF(1, "Unable to set the socket keepalive interval time to %d seconds: %s.\n", interval, kb_strerror(errno));
  }
  if (setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    ok = 0;
    DPRINTF(1, "Unable to set the socket keepalive probe count to %d: %s.\n", count, kb_strerror(errno));
  }
  return ok;
}

// ---- Descriptor sets, protocols, ports -------------------------------------

void kb_fd_set(int fd, kb_fdset *set) {
  // Descriptor 70 lands in word 70 / 64 = 1 at bit 70 % 64 = 6. Values outside 0 to 1023 are
  // ignored, since they would index past the array.
  if (set && fd >= 0 && fd < 1024) set->bits[fd / 64] |= uint64_t{1} << (fd % 64);
}

void kb_fd_clr(int fd, kb_fdset *set) {
  if (set && fd >= 0 && fd < 1024) set->bits[fd / 64] &= ~(uint64_t{1} << (fd % 64));
}

int kb_fd_isset(int fd, const kb_fdset *set) {
  // A descriptor the set cannot hold reads as not set, which matches kb_fd_set ignoring it.
  if (!set || fd < 0 || fd >= 1024) return 0;
  return (set->bits[fd / 64] >> (fd % 64)) & 1u ? 1 : 0;
}

void kb_fd_zero(kb_fdset *set) {
  if (set) memset(set, 0, sizeof *set);
}

void kb_net_noop(void) {}

// The result is a string constant that must not be freed. Numbers without an entry give OTHER, so
// the result is never null.
const char *kb_protocol_name(int number) {
  switch (number) {
    case 0:
      return "IP";
    case 1:
      return "ICMP";
    case 2:
      return "IGMP";
    case 6:
      return "TCP";
    case 8:
      return "EGP";
    case 12:
      return "PUP";
    case 17:
      return "UDP";
    case 22:
      return "IDP";
    case 41:
      return "IPV6";
    case 43:
      return "ROUTING";
    case 44:
      return "FRAGMENT";
    case 46:
      return "RSVP";
    case 50:
      return "ESP";
    case 51:
      return "AH";
    case 58:
      return "ICMPV6";
    case 59:
      return "NONE";
    case 60:
      return "DSTOPTS";
    case 98:
      return "ENCAP";
    case 103:
      return "PIM";
    case 132:
      return "SCTP";
    case 255:
      return "RAW";
    default:
      return "OTHER";
  }
}

// Accepts a single port or two joined by a dash: 80 gives low 80 and high 80, and 8000-8010 gives
// 8000 and 8010. Returns 1 on success and -1 otherwise, and either output pointer may be null.
int kb_parse_port_range(const char *text, int *low, int *high) {
  if (!text || text[0] == '\0' || text[0] == '-') return -1;
  // strtoul alone would accept leading blanks and signs; the ports are plain
  // decimal digits.
  if (text[0] < '0' || text[0] > '9') return -1;
  char *end = nullptr;
  errno = 0;
  const unsigned long lo = strtoul(text, &end, 10);
  if (errno != 0 || lo > 65535) return -1;
  if (*end == '\0') {
    if (low) *low = static_cast<int>(lo);
    if (high) *high = static_cast<int>(lo);
    return 1;
  }
  if (*end != '-' || end[1] == '\0') return -1;
  const char *second = end + 1;
  // The second number needs its own digit check, or strtoul would take the sign in 80--1 or the
  // blank in 80- 90.
  if (second[0] < '0' || second[0] > '9') return -1;
  errno = 0;
  const unsigned long hi = strtoul(second, &end, 10);
  if (errno != 0 || hi > 65535 || *end != '\0') return -1;
  // The outputs are written only after both numbers have passed, so a refused text leaves them
  // untouched.
  if (low) *low = static_cast<int>(lo);
  if (high) *high = static_cast<int>(hi);
  return 1;
}

// ---- Interface records -----------------------------------------------------

kb_netif *kb_netif_new(const char *name, int index, const sockaddr *address, const sockaddr *broadcast,
                       const sockaddr *netmask, int prefix, const unsigned char mac[6]) {
  // calloc leaves next null and, when no mac is given, the hardware address all zero. The record
  // is released through kb_freenetifs.
  auto *rec = static_cast<kb_netif *>(calloc(1, sizeof(kb_netif)));
  if (!rec) return nullptr;
  kb_strlcpy(rec->name, name, sizeof rec->name);
  rec->index = index;
  copy_addr(&rec->address, address);
  copy_addr(&rec->broadcast, broadcast);
  copy_addr(&rec->netmask, netmask);
  rec->prefix = prefix;
  if (mac) memcpy(rec->mac, mac, 6);
  return rec;
}

void kb_freenetifs(kb_netif *list) {
  while (list) {
    // next has to be read before the record holding it is freed.
    kb_netif *next = list->next;
    free(list);
    list = next;
  }
}

void netif_list_free(void *list) { kb_freenetifs(static_cast<kb_netif *>(list)); }

// Makes the copies that the cache hands out, so a caller can free its list without touching the
// cached one. If memory runs out the partial copy is released and the result is null, the same as
// for an empty list.
void *netif_list_copy(void *list) {
  kb_netif *head = nullptr;
  kb_netif **tail = &head;
  for (const kb_netif *n = static_cast<const kb_netif *>(list); n; n = n->next) {
    auto *rec = static_cast<kb_netif *>(malloc(sizeof(kb_netif)));
    if (!rec) {
      kb_freenetifs(head);
      return nullptr;
    }
    *rec = *n;
    // The struct assignment also copied the source's next pointer, which must not lead from the
    // copy into the cached list.
    rec->next = nullptr;
    *tail = rec;
    tail = &rec->next;
  }
  return head;
}

int netif_cache_compare(const void *, const void *) { return 0; }

void netif_get_mac(const char *name, int family, unsigned char mac[6]) {
  memset(mac, 0, 6);
  // The system call itself: this runs inside the level-I cache's set-up.
  (void)family;
  // The socket serves only as a handle for the ioctl, so either family will do; IPv4 is the
  // fallback where IPv6 is not available. On failure mac stays all zero.
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    DPRINTF(1, "Failed to create socket to get MAC address for %s : %s\n", name, kb_strerror(errno));
    return;
  }
  ifreq req{};
  kb_strlcpy(req.ifr_name, name, 16);
  if (kb_ioctl(s, SIOCGIFHWADDR, &req) != 0) {
    DPRINTF(1, "Failed to get MAC address for %s : %s\n", name, kb_strerror(errno));
  } else {
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  }
  close(s);
}

// Makes one record per address, so an interface with an IPv4 and an IPv6 address appears twice
// with the same index. That is why connect_link_local filters out repeated indexes. The order of
// getifaddrs is kept.
int netif_list_build(kb_netif **list) {
  *list = nullptr;
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return fail_errno(errno);
  kb_netif **tail = list;
  for (const ifaddrs *ifa = all; ifa; ifa = ifa->ifa_next) {
    // getifaddrs may report an interface with a null address, so this test has to come before the
    // family is read.
    if (!(ifa->ifa_flags & IFF_UP) || !ifa->ifa_addr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;

    sockaddr_storage bcast{};
    // IPv6 has no broadcast address; the field gets a fixed 16-byte value instead.
    if (family == AF_INET6) {
      auto *b6 = reinterpret_cast<sockaddr_in6 *>(&bcast);
      b6->sin6_family = AF_INET6;
      memcpy(b6->sin6_addr.s6_addr, kAllRouters6, 16);
    } else if (ifa->ifa_broadaddr && (ifa->ifa_flags & (IFF_BROADCAST | IFF_POINTOPOINT))) {
      // On Linux this field shares its storage with the point-to-point destination, so for such a
      // link the record holds the peer's address.
      copy_addr(&bcast, ifa->ifa_broadaddr);
    }

    unsigned char mac[6] = {0};
    // Loopback has no hardware address to ask for, and its mac stays zero.
    if (!kb_sockaddr_is_loopback(ifa->ifa_addr)) netif_get_mac(ifa->ifa_name, family, mac);

    sockaddr_storage mask{};
    int prefix = 0;
    if (ifa->ifa_netmask) {
      copy_addr(&mask, ifa->ifa_netmask);
      // The family is forced to that of the interface address, so the prefix is worked out for the
      // right address size even if the mask came with another family.
      mask.ss_family = static_cast<sa_family_t>(family);
      prefix = kb_netmask_to_prefix(reinterpret_cast<sockaddr *>(&mask));
    } else {
      kb_prefix_to_netmask(family, 0, reinterpret_cast<sockaddr *>(&mask));
    }

    kb_netif *rec =
        kb_netif_new(ifa->ifa_name, static_cast<int>(if_nametoindex(ifa->ifa_name)), ifa->ifa_addr,
                     reinterpret_cast<sockaddr *>(&bcast), reinterpret_cast<sockaddr *>(&mask), prefix, mac);
    if (!rec) {
      // errno is saved before the debug output and the clean-up, which may both change it.
      const int err = errno ? errno : ENOMEM;
      DPRINTF(1, "Failed to allocate memory for interface addresses: %s\n", kb_strerror(err));
      kb_set_error(err, KB_ERR_ERRNO);
      kb_freenetifs(*list);
      *list = nullptr;
      freeifaddrs(all);
      return -1;
    }
    *tail = rec;
    tail = &rec->next;
  }
  freeifaddrs(all);
  return 0;
}

// Runs through netif_once, so the list is created a single time and its clean-up is registered
// along with it. Failure to create it ends in kb_module_fatal.
void netif_cache_init(void) {
  netif_cache = kb_list_create(netif_list_free, netif_list_copy, netif_cache_compare, nullptr, 1);
  if (!netif_cache) kb_module_fatal(nullptr);
  kb_atexit(netif_cache_cleanup);
}

void netif_cache_cleanup(void) {
  if (netif_cache) kb_list_free(netif_cache);
  netif_cache = nullptr;
  // Resetting the once flag lets a later kb_getnetifs build a new cache instead of using the null
  // pointer.
  kb_once_reset(&netif_once);
}

// Gives the caller its own copy of the interface list, to be released with kb_freenetifs. A cached
// copy is used if there is one; otherwise the system is asked, the result is stored for
// KB_NETIF_CACHE_TTL and a copy is read back. On failure *list is null.
int kb_getnetifs(kb_netif **list) {
  if (!list) return fail_errno(EINVAL);
  *list = nullptr;
  kb_once(&netif_once, netif_cache_init);
  void *copy = nullptr;
  if (kb_list_find_copy(netif_cache, &netif_cache_key, &copy) == 0 && copy) {
    *list = static_cast<kb_netif *>(copy);
    return 0;
  }
  kb_netif *fresh = nullptr;
  // The result is judged by fresh rather than by the return code: a host with no active interface
  // counts as a failure just as an error does.
  netif_list_build(&fresh);
  if (!fresh) {
    DPRINTF(1, "Failed to find any active network interfaces\n");
    return -1;
  }
  // Once stored, the list belongs to the cache, so it is freed here only when storing fails. The
  // lookup that follows runs in both cases and decides the result.
  if (kb_list_append_ttl(netif_cache, &netif_cache_key, fresh, KB_NETIF_CACHE_TTL) != 0) kb_freenetifs(fresh);
  copy = nullptr;
  if (kb_list_find_copy(netif_cache, &netif_cache_key, &copy) != 0 || !copy) return -1;
  *list = static_cast<kb_netif *>(copy);
  return 0;
}

int kb_first_local_address(sockaddr_storage *out) {
  if (!out) return fail_errno(EINVAL);
  memset(out, 0, sizeof *out);
  kb_netif *list = nullptr;
  if (kb_getnetifs(&list) != 0) return -1;
  bool found = false;
  for (const kb_netif *n = list; n; n = n->next) {
    const auto *sa = reinterpret_cast<const sockaddr *>(&n->address);
    if (kb_sockaddr_is_loopback(sa)) continue;
    if (sa->sa_family == AF_INET) {
      copy_addr(out, sa);
      found = true;
      break;
    }
    if (sa->sa_family == AF_INET6) {
      copy_addr(out, sa);
      found = true;
      // A link-local IPv6 address is only a fallback: the search goes on, and a later IPv4 or
      // other IPv6 address overwrites it. With link-local IPv6 first and IPv4 second, the IPv4
      // address is returned.
      if (!is_link_local6(sa)) break;
    }
  }
  kb_freenetifs(list);
  if (!found) return fail_errno(EADDRNOTAVAIL);
  return 0;
}

int kb_getnetif_addrs(char ***out) {
  if (!out) return fail_errno(EINVAL);
  *out = nullptr;
  kb_netif *list = nullptr;
  if (kb_getnetifs(&list) != 0) return -1;
  size_t count = 0;
  for (const kb_netif *n = list; n; n = n->next) count++;
  // 46 bytes hold the longest IPv6 text with its terminator. The strings follow the order of the
  // interface list, one for each record, with repeats left in.
  char **array = strarray_alloc(count, 46);
  if (!array) {
    kb_freenetifs(list);
    return -1;
  }
  size_t i = 0;
  for (const kb_netif *n = list; n; n = n->next, i++)
    kb_sockaddr_ntop(reinterpret_cast<const sockaddr *>(&n->address), array[i], 46);
  kb_freenetifs(list);
  *out = array;
  return 0;
}

// The loopback test comes first and needs no interface list. A 0 can also mean that the address
// was null or the list could not be read, so it does not prove the address is remote.
int kb_sockaddr_is_local(const sockaddr *sa) {
  if (!sa) return 0;
  if (kb_sockaddr_is_loopback(sa)) return 1;
  kb_netif *list = nullptr;
  if (kb_getnetifs(&list) != 0) return 0;
  int local = 0;
  for (const kb_netif *n = list; n && !local; n = n->next) local = netif_matches(n, sa) ? 1 : 0;
  kb_freenetifs(list);
  return local;
}

// ---- Interrupted ioctl ----------------------------------------------------------

namespace liblocal::detail {
// The ioctl kb_ioctl calls; tests replace it to simulate interruptions.
int (*kb_ioctl_call)(int, unsigned long, void *) = [](int fd, unsigned long req, void *arg) {
  return ioctl(fd, req, arg);
};
}  // namespace liblocal::detail

// Only EINTR leads to another try, and at most five calls are made; if the fifth is interrupted
// too, the caller gets -1 with errno EINTR. Unlike kb_sock_ioctl, this does not record the
// thread's last error.
int kb_ioctl(int fd, unsigned long request, void *arg) {
  int rc = -1;
  for (int i = 0; i < 5; i++) {
    rc = liblocal::detail::kb_ioctl_call(fd, request, arg);
    if (rc != -1 || errno != EINTR) break;
  }
  return rc;
}
