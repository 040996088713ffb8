// The service output thread: one thread polls the read ends of every
// service's stdout and stderr pipes, cuts what arrives into lines and logs
// each line as one message "%s: %s" (message id 0, code 50000) with the
// daemon's name, on standard output or standard error as the line came.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct KBThread;
struct msgrec;

// Size of a pipe's stream buffer and of the line buffer; a line longer than
// CTLD_LINE_SIZE - 1 bytes is logged in pieces of that length.
constexpr size_t CTLD_LINE_SIZE = 1024;

// Poll timeout of the output thread in milliseconds.
constexpr int CTLD_STDIO_POLL_MS = 500;

// Bytes the thread reads from one pipe at once, and the most of them it
// logs between two looks at the other pipes.
constexpr size_t CTLD_READ_SIZE = 64 * 1024;
constexpr size_t CTLD_SLICE_SIZE = 16 * 1024;

// Seconds the thread gives itself, once told to stop, to log what the pipes
// still hold: the daemon's own bound for its shutdown.
constexpr int CTLD_STOP_BOUND_S = 60;

// One daemon record with pipes, as the output thread sees it.
struct ctld_stdio_entry {
  const char *name;  // borrowed from the daemon record
  int stdout_fd;     // stdout read end
  int stderr_fd;     // stderr read end
};

// What the output thread works on: written by the main thread before the
// thread starts; afterwards the main thread only sets stop.
struct ctld_stdio_info {
  std::atomic<int> stop{0};
  ctld_stdio_entry *entries = nullptr;  // malloc'ed; freed by ctld_stop_stdio
  unsigned count = 0;
};

// One watched pipe read end with what was read of it but not yet logged.
struct ctld_stream {
  int fd;
  char buf[CTLD_LINE_SIZE];
  size_t len;
};

// Starts the console relay (console_relay.h) and the thread over every live
// daemon record that has pipes, in table order. 0, or -1 after message
// 133686 (the entries are then freed).
int ctld_start_stdio(KBThread **thread, ctld_stdio_info *info);

// Starts the thread over the given entries (copied into info). The body of
// ctld_start_stdio once the records are collected; 0 or -1 as there.
int ctld_start_stdio_entries(KBThread **thread, ctld_stdio_info *info, const ctld_stdio_entry *entries, unsigned count);

// Sets the stop flag, waits for the thread to end (it ends within
// CTLD_STOP_BOUND_S seconds and a partial line's wait) and frees the thread
// object. The entries are freed only once the thread has been joined; a
// thread that did not end in time keeps them. ctld_stop_stdio also ends the
// console relay that ctld_start_stdio started, once it has written what it
// holds, within what is left of the same bound.
void ctld_stop_stdio(KBThread *thread, ctld_stdio_info *info);

// The thread body (arg: ctld_stdio_info). 1 when an error occurred on the
// way, else 0. Once it sees the stop flag it reads every pipe until it is
// empty (for at most CTLD_STOP_BOUND_S seconds) before it ends, so that
// nothing the services wrote before the stop is lost. An error on one pipe
// is reported once (message 133686) and that pipe is no longer watched; the
// other pipes keep being drained.
int64_t stdio_norm_thread(void *arg);

// What the thread holds of one pipe: bytes read but not yet logged, cut into
// pieces from the front. A piece is a line through its newline, or
// CTLD_LINE_SIZE - 1 bytes of a longer one; what is left at the end without
// a newline is a partial line, which may still grow.
class ctld_pipe_input {
 public:
  static constexpr size_t kCapacity = CTLD_READ_SIZE + CTLD_LINE_SIZE;

  // Room behind the buffered bytes for the next read (at most
  // CTLD_READ_SIZE); moves the buffered bytes to the front first.
  char *room(size_t *size);
  // The read put n bytes into the room.
  void appended(size_t n) { end_ += n; }

  // The next whole piece (not a partial line); false when there is none.
  // With `all` a partial line counts as a piece as well.
  bool next_piece(const char **piece, size_t *len, bool all);
  bool empty() const { return begin_ == end_; }
  // The buffered bytes.
  const char *front() const { return buf_ + begin_; }
  // True when a whole piece waits at the front.
  bool has_piece() const;
  size_t buffered() const { return end_ - begin_; }

 private:
  char buf_[kCapacity];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Length of the piece at the front of n bytes: through the first newline
// within CTLD_LINE_SIZE - 1 bytes, or that many bytes; 0 when the bytes are
// a partial line.
size_t ctld_piece_length(const char *p, size_t n);

// Takes one line, or the part of one that arrived within about 90 ms, from
// the stream into buf (terminated). 0 when text was taken; -1 with errno
// set when there was nothing (EAGAIN) or reading failed (-1: end of file).
int ctld_read_line(ctld_stream *stream, char *buf, size_t size);

// Takes one line and logs it with flag (MSG_STDOUT or MSG_STDERR) under
// name. 0, or -1 with errno as ctld_read_line.
int ctld_log_line(ctld_stream *stream, int flag, const char *name);

// Logs up to count lines of the stream of poll slot `slot` (odd slots are
// stdout, even ones stderr; entry slot / 2). Sets *pending when bytes stay
// buffered. An error object for a read failure, else NULL.
msgrec *ctld_drain_stream(ctld_stream *stream, ctld_stdio_info *info, unsigned slot, unsigned count, int *pending);
