// The WK cluster flavour.
//
// It reads the map command's output ("/usr/sbin/wkmap"), or a copy of it in
// the node-wide cache file /tmp/wkmap.out, as lines "name: value, "v,2";" and
// builds the path map (path -> virtual host and address), the local virtual
// hosts and, when a path must be validated, the mounted file systems. The
// tables are built once a process, by clu_init_wk under the layer's write
// lock; queries only read them (a query before the build finds them empty).
// The few query-side buffers (the local-host cursor) are guarded by the
// flavour's own mutex, so concurrent readers do not share them unguarded.
//
// The cache file is shared by every process on the node, so it is opened
// without following links and used only when it is a regular file owned by
// root or the effective user and not writable by group or others; a new one
// is created exclusively with mode 0644.
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/cluster_flavour.h"
#include "kbcluster.h"
#include "kbcodeset.h"
#include "kbdirs.h"
#include "kbfilelock.h"
#include "kbfiles.h"
#include "kbfullpath.h"
#include "kbhostcache.h"
#include "kbhostnames.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbaddrtext.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtokenize.h"
#include "msgrec.h"

namespace {

constexpr const char *kCommand = "/usr/sbin/wkmap";
constexpr size_t kNameSize = 256;
// get_attr_val is not told the size of its buffer: it writes up to kPathSize - 1 bytes and a
// terminator. A buffer handed to it must therefore hold at least kPathSize bytes, as the one in
// get_wk_fspath_vhost_map does.
constexpr size_t kPathSize = 12288;
constexpr int kMinLineSize = 4096;
constexpr long kMaxLineSize = 1L << 20;

// One record stands for one path, host name and address together, so a host with two addresses
// that owns "/data" gives two records differing only in ipaddr. fspath keeps the spelling of the
// map, not the expanded copy used for validation.
struct WkRecord {  // Wk_fspath_vhost
  std::string fspath;
  char ipaddr[46];
  std::string vhostname;
};

// The pointers in ent lead into the four strings of the same object, so an element must stay where
// it was built: copying or moving it would leave ent pointing at the old strings.
struct WkMount {  // mntent_elem
  std::string fsname, dir, type, opts;
  int passno = 0;
  std::string expanded;
  kb_mntent ent{};
};

// Set after the first build even when that build failed, so a process does not try the map again.
bool g_initialised = false;
int g_status = 0;  // 1 once a "clu_type" line was read
// Becomes 1 at the first "local" line, whatever its value. From then on only names in
// local_vhost_list count as local; while it is 0 each virtual host of the map does.
int Wk_use_local_vhost_list = 0;
char g_version[64];
char Wk_nodename[kNameSize];
char Wk_cluname[kNameSize];
// One more name that counts as local, set by clu_set_local_vhost_wk and tested before the tables.
char g_extra_vhost[kNameSize];
std::vector<WkRecord> fspath_vhost_map;
std::vector<std::string> local_vhost_list;
// A deque, because adding at the front leaves the existing elements in place. The ent pointers and
// the cursors of clu_get_vhost_mntent_wk, which are element addresses, depend on that.
std::deque<WkMount> g_mounts;  // newest first

// Query-side state, under g_query_mutex.
KBOnce g_once = KB_ONCE_INIT;
KBMutex *g_query_mutex = nullptr;
// Index of the next name to hand out, shared by the whole process: two threads walking the list
// each get only a part of it.
size_t g_local_pos = 0;
bool g_local_restart = true;
char g_local_buf[kNameSize];

// Runs once through g_once, before the first use of the mutex in clu_get_local_vhost_wk. There is
// no way to go on without the mutex, so a failure is fatal.
void wk_resources_init() {
  g_query_mutex = kb_mutex_create();
  if (g_query_mutex == nullptr) kb_module_fatal("Failed to create cluster mutex: %s.\n");
}

bool matches(const char *a, const char *b) { return clu_hosts_match(a, b, clu_hosts_matchbyname) != 0; }

// kb_getaddrinfo hands out lists whose nodes, addresses and names are separate allocations. They
// must go back through kb_freeaddrinfo and not through the system's freeaddrinfo.
struct AddrinfoFree {
  void operator()(addrinfo *ai) const { kb_freeaddrinfo(ai); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

// A failed lookup gives an empty pointer. The reason stays in the error recorded by
// kb_getaddrinfo, where check_cluster_nodes picks it up with kb_get_error.
AddrinfoPtr lookup(const char *host, const addrinfo *hints) {
  addrinfo *list = nullptr;
  if (kb_getaddrinfo(host, nullptr, hints, &list) != 0) return AddrinfoPtr(nullptr);
  return AddrinfoPtr(list);
}

AddrinfoPtr lookup_stream(const char *host) {
  AddrinfoPtr list(kb_host_lookup(host));
  if (!list) {
    char err[1024];
    DPRINTF(1, "Failed to lookup host %s: %s\n", host, kb_errstr(err, sizeof err));
  }
  return list;
}

void dump_mntent(const kb_mntent *m) {
  if (m == nullptr) {
    DPRINTF(7, "mntent = NULL\n");
    return;
  }
  DPRINTF(7, "mntent->\n");
  DPRINTF(7, "\tmnt_fsname = %s\n", m->mnt_fsname);
  DPRINTF(7, "\tmnt_dir = %s\n", m->mnt_dir);
  DPRINTF(7, "\tmnt_type = %s\n", m->mnt_type);
  DPRINTF(7, "\tmnt_opts = %s\n", m->mnt_opts);
  DPRINTF(7, "\tmnt_passno = %d\n", m->mnt_passno);
}

void trace_record(const WkRecord &r) {
  DPRINTF(7, "Wk_fspath_vhost_elemp->\n");
  DPRINTF(7, "\tfspath=%s\n", r.fspath.c_str());
  DPRINTF(7, "\tvhostname=%s\n", r.vhostname.c_str());
  DPRINTF(7, "\tipaddr=%s\n", r.ipaddr);
}

// Clearing g_mounts also ends the life of each kb_mntent and cursor given out by
// clu_get_vhost_mntent_wk. The cluster name is not touched here; clu_init_wk empties it itself.
void free_wk_lists() {
  fspath_vhost_map.clear();
  local_vhost_list.clear();
  g_mounts.clear();
  Wk_use_local_vhost_list = 0;
}

// ---- Paths ------------------------------------------------------------------------

void fully_expand_path(char *path) { clu_expand_fspath(path, kPathSize, false); }

// Returns 0 when the table could be read, even if no entry was kept, and 1 when it could not be
// opened.
int create_mntent_list() {
  ClusterMountReader reader;
  if (!reader.open("/etc/mtab")) {
    DPRINTF(7, "kb_setmntent() failure\n");
    return 1;
  }
  DPRINTF(7, "kb_setmntent() succeeded\n");
  while (kb_mntent *m = reader.next()) {
    if (dprintf_on(10)) dump_mntent(m);
    // Directory, source and type are required; missing options are accepted and become an empty
    // string below.
    if (!m->mnt_dir || !m->mnt_fsname || !m->mnt_type) {
      DPRINTF(10, "invalid fs - ignored\n");
      continue;
    }
    // A substring test, so an option list such as "rw,ignore" drops the entry just as the type
    // "ignore" does.
    if (strstr(m->mnt_type, "ignore") || (m->mnt_opts && strstr(m->mnt_opts, "ignore"))) {
      DPRINTF(10, "ignored\n");
      continue;
    }
    // The element is created in its final place and filled there, so that the pointers taken into
    // its strings below stay right.
    WkMount &w = g_mounts.emplace_front();
    w.fsname = m->mnt_fsname;
    w.dir = m->mnt_dir;
    w.type = m->mnt_type;
    w.opts = m->mnt_opts ? m->mnt_opts : "";
    w.passno = m->mnt_passno;
    w.expanded = m->mnt_dir;
    // Must come after the assignments above: assigning to a string may move its buffer and leave
    // the pointer in ent stale.
    w.ent = kb_mntent{w.fsname.data(), w.dir.data(), w.type.data(), w.opts.data(), w.passno};
    if (dprintf_on(9)) {
      dump_mntent(&w.ent);
      DPRINTF(9, "expanded_mnt_dir=%s\n", w.expanded.c_str());
    }
  }
  return 0;
}

// The mount table is read at the first question and kept. While the list is still empty, each call
// reads it again.
int is_mounted_filesystem(const char *path) {
  if (g_mounts.empty() && create_mntent_list() != 0) {
    DPRINTF(7, "Problems with getmntent to verify filesystem...");
    return 0;
  }
  // Compares the whole text, so the caller must pass an expanded path: "/data/" would not match a
  // mount on "/data".
  for (const WkMount &m : g_mounts)
    if (m.expanded == path) return 1;
  return 0;
}

// copy: a 12288-byte copy of the path, expanded in place.
int validate_and_massage_fspath(char *copy, const char *path) {
  // With a cluster name the path is accepted without looking at the disk, and copy stays
  // unexpanded. The name counts only once its line was read, so a "clu_name" line has to come
  // before the "owned paths" lines it is meant to cover.
  if (Wk_cluname[0] != '\0') {
    DPRINTF(7, "%s is valid - ok\n", path);
    return 0;
  }
  fully_expand_path(copy);
  kb_statbuf sb;
  // lstat does not follow a link in the last component, so a link that is still there after the
  // expansion is judged as a link and not as its target.
  if (kb_lstat(copy, &sb) != 0) {
    DPRINTF(7, "%s not stat()'able - rejecting\n", copy);
    return -1;
  }
  if (S_ISCHR(sb.st.st_mode)) {
    DPRINTF(7, "%s is raw char device file - ok\n", copy);
    return 0;
  }
  if (is_mounted_filesystem(copy)) {
    DPRINTF(7, "%s is fs mount dir - ok\n", copy);
    DPRINTF(7, "removing any trailing slashes\n");
    return 0;
  }
  DPRINTF(7, "%s is neither raw device nor fs mount dir - rejecting\n", copy);
  return -1;
}

// ---- Building the tables ----------------------------------------------------------------

int add_wk_fspath_vhost(const char *host, const char *path) {
  // A pair that is already known returns 0, the same as a failed lookup, which tells
  // add_wk_owned_path not to add the alias either. An empty path skips this comparison.
  for (const WkRecord &r : fspath_vhost_map)
    if (path[0] != '\0' && r.fspath == path && r.vhostname == host) return 0;
  AddrinfoPtr list = lookup_stream(host);
  if (!list) return 0;
  // One record per address: a host that resolves to an IPv4 and an IPv6 address gets two records
  // for the path. An entry without an address keeps an empty ipaddr.
  for (addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
    WkRecord &r = fspath_vhost_map.emplace_back();
    r.fspath = path;
    r.vhostname = host;
    r.ipaddr[0] = '\0';
    if (ai->ai_addr) kb_sockaddr_ntop(ai->ai_addr, r.ipaddr, sizeof r.ipaddr);
  }
  return 1;
}

// Checks the path on an expanded copy, then records it as given under the canonical host name and,
// if that name differs, under the name from the map too. For "db" with the canonical name "db.lan"
// both spellings can then be found.
void add_wk_owned_path(const char *vhost, const char *path) {
  char copy[kPathSize];
  kb_strlcpy(copy, path, sizeof copy);
  // An empty path is let through unchecked, so that a virtual host without paths of its own still
  // gets into the map and can be recognised by name.
  if (copy[0] != '\0' && validate_and_massage_fspath(copy, path) != 0) {
    DPRINTF(1, "%s is not a valid path\n", path);
    return;
  }
  AddrinfoPtr list = lookup_stream(vhost);
  if (!list) return;
  const char *canonical = list->ai_canonname ? list->ai_canonname : vhost;
  if (add_wk_fspath_vhost(canonical, path) && strcmp(vhost, canonical) != 0) add_wk_fspath_vhost(vhost, path);
}

// Returns 1 only when the name was added; null and known names give 0. The comparison is exact, so
// "db" and "db.lan" are separate entries.
int add_wk_local_vhost_name(const char *name) {
  if (name == nullptr) return 0;
  for (const std::string &n : local_vhost_list)
    if (n == name) return 0;
  local_vhost_list.emplace_back(name);
  return 1;
}

// Works as add_wk_owned_path does: the canonical name goes in first, and the given name follows
// only if the canonical one was new and the two differ. A name that cannot be resolved is left out
// of the list.
void add_wk_local_vhost(const char *name) {
  if (name == nullptr) return;
  AddrinfoPtr list = lookup_stream(name);
  if (!list) return;
  const char *canonical = list->ai_canonname ? list->ai_canonname : name;
  if (add_wk_local_vhost_name(canonical) && strcmp(name, canonical) != 0) add_wk_local_vhost_name(name);
}

// Turns a numeric address into its host name in place; vhost must therefore have room for
// kNameSize bytes. NI_NAMEREQD makes the reverse lookup fail instead of returning the number
// again. When no name is found, as under the "banned" reverse-DNS policy, the text stays as it
// was.
void check_hostname(char *vhost) {
  sockaddr_storage ss;
  char name[1025];
  if (kb_sockaddr_pton(vhost, reinterpret_cast<sockaddr *>(&ss)) == 0 &&
      kb_getnameinfo(reinterpret_cast<sockaddr *>(&ss), kb_sockaddr_len(reinterpret_cast<sockaddr *>(&ss)), name,
                     sizeof name, nullptr, 0, NI_NAMEREQD) == 0) {
    DPRINTF(5, "get_wk_fspath_vhost_map: found the vhost=%s, reverse %s\n", vhost, name);
    kb_strlcpy(vhost, name, kNameSize);
    return;
  }
  // This lookup only feeds the trace: a host that does not resolve is kept here.
  if (lookup(vhost, nullptr))
    DPRINTF(5, "get_wk_fspath_vhost_map: found the vhost=%s\n", vhost);
  else
    DPRINTF(5, "get_wk_fspath_vhost_map: failed to resolve vhost \"%s\"\n", vhost);
}

// Only reports nodes that cannot be resolved and stores nothing. A value without a blank, such as
// a single node name, is not looked up at all.
void check_cluster_nodes(const char *value) {
  DPRINTF(7, "Cluster Nodes: %s\n", value);
  if (strchr(value, ' ') == nullptr) return;
  // strtok_r writes terminators into its text, so it works on a copy and leaves the caller's value
  // whole.
  std::string copy(value);
  char *save = nullptr;
  char *node = strtok_r(copy.data(), " ", &save);
  DPRINTF(7, "Next Node: %s\n", node ? node : "no more nodes");
  while (node != nullptr) {
    if (!lookup(node, nullptr)) {
      char err[1024];
      int code = 15000 + kb_status_to_errno(kb_get_error());
      msg_print(205501, code, MSG_STDERR, "Failed to get DNS information for cluster host '%s': %s\n", ARG_HOST, node,
                ARG_ERRTEXT, kb_errstr(err, sizeof err));
    }
    node = strtok_r(nullptr, " ", &save);
    DPRINTF(7, "NODE: %s\n", node ? node : "no more nodes");
  }
}

// Reads the "owned paths" values of one line for the current virtual host.
void read_owned_paths(char **pos, const char *vhost, char *value) {
  for (;;) {
    // For the rest of a line "/a", "/b"; the first call gives /a and moves past the comma, the
    // second gives /b and stops on the semicolon, which sets last. An empty first value is still
    // passed on once, and so records the host alone.
    get_attr_val(pos, value);
    bool last = value[0] == '\0' || **pos == ';' || **pos == '\0';
    char mbts[kPathSize];
    size_t len = 0;
    // A value that cannot be converted ends the line: the paths after it are not read, while those
    // before it stay recorded.
    if (kb_to_mbts(mbts, value, sizeof mbts, &len) != 0) {
      DPRINTF(7, "Could not convert fspath to MBTS\n");
      return;
    }
    add_wk_owned_path(vhost, mbts);
    if (last) return;
  }
}

// Acts on one attribute line. false when the reading must stop (a wrong
// "clu_type").
bool decode_line(char *line, char *vhost, char *value) {
  char *pos = line;
  // This cuts the line at its first colon. A line without one yields an empty name, matches no
  // branch below and is passed over.
  std::string name = get_attr_name(&pos);
  // Handled before the common get_attr_val call, because this attribute may hold several values
  // and reads them itself.
  if (name == "owned paths") {
    read_owned_paths(&pos, vhost, value);
    return true;
  }
  get_attr_val(&pos, value);
  if (name == "clu_type") {
    // Set before the value is compared, so the node counts as a cluster host even when the type is
    // another one and the reading stops.
    g_status = 1;
    DPRINTF(7, "cluster status set to active ...\n");
    return strcmp(value, "QDX_WK_TYPE") == 0;
  }
  if (name == "clu_name") {
    kb_strlcpy(Wk_cluname, value, sizeof Wk_cluname);
    DPRINTF(7, "Wk_cluname set to %s.\n", Wk_cluname);
  } else if (name == "interface version") {
    kb_strlcpy(g_version, value, sizeof g_version);
  } else if (name == "nodename") {
    kb_strlcpy(Wk_nodename, value, sizeof Wk_nodename);
    DPRINTF(7, "Wk_nodename set to %s.\n", Wk_nodename);
  } else if (name == "hostname") {
    // The name stays in the caller's buffer and applies to the "local" and "owned paths" lines
    // that follow, up to the next "hostname" line. The order of lines in the map therefore
    // matters.
    kb_strlcpy(vhost, value, kNameSize);
    check_hostname(vhost);
  } else if (name == "local") {
    Wk_use_local_vhost_list = 1;
    if (strcmp(value, "TRUE") == 0) add_wk_local_vhost(vhost);
  } else if (name == "clu_nodes") {
    check_cluster_nodes(value);
  }
  return true;
}

// The source of the map text: the cache file (read-locked) or the command.
class MapSource {
 public:
  // Covers each early return of the user: the lock is released and the child process collected
  // without an explicit call.
  ~MapSource() { close(); }
  bool open();
  FILE *stream() const { return fp_; }
  void close();

 private:
  bool open_cache(int fd, const char *path);
  bool open_command();
  FILE *fp_ = nullptr;
  // Tells close() how the stream was made: a cache file is unlocked and closed, while a command's
  // pipe must go to kb_pclose.
  bool cache_ = false;
};

// Opens the cache file for reading or writing through the runtime's safe
// opener (created with mode 0644 when missing for writing); -1 when it is
// missing (errno ENOENT), cannot be opened or is not to be trusted (errno
// EPERM): besides the opener's check (not a link, a regular file with one
// link) it must belong to root or to this process's user and be writable by
// nobody else.
int open_cache_fd(bool write) {
  char path[64];
  wkmap_cache_path(path);
  int created = 0;
  const int fd = kb_open_safe(path, write ? O_WRONLY : O_RDONLY, 0644, &created);
  // The three excepted errors go on to the test below with fd at -1, fail it and come out as
  // EPERM, which makes MapSource::open run the command. Other errors, such as ENOENT, return with
  // errno unchanged.
  if (fd < 0 && errno != EINVAL && errno != EMLINK && errno != ELOOP) return -1;
  // The process umask narrows the mode given at creation: with umask 077 the file would start as
  // 0600, and processes of other users could not read the cache.
  if (created) fchmod(fd, 0644);
  struct stat st;
  // The mask 022 picks the write bits of group and others: 0644 passes, while 0664 leaves 020 and
  // is refused.
  const bool trusted =
      fd >= 0 && fstat(fd, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
  if (!trusted) {
    DPRINTF(1, "Refusing wkmap cache file %s: not a private regular file\n", path);
    if (fd >= 0) ::close(fd);
    // Set after the close, which may itself change errno; MapSource::open decides by this value.
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The map comes from the cache file while one is there. A cache file that is
// not to be trusted (any account can write /tmp) is passed over, not taken as
// "no cluster": the command is run instead.
bool MapSource::open() {
  char path[64];
  wkmap_cache_path(path);
  if (kb_access(path, F_OK) != 0) {
    DPRINTF(7, "no cache, calling wkmap\n");
    return open_command();
  }
  const int fd = open_cache_fd(false);
  // Only EPERM leads to the command. After another failure fd is -1, and open_cache reports it and
  // returns false.
  if (fd < 0 && errno == EPERM) {
    DPRINTF(1, "Passing over wkmap cache file %s, calling wkmap\n", path);
    return open_command();
  }
  return open_cache(fd, path);
}

bool MapSource::open_command() {
  char *const argv[] = {const_cast<char *>(kCommand), nullptr};
  char cmd[4096];
  if (kb_argv_to_cmdline(argv, 1, cmd, sizeof cmd) == nullptr) {
    DPRINTF(7, "Error formatting command %s ...\n", kCommand);
    return false;
  }
  // The "e" sets close-on-exec on the pipe, so that programs started meanwhile by other threads do
  // not inherit it.
  fp_ = popen(cmd, "re");
  if (fp_ == nullptr) DPRINTF(1, "Error using popen on buffer %s: %s\n", cmd, kb_strerror(errno));
  return fp_ != nullptr;
}

// Reads the cache through `fd` (-1 when it could not be opened) under a
// shared lock.
bool MapSource::open_cache(int fd, const char *path) {
  char err[1024];
  if (fd >= 0 && check_for_utf8_fd(fd) == 0) fp_ = fdopen(fd, "r");
  if (fp_ == nullptr) {
    DPRINTF(1, "Error opening cache file %s for read: %s\n", path, kb_strerror(errno));
    // Reached with an open descriptor only when the UTF-8 check or fdopen failed. After a
    // successful fdopen the stream owns the descriptor, and fclose closes it.
    if (fd >= 0) ::close(fd);
    return false;
  }
  cache_ = true;
  if (kb_lock(fileno(fp_), 1) != 0) {
    DPRINTF(1, "Error locking wkmap cache file: %s\n", kb_errstr(err, sizeof err));
    fclose(fp_);
    // Cleared so that the destructor does not close the same stream again.
    fp_ = nullptr;
    return false;
  }
  DPRINTF(7, "Locked wkmap cache file for read\n");
  return true;
}

// May be called repeatedly: the destructor finds fp_ null after an explicit close. The unlock
// comes before fclose because it needs the descriptor to be open.
void MapSource::close() {
  if (fp_ == nullptr) return;
  if (cache_) {
    kb_unlock(fileno(fp_));
    DPRINTF(7, "kb_unlock cache_file\n");
    fclose(fp_);
  } else {
    kb_pclose(fp_);
  }
  fp_ = nullptr;
}

// Returns 1 when the map was read to its end and 0 otherwise. The command must be executable even
// if the text then comes from the cache file. After a stop at a wrong "clu_type", the records
// added so far remain in the tables.
int get_wk_fspath_vhost_map() {
  if (kb_access(kCommand, X_OK) != 0) {
    DPRINTF(1, "No access to file %s: %s \n", kCommand, kb_strerror(errno));
    return 0;
  }
  std::vector<char> line(static_cast<size_t>(wkmap_line_size()));
  MapSource source;
  if (!source.open()) return 0;
  std::vector<char> value(kPathSize);
  char vhost[kNameSize] = "";
  int result = 1;
  while (wkmap_read_line(source.stream(), line.data(), static_cast<int>(line.size())) >= 0) {
    if (line[0] == '\0' || line[0] == '#') continue;
    DPRINTF(7, "Decoding line:\n %s\n", line.data());
    if (!decode_line(line.data(), vhost, value.data())) {
      result = 0;
      break;
    }
  }
  // A map without a "local" line does not say which hosts are local, so all hosts of the map are
  // entered. Repeated names are filtered by add_wk_local_vhost_name. The flag itself stays 0.
  if (result == 1 && !Wk_use_local_vhost_list) {
    std::vector<std::string> hosts;
    for (const WkRecord &r : fspath_vhost_map) hosts.push_back(r.vhostname);
    for (const std::string &h : hosts) add_wk_local_vhost(h.c_str());
  }
  source.close();
  DPRINTF(7, "\nget_wk_fspath_vhost_map(): EXIT ...\n");
  return result;
}

// Picks the record whose path is the longest prefix of the given one. Only a higher score replaces
// the best, so the earliest of equal records wins, and a score of 0 never counts as a match.
const WkRecord *search_by_max_fspath_wk(const char *path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  const WkRecord *best = nullptr;
  int best_score = 0;
  for (const WkRecord &r : fspath_vhost_map) {
    trace_record(r);
    int score = kb_path_prefix_len(path, r.fspath.c_str());
    if (score > best_score) {
      best_score = score;
      best = &r;
    }
  }
  return best;
}

const WkRecord *match_vhost_by_fspath_wk(const char *host, const char *fspath) {
  if (fspath == nullptr || fspath[0] == '\0') return nullptr;
  for (const WkRecord &r : fspath_vhost_map)
    if (matches(r.vhostname.c_str(), host) && kb_strcmp_safe(r.fspath.c_str(), fspath) == 0) return &r;
  return nullptr;
}

// Fills hosts with newly allocated strings of size bytes, which the caller has to free. The array
// needs room for 256 pointers, the limit at which the search stops. Only local virtual hosts with
// exactly this path are taken.
int get_vhosts_by_fspath_wk(const char *fspath, char **hosts, size_t size) {
  int n = 0;
  for (const WkRecord &r : fspath_vhost_map) {
    if (n >= 256) break;
    if (r.vhostname.empty() || kb_strcmp_safe(r.fspath.c_str(), fspath) != 0) continue;
    if (!clu_is_localvirthost_wk(r.vhostname.c_str())) continue;
    bool placed = false;
    // Records repeat a host for each address and may hold both its short and its canonical name; a
    // name that matches one already placed is skipped.
    for (int i = 0; i < n && !placed; i++) placed = matches(hosts[i], r.vhostname.c_str());
    if (placed) continue;
    hosts[n] = static_cast<char *>(calloc(1, size));
    // Without memory the names gathered so far are returned; n counts only filled slots.
    if (hosts[n] == nullptr) break;
    kb_strlcpy(hosts[n++], r.vhostname.c_str(), size);
  }
  return n;
}

}  // namespace

// ---- Line and attribute reading ----------------------------------------------------------

int wkmap_line_size(void) {
  const char *text = clu_getenv("QDX_WKMAP_LINE_SIZE");
  if (text == nullptr) return kMinLineSize;
  char *end = nullptr;
  // strtol reports an overflow only through errno and does not clear it on success, so an old
  // value would be taken for one.
  errno = 0;
  long n = strtol(text, &end, 10);
  // Text without a leading number, a number that overflows long and values below 4096 all give
  // 4096. So "100" gives 4096, "8192" gives 8192 and "9999999" is cut to 1048576 below.
  if (end == text || errno == ERANGE || n < kMinLineSize) return kMinLineSize;
  return static_cast<int>(n > kMaxLineSize ? kMaxLineSize : n);
}

// Returns the length of the line without its newline, 0 for an empty line and -1 at the end of the
// input. A line longer than size - 1 bytes comes in pieces, the rest with the next calls.
int wkmap_read_line(FILE *fp, char *buf, int size) {
  int n = 0, errors = 0;
  while (n < size - 1) {
    int c = getc(fp);
    if (c == EOF) {
      if (ferror(fp)) {
        bool interrupted = errno == EINTR;
        clearerr(fp);
        // An interrupted read is repeated without limit; of other errors the first three are
        // retried and the fourth ends the line. The error mark is cleared first so that getc can
        // try again.
        if (interrupted || ++errors <= 3) continue;
      }
      break;
    }
    if (c == '\n') {
      buf[n] = '\0';
      return n;
    }
    buf[n++] = static_cast<char>(c);
  }
  buf[n] = '\0';
  // A last line without a newline is still returned with its length; only the next call, which
  // reads nothing, gives -1.
  if (n == 0 && feof(fp)) return -1;
  return n;
}

const char *get_attr_name(char **pos) {
  char *line = *pos;
  // Only the first colon splits the line, so a value may hold colons itself, as an IPv6 address
  // does.
  char *colon = strchr(line, ':');
  if (colon == nullptr) {
    DPRINTF(7, "get_attr_name: problem reading attribute name.\n");
    *pos = line + strlen(line);
    return "";
  }
  *colon = '\0';
  char *p = colon + 1;
  while (*p && kb_isspace(static_cast<unsigned char>(*p))) p++;
  *pos = p;
  return line;
}

// Copies one value without its quotes and moves *pos behind it. From "a,b", c; it takes a,b and
// leaves *pos at c;. Text that ends before a separator gives an empty value, even if characters
// were already copied.
const char *get_attr_val(char **pos, char *value) {
  char *p = *pos;
  size_t n = 0;
  bool quoted = false;
  for (;; p++) {
    if (*p == '\0') {
      DPRINTF(7, "get_attr_val: problem reading attribute value.\n");
      value[0] = '\0';
      *pos = p;
      return value;
    }
    // Quotes protect a comma but not a semicolon, which ends the value in either case.
    if (*p == ';' || (*p == ',' && !quoted)) break;
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    // A longer value is cut, but the scan goes on to its separator, so the next value is still
    // found in the right place.
    if (n < kPathSize - 1) value[n++] = *p;
  }
  value[n] = '\0';
  // The comma and the blanks after it are passed over, while a semicolon stays under *pos:
  // read_owned_paths knows the last value by it.
  if (*p == ',') {
    p++;
    while (*p && kb_isspace(static_cast<unsigned char>(*p))) p++;
  }
  *pos = p;
  return value;
}

void wkmap_cache_path(char *buf) {
  strcpy(buf, "/tmp/");
  strcat(buf, "wkmap.out");
}

int wkmap_remove_cache(void) {
  char path[64];
  wkmap_cache_path(path);
  kb_statbuf sb;
  return kb_remove_ex(path, &sb, 1) != 0 ? 1 : 0;
}

// ---- What the layer calls ---------------------------------------------------------------

void clu_init_wk(void) {
  DPRINTF(7, "\nclu_init_wk(): ENTRY... \n");
  if (g_initialised) {
    DPRINTF(7, "clu_init_wk(): EXIT... already done\n");
    return;
  }
  // Emptied before the map is read, because a name left here would make
  // validate_and_massage_fspath accept paths unchecked.
  Wk_cluname[0] = '\0';
  free_wk_lists();
  if (get_wk_fspath_vhost_map() == 0) DPRINTF(7, "\nclu_init_wk(): Can't build fspath_vhost_map...\n");
  g_initialised = true;
  dump_map_wk();
}

void dump_map_wk(void) {
  if (!dprintf_on(7)) return;
  DPRINTF(7, "\ndump_map_wk(): ENTRY ...\n");
  for (const WkRecord &r : fspath_vhost_map) {
    DPRINTF(7, "elemp->\n");
    DPRINTF(7, "\tfspath=%s\n", r.fspath.c_str());
    DPRINTF(7, "\tvhostname=%s\n", r.vhostname.c_str());
    DPRINTF(7, "\tipaddr=%s\n", r.ipaddr);
  }
  DPRINTF(7, "Wk_use_local_vhost_list = %s\n", Wk_use_local_vhost_list ? "TRUE" : "FALSE");
  for (const std::string &n : local_vhost_list) DPRINTF(7, "local_vhost_listp->local_vhost=%s\n", n.c_str());
  DPRINTF(7, "MOUNTED filesystems\n");
  if (Debug.load() > 6)
    for (const WkMount &m : g_mounts) {
      dump_mntent(&m.ent);
      DPRINTF(7, "expanded_mnt_dir=%s\n", m.expanded.c_str());
    }
  DPRINTF(7, "\ndump_map_wk(): EXIT ...\n");
}

int clu_is_cluster_host_wk(void) { return g_status; }

// Looks at the extra name first, then at the list of local names if the map had "local" lines, and
// otherwise at all hosts of the map.
int clu_is_localvirthost_wk(const char *host) {
  if (host == nullptr || host[0] == '\0') return 0;
  if (matches(host, g_extra_vhost)) return 1;
  if (Wk_use_local_vhost_list) {
    for (const std::string &n : local_vhost_list)
      if (matches(host, n.c_str())) return 1;
    return 0;
  }
  for (const WkRecord &r : fspath_vhost_map)
    if (matches(host, r.vhostname.c_str())) return 1;
  return 0;
}

// Works in two steps: the longest matching record gives the owning path, then all local hosts with
// that same path are collected. The result is the number of strings placed in hosts, each for the
// caller to free.
int clu_pathl_getvhosts_wk(const char *path, char **hosts, size_t size) {
  DPRINTF(7, "\nclu_pathl_getvhosts_wk(): ENTRY ...\n");
  if (path == nullptr || path[0] == '\0' || hosts == nullptr) return 0;
  DPRINTF(7, "\t ->input path: %s\n", path);
  char expanded[kPathSize];
  kb_strlcpy(expanded, path, sizeof expanded);
  fully_expand_path(expanded);
  DPRINTF(7, "\t ->searching for: %s\n", expanded);
  const WkRecord *found = search_by_max_fspath_wk(expanded);
  if (found == nullptr) {
    DPRINTF(7, "\t ->Can't find %s, returning NULL\n", expanded);
    return 0;
  }
  int n = get_vhosts_by_fspath_wk(found->fspath.c_str(), hosts, size);
  DPRINTF(7, "\t ->Found %d hosts. EXIT...\n", n);
  return n;
}

// With a cluster name that name answers for any non-empty path. A path without a record empties
// out and returns null, while a null or empty path returns null and leaves out untouched.
char *get_vhost_by_path_wk(const char *path, char *out, size_t size) {
  DPRINTF(7, "\nget_vhost_by_path_wk(): ENTRY ...\n");
  if (path == nullptr || path[0] == '\0') return nullptr;
  if (Wk_cluname[0] != '\0') {
    kb_strlcpy(out, Wk_cluname, size);
    return out;
  }
  DPRINTF(7, "\t ->input path: %s\n", path);
  char expanded[kPathSize];
  kb_strlcpy(expanded, path, sizeof expanded);
  fully_expand_path(expanded);
  DPRINTF(7, "\t ->searching for: %s\n", expanded);
  if (const WkRecord *r = search_by_max_fspath_wk(expanded)) {
    kb_strlcpy(out, r->vhostname.c_str(), size);
    DPRINTF(7, "\t ->Found %s, returning %s\n", expanded, out);
    return out;
  }
  out[0] = '\0';
  DPRINTF(7, "\t ->Can't find %s, returning NULL\n", expanded);
  return nullptr;
}

int match_host_by_path_wk(const char *path, char *host, size_t size) {
  DPRINTF(7, "\nmatch_host_by_path_wk(): ENTRY ...\n");
  // At least one byte, so that the local host name has a buffer to go to even when size is 0.
  std::vector<char> local(size ? size : 1);
  kb_getlocalhost_wk(local.data(), local.size());
  const WkRecord *found = nullptr;
  char expanded[kPathSize];
  if (path != nullptr && path[0] != '\0') {
    kb_strlcpy(expanded, path, sizeof expanded);
    fully_expand_path(expanded);
    found = search_by_max_fspath_wk(expanded);
  }
  // A path that belongs to no virtual host is taken as the node's own, so only the local host
  // matches it.
  if (found == nullptr) return kb_same_host(host, local.data()) ? 1 : 0;
  int answer = match_vhost_by_fspath_wk(host, found->fspath.c_str()) != nullptr ? 1 : 0;
  DPRINTF(7, answer ? "\t ->Found %s, returning TRUE\n" : "\t ->Can't find %s, returning FALSE\n", expanded);
  return answer;
}

// The caller starts with a null cursor and passes it back unchanged; it is set to null again after
// the last entry. The entry returned belongs to g_mounts and must not be freed.
kb_mntent *clu_get_vhost_mntent_wk(void **cursor) {
  DPRINTF(7, "\nclu_get_vhost_mntent_wk(): ENTRY ...\n");
  if (g_mounts.empty()) {
    DPRINTF(7, "Problems getting the list of mounted filesystems - returning NULL\n");
    return nullptr;
  }
  size_t start = 0;
  // A cursor that is not in the list runs the search to its end, and the call then returns null.
  if (*cursor != nullptr) {
    while (start < g_mounts.size() && &g_mounts[start] != *cursor) start++;
    start++;
  }
  for (size_t i = start; i < g_mounts.size(); i++)
    if (search_by_max_fspath_wk(g_mounts[i].expanded.c_str()) != nullptr) {
      *cursor = &g_mounts[i];
      return &g_mounts[i].ent;
    }
  *cursor = nullptr;
  return nullptr;
}

char *kb_getlocalhost_wk(char *buf, size_t size) {
  if (Wk_nodename[0] != '\0') {
    kb_strlcpy(buf, Wk_nodename, size);
    return buf;
  }
  return kb_getlocalhost(buf, size);
}

const char *clu_dflt_name_wk(void) {
  DPRINTF(5, "\nclu_dflt_name_wk(): ENTRY ...\n");
  return Wk_cluname[0] != '\0' ? Wk_cluname : nullptr;
}

int clu_has_cfs_wk(void) {
  DPRINTF(5, "\nclu_has_cfs_wk(): ENTRY ...\n");
  return Wk_cluname[0] != '\0' ? 1 : 0;
}

// Gives the paths of the map only for the cluster name itself, as an array ended by a null
// pointer; the caller frees the strings and the array. A path appears once per record, so a host
// with two addresses lists it twice.
void clu_pathl_getmounts_wk(const char *host, char ***out) {
  DPRINTF(5, "\nclu_pathl_getmounts_wk(): ENTRY ...\n");
  *out = nullptr;
  if (Wk_cluname[0] == '\0' || host == nullptr || !clu_hosts_match(Wk_cluname, host, nullptr) ||
      !AddrinfoPtr(kb_host_lookup(host))) {
    DPRINTF(5, "input host is not valid cluname host - returning null ...\n");
    return;
  }
  DPRINTF(5, "\nadd_all_wkmap_as_mntpts(): ENTRY ...\n");
  // The extra zeroed slot is the terminator. Because n moves only after a successful strdup, a
  // failed copy leaves no gap.
  auto **paths = static_cast<char **>(calloc(fspath_vhost_map.size() + 1, sizeof(char *)));
  if (paths == nullptr) return;
  size_t n = 0;
  for (auto it = fspath_vhost_map.rbegin(); it != fspath_vhost_map.rend(); ++it) {
    DPRINTF(7, "add_all_wkmap_as_mntpts() adding:\n");
    DPRINTF(7, "\tfspath=%s\n", it->fspath.c_str());
    if ((paths[n] = strdup(it->fspath.c_str())) != nullptr) n++;
  }
  *out = paths;
}

// A non-zero restart begins the list anew, and null marks its end. The text lies in g_local_buf
// and is overwritten by the next call from any thread.
const char *clu_get_local_vhost_wk(int restart) {
  kb_once(&g_once, wk_resources_init);
  KBMutexGuard guard(g_query_mutex);
  if (restart || g_local_restart) {
    g_local_pos = 0;
    g_local_restart = false;
  }
  while (g_local_pos < local_vhost_list.size() && local_vhost_list[g_local_pos].empty()) g_local_pos++;
  if (g_local_pos >= local_vhost_list.size()) return nullptr;
  kb_strlcpy(g_local_buf, local_vhost_list[g_local_pos++].c_str(), sizeof g_local_buf);
  DPRINTF(5, " locally active virtual host name -> %s \n", g_local_buf);
  return g_local_buf;
}

void clu_set_local_vhost_wk(const char *host) {
  if (host == nullptr) return;
  kb_strlcpy(g_extra_vhost, host, sizeof g_extra_vhost);
}

// Runs the command and writes its lines to the cache file, leaving out empty ones and comments.
// The tables of this process do not change. Returns 1 only if truncating, writing, flushing and
// closing all succeeded.
int clu_build_cache_wk(void) {
  if (kb_access(kCommand, X_OK) != 0) {
    DPRINTF(1, "No access to file %s: %s \n", kCommand, kb_strerror(errno));
    return 0;
  }
  std::vector<char> line(static_cast<size_t>(wkmap_line_size()));
  char *const argv[] = {const_cast<char *>(kCommand), nullptr};
  char cmd[4096];
  if (kb_argv_to_cmdline(argv, 1, cmd, sizeof cmd) == nullptr) {
    DPRINTF(7, "Error formatting command %s ...\n", kCommand);
    return 0;
  }
  FILE *in = popen(cmd, "re");
  if (in == nullptr) {
    DPRINTF(1, "Error popen'ing buffer %s: %s\n", cmd, kb_strerror(errno));
    return 0;
  }
  char path[64];
  wkmap_cache_path(path);
  char err[1024];
  int fd = open_cache_fd(true);
  FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    DPRINTF(1, "Error opening cache file %s for write: %s\n", path, kb_strerror(errno));
    if (fd >= 0) close(fd);
    kb_pclose(in);
    return 0;
  }
  if (kb_lock(fd, 0) != 0) {
    DPRINTF(1, "Error locking wkmap cache file: %s\n", kb_errstr(err, sizeof err));
    fclose(out);
    kb_pclose(in);
    return 0;
  }
  // The file is emptied only once the lock is held, which is why it is opened without truncation:
  // a process still reading under its own lock keeps its text.
  bool ok = ftruncate(fd, 0) == 0;
  while (ok && wkmap_read_line(in, line.data(), static_cast<int>(line.size())) >= 0)
    if (line[0] != '\0' && line[0] != '#') ok = fprintf(out, "%s\n", line.data()) >= 0;
  // The buffered text must be in the file before the lock is released, or a reader could see half
  // a map. The call stands before "&& ok" so that it runs even after an earlier failure.
  ok = fflush(out) == 0 && ok;
  kb_unlock(fd);
  ok = fclose(out) == 0 && ok;
  kb_pclose(in);
  DPRINTF(7, "\nclu_build_cache_wk(): EXIT ...\n");
  return ok ? 1 : 0;
}
