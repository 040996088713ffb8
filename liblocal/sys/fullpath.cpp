// Path resolution: fullpath2 (fast path), fullpath (chdir + getcwd) and
// follow_path (symbolic links on the leaf).
#include "kbfullpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kbdirs.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "kbstring.h"

namespace {

constexpr size_t kBufSize = static_cast<size_t>(FULLPATH_BUFSIZE);
constexpr size_t kLinkBufSize = 2 * kBufSize;
constexpr int kMaxHops = 20;

// Debug output must not disturb the errno a failure leaves for the caller.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// Removes trailing '/' while more than one character is left.
void trim_slashes(char *p) {
  size_t n = std::strlen(p);
  while (n > 1 && p[n - 1] == '/') p[--n] = '\0';
}

char g_static_buf[FULLPATH_BUFSIZE];

}  // namespace

int follow_path(char *path, int size) {
  if (path == nullptr || size <= 0) {
    errno = EINVAL;
    return 0;
  }
  char target[kLinkBufSize];
  for (int hop = 0; hop < kMaxHops; ++hop) {
    kb_statbuf sb;
    if (kb_lstat(path, &sb) != 0) {
      ErrnoKeeper keep;
      DPRINTF(1, "fullpath could not lstat %s: %s\n", path, kb_strerror(keep.saved));
      return 0;
    }
    if (!S_ISLNK(sb.st.st_mode)) {
      DPRINTF(3, "fullpath follow_path returns `%s'\n", path);
      return 1;
    }
    const ssize_t n = kb_readlink(path, target, sizeof target);
    if (n < 0) {
      ErrnoKeeper keep;
      DPRINTF(1, "fullpath could not readlink on %s: %s\n", path, kb_strerror(keep.saved));
      return 0;
    }
    target[static_cast<size_t>(n) < sizeof target ? n : sizeof target - 1] = '\0';

    // An absolute target replaces the whole path, a relative one the
    // link's own name, so it is taken relative to the link's directory.
    size_t off = 0;
    if (target[0] != '/') {
      const char *slash = std::strrchr(path, '/');
      if (slash != nullptr) off = static_cast<size_t>(slash - path) + 1;
    }
    const size_t tlen = std::strlen(target);
    if (off + tlen >= static_cast<size_t>(size)) {
      path[off] = '\0';
      errno = ENAMETOOLONG;
      ErrnoKeeper keep;
      DPRINTF(1, "fullpath path name too long %s%s: %s\n", path, target, kb_strerror(ENAMETOOLONG));
      return 0;
    }
    kb_strlcpy(path + off, target, static_cast<size_t>(size) - off);
  }
  errno = ELOOP;
  ErrnoKeeper keep;
  DPRINTF(1, "fullpath too many symlink loops for %s: %s\n", path, kb_strerror(ELOOP));
  return 0;
}

namespace {

// Copies the path into work and stats it (following links with
// FULLPATH_FOLLOW_LINKS). False, with errno, when it is too long or missing.
bool fullpath_stat(const char *path, char *work, int flags, kb_statbuf &sb) {
  if (kb_strlcpy(work, path, kBufSize) >= kBufSize) {
    errno = ENAMETOOLONG;
    ErrnoKeeper keep;
    DPRINTF(1, "cannot stat %s\n", work);
    return false;
  }
  const int rc = (flags & FULLPATH_FOLLOW_LINKS) ? kb_stat(work, &sb) : kb_lstat(work, &sb);
  if (rc != 0) {
    ErrnoKeeper keep;
    DPRINTF(1, "cannot stat %s\n", work);
    return false;
  }
  return true;
}

// A directory: its absolute form is the working directory once entered.
char *fullpath_of_dir(const char *work, char *out, size_t osize, bool &changed) {
  if (kb_chdir(work) != 0) {
    ErrnoKeeper keep;
    DPRINTF(1, "cannot chdir to %s: %s\n", work, kb_strerror(keep.saved));
    return nullptr;
  }
  changed = true;
  if (kb_getcwd(out, osize) == nullptr) {
    ErrnoKeeper keep;
    DPRINTF(1, "getcwd failed on %s\n", work);
    return nullptr;
  }
  return out;
}

// Appends "/" and the leaf to the directory in out ("/" itself takes no
// second slash). False, with ENAMETOOLONG, when that does not fit.
bool append_leaf(char *out, size_t osize, const char *leaf) {
  const size_t olen = std::strlen(out);
  const bool root = std::strcmp(out, "/") == 0;
  if (olen + (root ? 0 : 1) + std::strlen(leaf) + 1 > osize) {
    errno = ENAMETOOLONG;
    ErrnoKeeper keep;
    DPRINTF(1, "%s%c%s path is too long\n", out, '/', leaf);
    return false;
  }
  if (!root) kb_strlcat(out, "/", osize);
  kb_strlcat(out, leaf, osize);
  return true;
}

// Anything else: the absolute form of its directory (entered) or of the
// saved working directory, then its own name.
char *fullpath_of_leaf(char *work, const char *saved, char *out, size_t osize, int flags, bool &changed) {
  if ((flags & FULLPATH_FOLLOW_LINKS) && !follow_path(work, static_cast<int>(kBufSize))) return nullptr;
  const char *leaf = work;
  char *result = out;
  char *slash = std::strrchr(work, '/');
  if (slash != nullptr) {
    leaf = slash + 1;
    const char *dir = "/";
    if (slash != work) {
      *slash = '\0';
      dir = work;
    }
    if (kb_chdir(dir) != 0) {
      ErrnoKeeper keep;
      DPRINTF(1, "cannot chdir to %s: %s\n", dir, kb_strerror(keep.saved));
      return nullptr;
    }
    changed = true;
    if (kb_getcwd(out, osize) == nullptr) {
      ErrnoKeeper keep;
      DPRINTF(1, "fullpath getcwd failed on %s\n", dir);
      result = nullptr;
    }
  } else if (kb_strlcpy(out, saved, osize) >= osize) {
    // The current directory alone does not fit: never hand out a cut path.
    errno = ERANGE;
    result = nullptr;
  }
  if (result != nullptr && !append_leaf(out, osize, leaf)) result = nullptr;
  if (result == nullptr) {
    ErrnoKeeper keep;
    DPRINTF(3, "fullpath failed to get the new cwd\n");
  }
  return result;
}

}  // namespace

char *fullpath(const char *path, char *out, char *work, long outsize, int flags) {
  if (path == nullptr || out == nullptr || work == nullptr || outsize <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t osize = static_cast<size_t>(outsize);
  kb_statbuf sb;
  if (!fullpath_stat(path, work, flags, sb)) return nullptr;
  char saved[kBufSize];
  if (kb_getcwd(saved, sizeof saved) == nullptr) {
    ErrnoKeeper keep;
    DPRINTF(1, "fullpath(%s): cannot determine current directory\n", work);
    return nullptr;
  }
  trim_slashes(work);
  const bool is_dir = S_ISDIR(sb.st.st_mode);
  bool changed = false;
  char *result =
      is_dir ? fullpath_of_dir(work, out, osize, changed) : fullpath_of_leaf(work, saved, out, osize, flags, changed);
  if (changed && kb_chdir(saved) != 0) {
    ErrnoKeeper keep;
    DPRINTF(1, "fullpath(%s) cannot restore cwd to %s: %s\n", path, saved, kb_strerror(keep.saved));
    result = nullptr;
  }
  if (result != nullptr && is_dir && (flags & FULLPATH_DIR_SLASH) && std::strcmp(result, "/") != 0) {
    if (kb_strlcat(result, "/", osize) >= osize) {
      errno = ENAMETOOLONG;
      result = nullptr;
    }
  }
  return result;
}

char *fullpath2(const char *path, char *out, long outsize, int flags) {
  if (path == nullptr || out == nullptr || outsize <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  char scratch[kBufSize];
  const size_t len = std::strlen(path);
  if (path[0] == '/' && static_cast<long>(len) < outsize && len < kBufSize && !(flags & FULLPATH_DIR_SLASH)) {
    std::memcpy(scratch, path, len + 1);
    trim_slashes(scratch);
    kb_statbuf sb;
    bool fast = kb_lstat(scratch, &sb) == 0 && !((flags & FULLPATH_FOLLOW_LINKS) && S_ISLNK(sb.st.st_mode));
    if (fast) {
      kb_strlcpy(out, scratch, static_cast<size_t>(outsize));
      // Every ancestor below the root must be a real directory reached
      // under a name that is not empty and does not begin with ".".
      for (;;) {
        char *slash = std::strrchr(scratch, '/');
        if (slash == nullptr) {
          fast = false;
          break;
        }
        if (slash == scratch) break;
        if (slash[1] == '\0' || slash[1] == '.') {
          fast = false;
          break;
        }
        *slash = '\0';
        if (kb_lstat(scratch, &sb) != 0 || !S_ISDIR(sb.st.st_mode)) {
          fast = false;
          break;
        }
      }
    }
    if (fast) return out;
  }
  return fullpath(path, out, scratch, outsize, flags);
}

char *fullpath_static(const char *path) { return fullpath2(path, g_static_buf, FULLPATH_BUFSIZE, 0); }
