// Run files of this process.
#include "runfile.h"

#include <unistd.h>

#include <cerrno>

#include "instdirs.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstatus.h"

int runfile_remove(void) {
  const char *dir = qdx_run_dir();
  if (!dir) return 0;
  char prog[256];
  kb_get_progname(prog, sizeof prog);
  char path[12288];
  const int n = kb_snprintf(path, sizeof path, "%s/%s.%d", dir, prog, static_cast<int>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return -1;
  kb_statbuf st;
  if (kb_stat(path, &st) != 0 && errno == ENOENT) return 0;
  if (kb_remove(path) == 0) return 0;
  DPRINTF(1, "Failed to remove %s run file: %s\n", prog, kb_strerror(errno));
  return -1;
}
