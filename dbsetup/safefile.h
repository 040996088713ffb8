// Files that root writes where the database account can write: never through
// a name that account may have prepared. Replacements go through the
// runtime's KBSafeFile (temporary file beside the target, then rename).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace dbsetup {

// Opens an existing plain file for reading through the runtime's safe opener
// (no link at its name, no FIFO: a regular file with one link; errno EINVAL
// otherwise). On success fills *st (when given) from the descriptor. NULL
// with errno set.
FILE *open_for_reading(const std::string &path, struct stat *st);

// Creates (or after unlinking a stale entry, re-creates) path as a new file
// with mode and owner, writes data, closes. Used where no rename is needed
// (the directory is not writable by the other account). false with errno.
bool create_new_file(const std::string &path, const void *data, size_t n, mode_t mode, uid_t uid, gid_t gid);

}  // namespace dbsetup
