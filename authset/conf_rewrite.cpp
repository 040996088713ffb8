#include "conf_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kbdirs.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbsafefile.h"
#include "qe_oil.h"
#include "qe_oil_parse.h"

namespace {

struct ObjListFree {
  void operator()(qe_objlist_t *list) const { qe_objlist_free(list); }
};
using ObjList = std::unique_ptr<qe_objlist_t, ObjListFree>;

struct StreamClose {
  void operator()(FILE *fp) const { kb_fclose(fp); }
};
using Stream = std::unique_ptr<FILE, StreamClose>;

// True when davo.conf can be opened for writing; the file is not emptied.
bool writable(const char *path) {
  const int fd = kb_open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0, 0);
  if (fd < 0) return false;
  kb_closefd(fd);
  return true;
}

// The file that is really replaced, under the runtime's rule for rewritten
// files: the final target of links this process's user or root owns, an
// existing regular file that nobody planted. Its status in *old.
bool real_target(const char *path, std::string *target, kb_statbuf *old) {
  bool found = false;
  if (kb_follow_own_links(path, target) != 0 || kb_rewrite_existing(*target, old, &found) != 0) return false;
  if (!found) errno = ENOENT;
  return found;
}

// The new file beside target, with the old file's owner and mode: its
// descriptor and name, or -1.
int make_new_file(const std::string &target, const kb_statbuf &old, std::string *name) {
  char dir[KB_PATH_MAX], base[KB_PATH_MAX];
  if (path_dirname(target.c_str(), dir, sizeof dir) != 0 || path_basename(target.c_str(), base, sizeof base) != 0)
    return -1;
  const std::string stem = std::string(dir) + "/." + base + "." + std::to_string(getpid()) + ".";
  for (int n = 0; n < 100; ++n) {
    *name = stem + std::to_string(n);
    const int fd = kb_open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, 0);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (kb_take_mode_and_owner(fd, &old) != 0) {
      kb_closefd(fd);
      kb_unlink(name->c_str());
      return -1;
    }
    return fd;
  }
  return -1;
}

// Writes the objects through the stream, then flushes, syncs and closes it
// (the stream is gone afterwards whatever the result).
ConfRewrite write_objects(FILE *fp, const std::vector<qe_obj_t *> &objects) {
  Stream stream(fp);
  for (qe_obj_t *obj : objects) {
    if (!qe_obj_fprint(stream.get(), obj)) return ConfRewrite::kWriteFailed;
    if (kb_fputs(";\n", stream.get()) == -1) return ConfRewrite::kNoTerminator;
  }
  if (fflush(stream.get()) != 0 || fsync(fileno(stream.get())) != 0) return ConfRewrite::kWriteFailed;
  if (kb_fclose(stream.release()) != 0) return ConfRewrite::kWriteFailed;
  return ConfRewrite::kDone;
}

// The reader hands the objects back last first; each must equal its
// counterpart, meta attributes included.
bool reads_back_equal(const std::string &name, const std::vector<qe_obj_t *> &objects) {
  Stream in(kb_fopen(name.c_str(), "r", 0));
  if (!in) return false;
  int line = 0;
  char *token = nullptr;
  ObjList list(qe_oil_stdioparse(in.get(), &line, &token));
  free(token);
  if (!list || qe_objlist_count(list.get()) != objects.size()) return false;
  qe_iter_t it{};
  qe_obj_t *read = nullptr;
  for (auto want = objects.rbegin(); want != objects.rend(); ++want) {
    if (!qe_objlist_next(list.get(), &read, &it)) return false;
    if (!qe_obj_equal(read, *want) || !qe_attrlist_equal(read->meta, (*want)->meta)) return false;
  }
  return true;
}

}  // namespace

ConfRewrite conf_rewrite(const char *path, const std::vector<qe_obj_t *> &objects) {
  std::string target, name;
  kb_statbuf old;
  if (!writable(path) || !real_target(path, &target, &old)) return ConfRewrite::kCannotOpen;
  const int fd = make_new_file(target, old, &name);
  if (fd < 0) return ConfRewrite::kCannotOpen;
  FILE *fp = kb_fdopen(fd, "w");
  if (!fp) {
    kb_closefd(fd);
    kb_unlink(name.c_str());
    return ConfRewrite::kCannotOpen;
  }
  ConfRewrite result = write_objects(fp, objects);
  if (result == ConfRewrite::kDone &&
      (!reads_back_equal(name, objects) || kb_rename(name.c_str(), target.c_str()) != 0))
    result = ConfRewrite::kWriteFailed;
  if (result != ConfRewrite::kDone) kb_unlink(name.c_str());
  return result;
}
