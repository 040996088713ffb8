#include "conf_rewrite.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

// The new file beside target, made owner-only and then given the old
// file's owner and mode. false with the new file gone.
bool make_new_file(KBSafeFile *out, const std::string &target, const kb_statbuf &old) {
  if (out->create_beside(target, 0600) && kb_take_mode_and_owner(fileno(out->stream()), &old) == 0) return true;
  out->discard();
  return false;
}

// Writes the objects into the new file, then flushes, syncs and closes it
// (the file stays for the read-back).
ConfRewrite write_objects(KBSafeFile *out, const std::vector<qe_obj_t *> &objects) {
  for (qe_obj_t *obj : objects) {
    if (!qe_obj_fprint(out->stream(), obj)) return ConfRewrite::kWriteFailed;
    if (kb_fputs(";\n", out->stream()) == -1) return ConfRewrite::kNoTerminator;
  }
  return out->finish() ? ConfRewrite::kDone : ConfRewrite::kWriteFailed;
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
  std::string target;
  kb_statbuf old;
  KBSafeFile out;
  if (!writable(path) || !real_target(path, &target, &old) || !make_new_file(&out, target, old))
    return ConfRewrite::kCannotOpen;
  ConfRewrite result = write_objects(&out, objects);
  if (result == ConfRewrite::kDone && (!reads_back_equal(out.temp_path(), objects) || !out.rename_to(target)))
    result = ConfRewrite::kWriteFailed;
  return result;  // a new file not renamed goes with out
}
