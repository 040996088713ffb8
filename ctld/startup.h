// Start-up of pemoctld: the command line, the checks that end a run early
// (root user, installation and logs directories), the process set-up
// (resource limits, environment, paths, signals), detaching from the caller,
// and the run itself from the log's opening to the ordered shutdown.
//
// pemoctld_main = ctld_parse_options, ctld_prepare, ctld_detach, ctld_run.
// Only the caller's process image is touched; nothing here starts a service
// before ctld_run.
#pragma once

#include <sys/types.h>

#include <cstddef>

// What the command line "D:rs" asks for: -D sets the process debug level
// (Debug) directly; -s is server mode; -r is accepted and has no effect.
struct ctld_options {
  int server_mode = 0;
};

// Parses the options into *opts and Debug; an unknown letter is reported
// ("Invalid option") and parsing goes on.
void ctld_parse_options(int argc, char **argv, ctld_options *opts);

// The checks and set-up before detaching: root user, CPU and file-size
// limits, the services' environment and structured console, PATH and the
// installation and logs directories from the program's location (argv0),
// the core directory. 0, or 1 (the exit status) after the message.
int ctld_prepare(const char *argv0);

// Detaches unless Debug is set (then a process group of its own and no
// fork). -1 in the process that runs on, with *ready_fd the descriptor
// ctld_run reports the log's opening on (-1 when in the foreground); in the
// starting process the exit status: 0 once the detached daemon has opened
// its log, 1 when fork failed or the daemon could not open its log.
int ctld_detach(int *ready_fd);

// Signals, the log (detached only), the daemon table, the output thread, the
// start-up sequence, supervision and shutdown. The exit status: 0 after a
// shutdown without error, 1 after one caused by an error or when the
// detached daemon's log cannot be opened (reported on ready_fd as well).
int ctld_run(const ctld_options &opts, int ready_fd);

// The whole program.
int pemoctld_main(int argc, char **argv);

// Installation root and logs directory from the program's directory
// (origin, with a trailing "/"): the root is origin cut after its last
// "/bin/" component (the whole of it when there is none), logs is the root
// followed by "logs". Both empty when origin is NULL or they do not fit.
void ctld_derive_paths(const char *origin, char *root, size_t root_size, char *logs, size_t logs_size);

// Types of ctld_ensure_path.
enum : int { CTLD_PATH_DIRECTORY = 0, CTLD_PATH_FILE = 1 };

// 0 when the installation root is a directory of root's that neither group
// nor others may write, and the logs directory is one too (made 0755 and
// root's when missing); else -1 after message 12556 (or ctld_ensure_path's).
int ctld_check_dirs(const char *root, const char *logs);

// Makes sure path exists with the type: 0 when it does or was made (mode,
// owner root), -1 after the message when it has another type or cannot be
// looked at or made.
int ctld_ensure_path(const char *path, int type, mode_t mode);

// SIGHUP asks for the scheduled restarts now; SIGCHLD only ends a sleep; any
// other starts the shutdown and ignores that signal from then on.
void ctld_signal_handler(int sig);
// The handler for SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGXFSZ and SIGXCPU,
// without restarting interrupted calls; SIGPIPE ignored.
void ctld_install_signals(void);

// CPU time unlimited (a message when that fails); a file-size soft limit
// from 1 to 4194302 raised to 4194303.
void ctld_raise_cpu_limit(void);
void ctld_raise_fsize_limit(void);

// The last non-overlapping occurrence of pattern in text, or NULL when either
// is missing or empty or the pattern does not occur.
const char *ctld_last_occurrence(const char *text, const char *pattern);
