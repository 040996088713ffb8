// The cluster layer: which cluster flavour this host belongs to, which
// (virtual) host owns a file-system path, whether a name is a virtual host
// active on this node, and a process-wide list of paths with their owners.
//
// Detection runs once a process, on the first call that needs the cluster
// type: the WK flavour first (/usr/sbin/wkmap or its cache file), then HP
// Serviceguard (cmviewcl, gated by /opt/cmcluster/conf/Varonel.clucheck).
// NO_CLU_QUERY=TRUE (any case) switches detection off; when no cluster is
// found and the variable was unset, the layer sets it to "TRUE" so that child
// processes skip the work. Without a cluster every host question is answered
// with this host's own name and no flavour code runs.
//
// Locking: clu_lock (a non-recursive read-write lock) guards the path list and
// every call into a flavour. Lock order across the host layer: a level-II
// table lock, then the inactive-client lock, then clu_lock; nothing here ever
// takes a level-II table lock while holding clu_lock.
//
// The environment switches of this layer (NO_CLU_QUERY,
// TRWA_BYPASS_CMGETCONF, QDX_MCSG_DISABLE_MNTPT_CHECK, QDX_WKMAP_LINE_SIZE)
// are ignored in a set-user-id (secure-execution) process.
#pragma once

#include <atomic>
#include <cstddef>

#include "kbfilelock.h"

// -99 not yet detected; 0 no cluster; 1 NATIVE (Serviceguard); 2 WK.
extern std::atomic<int> Clu_cluster_type;

enum { CLU_TYPE_UNKNOWN = -99, CLU_TYPE_NONE = 0, CLU_TYPE_NATIVE = 1, CLU_TYPE_WK = 2 };

// Start modes of clus_get_service_hostname.
enum { SM_STANDALONE = 1, SM_CLUSTER = 2 };

// Matcher: non-zero when both names stand for the same host.
typedef int (*clu_host_matcher)(const char *a, const char *b);

// One entry of the path list.
struct clu_pathl_node {
  char *path;  // owned
  char *host;  // owned; NULL until assigned
  clu_pathl_node *next;
};

// ---- Detection and queries --------------------------------------------------

void clu_init(void);
int clu_is_cluster_host(void);         // 1 for type 1 or 2; no detection of its own
int clu_is_native_cluster_host(void);  // not WK, and the Serviceguard node is up
int clu_is_localvirthost(const char *host);
// Next cluster mount entry; *cursor is NULL to start and NULL again at the end.
// The record stays valid until the next call with the same cursor.
struct kb_mntent *clu_get_vhost_mntent(void **cursor);
const char *clu_get_local_vhost_list(int restart);
const char *clu_dflt_name(void);
int clu_has_cfs(void);
int clu_build_cache(void);
void clu_set_local_vhost(const char *host);
int clu_is_cluster_mode(const char *name, const char *dir);
int clu_path_owner_ignore(int verbose);
int os_vers_major_num(void);

// ---- Host names and path ownership -----------------------------------------

char *clus_get_service_hostname(const char *host, const char *path, int mode, void *opaque, char *out, size_t size);
char *clus_validate_get_svc_host(const char *host, const char *path, void *opaque, char *out, size_t size);
char *clus_get_hostname(const char *host, const char *path, char *out, size_t size);
int clus_svc_host_valid(const char *canonical, const char *path, void *opaque);
char *clu_pathl_gethost(const char *path, char *out, size_t size);
// Expands a path held in a 12288-byte buffer in place; the buffer or NULL.
char *clu_pathl_expand(char *path);
int clu_pathl_hostmatch(const char *host, const char *path, clu_host_matcher matcher);
int clu_hosts_match(const char *a, const char *b, clu_host_matcher matcher);
int clu_hosts_matchbyname(const char *a, const char *b);

// ---- The path list -----------------------------------------------------------

void clu_pathl_addpath(const char *path);
void clu_pathl_addvirthosts(void);
void clu_pathl_finalize(void);
// *out: NULL, or a NULL-terminated xmalloc'd array of path copies (caller frees).
void clu_pathl_getmounts(const char *host, char ***out);
void clu_pathl_free(void);
int clu_is_pathl_created(void);
void clu_pathl_getvolname(const char *path, char *out);  // out: 12288 bytes
void pathlist_add_a_clushost(const char *path, const char *host);
// out: 256 bytes. 1 with the entry's host ("" when none), 0 at the end.
int pathlist_get_hostname(int index, char *out, clu_pathl_node **cursor);
// The list takes ownership of host.
void pathlist_set_hostname(char *host, clu_pathl_node *node);
void clu_pathl_normalize(char *(*rewrite)(const char *host));

// Exit clean-up.
void clu_lock_init(void);
void clu_lock_cleanup(void);
