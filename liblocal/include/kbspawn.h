// Process spawner: starting programs with fork and execve (optionally as
// another user, through /bin/sh, in a new session, with a status pipe), the
// user contexts a child runs as, reaping, fork-and-call, descriptor clean-up,
// the program search and signal names.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Spawn flags (may be combined).
enum : uint32_t {
  SPAWN_WAIT = 0x001,         // wait; non-zero exit or a signal gives -1
  SPAWN_SETSID = 0x004,       // new session; no stdin given: 0..2 from /dev/null
  SPAWN_NULL_STDIO = 0x008,   // 0, 1, 2 on /dev/null before the given ones
  SPAWN_CORE_DIR = 0x010,     // work in the program's core directory
  SPAWN_ENV_ONLY = 0x020,     // only the given entries, not the saved environment
  SPAWN_SHELL = 0x040,        // "/bin/sh" "-c" with the arguments quoted
  SPAWN_STATUS_PIPE = 0x200,  // failures reported as one letter over a pipe
};

// Exit status of a child that failed before or at execve.
enum { SPAWN_EXIT_FAILED = 76 };

// The identity a child runs as.
struct spawn_user_context_t {
  struct passwd *pw;   // points at pwbuf
  int use_initgroups;  // 1: the child calls initgroups(name, gid)
  int ngroups;         // supplementary groups in gids (0: none)
  gid_t *gids;         // owned; NULL when ngroups is 0
  struct passwd pwbuf;
  char strings[1500];  // texts of pwbuf
};

// A 1024-bit descriptor set: bit n stands for descriptor n, 64 bits a word,
// lowest bit first.
struct kb_fdset {
  uint64_t bits[16];
};

// Keep lists: 64-bit entries with the descriptor in the (signed) low 32 bits;
// -1 marks an empty entry. The upper 32 bits are neither read nor set.

// Starts argv[0] (UTF-8 texts; the arguments are passed unchanged when
// argv_is_local is non-zero). stdfds: three descriptors to become the child's
// 0, 1, 2 (negative: leave), or NULL. env: extra "NAME=value" entries or NULL.
// user: the identity to run as, or NULL. workdir: the child's directory, or
// NULL. Keep entries equal to a given standard descriptor are set to -1 in
// place. Returns the child's pid, or -1.
pid_t kb_spawn_as_user(uint32_t flags, char *const argv[], int64_t *keep, uint64_t nkeep, const int *stdfds,
                       char *const env[], spawn_user_context_t *user, const char *workdir, int argv_is_local);
// kb_spawn_as_user with no user, no work directory and argv_is_local 1.
pid_t kb_spawn(uint32_t flags, char *const argv[], int64_t *keep, uint64_t nkeep, const int *stdfds, char *const env[]);

// waitpid, retried on EINTR; its result.
int waitchild(int pid, int *status, int options);

// Forks; the child closes the descriptors of child_close, re-runs the
// start-up set-up, calls fn(arg), flushes stdio and ends with _exit(0); stdio
// is flushed before the fork. The parent closes the descriptors of
// parent_close. Either set may be NULL.
// The child's pid, or -1.
pid_t kb_fork_call(void (*fn)(void *), void *arg, const kb_fdset *parent_close, const kb_fdset *child_close);

// kill's result.
int kb_kill(pid_t pid, int sig);

// User contexts. create: the user by name; by "nobody" for a NULL name and
// uid -1; else by uid. Groups from gids, else looked up from group_names
// (unknown names skipped), else none. NULL with errno set (0: no such user).
spawn_user_context_t *spawn_user_context_create(const char *name, int uid, int ngroups, const gid_t *gids,
                                                const char *const *group_names);
// A context whose child calls initgroups for the user.
spawn_user_context_t *spawn_user_context_create_initgroups(const char *name, int uid);
// A new context for the same user and groups (without the initgroups mark).
spawn_user_context_t *spawn_user_context_dup(const spawn_user_context_t *ctx);
// Frees the context and its group array; NULL is accepted.
void spawn_user_context_free(spawn_user_context_t *ctx);

// Switches the effective user, group and supplementary groups to the
// context's (root may go to any user; anyone switched may go back to root).
// 0, or -1 with errno set and every step undone.
int kb_set_effective_user(spawn_user_context_t *ctx);

// Closes every descriptor from 3 up that none of the first n keep entries
// names. Async-signal-safe.
void kb_close_fds_except(const int64_t *keep, uint64_t n);
// Makes sure descriptors 0 to 2 are open (closed ones get /dev/null).
void kb_fill_std_fds(void);

// Finds name in the program's own directory and the installation's program
// directories; returns buf holding the path found, or name itself (buf then
// holds a copy of name unless the search could not start).
const char *kb_find_exec_path(const char *name, char *buf, size_t size);

// "SIGHUP", ... for the common signals, else the text of "Signal %d".
const char *kb_signal_name(int sig);

// Small routines kept for callers of the older interface.
int kb_pid_passthrough(int n);
int kb_close_raw(int fd);
const char *kb_exception_name(int code);
int kb_exception_signal(void);
