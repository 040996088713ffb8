// The product root and the installation root, the standard directories under
// them, path joining and splitting, directory trees (make, remove, copy),
// directory reading, and the file-system calls that take UTF-8 paths and
// convert them to the local code set.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <cstddef>

struct msgrec;

// ---- Roots -------------------------------------------------------------------

// The product root. The first call fixes the word (a later word is ignored)
// and gives "/" + word; once the installation root is known and the word is
// "trellan", "zor" or "pemo", the installation root is returned instead.
const char *product_root(const char *word);
// Stores argv[0] and, when not yet known, sets the installation root to the
// parent of the running program's directory. The root, or NULL.
const char *install_root_init(const char *argv0);
// The installation root, or NULL while unknown.
const char *install_root(void);
// Stores a copy of argv[0] (NULL ignored; a different text replaces and frees
// the old copy) / the stored copy or NULL.
void install_set_argv0(const char *argv0);
const char *install_argv0(void);

// Fills an empty cache slot with the installation root ("bin") or the product
// root (any other word) joined with word; the slot's text, NULL while the root
// is unknown. Slot texts are never freed.
const char *std_dir(char **slot, const char *word);

// The standard directories; NULL while their root is not yet known.
const char *applogs_dir(void);
const char *bin_dir(void);  // under the installation root
const char *cores_dir(void);
const char *debug_dir(void);
const char *etc_dir(void);
const char *gls_dir(void);
const char *index_dir(void);
const char *lib_dir(void);
const char *logs_dir(void);
const char *mm_dir(void);
const char *mod_dir(void);
const char *rap_dir(void);
const char *res_dir(void);
const char *tmp_dir(void);
const char *sec_dir(void);  // tmp_dir joined with "sec"
const char *tvr_dir(void);  // product root + "tvr" for "zor", else "/opt/qdx/tvr"

// ---- Paths -------------------------------------------------------------------

// Longest path the splitting calls accept (size below this + 1).
constexpr size_t KB_PATH_MAX = 12288;

// New text (xmalloc; caller frees): dir, a separator unless dir already ends
// with one, and name. NULL dir counts as "./", NULL name as ""; both NULL give
// NULL.
char *path_join(const char *dir, const char *name);
char *path_join_sep(const char *dir, const char *name, int sep);

// Last component / parent of path into buf (bounded by size). 0, or -1 with
// EINVAL for a NULL path or buffer, or -1 for a size above KB_PATH_MAX.
int path_basename(const char *path, char *buf, size_t size);
int path_basename_sep(const char *path, char *buf, size_t size, int sep);
int path_dirname(const char *path, char *buf, size_t size);
// root: the text given for a path made only of separators.
int path_dirname_sep(const char *path, char *buf, size_t size, int sep, const char *root);

// Removes every trailing copy of c in place; the number removed (0 and EINVAL
// recorded for NULL).
int strip_trailing(char *text, int c);

// Creates path and its missing parents with mode, following symbolic links in
// the parents (at most 40; a relative target is taken against the link's own
// directory). 1 when path is a directory afterwards (errno 0), else 0 with
// errno set.
int make_dir_path(const char *path, mode_t mode);

// Removes path and, for a directory, everything below it. Symbolic links are
// removed themselves, never followed. NULL on success or when path does not
// exist, else an error record.
msgrec *remove_tree(const char *path);

// 1 when the directory holds only "." and ".."; 0 otherwise, for NULL, or
// when it cannot be opened.
int dir_is_empty(const char *dir);
// 1 when path exists and is a directory.
int path_is_directory(const char *path);

// Next entry of dir, read into the caller's entry, with its name converted to
// the internal (MBTS) form; NULL at the end or on error.
struct dirent *kb_readdir(DIR *dir, struct dirent *entry);

// ---- UTF-8 path calls: the system call of the same name on converted paths ----

int kb_access(const char *path, int mode);
int kb_chdir(const char *path);
DIR *kb_opendir(const char *path);
int kb_mkdir(const char *path, mode_t mode);
int kb_rmdir(const char *path);
int kb_mknod(const char *path, mode_t mode, dev_t dev);
int kb_utime(const char *path, const struct utimbuf *times);
int kb_chown(const char *path, uid_t owner, gid_t group);
int kb_lchown(const char *path, uid_t owner, gid_t group);
// Two-path calls: -1 with ENOMEM when the copy of the converted second path
// cannot be made.
int kb_rename(const char *oldpath, const char *newpath);
int kb_symlink(const char *target, const char *linkpath);
int kb_link(const char *oldpath, const char *newpath);
// The link text (at most size - 1 bytes) in internal form; its length or -1.
ssize_t kb_readlink(const char *path, char *buf, size_t size);
// The working directory in internal form; buf is allocated with size bytes
// when NULL. NULL on failure.
char *kb_getcwd(char *buf, size_t size);

// ---- Conversions and copies ---------------------------------------------------

// path in the local code set, in the calling thread's path buffer (overwritten
// by the thread's next conversion); errno is preserved.
char *kb_path_to_local(const char *path);
// A local text of length bytes in UTF-8, in the thread's local-text buffer;
// "?" when it does not convert.
char *kb_to_utf8_text(const char *text, size_t length);

// 0 when the open file fd, found at path, may be written in place; -1 with
// errno EACCES when it sits in a directory where others may create files
// (group- or world-writable and sticky, like /tmp) and belongs neither to
// the caller nor to the directory's owner: another user planted it there.
int kb_check_not_planted(int fd, const char *path);
// The same check on a status already taken of the file at path.
int kb_check_not_planted_stat(const struct stat *st, const char *path);

// Copies a file's contents. A new dst is written under a fresh name beside
// it (mode 0666 less the umask) and renamed into place; an existing one must
// be a regular file with one link (no symbolic link, no FIFO: refused at
// once), not planted (kb_check_not_planted), and is emptied through its
// descriptor. 0, also when both paths are the same text; -1 with the error
// recorded: EINVAL for NULL, when dst is src under another name or not a
// regular file, ELOOP a symbolic link, EMLINK a second hard link, EACCES a
// planted file, EEXIST when no_overwrite is 1 and dst exists.
int kb_copy_file(const char *src, const char *dst, int no_overwrite);
// Copies a directory tree into the new directory dst (which must not exist).
// Directories keep their mode bits, files their permission bits (set-id bits
// dropped); symbolic links are copied as links, never followed; other special
// files are skipped. 0, or -1 when anything failed (the copy goes on past
// failing entries, with a level-1 debug line for each).
int kb_copy_dir(const char *src, const char *dst);
