// Debug output (DPRINTF) and the converting standard-I/O wrappers.
//
// A debug line of level N is printed when Debug >= N, or when N > 0 and bit
// (N-1) mod 32 of Trace is set. Callers test the gate before they format
// anything; DPRINTF does that inline, so a closed gate costs two loads.
//
// Implemented in liblocal/kbprint/ (dprintf.cpp, kbstdio.cpp).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>

struct liblocal_tsd;

#if defined(__GNUC__)
#define KB_PRINTF_LIKE(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define KB_PRINTF_LIKE(fmt, first)
#endif

// Process debug level and debug bit mask; written by options, the debug
// command file and signal handlers, read by every gate.
extern std::atomic<int> Debug;
extern std::atomic<uint32_t> Trace;

// The debug gate.
inline bool dprintf_on(int level) noexcept {
  if (Debug.load(std::memory_order_relaxed) >= level) return true;
  const uint32_t t = Trace.load(std::memory_order_relaxed);
  return t != 0 && level > 0 && ((t >> ((static_cast<unsigned>(level) - 1u) & 31u)) & 1u) != 0;
}

typedef void (*dprintf_fn)(const char *format, ...) KB_PRINTF_LIKE(1, 2);

// Entry N prints a line tagged with level N (0 to 12); entry 13 prints at 12.
extern dprintf_fn const dprintf_levels[14];

// The entry for min(level, 12); a negative level gives entry 0.
dprintf_fn dprintf_printer(int level) noexcept;

// DPRINTF(level, format, ...): gate, then the table printer. The arguments are
// not evaluated when the gate is closed.
#define DPRINTF(level, ...)                                                       \
  do {                                                                            \
    const int dprintf_level_ = (level);                                           \
    if (dprintf_on(dprintf_level_)) dprintf_printer(dprintf_level_)(__VA_ARGS__); \
  } while (0)

// A line without level tag (level -1).
void dprintf_plain(const char *format, ...) KB_PRINTF_LIKE(1, 2);
// A line tagged with exactly the given level (not clamped).
void dprintf_at(int level, const char *format, ...) KB_PRINTF_LIKE(2, 3);
// Formats and writes one debug line; a negative level has no tag.
void dprintf_core(int level, const char *format, va_list ap) KB_PRINTF_LIKE(2, 0);

// Time-stamp switch (initially on); the setter returns the previous value.
int dprintf_set_stamp(int on);
int dprintf_get_stamp(void);

// Debug-file line prefix: [date ]progname": " (955 bytes in every use).
void dprintf_line_prefix(char *buf, size_t size);
void dprintf_write_prefix(FILE *fp);
// "%m/%d/%y %H:%M:%S.uuuuuu"; NULL when buf is NULL or size <= 600.
char *dprintf_stamp(char *buf, size_t size);

// Error (code 3 to standard error, added to the thread's error chain),
// notice (standard output), diagnostic, debug and strict printers.
void kb_error_printf(const char *format, ...) KB_PRINTF_LIKE(1, 2);
void kb_verror_printf(const char *format, va_list ap) KB_PRINTF_LIKE(1, 0);
void kb_notice_printf(const char *format, ...) KB_PRINTF_LIKE(1, 2);
void kb_vnotice_printf(const char *format, va_list ap) KB_PRINTF_LIKE(1, 0);
void kb_diag_vprintf(int level, const char *format, va_list ap) KB_PRINTF_LIKE(2, 0);
void kb_debug_printf(int level, const char *format, ...) KB_PRINTF_LIKE(2, 3);
void kb_debug_vprintf(int level, const char *format, va_list ap) KB_PRINTF_LIKE(2, 0);
void kb_strict_printf(int level, const char *format, ...) KB_PRINTF_LIKE(2, 3);

// Process and thread debug files.
void dfopen(const char *path);
void dfopen_thread_level(const char *path);
void dfopen_use_existing_filehndl(FILE *fp);
void dfopen_use_existing_thread_filehndl(FILE *fp);
void dfclose(void);
void dfclose_thread_level(void);
FILE *dfhandle(void);
FILE *dfhandle_thread_level(void);
// Forgets the thread's debug stream without closing it; returns the block.
liblocal_tsd *dfforget_thread_level(void);

// Conversion decision and the excepted-descriptor list (at most 10).
void kb_catch_child_stdout(void);
void kb_fd_noconv(int fd);
void kb_stream_noconv(FILE *fp);
void kb_fd_conv(int fd);
void kb_stream_conv(FILE *fp);
int kb_fd_is_converted(int fd);
int kb_stream_is_converted(FILE *fp);
// Marks the process as a forked child (kb_closefd then edits the list without
// its lock, which a vanished thread may hold).
void kb_set_in_child(int on);

// Converting stream I/O.
char *kb_fgets(char *buf, int size, FILE *fp);
char *kb_fgets_mbts(char *buf, int size, FILE *fp);
int kb_fputs(const char *text, FILE *fp);
int kb_fputs_raw(const char *text, FILE *fp);
int kb_puts(const char *text);
int kb_printf(const char *format, ...) KB_PRINTF_LIKE(1, 2);
int kb_vprintf(const char *format, va_list ap) KB_PRINTF_LIKE(1, 0);
int kb_fprintf(FILE *fp, const char *format, ...) KB_PRINTF_LIKE(2, 3);
int kb_vfprintf(FILE *fp, const char *format, va_list ap) KB_PRINTF_LIKE(2, 0);

// Bounded formatting: always terminates (size > 0) and returns the length the
// whole text needs, or -1.
int kb_snprintf(char *buf, size_t size, const char *format, ...) KB_PRINTF_LIKE(3, 4);
int kb_sprintf(char *buf, const char *format, ...) KB_PRINTF_LIKE(2, 3);
int kb_swprintf(wchar_t *buf, size_t size, const wchar_t *format, ...);

// For the runtime's own writers: writes len bytes of UTF-8 text with one
// stream call, exactly as kb_fprintf(fp, "%s", text) would (in the local code
// set when the stream is converted). The bytes written, or -1.
namespace kbprint_internal {
int write_converted(FILE *fp, const char *text, size_t len);
// True when write_converted converts what it writes to fp.
bool stream_converts(FILE *fp);
}  // namespace kbprint_internal

// Close wrappers that keep the excepted list in step.
int kb_closefd(int fd);
int kb_fclose(FILE *fp);
int kb_pclose(FILE *fp);
