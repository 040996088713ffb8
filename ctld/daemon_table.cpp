// The compiled-in service templates, the live table and the records' pipes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "console_relay.h"
#include "daemon.h"
#include "errarea.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "msgrec.h"
#include "msgrender.h"

// Builds the live table of services from the compiled-in templates and manages the pipes their
// output goes to. ctld_build_daemon_table clears the table, then each builder formats a program
// path, opens pipes if the template has none and copies the template into the next slot. The
// stop_after links are set after that, because they point at live slots. A template keeps its pipe
// numbers after the copy, so a rebuild shares the open pipes until ctld_close_all_pipes forgets
// them. A null name ends the table, and the lookups stop there.
ctld_daemon ctld_daemons[CTLD_TABLE_SIZE + 1];

namespace {

constexpr const char *kProduct = "pemo";

// Program paths, formatted at table-build time; a template's start and stop
// argv share its path as their first element.
char pemoservice_path[CTLD_PATH_SIZE];
char monitoring_path[CTLD_PATH_SIZE];
char pemodb_path[CTLD_PATH_SIZE];

char arg_start[] = "start";
char arg_stop[] = "stop";

// The argv arrays hold the address of a path buffer, so formatting the buffer later also fills in
// the program argument of records already copied.
char *pemoservice_start[] = {pemoservice_path, nullptr};
char *monitoring_start[] = {monitoring_path, arg_start, nullptr};
char *monitoring_stop[] = {monitoring_path, arg_stop, nullptr};
char *pemodb_start[] = {pemodb_path, arg_start, nullptr};
char *pemodb_stop[] = {pemodb_path, arg_stop, nullptr};

constexpr ctld_daemon make_template(const char *name, const char *user, char **start, char **stop) {
  return ctld_daemon{name, user, start, stop, CTLD_RESTART_LIMIT,           nullptr, {-1, -1, -1, -1}, -1, -1, 0, 0,
                     0,    0,    0,     0,    &ctld_states[CTLD_ST_STOPPED]};
}

ctld_daemon pemoservice_tmpl = make_template("pemoservice", nullptr, pemoservice_start, nullptr);
ctld_daemon monitoring_tmpl = make_template("pemo_monitoring", "qdxpemo", monitoring_start, monitoring_stop);
ctld_daemon pemodb_tmpl = make_template("pemodb", "qdxpemo", pemodb_start, pemodb_stop);

ctld_daemon *const templates[] = {&pemoservice_tmpl, &monitoring_tmpl, &pemodb_tmpl};

// Formats the template's path, gives it pipes when it has none and copies it
// into the live slot.
ctld_daemon *build_record(ctld_daemon *tmpl, char *path, const char *path_format, const char *builder,
                          ctld_daemon *slot) {
  // With kProduct "pemo", "/qdx/%s/bin/pemoservice" becomes "/qdx/pemo/bin/pemoservice".
  kb_snprintf(path, CTLD_PATH_SIZE, path_format, kProduct);
  DPRINTF(5, "%s: args '%s' cmd '%s'", builder, tmpl->start_argv[0], path);
  if (!ctld_has_pipes(tmpl)) {
    // A failure is only a warning: all four descriptors are then -1, the record is still built,
    // and ctld_child_std_fds sends its output to the console.
    if (msgrec *err = ctld_open_pipes(&tmpl->pipes)) {
      msg_print(133685, sys_code(SEV_WARNING, 0), MSG_STDERR, "Unable to normalize daemon '%s' logs in daemon.raw: %s",
                ARG_TEXT, tmpl->name, ARG_MSGREC, reinterpret_cast<const char *>(err));
    }
  }
  *slot = *tmpl;
  return slot;
}

ctld_daemon *pemoservice(ctld_daemon *slot) {
  return build_record(&pemoservice_tmpl, pemoservice_path, "/qdx/%s/bin/pemoservice", "pemoservice", slot);
}

ctld_daemon *pemo_monitoring(ctld_daemon *slot) {
  return build_record(&monitoring_tmpl, monitoring_path, "/qdx/%s/monitoring/app/bin/pemo_monitoring",
                      "pemo_monitoring", slot);
}

ctld_daemon *pemo_db(ctld_daemon *slot) {
  return build_record(&pemodb_tmpl, pemodb_path, "/qdx/%s/monitoring/pemodb/bin/pemodb", "pemo_db", slot);
}

// Storing -1 makes a second call do nothing; the old number could belong to another file by then.
void close_fd(int *fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

void ctld_build_daemon_table(int server_mode) {
  // A cleared slot holds zeros, not -1, in its pids and pipes, so code must stop at the null name
  // and not read further.
  for (auto &d : ctld_daemons) d = ctld_daemon{};
  int n = 0;
  if (server_mode) {
    DPRINTF(5, "Running in Server Mode...");
    ctld_daemon *db = pemo_db(&ctld_daemons[n++]);
    ctld_daemon *mon = pemo_monitoring(&ctld_daemons[n++]);
    mon->stop_after = db;
  } else {
    ctld_daemon *svc = pemoservice(&ctld_daemons[n++]);
    ctld_daemon *db = pemo_db(&ctld_daemons[n++]);
    ctld_daemon *mon = pemo_monitoring(&ctld_daemons[n++]);
    mon->stop_after = db;
    // Start order is pemoservice, pemodb, pemo_monitoring; the links make ordered shutdown go
    // pemodb, pemo_monitoring, pemoservice.
    svc->stop_after = mon;
  }
}

int ctld_table_count(void) {
  int n = 0;
  while (n < CTLD_TABLE_SIZE && ctld_daemons[n].name) n++;
  return n;
}

// Expects a real pid: -1 would match the first record that has no process.
ctld_daemon *ctld_find_by_pid(int pid) {
  for (ctld_daemon *d = ctld_daemons; d->name; d++)
    if (d->pid == pid) return d;
  return nullptr;
}

ctld_daemon *ctld_find_by_stop_pid(int pid) {
  for (ctld_daemon *d = ctld_daemons; d->name; d++)
    if (d->stop_pid == pid) return d;
  return nullptr;
}

msgrec *ctld_open_pipes(ctld_pipes *pipes) {
  *pipes = ctld_pipes{-1, -1, -1, -1};
  int out[2], err[2];
  msgrec *failure = nullptr;
  if (pipe(out) != 0) return msg_area_error(1, errno);
  pipes->out_read = out[0];
  pipes->out_write = out[1];
  if (pipe(err) != 0) {
    failure = msg_area_error(1, errno);
  } else {
    pipes->err_read = err[0];
    pipes->err_write = err[1];
    // Only the read ends change. The write ends stay blocking, so a service sees ordinary pipe
    // writes while the reader never waits on an empty pipe.
    for (int fd : {pipes->out_read, pipes->err_read}) {
      if (!fd_set_nonblocking(fd)) {
        failure = msg_report(137777, msg_code(AREA_QDX, SEV_WARNING, 0),
                             "Unable to set file descriptor (%d) to non-blocking mode: %s\n", ARG_INT, msgarg_int(fd),
                             ARG_ERRTEXT, kb_strerror(errno));
        break;
      }
    }
  }
  if (failure) ctld_close_pipes(pipes);
  return failure;
}

void ctld_close_pipes(ctld_pipes *pipes) {
  close_fd(&pipes->out_read);
  close_fd(&pipes->out_write);
  close_fd(&pipes->err_read);
  close_fd(&pipes->err_write);
}

void ctld_close_all_pipes(void) {
  for (ctld_daemon *d = ctld_daemons; d->name; d++) {
    // The template holds the same descriptor numbers: forget them there too,
    // so that a later table build makes fresh pipes instead of reusing
    // numbers that may belong to other files by then.
    for (ctld_daemon *t : templates)
      if (t->pipes.out_read == d->pipes.out_read && t->pipes.err_read == d->pipes.err_read)
        t->pipes = ctld_pipes{-1, -1, -1, -1};
    // Has to follow the template loop, which matches by descriptor number; this call overwrites
    // those numbers with -1.
    ctld_close_pipes(&d->pipes);
  }
}

int ctld_has_pipes(const ctld_daemon *record) { return record->pipes.out_read >= 0 || record->pipes.err_read >= 0; }

const int *ctld_child_std_fds(const ctld_daemon *record, int fds[3]) {
  // A descriptor without a pipe goes to the console itself, never to the
  // console relay's pipe, which ends with the daemon.
  const int out = record->pipes.out_write >= 0 ? record->pipes.out_write : ctld_console_fd(1);
  const int err = record->pipes.err_write >= 0 ? record->pipes.err_write : ctld_console_fd(2);
  // On NULL the array is left unwritten, so a caller that uses it regardless must have initialised
  // it, as ctld_run_stop_command does.
  if (!ctld_has_pipes(record) && out == 1 && err == 2) return nullptr;
  fds[0] = -1;
  fds[1] = out;
  fds[2] = err;
  return fds;
}

int fd_set_nonblocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is added.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return 0;
  return fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 ? 1 : 0;
}

int fd_clear_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return 0;
  return fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0 ? 1 : 0;
}
