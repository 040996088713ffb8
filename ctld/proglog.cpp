// Program log opening, rollover to time-stamped versions, and pruning.

#include "proglog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "kbattrlist.h"
#include "kbdirs.h"
#include "kbfilelock.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "kbtee.h"
#include "kbtime.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "rawlog.h"

namespace {

constexpr long long kBytesPerMB = 1048576;
constexpr mode_t kLogMode = 0644;
constexpr mode_t kLockMode = 0600;
// Candidate names tried before log_version_name gives up.
constexpr int kMaxNameTries = 100000;
// Longest digit run taken as a date or time number.
constexpr size_t kMaxDigits = 18;

// Log and lock files sit where other users may write: they are opened with
// the runtime's safe opener (no symbolic link, FIFO or extra hard link).
int open_nofollow(const char *path, int access, mode_t mode) { return kb_open_safe(path, access, mode, nullptr); }

// The log opened for appending through the safe opener, or -1 after the
// notice that it cannot be used. *created tells whether it is new.
int open_log_fd(const char *path, int *created) {
  const int fd = kb_open_safe(path, O_WRONLY | O_APPEND, kLogMode, created);
  if (fd < 0) {
    const int err = errno;
    msg_print(0, sys_code(SEV_ERROR, err), MSG_STDERR, "Unable to open log file %s: %s\n", ARG_PATH, path, ARG_ERRTEXT,
              kb_strerror(err));
  }
  return fd;
}

// Makes sure the log is a regular file (created when missing) before one of
// the runtime's openers opens it by name (they use the same safe opener).
bool log_file_usable(const char *path) {
  const int fd = open_log_fd(path, nullptr);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The log opened as a stream of `mode` ("a", "a+" or "w"), or NULL.
FILE *open_log_stream(const char *path, const char *mode) {
  int access = O_WRONLY | O_APPEND;
  if (mode[0] == 'w') access = O_WRONLY | O_TRUNC;
  if (mode[1] == '+') access = O_RDWR | O_APPEND;
  const int fd = open_nofollow(path, access, kLogMode);
  if (fd < 0) return nullptr;
  FILE *fp = kb_fdopen(fd, mode);
  if (fp == nullptr) ::close(fd);
  return fp;
}

// The base name split at its last ".": stem and extension without the dot.
bool split_base(std::string_view base, std::string_view *stem, std::string_view *ext) {
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  *stem = base.substr(0, dot);
  *ext = base.substr(dot + 1);
  return true;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long digits_value(std::string_view text) {
  long v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  return v;
}

// A version of the log with the entry name it was found under.
struct found_version {
  log_version v;
  std::string name;
};

bool version_before(const log_version &a, const log_version &b) {
  return a.date != b.date ? a.date < b.date : a.time < b.time;
}

// A regular file with one link: a link, FIFO or file with another name is
// no version, so that pruning never removes what it stands for.
bool plain_file_at(int dir_fd, const char *name) {
  struct stat st;
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Every version of base in dir but `made`, or false when the directory
// cannot be read. *made_found tells whether `made` is there.
bool collect_versions(const char *dir, const char *base, const char *made, std::vector<found_version> *out,
                      bool *made_found) {
  DIR *d = kb_opendir(dir);
  if (d == nullptr) return false;
  struct dirent entry_buf;
  while (struct dirent *e = kb_readdir(d, &entry_buf)) {
    const char *name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, ".qdx") == 0) continue;
    log_version v;
    if (!log_version_parse(name, base, &v) || !plain_file_at(dirfd(d), name)) continue;
    if (made != nullptr && strcmp(name, made) == 0)
      *made_found = true;
    else
      out->push_back(found_version{v, name});
  }
  closedir(d);
  return true;
}

// Removes one version; only the entry itself, never a link's target, and
// without changing modes to force it.
void remove_version(const char *dir, const std::string &name) {
  char path[KB_PATH_MAX];
  const int len = kb_snprintf(path, sizeof path, "%s%c%s", dir, '/', name.c_str());
  if (len > 0 && static_cast<size_t>(len) < sizeof path) (void)kb_unlink(path);
}

}  // namespace

int log_version_parse(const char *name, const char *base, log_version *out) {
  if (name == nullptr || base == nullptr || out == nullptr) return 0;
  std::string_view stem, ext;
  if (!split_base(base, &stem, &ext)) return 0;
  const std::string_view n(name);
  // The name that would be a numbered version of the same extension is the
  // log itself (a base "trace.001"): the live log is never a version.
  if (n == base) return 0;
  const size_t ext_len = ext.size() + 1;  // with the dot
  // The stem and the extension must not overlap in the name ("a..b" and
  // "a.b" share the stem's dot).
  if (n.size() < stem.size() + ext_len || n.substr(n.size() - ext_len, 1) != "." ||
      n.substr(n.size() - ext.size()) != ext)
    return 0;
  if (n.substr(0, stem.size()) != stem) return 0;
  const std::string_view left = n.substr(0, n.size() - ext_len);
  if (left.empty()) return 0;
  // Exactly stem_<date>_<time>: a longer name belongs to another log whose
  // base starts with the same stem.
  std::string_view rest = left.substr(stem.size());
  if (rest.size() < 4 || rest[0] != '_') return 0;
  rest.remove_prefix(1);
  const size_t sep = rest.find('_');
  if (sep == std::string_view::npos) return 0;
  const std::string_view date = rest.substr(0, sep);
  const std::string_view time = rest.substr(sep + 1);
  if (!all_digits(date) || !all_digits(time) || date.size() > kMaxDigits || time.size() > kMaxDigits) return 0;
  *out = log_version{digits_value(date), digits_value(time), 0};
  return 1;
}

int log_version_name(const char *dir, const char *base, char *out, size_t out_size) {
  if (dir == nullptr || base == nullptr || out == nullptr || out_size == 0) return 0;
  std::string_view stem_v, ext_v;
  if (!split_base(base, &stem_v, &ext_v)) return 0;
  const std::string stem(stem_v), ext(ext_v);
  struct tm tm;
  if (kb_localtime_r(kb_time(nullptr), &tm) == nullptr) return 0;
  const long date = (tm.tm_year % 100) * 10000L + (tm.tm_mon + 1) * 100L + tm.tm_mday;
  long time = tm.tm_hour * 10000L + tm.tm_min * 100L + tm.tm_sec;
  for (int i = 0; i < kMaxNameTries; ++i) {
    char stamp[64];
    kb_snprintf(stamp, sizeof stamp, "%06ld_%06ld", date, time);
    const int len = kb_snprintf(out, out_size, "%s%c%s_%s.%s", dir, '/', stem.c_str(), stamp, ext.c_str());
    if (len <= 0 || static_cast<size_t>(len) >= out_size) return 0;
    kb_statbuf sb;
    if (kb_stat(out, &sb) != 0) return 1;
    // Taken: the next second, or from second 59 the next minute at second 0
    // (the minute is not carried into the hour).
    if (tm.tm_sec <= 58) {
      ++time;
    } else {
      tm.tm_sec = 0;
      ++tm.tm_min;
      time = tm.tm_hour * 10000L + tm.tm_min * 100L + tm.tm_sec;
    }
  }
  return 0;
}

int log_prune_versions(const char *dir, const char *base, long keep, const char *made) {
  if (dir == nullptr || base == nullptr) return 0;
  keep = std::clamp(keep, 0L, PROGLOG_PRUNE_MAX);
  std::vector<found_version> versions;
  bool made_found = false;
  if (!collect_versions(dir, base, made, &versions, &made_found)) return 0;
  const long excess = static_cast<long>(versions.size()) + (made_found ? 1 : 0) - keep;
  if (excess <= 0) return 1;
  // Oldest first: by date number, then time number.
  std::sort(versions.begin(), versions.end(),
            [](const found_version &a, const found_version &b) { return version_before(a.v, b.v); });
  // The version just made is kept even when keep is 0.
  const size_t remove = std::min(static_cast<size_t>(excess), versions.size());
  for (size_t i = 0; i < remove; ++i) remove_version(dir, versions[i].name);
  return 1;
}

int log_rollover(const char *dir, const char *base, long long limit, long versions) {
  if (dir == nullptr || base == nullptr) return 0;
  char path[KB_PATH_MAX];
  int len = kb_snprintf(path, sizeof path, "%s%c%s", dir, '/', base);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof path) return 0;
  kb_statbuf sb;
  if (kb_stat(path, &sb) != 0) return 1;  // no log yet
  std::string_view stem, ext;
  if (!split_base(base, &stem, &ext)) return 1;
  if (sb.size64 < limit) return 1;

  // The lock file sits beside the log, named from the log's own stem.
  char lock_path[KB_PATH_MAX];
  len = kb_snprintf(lock_path, sizeof lock_path, "%s%c%.*s.lck", dir, '/', static_cast<int>(stem.size()), stem.data());
  if (len <= 0 || static_cast<size_t>(len) >= sizeof lock_path) return 0;
  KBFd lock{open_nofollow(lock_path, O_RDWR, kLockMode)};
  if (lock.fd < 0) return 0;
  if (kb_trylock(lock.fd, 0) != 0) return 0;  // another process rolls it over

  // Looked at again under the lock: another process may have rolled the log
  // over between the first look and the lock.
  if (kb_stat(path, &sb) == 0 && sb.size64 >= limit) {
    char version[KB_PATH_MAX];
    if (log_version_name(dir, base, version, sizeof version)) {
      const bool moved = kb_rename(path, version) == 0;
      (void)log_prune_versions(dir, base, versions, moved ? version + strlen(dir) + 1 : nullptr);
    }
  }
  (void)kb_unlink(lock_path);
  kb_unlock(lock.fd);
  return 1;
}

FILE *open_program_log(const char *path, const char *banner, int flags) {
  if (path == nullptr) return nullptr;
  log_context *ctx = log_context_get();
  const log_settings_hook_fn hook = ctx->settings_hook;
  int size_mb = PROGLOG_DEFAULT_SIZE_MB;
  int versions = PROGLOG_DEFAULT_VERSIONS;
  if (hook) {
    char *second = nullptr;
    int size_check = 0;
    attrlist_t *schedule = nullptr;
    hook(path, banner, &size_mb, &versions, &second, &size_check, &schedule);
    free(second);
    attrlist_free(schedule);
  }
  size_mb = std::clamp(size_mb, 0, PROGLOG_MAX_SIZE_MB);
  versions = std::clamp(versions, 0, PROGLOG_MAX_VERSIONS);

  msg_init();
  msg_set_output_flags(static_cast<uint32_t>(flags));

  char *second = nullptr;
  if (hook) {
    int s = 0, v = 0, size_check = 0;
    attrlist_t *schedule = nullptr;
    hook(path, banner, &s, &v, &second, &size_check, &schedule);
    attrlist_free(schedule);
  }

  std::vector<char> dir(KB_PATH_MAX), base(KB_PATH_MAX);
  const long long limit = size_mb * kBytesPerMB;
  if (path_dirname(path, dir.data(), dir.size()) != 0 || path_basename(path, base.data(), base.size()) != 0 ||
      log_rollover(dir.data(), base.data(), limit, versions) == 0)
    msg_print(31580, msg_code(AREA_NONE, SEV_WARNING, 0), MSG_STDERR, "Unable to roll out old %s, continuing...\n",
              ARG_PATH, path);

  if (second) {
    std::vector<char> sdir(KB_PATH_MAX), sbase(KB_PATH_MAX);
    if (path_dirname(second, sdir.data(), sdir.size()) == 0 && path_basename(second, sbase.data(), sbase.size()) == 0)
      (void)log_rollover(sdir.data(), sbase.data(), limit, versions);
    if (log_file_usable(second)) msg_open_render_log(second);
    free(second);
  }

  FILE *result = nullptr;
  // Opened once and handed on as a descriptor: the name is not looked up
  // again between the check and the use.
  if (flags & PROGLOG_REDIRECT_STDIO) {
    const int fd = open_log_fd(path, nullptr);
    if (fd >= 0 && redirect_stdio_fd(fd) == 0) {
      kb_stream_noconv(stdout);
      kb_stream_noconv(stderr);
      result = stdout;
    }
  }
  if (flags & PROGLOG_TEE) {
    int created = 0;
    const int fd = open_log_fd(path, &created);
    if (fd >= 0 && setup_stdfds_tee_fd(path, fd, created) == 0) result = stdout;
  }
  if (!(flags & PROGLOG_RAW_LOG)) return result;

  const char *mode = "a";
  if (flags & PROGLOG_TRUNCATE) mode = (flags & PROGLOG_READ_APPEND) ? "a+" : "w";

  if (msg_get_output_flags() & MSG_OUT_RENDERED) {
    if (!log_file_usable(path)) return nullptr;
    msg_open_render_log(path);
    return ctx->render_log;
  }

  FILE *fp = open_log_stream(path, mode);
  if (fp == nullptr) return nullptr;
  setvbuf(fp, nullptr, _IONBF, 0);
  kb_stream_noconv(fp);
  FILE *old = ctx->raw_log;
  ctx->raw_log = fp;
  if (old != nullptr && old != fp) kb_fclose(old);
  return fp;
}
