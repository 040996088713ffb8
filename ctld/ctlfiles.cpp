// Per-service control files.

#include "ctlfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon.h"
#include "errarea.h"
#include "instdirs.h"
#include "kbdirs.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "msgrec.h"

namespace {

constexpr int kControlFileMode = 0644;

// Creates the control file, or accepts one that is already there. Never
// follows a symbolic link and never opens anything but a regular file, so a
// planted link or FIFO cannot redirect the root-owned create. 0 or -1 with
// errno set.
int create_control_file(const char *path) {
  int fd = kb_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kControlFileMode, 0);
  if (fd < 0 && errno == EEXIST) fd = kb_open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, 0);
  if (fd < 0) return -1;
  KBFd guard{fd};
  kb_statbuf sb;
  if (kb_fstat(fd, &sb) != 0) return -1;
  if (!S_ISREG(sb.st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Deletes the control file; a missing one is no error. Only the entry
// itself is unlinked (never a link's target) and modes are never changed to
// force the removal.
int delete_control_file(const char *path) {
  if (kb_unlink(path) == 0 || errno == ENOENT) return 0;
  return -1;
}

}  // namespace

msgrec *ctld_control_file_name(char *buf, size_t size, const char *name) {
  const char *tmp = qdx_tmp_dir();
  const int len = kb_snprintf(buf, size, "%s%c%s_%s", tmp ? tmp : "", '/', "qdxctld", name ? name : "");
  if (tmp == nullptr || len <= 0 || static_cast<size_t>(len) >= size)
    return msg_report(144350, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Unable to create qdxctld control filename for '%s'",
                      ARG_TEXT, name ? name : "");
  return nullptr;
}

msgrec *ctld_control_file_exists(const char *name, int *exists) {
  *exists = 0;
  char path[KB_PATH_MAX];
  if (msgrec *err = ctld_control_file_name(path, sizeof path, name)) return err;
  kb_statbuf sb;
  if (kb_stat(path, &sb) == 0) {
    *exists = 1;
    return nullptr;
  }
  if (errno == ENOENT) return nullptr;
  return msg_report(144351, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Unable to get status of qdxctld control file '%s'",
                    ARG_PATH, path);
}

msgrec *ctld_control_file_set(const char *name, int create) {
  char path[KB_PATH_MAX];
  if (msgrec *err = ctld_control_file_name(path, sizeof path, name)) return err;
  if (create) {
    if (create_control_file(path) != 0)
      return msg_report(144352, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Unable to create qdxctld control file '%s'",
                        ARG_PATH, path);
  } else if (delete_control_file(path) != 0) {
    return msg_report(144353, msg_code(AREA_QDX, SEV_CRITICAL, 0), "Unable to delete qdxctld control file '%s'",
                      ARG_PATH, path);
  }
  return nullptr;
}

void ctld_clear_control_files(void) {
  for (ctld_daemon *d = ctld_daemons; d->name != nullptr; ++d) {
    if (!(d->flags & CTLD_CONTROL_FILE)) continue;
    if (msgrec *err = ctld_control_file_set(d->name, 0)) msgrec_print(err);
  }
}

uint32_t ctld_update_enabled(ctld_daemon *record, uint32_t *previous) {
  *previous = record->enabled;
  uint32_t enabled;
  if (!(record->flags & CTLD_CONTROL_FILE)) {
    *previous = 1;
    enabled = 1;
  } else {
    int exists = 0;
    if (msgrec *err = ctld_control_file_exists(record->name, &exists)) {
      enabled = *previous;
      msgrec_print(err);
    } else {
      enabled = exists ? 1 : 0;
    }
  }
  record->enabled = enabled;
  return enabled;
}
