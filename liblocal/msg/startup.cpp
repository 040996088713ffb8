// Start-up routine and process identity: liblocal_init and its re-run after
// fork, the exit list, program and server names, the privilege switch, the
// running program's directory and the build identification lines.

#include "kbstartup.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "kbcatalog.h"
#include "kbcodeset.h"
#include "kbcontainers.h"
#include "kbdebugctl.h"
#include "kbdirs.h"
#include "kbenv.h"
#include "kbfiles.h"
#include "kbfullpath.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbthread.h"
#include "kbtsd.h"
#include "msgrec.h"

// Brings a process into its working state and takes it down again. liblocal_init snapshots the
// environment, derives program and product names, sets up catalogs and install root, then gives up
// the set-user-id owner's rights; most of that runs on the first call only. Exit functions and the
// name mutexes share one lazily run once-init, entered through exit_module, and exit_list_cleanup
// resets it so that later use builds them anew. The user ids must be recorded before the first
// privilege switch, because both switch functions decide from the recorded values. kb_origin works
// separately, finding the program's directory once and caching it under its own lock.
extern char **environ;

namespace {

constexpr size_t kOriginSize = 12288;
constexpr size_t kSuffixMax = 29;

// ---- Start-up state -------------------------------------------------------------

std::atomic<int> g_initialised{0};
char *g_product = nullptr;  // written by the first liblocal_init only

// -1 means not yet recorded; save_ids_if_unset tests the real uid alone for this.
std::atomic<int32_t> g_saved_ruid{-1}, g_saved_euid{-1}, g_saved_rgid{-1}, g_saved_egid{-1};
std::atomic<int> g_print_uids{0};
std::atomic<uint32_t> g_privilege_switching{1};

pthread_mutex_t g_origin_lock = PTHREAD_MUTEX_INITIALIZER;
char g_origin[kOriginSize];
// Set with release order after g_origin is filled, so a reader that sees 1 with acquire order may
// use the buffer without the lock.
std::atomic<int> g_origin_found{0};

// -1 until purify_is_running has looked at the environment, then 0 or 1.
std::atomic<int> g_purify{-1};

// ---- Exit module ------------------------------------------------------------------

KBOnce g_exit_once = KB_ONCE_INIT;
KBList *g_exit_list = nullptr;
KBMutex *g_progname_mutex = nullptr;
KBMutex *g_servername_mutex = nullptr;
char *g_progname = nullptr;
char *g_servername = nullptr;
std::atomic<int> g_exit_enabled{1};
// Stays 1 when exit_list_cleanup resets the once-control, so rebuilding the list does not hand
// kb_exit_handler to atexit a second time.
std::atomic<int> g_handler_registered{0};
std::atomic<int> g_exiting{0};

// Creating the list and mutexes may itself register clean-ups (the thread
// slot, the message module of a fatal message) or ask for the program name.
// Those calls come back on the initialising thread while the once-control is
// still running; they must not enter it again. Registrations are parked here
// and moved onto the list once it exists.
thread_local bool t_in_exit_init = false;
constexpr int kParkedMax = 32;
void (*g_parked[kParkedMax])(void);
// Needs no lock: the parking array is touched only by the thread whose t_in_exit_init is set, and
// the once-control lets one thread at a time be there.
int g_parked_count = 0;

void *fn_to_ptr(void (*fn)(void)) { return reinterpret_cast<void *>(fn); }
auto ptr_to_fn(void *p) { return reinterpret_cast<void (*)(void)>(p); }

void exit_list_init() {
  t_in_exit_init = true;
  g_exit_list = kb_list_create(nullptr, nullptr, exit_list_compare, nullptr, 0);
  if (!g_exit_list) kb_module_fatal("Failed to create internal atexit list: %s.\n");
  g_progname_mutex = kb_mutex_create();
  if (!g_progname_mutex) kb_module_fatal("Failed to create program name mutex: %s.\n");
  g_servername_mutex = kb_mutex_create();
  if (!g_servername_mutex) kb_module_fatal("Failed to create qdx server name mutex: %s.\n");
  // The count is read again on each pass, so a registration parked while an entry is being moved
  // is still picked up. Prepending in parking order leaves the last one parked at the front, the
  // same newest-first order that kb_atexit produces.
  for (int i = 0; i < g_parked_count; ++i) {
    void *p = fn_to_ptr(g_parked[i]);
    kb_list_prepend(g_exit_list, p, p);
  }
  g_parked_count = 0;
  if (g_exit_enabled.load(std::memory_order_relaxed) && !g_handler_registered.load(std::memory_order_relaxed)) {
    if (atexit(kb_exit_handler) == 0) g_handler_registered.store(1, std::memory_order_relaxed);
  }
  t_in_exit_init = false;
}

// Runs the exit module's once-init; false while this thread is inside it.
bool exit_module() {
  if (t_in_exit_init) return false;
  kb_once(&g_exit_once, exit_list_init);
  return true;
}

// Frees the list and both mutexes and rearms the once-control, so the next exit_module call starts
// from nothing. The pointers are set to null because kb_exit_handler comes here a second time
// after kb_run_exit_list. The names themselves are kept and show up again once new mutexes exist.
void exit_list_cleanup() {
  if (g_exit_list) kb_list_free(g_exit_list);
  g_exit_list = nullptr;
  if (g_progname_mutex) kb_mutex_free(g_progname_mutex);
  g_progname_mutex = nullptr;
  if (g_servername_mutex) kb_mutex_free(g_servername_mutex);
  g_servername_mutex = nullptr;
  kb_once_reset(&g_exit_once);
  kb_handle_registry_free();
}

// Records the ids the process started with, and leaves them alone on later calls. It has to run
// before the first switch: afterwards geteuid would report the lowered id and set_privileged would
// find nothing to return to.
void save_ids_if_unset() {
  if (g_saved_ruid.load(std::memory_order_relaxed) != -1) return;
  g_saved_euid.store(static_cast<int32_t>(geteuid()), std::memory_order_relaxed);
  g_saved_rgid.store(static_cast<int32_t>(getgid()), std::memory_order_relaxed);
  g_saved_egid.store(static_cast<int32_t>(getegid()), std::memory_order_relaxed);
  // Written last because this is the value the test at the top reads as "already recorded".
  g_saved_ruid.store(static_cast<int32_t>(getuid()), std::memory_order_relaxed);
}

[[noreturn]] void id_switch_failed() {
  // errno is stored as the library's error before anything else can overwrite it.
  kb_set_error(errno, KB_ERR_ERRNO);
  kb_module_fatal("Failed to switch the effective user id: %s.\n");
}

// ---- Build identification ------------------------------------------------------

#ifndef LIBLOCAL_RELEASE
#define LIBLOCAL_RELEASE "1.0"
#endif
#ifndef LIBLOCAL_BUILD_NUMBER
#define LIBLOCAL_BUILD_NUMBER "0"
#endif
#if defined(__x86_64__)
#define LIBLOCAL_ARCH "x86_64"
#elif defined(__aarch64__)
#define LIBLOCAL_ARCH "aarch64"
#else
#define LIBLOCAL_ARCH "unknown"
#endif
#ifdef NDEBUG
#define LIBLOCAL_BUILD_INFO "optimised"
#else
#define LIBLOCAL_BUILD_INFO "debug"
#endif

// Marker, key and colon padded to column 20, then the value; kept in the
// binary so that what(1)-style tools find them.
[[gnu::used]] const char *const kWhatStrings[] = {
    "@(#) Product:       Varonel Backup",         "@(#) Release:       " LIBLOCAL_RELEASE,
    "@(#) Build number:  " LIBLOCAL_BUILD_NUMBER, "@(#) Build date:    " __DATE__,
    "@(#) Build arch.:   " LIBLOCAL_ARCH,         "@(#) Build info:    " LIBLOCAL_BUILD_INFO,
};

}  // namespace

// ---- Start-up ---------------------------------------------------------------------

int liblocal_init(const char *product, int argc, char **argv) {
  log_context *context = log_context_get();
  stdout_line_buffer_if_file();

  {
    KBMutexGuard guard(context->lock);
    // The new copy is in place before the old one is freed, both under the context lock, so a
    // reader holding that lock does not meet a freed array.
    char **old = context->environment;
    context->environment = strarray_dup(environ);
    strarray_free(old);
  }

  const char *argv0 = argv ? argv[0] : nullptr;
  if (argv0) kb_set_progname(argv0);

  char *word = product ? xstrdup(product) : nullptr;
  char suffix[kSuffixMax + 1] = "";
  if (word) {
    // The product is cut at its first dash: "abc-de-f" gives the word "abc" and the module suffix
    // "de-f". The suffix buffer holds 29 characters and the terminator.
    if (char *dash = strchr(word, '-')) {
      *dash = '\0';
      kb_strlcpy(suffix, dash + 1, sizeof suffix);
    }
  }

  if (g_initialised.load(std::memory_order_relaxed)) {
    if (suffix[0]) catalog_select_module(suffix);
  } else {
    free(g_product);
    g_product = word ? xstrdup(word) : nullptr;
    if (word) product_root(word);
    kb_debug_signal_install();
    catalog_init(word, "");
    if (suffix[0]) catalog_select_module(suffix);
    kb_recmutex_guard_init();
    if (argv0) install_root_init(argv0);
    save_ids_if_unset();
    // Must precede set_nonprivileged, which reads this flag to decide whether to print the ids.
    // The variable's presence counts, not its value.
    g_print_uids.store(kb_getenv_raw("QDX_PRINT_UIDS") != nullptr, std::memory_order_relaxed);
    set_nonprivileged();
    // The comparison sees the word without its suffix, so "zor-x" is treated like "zor".
    const char *dir = (word && strcmp(word, "zor") == 0) ? bin_dir() : tmp_dir();
    if (dir) {
      char path[kOriginSize];
      // The path is used only if it fitted; a result equal to the buffer size already means the
      // terminator pushed a character out.
      if (kb_snprintf(path, sizeof path, "%s%ckbdbg.tmp", dir, '/') < static_cast<int>(sizeof path))
        kb_debug_set_command_path(path);
    }
  }

  // Clears errors left behind by the steps above, so that a caller does not take them for its own.
  kb_set_error(0, KB_ERR_ERRNO);
  // Stops getopt from printing its own messages about bad options.
  opterr = 0;
  if (!kb_getenv("QDX_MAST")) argv_to_utf8(argc, argv);

  free(word);
  g_initialised.store(1, std::memory_order_relaxed);
  if (argv0) kb_debug_wait_check(argv0);
  return 0;
}

// For the child after a fork: the cached pid is renewed, then the product root and catalogs are
// set up again from the stored product word. Does nothing before liblocal_init. Ids, names and
// exit list are left as inherited.
int liblocal_reinit(void) {
  if (!g_initialised.load(std::memory_order_relaxed)) return 0;
  msg_refresh_pid();
  if (g_product) product_root(g_product);
  return catalog_init(g_product, "");
}

const char *liblocal_product(void) { return g_product; }

int liblocal_initialised(void) { return g_initialised.load(std::memory_order_relaxed); }

// Runs the start-up for the given product, but the returned text comes from the build lines and
// does not depend on the argument. It points into static storage and must not be freed.
const char *liblocal_product_name(const char *product) {
  liblocal_init(product, 0, nullptr);
  return what_string_value("Product");
}

// ---- Names ------------------------------------------------------------------------

int kb_set_progname(const char *name) {
  if (!exit_module()) return 0;
  if (!name) return 0;
  if (!*name) return 0;
  char base[4096];
  if (path_basename(name, base, sizeof base) != 0) return 0;
  if (char *dot = strchr(base, '.')) *dot = '\0';
  kb_strlower(base);
  char *copy = xstrdup(base);
  if (kb_mutex_lock(g_progname_mutex) != 0) {
    free(copy);
    return kb_get_error();
  }
  char *old = g_progname;
  g_progname = copy;
  const int rc = kb_mutex_unlock(g_progname_mutex);
  free(old);
  return rc;
}

// Copies under the lock, since kb_set_progname frees the previous string. Without a stored name,
// or from inside the once-init, the caller gets a text such as "(pid 123)" instead.
char *kb_get_progname(char *buf, size_t size) {
  if (!buf) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return nullptr;
  }
  if (exit_module()) {
    KBMutexGuard guard(g_progname_mutex);
    if (g_progname) {
      kb_strlcpy(buf, g_progname, size);
      return buf;
    }
  }
  kb_snprintf(buf, size, "(pid %d)", static_cast<int>(getpid()));
  return buf;
}

// kb_get_servername hands out the stored name itself, which callers keep
// without a lock: a name once stored is never freed while the process runs.
// Every name ever stored stays on this list (reachable, so no leak), and a
// name set again is found there instead of being copied again.
struct StoredName {
  StoredName *next;
  char *name;
};
// Guarded by g_servername_mutex.
StoredName *g_stored_names = nullptr;

void kb_set_servername(const char *name) {
  if (!exit_module() || !name || !*name) return;
  KBMutexGuard guard(g_servername_mutex);
  for (StoredName *n = g_stored_names; n != nullptr; n = n->next) {
    if (strcmp(n->name, name) == 0) {
      g_servername = n->name;
      return;
    }
  }
  auto *node = static_cast<StoredName *>(xmalloc(sizeof(StoredName)));
  node->name = xstrdup(name);
  node->next = g_stored_names;
  g_stored_names = node;
  g_servername = node->name;
}

// The buffer is optional; the return value is the stored string, not buf, and is null when no name
// is set or the once-init is running on this thread.
const char *kb_get_servername(char *buf, size_t size) {
  if (!exit_module()) return nullptr;
  KBMutexGuard guard(g_servername_mutex);
  if (g_servername && buf) kb_strlcpy(buf, g_servername, size);
  return g_servername;
}

// ---- Exit list --------------------------------------------------------------------

int exit_list_compare(const void *a, const void *b) { return a == b ? 0 : -1; }

// The function pointer serves as both key and value: the key lets kb_atexit_remove find it, the
// value is what kb_run_exit_list calls. Inside the once-init it is parked instead, and a 33rd
// parked entry is refused with ENOMEM.
int kb_atexit(void (*fn)(void)) {
  if (!fn) return kb_set_error(EINVAL, KB_ERR_ERRNO);
  if (!exit_module()) {
    if (g_parked_count >= kParkedMax) return kb_set_error(ENOMEM, KB_ERR_ERRNO);
    g_parked[g_parked_count++] = fn;
    return 0;
  }
  void *p = fn_to_ptr(fn);
  return kb_list_prepend(g_exit_list, p, p);
}

int kb_atexit_remove(void (*fn)(void)) {
  if (!fn) return kb_set_error(EINVAL, KB_ERR_ERRNO);
  if (!exit_module()) {
    for (int i = 0; i < g_parked_count; ++i) {
      if (g_parked[i] == fn) {
        // Closes the gap and keeps the order: with 5 entries and i = 1, the 3 behind it move down
        // one place.
        memmove(&g_parked[i], &g_parked[i + 1], (g_parked_count - i - 1) * sizeof g_parked[0]);
        --g_parked_count;
        return 0;
      }
    }
    return kb_set_error(ENOENT, KB_ERR_ERRNO);
  }
  void *value = nullptr;
  return kb_list_remove(g_exit_list, fn_to_ptr(fn), &value);
}

void kb_atexit_disable(void) { g_exit_enabled.store(0, std::memory_order_relaxed); }

void kb_atexit_enable(void) { g_exit_enabled.store(1, std::memory_order_relaxed); }

// Runs the functions newest first. Each is taken off the list before it is called, so it is not
// started again if it ends up back here through exit. The count is read anew every round, so
// functions registered by a running one are run too.
void kb_run_exit_list(void) {
  if (!exit_module()) return;
  for (;;) {
    void *value = nullptr;
    if (kb_list_count(g_exit_list) == 0 || kb_list_remove_at(g_exit_list, 1, &value) != 0) break;
    if (value) ptr_to_fn(value)();
  }
  exit_list_cleanup();
}

// Runs from exit. After kb_exit the list has already been run and torn down, so exit_module first
// builds an empty one. The final clean-up is needed when the exit list is disabled, because
// kb_run_exit_list is then skipped.
void kb_exit_handler(void) {
  exit_module();
  g_exiting.store(1, std::memory_order_relaxed);
  if (g_exit_enabled.load(std::memory_order_relaxed)) kb_run_exit_list();
  exit_list_cleanup();
  g_handler_registered.store(0, std::memory_order_relaxed);
}

void kb_exit(int status) {
  kb_shutdown_stdio(nullptr);
  if (g_exit_enabled.load(std::memory_order_relaxed)) kb_run_exit_list();
  exit(status);
}

int kb_exiting(void) { return g_exiting.load(std::memory_order_relaxed); }

// Acts only if the context asks for it, and clears the flag so that a second call does nothing.
// The flushes come first: once the descriptors are closed, buffered output could no longer be
// written.
void kb_shutdown_stdio(log_context *context) {
  if (!context) context = log_context_get();
  if (!context->shutdown_stdio) return;
  fflush(stdout);
  fflush(stderr);
  kb_closefd(STDOUT_FILENO);
  kb_closefd(STDERR_FILENO);
  context->shutdown_stdio = 0;
}

// ---- Privileges ---------------------------------------------------------------------

void set_nonprivileged(void) {
  save_ids_if_unset();
  const int32_t ruid = g_saved_ruid.load(std::memory_order_relaxed);
  const int32_t euid = g_saved_euid.load(std::memory_order_relaxed);
  const bool print = g_print_uids.load(std::memory_order_relaxed) != 0;
  if (print)
    dprintf_at(1, "set_nonprivileged: saved uid %d euid %d, current uid %d euid %d\n", ruid, euid,
               static_cast<int>(getuid()), static_cast<int>(geteuid()));
  if (!g_privilege_switching.load(std::memory_order_relaxed) || ruid == euid) return;
  // Real and effective id become the invoking user; the owner stays only as
  // the saved set-user-id, which exec drops, so children cannot regain it.
  if (setresuid(static_cast<uid_t>(ruid), static_cast<uid_t>(ruid), static_cast<uid_t>(euid)) != 0) id_switch_failed();
  if (print)
    dprintf_at(0, "set_nonprivileged: new uid %d euid %d\n", static_cast<int>(getuid()), static_cast<int>(geteuid()));
}

void set_privileged(void) {
  save_ids_if_unset();
  const int32_t ruid = g_saved_ruid.load(std::memory_order_relaxed);
  const int32_t euid = g_saved_euid.load(std::memory_order_relaxed);
  const bool print = g_print_uids.load(std::memory_order_relaxed) != 0;
  if (print)
    dprintf_at(1, "set_privileged: saved uid %d euid %d, current uid %d euid %d\n", ruid, euid,
               static_cast<int>(getuid()), static_cast<int>(geteuid()));
  // Only a program started as set-user-id root by another user has anything to regain; for a
  // different owner the call is a no-op.
  if (ruid == euid || euid != 0) return;
  if (seteuid(0) != 0) id_switch_failed();
  if (print)
    dprintf_at(0, "set_privileged: new uid %d euid %d\n", static_cast<int>(getuid()), static_cast<int>(geteuid()));
}

void kb_get_saved_uids(int32_t *ruid, int32_t *euid) {
  save_ids_if_unset();
  if (ruid) *ruid = g_saved_ruid.load(std::memory_order_relaxed);
  if (euid) *euid = g_saved_euid.load(std::memory_order_relaxed);
}

void kb_get_saved_gids(int32_t *rgid, int32_t *egid) {
  save_ids_if_unset();
  if (rgid) *rgid = g_saved_rgid.load(std::memory_order_relaxed);
  if (egid) *egid = g_saved_egid.load(std::memory_order_relaxed);
}

// Consulted by set_nonprivileged alone. To keep the ids through start-up, 0 must be set before the
// first liblocal_init.
void kb_set_privilege_switching(uint32_t on) { g_privilege_switching.store(on, std::memory_order_relaxed); }

// ---- Program directory ----------------------------------------------------------------

namespace {

// The first executable regular file dir/name for the directories of PATH and
// then ".", copied into out; false when there is none. An empty PATH element
// stands for the current directory.
bool search_path(const char *name, char *out, size_t size, kb_statbuf *sb) {
  const char *path = kb_getenv("PATH");
  std::string_view rest = path ? std::string_view(path) : std::string_view();
  const size_t name_len = strlen(name);
  bool last = false;
  while (!last) {
    std::string_view dir;
    if (!path) {
      dir = ".";
      last = true;
    } else {
      const size_t colon = rest.find(':');
      dir = rest.substr(0, colon);
      if (colon == std::string_view::npos) {
        // PATH is followed by "." as its last element.
        rest = ".";
        // Makes the next round take the branch without PATH, which tries "." and ends the loop.
        // PATH "/a::/b" is thus searched as "/a", ".", "/b", ".".
        path = nullptr;
      } else {
        rest.remove_prefix(colon + 1);
      }
      if (dir.empty()) dir = ".";
    }
    // Room is needed for directory, slash, name and terminator; a directory that would not fit is
    // passed over, not truncated.
    if (dir.size() + 1 + name_len >= size) continue;
    memcpy(out, dir.data(), dir.size());
    out[dir.size()] = '/';
    memcpy(out + dir.size() + 1, name, name_len + 1);
    if (kb_access(out, X_OK) == 0 && kb_stat(out, sb) == 0 && S_ISREG(sb->st.st_mode)) return true;
  }
  return false;
}

struct PthreadLock {
  explicit PthreadLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~PthreadLock() { pthread_mutex_unlock(m_); }
  PthreadLock(const PthreadLock &) = delete;
  PthreadLock &operator=(const PthreadLock &) = delete;
  pthread_mutex_t *m_;
};

}  // namespace

// Returns the directory of the running program with its trailing slash. The first success is kept
// for the life of the process, and later calls get it whatever argv0 they pass, even null. A
// failure returns null and is not remembered, so a later call tries again.
const char *kb_origin(const char *argv0) {
  if (g_origin_found.load(std::memory_order_acquire)) return g_origin;
  if (!argv0) return nullptr;
  if (strnlen(argv0, kOriginSize) >= kOriginSize) exit(111);

  PthreadLock lock(&g_origin_lock);
  // Another thread may have finished the search while this one waited for the lock.
  if (g_origin_found.load(std::memory_order_relaxed)) return g_origin;

  char candidate[kOriginSize];
  kb_statbuf sb;
  const bool has_slash = strchr(argv0, '/') != nullptr;
  if (has_slash) {
    kb_strlcpy(candidate, argv0, sizeof candidate);
  } else if (!search_path(argv0, candidate, sizeof candidate, &sb)) {
    return nullptr;
  }

  char resolved[kOriginSize];
  if (!fullpath2(candidate, resolved, sizeof resolved, FULLPATH_FOLLOW_LINKS)) return nullptr;
  char *last_slash = strrchr(resolved, '/');
  if (!last_slash) return nullptr;
  // A name without a slash already had sb filled by search_path.
  if (has_slash && kb_stat(resolved, &sb) != 0) return nullptr;

  if (sb.st.st_nlink > 1) {
    msg_print(84738, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR,
              "Binary '%s' is resolved to hardlinks. Therefore it is unable to be executed.\n", ARG_PROGRAM, resolved);
    exit(1);
  }

  last_slash[1] = '\0';
  if (const char *print = kb_getenv("QDX_PRINT_ORIGIN")) {
    DPRINTF(0, "origin for `%s' is `%s'\n", argv0, resolved);
    // A value starting with q or Q ends the process right after the directory is printed.
    if (print[0] == 'q' || print[0] == 'Q') exit(0);
  }
  // The length takes in the slash and the terminator: for "/opt/x/prog" the slash is at offset 6
  // and 8 bytes are copied, "/opt/x/" and the zero.
  memcpy(g_origin, resolved, static_cast<size_t>(last_slash - resolved) + 2);
  g_origin_found.store(1, std::memory_order_release);
  return g_origin;
}

// ---- Small process facts ----------------------------------------------------------------

int purify_is_running(void) {
  int v = g_purify.load(std::memory_order_relaxed);
  if (v < 0) {
    v = kb_getenv_raw("PURIFY_IS_RUNNING") != nullptr;
    g_purify.store(v, std::memory_order_relaxed);
  }
  return v;
}

void print_what_strings(void) {
  for (const char *line : kWhatStrings)
    msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR, "%s\n", ARG_TEXT, line);
}

// Takes the first line containing the key and returns what follows the next colon, past the
// padding. "Build arch." gives the architecture, while a bare "Build" matches the build number
// line first. An unknown or null key gives an empty string, not null.
const char *what_string_value(const char *key) {
  if (!key) return "";
  for (const char *line : kWhatStrings) {
    const char *at = strstr(line, key);
    if (!at) continue;
    const char *colon = strchr(at + strlen(key), ':');
    if (!colon) return "";
    const char *v = colon + 1;
    while (*v && !isgraph(static_cast<unsigned char>(*v))) ++v;
    return v;
  }
  return "";
}

const char *product_family_name(void) { return "Varonel"; }

// A stream to a regular file is normally fully buffered; line buffering lets each finished line
// reach the file at once. setvbuf belongs before the first output on stdout, hence the early call
// in liblocal_init.
void stdout_line_buffer_if_file(void) {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

// Replaces entries of argv in place with allocated strings, which have to live as long as argv is
// used. Arguments made only of bytes below 0x80 keep their original pointer. If memory runs out,
// the remaining arguments stay unconverted.
void argv_to_utf8(int argc, char **argv) {
  if (!argv) return;
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    if (!arg) return;
    bool high = false;
    for (const char *p = arg; *p; ++p)
      if (static_cast<unsigned char>(*p) >= 0x80) {
        high = true;
        break;
      }
    if (!high) continue;
    // Allows six output bytes for each input byte plus the terminator, so a 5-byte argument gets
    // 31 bytes.
    const size_t size = 6 * strlen(arg) + 1;
    char *utf8 = static_cast<char *>(calloc(size, 1));
    if (!utf8) {
      errno = ENOMEM;
      return;
    }
    if (kb_local_to_utf8(utf8, arg, size, nullptr) != 0) {
      // A text that does not convert is kept as it came.
      free(utf8);
      continue;
    }
    argv[i] = utf8;
  }
}
