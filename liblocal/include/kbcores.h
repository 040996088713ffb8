// Core-file collection: each program runs in its own directory under the
// cores directory, "<cores>/<program>/", so that a crash leaves its core file
// there. Before a program starts, an earlier "core" is moved to a name made of
// its date and the directive file ".qdx" ("skip: *\n") is laid down. A scan of
// the cores directories keeps ".qdxcorelist.txt" and reports new core files.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct vallist_t;

// Owner argument meaning "the calling process" (no change of owner).
#define CORE_OWNER_SELF ((uid_t)-1)

// Sets the core-size limit to unlimited, prepares the directory of the
// program (its base name without a final ".exe", any case) and changes into
// it: 1 in the directory, -2 when it could not be prepared, -1 when the change
// of directory failed.
int kb_setup_core_dir(const char *cores_dir, const char *program);
// As kb_setup_core_dir, for a process that runs as uid/gid: the program's
// directory, when this call creates it, belongs to that user (CORE_OWNER_SELF:
// the caller), and missing parents are made traversable for it (0711).
int kb_setup_core_dir_owner(const char *cores_dir, const char *program, uid_t uid, gid_t gid);

// Prepares "<cores>/<base name of program>/": missing components created
// (0700), symbolic links followed, an earlier core renamed, ".qdx" created.
// 1 when ready, -1 otherwise.
int core_dir_prepare(const char *cores_dir, const char *program);
// As core_dir_prepare for a child that runs as uid/gid (see
// kb_setup_core_dir_owner); the spawner calls this one with its user context.
int core_dir_prepare_owner(const char *cores_dir, const char *program, uid_t uid, gid_t gid);

// Scans one cores directory: every file two levels down is written to the
// new ".qdxcorelist.txt"; files missing from the previous list are appended to
// *new_files (when a previous list existed and new_files is not NULL). The
// number of files listed, or -1.
int core_list_update(const char *cores_dir, vallist_t **new_files);

// Scans each directory of the NULL-terminated array and reports the new core
// files with messages on standard error. The number of new files; when size
// is not 0, names receives the programs that left them, sorted without regard
// to case and joined with ", " (cut to size).
int core_report_new(const char *const *cores_dirs, char *names, size_t size);
int core_report_new_dir(const char *cores_dir, char *names, size_t size);

// 1 with "/opt/trwaquelt/cores" in buf when program is "davo", the text fits
// and the directory exists; otherwise 0 with an empty buffer (size not 0).
int core_console_server_dir(const char *program, char *buf, size_t size);
