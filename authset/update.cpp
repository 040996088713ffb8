// The -c job: reads davo.conf, sets authsvc_hostname and authsvc_port in its
// last object, writes every object back and, when the host changed, leaves
// the marker add_admin_grp for the console server's next start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authset.h"
#include "conf_rewrite.h"
#include "kbdirs.h"
#include "kbfiles.h"
#include "kbhostnames.h"
#include "kbprint.h"
#include "kbsafefile.h"
#include "msgrec.h"
#include "msgrender.h"
#include "qe_oil.h"
#include "qe_oil_parse.h"

namespace {

const char kConfName[] = "davo.conf";
const char kMarkerName[] = "add_admin_grp";
const char kMarkerText[] = "davo: bootstrap roles.\n";

struct ObjFree {
  void operator()(qe_obj_t *obj) const { qe_obj_free(obj); }
};
struct ObjListFree {
  void operator()(qe_objlist_t *list) const { qe_objlist_free(list); }
};
struct StreamClose {
  void operator()(FILE *fp) const { kb_fclose(fp); }
};

// dir + "/" + name into buf; false when the directory is unknown or the path
// does not fit.
bool build_path(char *buf, size_t size, const char *dir, const char *name) {
  if (!dir) return false;
  const int n = kb_snprintf(buf, size, "%s%c%s", dir, '/', name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// davo.conf opened for reading under the runtime's rule for rewritten files
// (a link is followed as it is for the rewrite, a FIFO or a device planted
// there neither blocks the run nor is read), and only a file with one name.
// NULL otherwise.
FILE *open_conf(const char *path) {
  kb_statbuf sb;
  const int fd = kb_open_rewritable(path, &sb);
  if (fd < 0) return nullptr;
  FILE *fp = sb.st.st_nlink == 1 ? kb_fdopen(fd, "r") : nullptr;
  if (!fp) kb_closefd(fd);
  return fp;
}

// The parsed objects of davo.conf (last object of the file first), or NULL
// after message 121820 or 19174.
qe_objlist_t *read_conf(const char *path) {
  std::unique_ptr<FILE, StreamClose> in(open_conf(path));
  if (!in) {
    msg_print(121820, SEV_ERROR, MSG_STDERR, "Unable to open file %s.\n", ARG_PATH, path);
    return nullptr;
  }
  // A file without objects leaves both untouched: line 0 and no token.
  int line = 0;
  char *token = nullptr;
  qe_objlist_t *list = qe_oil_stdioparse(in.get(), &line, &token);
  if (!list)
    msg_print(19174, SEV_ERROR, MSG_STDERR, "%s:%d: Parse error near \"%s\".\n", ARG_PATH, path, ARG_INT,
              msgarg_int(line), ARG_TEXT, token ? token : "");
  free(token);
  return list;
}

// An absent or empty old host is never a change; another spelling of the
// same host (letters in other case, the same canonical name) is none either.
bool host_changed(const qe_obj_t *conf, const char *host) {
  const char *old = qe_obj_get_string(conf, "authsvc_hostname");
  return old && *old && !kb_same_host(old, host);
}

// Creates the marker unless it exists (a planted link counts as existing);
// 140643 once its line is written. A marker that cannot be made is skipped.
void leave_marker() {
  char path[KB_PATH_MAX];
  if (!build_path(path, sizeof path, logs_dir(), kMarkerName)) return;
  const int fd = kb_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644, 0);
  if (fd < 0) return;
  const size_t len = strlen(kMarkerText);
  const bool written = write(fd, kMarkerText, len) == static_cast<ssize_t>(len);
  if (kb_closefd(fd) == 0 && written) {
    msg_print(140643, SEV_INFO, MSG_STDERR, "Restart Quelt server for the changes to take effect.\n");
    return;
  }
  kb_unlink(path);  // a marker without its line would mislead the next run
}

void report_rewrite(ConfRewrite result, const char *path) {
  switch (result) {
    case ConfRewrite::kCannotOpen:
      msg_print(19170, SEV_ERROR, MSG_STDERR, "Unable to open %s for writing.\n", ARG_PATH, path);
      break;
    case ConfRewrite::kWriteFailed:
      msg_print(19171, SEV_ERROR, MSG_STDERR, "Unable to write to %s.\n", ARG_PATH, path);
      break;
    case ConfRewrite::kNoTerminator:
      msg_print(19172, SEV_ERROR, MSG_STDERR, "Unable to write terminating character to %s\n", ARG_PATH, path);
      break;
    case ConfRewrite::kDone:
      break;
  }
}

void internal_error() { msg_print(24794, SEV_ERROR, MSG_STDERR, "Internal error.\n"); }

}  // namespace

int update_authsvc_conf(const char *host, int port) {
  char path[KB_PATH_MAX];
  if (!build_path(path, sizeof path, etc_dir(), kConfName)) {
    msg_print(121820, SEV_ERROR, MSG_STDERR, "Unable to open file %s.\n", ARG_PATH, kConfName);
    return -1;
  }
  std::unique_ptr<qe_objlist_t, ObjListFree> parsed(read_conf(path));
  if (!parsed) return -1;

  qe_obj_t *last = nullptr;
  qe_obj_t *copy = nullptr;
  qe_objlist_first(parsed.get(), &last);
  const bool copied = qe_obj_copy(&copy, last);
  std::unique_ptr<qe_obj_t, ObjFree> conf(copy);
  if (!copied) {
    internal_error();
    return -1;
  }
  const bool changed = host_changed(conf.get(), host);
  if (!qe_obj_set_string(conf.get(), "authsvc_hostname", host) || !qe_obj_set_int(conf.get(), "authsvc_port", port)) {
    internal_error();
    return -1;
  }

  // Every object in file order, the edited copy in place of the last one.
  std::vector<qe_obj_t *> objects;
  qe_iter_t it{};
  qe_obj_t *obj = nullptr;
  while (qe_objlist_next(parsed.get(), &obj, &it)) objects.insert(objects.begin(), obj);
  objects.back() = conf.get();

  const ConfRewrite result = conf_rewrite(path, objects);
  if (result != ConfRewrite::kDone) {
    report_rewrite(result, path);
    return -1;
  }
  if (changed) leave_marker();
  return 0;
}
