// Helpers shared by the units of pemodbsetup.
#pragma once

#include <sys/types.h>

#include <string>

namespace dbsetup {

// While on, SIGINT and SIGTERM are caught: the signal is remembered and
// passed on to the PostgreSQL program that runs at that moment. Off restores
// the default actions.
void catch_interrupts(bool on);
// Caught signals are remembered only (the clean-up runs its own programs).
void stop_forwarding(void);
// The signal caught since catch_interrupts(true), 0 when none.
int interrupted(void);

// dir + "/" + name; empty when it exceeds the path limit.
std::string join(const char *dir, const char *name);

// A directory of one run below /tmp with a name of its own (mkdtemp), made
// by root with mode 0700 and then, when an owner is given, handed to that
// account through its descriptor: nobody but root and that account can use
// it. Files are added under fixed names with O_EXCL|O_NOFOLLOW. The
// destructor removes the files it added and the directory (and what a
// server left there: its socket and lock file).
class RunDir {
 public:
  RunDir() = default;
  ~RunDir() { remove(); }
  RunDir(const RunDir &) = delete;
  RunDir &operator=(const RunDir &) = delete;

  // false with errno set.
  bool create(const char *prefix);
  bool give_to(uid_t uid, gid_t gid);
  // A new file `name` with the bytes, mode 0600 and the owner. false with errno.
  bool add_file(const char *name, const void *data, size_t n, uid_t uid, gid_t gid);
  // A new root-owned file `name` open for reading and writing: its
  // descriptor, or -1 with errno set.
  int open_new(const char *name);
  void remove_file(const char *name);
  void remove(void);
  const std::string &path() const { return path_; }
  std::string file(const char *name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A data directory that root works in while the database account owns it
// and the directory above it: opened once, with no link followed at its own
// name nor at its parent's, and then reached only through that descriptor
// (local() turns a path below it into one below /proc/self/fd), so that
// swapping either for a link between two steps redirects nothing.
class PinnedDir {
 public:
  PinnedDir() = default;
  ~PinnedDir() { close(); }
  PinnedDir(const PinnedDir &) = delete;
  PinnedDir &operator=(const PinnedDir &) = delete;

  // false after the message. A directory that does not exist stays missing
  // for the pin's lifetime.
  bool open(const std::string &dir);
  void close(void);

 private:
  std::string shown_;
  int fd_ = -1;
  bool missing_ = false;
  friend std::string local(const std::string &path);
};

// The path that root's own system calls use for `path`: below an open
// PinnedDir through its descriptor, else `path` itself.
std::string local(const std::string &path);

// The socket directory of the server this run started, empty when none.
const std::string &server_dir(void);

// The temporary lines of an upgrade: in pg_hba.conf a peer line that admits
// only the database account, as the cluster superuser, through the map of
// pg_ident.conf. add puts them first in the files (once); remove takes them
// out again; every other line stays as it was. 0 or -1 after the message.
int add_upgrade_lines(const char *datadir);
int remove_upgrade_lines(const char *datadir);

}  // namespace dbsetup

// Gives every entry of the copy open on dst_fd the owner of its counterpart
// in src (a directory tree), children before their directory, never
// following a link at a name below dst_fd. 0 or -1.
int dbsetup_copy_owners(const char *src, int dst_fd);
