// Level-II host-name and client caches: is a name this host, what is a
// host's canonical name, are two names the same host, and what is the
// canonical client name of a name.
//
// Three grouped tables (kbhostgroups.h) answer from memory while a group is
// valid (expiry >= kb_time_cached(), STATUS_OK):
//   "DNS_II"       host groups built from forward lookups (kb_getaddrinfo),
//                  with the local host's group;
//   "CLIENT_CACHE" registered clients and the names that resolve to them;
//   "CLIENT_STATE" retired or decommissioned clients, never looked up.
// A name that does not resolve is kept as STATUS_UNKNOWN_HOST for the
// negative time to live, so repeated questions do not reach the resolver.
//
// The debug commands FlushDnsCache, PrintDnsCache and PrintInactiveClients
// (kbdebugctl.h) are carried out by dns_cache_maintenance at the next
// local-host test or canonical-name question.
//
// Sizes: MAX_DNS_CACHE_SIZE (above 131071, else 131072) and
// MAX_CLIENTS_CACHE_SIZE (above 1048575, else 1048576; also the inactive
// table's), both held at most at 16777216 slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kbui.h"

struct dns_cache_table;

inline constexpr int32_t DNS_II_DEFAULT_MAX = 131072;
inline constexpr int32_t CLIENT_CACHE_DEFAULT_MAX = 1048576;
inline constexpr int32_t DNS_CACHE_SIZE_LIMIT = 16777216;
inline constexpr int32_t DNS_II_POSITIVE_TTL = 1800;
inline constexpr int32_t DNS_II_NEGATIVE_TTL = 1800;

// ---- Questions about hosts ---------------------------------------------------

// 1 when both are the same pointer, equal ignoring case, or have the same
// canonical name (ignoring case); else 0.
int kb_same_host(const char *a, const char *b);
// 1 when the name (NULL: this host) denotes this host or a cluster virtual
// host active on it; else 0.
int kb_is_local_host(const char *name);
// The canonical name into buf (cut to size), or NULL (unknown host, inactive
// client, NULL name).
char *dns_ii_canonical_name(const char *name, char *buf, size_t size);
// A heap copy of the canonical name (the caller frees it), or NULL.
char *dns_ii_canonical_name_dup(const char *name);
// 1 for NULL, this host, a loopback name or address, or a name with a
// canonical name; else 0. A text in [brackets] is unwrapped in place.
int kb_host_is_known(char *text);

// ---- Clients -----------------------------------------------------------------

char *client_canonical_name(const char *name, char *buf, size_t size);
char *client_canonical_name_dup(const char *name);
// 1 when equal ignoring case or their canonical client names are equal.
int kb_same_client(const char *a, const char *b);
// Registers a client under its name and aliases (NULL-terminated or NULL):
// 1 when its group was made.
int client_cache_add(const char *name, const char *const *aliases);
// Lists a retired or decommissioned client: 1 when its group was made.
int client_state_add(const char *name, const char *const *aliases);
void client_cache_remove(const char *name);
void dns_ii_remove(const char *name);
void client_state_remove(const char *name);
// Modes 1 and 2 make client entries never expire.
int client_cache_get_mode(void);
void client_cache_set_mode(int mode);
// 1 with the client's id when the client is valid and its id is set; else 0
// with the null id in *out.
int client_cache_get_id(const char *name, kbui_t *out);
// 1 when the client is valid and its id was stored; else 0.
int client_cache_set_id(const char *name, const kbui_t *id);
// 0 for NULL or a name listed as inactive (STATUS_OK); else 1.
int client_is_active(const char *name);

// ---- Maintenance ---------------------------------------------------------------

// Empty one table (at exit: under its lock while the lock still exists).
void dns_ii_clear(void);
void client_cache_clear(void);  // also sets the client mode back to 0
void client_state_clear(void);
// Sets each time to live (seconds) whose argument is 0 or more.
void dns_ii_set_ttl(int32_t positive, int32_t negative);
// Prints the level-I and level-II caches.
void kb_dns_cache_dump(void);
// One line per entry of the table in sorted order, on standard output.
void dns_cache_table_dump(dns_cache_table *table);
// Carries out the pending FlushDnsCache, PrintDnsCache and
// PrintInactiveClients requests.
void dns_cache_maintenance(void);

// ---- Module internals ------------------------------------------------------------

// Forward lookup of name (NULL: this host) with one name per node (reverse
// lookups, or the canonical name while they are banned): 0 with the list
// (kb_freeaddrinfo) and the names (strarray_free), or -1.
int dns_lookup_with_names(const char *name, struct addrinfo **list, char ***names);
void host_cache_init(void);
void host_cache_cleanup(void);
void client_state_init(void);
void client_state_cleanup(void);

// ---- Test seam -------------------------------------------------------------------
namespace kb_hostcache_internal {
// The three tables (read them only under the module's locks or while no
// other thread uses the module).
dns_cache_table *dns_table();
dns_cache_table *client_table();
dns_cache_table *state_table();
// Overrides the two maximum sizes read from the environment (0 or less
// drops an override).
void set_max_sizes(int32_t dns, int32_t clients);
}  // namespace kb_hostcache_internal
