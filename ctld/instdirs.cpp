// The product's directory layout, one cached accessor per path.

#include "instdirs.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "errarea.h"
#include "kbdirs.h"
#include "kbenv.h"
#include "kbfiles.h"
#include "kbfullpath.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "kbtsd.h"
#include "msgrec.h"

namespace {

// Answers where the product keeps its files, for a server (kind 0) or one of three agent layouts
// (kinds 1 to 3), from one process-wide kind number. Paths grow in chains: a root, then usually an
// instance directory below it, then named entries, with each accessor calling the one it builds
// on. A missing directory travels along a chain as NULL. Accessors that go through cached() keep
// their first non-NULL text for the life of the process, so the kind has to be set before the
// first path is asked for. Returned texts are shared and must not be freed or changed, except
// those from the functions returning char *.
std::atomic<int> instance_kind{0};

// The mere presence of this entry in the root switches the instance directory on; its first line
// only chooses the name.
constexpr const char *kInstanceMarker = "use_qdx_instance_dir";
// Used when the marker exists but yields no name. Without a marker there is no instance level at
// all, and the root itself serves.
constexpr const char *kDefaultInstance = "qdx_instance_default";
// The server layout's root when QDX_DIR_PATH is unset: the product root of
// the word "qdx". It is spelled out because the runtime's product root is
// fixed by the program's own word at start-up.
constexpr const char *kQdxProductRoot = "/qdx";
// Fixed text: neither QDX_DIR_PATH nor the instance name moves it.
constexpr const char *kRunDir = "/qdx/run";

// Every kind but 0 counts as an agent, even one outside 1 to 3. For such a number the agent_
// helpers below find no case and give NULL.
bool is_agent() { return instance_kind.load(std::memory_order_relaxed) != 0; }

// Fills an empty cache slot from build(); the slot's text (or NULL).
template <typename Build>
const char *cached(const char *&slot, Build build) {
  // NULL doubles as "not built yet", so a NULL answer is worked out again on the next call, while
  // a text is kept for good. build() must therefore return storage that is never released.
  if (slot == nullptr) slot = build();
  return slot;
}

// path_join of a directory that may be missing.
const char *join(const char *dir, const char *name) { return dir ? path_join(dir, name) : nullptr; }

// Under an agent this one directory stands in for several server directories: apps, apps/logs,
// applogs, logs and debug all resolve to it with nothing appended.
const char *agent_logs_dir() {
  switch (instance_kind.load(std::memory_order_relaxed)) {
    case 1:
      return qdx_agent1_logs_dir();
    case 2:
      return qdx_agent2_logs_dir();
    case 3:
      return qdx_agent3_logs_dir();
    default:
      return nullptr;
  }
}

// The server's tmp, apps/tmp and root tmp directories fall together here for an agent.
const char *agent_tmp_dir() {
  switch (instance_kind.load(std::memory_order_relaxed)) {
    case 1:
      return qdx_agent1_tmp_dir();
    case 2:
      return qdx_agent2_tmp_dir();
    case 3:
      return qdx_agent3_tmp_dir();
    default:
      return nullptr;
  }
}

// Takes the place of both res directories of the server; agents call the directory "config".
const char *agent_config_dir() {
  switch (instance_kind.load(std::memory_order_relaxed)) {
    case 1:
      return qdx_agent1_config_dir();
    case 2:
      return qdx_agent2_config_dir();
    case 3:
      return qdx_agent3_config_dir();
    default:
      return nullptr;
  }
}

// Serves qdx_cores_dir alone. qdx_apps_cores_dir does not come here: it appends "cores" to the
// apps directory, which for an agent is its logs directory.
const char *agent_cores_dir() {
  switch (instance_kind.load(std::memory_order_relaxed)) {
    case 1:
      return qdx_agent1_cores_dir();
    case 2:
      return qdx_agent2_cores_dir();
    case 3:
      return qdx_agent3_cores_dir();
    default:
      return nullptr;
  }
}

// Kind 3 has no daemon log, so it shares the NULL of the default case, in line with
// qdx_agent3_daemon_log.
const char *agent_daemon_log() {
  switch (instance_kind.load(std::memory_order_relaxed)) {
    case 1:
      return qdx_agent1_daemon_log();
    case 2:
      return qdx_agent2_daemon_log();
    default:
      return nullptr;
  }
}

// An instance name is one plain directory entry: a name with "/" or one of
// "." and ".." would lead the instance directory out of the root.
bool instance_name_ok(std::string_view name) {
  // Only the exact names "." and ".." are refused, so "..x" passes, while "a/b" fails on the
  // slash.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The instance name from the marker file's first line: leading blanks and
// tabs and one trailing newline removed; the default name when the file
// cannot be read or gives no acceptable name.
char *read_instance_name(const char *marker) {
  // name points either at this literal or into line, and stays on the default unless a good name
  // is read.
  const char *name = kDefaultInstance;
  char *line = static_cast<char *>(xmalloc(KB_PATH_MAX));
  if (FILE *fp = kb_fopen(marker, "r", 0)) {
    if (kb_fgets(line, static_cast<int>(KB_PATH_MAX), fp) != nullptr) {
      size_t len = strlen(line);
      // Only the newline goes; blanks at the end stay part of the name. "  blue \n" becomes "blue
      // " once the loop below has skipped the leading blanks.
      if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
      const char *p = line;
      while (*p == ' ' || *p == '\t') ++p;
      if (*p != '\0' && instance_name_ok(p)) name = p;
    }
    kb_fclose(fp);
  }
  // The copy has to come before free(line), since name may point into that buffer. The caller
  // frees the copy.
  char *copy = xstrdup(name);
  free(line);
  return copy;
}

}  // namespace

int qdx_instance_kind(void) { return instance_kind.load(std::memory_order_relaxed); }

// Call this before any path accessor: texts already cached keep the layout of the earlier kind,
// while answers that were NULL would follow the new one, leaving a mix of both.
void qdx_set_instance_kind(int kind) {
  instance_kind.store(kind, std::memory_order_relaxed);
  // Going back to kind 0 does not take the variable out of the environment again.
  if (kind != 0) {
    char entry[64];
    kb_snprintf(entry, sizeof entry, "%s=1", "VESL_NOOP");
    // kb_putenv keeps the text itself, so it gets a copy that lives on.
    kb_putenv(xstrdup(entry));
  }
}

// ---- Roots ---------------------------------------------------------------------

const char *qdx_root_dir(void) {
  // Agent kinds 1 to 3 return before the environment is looked at, so QDX_DIR_PATH moves only the
  // other kinds.
  static const char *c;
  return cached(c, []() -> const char * {
    switch (instance_kind.load(std::memory_order_relaxed)) {
      case 1:
        return qdx_agent1_root();
      case 2:
        return qdx_agent2_root();
      case 3:
        return qdx_agent3_root();
      default:
        break;
    }
    // Copied because the environment's own text can change or vanish with a later change of the
    // variable, while the cache keeps its pointer for good.
    if (const char *env = kb_getenv("QDX_DIR_PATH")) return xstrdup(env);
    return kQdxProductRoot;
  });
}

// The marker is looked for until the first answer is cached; adding, editing or removing it
// afterwards has no effect on the running process. Agents pass through here too, with their own
// root.
const char *qdx_instance_dir(void) {
  static const char *c;
  return cached(c, []() -> const char * {
    const char *root = qdx_root_dir();
    char marker[KB_PATH_MAX];
    kb_snprintf(marker, sizeof marker, "%s%c%s", root, '/', kInstanceMarker);
    kb_statbuf sb;
    // This hands back the root accessor's own pointer, so two caches share one text.
    if (kb_stat(marker, &sb) != 0) return root;
    char *name = read_instance_name(marker);
    // The directory is only named here, not created or checked for existence.
    const char *dir = path_join(root, name);
    free(name);
    return dir;
  });
}

// ---- Accessors of the layout ------------------------------------------------------

// An accessor whose agent answer is `agent` (an expression) and whose server
// answer joins `base` with `name`.
#define QDX_PATH(fn, agent, base, name)     \
  const char *fn(void) {                    \
    static const char *c;                   \
    return cached(c, []() -> const char * { \
      if (is_agent()) return (agent);       \
      return join((base), (name));          \
    });                                     \
  }

// An accessor with the same rule for every kind (from the agent-shifted
// bases when the kind is not 0).
#define QDX_SAME(fn, base, name)                                             \
  const char *fn(void) {                                                     \
    static const char *c;                                                    \
    return cached(c, []() -> const char * { return join((base), (name)); }); \
  }

// The agent expression is the whole answer; the name is appended only on the server side. With
// QDX_DIR_PATH unset and no marker, qdx_tokens_dir climbs through sec and tmp to /qdx and gives
// /qdx/tmp/sec/tokens. For kind 1, qdx_apps_cores_dir gives /opt/rkvapps/marlowen/logs/cores,
// because its base has already shifted. An accessor with nullptr as its agent expression has no
// path under an agent.
QDX_PATH(qdx_apps_dir, agent_logs_dir(), qdx_instance_dir(), "apps")
QDX_PATH(qdx_apps_tmp_dir, agent_tmp_dir(), qdx_apps_dir(), "tmp")
QDX_PATH(qdx_apps_logs_dir, agent_logs_dir(), qdx_apps_dir(), "logs")
QDX_PATH(qdx_apps_res_dir, agent_config_dir(), qdx_apps_dir(), "res")
QDX_SAME(qdx_apps_cores_dir, qdx_apps_dir(), "cores")
QDX_PATH(qdx_applogs_dir, agent_logs_dir(), qdx_instance_dir(), "applogs")
QDX_PATH(qdx_logs_dir, agent_logs_dir(), qdx_instance_dir(), "logs")
QDX_PATH(qdx_daemon_log_path, agent_daemon_log(), qdx_logs_dir(), "daemon.raw")
QDX_PATH(qdx_daemon_text_log_path, nullptr, qdx_logs_dir(), "daemon.log")
QDX_PATH(qdx_varonl_raw_path, nullptr, qdx_logs_dir(), "varonl.raw")
QDX_PATH(qdx_rap_log_path, nullptr, qdx_logs_dir(), "rap.log")
QDX_SAME(qdx_im_raw_path, qdx_logs_dir(), "qdxim.raw")
QDX_SAME(qdx_adhoc_logs_dir, qdx_logs_dir(), "adhoc")
QDX_PATH(qdx_policy_logs_dir, nullptr, qdx_logs_dir(), "policy")
QDX_PATH(qdx_migration_logs_dir, nullptr, qdx_logs_dir(), "migration")
QDX_PATH(qdx_recover_logs_dir, nullptr, qdx_logs_dir(), "recover")
QDX_SAME(qdx_client_fix_dir, qdx_logs_dir(), "client_fix")
QDX_SAME(qdx_ss_count_dir, qdx_logs_dir(), "ss_count")
QDX_SAME(qdx_clone_logs_dir, qdx_logs_dir(), "clone")
QDX_SAME(qdx_vantrel_logs_dir, qdx_logs_dir(), "vantrel")
QDX_SAME(qdx_clientpush_dir, qdx_logs_dir(), "clientpush")
QDX_PATH(qdx_res_dir, agent_config_dir(), qdx_instance_dir(), "res")
QDX_PATH(qdx_ladb_dir, nullptr, qdx_res_dir(), "qdxladb")
QDX_PATH(qdx_db_dir, nullptr, qdx_res_dir(), "qdxdb")
QDX_PATH(qdx_res_file, nullptr, qdx_res_dir(), "qdx.res")
QDX_PATH(qdx_jb_res_file, nullptr, qdx_res_dir(), "qdxjb.res")
QDX_PATH(qdx_la_res_file, nullptr, qdx_res_dir(), "qdxla.res")
QDX_PATH(qdx_keycask_dir, nullptr, qdx_instance_dir(), "keycask")
QDX_PATH(qdx_tmp_dir, agent_tmp_dir(), qdx_instance_dir(), "tmp")
QDX_PATH(qdx_root_tmp_dir, agent_tmp_dir(), kQdxProductRoot, "tmp")
QDX_PATH(qdx_sec_tmp_dir, nullptr, qdx_tmp_dir(), "sec")
QDX_PATH(qdx_tokens_dir, nullptr, qdx_sec_tmp_dir(), "tokens")
QDX_PATH(qdx_sec_sg_dir, nullptr, qdx_sec_tmp_dir(), "sg")
QDX_PATH(qdx_lock_dir, nullptr, qdx_tmp_dir(), "lock")
QDX_PATH(qdx_sg_dir, nullptr, qdx_tmp_dir(), "sg")
QDX_SAME(qdx_adhoc_tmp_dir, qdx_tmp_dir(), "adhoc")
QDX_PATH(qdx_policy_tmp_dir, nullptr, qdx_tmp_dir(), "policy")
QDX_PATH(qdx_debug_dir, agent_logs_dir(), qdx_root_dir(), "debug")
QDX_PATH(qdx_cores_dir, agent_cores_dir(), qdx_root_dir(), "cores")
QDX_SAME(qdx_cls_dir, qdx_root_dir(), "cls")
QDX_PATH(qdx_rap_dir, nullptr, qdx_instance_dir(), "rap")
QDX_PATH(qdx_mm_dir, nullptr, qdx_instance_dir(), "mm")
QDX_PATH(qdx_im_prv_path, nullptr, qdx_mm_dir(), "qdxim.prv")
QDX_SAME(qdx_sec_dir, qdx_instance_dir(), "sec")
QDX_SAME(qdx_kelvoerts_dir, qdx_sec_dir(), "kelvoerts")
QDX_PATH(qdx_index_dir, nullptr, qdx_instance_dir(), "index")
QDX_PATH(qdx_jbconfig_dir, nullptr, qdx_instance_dir(), "jbconfig")
QDX_PATH(qdx_gui_dir, nullptr, qdx_instance_dir(), "gui")
QDX_PATH(qdx_dedup_dir, nullptr, qdx_instance_dir(), "dedup")
QDX_PATH(qdx_dedup_logs_dir, nullptr, qdx_dedup_dir(), "logs")
QDX_PATH(qdx_dedup_cache_dir, nullptr, qdx_dedup_dir(), "cache")
QDX_SAME(qdx_cache_dir, qdx_instance_dir(), "cache")
QDX_SAME(qdx_vantrel_cache_dir, qdx_cache_dir(), "vantrel")

const char *qdx_mmvolume6_path(void) {
  // qdx_mm_path builds a new text on each call; the cache here keeps that to one per process.
  static const char *c;
  return cached(c, []() -> const char * { return is_agent() ? nullptr : qdx_mm_path("mmvolume6"); });
}

const char *qdx_mmvolrel_path(void) {
  static const char *c;
  return cached(c, []() -> const char * { return is_agent() ? nullptr : qdx_mm_path("mmvolrel"); });
}

// Calls in the style of mkstemp overwrite the X's in place, and this text is shared, so a caller
// must pass them a copy.
const char *qdx_mmvol_template(void) {
  static const char *c;
  return cached(c, []() -> const char * { return is_agent() ? nullptr : qdx_mm_path("mmvolXXXXXX"); });
}

// Nothing is cached, so this answer follows a change of kind at once.
const char *qdx_run_dir(void) { return is_agent() ? nullptr : kRunDir; }

// ---- Agent layouts -------------------------------------------------------------------

// An accessor with a fixed text (its own cached copy).
#define QDX_CONST(fn, text)                                           \
  const char *fn(void) {                                              \
    static const char *c;                                             \
    return cached(c, []() -> const char * { return xstrdup(text); }); \
  }

// These accessors do not look at the kind, so each answers for its own agent whatever the process
// is. The agent 1 config directory hangs on qdx_agent1_config_root and the library paths are
// spelled out in full, so changing a root text alone does not move them.
QDX_CONST(qdx_agent1_root, "/opt/rkvapps/marlowen")
QDX_CONST(qdx_agent2_root, "/opt/rkvapps/quenby")
QDX_CONST(qdx_agent3_root, "")
QDX_CONST(qdx_agent1_config_root, "/opt/rkvapps/marlowen")
QDX_SAME(qdx_agent1_logs_dir, qdx_agent1_root(), "logs")
QDX_SAME(qdx_agent2_logs_dir, qdx_agent2_root(), "logs")
QDX_SAME(qdx_agent3_logs_dir, qdx_agent3_root(), "logs")
QDX_SAME(qdx_agent1_tmp_dir, qdx_agent1_root(), "tmp")
QDX_SAME(qdx_agent2_tmp_dir, qdx_agent2_root(), "tmp")
QDX_SAME(qdx_agent3_tmp_dir, qdx_agent3_root(), "tmp")
QDX_SAME(qdx_agent1_config_dir, qdx_agent1_config_root(), "config")
QDX_SAME(qdx_agent2_config_dir, qdx_agent2_root(), "config")
QDX_SAME(qdx_agent3_config_dir, qdx_agent3_root(), "config")
QDX_SAME(qdx_agent1_cores_dir, qdx_agent1_root(), "cores")
QDX_SAME(qdx_agent2_cores_dir, qdx_agent2_root(), "cores")
QDX_SAME(qdx_agent3_cores_dir, qdx_agent3_root(), "cores")
QDX_SAME(qdx_agent1_daemon_log, qdx_agent1_logs_dir(), "daemon.raw")
QDX_SAME(qdx_agent2_daemon_log, qdx_agent2_logs_dir(), "halsbrook.log")
QDX_CONST(qdx_agent1_lib_dir, "/opt/rkvapps/marlowen/lib/lib64")
QDX_CONST(qdx_agent2_lib_dir, "/opt/rkvapps/quenby/lib")
QDX_SAME(qdx_agent3_lib_dir, "", "")
QDX_SAME(qdx_breadcrumbs_dir, qdx_agent1_root(), "breadcrumbs")
QDX_CONST(qdx_common_keycask_dir, "/opt/rkvapps/common/keycask")
QDX_CONST(qdx_default_keycask_dir, "/opt/rkvapps/common/keycask")
QDX_CONST(qdx_tolvern_keycask_dir, "/var/opt/tolvern/keycask")

#undef QDX_PATH
#undef QDX_SAME
#undef QDX_CONST

const char *qdx_agent3_daemon_log(void) { return nullptr; }

// Only kind 2 has its own answer; 0, 1 and 3 all get agent 1's library directory.
const char *qdx_agent_lib_dir(void) {
  return instance_kind.load(std::memory_order_relaxed) == 2 ? qdx_agent2_lib_dir() : qdx_agent1_lib_dir();
}

// ---- Further operations ------------------------------------------------------------------

char *qdx_mm_path(const char *name) {
  // NULL under an agent, which has no mm directory, and then the result is NULL as well.
  const char *mm = qdx_mm_dir();
  if (mm == nullptr) return nullptr;
  char *full = static_cast<char *>(xmalloc(FULLPATH_BUFSIZE));
  const char *base = fullpath2(mm, full, FULLPATH_BUFSIZE, 0);
  // If the full path cannot be worked out, the directory is used as it stands. The join precedes
  // free(full) because base may point into that buffer.
  char *path = path_join(base ? base : mm, name);
  free(full);
  return path;
}

// Accepts exactly 8, 16 or 32 hex digits in either case, with no prefix or blanks: "1a2B3c4D"
// passes, while "0x1234ab" has the right length but fails at the x.
int qdx_is_hex_id(const char *text) {
  if (text == nullptr) return 0;
  const size_t len = strlen(text);
  if (len != 8 && len != 16 && len != 32) return 0;
  for (size_t i = 0; i < len; ++i) {
    const char ch = text[i];
    // Plain ranges keep the test independent of the locale and correct for negative char values,
    // which isxdigit must not be given.
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return 0;
  }
  return 1;
}

// Builds the name only and does not test whether the file exists. The caller releases the result
// with free.
char *qdx_workflow_audit_conf(void) {
  // The C allocator, so that a shortage is reported rather than waited out.
  char *path = static_cast<char *>(malloc(KB_PATH_MAX));
  if (path == nullptr) {
    errno = ENOMEM;
    msg_print(200129, sys_code(SEV_CRITICAL, ENOMEM), MSG_STDERR, "Unable to allocate memory save: %s\n", ARG_ERRTEXT,
              kb_strerror(ENOMEM));
    return nullptr;
  }
  // The debug directory lies under the root, not the instance directory, so all instances of a
  // server share this file: /qdx/debug/DisableWorkflowAudit.conf by default.
  const char *debug = qdx_debug_dir();
  kb_snprintf(path, KB_PATH_MAX, "%s%c%s", debug ? debug : "", '/', "DisableWorkflowAudit.conf");
  return path;
}

// The caller supplies the buffer and gets no status back, so it must be large enough for the whole
// path. The default, /qdx/debug/qdx_disaster_recovery_mode, takes 38 bytes with its end mark.
void qdx_disaster_recovery_marker(char *buf, size_t size) {
  // With nothing to write to, the call returns without a sign; buf is left as it was when size is
  // 0.
  if (buf == nullptr || size == 0) return;
  const char *debug = qdx_debug_dir();
  kb_snprintf(buf, size, "%s%c%s", debug ? debug : "", '/', "qdx_disaster_recovery_mode");
}
