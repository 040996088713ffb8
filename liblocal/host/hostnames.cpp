// Level-II host-name and client caches: the host-name table "DNS_II", the
// client table "CLIENT_CACHE" and the inactive-client table "CLIENT_STATE",
// their locks, the resolving that fills them and the questions they answer.
//
// Lock order, fixed for the whole runtime:
//   1. table lock    (host-name table, client table, client mode)
//   2. inactive lock (inactive-client table)
//   3. cluster lock  (taken inside clu_is_localvirthost)
// A lock is only ever requested while holding locks above it in this list:
// client_is_active runs with the table lock held, clu_is_localvirthost with
// the table lock held, and dns_cache_maintenance releases the table lock
// before it takes the inactive lock. The cluster layer never calls back into
// these caches while it holds its lock.
//
// The resolver is called with the table lock released wherever the table can
// change meanwhile (dns_ii_get_group, client_cache_get_group), and the table
// is searched again afterwards; refreshing the local host's group resolves
// with the lock held. A head pointer is only used under the lock that was
// held when it was found.

#include "kbhostnames.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbcluster.h"
#include "kbdebugctl.h"
#include "kbenv.h"
#include "kbhostcache.h"
#include "kbhostgroups.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbaddrtext.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtime.h"
#include "msgrec.h"
#include "msgrender.h"

namespace {

constexpr size_t kNameSize = 1025;  // one resolved name
constexpr size_t kHostSize = 256;   // work buffers for names

KBOnce cache_once = KB_ONCE_INIT;
KBOnce state_once = KB_ONCE_INIT;
std::atomic<KBMutex *> table_lock{nullptr};
std::atomic<KBMutex *> inactive_lock{nullptr};

dns_cache_table dns_tab;     // guarded by table_lock
dns_cache_table client_tab;  // guarded by table_lock
dns_cache_table state_tab;   // guarded by inactive_lock

char local_host[kHostSize];  // written once by the init
std::atomic<int32_t> dns_max{DNS_II_DEFAULT_MAX};
std::atomic<int32_t> client_max{CLIENT_CACHE_DEFAULT_MAX};
// Maxima set by tests; 0 means the value read from the environment.
std::atomic<int32_t> dns_max_override{0};
std::atomic<int32_t> client_max_override{0};
std::atomic<int32_t> positive_ttl{DNS_II_POSITIVE_TTL};
std::atomic<int32_t> negative_ttl{DNS_II_NEGATIVE_TTL};

void ensure_init() { kb_once(&cache_once, host_cache_init); }
void ensure_state_init() { kb_once(&state_once, client_state_init); }

// The table lock held for a scope; released and taken again around resolver
// calls.
class TableLock {
 public:
  TableLock() : m_(table_lock.load(std::memory_order_acquire)) { relock(); }
  ~TableLock() { unlock(); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;
  void unlock() {
    if (held_) kb_mutex_unlock(m_);
    held_ = false;
  }
  void relock() { held_ = m_ && kb_mutex_lock(m_) == 0; }

 private:
  KBMutex *m_;
  bool held_ = false;
};

// A size variable: a decimal number (leading blanks and '+' allowed, the
// rest ignored) above dflt - 1, held at most at DNS_CACHE_SIZE_LIMIT; dflt
// when unset, not a number, negative or smaller.
int32_t read_max_size(const char *variable, int32_t dflt) {
  const char *text = kb_getenv(variable);
  if (!text) return dflt;
  const char *p = skip_spaces(text);
  if (*p == '-') return dflt;
  if (*p == '+') p++;
  int error = 0;
  const uint64_t n = kb_strtoul(p, nullptr, 10, &error);
  if (error == EINVAL) return dflt;
  if (error == ERANGE || n > static_cast<uint64_t>(DNS_CACHE_SIZE_LIMIT)) return DNS_CACHE_SIZE_LIMIT;
  return n >= static_cast<uint64_t>(dflt) ? static_cast<int32_t>(n) : dflt;
}

const char *errtext(char *buf, size_t size) { return kb_errstr(buf, size); }

bool is_valid(const dns_cache_entry *g, time_t now) { return g && g->expiry >= now && g->status == STATUS_OK; }

bool is_usable(const dns_cache_entry *g, time_t now) { return g && g->expiry >= now && g->status != STATUS_DELETED; }

int64_t positive_expiry(time_t now) { return now + positive_ttl.load(std::memory_order_relaxed); }
int64_t negative_expiry(time_t now) { return now + negative_ttl.load(std::memory_order_relaxed); }

int64_t client_expiry(time_t now) {
  const int mode = client_tab.mode;
  return mode == 1 || mode == 2 ? KB_TIME_FOREVER : positive_expiry(now);
}

std::string numeric_text(const addrinfo *node) {
  char buf[64] = "";
  if (node && node->ai_addr) kb_sockaddr_ntop(node->ai_addr, buf, sizeof buf);
  return buf;
}

// The canonical name a lookup gave: the first node's, else its first name.
const char *lookup_canonical(const addrinfo *list, char *const *names) {
  if (list->ai_canonname && list->ai_canonname[0]) return list->ai_canonname;
  return names[0];
}

bool is_local_name(const char *name) {
  return !name || kb_strcasecmp(name, local_host) == 0 || kb_is_loopback_name(name);
}

bool is_loopback_text(const char *name) {
  return kb_strcasecmp(name, "127.0.0.1") == 0 || kb_strcasecmp(name, "::1") == 0;
}

struct Lookup {
  addrinfo *list = nullptr;
  char **names = nullptr;
  ~Lookup() {
    kb_freeaddrinfo(list);
    strarray_free(names);
  }
};

// ---- Host-name table --------------------------------------------------------

int dns_ii_add_local_nics(dns_cache_table *t, dns_cache_entry *group) {
  if (kb_rdns_state_get() == KB_RDNS_BANNED) {
    DPRINTF(1,
            "Caching of all nics for this host not done due to reverse DNS lookups being "
            "banned.\n");
    return 0;
  }
  kb_netif *list = nullptr;
  if (kb_getnetifs(&list) != 0) return -1;
  int rc = 0;
  for (const kb_netif *n = list; n; n = n->next) {
    const auto *sa = reinterpret_cast<const sockaddr *>(&n->address);
    if (kb_sockaddr_is_any(sa)) continue;
    char numeric[64] = "";
    kb_sockaddr_ntop(sa, numeric, sizeof numeric);
    char host[kNameSize];
    if (kb_getnameinfo(sa, kb_sockaddr_len(sa), host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
      DPRINTF(1,
              "DNS lookup failed for address %s. Please ensure that the hostname and its aliases "
              "are updated in the DNS server\n",
              numeric);
      continue;
    }
    if (clu_is_localvirthost(host)) continue;
    const char *more[] = {numeric, nullptr};
    rc = dns_cache_add_aliases(t, group, host, more);
    if (rc != 0) break;
  }
  kb_freenetifs(list);
  return rc;
}

// Adds the aliases of a successful lookup to its group; false when one
// addition failed.
bool add_lookup_aliases(dns_cache_table *t, dns_cache_entry *group, const char *name, bool local, const char *canon,
                        const addrinfo *list, char *const *names) {
  if (!local || !clu_is_localvirthost(canon)) {
    const char *more[] = {name, nullptr};
    if (dns_cache_add_aliases(t, group, canon, more) != 0) return false;
  }
  int i = 0;
  for (const addrinfo *n = list; n; n = n->ai_next, i++) {
    if (names[i][0] == '\0') continue;
    const std::string numeric = numeric_text(n);
    if (clu_is_localvirthost(numeric.c_str())) continue;
    const char *more[] = {numeric.empty() ? nullptr : numeric.c_str(), nullptr};
    if (dns_cache_add_aliases(t, group, names[i], more) != 0) return false;
  }
  return dns_cache_add_aliases(t, group, local ? "localhost" : name, nullptr) == 0;
}

// Stores what a lookup of name (NULL or "": this host) gave: a group, or an
// unknown-host entry when there was no list or no name in it.
dns_cache_entry *dns_ii_add_lookup(dns_cache_table *t, const char *name, const addrinfo *list, char *const *names,
                                   time_t now) {
  const bool local = !name || !name[0];
  const char *shown = local ? local_host : name;
  bool any_name = false;
  for (int i = 0; list && names && names[i]; i++) any_name = any_name || names[i][0] != '\0';
  char err[KB_LASTERR_TEXT_SIZE];
  if (!list || !any_name) {
    if (list)
      DPRINTF(1,
              "DNS cache lookup failed for \"%s\": \"%s\". Please ensure that the hostname and "
              "its aliases are updated in the DNS server\n",
              shown, errtext(err, sizeof err));
    return dns_cache_add_host(t, nullptr, shown, nullptr, STATUS_UNKNOWN_HOST, negative_expiry(now));
  }
  const std::string canon = lookup_canonical(list, names);
  const std::string first = numeric_text(list);
  dns_cache_entry *group = dns_cache_add_host(t, first.empty() ? nullptr : first.c_str(), canon.c_str(), nullptr,
                                              STATUS_OK, positive_expiry(now));
  if (!group) return nullptr;
  if (local) {
    t->local_group = group;
    const size_t dot = canon.find('.');
    if (dot != std::string::npos) dns_cache_add_aliases(t, group, canon.substr(0, dot).c_str(), nullptr);
    if (dns_ii_add_local_nics(t, group) != 0)
      DPRINTF(1, "Failed to find any NIC addresses on the local host: %s", errtext(err, sizeof err));
  }
  if (!add_lookup_aliases(t, group, local ? nullptr : name, local, canon.c_str(), list, names)) {
    DPRINTF(1, "Failed to add %s entry to DNS cache: %s", canon.c_str(), errtext(err, sizeof err));
    dns_cache_delete_group(t, group);
    return nullptr;
  }
  if (local) t->local_group = group;
  return group;
}

void refresh_local_group(time_t now) {
  Lookup l;
  if (dns_lookup_with_names(nullptr, &l.list, &l.names) == 0)
    dns_ii_add_lookup(&dns_tab, nullptr, l.list, l.names, now);
}

// The group of a name from the table alone; for this host's names the local
// group, refreshed first when it is missing or expired.
dns_cache_entry *dns_ii_find_group(const char *name, time_t now) {
  if (!is_local_name(name)) return dns_cache_find_head(&dns_tab, name);
  if (!dns_tab.local_group || dns_tab.local_group->expiry < now) refresh_local_group(now);
  return dns_tab.local_group;
}

// The name's group (table lock held, released around the resolver): an
// unknown-host group is returned too.
// With keep_lock the resolver runs with the lock held: the table cannot
// change under the caller. *released (when given) is set when the lock was
// released.
dns_cache_entry *dns_ii_get_group(TableLock &lock, const char *name, time_t now, bool keep_lock = false,
                                  bool *released = nullptr) {
  dns_cache_entry *g = dns_ii_find_group(name, now);
  if (is_usable(g, now)) return g;
  if (released && !keep_lock) *released = true;
  if (!keep_lock) lock.unlock();
  Lookup l;
  const int rc = dns_lookup_with_names(name, &l.list, &l.names);
  if (!keep_lock) lock.relock();
  if (rc != 0) return dns_ii_add_lookup(&dns_tab, name, nullptr, nullptr, now);
  g = dns_ii_find_group(name, now);
  if (!is_usable(g, now)) g = dns_ii_add_lookup(&dns_tab, name, l.list, l.names, now);
  return g;
}

void log_inactive(const char *name, const char *tail) {
  DPRINTF(7, "DEBUG: Host %s is a retired or decommissioned client.Skipping the DNS lookup%s", name, tail);
}

// ---- Client table -----------------------------------------------------------

dns_cache_entry *client_cache_find_valid(const char *name, time_t now) {
  dns_cache_entry *g = dns_cache_find_head(&client_tab, name);
  return is_valid(g, now) ? g : nullptr;
}

// Adds the names of a lookup to the registered client they resolve to.
dns_cache_entry *add_client_names(const char *name, const Lookup &l, time_t now, int64_t expiry) {
  const char *canon = lookup_canonical(l.list, l.names);
  dns_cache_entry *client = client_cache_find_valid(canon, now);
  if (!client) return nullptr;
  const std::string head = client->name;
  const char *aliases[] = {name, strcmp(canon, name) != 0 ? canon : nullptr, nullptr};
  if (!dns_cache_add_host(&client_tab, nullptr, head.c_str(), aliases, STATUS_OK, expiry)) return nullptr;
  int i = 0;
  for (const addrinfo *n = l.list; n; n = n->ai_next, i++) {
    if (clu_is_localvirthost(l.names[i])) continue;
    const std::string numeric = numeric_text(n);
    const char *more[] = {l.names[i][0] ? l.names[i] : nullptr, nullptr};
    if (!dns_cache_add_host(&client_tab, numeric.empty() ? nullptr : numeric.c_str(), head.c_str(), more, STATUS_OK,
                            expiry))
      return nullptr;
  }
  // Additions to another client's group may have evicted this one.
  return client_cache_find_valid(head.c_str(), now);
}

// The client group of a name (table lock held, released around the
// resolver); names join a client only when they resolve to one registered.
dns_cache_entry *client_cache_get_group(TableLock &lock, const char *name, time_t now) {
  dns_cache_entry *g = client_cache_find_valid(name, now);
  if (g) return g;
  const int64_t expiry = client_expiry(now);
  if (!client_is_active(name)) return nullptr;
  lock.unlock();
  Lookup l;
  const int rc = dns_lookup_with_names(name, &l.list, &l.names);
  lock.relock();
  if (rc != 0) return nullptr;
  g = client_cache_find_valid(name, now);
  if (g) return g;
  return add_client_names(name, l, now, expiry);
}

// ---- Dumps ------------------------------------------------------------------

const char *table_name(const dns_cache_table *t) {
  if (t == &dns_tab) return "DNS_II";
  if (t == &client_tab) return "CLIENT_CACHE";
  if (t == &state_tab) return "CLIENT_STATE";
  return "DNS_CACHE";
}

const char *status_name(int32_t status) {
  switch (status) {
    case STATUS_OK:
      return "STATUS_OK";
    case STATUS_BUSY:
      return "STATUS_BUSY";
    case STATUS_DELETED:
      return "STATUS_DELETED";
    case STATUS_UNKNOWN_HOST:
      return "STATUS_UNKNOWN_HOST";
    default:
      return "unknown";
  }
}

// Seconds left, at least 0; an entry that never expires shows INT_MAX.
int seconds_left(int64_t expiry, time_t now) {
  if (expiry <= now) return 0;
  if (expiry - now >= INT_MAX) return INT_MAX;
  return static_cast<int>(expiry - now);
}

void print_size(const char *format, int32_t count) {
  msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR, format, ARG_INT, msgarg_int(count));
}

}  // namespace

// ---- Module state ----------------------------------------------------------

void host_cache_init(void) {
  KBMutex *m = kb_mutex_create();
  if (!m) kb_module_fatal("Failed to create DNS cache mutex: %s.\n");
  kb_getlocalhost(local_host, sizeof local_host);
  dns_max.store(read_max_size("MAX_DNS_CACHE_SIZE", DNS_II_DEFAULT_MAX), std::memory_order_relaxed);
  client_max.store(read_max_size("MAX_CLIENTS_CACHE_SIZE", CLIENT_CACHE_DEFAULT_MAX), std::memory_order_relaxed);
  table_lock.store(m, std::memory_order_release);
  kb_atexit(host_cache_cleanup);
}

// Empties both tables under the lock, then frees the lock: a later
// dns_ii_clear (the logging context's clean-up) finds empty tables.
void host_cache_cleanup(void) {
  KBMutex *m = table_lock.load(std::memory_order_acquire);
  if (m) {
    kb_mutex_lock(m);
    dns_cache_table_clear(&dns_tab);
    dns_cache_table_clear(&client_tab);
    table_lock.store(nullptr, std::memory_order_release);
    kb_mutex_unlock(m);
    kb_mutex_free(m);
  }
  kb_once_reset(&cache_once);
}

void client_state_init(void) {
  KBMutex *m = kb_mutex_create();
  if (!m) kb_module_fatal("Failed to create inactive client cache mutex: %s.\n");
  inactive_lock.store(m, std::memory_order_release);
  kb_atexit(client_state_cleanup);
}

void client_state_cleanup(void) {
  KBMutex *m = inactive_lock.load(std::memory_order_acquire);
  if (m) {
    kb_mutex_lock(m);
    dns_cache_table_clear(&state_tab);
    inactive_lock.store(nullptr, std::memory_order_release);
    kb_mutex_unlock(m);
    kb_mutex_free(m);
  }
  kb_once_reset(&state_once);
}

int32_t dns_cache_max_size(const dns_cache_table *table) {
  const bool dns = table == &dns_tab;
  const int32_t forced = (dns ? dns_max_override : client_max_override).load(std::memory_order_relaxed);
  if (forced > 0) return forced;
  return (dns ? dns_max : client_max).load(std::memory_order_relaxed);
}

// ---- Resolving -------------------------------------------------------------

int dns_lookup_with_names(const char *name, addrinfo **list, char ***names) {
  ensure_init();
  *list = nullptr;
  *names = nullptr;
  const int rdns = kb_rdns_state_get();
  const char *host = name ? name : local_host;
  const addrinfo hints = kb_canonical_hints();
  addrinfo *found = nullptr;
  if (kb_getaddrinfo(host, nullptr, &hints, &found) != 0) {
    if (dprintf_on(1)) {
      char err[KB_LASTERR_TEXT_SIZE];
      DPRINTF(1, "Forward DNS lookup failed for %s: %s\n", host, errtext(err, sizeof err));
    }
    return -1;
  }
  size_t count = 0;
  for (const addrinfo *n = found; n; n = n->ai_next) count++;
  char **texts = strarray_alloc(count, kNameSize);
  if (!texts) {
    kb_freeaddrinfo(found);
    return -1;
  }
  size_t i = 0;
  for (const addrinfo *n = found; n; n = n->ai_next, i++) {
    if (rdns != KB_RDNS_BANNED) {
      if (kb_getnameinfo(n->ai_addr, n->ai_addrlen, texts[i], kNameSize, nullptr, 0, NI_NAMEREQD) != 0) {
        texts[i][0] = '\0';
        if (dprintf_on(9)) {
          char err[KB_LASTERR_TEXT_SIZE];
          DPRINTF(9, "Reverse DNS lookup failed for %s: %s.\n", numeric_text(n).c_str(), errtext(err, sizeof err));
        }
      }
    } else if (n->ai_canonname && n->ai_canonname[0]) {
      kb_strlcpy(texts[i], n->ai_canonname, kNameSize);
    }
  }
  *list = found;
  *names = texts;
  return 0;
}

// ---- Questions about hosts ---------------------------------------------------

int kb_is_local_host(const char *name) {
  ensure_init();
  dns_cache_maintenance();
  if (!name || kb_strcasecmp(name, local_host) == 0 || is_loopback_text(name) || kb_is_loopback_name(name)) return 1;
  if (!client_is_active(name)) {
    log_inactive(name, ".\n");
    return 0;
  }
  int answer = 0;
  {
    TableLock lock;
    const time_t now = kb_time_cached();
    dns_cache_entry *g = dns_ii_get_group(lock, name, now);
    if (is_valid(g, now)) {
      if (!dns_tab.local_group) {
        refresh_local_group(now);
        g = dns_cache_find_head(&dns_tab, name);  // the refresh may have moved the name
      }
      answer = g && g == dns_tab.local_group;
    }
  }
  if (answer) return 1;

  char copy[kHostSize];
  kb_strlcpy(copy, name, sizeof copy);
  sockaddr_storage ss{};
  auto *sa = reinterpret_cast<sockaddr *>(&ss);
  if (kb_sockaddr_pton(name, sa) == 0) {
    char found[kHostSize];
    if (kb_getnameinfo(sa, kb_sockaddr_len(sa), found, sizeof found, nullptr, 0, NI_NAMEREQD) == 0) {
      kb_strlcpy(copy, found, sizeof copy);
    } else if (Debug.load(std::memory_order_relaxed) > 0 || kb_rdns_state_get() != KB_RDNS_BANNED) {
      char numeric[64] = "";
      kb_sockaddr_ntop(sa, numeric, sizeof numeric);
      char err[KB_LASTERR_TEXT_SIZE];
      const int code = 12000 + kb_status_to_errno(kb_get_error());
      msg_print(90480, code, MSG_STDERR, "Unable to determine the name of address '%s': %s\n", ARG_ADDR, numeric,
                ARG_ERRTEXT, errtext(err, sizeof err));
    }
  }
  return clu_is_localvirthost(copy);
}

char *dns_ii_canonical_name(const char *name, char *buf, size_t size) {
  if (buf && size > 0) buf[0] = '\0';
  if (!client_is_active(name)) {
    if (name) log_inactive(name, " \n");
    return nullptr;
  }
  ensure_init();
  dns_cache_maintenance();
  {
    TableLock lock;
    const time_t now = kb_time_cached();
    dns_cache_entry *g = dns_ii_get_group(lock, name, now);
    if (is_valid(g, now) && buf && size > 0) kb_strlcpy(buf, g->name, size);
  }
  return buf && size > 0 && buf[0] ? buf : nullptr;
}

char *dns_ii_canonical_name_dup(const char *name) {
  char buf[kHostSize];
  return dns_ii_canonical_name(name, buf, sizeof buf) ? strdup(buf) : nullptr;
}

int kb_host_is_known(char *text) {
  if (!text) return 1;
  ensure_init();
  if (kb_strcasecmp(text, local_host) == 0 || is_loopback_text(text) || kb_is_loopback_name(text)) return 1;
  const size_t n = strlen(text);
  if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
    memmove(text, text + 1, n - 2);
    text[n - 2] = '\0';
  }
  char buf[kHostSize];
  return dns_ii_canonical_name(text, buf, sizeof buf) ? 1 : 0;
}

// Both canonical names of kb_same_host come from one state of the table:
// each name's group is found or made (the lock released around the
// resolver); after a release both are read again under the lock without
// resolving. When the table
// changed meanwhile so that one is gone (a flush, an eviction, a removal) the
// round is repeated; the last round resolves with the lock held and reads
// both again too (the second lookup may have made room).
int kb_same_host(const char *a, const char *b) {
  if (a == b) return 1;
  if (!a || !b) return 0;
  if (kb_strcasecmp(a, b) == 0) return 1;
  const bool active_a = client_is_active(a), active_b = client_is_active(b);
  if (!active_a) log_inactive(a, " \n");
  if (!active_b) log_inactive(b, " \n");
  if (!active_a || !active_b) return 0;
  ensure_init();
  dns_cache_maintenance();
  constexpr int kRounds = 8;
  char ca[kHostSize] = "", cb[kHostSize] = "";
  TableLock lock;
  for (int round = 1;; round++) {
    const time_t now = kb_time_cached();
    const bool last = round == kRounds;
    bool released = false;
    const dns_cache_entry *ga = dns_ii_get_group(lock, a, now, last, &released);
    const dns_cache_entry *gb = dns_ii_get_group(lock, b, now, last, &released);
    // A question about this host may refresh its group with the lock held,
    // and the last round resolves with it held: either can change (evict,
    // free) the group found first.
    if (released || last || is_local_name(a) || is_local_name(b)) {
      ga = dns_ii_find_group(a, now);
      gb = dns_ii_find_group(b, now);
      if (!last && (!is_usable(ga, now) || !is_usable(gb, now))) continue;
    }
    if (is_valid(ga, now)) kb_strlcpy(ca, ga->name, sizeof ca);
    if (is_valid(gb, now)) kb_strlcpy(cb, gb->name, sizeof cb);
    break;
  }
  return ca[0] && cb[0] && kb_strcasecmp(ca, cb) == 0 ? 1 : 0;
}

// ---- Clients -----------------------------------------------------------------

int client_is_active(const char *name) {
  if (!name) return 0;
  ensure_state_init();
  KBMutexGuard guard(inactive_lock.load(std::memory_order_acquire));
  const dns_cache_entry *g = dns_cache_find_head(&state_tab, name);
  return g && g->status == STATUS_OK ? 0 : 1;
}

char *client_canonical_name(const char *name, char *buf, size_t size) {
  if (buf && size > 0) buf[0] = '\0';
  ensure_init();
  {
    TableLock lock;
    dns_cache_entry *g = client_cache_get_group(lock, name, kb_time_cached());
    if (g && buf && size > 0) kb_strlcpy(buf, g->name, size);
  }
  return buf && size > 0 && buf[0] ? buf : nullptr;
}

char *client_canonical_name_dup(const char *name) {
  char buf[kHostSize];
  return client_canonical_name(name, buf, sizeof buf) ? strdup(buf) : nullptr;
}

int kb_same_client(const char *a, const char *b) {
  if (!a || !b) return 0;
  if (kb_strcasecmp(a, b) == 0) return 1;
  char ca[kHostSize], cb[kHostSize];
  client_canonical_name(a, ca, sizeof ca);
  client_canonical_name(b, cb, sizeof cb);
  if (!ca[0] && !cb[0]) return 0;
  return strcmp(ca, cb) == 0 ? 1 : 0;
}

int client_cache_add(const char *name, const char *const *aliases) {
  if (!name) return 0;
  ensure_init();
  TableLock lock;
  const int64_t expiry = client_expiry(kb_time_cached());
  dns_cache_remove_name(&client_tab, name);
  return dns_cache_add_host(&client_tab, nullptr, name, aliases, STATUS_OK, expiry) ? 1 : 0;
}

int client_state_add(const char *name, const char *const *aliases) {
  if (!name) return 0;
  ensure_state_init();
  KBMutexGuard guard(inactive_lock.load(std::memory_order_acquire));
  return dns_cache_add_host(&state_tab, nullptr, name, aliases, STATUS_OK, KB_TIME_FOREVER) ? 1 : 0;
}

void client_cache_remove(const char *name) {
  if (!name) return;
  ensure_init();
  TableLock lock;
  dns_cache_remove_name(&client_tab, name);
}

void dns_ii_remove(const char *name) {
  if (!name) return;
  ensure_init();
  TableLock lock;
  dns_cache_remove_name(&dns_tab, name);
}

void client_state_remove(const char *name) {
  if (!name) return;
  ensure_state_init();
  KBMutexGuard guard(inactive_lock.load(std::memory_order_acquire));
  dns_cache_remove_name(&state_tab, name);
}

int client_cache_get_mode(void) {
  ensure_init();
  TableLock lock;
  return client_tab.mode;
}

void client_cache_set_mode(int mode) {
  ensure_init();
  TableLock lock;
  client_tab.mode = mode;
}

int client_cache_get_id(const char *name, kbui_t *out) {
  if (!out) return 0;
  *out = kbui_t{};
  if (!name) return 0;
  ensure_init();
  TableLock lock;
  const dns_cache_entry *g = client_cache_find_valid(name, kb_time_cached());
  if (!g || kbui_is_null(&g->id)) return 0;
  *out = g->id;
  return 1;
}

int client_cache_set_id(const char *name, const kbui_t *id) {
  if (!name || !id) return 0;
  ensure_init();
  TableLock lock;
  dns_cache_entry *g = client_cache_find_valid(name, kb_time_cached());
  if (!g) return 0;
  g->id = *id;
  return 1;
}

// ---- Maintenance -------------------------------------------------------------

// Each takes the table's lock when the module is set up; at exit, after the
// module's own clean-up, the tables are already empty.
void dns_ii_clear(void) {
  KBMutexGuard guard(table_lock.load(std::memory_order_acquire));
  dns_cache_table_clear(&dns_tab);
}

void client_cache_clear(void) {
  KBMutexGuard guard(table_lock.load(std::memory_order_acquire));
  dns_cache_table_clear(&client_tab);
}

void client_state_clear(void) {
  KBMutexGuard guard(inactive_lock.load(std::memory_order_acquire));
  dns_cache_table_clear(&state_tab);
}

void dns_ii_set_ttl(int32_t positive, int32_t negative) {
  if (positive >= 0) positive_ttl.store(positive, std::memory_order_relaxed);
  if (negative >= 0) negative_ttl.store(negative, std::memory_order_relaxed);
}

void dns_cache_table_dump(dns_cache_table *table) {
  if (!table) return;
  const time_t now = kb_time_cached();
  const char *dump_name = table_name(table);
  for (int32_t i = 0; i < table->count; i++) {
    const dns_cache_entry *e = dns_cache_at(table, i);
    const char *name = e->name && e->name[0] ? e->name : "null";
    const char *head = e->head && e->head->name && e->head->name[0] ? e->head->name : "null";
    msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDOUT,
              "%s: hostname: %s, status: %s, head: %s, TTL: %d secs\n", ARG_TEXT, dump_name, ARG_HOST, name, ARG_TEXT,
              status_name(e->status), ARG_HOST, head, ARG_INT, msgarg_int(seconds_left(e->expiry, now)));
  }
}

void kb_dns_cache_dump(void) {
  ensure_init();
  TableLock lock;
  msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR, "DNS (level I) cache:\n");
  kb_inet_cache_dump();
  msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR, "DNS (level II) cache:\n");
  print_size("Size: %d hosts:\n", dns_tab.count);
  dns_cache_table_dump(&dns_tab);
  msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR, "Clients cache:\n");
  print_size("Size: %d clients:\n", client_tab.count);
  dns_cache_table_dump(&client_tab);
}

// Each request is taken with an exchange, so that one arriving meanwhile
// waits for the next call instead of being lost.
void dns_cache_maintenance(void) {
  ensure_init();
  {
    TableLock lock;
    if (FlushDnsCache.exchange(0, std::memory_order_relaxed) > 0) {
      kb_inet_cache_clear();
      dns_cache_table_clear(&dns_tab);
      dns_cache_table_clear(&client_tab);
    }
    if (PrintDnsCache.exchange(0, std::memory_order_relaxed) > 0) kb_dns_cache_dump();
  }
  if (PrintInactiveClients.exchange(0, std::memory_order_relaxed) > 0) {
    ensure_state_init();
    KBMutexGuard guard(inactive_lock.load(std::memory_order_acquire));
    msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR,
              "Inactive Client's cache: (Clients in Retired or Decommissioned state)\n");
    print_size("Size: %d clients:\n", state_tab.count);
    dns_cache_table_dump(&state_tab);
  }
}

// ---- Test seam -------------------------------------------------------------

dns_cache_table *kb_hostcache_internal::dns_table() { return &dns_tab; }
dns_cache_table *kb_hostcache_internal::client_table() { return &client_tab; }
dns_cache_table *kb_hostcache_internal::state_table() { return &state_tab; }

void kb_hostcache_internal::set_max_sizes(int32_t dns, int32_t clients) {
  dns_max_override.store(dns > 0 ? dns : 0, std::memory_order_relaxed);
  client_max_override.store(clients > 0 ? clients : 0, std::memory_order_relaxed);
}
