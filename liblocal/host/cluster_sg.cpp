// The HP Serviceguard cluster flavour (type word NATIVE).
//
// It learns the packages from "cmviewcl -l package", the product's map file
// /opt/cmcluster/conf/.qdx_cluster (package, relocatable address, the paths
// that move with it) and the mount table, and keeps three lists: the package
// list with each package's virtual host, the path map (only raw devices and
// file systems mounted here) and the local virtual hosts. Nothing runs unless
// /opt/cmcluster/conf/Varonel.clucheck exists.
//
// cmviewcl is started without a shell: the host name is one argument, the
// child alone gets LC_ALL=C, its standard error goes to /dev/null. Every entry
// point holds hp_mutex for its whole run, so a lookup that builds and empties a
// temporary map is exclusive with every other use of the lists.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/cluster_flavour.h"
#include "kbcluster.h"
#include "kbcodeset.h"
#include "kbcontainers.h"
#include "kbdirs.h"
#include "kbfiles.h"
#include "kbfullpath.h"
#include "kbhostcache.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbaddrtext.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "msgrec.h"

namespace {

constexpr const char *kBinDir = "/opt/cmcluster/bin";
constexpr const char *kConfDir = "/opt/cmcluster/conf";
// Buffers handed to get_vhostname_from_ipaddr must have this size, because that function takes no
// size argument and writes up to this many bytes.
constexpr size_t kNameSize = 256;
constexpr size_t kPathSize = 4096;
constexpr int kLineSize = 1024;

// pkgname has to stay the first member: compare_first_text and the trace in empty_list read an
// element through its first text pointer. Both strings are heap copies owned by the element.
// vhostname stays NULL until a map-file line supplies an address for the package.
struct pkg_elem {
  char *pkgname;
  char *vhostname;
};

// fspath is the list key and has to stay first, as compare_first_text reads only that field. An
// element in the list owns its four strings, while the candidate built in parse_qdx_cluster_file
// merely borrows them. A zero rw marks an entry that a later one with nonzero rw may replace.
struct Cmap_fspath_vhost {
  char *fspath;
  uint32_t rw;
  char *pkgname;
  char *ipaddr;
  char *vhostname;
  uint32_t active;
};

struct host_elem {
  char *local_vhost;
};

KBOnce g_once = KB_ONCE_INIT;
KBMutex *hp_mutex = nullptr;  // hp_mutex
KBList *cmap_hp = nullptr;
KBList *pkglist = nullptr;
KBList *local_vhost_tab = nullptr;
char this_phostname[kNameSize];  // this_phostname
// Set once, inside the once-routine, so a delimiter changed in the map file later is not seen by
// this process, although the data lines are read again on each build.
char g_delim = ':';
KBIterator *g_local_iter = nullptr;  // cursor of list_vhost_hp
// Tells the very first call of list_vhost_hp from one that comes after the end of the list; in
// both cases g_local_iter is NULL.
bool g_local_first = true;
char g_local_name[kNameSize];

std::string conf_path(const char *name) { return std::string(kConfDir) + "/" + name; }
std::string cmviewcl_path() { return std::string(kBinDir) + "/cmviewcl"; }

// Element comparison: the first text field with strcmp, NULL first.
int compare_first_text(const void *a, const void *b) {
  // An argument may be a list element or the address of a bare char pointer, since both begin with
  // a text pointer. That is why the searches pass &key to kb_list_find instead of building a dummy
  // element.
  const char *x = a ? *static_cast<char *const *>(a) : nullptr;
  const char *y = b ? *static_cast<char *const *>(b) : nullptr;
  if (x == nullptr || y == nullptr) return x == y ? 0 : (x == nullptr ? -1 : 1);
  return strcmp(x, y);
}

void pkglist_free_elem(void *v) {
  // Also called directly on half-built elements. They come from calloc, so a string that was not
  // copied is NULL and free ignores it.
  auto *e = static_cast<pkg_elem *>(v);
  free(e->pkgname);
  free(e->vhostname);
  free(e);
}

void cmap_hp_free_elem(void *v) {
  auto *e = static_cast<Cmap_fspath_vhost *>(v);
  free(e->fspath);
  free(e->pkgname);
  free(e->ipaddr);
  free(e->vhostname);
  free(e);
}

void local_vhost_free_elem(void *v) {
  auto *e = static_cast<host_elem *>(v);
  free(e->local_vhost);
  free(e);
}

int errno_of_last_error() { return kb_status_to_errno(kb_get_error()); }

void report_errtext(int msgid, const char *format) {
  char text[1024];
  int code = 12000 + errno_of_last_error();
  msg_print(msgid, code, MSG_STDERR, format, ARG_ERRTEXT, kb_errstr(text, sizeof text));
}

// Takes the first character of the first matching value; an empty value keeps ":". For example,
// QDX_CLUSTER_DELIMITER=| sets "|", while ";" has to be quoted because it ends an unquoted value.
// "#" cannot be chosen, as get_line cuts the line there. It takes no lock, since it runs inside
// the once-routine.
void get_user_delimiter_char() {
  FILE *fp = kb_fopen(conf_path(".qdx_cluster").c_str(), "r", 0);
  if (fp == nullptr) return;
  char line[kLineSize];
  char value[4096];
  while (get_line(fp, line, sizeof line) != nullptr) {
    if (find_keyword_value("QDX_CLUSTER_DELIMITER=", line, value, nullptr, nullptr, nullptr)) {
      if (value[0] != '\0') g_delim = value[0];
      break;
    }
  }
  kb_fclose(fp);
}

void hp_resources_init() {
  hp_mutex = kb_mutex_create();
  // Each creation is tried only if the one before it succeeded, so the single test of
  // local_vhost_tab below covers the mutex and all three lists.
  if (hp_mutex) cmap_hp = kb_list_create(cmap_hp_free_elem, nullptr, compare_first_text, nullptr, 1);
  if (cmap_hp) pkglist = kb_list_create(pkglist_free_elem, nullptr, compare_first_text, nullptr, 1);
  if (pkglist) local_vhost_tab = kb_list_create(local_vhost_free_elem, nullptr, compare_first_text, nullptr, 1);
  if (local_vhost_tab == nullptr) {
    report_errtext(84694, "Unable to create mutex or list resource for cluster: %s.\n");
    raise(SIGTERM);
    // Reached when SIGTERM is ignored or its handler returns; the process must not go on with a
    // NULL mutex or list.
    abort();
  }
  DPRINTF(7, "KBMutex and KBList creation succeeded\n");
  if (kb_gethostname(this_phostname, sizeof this_phostname) != 0) {
    DPRINTF(7, "kb_gethostname() failed\n");
    kb_strlcpy(this_phostname, "localhost", sizeof this_phostname);
  }
  get_user_delimiter_char();
}

// Holds hp_mutex (after the once-routine) for one scope.
class HpGuard {
 public:
  // The comma operator runs the once-routine before hp_mutex is read; otherwise the first guard
  // would be given a NULL mutex. The helpers in this namespace take no lock themselves and rely on
  // the entry point holding this guard.
  HpGuard() : guard_((kb_once(&g_once, hp_resources_init), hp_mutex)) {}

 private:
  KBMutexGuard guard_;
};

// Empties one list through an iterator, removing the current entry each time.
void empty_list(KBList *list, const char *what) {
  KBIterator *it = kb_iter_create(list);
  if (it == nullptr) {
    DPRINTF(7, "Failed to create KBIterator object.\n");
    return;
  }
  void *v = nullptr;
  // Asks for the first element again after each removal, so the iterator never has to step on from
  // an element that is gone.
  while (kb_iter_first(it, &v) == 0 && v != nullptr) {
    DPRINTF(7, "%s: removing entry %s\n", what, *static_cast<char **>(v) ? *static_cast<char **>(v) : "(null)");
    if (kb_list_remove(list, v, nullptr) != 0) {
      DPRINTF(7, "%s(): error destroy node ...\n", what);
      // Without this break, an element that cannot be removed would come back as the first one
      // forever.
      break;
    }
  }
  kb_iter_free(it);
}

void destroy_pkglist() { empty_list(pkglist, "destroy_pkglist"); }
void destroy_local_vhost() { empty_list(local_vhost_tab, "destroy_local_vost"); }
// The three lists are emptied together because they describe one load of the map. Afterwards the
// count of cmap_hp is zero, which is what makes ensure_map build again.
void destroy_cmap_hp() {
  empty_list(cmap_hp, "destroy_cmap_hp");
  destroy_pkglist();
  destroy_local_vhost();
}

// Calls fn(value) for each element of a list, in order, until it returns true.
template <typename T, typename Fn>
T *find_in(KBList *list, Fn fn) {
  // A callback that returns false for every element turns the search into a plain walk; the dump
  // functions and build_local_vhost_tab use it that way and ignore the result. The element
  // returned still belongs to the list, so it must not be used after the list is emptied.
  KBIterator *it = kb_iter_create(list);
  if (it == nullptr) {
    DPRINTF(7, "Failed to create KBIterator object.\n");
    return nullptr;
  }
  T *found = nullptr;
  void *v = nullptr;
  for (kb_status s = kb_iter_first(it, &v); s == 0 && v; s = kb_iter_next(it, &v))
    if (fn(static_cast<T *>(v))) {
      found = static_cast<T *>(v);
      break;
    }
  kb_iter_free(it);
  return found;
}

void dump_cmap_hp() {
  if (!dprintf_on(7)) return;
  find_in<Cmap_fspath_vhost>(cmap_hp, [](Cmap_fspath_vhost *e) {
    DPRINTF(7, "fspath=%s rw=%u pkgname=%s ipaddr=%s vhostname=%s active=%u\n", e->fspath, e->rw, e->pkgname, e->ipaddr,
            e->vhostname, e->active);
    return false;
  });
}

void dump_pkglist() {
  if (!dprintf_on(7)) return;
  find_in<pkg_elem>(pkglist, [](pkg_elem *e) {
    DPRINTF(7, "pkgname=%s vhostname=%s\n", e->pkgname, e->vhostname ? e->vhostname : "(null)");
    return false;
  });
}

// Reads a command's output with get_line and calls fn(first, second) for
// every line with at least two columns; fn returns true to stop.
template <typename Fn>
bool read_columns(FILE *fp, Fn fn) {
  // strtok_r cuts this buffer in place, so first and second point into it and are valid only
  // during the callback. A callback that needs the text later has to copy it, as
  // search_add_to_pkglist does.
  char line[kLineSize];
  while (get_line(fp, line, sizeof line) != nullptr) {
    char *save = nullptr;
    char *first = strtok_r(line, " \t\n", &save);
    char *second = first ? strtok_r(nullptr, " \t\n", &save) : nullptr;
    if (second != nullptr && fn(first, second)) return true;
  }
  return false;
}

// The callers compare headings and the status word "up" as fixed English text, so the child must
// not print translated ones.
const char *const kChildEnv[] = {"LC_ALL=C", nullptr};

// Canonical name (lower case) of a host, false when it does not resolve.
bool canonical_lower(const char *host, char *out, size_t size) {
  if (kb_host_resolve_canonical(host, out, size) != 0) return false;
  kb_strlower(out);
  return true;
}

int get_pkglist();
pkg_elem *search_add_to_pkglist(const char *name, int append);

// ---- Paths ----------------------------------------------------------------------

void fully_expand_path(char *path) { clu_expand_fspath(path, kPathSize, true); }

// The path must already be expanded, because it is compared as a whole with each expanded mount
// point. With a file system mounted on /data, "/data" matches and "/data/db" does not. When the
// environment variable is set, the answer is 1 for any path and the mount table is not read.
int is_mounted_filesystem_hp(const char *path, const kb_statbuf *) {
  if (clu_getenv("QDX_MCSG_DISABLE_MNTPT_CHECK") != nullptr) {
    DPRINTF(7, "QDX_MCSG_DISABLE_MNTPT_CHECK set ...\n");
    return 1;
  }
  ClusterMountReader reader;
  if (!reader.open("/etc/mtab")) return 0;
  while (kb_mntent *m = reader.next()) {
    if (strstr(m->mnt_type, "ignore") || strstr(m->mnt_opts, "ignore")) continue;
    char dir[kPathSize];
    // The expansion works on a copy because the record lives in the reader's own buffers, and
    // those may be smaller than the size fully_expand_path assumes.
    kb_strlcpy(dir, m->mnt_dir, sizeof dir);
    fully_expand_path(dir);
    if (strcmp(dir, path) == 0) return 1;
  }
  return 0;
}

// Rewrites path to its expanded form, which the caller then uses as the map key; lookups expand
// their paths too, so both sides compare in the same form. Returns 0 for a character device or a
// mount point and -1 for anything else, including a path that does not exist. The device test
// comes first and spares reading the mount table.
int validate_and_massage_fspath(char *path) {
  fully_expand_path(path);
  kb_statbuf sb;
  if (kb_lstat(path, &sb) != 0) {
    DPRINTF(7, "%s not stat()'able - rejecting\n", path);
    return -1;
  }
  if (S_ISCHR(sb.st.st_mode)) {
    DPRINTF(7, "%s is raw char device file - ok\n", path);
    return 0;
  }
  if (is_mounted_filesystem_hp(path, &sb)) {
    DPRINTF(7, "%s is fs mount dir - ok\n", path);
    return 0;
  }
  DPRINTF(7, "%s is neither raw device nor fs mount dir - rejecting\n", path);
  return -1;
}

// ---- The path map ------------------------------------------------------------------

Cmap_fspath_vhost *search_by_fspath_cmap_hp(const char *path) {
  // Finds an exact match only, so the path has to be in expanded form.
  // search_by_max_fspath_cmap_hp is the one that finds the entry above a file.
  if (path == nullptr || path[0] == '\0') return nullptr;
  const char *key = path;
  void *v = nullptr;
  return kb_list_find(cmap_hp, &key, &v) == 0 ? static_cast<Cmap_fspath_vhost *>(v) : nullptr;
}

// Walks the whole map and keeps the entry with the highest prefix score. If /data and /data/db
// score 5 and 8 for a path, the second is returned. A score of 0 is no match, and on a tie the
// earlier entry stays.
Cmap_fspath_vhost *search_by_max_fspath_cmap_hp(const char *path) {
  Cmap_fspath_vhost *best = nullptr;
  int best_score = 0;
  find_in<Cmap_fspath_vhost>(cmap_hp, [&](Cmap_fspath_vhost *e) {
    int score = kb_path_prefix_len(path, e->fspath);
    if (score > best_score) {
      best_score = score;
      best = e;
    }
    return false;
  });
  if (best) DPRINTF(7, "returning entry with %s %s\n", best->fspath, best->vhostname);
  return best;
}

// Makes all the copies before freeing anything, so a failed strdup leaves the stored entry as it
// was. fspath is not touched, because the list finds the element by it. in->vhostname must not be
// NULL; add_update_by_fspath_cmap_hp checks that first.
bool update_entry(Cmap_fspath_vhost *stored, const Cmap_fspath_vhost *in) {
  char *vhost = strdup(in->vhostname);
  char *pkg = in->pkgname ? strdup(in->pkgname) : nullptr;
  char *ip = in->ipaddr ? strdup(in->ipaddr) : nullptr;
  if (!vhost || (in->pkgname && !pkg) || (in->ipaddr && !ip)) {
    free(vhost);
    free(pkg);
    free(ip);
    DPRINTF(7, "add_update_by_fspath_cmap_hp(): malloc error\n");
    DPRINTF(7, "entry not being updated ...\n");
    return false;
  }
  free(stored->vhostname);
  free(stored->pkgname);
  free(stored->ipaddr);
  stored->vhostname = vhost;
  stored->pkgname = pkg;
  stored->ipaddr = ip;
  stored->rw = in->rw;
  stored->active = in->active;
  return true;
}

// Stores the expanded path given in fspath, not in->fspath. A NULL pkgname or ipaddr in the input
// is carried over as NULL and is not taken for a failed copy.
Cmap_fspath_vhost *add_new_entry(const Cmap_fspath_vhost *in, const char *fspath) {
  auto *e = static_cast<Cmap_fspath_vhost *>(calloc(1, sizeof(Cmap_fspath_vhost)));
  if (e) {
    e->pkgname = in->pkgname ? strdup(in->pkgname) : nullptr;
    e->fspath = strdup(fspath);
    e->vhostname = strdup(in->vhostname);
    e->ipaddr = in->ipaddr ? strdup(in->ipaddr) : nullptr;
    e->rw = in->rw;
    e->active = in->active;
  }
  if (!e || !e->fspath || !e->vhostname || (in->pkgname && !e->pkgname) || (in->ipaddr && !e->ipaddr)) {
    if (e) cmap_hp_free_elem(e);
    DPRINTF(7, "entry not added: malloc error\n");
    return nullptr;
  }
  // The list takes over the element only when the append succeeds; on failure it still belongs to
  // this function and is freed here.
  if (kb_list_append(cmap_hp, e, e) != 0) {
    DPRINTF(7, "add_update_by_fspath_cmap_hp(): kb_list_append error\n");
    report_errtext(84691, "Unable to append a host-path pair in cluster to the host-path list: %s.\n");
    cmap_hp_free_elem(e);
    return nullptr;
  }
  return e;
}

// Returns the map's entry for the path, even when it was left unchanged; *flag, if given, says
// whether something was added or updated. Nothing of the input is kept by pointer, so the caller
// may pass borrowed strings. NULL means an empty field, a rejected path or a failed allocation or
// append.
Cmap_fspath_vhost *add_update_by_fspath_cmap_hp(const Cmap_fspath_vhost *in, int *flag) {
  if (flag) *flag = 0;
  if (!in->fspath || !in->vhostname || !in->fspath[0] || !in->vhostname[0]) {
    DPRINTF(7, "add_update_by_fspath_cmap_hp(): null input arg \n");
    return nullptr;
  }
  char path[kPathSize];
  kb_strlcpy(path, in->fspath, sizeof path);
  if (validate_and_massage_fspath(path) != 0) {
    DPRINTF(7, "fspath invalid - bypassing\n");
    DPRINTF(7, "fspath in_elemp NOT added to or updated in cmap_hp\n");
    return nullptr;
  }
  Cmap_fspath_vhost *found = search_by_fspath_cmap_hp(path);
  bool changed = false;
  // Only an entry with rw 0 gives way, and only to one with nonzero rw. The map parser passes rw 1
  // throughout, so if pkg1 and then pkg2 list /data, it stays with pkg1.
  if (found && found->rw == 0 && in->rw != 0) {
    changed = update_entry(found, in);
  } else if (found) {
    DPRINTF(7, "not overriding current owner ...\n");
  } else {
    found = add_new_entry(in, path);
    changed = found != nullptr;
  }
  if (changed && flag) *flag = 1;
  DPRINTF(7, "%s",
          changed ? "fspath in_elemp added to or updated cmap_hp\n"
                  : "fspath in_elemp NOT added to or updated in cmap_hp\n");
  return found;
}

// ---- Packages ------------------------------------------------------------------------

pkg_elem *search_add_to_pkglist(const char *name, int append) {
  // Package names are compared with case. With append 0 this is a pure lookup; otherwise a missing
  // name is added, and a name seen twice still yields one element. The element returned is owned
  // by pkglist.
  if (name == nullptr || name[0] == '\0') return nullptr;
  const char *key = name;
  void *v = nullptr;
  if (kb_list_find(pkglist, &key, &v) == 0) {
    DPRINTF(7, "%s match found ...\n", name);
    return static_cast<pkg_elem *>(v);
  }
  if (!append) {
    DPRINTF(7, "%s match not found - no append desired\n", name);
    return nullptr;
  }
  auto *e = static_cast<pkg_elem *>(calloc(1, sizeof(pkg_elem)));
  if (e) e->pkgname = strdup(name);
  if (e == nullptr || e->pkgname == nullptr) {
    if (e) pkglist_free_elem(e);
    return nullptr;
  }
  if (kb_list_append(pkglist, e, e) != 0) {
    DPRINTF(7, "search_add_to_pkglist(): kb_list_append error\n");
    report_errtext(84690, "Unable to append a MC ServiceGuard package element to the package list: %s.\n");
    pkglist_free_elem(e);
    return nullptr;
  }
  DPRINTF(7, "%s match not found - added and returning ptr\n", name);
  return e;
}

// The first name given to a package stays. If two map lines give pkg1 the addresses vh1 and vh2,
// the package keeps vh1's name, while the paths of the second line are still entered in the path
// map under vh2's. The package must already be in the list; it is not added here.
pkg_elem *update_vhostname_pkglist(const char *name, const char *vhost) {
  if (!name || !vhost || !name[0] || !vhost[0]) {
    DPRINTF(7, "update_vhostname_pkglist(): an input is NULL or null str\n");
    return nullptr;
  }
  char lower[kNameSize];
  kb_strlcpy(lower, vhost, sizeof lower);
  kb_strlower(lower);
  pkg_elem *e = search_add_to_pkglist(name, 0);
  if (e == nullptr) {
    DPRINTF(7, "%s match not found\n", name);
    return nullptr;
  }
  if (e->vhostname != nullptr) {
    DPRINTF(7, "entry already updated with %s\n", e->vhostname);
    return e;
  }
  e->vhostname = strdup(lower);
  DPRINTF(7, "updating with %s\n", lower);
  // If the copy fails, the element stays listed without a name, and a later map line for the same
  // package can still supply one.
  return e->vhostname ? e : nullptr;
}

// The name of a numeric address by reverse lookup (lower case); false when
// the text is no address or the address has no name. Asked of the resolver
// itself: the runtime's reverse cache serves no names while reverse lookups
// are banned, its default, and the map's own addresses are what names this
// node's virtual hosts.
bool name_of_address(const char *address, char *out, size_t size) {
  sockaddr_storage sa{};
  if (kb_sockaddr_pton(address, reinterpret_cast<sockaddr *>(&sa)) != 0) return false;
  const socklen_t len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char name[kNameSize];
  // NI_NAMEREQD makes an address without a name an error. Without the flag getnameinfo would
  // return the numeric text as if it were a name, and the caller's fallbacks would not be tried.
  if (kb_inet_getnameinfo(reinterpret_cast<sockaddr *>(&sa), len, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  kb_strlcpy(out, name, size);
  kb_strlower(out);
  return true;
}

// The virtual host name of a map line's address: a host name gives its
// canonical name, a numeric address the name it has by reverse lookup
// (getaddrinfo's canonical name of a numeric host is the address itself),
// and an address without a name stays as written.
void get_vhostname_from_ipaddr(const char *address, char *out) {
  // The reverse lookup has to come first: for a host name it fails at once, as the text is no
  // address, and the canonical lookup takes over. Whatever happens, out ends up with some text.
  if (!name_of_address(address, out, kNameSize) && !canonical_lower(address, out, kNameSize)) {
    DPRINTF(7, "ipaddr %s not valid - using ipaddr as vhostnameb\n", address);
    kb_strlcpy(out, address, kNameSize);
  }
  DPRINTF(7, "mapped %s to %s\n", address, out);
}

// Packages without a virtual host are passed over. A name that does not resolve is not found, even
// if the same text is in the list.
pkg_elem *search_by_vhostname_pkglist(const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  char canonical[kNameSize];
  if (!canonical_lower(name, canonical, sizeof canonical)) {
    DPRINTF(1, "%s is not a valid hostname\n", name);
    return nullptr;
  }
  return find_in<pkg_elem>(pkglist, [&](pkg_elem *e) {
    if (e->vhostname == nullptr) return false;
    if (strcasecmp(e->vhostname, canonical) == 0) return true;
    char other[kNameSize];
    // The stored name is resolved only when the plain comparison has failed, which saves a
    // resolver call for names already in canonical form. It catches names stored as written
    // because they did not resolve when the map was built.
    return canonical_lower(e->vhostname, other, sizeof other) && strcasecmp(other, canonical) == 0;
  });
}

// Rebuilds pkglist from the command's output. A result of 1 means the command was started, not
// that it listed a package; with an empty list the map parser then skips every line.
int get_pkglist() {
  destroy_pkglist();
  std::string cmd = cmviewcl_path();
  if (kb_access(cmd.c_str(), X_OK) != 0) {
    DPRINTF(1, "Error executing %s ...\n", cmd.c_str());
    return 0;
  }
  const char *const argv[] = {cmd.c_str(), "-l", "package", nullptr};
  int pid = -1;
  FILE *fp = cluster_command_open(argv, kChildEnv, true, &pid);
  if (fp == nullptr) {
    DPRINTF(7, "Error popen'ing %s ...\n", cmd.c_str());
    return 0;
  }
  read_columns(fp, [](const char *first, const char *second) {
    // The heading is recognised by both columns together, so a package called PACKAGE with another
    // status is kept. The status is not used for anything else: packages are listed whether or not
    // they are up.
    if (!(strcmp(first, "PACKAGE") == 0 && strcmp(second, "STATUS") == 0)) search_add_to_pkglist(first, 1);
    return false;
  });
  cluster_command_close(fp, pid);
  return 1;
}

// pkglist must be filled before this runs, since a line whose package is not in it is skipped. The
// line "pkg1:vh1:/data:/raw" names the package pkg1, resolves vh1 to its virtual host name, and
// offers /data and /raw to the path map, which takes only those that pass
// validate_and_massage_fspath.
void parse_qdx_cluster_file(FILE *fp) {
  char line[kLineSize];
  while (get_line(fp, line, sizeof line) != nullptr) {
    if (strstr(line, "QDX_CLUSTER_DELIMITER=") != nullptr) {
      DPRINTF(7, "Skipping 1\n");
      continue;
    }
    sg_map_line fields;
    if (!sg_split_map_line(line, g_delim, &fields)) continue;
    if (search_add_to_pkglist(fields.pkgname.c_str(), 0) == nullptr) {
      DPRINTF(2, "Cluster pkgname \"%s\" not in valid list, skipping\n", fields.pkgname.c_str());
      continue;
    }
    char vhost[kNameSize];
    get_vhostname_from_ipaddr(fields.address.c_str(), vhost);
    if (update_vhostname_pkglist(fields.pkgname.c_str(), vhost) == nullptr)
      DPRINTF(7, "update_vhostname_pkglist() failed!\n");
    for (const std::string &p : fields.paths) {
      // The candidate borrows its strings from fields and vhost for the length of the call. The
      // casts only satisfy the struct's char pointers; add_update_by_fspath_cmap_hp copies the
      // text and does not write to it.
      Cmap_fspath_vhost candidate{const_cast<char *>(p.c_str()),
                                  1,
                                  const_cast<char *>(fields.pkgname.c_str()),
                                  const_cast<char *>(fields.address.c_str()),
                                  vhost,
                                  1};
      add_update_by_fspath_cmap_hp(&candidate, nullptr);
    }
  }
}

// Returns 1 when the map can be used. The order runs from cheap to costly: the check file, then
// the command, then the map file. On 0 the package list may already be filled, which is why
// ensure_map empties the lists after a failure.
int get_cmap_hp() {
  destroy_cmap_hp();
  // Reports success with all lists empty, so lookups go through and find nothing.
  if (clu_getenv("TRWA_BYPASS_CMGETCONF") != nullptr) return 1;
  std::string check = conf_path("Varonel.clucheck");
  if (kb_access(check.c_str(), F_OK) != 0) {
    const char *dir = kb_origin(nullptr);
    char marker[4096];
    kb_statbuf sb;
    if (dir != nullptr) {
      int n = snprintf(marker, sizeof marker, "%s%s", dir, "Varonel.clustersvr");
      // The length test drops a marker path that was cut off, which would name a different file.
      // The warning is given only where the marker file exists; other hosts without the check file
      // get 0 silently.
      if (n > 0 && static_cast<size_t>(n) < sizeof marker && kb_stat(marker, &sb) == 0)
        msg_print(84692, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR,
                  "Did not find Varonel cluster configuration file %s, Varonel is not fully "
                  "configured for cluster system.\n",
                  ARG_PATH, check.c_str());
    }
    return 0;
  }
  if (get_pkglist() == 0) {
    DPRINTF(7, "get_cmap_hp(): Error creating internal pkglist\n");
    return 0;
  }
  std::string map = conf_path(".qdx_cluster");
  FILE *fp = kb_fopen(map.c_str(), "r", 0);
  if (fp == nullptr) {
    DPRINTF(7, "no %s file found/accessible - bypassing\n", map.c_str());
    return 0;
  }
  parse_qdx_cluster_file(fp);
  kb_fclose(fp);
  // A map file whose lines or paths were all rejected counts as no map.
  if (kb_list_count(cmap_hp) == 0) return 0;
  DPRINTF(7, "used %s to build internal map\n", map.c_str());
  return 1;
}

// Several paths can share one virtual host, so each name is looked up before it is added: three
// paths on vh1 give one element. Appending during the walk is allowed because the walk is over
// cmap_hp, a different list. A failed allocation leaves out that one host and the walk goes on.
void build_local_vhost_tab() {
  find_in<Cmap_fspath_vhost>(cmap_hp, [](Cmap_fspath_vhost *e) {
    const char *key = e->vhostname;
    void *v = nullptr;
    if (key == nullptr || kb_list_find(local_vhost_tab, &key, &v) == 0) return false;
    auto *h = static_cast<host_elem *>(calloc(1, sizeof(host_elem)));
    if (h) h->local_vhost = strdup(key);
    if (h == nullptr || h->local_vhost == nullptr) {
      if (h) local_vhost_free_elem(h);
      return false;
    }
    DPRINTF(7, "build_local_vhost_tab function():Adding the hostname...%s\n", key);
    if (kb_list_append(local_vhost_tab, h, h) != 0) {
      report_errtext(84693, "Unable to append a host in cluster to the host list: %s.\n");
      DPRINTF(7, "build_local_vhost_tab(): kb_list_append error\n");
      local_vhost_free_elem(h);
      return true;  // the build stops here
    }
    return false;
  });
  find_in<host_elem>(local_vhost_tab, [](host_elem *h) {
    DPRINTF(7, "local_vhost=%s\n", h->local_vhost);
    return false;
  });
}

// Builds the maps for one lookup when the path map is empty; true when the
// map can be used, with *temporary telling whether the caller must empty it.
bool ensure_map(bool *temporary) {
  *temporary = false;
  // A filled map comes from clu_init_hp and is kept for later calls. A map built here lasts for
  // one lookup, so while the stored map is empty each lookup runs cmviewcl and reads the map file
  // again.
  if (kb_list_count(cmap_hp) != 0) return true;
  *temporary = true;
  if (get_cmap_hp() == 0) {
    destroy_cmap_hp();
    return false;
  }
  return true;
}

}  // namespace

// ---- Line reading -------------------------------------------------------------------

char *get_line(FILE *fp, char *buf, int size) {
  if (fp == nullptr || buf == nullptr || size < 2) return nullptr;
  int pos = 0;
  bool any = false, overlong = false;
  buf[0] = '\0';
  // kb_fgets needs room for at least one character and the terminating NUL.
  while (size - pos >= 2) {
    int room = size - pos;
    if (kb_fgets(buf + pos, room, fp) == nullptr) {
      buf[pos] = '\0';
      break;
    }
    int len = static_cast<int>(strlen(buf + pos));
    if (len <= 1) {  // an empty line, or one character at the end: dropped
      buf[pos] = '\0';
      // pos does not move, so the next line is read into the same place. A blank line after a
      // backslash-newline therefore does not end the joined line.
      continue;
    }
    // Set before the "#" cut, so a line that is all comment returns as empty text. NULL has to
    // mean the end of input, because the callers stop reading at it.
    any = true;
    // With 1024 bytes, a piece of 1023 characters without a newline means that more of the line
    // may follow. This is tested before the "#" cut, so the tail of a long comment is dropped as
    // well.
    if (len == room - 1 && buf[pos + len - 1] != '\n') overlong = true;
    if (char *hash = strchr(buf + pos, '#')) {
      *hash = '\0';
      break;
    }
    if (len >= 2 && buf[pos + len - 1] == '\n' && buf[pos + len - 2] == '\\') {
      // Steps back over the backslash and the newline, so the next line overwrites them. If "ab",
      // a backslash and a newline are read at position 0, len is 4 and the next read starts at
      // position 2.
      pos += len - 2;
      buf[pos] = '\0';
      continue;
    }
    break;
  }
  if (overlong) {
    char rest[1024];
    // Reads on in pieces until the newline has gone by, so the next call starts at a new line and
    // not in the middle of this one.
    while (kb_fgets(rest, sizeof rest, fp) != nullptr)
      if (strchr(rest, '\n') != nullptr) break;
  }
  return any ? buf : nullptr;
}

char *find_keyword_value(const char *key, const char *line, char *value, const char **keypos, const char **rest,
                         int *index) {
  if (key == nullptr || line == nullptr || value == nullptr || key[0] == '\0') return nullptr;
  const char *at = strstr(line, key);
  if (at == nullptr) return nullptr;
  if (at != line && !kb_isspace(static_cast<unsigned char>(at[-1])) && at[-1] != ';') return nullptr;
  size_t klen = strlen(key);
  const char *p = at + klen;
  // The last character of the key selects the syntax: after "=" the value follows directly, after
  // "[" comes an index, and after a blank further blanks are skipped. A key ending in any other
  // character finds nothing.
  switch (key[klen - 1]) {
    case '=':
      break;
    case '[': {
      if (index) *index = atoi(p);
      const char *close = strchr(p, ']');
      if (close == nullptr) return nullptr;
      // Skips the character after the bracket as well. In "key[3]=abc" the index is 3 and the
      // value starts at "abc"; if the line ends at the bracket, the value is empty.
      p = close[1] ? close + 2 : close + 1;
      break;
    }
    case ' ':
    case '\t':
      while (*p == ' ' || *p == '\t') p++;
      break;
    default:
      return nullptr;
  }
  const char *stops = " \t;\n\"'";
  if (*p == '"' || *p == '\'') {
    p++;
    // Inside quotes, blanks and ";" belong to the value, so K="a b;c" gives a b;c. Either kind of
    // quote ends the value, whichever one opened it.
    stops = "\n\"'";
  }
  size_t n = strcspn(p, stops);
  if (n > 4095) n = 4095;
  memcpy(value, p, n);
  value[n] = '\0';
  if (keypos) *keypos = at;
  // Points at the character that ended the value, such as the closing quote, and not past it.
  if (rest) *rest = p + n;
  return value;
}

bool sg_split_map_line(std::string_view line, char delim, sg_map_line *out) {
  // get_line leaves the newline on the line, so without this it would become part of the last
  // path.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t d = line.find(delim);
  // Also where the empty text of a comment line ends up, without a trace line.
  if (d == std::string_view::npos) return false;
  if (d == 0) {
    DPRINTF(7, "Encountered zero-length cluster pkgname\n");
    return false;
  }
  out->pkgname.assign(line.substr(0, d));
  std::string_view rest = line.substr(d + 1);
  // Brackets let an address contain the delimiter itself, as a numeric IPv6 address does when the
  // delimiter is ":".
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      DPRINTF(7, "Failed to parse IP address: %s\n", std::string(rest).c_str());
      return false;
    }
    // For "[ab]:/d" the bracket closes at 3, so two characters are taken and ":/d" remains. The
    // loop below drops the empty piece before that delimiter.
    out->address.assign(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
  } else {
    size_t next = rest.find(delim);
    // An address without brackets must be followed by a delimiter, so "pkg1:vh1" is refused. A
    // bracketed address may end the line and then gives an empty path list.
    if (next == std::string_view::npos) {
      DPRINTF(7, "Failed to find IP address\n");
      return false;
    }
    out->address.assign(rest.substr(0, next));
    rest = rest.substr(next + 1);
  }
  if (out->address.empty()) {
    DPRINTF(7, "Encountered zero-length cluster IP address\n");
    return false;
  }
  out->paths.clear();
  while (true) {
    size_t next = rest.find(delim);
    std::string_view piece = rest.substr(0, next);
    // Empty pieces are dropped, so "/data::/raw" gives two paths, and a delimiter at the end of
    // the line adds none.
    if (!piece.empty()) out->paths.emplace_back(piece);
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return true;
}

// ---- What the layer calls -------------------------------------------------------------

void clu_init_hp(void) {
  // Loads the lists that stay in place for later calls. A failed load is not reported to the
  // caller; the lookups then find the path map empty and try to build one for themselves.
  HpGuard guard;
  destroy_cmap_hp();
  if (get_cmap_hp() == 1) DPRINTF(7, "get_cmap_hp() succeeded ...\n");
  dump_cmap_hp();
  // Must follow get_cmap_hp, because the names come from the path map. This is the only place that
  // fills the list read by list_vhost_hp; a temporary map does not.
  build_local_vhost_tab();
  dump_pkglist();
}

int clu_is_cluster_host_hp(void) {
  // Tested before the guard is made, because the first guard runs the once-routine, which creates
  // the lists and reads the map file.
  if (clu_detection_off()) return 0;
  HpGuard guard;
  char host[kNameSize];
  kb_strlcpy(host, this_phostname, sizeof host);
  if (kb_access(conf_path("Varonel.clucheck").c_str(), R_OK) != 0) {
    DPRINTF(7, "The cmviewcl program will be bypassed as a cluster system is not configured.\n");
    return 0;
  }
  std::string cmd = cmviewcl_path();
  if (kb_access(cmd.c_str(), X_OK) != 0) {
    DPRINTF(7, "Error executing %s ...\n", cmd.c_str());
    return 0;
  }
  const char *const argv[] = {cmd.c_str(), "-l", "node", "-n", host, nullptr};
  int pid = -1;
  FILE *fp = cluster_command_open(argv, kChildEnv, true, &pid);
  if (fp == nullptr) {
    DPRINTF(7, "Error popen'ing %s - exiting ...\n", cmd.c_str());
    return 0;
  }
  bool up = read_columns(fp, [](const char *first, const char *second) {
    if (strcmp(first, "NODE") == 0 && strcmp(second, "STATUS") == 0) return false;
    // The status has to be exactly "up" in lower case. The first such line settles the answer and
    // the rest of the output is left unread.
    return strcmp(second, "up") == 0;
  });
  cluster_command_close(fp, pid);
  DPRINTF(7, "clu_is_cluster_host_hp(): returning rc=%d\n", up ? 1 : 0);
  return up ? 1 : 0;
}

char *get_vhost_by_path_hp(const char *path, char *out, size_t size) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  char expanded[kPathSize];
  kb_strlcpy(expanded, path, sizeof expanded);
  fully_expand_path(expanded);
  strip_trailing(expanded, '/');
  kb_statbuf sb;
  // A path that does not exist has no virtual host, even if a mapped file system lies above it.
  // The test comes before the guard, so such a path does not cause cmviewcl to be run.
  if (kb_lstat(expanded, &sb) != 0) {
    DPRINTF(7, "can't stat() %s\n", expanded);
    return nullptr;
  }
  HpGuard guard;
  bool temporary = false;
  if (!ensure_map(&temporary)) return nullptr;
  char *answer = nullptr;
  if (Cmap_fspath_vhost *e = search_by_max_fspath_cmap_hp(expanded)) {
    // The name is copied out before the temporary map is emptied, since that frees the entry it
    // belongs to.
    kb_strlcpy(out, e->vhostname, size);
    answer = out;
  } else {
    DPRINTF(7, "get_vhost_by_path_hp(): returning NULL\n");
  }
  if (temporary) destroy_cmap_hp();
  return answer;
}

int clu_is_localvirthost_hp(const char *name) {
  if (name == nullptr || name[0] == '\0') return 0;
  char lower[kNameSize];
  kb_strlcpy(lower, name, sizeof lower);
  kb_strlower(lower);
  HpGuard guard;
  bool temporary = false;
  if (!ensure_map(&temporary)) return 0;
  // Reduced to a number at once, because the element found is freed when a temporary map is
  // emptied below.
  int rc = search_by_vhostname_pkglist(lower) != nullptr ? 1 : 0;
  if (temporary) destroy_cmap_hp();
  DPRINTF(7, "clu_is_localvirthost(): returning rc=%d\n", rc);
  return rc;
}

namespace {
// The cursor of clu_get_vhost_mntent_hp: a mount-table reader of its own.
struct SgMountCursor {
  ClusterMountReader reader;
};
}  // namespace

// The caller starts with *cursor NULL and calls until NULL comes back; only then is the cursor
// freed and reset. The record lives in the cursor's reader and is valid until the next call with
// that cursor. No map is built here, so with an empty path map no entry is returned.
kb_mntent *clu_get_vhost_mntent_hp(void **cursor) {
  HpGuard guard;
  auto *c = static_cast<SgMountCursor *>(*cursor);
  if (c == nullptr) {
    c = new SgMountCursor;
    if (!c->reader.open("/etc/mtab")) {
      DPRINTF(7, "kb_setmntent() failure - returning NULL\n");
      delete c;
      return nullptr;
    }
    *cursor = c;
  }
  while (kb_mntent *m = c->reader.next()) {
    if (strstr(m->mnt_type, "ignore") || strstr(m->mnt_opts, "ignore")) continue;
    DPRINTF(9, "mep->mnt_dir=%s\n", m->mnt_dir);
    DPRINTF(9, "mep->mnt_fsname=%s\n", m->mnt_fsname);
    DPRINTF(9, "mep->mnt_type=%s\n", m->mnt_type);
    DPRINTF(9, "mep->mnt_opts=%s\n", m->mnt_opts);
    char dir[kPathSize];
    kb_strlcpy(dir, m->mnt_dir, sizeof dir);
    // Only the copy is expanded, for comparison with the map keys. The record returned keeps the
    // mount point as the table gives it.
    fully_expand_path(dir);
    if (search_by_fspath_cmap_hp(dir) != nullptr) {
      DPRINTF(7, "returning %s as cluster mnt_dir\n", dir);
      return m;
    }
  }
  delete c;
  *cursor = nullptr;
  return nullptr;
}

// The first call, or any with restart set, returns the first name, and an empty string rather than
// NULL if there is none. Later calls return the next name, then NULL. The text is in one shared
// buffer that each call overwrites, so a caller that keeps a name must copy it.
const char *list_vhost_hp(int restart) {
  HpGuard guard;
  g_local_name[0] = '\0';
  void *v = nullptr;
  if (g_local_first || restart) {
    g_local_first = false;
    if (g_local_iter) kb_iter_free(g_local_iter);
    g_local_iter = kb_iter_create(local_vhost_tab);
    if (g_local_iter && kb_iter_first(g_local_iter, &v) == 0 && v)
      kb_strlcpy(g_local_name, static_cast<host_elem *>(v)->local_vhost, sizeof g_local_name);
    DPRINTF(7, " locally active virtual host name -> %s \n", g_local_name);
    return g_local_name;
  }
  if (g_local_iter && kb_iter_next(g_local_iter, &v) == 0 && v) {
    kb_strlcpy(g_local_name, static_cast<host_elem *>(v)->local_vhost, sizeof g_local_name);
    DPRINTF(7, " locally active virtual host name -> %s \n", g_local_name);
    return g_local_name;
  }
  if (g_local_iter) kb_iter_free(g_local_iter);
  // g_local_first stays false, so after the end further calls keep returning NULL until one asks
  // for a restart.
  g_local_iter = nullptr;
  return nullptr;
}
