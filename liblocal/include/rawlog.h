// Log lines built from a msgrec: the raw line (everything needed to render the
// message again in any locale), the render-log and extra-log lines, the short
// spawner line, and the signal-safe header; and the log streams of the
// logging context.
//
// Implemented in liblocal/msg/rawline.cpp.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "msgrec.h"

enum : size_t {
  RAWLINE_HEADER_SIZE = 1792,  // fields 1 to 12 of a raw line
  RAWLINE_BODY_SIZE = 18432,   // format length onwards; also render lines
};

// Writes the raw line's header (message id .. severity name) into buf.
// Returns the length written.
size_t rawline_header(const msgrec *rec, char *buf, size_t size);
// Writes the format (newlines escaped), the argument count and each argument
// as "descriptor length value", ending in "\n". Returns the format length.
int rawline_body(const msgrec *rec, char *buf, size_t size);
// Header fields first..last (1 to 12) with their separators, as
// rawline_header writes them; for building a header in parts.
size_t rawline_header_fields(const msgrec *rec, int first, int last, char *buf, size_t size);
// rawline_body of a message given as a structext (its format, argument count
// and arguments; the values are read, never copied).
int rawline_body_of(const structext *st, char *buf, size_t size);
// The format as a raw line's body shows it (newlines escaped, a final
// escaped newline left out), cut to size - 1 bytes; its length.
size_t rawline_escaped_format(const char *format, char *buf, size_t size);
// rawline_body_of for a format escaped beforehand by rawline_escaped_format
// (escaped_len bytes, uncut): the same bytes for the same arguments. Returns
// the body's length, 0 when the format does not fit whole in size - 2 bytes.
size_t rawline_body_escaped(const char *escaped, size_t escaped_len, int argc, msgarg *const *args, char *buf,
                            size_t size);
// The arguments of a body that rawline_body_escaped would build, taken as
// argc (int descriptor, value) pairs from ap (at most 16): appended behind
// the len bytes in place (the escaped format and " <argc>"), with the final
// "\n". Returns the body's length, 0 when len + 2 exceeds size or a value
// needs the record path (NULL, ARG_MSGREC). ap itself is left unread.
size_t rawline_args_va(char *body, size_t size, size_t len, int argc, va_list ap);
// For a writer of many lines of one kind (the control daemon's output
// thread): the pieces of the raw line msg_print writes, so that a batch of
// lines goes out under one lock in one write, byte for byte as msg_write
// would write each of them.
//
// The header (fields 1 to 12) of a line this thread writes for message id
// and code (as the record path takes it, after its severity scaling) at
// time `when`; size must be at least RAWLINE_HEADER_SIZE. 0 when the header
// would be cut (the caller then writes the line through msg_print).
size_t msg_raw_header(int msgid, int code, int64_t when, char *buf, size_t size);
// " <format length> <body>" for the format and its argc arguments (at most
// 16, values read and never copied; none NULL, no ARG_MSGREC); size must be
// at least 24 + RAWLINE_BODY_SIZE. The length written, 0 when not done.
size_t msg_raw_rest(const char *format, int argc, msgarg *args, char *buf, size_t size);
// The console stream (stdout for MSG_STDOUT, stderr for MSG_STDERR) that
// msg_print with these flags would write nothing but its raw line to (the
// structured console, no hook, render log or extra log, no conversion);
// NULL when it would write anything else or in another form.
FILE *msg_raw_console_stream(int flags);
// Writes finished lines to the stream under the fcntl lock on byte 0 of its
// descriptor, as msg_write writes one line, in one write.
void msg_write_lines(FILE *stream, const char *lines, size_t len);

// The render-log line ("%d %s%s %s %s\n") and the extra-log line
// ("%d %s%s %s\n") of a record; ids says whether thread, pid and sub-id
// follow the date. Return the length written.
size_t render_log_line(const msgrec *rec, int ids, char *buf, size_t size);
size_t extra_log_line(const msgrec *rec, int ids, char *buf, size_t size);

// The spawner's raw line, or with render set the rendered line, into buf.
void msgrec_to_line(const msgrec *rec, char *buf, size_t size, const char *locale, int render);

// Bounded copy of text: mode 0 writes each newline as backslash and n, mode 1
// leaves newlines out, mode 2 writes a blank for each. Returns the length.
size_t text_escape_newlines(char *dst, size_t size, const char *text, int mode);
// Copies text without its ASCII white space; returns the bytes written.
// dst must hold strlen(text) + 1 bytes.
size_t copy_without_spaces(char *dst, const char *text);
// Writes the digits of number right-aligned before the buffer's last byte
// (which becomes NUL); returns the first digit. Async-signal-safe.
char *msg_digits(unsigned long number, char *buf, size_t size);
// Fields 1 to 12 of a raw line for a SYSTEM notice with message id 0, built
// without locks or allocation so that a signal handler may call it.
char *msg_signal_header(char *buf, size_t size);

// Log streams.
void msg_open_render_log(const char *path);
void msg_open_extra_log(const char *path);
void msg_use_extra_log(FILE *stream);
int msg_close_logs(void);
int msg_extra_log_closed(void);
void msg_tee_suspend(void);
void msg_tee_resume(void);
