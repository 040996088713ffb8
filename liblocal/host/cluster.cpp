// The cluster layer: detection of the cluster flavour once a process,
// dispatch of the host and path questions to the flavour found, the service
// host names, and the process-wide path list. See kbcluster.h for the
// contract; cluster_flavour.h for what the flavours supply.
#include "kbcluster.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/auxv.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mntent.h>

#include "host/cluster_flavour.h"
#include "kbcodeset.h"
#include "kbdirs.h"
#include "kbenv.h"
#include "kbfiles.h"
#include "kbfullpath.h"
#include "kbhostcache.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbaddrtext.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbspawn.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "kbthread.h"
#include "kbtsd.h"
#include "msgrec.h"

// Finds out which cluster flavour is present and passes host and path questions to its _wk or _hp
// functions. clu_init stores the type under the write lock and sets clu_init_done last; queries
// that may come first call init_if_needed before they take the lock themselves. The same lock
// guards the path list: clu_pathl_addpath collects paths, clu_pathl_addvirthosts attaches hosts,
// and clu_pathl_finalize restores the order and fills the gaps. After that, clu_pathl_getmounts
// and the cursor calls read it, until clu_pathl_free empties it.
std::atomic<int> Clu_cluster_type{CLU_TYPE_UNKNOWN};

namespace {

constexpr size_t kHostSize = 256;
// Also the size that clu_pathl_expand and clu_pathl_getvolname assume for the buffers handed to
// them, as neither takes a size.
constexpr size_t kPathSize = 12288;

std::atomic<int> clu_init_done{0};
std::atomic<int> g_detection_off{0};
KBOnce clu_lock_once = KB_ONCE_INIT;
KBRWLock *clu_lock = nullptr;
clu_pathl_node *clu_pathl_head = nullptr;

// Each cached answer is a pair of value and flag. The value is stored first and the flag last, so
// a thread that sees the flag also sees the value.
std::atomic<int> b_clusmode_flagset{0};
std::atomic<int> b_clusmode{0};
std::atomic<int> g_owner_ignore_done{0};
std::atomic<int> g_owner_ignore{0};
std::atomic<int> g_os_major{-1};

// Holds clu_lock for reading or writing for one scope.
class CluLock {
 public:
  explicit CluLock(bool write) {
    kb_once(&clu_lock_once, clu_lock_init);
    // Remembers whether the lock was obtained, so that the destructor does not release one it does
    // not hold.
    held_ = (write ? kb_rwlock_wrlock(clu_lock) : kb_rwlock_rdlock(clu_lock)) == 0;
  }
  ~CluLock() {
    if (held_) kb_rwlock_unlock(clu_lock);
  }
  CluLock(const CluLock &) = delete;
  CluLock &operator=(const CluLock &) = delete;

 private:
  bool held_;
};

void init_if_needed() {
  if (clu_init_done.load(std::memory_order_acquire) == 0) clu_init();
}

int type_now() { return Clu_cluster_type.load(std::memory_order_acquire); }
// The unknown type counts as no cluster too, so before detection the answer is also true.
bool no_cluster() { return type_now() != CLU_TYPE_NATIVE && type_now() != CLU_TYPE_WK; }

char *dup_text(const char *text) { return text ? strdup(text) : nullptr; }

void free_node(clu_pathl_node *node) {
  free(node->path);
  free(node->host);
  free(node);
}

clu_pathl_node *new_node(const char *path, const char *host) {
  auto *node = static_cast<clu_pathl_node *>(xmalloc(sizeof(clu_pathl_node)));
  node->path = dup_text(path);
  node->host = dup_text(host);
  node->next = nullptr;
  return node;
}

// Copies before it frees, so a NULL host or a failed copy leaves the node's old host in place.
void set_host_copy(clu_pathl_node *node, const char *host) {
  char *copy = dup_text(host);
  if (copy == nullptr) return;
  free(node->host);
  node->host = copy;
}

// Detection proper, with the write lock held; false when NO_CLU_QUERY
// switched it off.
bool detect_locked() {
  // The type stays at this value unless one of the two tests below succeeds.
  Clu_cluster_type.store(CLU_TYPE_NONE, std::memory_order_release);
  const char *no_query = clu_getenv("NO_CLU_QUERY");
  if (no_query != nullptr && kb_strcasecmp(no_query, "TRUE") == 0) {
    g_detection_off.store(1, std::memory_order_release);
    DPRINTF(7, "clu_init:EXIT:because no_clu_query is set.\n");
    return false;
  }
  DPRINTF(7, "calling clu_init_wk()\n");
  clu_init_wk();
  DPRINTF(7, "calling clu_is_cluster_host_wk()\n");
  // WK is tested first; the native flavour is set up and asked only when WK says no.
  if (clu_is_cluster_host_wk()) {
    Clu_cluster_type.store(CLU_TYPE_WK, std::memory_order_release);
    DPRINTF(7, "Clu_cluster_type = WK\n");
  } else {
    clu_init_hp();
    if (clu_is_native_cluster_host()) {
      Clu_cluster_type.store(CLU_TYPE_NATIVE, std::memory_order_release);
      DPRINTF(7, "Clu_cluster_type = NATIVE\n");
    }
  }
  // Only a variable that is not there at all is set (one ignored in a
  // set-user-id process keeps its value).
  if (type_now() == CLU_TYPE_NONE && kb_getenv("NO_CLU_QUERY") == nullptr) kb_setenv("NO_CLU_QUERY", "TRUE", 0);
  return true;
}

}  // namespace

// ---- Helpers shared with the flavours -------------------------------------------

const char *clu_getenv(const char *name) {
  // In a process that runs with raised privileges, such as a set-user-id one, the variable counts
  // as not set.
  if (getauxval(AT_SECURE) != 0) return nullptr;
  return kb_getenv(name);
}

int clu_detection_off(void) { return g_detection_off.load(std::memory_order_acquire); }

void clu_expand_fspath(char *path, size_t size, bool keep_root) {
  if (path == nullptr || path[0] == '\0') {
    DPRINTF(7, "null input arg\n");
    return;
  }
  char out[kPathSize];
  // The result goes to a separate buffer, because path is both the input and the place of the
  // answer.
  if (fullpath2(path, out, sizeof out, FULLPATH_FOLLOW_LINKS) != nullptr) {
    DPRINTF(7, "fullpath2() expanded fspath %s to %s\n", path, out);
    kb_strlcpy(path, out, size);
  } else {
    DPRINTF(7, "fullpath2() couldn't expand fspath %s\n", path);
    char cwd[kPathSize];
    // A relative path that cannot be expanded is at least made absolute, with its links
    // unresolved. An absolute one stays as given.
    if (path[0] != '/' && kb_getcwd(cwd, sizeof cwd) != nullptr) {
      std::string joined = std::string(cwd) + "/" + path;
      kb_strlcpy(path, joined.c_str(), size);
      DPRINTF(7, "mapped rel fspath to %s\n", path);
    }
  }
  // Trailing slashes go, so "/data//" becomes "/data". For "/" alone keep_root decides: it stays
  // "/" or becomes an empty text.
  size_t len = strlen(path);
  while (len > (keep_root ? 1u : 0u) && path[len - 1] == '/') path[--len] = '\0';
}

bool ClusterMountReader::open(const char *path) {
  // Lets one reader be opened again without leaking the earlier stream.
  close();
  // The "e" sets close-on-exec, so programs started meanwhile do not inherit the descriptor.
  fp_ = setmntent(path, "re");
  return fp_ != nullptr;
}

kb_mntent *ClusterMountReader::next() {
  if (fp_ == nullptr) return nullptr;
  mntent ent;
  if (getmntent_r(fp_, &ent, buf_, sizeof buf_) == nullptr) return nullptr;
  size_t len = 0;
  // The directory is converted into dir_; if that fails, the unconverted text is used. The other
  // texts still point into buf_, so the record holds only until the following call of next().
  if (kb_to_mbts(dir_, ent.mnt_dir, sizeof dir_, &len) != 0) kb_strlcpy(dir_, ent.mnt_dir, sizeof dir_);
  out_.mnt_fsname = ent.mnt_fsname;
  out_.mnt_dir = dir_;
  out_.mnt_type = ent.mnt_type;
  out_.mnt_opts = ent.mnt_opts;
  out_.mnt_passno = ent.mnt_passno;
  return &out_;
}

void ClusterMountReader::close() {
  if (fp_ != nullptr) endmntent(fp_);
  fp_ = nullptr;
}

// Starts a command and returns a stream for reading its output. The caller must hand both the
// stream and the pid to cluster_command_close, which also collects the child.
FILE *cluster_command_open(const char *const argv[], const char *const env[], bool quiet_stderr, int *pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  // Standard input, output and error of the child, in this order: input is empty, output is the
  // pipe, and error is dropped or shared with this process.
  const int stdfds[3] = {null_fd, fds[1], quiet_stderr ? null_fd : 2};
  pid_t child = kb_spawn(0, const_cast<char *const *>(argv), nullptr, 0, stdfds, const_cast<char *const *>(env));
  // The parent must give up its write end, or the reader would not see end of file when the child
  // exits.
  close(fds[1]);
  close(null_fd);
  FILE *fp = child > 0 ? fdopen(fds[0], "r") : nullptr;
  if (fp == nullptr) {
    // The read end is closed before the wait, so a child with much output gets a write error
    // instead of blocking on a full pipe while this process waits for it.
    close(fds[0]);
    if (child > 0) {
      int status;
      waitchild(child, &status, 0);
    }
    return nullptr;
  }
  *pid = child;
  return fp;
}

void cluster_command_close(FILE *fp, int pid) {
  // Closing comes before waiting here too, since the caller may stop reading before the command
  // has written everything.
  if (fp != nullptr) fclose(fp);
  int status;
  if (pid > 0) waitchild(pid, &status, 0);
}

// ---- Lock life cycle ------------------------------------------------------------

void clu_lock_init(void) {
  clu_lock = kb_rwlock_create();
  if (clu_lock == nullptr) kb_module_fatal("Failed to create cluster lock: %s.\n");
  kb_atexit(clu_lock_cleanup);
}

void clu_lock_cleanup(void) {
  if (clu_lock != nullptr) kb_rwlock_destroy(clu_lock);
  clu_lock = nullptr;
  // Lets the next CluLock create the lock anew.
  kb_once_reset(&clu_lock_once);
}

// ---- Detection and queries ------------------------------------------------------

void clu_init(void) {
  CluLock lock(true);
  // Several threads may have found the flag unset and queued for the lock; those after the first
  // leave here.
  if (clu_init_done.load(std::memory_order_acquire) != 0) return;
  const bool ran = detect_locked();
  // Set even when detection was switched off, so the environment is not asked again.
  clu_init_done.store(1, std::memory_order_release);
  if (ran) DPRINTF(7, "clu_init:EXIT\n");
}

// Does not start detection: before clu_init has run the answer is 0.
int clu_is_cluster_host(void) { return no_cluster() ? 0 : 1; }

// Runs inside detect_locked with the write lock held, so it asks the flavours directly. A call to
// init_if_needed from here would lead back to clu_init and the same lock.
int clu_is_native_cluster_host(void) {
  if (clu_detection_off()) return 0;
  return !clu_is_cluster_host_wk() && clu_is_cluster_host_hp() ? 1 : 0;
}

int clu_is_localvirthost(const char *host) {
  DPRINTF(10, "clu_is_localvirthost:ENTRY\n");
  init_if_needed();
  int answer = 0;
  if (no_cluster()) {
    DPRINTF(10, "clu_is_localvirthost():EXIT unknown cluster type\n");
    return 0;
  }
  // Taken only after init_if_needed, because clu_init needs the lock for writing.
  CluLock lock(false);
  if (type_now() == CLU_TYPE_WK) {
    answer = clu_is_localvirthost_wk(host);
    DPRINTF(10, "clu_is_localvirthost_wk(%s) answer=%d\n", host ? host : "(null)", answer);
  } else {
    answer = clu_is_localvirthost_hp(host);
  }
  DPRINTF(10, "clu_is_localvirthost:EXIT: answer=%d\n", answer);
  return answer;
}

kb_mntent *clu_get_vhost_mntent(void **cursor) {
  DPRINTF(7, "clu_get_vhost_mntent:ENTRY\n");
  init_if_needed();
  if (cursor == nullptr || no_cluster()) return nullptr;
  if (type_now() == CLU_TYPE_WK) {
    CluLock lock(false);
    return clu_get_vhost_mntent_wk(cursor);
  }
  // The node query runs outside the lock; it holds the flavour's mutex.
  if (clu_is_cluster_host_hp() != 1) return nullptr;
  CluLock lock(false);
  return clu_get_vhost_mntent_hp(cursor);
}

const char *clu_get_local_vhost_list(int restart) {
  init_if_needed();
  if (no_cluster()) return nullptr;
  CluLock lock(false);
  return type_now() == CLU_TYPE_WK ? clu_get_local_vhost_wk(restart) : list_vhost_hp(restart);
}

const char *clu_dflt_name(void) {
  init_if_needed();
  return type_now() == CLU_TYPE_WK ? clu_dflt_name_wk() : nullptr;
}

int clu_has_cfs(void) {
  init_if_needed();
  return type_now() == CLU_TYPE_WK ? clu_has_cfs_wk() : 0;
}

// Relies on the type found so far and does not start detection.
int clu_build_cache(void) { return type_now() == CLU_TYPE_WK ? clu_build_cache_wk() : 0; }

void clu_set_local_vhost(const char *host) {
  CluLock lock(true);
  clu_set_local_vhost_wk(host);
}

// The first call with both arguments decides for the whole process; later names and directories
// are not looked at.
int clu_is_cluster_mode(const char *name, const char *dir) {
  DPRINTF(7, "clu_is_cluster_mode:ENTRY\n");
  init_if_needed();
  if (b_clusmode_flagset.load(std::memory_order_acquire)) {
    DPRINTF(9, "b_clusmode=%d\n", b_clusmode.load());
    return b_clusmode.load();
  }
  // Missing arguments give 0 without caching it, so a later complete call can still decide.
  if (name == nullptr || dir == nullptr) {
    DPRINTF(9, "b_clusmode_flagset=%d\n", 0);
    DPRINTF(7, "clu_is_cluster_mode:EXIT:returning FALSE\n");
    return 0;
  }
  char file[4096];
  // No separator is added, so dir has to end in a slash: "/opt/qdx/" and "a" give
  // "/opt/qdx/a.clustersvr". A path that does not fit counts as a missing file.
  int n = snprintf(file, sizeof file, "%s%s.clustersvr", dir, name);
  kb_statbuf sb;
  int answer = n > 0 && static_cast<size_t>(n) < sizeof file && kb_stat(file, &sb) == 0 ? 1 : 0;
  b_clusmode.store(answer);
  b_clusmode_flagset.store(1, std::memory_order_release);
  DPRINTF(7, "clu_is_cluster_mode:EXIT:returning %d\n", answer);
  return answer;
}

int clu_path_owner_ignore(int verbose) {
  // Once the answer is cached, verbose has no effect: the messages belong to the search itself.
  if (g_owner_ignore_done.load(std::memory_order_acquire)) return g_owner_ignore.load();
  static const char kSearching[] = "Searching for Varonel bin 'pathownerignore' file.\n";
  DPRINTF(5, "%s", kSearching);
  if (verbose) msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR, kSearching);
  const char *dir = kb_origin(nullptr);
  char path[kPathSize];
  int answer = 0;
  if (dir != nullptr) {
    int n = snprintf(path, sizeof path, "%s%s", dir, "pathownerignore");
    kb_statbuf sb;
    if (n > 0 && static_cast<size_t>(n) < sizeof path && kb_stat(path, &sb) == 0) {
      answer = 1;
      DPRINTF(5, "Detected ownership override file %s.\n", path);
      if (verbose)
        msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR, "Detected ownership override file %s.\n", ARG_PATH,
                  path);
    }
  }
  g_owner_ignore.store(answer);
  g_owner_ignore_done.store(1, std::memory_order_release);
  return answer;
}

int os_vers_major_num(void) {
  // A failed attempt leaves the value at -1, so the next call tries again.
  if (g_os_major.load() < 1) {
    struct utsname u;
    const char *digits = nullptr;
    if (uname(&u) == 0) {
      DPRINTF(5, "uname.sysname = %s\n", u.sysname);
      DPRINTF(5, "uname.nodename = %s\n", u.nodename);
      DPRINTF(5, "uname.release = %s\n", u.release);
      DPRINTF(5, "uname.version = %s\n", u.version);
      DPRINTF(5, "uname.machine = %s\n", u.machine);
      // Finds the first digit, at which atoi starts and then stops at the dot: release "5.14.0"
      // gives 5.
      for (const char *p = u.release; *p; p++)
        if (isdigit(static_cast<unsigned char>(*p))) {
          digits = p;
          break;
        }
    }
    if (digits != nullptr)
      g_os_major.store(atoi(digits));
    else
      DPRINTF(5, "version failure ...\n");
  }
  DPRINTF(5, "os major version = %d\n", g_os_major.load());
  return g_os_major.load();
}

// ---- Host names and path ownership ----------------------------------------------

char *clus_get_service_hostname(const char *host, const char *path, int mode, void *opaque, char *out, size_t size) {
  init_if_needed();
  // Any mode other than these two leaves out unchanged.
  if (mode == SM_STANDALONE) {
    kb_getlocalhost(out, size);
    DPRINTF(9, "hostp=%s, startmode=SM_STANDALONE\n", out);
  } else if (mode == SM_CLUSTER) {
    clus_validate_get_svc_host(host, path, opaque, out, size);
    DPRINTF(9, "hostp=%s, startmode=SM_CLUSTER\n", out);
  }
  return out;
}

// A given host is made canonical and checked before it is used; without one the name is derived
// from the path.
char *clus_validate_get_svc_host(const char *host, const char *path, void *opaque, char *out, size_t size) {
  init_if_needed();
  if (host != nullptr) {
    char canonical[kHostSize];
    if (kb_host_resolve_canonical(host, canonical, sizeof canonical) == 0 &&
        clus_svc_host_valid(canonical, path, opaque))
      clus_get_hostname(canonical, path, out, size);
  } else {
    clus_get_hostname(nullptr, path, out, size);
  }
  DPRINTF(9, "cluhost=%s\n", out);
  return out;
}

// A given host wins, and the path is then not looked at.
char *clus_get_hostname(const char *host, const char *path, char *out, size_t size) {
  init_if_needed();
  if (host != nullptr)
    kb_strlcpy(out, host, size);
  else
    clu_pathl_gethost(path, out, size);
  return out;
}

int clus_svc_host_valid(const char *, const char *, void *) { return 1; }

char *clu_pathl_gethost(const char *path, char *out, size_t size) {
  DPRINTF(7, "clu_pathl_gethost:ENTRY\n");
  if (out == nullptr || size == 0) return out;
  out[0] = '\0';
  init_if_needed();
  if (no_cluster()) {
    kb_getlocalhost(out, size);
    DPRINTF(7, "clu_pathl_gethost:EXIT:returning hostp=%s\n", out);
    return out;
  }
  if (path == nullptr) {
    DPRINTF(2, "clu_pathl_gethost: path is NULL\n");
    return kb_getlocalhost_wk(out, size);
  }
  // A default name applies to all paths and so comes before any lookup by path.
  if (const char *name = clu_dflt_name()) {
    kb_strlcpy(out, name, size);
    return out;
  }
  // clu_pathl_expand rewrites its argument, so it gets a copy with the full size it expects.
  char expanded[kPathSize];
  kb_strlcpy(expanded, path, sizeof expanded);
  // Done before the lock is taken, so that link resolution in the file system does not hold up
  // writers.
  const char *mapped = clu_pathl_expand(expanded);
  {
    CluLock lock(false);
    if (type_now() == CLU_TYPE_WK) {
      if (get_vhost_by_path_wk(mapped, out, size) == nullptr) kb_getlocalhost(out, size);
    } else {
      // Expansion gives NULL for an absolute path it cannot resolve; this flavour then gets the
      // path as it came in.
      get_vhost_by_path_hp(mapped ? mapped : path, out, size);
      if (out[0] == '\0') kb_getlocalhost(out, size);
    }
  }
  DPRINTF(7, "clu_pathl_gethost:EXIT:returning hostp=%s\n", out);
  return out;
}

// Rewrites path in place and returns it. NULL means that an absolute path did not expand or that
// the current directory is unknown, and path is then unchanged.
char *clu_pathl_expand(char *path) {
  char expanded[kPathSize];
  if (fullpath2(path, expanded, sizeof expanded, FULLPATH_FOLLOW_LINKS) != nullptr) {
    DPRINTF(5, "fullpath2() expanded %s to %s\n", path, expanded);
    kb_strlcpy(path, expanded, kPathSize);
    return path;
  }
  if (path[0] == '/') {
    DPRINTF(5, "fullpath2() couldn't expand %s\n", path);
    return nullptr;
  }
  char cwd[kPathSize];
  if (kb_getcwd(cwd, sizeof cwd) != nullptr) {
    std::string joined = std::string(cwd) + "/" + path;
    kb_strlcpy(path, joined.c_str(), kPathSize);
    DPRINTF(5, "partly mapped rel path to %s\n", path);
    return path;
  }
  DPRINTF(5, "couldn't map rel path %s\n", path);
  return nullptr;
}

int clu_hosts_match(const char *a, const char *b, clu_host_matcher matcher) {
  DPRINTF(7, "clu_hosts_matchbyname() comparing %s and %s\n", a ? a : "(null)", b ? b : "(null)");
  // An empty or missing name matches nothing, so a list node without a host is passed over.
  if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') return 0;
  if (a == b) return 1;
  const char *dot_a = strchr(a, '.');
  const char *dot_b = strchr(b, '.');
  bool equal;
  // With just one dotted name, "nodea" matches "nodea.example.com" because the label length is 5
  // for both. "node" does not, as its 4 characters fail the length test. Two dotted names, or two
  // short ones, must agree in full.
  if ((dot_a == nullptr) != (dot_b == nullptr)) {
    // Compare the short name with the other name's first label.
    const char *shortname = dot_a ? b : a;
    const char *longname = dot_a ? a : b;
    size_t label = static_cast<size_t>((dot_a ? dot_a : dot_b) - longname);
    equal = strlen(shortname) == label && strncasecmp(shortname, longname, label) == 0;
  } else {
    equal = strcasecmp(a, b) == 0;
  }
  if (equal) return 1;
  // The matcher is asked only after the texts differ, since it may have to resolve names, as
  // clu_hosts_matchbyname does.
  return matcher != nullptr && matcher(a, b) != 0 ? 1 : 0;
}

int clu_hosts_matchbyname(const char *a, const char *b) {
  DPRINTF(7, "clu_hosts_matchbyname:ENTRY\n");
  DPRINTF(9, "host1=%s, host2=%s\n", a ? a : "(null)", b ? b : "(null)");
  int answer = kb_host_cmp(a, b) == 0 ? 1 : 0;
  DPRINTF(7, "clu_hosts_matchbyname:EXIT: b_ret=%d\n", answer);
  return answer;
}

int clu_pathl_hostmatch(const char *host, const char *path, clu_host_matcher matcher) {
  DPRINTF(7, "clu_pathl_hostpath_match:ENTRY\n");
  init_if_needed();
  if (host == nullptr || path == nullptr) {
    DPRINTF(1, "clu_pathl_hostmatch: parameter problems\n");
    return 0;
  }
  char buf[kHostSize];
  kb_strlcpy(buf, host, sizeof buf);
  int answer;
  // Without a default name, WK compares path and host itself. In the other cases the host of the
  // path is worked out first and then compared, and buf is overwritten with it.
  if (type_now() == CLU_TYPE_WK && clu_dflt_name() == nullptr) {
    answer = match_host_by_path_wk(path, buf, sizeof buf);
  } else {
    clu_pathl_gethost(path, buf, sizeof buf);
    answer = clu_hosts_match(host, buf, matcher);
  }
  DPRINTF(7, "clu_pathl_hostpath_match:EXIT:returning value=%d\n", answer);
  return answer;
}

// ---- The path list ----------------------------------------------------------------

void clu_pathl_addpath(const char *path) {
  if (path == nullptr) {
    DPRINTF(2, "clu_pathl_addpath: pathname is NULL\n");
    return;
  }
  CluLock lock(true);
  clu_pathl_node *node = new_node(path, nullptr);
  // New paths go to the front, so the list runs backwards until clu_pathl_finalize.
  node->next = clu_pathl_head;
  clu_pathl_head = node;
}

void clu_pathl_addvirthosts(void) {
  init_if_needed();
  if (no_cluster()) return;
  CluLock lock(true);
  for (clu_pathl_node *node = clu_pathl_head; node != nullptr; node = node->next) {
    if (node->path == nullptr) continue;
    // The native flavour gives one host for a path; a path without one keeps its node as it is.
    if (type_now() == CLU_TYPE_NATIVE) {
      char host[kHostSize] = "";
      if (get_vhost_by_path_hp(node->path, host, sizeof host) != nullptr) set_host_copy(node, host);
      continue;
    }
    char *hosts[256] = {};
    int n = clu_pathl_getvhosts_wk(node->path, hosts, kHostSize);
    if (n > 0) set_host_copy(node, hosts[0]);
    // Further hosts get nodes of their own behind the first: a path with hosts h0, h1 and h2
    // becomes three nodes in a row. Moving node along makes the outer loop continue after them
    // instead of expanding them again.
    for (int i = 1; i < n; i++) {
      clu_pathl_node *extra = new_node(node->path, hosts[i]);
      extra->next = node->next;
      node->next = extra;
      node = extra;
    }
    // The nodes hold their own copies, so the returned texts are released here.
    for (int i = 0; i < n; i++) free(hosts[i]);
  }
}

void clu_pathl_finalize(void) {
  init_if_needed();
  CluLock lock(true);
  char host[kHostSize];
  // Without a local name the list stays as it was, neither filled nor reversed.
  if (kb_getlocalhost_wk(host, sizeof host) == nullptr) {
    DPRINTF(1, "clu_pathl_finalize: kb_getlocalhost(hostname, sizeof (hostname)) is NULL\n");
    return;
  }
  clu_pathl_node *reversed = nullptr;
  // Takes nodes from the front and puts them in front of the new list: paths added as /a, /b, /c
  // stand as /c, /b, /a and come out as /a, /b, /c. A second call would turn them round again, so
  // call this once for each list built.
  while (clu_pathl_head != nullptr) {
    clu_pathl_node *node = clu_pathl_head;
    clu_pathl_head = node->next;
    if (node->host == nullptr) node->host = dup_text(host);
    node->next = reversed;
    reversed = node;
  }
  clu_pathl_head = reversed;
}

// The caller owns the resulting array and each text in it; the array ends with NULL. When no path
// matches, *out stays NULL.
void clu_pathl_getmounts(const char *host, char ***out) {
  if (out == nullptr) return;
  *out = nullptr;
  if (host == nullptr) {
    DPRINTF(1, "clu_pathl_getmounts: host is NULL\n");
    return;
  }
  init_if_needed();
  CluLock lock(false);
  if (type_now() == CLU_TYPE_WK && clu_dflt_name_wk() != nullptr) {
    clu_pathl_getmounts_wk(host, out);
    return;
  }
  size_t count = 0;
  for (clu_pathl_node *n = clu_pathl_head; n; n = n->next)
    if (n->path && clu_hosts_match(n->host, host, clu_hosts_matchbyname)) count++;
  if (count == 0) return;
  auto **paths = static_cast<char **>(xmalloc((count + 1) * sizeof(char *)));
  // The second pass repeats the test of the first. Matching may resolve names and answer
  // differently this time, so i < count keeps it within the array, and the terminator goes after
  // the entries really filled.
  size_t i = 0;
  for (clu_pathl_node *n = clu_pathl_head; n && i < count; n = n->next)
    if (n->path && clu_hosts_match(n->host, host, clu_hosts_matchbyname)) paths[i++] = xstrdup(n->path);
  paths[i] = nullptr;
  *out = paths;
}

// Cursors obtained from pathlist_get_hostname point at these nodes and must not be used
// afterwards.
void clu_pathl_free(void) {
  CluLock lock(true);
  while (clu_pathl_head != nullptr) {
    clu_pathl_node *node = clu_pathl_head;
    clu_pathl_head = node->next;
    free_node(node);
  }
}

int clu_is_pathl_created(void) { return clu_pathl_head != nullptr ? 1 : 0; }

void clu_pathl_getvolname(const char *path, char *out) {
  if (path == nullptr || out == nullptr) {
    DPRINTF(1, "clu_pathl_getvolname: parameter problems\n");
    return;
  }
  // The path is passed on whole; out must have room for kPathSize bytes.
  kb_strlcpy(out, path, kPathSize);
}

void pathlist_add_a_clushost(const char *path, const char *host) {
  if (path == nullptr || host == nullptr) {
    DPRINTF(1, "pathlist_add_a_clushost: parameter problems\n");
    return;
  }
  char volume[kPathSize] = {};
  clu_pathl_getvolname(path, volume);
  CluLock lock(true);
  for (clu_pathl_node *n = clu_pathl_head; n; n = n->next)
    if (n->path && strcmp(n->path, volume) == 0) {
      // Only the first node with exactly this path changes. Further nodes for the same path keep
      // their hosts, and a path not in the list is ignored.
      set_host_copy(n, host);
      return;
    }
}

// Only index 0 has a meaning of its own: it starts at the head. Any other index moves the cursor
// one node on, so callers must count up from 0 with the same cursor. The lock is released between
// calls, so the list must not be freed during a walk.
int pathlist_get_hostname(int index, char *out, clu_pathl_node **cursor) {
  if (out == nullptr) {
    DPRINTF(2, "pathlist_get_hostname: host is NULL\n");
    return 0;
  }
  if (cursor == nullptr) return 0;
  CluLock lock(false);
  if (index == 0) {
    *cursor = clu_pathl_head;
  } else {
    if (*cursor == nullptr) {
      DPRINTF(2, "pathlist_get_hostname: bad counting\n");
      out[0] = '\0';
      return 0;
    }
    *cursor = (*cursor)->next;
  }
  if (*cursor == nullptr) {
    out[0] = '\0';
    return 0;
  }
  // A node without a host gives an empty text but still returns 1, which tells it from the end of
  // the list. The buffer must hold kHostSize bytes.
  kb_strlcpy(out, (*cursor)->host ? (*cursor)->host : "", kHostSize);
  return 1;
}

// Takes over host, which must come from malloc: the node keeps it, or it is freed when there is no
// node. It must not be the text the node already holds, as that is freed first.
void pathlist_set_hostname(char *host, clu_pathl_node *node) {
  if (host == nullptr) {
    DPRINTF(2, "pathlist_set_hostname: host is NULL\n");
    return;
  }
  if (node == nullptr) {
    free(host);
    return;
  }
  CluLock lock(true);
  free(node->host);
  node->host = host;
}

void clu_pathl_normalize(char *(*rewrite)(const char *host)) {
  char host[kHostSize];
  clu_pathl_node *cursor = nullptr;
  // After each read the cursor still stands on the node just read, so the new name goes to the
  // right place. rewrite runs with the lock released and must return a malloc'ed text; NULL keeps
  // the old host.
  for (int i = 0; pathlist_get_hostname(i, host, &cursor); i++)
    if (host[0] != '\0' && rewrite != nullptr) pathlist_set_hostname(rewrite(host), cursor);
}
