// User and group lookups with the process-wide answer cache.
#include "kbusers.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kbcontainers.h"
#include "kbobject.h"
#include "kbtsd.h"

namespace {

KBOnce cache_once = KB_ONCE_INIT;
KBList *cache_list = nullptr;

// The system calls behind the cache; tests replace them.
using Lookups = kbusers_test::Lookups;
// Atomic, so set_lookups can swap a function while other threads are looking things up.
std::atomic<decltype(Lookups::getpwnam_r)> sys_getpwnam_r{&getpwnam_r};
std::atomic<decltype(Lookups::getpwuid_r)> sys_getpwuid_r{&getpwuid_r};
std::atomic<decltype(Lookups::getgrnam_r)> sys_getgrnam_r{&getgrnam_r};
std::atomic<decltype(Lookups::getgrgid_r)> sys_getgrgid_r{&getgrgid_r};

// Keeps errno across the cache's list calls, which record a miss as the
// thread's last error.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// strdup that keeps NULL as NULL; *ok cleared when memory runs out.
char *dup_or_null(const char *text, bool *ok) {
  if (!text) return nullptr;
  char *copy = strdup(text);
  // ok is only ever cleared, never set, so a caller can make several copies in a row and test it
  // once at the end.
  if (!copy) *ok = false;
  return copy;
}

void free_members(char **members) {
  if (!members) return;
  for (char **m = members; *m; ++m) free(*m);
  free(members);
}

// Owned copy of a NULL-terminated text array; NULL stays NULL.
char **dup_members(char *const *members, bool *ok) {
  if (!members) return nullptr;
  size_t n = 0;
  while (members[n]) ++n;
  // The zeroed array is NULL-terminated at each stage of the copying, which lets free_members
  // clean up after a strdup that fails halfway.
  char **copy = static_cast<char **>(calloc(n + 1, sizeof(char *)));
  if (!copy) {
    *ok = false;
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    copy[i] = strdup(members[i]);
    if (!copy[i]) {
      *ok = false;
      free_members(copy);
      return nullptr;
    }
  }
  return copy;
}

user_cache_entry *entry_alloc() {
  auto *e = static_cast<user_cache_entry *>(calloc(1, sizeof(user_cache_entry)));
  // Zeroed memory is not an empty entry: 0 is a valid uid and gid, so unset ids have to be -1.
  if (e) user_cache_key_init(e);
  return e;
}

// Adds a fresh copy of `entry` to the cache; a refused or failed addition
// frees the copy (another thread may have added the same answer meanwhile).
void cache_add(const user_cache_entry *entry) {
  auto *copy = static_cast<user_cache_entry *>(user_cache_entry_copy(const_cast<user_cache_entry *>(entry)));
  if (!copy) return;
  if (kb_list_append_ttl(cache_list, copy, copy, USER_CACHE_TTL) != 0) user_cache_entry_free(copy);
}

// A copy of the cached answer matching `key`, or NULL.
user_cache_entry *cache_find(const user_cache_entry *key) {
  void *copy = nullptr;
  // The copy belongs to the caller, who releases it with user_cache_entry_free. Working on a copy
  // means another thread may drop the cached entry meanwhile.
  if (kb_list_find_copy(cache_list, key, &copy) != 0) return nullptr;
  return static_cast<user_cache_entry *>(copy);
}

void user_cache_add_passwd(const struct passwd *pwd) {
  user_cache_entry e;
  user_cache_key_init(&e);
  // The entry only borrows the strings of pwd, and cache_add makes its own copy. It must therefore
  // never reach user_cache_entry_free.
  e.user_name = pwd->pw_name;
  e.uid = static_cast<int>(pwd->pw_uid);
  e.gid = static_cast<int>(pwd->pw_gid);
  e.home = pwd->pw_dir;
  e.shell = pwd->pw_shell;
  cache_add(&e);
}

void user_cache_add_group(const struct group *grp) {
  user_cache_entry e;
  user_cache_key_init(&e);
  e.group_name = grp->gr_name;
  e.group_id = static_cast<int>(grp->gr_gid);
  e.members = grp->gr_mem;
  cache_add(&e);
}

// A key for a lookup by user name or uid / group name or group id.
user_cache_entry user_key(const char *name, int uid) {
  // The key borrows name and lives on the stack, so it is valid only as long as the caller's
  // string. The field not asked for stays NULL or -1, which the comparison ignores.
  user_cache_entry e;
  user_cache_key_init(&e);
  e.user_name = const_cast<char *>(name);
  e.uid = uid;
  return e;
}

user_cache_entry group_key(const char *name, int gid) {
  user_cache_entry e;
  user_cache_key_init(&e);
  e.group_name = const_cast<char *>(name);
  e.group_id = gid;
  return e;
}

// The reentrant lookup shared by the four wrappers: answer from the cache,
// else ask the system and cache what it said (a record, or the absence).
template <typename Rec, typename Sys, typename Fill, typename Add>
int cached_lookup(const user_cache_entry &key, Rec *rec, char *buf, size_t size, Rec **result, Sys sys, Fill fill,
                  Add add) {
  // The checks run before the cache is touched, and *result is cleared early, so it is NULL on
  // every later error return. A NULL buf is accepted only with a size of 0.
  if (!result) return EINVAL;
  *result = nullptr;
  if (!rec || (!buf && size)) return EINVAL;
  user_cache_init();
  // An id of -1 names nobody: such a lookup is passed through uncached.
  const bool cacheable = key.user_name || key.group_name || key.uid != -1 || key.group_id != -1;
  if (!cacheable) return sys(rec, buf, size, result);
  {
    ErrnoKeeper keep;
    if (user_cache_entry *copy = cache_find(&key)) {
      // fill reports ERANGE for a short buffer just as the system call does, so a caller's retry
      // with a larger one works for cached answers too. For a cached absence it returns 0 and
      // leaves *result NULL.
      const int rc = fill(copy, rec, buf, size, result);
      user_cache_entry_free(copy);
      return rc;
    }
  }
  const int rc = sys(rec, buf, size, result);
  // Failures such as ERANGE are not cached; they say nothing about whether the name or id exists.
  if (rc != 0) return rc;
  // Protects the errno the system call left behind from the cache's own calls.
  ErrnoKeeper keep;
  if (*result)
    add(*result);
  else
    cache_add(&key);  // the name or id alone: a cached absence
  return 0;
}

// Per-thread call: the thread's buffer grows by doubling while the lookup
// says ERANGE.
template <typename Rec, typename Lookup>
Rec *per_thread(Rec *rec, char **buf, uint64_t *bufsize, Lookup lookup) {
  if (!*buf) {
    *buf = static_cast<char *>(malloc(2048));
    if (!*buf) return nullptr;
    *bufsize = 2048;
  }
  for (;;) {
    Rec *result = nullptr;
    const int rc = lookup(rec, *buf, static_cast<size_t>(*bufsize), &result);
    // A return of 0 with a NULL result means there is no such record; errno is not set here for
    // that case.
    if (rc == 0) return result;
    if (rc != ERANGE) {
      errno = rc;
      return nullptr;
    }
    // The size goes 2048, 4096, 8192 and so on. The check below stops when doubling wraps around
    // or no longer fits a size_t.
    const uint64_t bigger = *bufsize * 2;
    if (bigger <= *bufsize || bigger > SIZE_MAX) {
      errno = ERANGE;
      return nullptr;
    }
    // The old content is not needed, since the lookup starts afresh, so malloc does in place of
    // realloc. The old buffer is freed only once the new one exists, so on failure *buf and
    // *bufsize still match.
    char *grown = static_cast<char *>(malloc(static_cast<size_t>(bigger)));
    if (!grown) return nullptr;
    free(*buf);
    *buf = grown;
    *bufsize = bigger;
  }
}

void cache_create() {
  cache_list = kb_list_create(user_cache_entry_free, user_cache_entry_copy, user_cache_compare, nullptr, 1);
  if (!cache_list) kb_module_fatal("Failed to create user cache list: %s.\n");
}

}  // namespace

// Has to run before anything uses cache_list, which is NULL until then. Repeated calls cost only
// the kb_once check.
void user_cache_init(void) { kb_once(&cache_once, cache_create); }

// Marks each field as unset, with NULL for texts and -1 for ids. Old pointers are overwritten, not
// freed, so this is for fresh entries only.
void user_cache_key_init(user_cache_entry *entry) {
  if (!entry) return;
  entry->user_name = nullptr;
  entry->uid = -1;
  entry->gid = -1;
  entry->home = nullptr;
  entry->shell = nullptr;
  entry->group_name = nullptr;
  entry->group_id = -1;
  entry->members = nullptr;
}

// Only for entries whose structure and texts all come from the heap, as user_cache_entry_copy
// makes them. A partly filled copy is fine, because its missing texts are NULL.
void user_cache_entry_free(void *entry) {
  auto *e = static_cast<user_cache_entry *>(entry);
  if (!e) return;
  free(e->user_name);
  free(e->home);
  free(e->shell);
  free(e->group_name);
  free_members(e->members);
  free(e);
}

void *user_cache_entry_copy(void *entry) {
  const auto *src = static_cast<const user_cache_entry *>(entry);
  if (!src) return nullptr;
  user_cache_entry *e = entry_alloc();
  if (!e) return nullptr;
  bool ok = true;
  e->user_name = dup_or_null(src->user_name, &ok);
  e->uid = src->uid;
  e->gid = src->gid;
  e->home = dup_or_null(src->home, &ok);
  e->shell = dup_or_null(src->shell, &ok);
  e->group_name = dup_or_null(src->group_name, &ok);
  e->group_id = src->group_id;
  e->members = dup_members(src->members, &ok);
  // One check covers all the copies above. Whatever was copied before the failure is freed with
  // the entry, so the caller gets a complete copy or NULL.
  if (!ok) {
    user_cache_entry_free(e);
    return nullptr;
  }
  return e;
}

// Tells only equal (0) from different (1) and gives no order. The first field set on both sides
// decides, names before ids, so a record stored by a name lookup also answers a lookup for its
// uid.
int user_cache_compare(const void *a, const void *b) {
  const auto *x = static_cast<const user_cache_entry *>(a);
  const auto *y = static_cast<const user_cache_entry *>(b);
  if (!x || !y) return 1;
  if (x->user_name && y->user_name) return strcmp(x->user_name, y->user_name) != 0;
  if (x->group_name && y->group_name) return strcmp(x->group_name, y->group_name) != 0;
  if (x->uid != -1 && y->uid != -1) return x->uid != y->uid;
  if (x->group_id != -1 && y->group_id != -1) return x->group_id != y->group_id;
  // With no field in common there is no match: a user never equals a group, and the cached absence
  // of a name does not answer a lookup by uid.
  return 1;
}

int user_cache_fill_passwd(const user_cache_entry *entry, struct passwd *pwd, char *buf, size_t size,
                           struct passwd **result) {
  *result = nullptr;
  // A real record has both name and uid. An entry with just one of them is a cached absence: a
  // failed lookup for "bob" left the name with a uid of -1.
  if (!entry->user_name || entry->uid == -1) {
    if (size) buf[0] = '\0';
    return 0;
  }
  const char *texts[3] = {entry->user_name, entry->home ? entry->home : "", entry->shell ? entry->shell : ""};
  size_t lens[3];
  size_t need = 0;
  for (int i = 0; i < 3; ++i) {
    lens[i] = strlen(texts[i]);
    // Each text counts with its NUL: "bob", "/home/bob" and "/bin/sh" need 4 + 10 + 8 = 22 bytes.
    // With 21 the result is ERANGE, and neither pwd nor buf has been changed.
    need += lens[i] + 1;
  }
  if (need > size) return ERANGE;
  // Members the cache does not hold, such as pw_gecos, stay zero in an answer filled from it.
  memset(pwd, 0, sizeof(*pwd));
  memset(buf, 0, size);
  pwd->pw_uid = static_cast<uid_t>(entry->uid);
  pwd->pw_gid = static_cast<gid_t>(entry->gid);
  char *out = buf;
  // Must list the fields in the same order as texts, since one index serves both arrays.
  char **fields[3] = {&pwd->pw_name, &pwd->pw_dir, &pwd->pw_shell};
  for (int i = 0; i < 3; ++i) {
    memcpy(out, texts[i], lens[i] + 1);
    *fields[i] = out;
    out += lens[i] + 1;
  }
  *result = pwd;
  return 0;
}

// Packs the whole record into buf: the name, padding, the member pointers with their closing NULL,
// then the member texts. grp points into buf, so buf must live as long as grp is used.
int user_cache_fill_group(const user_cache_entry *entry, struct group *grp, char *buf, size_t size,
                          struct group **result) {
  *result = nullptr;
  if (!entry->group_name || entry->group_id == -1) {
    if (size) buf[0] = '\0';
    return 0;
  }
  const size_t name_len = strlen(entry->group_name) + 1;
  size_t count = 0;
  size_t text_len = 0;
  if (entry->members)
    for (char **m = entry->members; *m; ++m, ++count) text_len += strlen(*m) + 1;
  // The pointer array starts at the first aligned address after the name.
  const uintptr_t base = reinterpret_cast<uintptr_t>(buf);
  // The address is rounded up, not the offset, because buf itself may be unaligned. With buf at
  // 0x1003 and a 6-byte name, 0x1009 becomes 0x1010, an offset of 13.
  const uintptr_t array_at = (base + name_len + 7) & ~uintptr_t{7};
  const size_t array_off = static_cast<size_t>(array_at - base);
  // For an aligned buf, the group "staff" with members "ann" and "bob" and 8-byte pointers, this
  // is 8 + 3 * 8 + 8 = 40 bytes.
  const size_t need = array_off + (count + 1) * sizeof(char *) + text_len;
  if (need > size) return ERANGE;
  memset(grp, 0, sizeof(*grp));
  memset(buf, 0, size);
  grp->gr_gid = static_cast<gid_t>(entry->group_id);
  memcpy(buf, entry->group_name, name_len);
  grp->gr_name = buf;
  char **array = reinterpret_cast<char **>(buf + array_off);
  char *out = buf + array_off + (count + 1) * sizeof(char *);
  for (size_t i = 0; i < count; ++i) {
    const size_t len = strlen(entry->members[i]) + 1;
    memcpy(out, entry->members[i], len);
    array[i] = out;
    out += len;
  }
  // A group without members gets an empty list here, not a NULL gr_mem.
  array[count] = nullptr;
  grp->gr_mem = array;
  *result = grp;
  return 0;
}

int kb_getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t size, struct passwd **result) {
  // Caught here because a key with neither name nor id counts as uncacheable, and cached_lookup
  // would pass the NULL name on to the system call.
  if (!name) {
    if (result) *result = nullptr;
    return EINVAL;
  }
  return cached_lookup(
      user_key(name, -1), pwd, buf, size, result,
      [name](struct passwd *r, char *b, size_t s, struct passwd **out) {
        return sys_getpwnam_r.load(std::memory_order_relaxed)(name, r, b, s, out);
      },
      user_cache_fill_passwd, user_cache_add_passwd);
}

int kb_getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t size, struct passwd **result) {
  // A uid of (uid_t)-1 becomes -1 in the key, the mark for "unset", and so takes the uncached
  // path.
  return cached_lookup(
      user_key(nullptr, static_cast<int>(uid)), pwd, buf, size, result,
      [uid](struct passwd *r, char *b, size_t s, struct passwd **out) {
        return sys_getpwuid_r.load(std::memory_order_relaxed)(uid, r, b, s, out);
      },
      user_cache_fill_passwd, user_cache_add_passwd);
}

int kb_getgrnam_r(const char *name, struct group *grp, char *buf, size_t size, struct group **result) {
  if (!name) {
    if (result) *result = nullptr;
    return EINVAL;
  }
  return cached_lookup(
      group_key(name, -1), grp, buf, size, result,
      [name](struct group *r, char *b, size_t s, struct group **out) {
        return sys_getgrnam_r.load(std::memory_order_relaxed)(name, r, b, s, out);
      },
      user_cache_fill_group, user_cache_add_group);
}

int kb_getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t size, struct group **result) {
  return cached_lookup(
      group_key(nullptr, static_cast<int>(gid)), grp, buf, size, result,
      [gid](struct group *r, char *b, size_t s, struct group **out) {
        return sys_getgrgid_r.load(std::memory_order_relaxed)(gid, r, b, s, out);
      },
      user_cache_fill_group, user_cache_add_group);
}

// The record and its texts belong to the thread and are overwritten by its next kb_getpwnam call.
// kb_getpwuid has a separate record and buffer, so the two do not disturb each other. A NULL name
// returns NULL with errno set to EINVAL.
struct passwd *kb_getpwnam(const char *name) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  return per_thread(
      &tsd->user_by_name, &tsd->user_by_name_buf, &tsd->user_by_name_bufsize,
      [name](struct passwd *r, char *b, size_t s, struct passwd **out) { return kb_getpwnam_r(name, r, b, s, out); });
}

struct passwd *kb_getpwuid(uid_t uid) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  return per_thread(
      &tsd->user_by_id, &tsd->user_by_id_buf, &tsd->user_by_id_bufsize,
      [uid](struct passwd *r, char *b, size_t s, struct passwd **out) { return kb_getpwuid_r(uid, r, b, s, out); });
}

struct group *kb_getgrgid(gid_t gid) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  return per_thread(
      &tsd->group_entry, &tsd->group_buf, &tsd->group_bufsize,
      [gid](struct group *r, char *b, size_t s, struct group **out) { return kb_getgrgid_r(gid, r, b, s, out); });
}

namespace kbusers_test {

// Returns the previous functions so that a test can put them back. A NULL argument or a NULL
// member selects the real system call. Answers already cached stay, so cache_clear is needed
// before the new functions are asked about the same names.
Lookups set_lookups(const Lookups *lookups) {
  Lookups old{sys_getpwnam_r.load(), sys_getpwuid_r.load(), sys_getgrnam_r.load(), sys_getgrgid_r.load()};
  sys_getpwnam_r.store(lookups && lookups->getpwnam_r ? lookups->getpwnam_r : &getpwnam_r);
  sys_getpwuid_r.store(lookups && lookups->getpwuid_r ? lookups->getpwuid_r : &getpwuid_r);
  sys_getgrnam_r.store(lookups && lookups->getgrnam_r ? lookups->getgrnam_r : &getgrnam_r);
  sys_getgrgid_r.store(lookups && lookups->getgrgid_r ? lookups->getgrgid_r : &getgrgid_r);
  return old;
}

void cache_clear(void) {
  // Makes sure the list exists, as a test may clear the cache before the first lookup.
  user_cache_init();
  ErrnoKeeper keep;
  kb_list_clear(cache_list);
}

}  // namespace kbusers_test
