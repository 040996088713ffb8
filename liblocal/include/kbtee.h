// Standard-output redirect and tee.
//
// redirect_stdio points descriptors 0, 1 and 2 at a log file once and for
// all. The tee replaces descriptors 1 and 2 by the write end of a pipe and
// starts tee_output_thread, which copies everything arriving on the pipe into
// the tee file (appended, under a file lock) and to the standard output that
// was in place before the tee. terminate_stdfds_tee puts the descriptors back
// and lets the thread drain the pipe for a bounded time; every setup also
// registers it on the exit list.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kbstatus.h"
#include "kbthread.h"

// The tee thread's parameter record; the thread owns it once it runs and frees
// it when it ends, including on cancellation.
struct tee_params {
  char *path;         // the tee file path (owned copy), or NULL
  int read_fd;        // the pipe's read end
  int stdout_dup;     // a duplicate of the earlier standard output
  FILE *tee_file;     // the tee file, opened for appending
  FILE *stdout_copy;  // a "w" stream over stdout_dup (owns it once opened)
  int file_fd;        // the tee file handed over at setup (owned), or -1
  int file_created;   // the tee file is new (no conversion for it)
};

// Opens path for appending (mode 0644) and puts it on descriptors 2, 1 and 0;
// standard error and output become line-buffered. 0 (setvbuf's result), or
// the negative value that stopped it. The file is a regular one opened with
// kb_open_safe or a character device: no symbolic link, FIFO or file with
// other links is used.
int redirect_stdio(const char *path);
// The same with a descriptor the caller opened and checked (closed here).
int redirect_stdio_fd(int fd);

// setup_stdfds_tee_ovr with tee_output_thread as the thread body. The tee
// file is opened as redirect_stdio opens its file.
int setup_stdfds_tee(const char *path);
// The same with the tee file already opened and checked by the caller: fd is
// owned by the tee from then on (closed when setup fails); created says the
// file is new, so that it is written as UTF-8 without conversion.
int setup_stdfds_tee_fd(const char *path, int fd, int created);
// Starts the tee with `body` as the thread routine; `body` receives a
// tee_params, must call tee_mark_running once it is ready and owns the record
// (tee_params_free). 0 when the thread reports running, else -1 with the
// descriptors restored. Refused (-1) while a tee thread exists.
int setup_stdfds_tee_ovr(const char *path, kb_thread_start_fn body);
// The tee thread's routine (params: a tee_params). 0 after the end of input,
// 2 when it ended otherwise.
int64_t tee_output_thread(void *params);
// Undoes the tee and stops its thread; 0, or -1 when the thread had to be
// cancelled or a lock step failed. A second call finds nothing to undo (0).
int terminate_stdfds_tee(void);

// Creates the pipe and the descriptor copies for a tee; 0 or -1.
int init_thread_params(const char *path, tee_params *params);
// Puts the saved standard output and error back on descriptors 1 and 2.
void restore_standard_file_descriptors(void);
// Closes the tee pipe's write descriptor.
void close_pipe_write(void);
// dup2(source, target), then with close_source closes source. 0 for a
// negative argument; -1 when dup2 fails; with close_source and a successful
// dup2, kb_closefd's result; else 0.
int tee_dup2(int source, int target, int close_source);
// Closes and frees everything the record holds, then the record; NULL is a
// no-op.
void tee_params_free(tee_params *params);
// A cancellation point, then a 1000 ms sleep; kb_sleep_ms's result.
kb_status tee_stagger(void);
// While the discard flag is set, the tee thread drops what it reads.
void tee_discard_on(void);
void tee_discard_off(void);
// Tells setup that the tee thread is ready.
void tee_mark_running(void);
