// User and group lookups over the system's reentrant passwd and group calls,
// with a process-wide cache that keeps every answer (found or not found) for
// eight hours, and per-thread convenience calls whose records live in the
// calling thread's runtime block.
//
// Names are compared exactly: on Linux "Admin" and "admin" are two accounts.
// Passwords and comments are never cached.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <sys/types.h>

// Time to live of a cached answer, in seconds.
#define USER_CACHE_TTL 28800

// One cached answer. A user entry carries the user name and/or uid, a group
// entry the group name and/or group id; an id of -1 means none. Found user:
// user name and uid; user name not found: user name, uid -1; uid not found:
// no user name, uid set. Groups alike with group name and group id.
struct user_cache_entry {
  char *user_name;  // owned, or NULL
  int uid;
  int gid;           // the user's group id, -1 when none
  char *home;        // owned, or NULL
  char *shell;       // owned, or NULL
  char *group_name;  // owned, or NULL
  int group_id;
  char **members;  // owned NULL-terminated array of owned texts, or NULL
};

// ---- Reentrant lookups ------------------------------------------------------
// The system calls' contract: 0 with *result set to the filled record; 0 with
// *result NULL when there is no such user or group; otherwise an error number
// (ERANGE when the buffer is too small for a cached answer, or the system
// call's own). The record's texts point into the caller's buffer.
int kb_getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t size, struct passwd **result);
int kb_getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t size, struct passwd **result);
int kb_getgrnam_r(const char *name, struct group *grp, char *buf, size_t size, struct group **result);
int kb_getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t size, struct group **result);

// ---- Per-thread lookups -----------------------------------------------------
// The record in the calling thread's runtime block, or NULL when there is no
// such entry or the lookup failed. Valid until the same thread calls the same
// function again; the three use separate records and buffers (2048 bytes at
// first, doubled on ERANGE).
struct passwd *kb_getpwnam(const char *name);
struct passwd *kb_getpwuid(uid_t uid);
struct group *kb_getgrgid(gid_t gid);

// ---- Cache entries ----------------------------------------------------------
void user_cache_init(void);  // once per process; ends the process when the list cannot be made
// Empties every field (texts NULL, the three ids -1).
void user_cache_key_init(user_cache_entry *entry);
void user_cache_entry_free(void *entry);
// Deep copy, or NULL when memory runs out.
void *user_cache_entry_copy(void *entry);
// 0 when a and b are the same answer: equal user names (exact), else equal
// group names (exact), else equal uids other than -1, else equal group ids
// other than -1; anything else differs (1).
int user_cache_compare(const void *a, const void *b);
// Fill a caller's record and buffer from an entry: 0 (a cached absence gives
// *result NULL and an empty buffer), or ERANGE when the buffer is too small.
int user_cache_fill_passwd(const user_cache_entry *entry, struct passwd *pwd, char *buf, size_t size,
                           struct passwd **result);
int user_cache_fill_group(const user_cache_entry *entry, struct group *grp, char *buf, size_t size,
                          struct group **result);

// Seam for tests: the system calls behind the cache. set_lookups installs the
// given table (NULL restores the system's) and returns the previous one;
// cache_clear empties the process cache.
namespace kbusers_test {
struct Lookups {
  int (*getpwnam_r)(const char *, struct passwd *, char *, size_t, struct passwd **);
  int (*getpwuid_r)(uid_t, struct passwd *, char *, size_t, struct passwd **);
  int (*getgrnam_r)(const char *, struct group *, char *, size_t, struct group **);
  int (*getgrgid_r)(gid_t, struct group *, char *, size_t, struct group **);
};
Lookups set_lookups(const Lookups *lookups);
void cache_clear(void);
}  // namespace kbusers_test
