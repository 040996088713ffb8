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
