// Files that root writes where the database account can write: never through
// a name that account may have prepared.
//
// SafeFile creates a temporary file (a stale entry of that name is unlinked
// first, then O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW with the final mode), gives
// it its owner and mode through the descriptor, and commit() flushes, syncs,
// closes (every result checked) and renames it over the target. A SafeFile
// that is not committed removes its temporary file, so the target stays as it
// was. open_for_reading refuses links and anything but a plain file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace dbsetup {

class SafeFile {
 public:
  SafeFile() = default;
  ~SafeFile() { discard(); }
  SafeFile(const SafeFile &) = delete;
  SafeFile &operator=(const SafeFile &) = delete;

  // Creates `tmp_path` with `mode`, owned by uid/gid (uid (uid_t)-1 leaves
  // the owner). false with errno set; nothing then exists at tmp_path.
  bool create(const std::string &tmp_path, mode_t mode, uid_t uid, gid_t gid);
  // The stream for writing (converting writes through kb_fprintf are fine).
  FILE *stream() const { return fp_; }
  // Raw bytes; false with errno set on a short or failed write.
  bool write(const void *data, size_t n);
  // Records a failed formatted write (a negative kb_fprintf result).
  void note(int result) {
    if (result < 0 && err_ == 0) err_ = errno ? errno : EIO;
  }
  // Flush, fsync, close, rename onto target. false with errno set; the
  // temporary file is then gone and the target untouched.
  bool commit(const std::string &target);
  // The first half of commit: flush, fsync, close (the temporary file stays
  // until rename_to or discard). false with errno set.
  bool finish();
  // The second half: renames the finished file onto target.
  bool rename_to(const std::string &target);
  // Closes and removes the temporary file (nothing once committed).
  void discard();

 private:
  std::string tmp_;
  FILE *fp_ = nullptr;
  int err_ = 0;
};

// Opens an existing plain file for reading without following a link at its
// name (O_NOFOLLOW|O_NONBLOCK, then: a regular file with one link). On
// success fills *st (when given) from the descriptor. NULL with errno set.
FILE *open_for_reading(const std::string &path, struct stat *st);

// Creates (or after unlinking a stale entry, re-creates) path as a new file
// with mode and owner, writes data, closes. Used where no rename is needed
// (the directory is not writable by the other account). false with errno.
bool create_new_file(const std::string &path, const void *data, size_t n, mode_t mode, uid_t uid,
                     gid_t gid);

}  // namespace dbsetup
