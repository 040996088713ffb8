// Rollover schedule, hourly size checks and the copy-and-truncate worker.
//
// Files are opened without following symbolic links: the live log must be a
// regular file, and the version is created exclusively (its name was free a
// moment before). The live log is read to its end and truncated under its
// file lock, so that a writer that takes the lock loses no line.
#include "logsched.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "getdate.h"
#include "kbattrlist.h"
#include "kbcodeset.h"
#include "kbfilelock.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbspawn.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "kbthread.h"
#include "kbtime.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "proglog.h"

namespace {

constexpr long long kBytesPerMB = 1048576;
constexpr mode_t kLogMode = 0644;
constexpr size_t kBlock = 4096;
constexpr int kLockTries = 3;

// The texts and the job buffer of one checked log.
struct checked_log {
  const char *name;  // "daemon.raw" or "qdxim.raw"
  log_copy_job *job;
};

log_copy_job g_daemon_job;
log_copy_job g_im_job;

// The live log for reading and appending, never created here: opened without
// following a symbolic link or blocking on a FIFO, then held to the runtime's
// safe-file check (a regular file with one link). -1 with errno set.
int open_live_log(const char *path) {
  const int fd = kb_open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLogMode, 0);
  if (fd < 0) return -1;
  if (kb_check_safe_fd(fd) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

void report(const char *format, const char *path, int err) {
  msg_print(0, sys_code(SEV_WARNING, err), MSG_STDERR, format, ARG_PATH, path, ARG_ERRTEXT, kb_strerror(err));
}

// The seconds of today's 01:59:59, the end of the window of the day forms.
bool in_first_hour(time_t now) {
  const time_t end = qdx_getdate_now("01:59:59");
  return end != -1 && now + 3600 <= end;
}

// Scans one capture of `format` ("%63[set]" and the like) from entry; false
// when it does not match or a captured run is longer than 63 characters.
bool capture_run(const char *text, const char *set_chars, char *out, const char **rest) {
  const size_t n = strspn(text, set_chars);
  if (n == 0 || n > 63) return false;
  memcpy(out, text, n);
  out[n] = '\0';
  *rest = text + n;
  return true;
}

constexpr const char *kDigits = "0123456789";
constexpr const char *kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr const char *kDayEveryMonth = "day every month";

// Which form an entry has; the form decides alone whether it is due.
enum class form { none, time_of_day, weekday, day_of_month };

form entry_form(const char *entry, char *first, char *second) {
  const char *rest;
  if (capture_run(entry, kDigits, first, &rest) && *rest == ':' && capture_run(rest + 1, kDigits, second, &rest))
    return form::time_of_day;
  if (capture_run(entry, kLower, first, &rest)) return form::weekday;
  if (capture_run(entry, kDigits, first, &rest)) {
    while (kb_isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (capture_run(rest, kDayEveryMonth, second, &rest)) return form::day_of_month;
  }
  return form::none;
}

// True when the entry is due at `now`.
bool entry_due(const char *entry, time_t now) {
  char first[64], second[64];
  struct tm tm;
  switch (entry_form(entry, first, second)) {
    case form::time_of_day: {
      const time_t t = qdx_getdate_now(entry);
      if (t == -1 || now < t || now >= t + 3600) return false;
      DPRINTF(2, "Log file rollover invoked based on time of day. Rollover time: %s\n", entry);
      return true;
    }
    case form::weekday:
      if (!kb_localtime_r(now, &tm) || log_weekday_index(first) != tm.tm_wday || !in_first_hour(now)) return false;
      DPRINTF(2, "Log file rollover invoked based on weekday. Rollover time: %s\n", entry);
      return true;
    case form::day_of_month:
      if (!kb_localtime_r(now, &tm) || atol(first) != tm.tm_mday || !in_first_hour(now)) return false;
      DPRINTF(2, "Log file rollover invoked based on day in the month. Rollover time: %s\n", entry);
      return true;
    case form::none:
      break;
  }
  return false;
}

// The schedule entries of the hook's attribute list: the values of each
// attribute in turn.
vallist_t *schedule_entries(const attrlist_t *schedule) {
  vallist_t *entries = nullptr;
  for (const attrlist_t *a = schedule; a; a = a->next)
    for (const vallist_t *v = a->values; v; v = v->next) vallist_add(&entries, v->text);
  return entries;
}

// The settings of one check, from the hook when there is one.
struct check_settings {
  int size_mb = PROGLOG_DEFAULT_SIZE_MB;
  int versions = PROGLOG_DEFAULT_VERSIONS;
  char *second = nullptr;
  int size_check = 0;
  attrlist_t *schedule = nullptr;
  ~check_settings() {
    free(second);
    attrlist_free(schedule);
  }
};

// True when the log has outgrown its limit (the flag of the settings on).
bool over_size(const char *name, const char *path, const check_settings &s) {
  if (s.size_check == 0) return false;
  const long long limit = s.size_mb * kBytesPerMB;
  kb_statbuf sb;
  const bool found = kb_stat(path, &sb) == 0;
  if (!found || limit >= sb.size64) {
    DPRINTF(2, "%s size (%s) within limits (%lld), nothing to do\n", name, kb_ltoa(found ? sb.size64 : 0), limit);
    return false;
  }
  DPRINTF(2, "%s size (%s) exceeds limits (%lld), invoking rollover\n", name, kb_ltoa(sb.size64), limit);
  return true;
}

void run_job(void *job) { log_copy_truncate(static_cast<log_copy_job *>(job)); }

pid_t hourly_check(const checked_log &log, const char *path, const char *banner, int fork_flag) {
  check_settings s;
  DPRINTF(2, "hourly check of %s rollover invoked\n", log.name);
  if (path == nullptr) return -1;
  if (const log_settings_hook_fn hook = log_context_get()->settings_hook) {
    if (hook(path, banner, &s.size_mb, &s.versions, &s.second, &s.size_check, &s.schedule) != 0) {
      DPRINTF(2, "check of %s rollover failed. Cannot retrieve qdx log resource\n", log.name);
      return -1;
    }
  }
  vallist_t *entries = schedule_entries(s.schedule);
  const bool due = log_schedule_due(entries) || over_size(log.name, path, s);
  vallist_free(entries);
  if (!due) return -1;

  log_copy_job *job = log.job;
  if (kb_strlcpy(job->path, path, sizeof job->path) >= sizeof job->path) return -1;
  job->versions = s.versions;
  job->fork = fork_flag;
  job->second_path[0] = '\0';
  if (s.second != nullptr) {
    DPRINTF(4, "rendered path is set: %s\n", s.second);
    if (kb_strlcpy(job->second_path, s.second, sizeof job->second_path) >= sizeof job->second_path)
      job->second_path[0] = '\0';
  }
  if (!fork_flag) {
    log_copy_truncate(job);
    return 0;
  }
  const pid_t pid = kb_fork_call(run_job, job, nullptr, nullptr);
  if (pid == -1) {
    const int err = errno;
    msg_print(0, sys_code(SEV_WARNING, err), MSG_STDERR,
              "Unable to spawn a thread to copy and truncate log files. Operation skipped.\n");
  }
  return pid;
}

void copy_failed(const char *path, const char *version) {
  msg_print(0, sys_code(SEV_WARNING, errno), MSG_STDERR,
            "Cannot copy %s to %s, %s will be corrupted. Copy and truncate operation skipped.\n", ARG_PATH, path,
            ARG_PATH, version, ARG_PATH, version);
}

// Copies the log's full blocks to the version from *n bytes already in
// block on, and leaves the last, short block in block (*n bytes). False when
// the copy failed (reported).
bool copy_blocks(int fd, int vfd, const char *path, const char *version, char *block, size_t *n) {
  for (;;) {
    const ssize_t r = kb_read_full(fd, block + *n, kBlock - *n);
    if (r < 0) {
      report("Cannot read from %s: %s. Copy and truncate operation skipped.\n", path, errno);
      return false;
    }
    *n += static_cast<size_t>(r);
    if (*n < kBlock) return true;
    if (kb_write_all(vfd, block, kBlock) != 0) {
      copy_failed(path, version);
      return false;
    }
    *n = 0;
  }
}

// Takes the log's write lock (three tries, a second apart).
bool lock_log(int fd, const char *path) {
  int tries = 0;
  while (kb_lock(fd, 0) != 0) {
    if (++tries >= kLockTries) {
      report("Cannot lock file '%s' for truncation: %s. Truncation skipped.\n", path, errno);
      return false;
    }
    kb_sleep_ms(1000);
  }
  return true;
}

// The length of the last block's part that the version gets: up to its last
// line end (the whole block when it has none after its first byte).
size_t head_length(const char *block, size_t n) {
  if (n == 0) return 0;
  const void *nl = memrchr(block + 1, '\n', n - 1);
  return nl ? static_cast<size_t>(static_cast<const char *>(nl) - block) + 1 : n;
}

// The emptied log keeps what follows the last block's first line end.
void keep_last_lines(int fd, const char *path, const char *block, size_t n) {
  if (n == 0) return;
  const char *first_nl = static_cast<const char *>(memchr(block, '\n', n));
  const char *tail = first_nl ? first_nl + 1 : block;
  if (kb_write_all(fd, tail, static_cast<size_t>(block + n - tail)) != 0)
    report("Cannot duplicate last lines from into %s failed: %s. No overlapping information is present.\n", path,
           errno);
}

// Copies the log to the version and empties it; true when the log was
// emptied. The blocks are copied without the lock; what was appended
// meanwhile is read to the end under the log's write lock, which is held
// until the emptied log has its last lines back, so that a writer that takes
// the lock loses no line. The version is complete before the log is
// emptied: a copy that cannot be written (a full disk) leaves the log as it
// was.
bool copy_and_truncate(int fd, int vfd, const char *path, const char *version) {
  std::vector<char> block(kBlock);
  size_t n = 0;
  if (kb_lseek(fd, 0, SEEK_SET) != 0) return false;
  if (!copy_blocks(fd, vfd, path, version, block.data(), &n) || !lock_log(fd, path)) return false;
  bool emptied = copy_blocks(fd, vfd, path, version, block.data(), &n);
  if (emptied && kb_write_all(vfd, block.data(), head_length(block.data(), n)) != 0) {
    copy_failed(path, version);
    emptied = false;
  }
  if (emptied && kb_ftruncate(fd, 0) != 0) {
    report("Cannot truncate file '%s': %s\n", path, errno);
    emptied = false;
  }
  if (emptied) keep_last_lines(fd, path, block.data(), n);
  kb_unlock(fd);
  if (emptied)
    msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), MSG_STDERR,
              "Copy of %s to %s was successful, %s has been truncated.\n", ARG_PATH, path, ARG_PATH, version, ARG_PATH,
              path);
  return emptied;
}

// Steps of one file: copy, truncate, keep the last lines, prune; a version
// whose log could not be emptied into it is removed again. False when the
// log could not be opened (the job then ends).
bool copy_truncate_one(const log_copy_job *job) {
  const char *path = job->path;
  KBFd log{open_live_log(path)};
  if (log.fd < 0) {
    report("Cannot open %s: %s. Copy and truncate operation skipped.\n", path, errno);
    return false;
  }
  std::vector<char> dir(KB_PATH_MAX), base(KB_PATH_MAX), version(KB_PATH_MAX);
  const char *made = nullptr;  // the entry name of the version made here
  const bool split =
      path_dirname(path, dir.data(), dir.size()) == 0 && path_basename(path, base.data(), base.size()) == 0;
  if (!split || !log_version_name(dir.data(), base.data(), version.data(), version.size())) {
    msg_print(0, sys_code(SEV_WARNING, errno), MSG_STDERR,
              "Unable to generate new log file name: %s. Copy and truncate operation skipped.\n", ARG_PATH, path);
  } else {
    KBFd ver{kb_open(version.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogMode, 0)};
    if (ver.fd < 0) {
      msg_print(0, sys_code(SEV_WARNING, errno), MSG_STDERR,
                "Cannot create file '%s': %s. Copy and truncate operation skipped.\n", ARG_PATH, version.data(),
                ARG_ERRTEXT, kb_strerror(errno));
    } else {
      if (copy_and_truncate(log.fd, ver.fd, path, version.data()))
        made = version.data() + strlen(dir.data()) + 1;
      else
        (void)kb_unlink(version.data());  // incomplete; the log still holds it all
    }
  }
  if (split) (void)log_prune_versions(dir.data(), base.data(), job->versions, made);
  return true;
}

}  // namespace

int log_weekday_index(const char *word) {
  static const char *const kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  if (word == nullptr) return 7;
  for (int i = 0; i < 7; ++i)
    if (strcmp(word, kDays[i]) == 0) return i;
  return 7;
}

int log_schedule_due(const vallist_t *schedule) {
  for (const vallist_t *e = schedule; e; e = e->next) {
    if (e->text[0] == '\0') continue;
    if (entry_due(e->text, kb_time(nullptr))) return 1;
  }
  return 0;
}

pid_t log_hourly_check_daemon(const char *path, const char *banner, int fork_flag) {
  return hourly_check(checked_log{"daemon.raw", &g_daemon_job}, path, banner, fork_flag);
}

pid_t log_hourly_check_im(const char *path, const char *banner, int fork_flag) {
  return hourly_check(checked_log{"qdxim.raw", &g_im_job}, path, banner, fork_flag);
}

void log_copy_truncate(log_copy_job *job) {
  if (job == nullptr) return;
  // A forked worker leaves the parent's clean-ups to the parent.
  if (job->fork) kb_atexit_disable();
  for (;;) {
    DPRINTF(4, "Copy and truncate operation for %s invoked!\n", job->path);
    if (!copy_truncate_one(job)) break;
    DPRINTF(4, "Copy and truncate operation for %s finished!\n", job->path);
    if (job->second_path[0] == '\0') break;
    DPRINTF(4, "lets do the rendered file now\n");
    memcpy(job->path, job->second_path, sizeof job->path);
    job->second_path[0] = '\0';
  }
  if (job->fork) {
    fflush(nullptr);
    _exit(0);
  }
}
