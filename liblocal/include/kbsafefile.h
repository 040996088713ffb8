// Replacing a file by writing a temporary file beside it and rename(2).
//
// For files that a root process writes in a directory where another user can
// write: the temporary file is always created afresh (O_CREAT|O_EXCL|
// O_NOFOLLOW, so nothing planted under its name is opened or followed), owner
// and mode are set through the descriptor, every write, the flush, the fsync
// and the close are checked, and only a complete file is renamed over the
// target. A KBSafeFile that is not committed removes its temporary file, so
// the target stays as it was. Paths are UTF-8 and are converted to the local
// code set before each system call.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

// The creation step of KBSafeFile::create on its own, for a file made in
// place where no rename is needed (a directory no other user can write): a
// stale entry at path is unlinked, the file is created O_WRONLY|O_CREAT|
// O_EXCL|O_NOFOLLOW|O_CLOEXEC, given its owner (uid (uid_t)-1 leaves it) and
// then mode through the descriptor. The descriptor, or -1 with errno set and
// nothing at path.
int kb_create_fresh(const char *path, mode_t mode, uid_t uid, gid_t gid);

class KBSafeFile {
 public:
  KBSafeFile() = default;
  ~KBSafeFile() { discard(); }
  KBSafeFile(const KBSafeFile &) = delete;
  KBSafeFile &operator=(const KBSafeFile &) = delete;

  // Creates the temporary file under the fixed name tmp_path: a stale entry
  // of that name (a file or a link, never a link's target) is unlinked
  // first. The mode is set again through the descriptor, so the umask takes
  // nothing away; uid (uid_t)-1 leaves the owner. false with errno set;
  // nothing then exists at tmp_path.
  bool create(const std::string &tmp_path, mode_t mode, uid_t uid = static_cast<uid_t>(-1),
              gid_t gid = static_cast<gid_t>(-1));
  // Creates the temporary file under a new name beside target
  // ("<target>.tmp<pid>.<n>", the first n from 0 to 99 not taken), with
  // mode less the umask and the caller as owner, like a file the caller
  // creates with open(2). Nothing is unlinked. false with errno set (EEXIST
  // when every name is taken).
  bool create_beside(const std::string &target, mode_t mode);

  // The temporary file's name (empty when there is none).
  const std::string &temp_path() const { return tmp_; }
  // The stream for writing (converting writes through kb_fprintf are fine).
  FILE *stream() const { return fp_; }
  // Raw bytes; false with errno set on a short or failed write.
  bool write(const void *data, size_t n);
  // Records a failed formatted write (a negative kb_fprintf result), so that
  // finish fails with its errno.
  void note(int result) {
    if (result < 0 && err_ == 0) err_ = errno ? errno : EIO;
  }

  // Flush, fsync, close, rename onto target. false with errno set; the
  // temporary file is then gone and the target untouched.
  bool commit(const std::string &target) { return finish() && rename_to(target); }
  // The first half of commit: flush, fsync, close (the temporary file stays
  // until rename_to or discard). false with errno set; the temporary
  // file is then gone.
  bool finish();
  // The second half: renames the finished file onto target. false with errno
  // set; the temporary file is then gone.
  bool rename_to(const std::string &target);
  // Closes and removes the temporary file (nothing once renamed).
  // errno is preserved.
  void discard();

 private:
  bool adopt(int fd, const std::string &tmp_path);

  std::string tmp_;
  FILE *fp_ = nullptr;
  int err_ = 0;
};

// ---- Rewriting a file that other programs read -----------------------------
//
// One rule for every program that replaces such a file with new text (the
// trust tool's certificate file, davo.conf):
// - a symbolic link at the path is followed, but only while it and every
//   link after it belong to this process's user or root: another account's
//   link in a directory it may write (/tmp) could name any file;
// - the file replaced must be a regular file (a device such as /dev/null or
//   a FIFO is never swapped for a file), and not one that another account
//   planted in a shared sticky directory (kb_check_not_planted);
// - the new text goes into a new file beside the final target, which is
//   renamed over the target and takes its mode and owner; the link stays.

// The final target of the links at path (the path itself when it is no
// link; the target need not exist): 0, or -1 with errno EPERM (a link of
// another account), ELOOP (more than 40 links) or lstat's and readlink's.
int kb_follow_own_links(const char *path, std::string *target);

// The file at target that a rewrite replaces, looked at once (lstat):
// 0 with *found false when there is none, 0 with *found true and *old its
// status when it may be replaced, or -1 with errno EISDIR, EINVAL (not a
// regular file) or EACCES (planted).
struct kb_statbuf;
int kb_rewrite_existing(const std::string &target, kb_statbuf *old, bool *found);

// Gives the open file fd the owner and mode of old. 0, or -1 with errno.
int kb_take_mode_and_owner(int fd, const kb_statbuf *old);

// Opens the file at path for reading, as a program that later rewrites it
// finds it: the links are followed as kb_follow_own_links does, and the
// final target is opened O_RDONLY|O_NONBLOCK|O_NOCTTY|O_NOFOLLOW|O_CLOEXEC,
// so that a FIFO or a device never holds the open up and a link that
// appears at the target after the walk is not followed. Only a regular file
// is kept. The descriptor, blocking again, with *st (when given) its
// status; or -1 with errno EPERM (another account's link), EISDIR (a
// directory), EINVAL (another kind of file), or the walk's, open's or
// fstat's (ENOENT when nothing is there).
int kb_open_rewritable(const char *path, kb_statbuf *st);
