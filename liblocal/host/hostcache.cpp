// Level-I name caches in front of the resolver wrappers: forward lookups
// (host, service, hints -> address list) and reverse lookups (address, flags
// -> host and service), the reverse-DNS policy and the cached local-address
// test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kbcontainers.h"
#include "kbhostcache.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbaddrtext.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstrhash.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbthread.h"
#include "msgrec.h"
#include "msgrender.h"
#include "errarea.h"

// Becomes 1 in inet_cache_init only if the node has an IPv6 loopback address and an IPv6 socket
// can be opened. At 0, adjust_list takes the IPv6 loopback out of the answers for "localhost".
std::atomic<int> kb_inet_ipv6_flag{0};

namespace {

// The resolver calls; tests replace them through kb_inet_seam.
std::atomic<kb_inet_seam::getaddrinfo_fn> resolve_gai{kb_inet_getaddrinfo_timed};
std::atomic<kb_inet_seam::getnameinfo_fn> resolve_gni{kb_inet_getnameinfo_timed};

// inet_cache_cleanup resets it, so that a later call builds the tables again.
KBOnce inet_once = KB_ONCE_INIT;
// Lets kb_inet_cache_remove_host return at once when there is no cache, instead of building one
// only to remove from it.
std::atomic<bool> inet_ready{false};
KBHashTable *forward_table = nullptr;
// One inet_cache_key serves as both key and value here, holding the question (address, flags)
// together with the answer (host, service).
KBHashTable *reverse_table = nullptr;
KBList *local_addrs = nullptr;
KBMutex *_Kb_inet_rdns_mutex = nullptr;
int rdns_state = KB_RDNS_BANNED;  // guarded by _Kb_inet_rdns_mutex

// A forward entry whose value is this record means "host does not exist".
addrinfo negative_marker;

// The value of a forward entry: one immutable answer that the table and the
// lookups in flight share. A hit only takes a reference while the table is
// locked (the table's copy callback) and makes the caller's private copy
// after the lock is released, so that lookups on many threads do not queue
// behind each other's copies.
struct shared_answer {
  // Counts the table's reference, those of lookups in flight and those of the thread slots. It is
  // atomic because the last one may be given up on any thread and outside the table lock.
  std::atomic<int32_t> refs;
  addrinfo *list;   // &negative_marker for "host does not exist"
  int64_t expires;  // taken before the entry's own expiry, so never later than it
};

// Shared by the negative entries of the table. Its count is not used, and its expires is not read,
// since forward_hit does not put it in a slot.
shared_answer negative_answer{{1}, &negative_marker, 0};  // never freed

// Takes over list only on success; after a null return the caller still owns it. The one reference
// it starts with is meant for the table.
shared_answer *answer_new(addrinfo *list, int32_t ttl) {
  auto *a = static_cast<shared_answer *>(malloc(sizeof(shared_answer)));
  if (!a) return nullptr;
  // malloc gives raw memory, so the atomic has to be constructed in place before it is used.
  new (&a->refs) std::atomic<int32_t>(1);
  a->list = list;
  a->expires = static_cast<int64_t>(time(nullptr)) + ttl;
  return a;
}

// fetch_sub returns the count before the subtraction, so 1 means that this was the last reference.
// The acquire-release order makes the other holders' reads finish before the list is freed.
void answer_unshare(shared_answer *a) {
  if (a == &negative_answer || a->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  kb_freeaddrinfo(a->list);
  free(a);
}

// Each thread keeps, in a few slots, a reference to the answers it found
// last, so that a repeated hit reads shared memory only and takes no lock:
// many threads looking up the same names then do not queue on the table.
// A slot is used only while the forward table is unchanged since the slot
// was filled (the generation below, raised after every change this module
// makes) and while its answer has not expired. Negative answers are not kept
// (their entries differ in expiry).
std::atomic<uint64_t> forward_generation{0};

// To be called after a change to the table, not before it: a slot filled between the two would
// otherwise carry the new generation with the old answer. The release pairs with the acquire load
// in forward_hit.
void forward_changed() { forward_generation.fetch_add(1, std::memory_order_release); }

// The text fields have the sizes of those in inet_cache_key, so a probe's names fit uncut and can
// be compared whole.
struct front_slot {
  uint64_t generation = 0;
  shared_answer *answer = nullptr;  // this thread's own reference
  char host[sizeof inet_cache_key::host];
  char service[sizeof inet_cache_key::service];
  addrinfo hints;
};

// The two low bits of the hash choose the slot, so two names that share them displace each other.
// The destructor returns the references when the thread ends; without it those answers would never
// be freed.
struct forward_front {
  front_slot slots[4];
  ~forward_front() {
    for (front_slot &s : slots)
      if (s.answer) answer_unshare(s.answer);
  }
};

thread_local forward_front t_front;

std::atomic<bool> caching_on{true};
// Read when an entry is made: a new value does not alter the life of entries already stored.
std::atomic<int32_t> positive_ttl{KB_INET_CACHE_POSITIVE_TTL};
std::atomic<int32_t> negative_ttl{KB_INET_CACHE_NEGATIVE_TTL};

constexpr int kEaiNoname = EAI_NONAME;  // -2
constexpr int kEaiFail = EAI_FAIL;      // -4
// The result of kb_getaddrinfo_cached for "nothing known", as opposed to EAI_NONAME for a host
// known not to exist.
constexpr int kEaiNodata = -5;          // EAI_NODATA
constexpr int kEaiMemory = EAI_MEMORY;  // -10

// Stores the code as the current error and returns it, so that a failing path can do both in one
// return statement.
int record(int code) {
  kb_set_error(code, KB_ERR_EAI);
  return code;
}

void ensure_init() { kb_once(&inet_once, inet_cache_init); }

// ---- Table callbacks -------------------------------------------------------

int forward_hash(const void *k) {
  const auto *key = static_cast<const inet_cache_key *>(k);
  // With both names present the hash covers them joined, so "ab" with "c" and "a" with "bc"
  // collide; forward_compare tells them apart. The hints are left out, so questions that differ
  // only in hints share a hash as well.
  if (key->service[0] == '\0') return static_cast<int>(kb_hash_string(key->host));
  if (key->host[0] == '\0') return static_cast<int>(kb_hash_string(key->service));
  char both[1057];
  kb_snprintf(both, sizeof both, "%s%s", key->host, key->service);
  return static_cast<int>(kb_hash_string(both));
}

// Compares only the four fields that shape a question. The pointers and the length in an addrinfo
// have no meaning in hints.
bool same_hints(const addrinfo &a, const addrinfo &b) {
  return a.ai_flags == b.ai_flags && a.ai_family == b.ai_family && a.ai_socktype == b.ai_socktype &&
         a.ai_protocol == b.ai_protocol;
}

// Returns 0 for equal and 1 for different. Questions for one host with AF_INET and with AF_UNSPEC
// are separate entries, as are those with and without a service. An empty host never matches,
// which is why kb_getaddrinfo does not cache a null host.
int forward_compare(const void *entry_key, const void *k) {
  const auto *a = static_cast<const inet_cache_key *>(entry_key);
  const auto *b = static_cast<const inet_cache_key *>(k);
  if (!a || !b || !same_hints(a->hints, b->hints)) return 1;
  if (a->host[0] == '\0' || b->host[0] == '\0' || kb_strcasecmp(a->host, b->host) != 0) return 1;
  const bool ea = a->service[0] == '\0', eb = b->service[0] == '\0';
  if (ea != eb) return 1;
  if (!ea && kb_strcasecmp(a->service, b->service) != 0) return 1;
  return 0;
}

void forward_free_value(void *v) { answer_unshare(static_cast<shared_answer *>(v)); }
void *forward_copy_value(void *v) {
  auto *a = static_cast<shared_answer *>(v);
  // Relaxed order is enough, because the table's own reference keeps the answer alive while the
  // count goes up.
  if (a != &negative_answer) a->refs.fetch_add(1, std::memory_order_relaxed);
  return a;
}

// Uses the IPv4 address, or the last four bytes of an IPv6 address, as the number. Other families
// all hash to 0, and the flags are not included; reverse_compare settles such collisions.
int reverse_hash(const void *k) {
  const auto *key = static_cast<const inet_cache_key *>(k);
  if (key->address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&key->address);
    return static_cast<int>(ntohl(in->sin_addr.s_addr));
  }
  if (key->address.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&key->address);
    uint32_t last;
    memcpy(&last, in6->sin6_addr.s6_addr + 12, 4);
    return static_cast<int>(ntohl(last));
  }
  return 0;
}

// The flags are part of the question: a lookup with NI_NAMEREQD and one without it may give
// different answers for one address.
int reverse_compare(const void *entry_key, const void *k) {
  const auto *a = static_cast<const inet_cache_key *>(entry_key);
  const auto *b = static_cast<const inet_cache_key *>(k);
  if (!a || !b || a->ni_flags != b->ni_flags) return 1;
  return kb_sockaddr_cmp(reinterpret_cast<const sockaddr *>(&a->address),
                         reinterpret_cast<const sockaddr *>(&b->address)) == 0
             ? 0
             : 1;
}

void reverse_free_value(void *v) { free(v); }
// Gives the caller a full copy, which it can read after the table is unlocked and must free
// itself.
void *reverse_copy_value(void *v) { return inet_cache_key_dup(static_cast<inet_cache_key *>(v)); }

int local_compare(const void *entry_key, const void *k) {
  if (!entry_key || !k) return 1;
  return kb_sockaddr_cmp(static_cast<const sockaddr *>(entry_key), static_cast<const sockaddr *>(k)) == 0 ? 0 : 1;
}

// ---- Helpers ---------------------------------------------------------------

bool is_ipv6_loopback_present(const kb_netif *list) {
  for (const kb_netif *n = list; n; n = n->next) {
    if (n->address.ss_family != AF_INET6) continue;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&n->address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
  }
  return false;
}

// Releases a single node of a private list.
void free_node(addrinfo *node) {
  // Cuts the node off first, since kb_freeaddrinfo would otherwise free the rest of the list with
  // it.
  node->ai_next = nullptr;
  kb_freeaddrinfo(node);
}

// Parses a numeric host into *out; false when it is not one.
bool parse_numeric(const char *host, const addrinfo *hints, sockaddr_storage *out, socklen_t *len) {
  // Under this flag the resolver refuses names, so the retry by name that this parse prepares
  // could not succeed.
  if (hints && (hints->ai_flags & AI_NUMERICHOST)) return false;
  memset(out, 0, sizeof *out);
  if (strchr(host, ':')) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      *len = sizeof(sockaddr_in6);
      return true;
    }
    return false;
  }
  auto *in = reinterpret_cast<sockaddr_in *>(out);
  // Both tests must agree. inet_addr also takes short forms with fewer than four parts, which
  // inet_pton refuses; the all-ones broadcast address equals INADDR_NONE and is therefore not
  // accepted.
  if (inet_addr(host) != INADDR_NONE && inet_pton(AF_INET, host, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    *len = sizeof(sockaddr_in);
    return true;
  }
  return false;
}

void set_port_zero(addrinfo *node) {
  if (!node->ai_addr) return;
  if (node->ai_addr->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(node->ai_addr)->sin_port = 0;
  else if (node->ai_addr->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(node->ai_addr)->sin6_port = 0;
}

// Applies the adjustments of a successful lookup to a private list; returns
// the (possibly shorter) list.
addrinfo *adjust_list(addrinfo *list, const char *host, const char *service, const addrinfo *hints) {
  for (addrinfo *n = list; n; n = n->ai_next) {
    // No service was asked for, so no port may show in the answer.
    if (!service) set_port_zero(n);
    if (hints && hints->ai_socktype != 0 && n->ai_socktype == 0) n->ai_socktype = hints->ai_socktype;
  }
  const bool is_localhost = host && kb_strcasecmp(host, "localhost") == 0;
  const int ipv6 = kb_inet_ipv6_flag.load(std::memory_order_relaxed);
  if (is_localhost && ipv6 == 0) {
    // link points at the pointer that leads to the current node, so the first node is removed like
    // the others. From an IPv6 loopback followed by the IPv4 one, only the IPv4 node remains and
    // becomes the head.
    addrinfo **link = &list;
    while (*link) {
      addrinfo *n = *link;
      if (n->ai_family == AF_INET6 && n->ai_addr && kb_sockaddr_is_loopback(n->ai_addr)) {
        *link = n->ai_next;
        free_node(n);
      } else {
        link = &n->ai_next;
      }
    }
  }
  if (is_localhost) DPRINTF(4, "Attempting to resolve 'localhost'.\n");
  if (ipv6 == 1) DPRINTF(4, "This Varonel environment is configured for IPV6.\n");
  // Reached when the removal left nothing. The nodes are already freed, so the caller must not use
  // its old pointer again.
  if (!list) {
    msg_print(0, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR,
              "Ensure that host '%s' is resolvable in the IPV6 enabled environment.\n", ARG_HOST, host ? host : "");
    return nullptr;
  }
  // The resolver puts the canonical name on the first node only, and that node may just have been
  // removed. The asked name then takes its place.
  if (hints && (hints->ai_flags & AI_CANONNAME) && !list->ai_canonname && host) list->ai_canonname = strdup(host);
  return list;
}

const char *family_name(int family) {
  if (family == AF_INET) return "inet";
  if (family == AF_INET6) return "inet6";
  return "unspec";
}

const char *protocol_text(int protocol) {
  if (protocol == IPPROTO_TCP) return "tcp";
  if (protocol == IPPROTO_UDP) return "udp";
  return "unspec";
}

// Called by kb_hash_foreach for each entry; negative ones have no address to show and are left
// out. The canonical name stands on the first node only, so it is fetched once and printed with
// each address.
void dump_forward(void *value, void *) {
  const auto *list = value ? static_cast<const shared_answer *>(value)->list : nullptr;
  if (!list || list == &negative_marker) return;
  const char *canon = list->ai_canonname ? list->ai_canonname : "null";
  for (const addrinfo *n = list; n; n = n->ai_next) {
    char addr[64] = "";
    if (n->ai_addr) kb_sockaddr_ntop(n->ai_addr, addr, sizeof addr);
    msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDOUT,
              "hostname: %s, address: %s, ai_flags: 0x%04x, family: %s, protocol: %s\n", ARG_HOST, canon, ARG_ADDR,
              addr, ARG_INT, msgarg_int(list->ai_flags), 25, family_name(n->ai_family), 25,
              protocol_text(n->ai_protocol));
  }
}

void dump_reverse(void *value, void *) {
  const auto *key = static_cast<const inet_cache_key *>(value);
  if (!key) return;
  char addr[64] = "";
  kb_sockaddr_ntop(reinterpret_cast<const sockaddr *>(&key->address), addr, sizeof addr);
  msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDOUT,
            "hostname: %s, service: %s, address: %s, ni_flags 0x%04x\n", ARG_HOST, key->host[0] ? key->host : "null",
            ARG_HOST, key->service[0] ? key->service : "null", ARG_ADDR, addr, ARG_INT, msgarg_int(key->ni_flags));
}

}  // namespace

// ---- Test seam -------------------------------------------------------------

void kb_inet_seam::set_resolver(getaddrinfo_fn gai, getnameinfo_fn gni) {
  // A null argument brings back the real resolver call. The pointers are loaded anew for each
  // lookup, so a change acts from the next one on.
  resolve_gai.store(gai ? gai : kb_inet_getaddrinfo_timed, std::memory_order_relaxed);
  resolve_gni.store(gni ? gni : kb_inet_getnameinfo_timed, std::memory_order_relaxed);
}

void kb_inet_seam::reset_resolver() { set_resolver(nullptr, nullptr); }

// ---- Keys and lists --------------------------------------------------------

inet_cache_key *inet_cache_key_new(const char *host, const char *service, const addrinfo *hints, const sockaddr *sa,
                                   socklen_t salen, int flags) {
  // Zeroed memory is needed: strings not given must read as empty, which the compare functions and
  // the negative reverse entries take as "absent".
  auto *key = static_cast<inet_cache_key *>(calloc(1, sizeof(inet_cache_key)));
  if (!key) return nullptr;
  if (host) kb_strlcpy(key->host, host, sizeof key->host);
  if (service) kb_strlcpy(key->service, service, sizeof key->service);
  // Copies the structure only; what its pointers lead to is neither copied nor owned by the key.
  if (hints) key->hints = *hints;
  if (sa && salen > 0) {
    // Never copies more than the key can hold, even if the caller gives a longer length.
    const size_t n = salen < sizeof key->address ? salen : sizeof key->address;
    memcpy(&key->address, sa, n);
  }
  key->ni_flags = flags;
  return key;
}

// A plain byte copy is a full one, because the names are arrays inside the structure.
inet_cache_key *inet_cache_key_dup(const inet_cache_key *key) {
  if (!key) return nullptr;
  auto *copy = static_cast<inet_cache_key *>(malloc(sizeof(inet_cache_key)));
  if (copy) memcpy(copy, key, sizeof *copy);
  return copy;
}

addrinfo *addrinfo_dup(const addrinfo *list) {
  // The marker is handed through uncopied, so that callers can still recognise it by its address.
  if (list == &negative_marker) return const_cast<addrinfo *>(list);
  addrinfo *head = nullptr;
  addrinfo **tail = &head;
  for (const addrinfo *n = list; n; n = n->ai_next) {
    auto *node = static_cast<addrinfo *>(malloc(sizeof(addrinfo)));
    if (!node) break;
    *node = *n;
    // The copied node still points into the source list. These pointers are cleared first, so that
    // no failure below can free or keep memory of the source.
    node->ai_next = nullptr;
    node->ai_canonname = nullptr;
    node->ai_addr = nullptr;
    if (n->ai_addr && n->ai_addrlen > 0) {
      node->ai_addr = static_cast<sockaddr *>(malloc(n->ai_addrlen));
      if (!node->ai_addr) {
        free(node);
        break;
      }
      memcpy(node->ai_addr, n->ai_addr, n->ai_addrlen);
    }
    if (n->ai_canonname) node->ai_canonname = strdup(n->ai_canonname);
    *tail = node;
    tail = &node->ai_next;
  }
  return head;
}

// Gives a single node for the wildcard address of the family, or null for other families or
// without memory. It is built from separate allocations, so kb_freeaddrinfo can release it.
addrinfo *addrinfo_new_any(int family) {
  if (family != AF_INET && family != AF_INET6) return nullptr;
  auto *node = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
  if (!node) return nullptr;
  const size_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  node->ai_addr = static_cast<sockaddr *>(calloc(1, len));
  node->ai_canonname = strdup(family == AF_INET ? "0.0.0.0" : "::");
  if (!node->ai_addr || !node->ai_canonname) {
    // Works on the half-built node as well, since free accepts the null pointers.
    kb_freeaddrinfo(node);
    return nullptr;
  }
  node->ai_flags = AI_CANONNAME;
  node->ai_family = family;
  node->ai_socktype = SOCK_STREAM;
  node->ai_protocol = IPPROTO_TCP;
  node->ai_addr->sa_family = static_cast<sa_family_t>(family);
  kb_sockaddr_set_any(node->ai_addr);
  node->ai_addrlen = kb_sockaddr_len(node->ai_addr);
  return node;
}

// Expects node, address and name as separate allocations, as addrinfo_dup makes them; a list
// straight from the resolver goes to freeaddrinfo instead. The marker is static and is left alone.
void kb_freeaddrinfo(addrinfo *list) {
  if (list == &negative_marker) return;
  while (list) {
    addrinfo *next = list->ai_next;
    free(list->ai_addr);
    free(list->ai_canonname);
    free(list);
    list = next;
  }
}

// ---- Module state ----------------------------------------------------------

void inet_cache_init(void) {
  memset(&negative_marker, 0, sizeof negative_marker);
  local_addrs = kb_list_create(free, nullptr, local_compare, nullptr, 1);
  forward_table = kb_hash_create(forward_free_value, forward_copy_value, forward_compare, free, forward_hash,
                                 KB_INET_CACHE_BUCKETS, 1);
  // There is no release function for the keys, since key and value are the same record: freeing
  // both would free it twice.
  reverse_table = kb_hash_create(reverse_free_value, reverse_copy_value, reverse_compare, nullptr, reverse_hash,
                                 KB_INET_CACHE_BUCKETS, 1);
  _Kb_inet_rdns_mutex = kb_mutex_create();
  if (!local_addrs || !forward_table || !reverse_table || !_Kb_inet_rdns_mutex) kb_module_fatal(nullptr);

  // Interfaces are listed without kb_socket: host identity's set-up resolves
  // through this module. The probe uses the system call directly.
  int ipv6 = 0;
  kb_netif *list = nullptr;
  if (kb_getnetifs(&list) == 0) {
    if (is_ipv6_loopback_present(list)) {
      // An address on the interface does not prove that IPv6 sockets work, so one is opened as a
      // trial. If the interfaces cannot be listed, the flag stays 0.
      const int s = socket(AF_INET6, SOCK_STREAM, 0);
      if (s >= 0) {
        ipv6 = 1;
        close(s);
      }
    }
    kb_freenetifs(list);
  }
  kb_inet_ipv6_flag.store(ipv6, std::memory_order_relaxed);

  kb_inet_rdlr_load_config_file();
  // Published only after the tables and the mutex exist; the release order makes them visible to a
  // thread that reads true with acquire.
  inet_ready.store(true, std::memory_order_release);
  kb_atexit(inet_cache_cleanup);
}

// Withdraws the ready mark first and resets the once control last, so that a new set-up starts
// from cleared pointers. The policy falls back to "banned".
void inet_cache_cleanup(void) {
  inet_ready.store(false, std::memory_order_release);
  if (local_addrs) kb_list_free(local_addrs);
  if (forward_table) kb_hash_free(forward_table);
  // Makes the slots of all threads stale. Their references outlive the table until a slot is
  // refilled or its thread ends.
  forward_changed();
  if (reverse_table) kb_hash_free(reverse_table);
  if (_Kb_inet_rdns_mutex) kb_mutex_free(_Kb_inet_rdns_mutex);
  local_addrs = nullptr;
  forward_table = nullptr;
  reverse_table = nullptr;
  _Kb_inet_rdns_mutex = nullptr;
  rdns_state = KB_RDNS_BANNED;
  kb_once_reset(&inet_once);
}

// ---- Forward lookups -------------------------------------------------------

namespace {

// A cached answer for the probe: true with *list holding the caller's own
// copy (or &negative_marker); false for a miss or when the copy could not be
// made.
bool forward_hit(const inet_cache_key &probe, addrinfo **list) {
  // Read before the table is searched. If the table changes in between, the slot gets the older
  // number and is not used at the next lookup; read afterwards, it could mark an outdated answer
  // as current.
  const uint64_t generation = forward_generation.load(std::memory_order_acquire);
  front_slot &slot = t_front.slots[static_cast<uint32_t>(forward_hash(&probe)) & 3];
  if (slot.answer && slot.generation == generation && time(nullptr) <= slot.answer->expires &&
      same_hints(slot.hints, probe.hints) && kb_strcasecmp(slot.host, probe.host) == 0 &&
      kb_strcasecmp(slot.service, probe.service) == 0) {
    *list = addrinfo_dup(slot.answer->list);
    return *list != nullptr;
  }

  void *found = nullptr;
  if (kb_hash_find_copy(forward_table, &probe, &found) != 0 || !found) return false;
  auto *answer = static_cast<shared_answer *>(found);
  *list = addrinfo_dup(answer->list);
  // No reference was taken for the shared negative answer, so there is none to give back, and the
  // slot keeps what it had.
  if (answer == &negative_answer) return *list != nullptr;
  // The slot is about to be overwritten, so its old reference has to be released first or that
  // answer would never be freed.
  if (slot.answer) answer_unshare(slot.answer);
  slot.answer = answer;  // the reference the lookup took
  slot.generation = generation;
  kb_strlcpy(slot.host, probe.host, sizeof slot.host);
  kb_strlcpy(slot.service, probe.service, sizeof slot.service);
  slot.hints = probe.hints;
  return *list != nullptr;
}

}  // namespace

namespace {

// The forward table's answer for the question: true with *result and *rc set
// (a list, or the negative answer's EAI_NONAME), false on a miss.
bool forward_cached(const char *host, const char *service, const addrinfo *hints, addrinfo **result, int *rc) {
  inet_cache_key probe{};
  kb_strlcpy(probe.host, host, sizeof probe.host);
  if (service) kb_strlcpy(probe.service, service, sizeof probe.service);
  if (hints) probe.hints = *hints;
  addrinfo *found = nullptr;
  if (!forward_hit(probe, &found)) return false;
  // A known negative also counts as a hit: it returns true with an error in *rc, and so spares the
  // resolver call.
  if (found == &negative_marker) {
    *rc = record(kEaiNoname);
    return true;
  }
  *result = found;
  *rc = 0;
  return true;
}

// The second try after the resolver failed for a host: the wildcard
// addresses answer for themselves (*any set); a numeric address is asked
// again by its name when reverse lookups are allowed.
int forward_retry(const char *host, const char *service, const addrinfo *hints, addrinfo **sys, addrinfo **any) {
  // A list left by the failed first call comes from the resolver and goes back to it before sys is
  // used again.
  if (*sys) {
    freeaddrinfo(*sys);
    *sys = nullptr;
  }
  if (kb_strcasecmp(host, "0.0.0.0") == 0 || kb_strcasecmp(host, "::") == 0) {
    *any = addrinfo_new_any(strchr(host, ':') ? AF_INET6 : AF_INET);
    return *any ? 0 : kEaiMemory;
  }
  sockaddr_storage numeric;
  socklen_t numeric_len = 0;
  char name[1025];
  const char *retry = host;
  if (parse_numeric(host, hints, &numeric, &numeric_len) && kb_rdns_state_get() != KB_RDNS_BANNED) {
    const auto gni = resolve_gni.load(std::memory_order_relaxed);
    name[0] = '\0';
    // NI_NAMEREQD keeps the number from coming back as its own name. Without a name the second
    // question repeats the original host.
    if (gni(reinterpret_cast<sockaddr *>(&numeric), numeric_len, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0)
      retry = name;
  }
  return resolve_gai.load(std::memory_order_relaxed)(retry, service, hints, sys);
}

// A host the resolver does not know is remembered for the negative time.
void remember_unknown(const char *host, const char *service, const addrinfo *hints) {
  inet_cache_key *key = inet_cache_key_new(host, service, hints, nullptr, 0, 0);
  // The table owns the key only after a successful insert, so it is freed here otherwise. The
  // answer is static and needs no release.
  if (key &&
      kb_hash_insert_ttl(forward_table, key, &negative_answer, negative_ttl.load(std::memory_order_relaxed), 0) != 0)
    free(key);
  forward_changed();
}

// Keeps the adjusted answer in the table (when caching) and gives the
// caller its own copy: 0, or EAI_MEMORY. The resolver's list is copied
// before it is adjusted, so that every list this module keeps or hands out
// is its own.
int keep_answer(addrinfo *sys, const char *host, const char *service, const addrinfo *hints, bool caching,
                addrinfo **result) {
  addrinfo *own = addrinfo_dup(sys);
  if (sys) freeaddrinfo(sys);
  if (own) own = adjust_list(own, host, service, hints);
  // A second copy is needed, because own goes to the table, where other threads read it, while the
  // caller may change or free its list.
  addrinfo *copy = own ? addrinfo_dup(own) : nullptr;
  if (!copy) {
    kb_freeaddrinfo(own);
    return kEaiMemory;
  }
  if (caching) {
    inet_cache_key *key = inet_cache_key_new(host, service, hints, nullptr, 0, 0);
    const int32_t ttl = positive_ttl.load(std::memory_order_relaxed);
    shared_answer *answer = key ? answer_new(own, ttl) : nullptr;
    // On failure, ownership depends on how far it got: once answer exists it owns the list and
    // releases it; without it own is still held here. The key belongs to this function in both
    // cases.
    if (!answer || kb_hash_insert_ttl(forward_table, key, answer, ttl, 0) != 0) {
      free(key);
      if (answer)
        answer_unshare(answer);
      else
        kb_freeaddrinfo(own);
    }
    forward_changed();
  } else {
    kb_freeaddrinfo(own);
  }
  *result = copy;
  return 0;
}

}  // namespace

// Asks the cache, then the resolver, then forward_retry, and returns 0 or an EAI code that is also
// recorded. On success the caller owns *result and frees it with kb_freeaddrinfo; on failure
// *result is null.
int kb_getaddrinfo(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
  ensure_init();
  // An empty host is treated as "localhost" before the cache is asked, so both spellings share one
  // entry.
  if (host && host[0] == '\0') host = "localhost";
  if (result) *result = nullptr;
  if (!result) return record(kEaiFail);
  const bool caching = caching_on.load(std::memory_order_relaxed) && host != nullptr;
  int rc = 0;
  if (caching && forward_cached(host, service, hints, result, &rc)) return rc;

  addrinfo *sys = nullptr;
  rc = resolve_gai.load(std::memory_order_relaxed)(host, service, hints, &sys);
  if (rc != 0 && host) {
    addrinfo *any = nullptr;
    rc = forward_retry(host, service, hints, &sys, &any);
    // The wildcard node goes straight to the caller: it is not cached, and adjust_list does not
    // touch it.
    if (any) {
      *result = any;
      return 0;
    }
  }
  if (rc != 0) {
    if (sys) freeaddrinfo(sys);
    // Only "no such host" is remembered. Other failures, such as a temporary one of the name
    // server, are asked again next time.
    if (caching && rc == kEaiNoname) remember_unknown(host, service, hints);
    return record(rc);
  }
  rc = keep_answer(sys, host, service, hints, caching, result);
  return rc == 0 ? 0 : record(rc);
}

// Never calls the resolver. A miss returns EAI_NODATA without recording an error, while a
// remembered unknown host returns EAI_NONAME and does record it.
int kb_getaddrinfo_cached(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
  ensure_init();
  if (host && host[0] == '\0') host = "localhost";
  if (result) *result = nullptr;
  if (!caching_on.load(std::memory_order_relaxed) || !host || !result) return kEaiNodata;
  int rc;
  return forward_cached(host, service, hints, result, &rc) ? rc : kEaiNodata;
}

// ---- Reverse lookups -------------------------------------------------------

int kb_getnameinfo(const sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv, size_t servlen,
                   int flags) {
  ensure_init();
  const int state = kb_rdns_state_get();
  // Under the "banned" policy only requests for the numeric form pass, as they need no name
  // server.
  if (state == KB_RDNS_BANNED && !(flags & NI_NUMERICHOST)) return record(kEaiFail);
  if (!sa) return record(kEaiFail);
  if (host && hostlen > 0) host[0] = '\0';

  // Only the "cached" state uses the table, both for reading and for storing. The unknown state
  // after a lock failure is neither this nor "banned", so the lookup goes on without the cache.
  const bool caching = caching_on.load(std::memory_order_relaxed) && state == KB_RDNS_CACHED;
  if (caching) {
    inet_cache_key probe{};
    memcpy(&probe.address, sa, salen < sizeof probe.address ? salen : sizeof probe.address);
    probe.ni_flags = flags;
    void *found = nullptr;
    if (kb_hash_find_copy(reverse_table, &probe, &found) == 0 && found) {
      DPRINTF(5, "kb_getnameinfo(): Found the entry in getnameinfo_cache ...\n");
      auto *hit = static_cast<inet_cache_key *>(found);
      int rc = 0;
      // An entry with neither name is how a failed lookup is stored, so it is answered with the
      // same error again.
      if (hit->host[0] == '\0' && hit->service[0] == '\0') {
        rc = record(kEaiNoname);
      } else {
        if (hit->host[0] && host && hostlen > 0) kb_strlcpy(host, hit->host, hostlen);
        if (hit->service[0] && serv && servlen > 0) kb_strlcpy(serv, hit->service, servlen);
      }
      free(hit);
      return rc;
    }
  }
  DPRINTF(5, "kb_getnameinfo(): Entry in getnameinfo_cache  not found...\n");

  const sockaddr *ask = sa;
  socklen_t ask_len = salen;
  sockaddr_in unmapped;
  if (host && sa->sa_family == AF_INET6 && salen >= sizeof(sockaddr_in6)) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    // Link-local addresses are not sent to the resolver. The text is made here from the last four
    // groups, for example fe80::1:2:3:4, without leading zeros; if a name is required, the answer
    // is that there is none.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
      if (flags & NI_NAMEREQD) return record(kEaiNoname);
      uint16_t g[8];
      memcpy(g, in6->sin6_addr.s6_addr, sizeof g);
      if (hostlen > 0)
        kb_snprintf(host, hostlen, "fe80::%x:%x:%x:%x", ntohs(g[4]), ntohs(g[5]), ntohs(g[6]), ntohs(g[7]));
      return 0;
    }
    // An IPv4 address in IPv6 form is looked up as plain IPv4. The cache entry below still uses
    // the caller's original address, because the probe above is built from that one.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      kb_sockaddr_unmap(in6, &unmapped);
      ask = reinterpret_cast<const sockaddr *>(&unmapped);
      ask_len = sizeof unmapped;
    }
  }

  const auto gni = resolve_gni.load(std::memory_order_relaxed);
  const int rc = gni(ask, ask_len, host, hostlen, serv, servlen, flags);

  // Only success and "no such name" are kept; other errors may pass and are asked again.
  if (caching && (rc == 0 || rc == kEaiNoname)) {
    inet_cache_key *key =
        inet_cache_key_new(rc == 0 ? host : nullptr, rc == 0 ? serv : nullptr, nullptr, sa, salen, flags);
    if (key) {
      const int32_t ttl =
          rc == 0 ? positive_ttl.load(std::memory_order_relaxed) : negative_ttl.load(std::memory_order_relaxed);
      // The same record goes in as key and as value, so a failed insert needs exactly one free.
      if (kb_hash_insert_ttl(reverse_table, key, key, ttl, 0) != 0)
        free(key);
      else
        DPRINTF(5, "kb_getnameinfo(): Successfully added entry into getnameinfo_cache ...\n");
    }
  }
  return rc != 0 ? record(rc) : 0;
}

// kb_inet_cache_remove_host finds only entries whose hints equal these, because the hints are part
// of the forward key.
addrinfo kb_canonical_hints(void) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return hints;
}

// ---- Maintenance -----------------------------------------------------------

void kb_inet_cache_remove_host(const char *host) {
  if (!inet_ready.load(std::memory_order_acquire) || !caching_on.load(std::memory_order_relaxed) || !host) return;
  addrinfo hints = kb_canonical_hints();

  addrinfo *list = nullptr;
  // Asks only the cache, so that removing a host causes no DNS traffic. It must come before the
  // forward entry is removed, since that entry supplies the addresses whose reverse entries are to
  // go.
  if (kb_getaddrinfo_cached(host, nullptr, &hints, &list) == 0) {
    kb_status st = 0;
    for (const addrinfo *n = list; n; n = n->ai_next) {
      inet_cache_key probe{};
      if (n->ai_addr)
        memcpy(&probe.address, n->ai_addr, n->ai_addrlen < sizeof probe.address ? n->ai_addrlen : sizeof probe.address);
      probe.ni_flags = NI_NAMEREQD;
      const kb_status one = kb_hash_remove(reverse_table, &probe, nullptr);
      // An address without a reverse entry is normal and no error. Of real failures the last one
      // is reported after the loop, so the other addresses are still tried.
      if (one != 0 && one != KB_ENOENT) st = one;
    }
    if (st != 0) {
      char text[KB_LASTERR_TEXT_SIZE];
      msg_print(202841, sys_code(SEV_CRITICAL, errno), MSG_STDERR,
                "Unable to remove client '%s' from the DNS Level-1 nameinfo cache: %s\n", ARG_HOST, host, ARG_ERRTEXT,
                kb_errstr(text, sizeof text));
    } else {
      DPRINTF(7, "client '%s' removed from the DNS Level-1 nameinfo cache", host);
    }
    kb_freeaddrinfo(list);
  }

  inet_cache_key probe{};
  kb_strlcpy(probe.host, host, sizeof probe.host);
  probe.hints = hints;
  kb_status st = 0;
  // Tries up to ten times with 200 ms after each failed try, so the call may block for about two
  // seconds.
  for (int attempt = 0; attempt < 10; attempt++) {
    st = kb_hash_remove_checked(forward_table, &probe, nullptr);
    if (st == 0 || st == KB_ENOENT) break;
    kb_sleep_ms(200);
  }
  forward_changed();
  if (st != 0 && st != KB_ENOENT) {
    char text[KB_LASTERR_TEXT_SIZE];
    msg_print(202842, sys_code(SEV_CRITICAL, errno), MSG_STDERR,
              "Unable to remove client '%s' from the DNS Level-1 addrinfo cache: %s\n", ARG_HOST, host, ARG_ERRTEXT,
              kb_errstr(text, sizeof text));
  } else {
    DPRINTF(7, "client '%s' removed from the DNS Level-1 addrinfo cache", host);
  }
}

int kb_inet_cache_clear(void) {
  ensure_init();
  const kb_status a = kb_hash_clear(forward_table);
  // Without this the threads would go on answering from their own slots after the clear.
  forward_changed();
  const kb_status b = kb_hash_clear(reverse_table);
  return a == 0 && b == 0 ? 0 : -1;
}

void kb_inet_cache_dump(void) {
  ensure_init();
  kb_hash_foreach(forward_table, dump_forward, nullptr);
  kb_hash_foreach(reverse_table, dump_reverse, nullptr);
}

// A negative argument leaves that time as it is, so (-1, 30) changes only the one for unknown
// hosts.
void kb_inet_cache_set_ttl(int32_t positive, int32_t negative) {
  if (positive >= 0) positive_ttl.store(positive, std::memory_order_relaxed);
  if (negative >= 0) negative_ttl.store(negative, std::memory_order_relaxed);
}

void kb_inet_cache_get_ttl(int32_t *positive, int32_t *negative) {
  if (positive) *positive = positive_ttl.load(std::memory_order_relaxed);
  if (negative) *negative = negative_ttl.load(std::memory_order_relaxed);
}

// ---- Reverse-DNS policy ----------------------------------------------------

msgrec *kb_rdns_state_set(const char *state) {
  ensure_init();
  if (kb_mutex_lock(_Kb_inet_rdns_mutex) != 0)
    return msg_report(208158, sys_code(SEV_ERROR, errno), "Unable to lock _Kb_inet_rdns_mutex: %s\n", ARG_ERRTEXT,
                      kb_strerror(errno));
  msgrec *rec = nullptr;
  // Null as the result means success. The names are compared without regard to case, and an
  // unknown one leaves the state unchanged.
  if (!state) {
    rec = msg_report(208159, sys_code(SEV_SEVERE, EINVAL), "Invalid Reverse DNS state 'NULL' selected.\n");
  } else {
    int value = -1;
    if (kb_strcasecmp(state, "uncached") == 0)
      value = KB_RDNS_UNCACHED;
    else if (kb_strcasecmp(state, "cached") == 0)
      value = KB_RDNS_CACHED;
    else if (kb_strcasecmp(state, "banned") == 0)
      value = KB_RDNS_BANNED;
    if (value >= 0) {
      rdns_state = value;
      DPRINTF(1, "Reverse DNS state set to '%s'.\n", state);
    } else {
      rec = msg_report(208160, sys_code(SEV_SEVERE, EINVAL), "Invalid Reverse DNS state '%s' selected.\n", ARG_KEYWORD,
                       state);
    }
  }
  if (kb_mutex_unlock(_Kb_inet_rdns_mutex) != 0) {
    msgrec *unlock = msg_report(208161, sys_code(SEV_CRITICAL, errno), "Unable to unlock _Kb_inet_rdns_mutex: %s\n",
                                ARG_ERRTEXT, kb_strerror(errno));
    msgrec_print(unlock);
    // An earlier error has priority as the result; the unlock failure has been printed by then and
    // is not lost.
    if (!rec) rec = unlock;
  }
  return rec;
}

int kb_rdns_state_get(void) {
  ensure_init();
  if (kb_mutex_lock(_Kb_inet_rdns_mutex) != 0) {
    msg_print(208158, sys_code(SEV_ERROR, errno), MSG_STDERR, "Unable to lock _Kb_inet_rdns_mutex: %s\n", ARG_ERRTEXT,
              kb_strerror(errno));
    // Lets the caller go on without a known policy; kb_getnameinfo then neither refuses the lookup
    // nor uses its cache.
    return KB_RDNS_UNKNOWN;
  }
  const int state = rdns_state;
  if (kb_mutex_unlock(_Kb_inet_rdns_mutex) != 0) {
    msg_print(208161, sys_code(SEV_CRITICAL, errno), MSG_STDERR, "Unable to unlock _Kb_inet_rdns_mutex: %s\n",
              ARG_ERRTEXT, kb_strerror(errno));
    // A mutex that cannot be released would block the next caller, so the process is asked to end.
    raise(SIGTERM);
  }
  return state;
}

const char *kb_rdns_state_name(int state) {
  switch (state) {
    case KB_RDNS_BANNED:
      return "banned";
    case KB_RDNS_UNCACHED:
      return "uncached";
    case KB_RDNS_CACHED:
      return "cached";
    case KB_RDNS_UNKNOWN:
      return "unknown";
    default:
      return "";
  }
}

void kb_rdns_state_log(void) {
  msg_print(208344, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDOUT, "Reverse DNS state set to '%s'.\n", ARG_TEXT,
            kb_rdns_state_name(kb_rdns_state_get()));
}

// ---- Local-address test ----------------------------------------------------

int kb_sockaddr_is_local_cached(const sockaddr *sa) {
  // Only positive results are kept: a local address is found in the list next time, while a
  // foreign one goes through both tests at each call. Null counts as not local.
  if (!sa) return 0;
  ensure_init();
  void *found = nullptr;
  if (kb_list_find(local_addrs, sa, &found) == 0) return 1;
  if (!kb_sockaddr_is_loopback(sa) && !kb_sockaddr_is_local(sa)) return 0;
  auto *copy = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
  // Without memory the answer is still right; it is just not remembered.
  if (copy) {
    socklen_t len = kb_sockaddr_len(sa);
    if (len > sizeof *copy) len = sizeof *copy;
    memcpy(copy, sa, len);
    // The copy is key and value at once, since local_compare needs nothing but the address. If it
    // cannot be added, it still belongs to this function.
    if (kb_list_append(local_addrs, copy, copy) != 0) free(copy);
  }
  return 1;
}
