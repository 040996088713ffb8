// Program log opening and rollover: a log that has grown beyond its size
// limit is moved to a time-stamped version name dir/stem_YYMMDD_HHMMSS.ext
// under a lock file, the oldest versions beyond a count are deleted, and
// the log is then attached to the standard streams, a tee or the message
// layer's raw or render log.
#pragma once

#include <cstdio>

// Flags of open_program_log (they also become the message layer's output
// switches).
enum : int {
  PROGLOG_REDIRECT_STDIO = 0x1,  // standard input, output and error into the log
  PROGLOG_RAW_LOG = 0x2,         // the log becomes the raw-log file
  PROGLOG_TRUNCATE = 0x4,        // with 0x2: mode "w" instead of "a"
  PROGLOG_READ_APPEND = 0x8,     // with 0x4: mode "a+" instead of "w"
  PROGLOG_RENDER_LOG = 0x10,     // with 0x2: the log becomes the render log
  PROGLOG_TEE = 0x20,            // tee standard output and error into the log
};

// Defaults and bounds of the log settings.
constexpr int PROGLOG_DEFAULT_SIZE_MB = 2;
constexpr int PROGLOG_MAX_SIZE_MB = 500;
constexpr int PROGLOG_DEFAULT_VERSIONS = 4;
constexpr int PROGLOG_MAX_VERSIONS = 100;
constexpr long PROGLOG_PRUNE_MAX = 9999;

// One version of a log: a time-stamped one (date YYMMDD, time HHMMSS); the
// numbered flag (a stem.NNN name) is 0 for every version found.
struct log_version {
  long date;
  long time;
  int numbered;
};

// Rolls the log over when needed, then attaches it as the flags say. The
// stream attached (stdout, the raw-log file or the render log), or NULL.
FILE *open_program_log(const char *path, const char *banner, int flags);

// Moves dir/base to a version name when it is at least `limit` bytes and
// prunes to `versions` versions, under the lock file dir/stem.lck. 1 when
// nothing was to be done or the rollover was done; 0 when it failed or
// another process holds the lock.
int log_rollover(const char *dir, const char *base, long long limit, long versions);

// A version name of dir/base for the current local time that does not
// exist yet into out (out_size bytes). 1, or 0 when base has no "." or the
// name does not fit.
int log_version_name(const char *dir, const char *base, char *out, size_t out_size);

// Deletes the oldest versions of dir/base beyond `keep`. Only regular files
// with one link count as versions; `made` (an entry name, or NULL) is the
// version the caller has just made, which counts but is never deleted, even
// when later-stamped names are there. 1, or 0 when the directory cannot be
// read.
int log_prune_versions(const char *dir, const char *base, long keep, const char *made = nullptr);

// 1 with *out filled when the directory entry `name` is a version of base.
// The log itself is never one of its versions: the only name that would be
// a numbered one (stem.NNN with the base's own extension) is the log itself,
// so every version found is a stamped one (numbered 0).
int log_version_parse(const char *name, const char *base, log_version *out);
