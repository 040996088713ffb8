// The logging call and the log record.
//
// Every message goes through msg_print: a catalogue number (message id, 0 for
// none), a code (area * 10000 + severity * 1000 + number), flags, an English
// printf-style format and (descriptor, text) argument pairs, one pair per
// conversion of the format. Every error object is a log record (msgrec) made by
// msg_report; records live in the calling thread's ring of 32 and are reused,
// never freed, by callers. Codes are built with msg_code and sys_code
// (msgcode.h).
//
// Implemented in liblocal/msg/msgprint.cpp.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Argument descriptors: the first of each (descriptor, value) pair. Values are
// always texts; numbers are formatted beforehand (msgarg_int, msgarg_uint ...).
#ifndef LIBLOCAL_ARG_DESCRIPTORS
#define LIBLOCAL_ARG_DESCRIPTORS
enum : int {
  ARG_TEXT = 0,       // plain text; cut to 8191 bytes, newlines removed in raw lines
  ARG_INT = 1,        // signed integer as text
  ARG_ULONG = 2,      // unsigned long as text
  ARG_UINT = 5,       // unsigned int as text
  ARG_COREFILE = 10,  // core file name
  ARG_CATTEXT = 11,   // catalogued text "id:text", translated when rendered
  ARG_HOST = 12,      // host or client name
  ARG_ADDR = 14,      // network address text
  ARG_PROGRAM = 20,   // program or daemon name
  ARG_PATH = 23,      // file path
  ARG_ERRTEXT = 24,   // error text; in raw lines treated like ARG_TEXT
  ARG_CHAR = 29,      // a character: %c takes the value's first character
  ARG_ONELINE = 35,   // text whose newlines are removed in raw lines
  ARG_KEYWORD = 42,   // a keyword or setting value
  ARG_STRTXT = 49,    // nested structured text; newlines become blanks in raw lines
  ARG_MSGREC = 52,    // a msgrec given by pointer; stored as its structured text
};
#endif

#include "msgcode.h"
#include "structext.h"

// Message flags (third argument of msg_print).
enum : int {
  MSG_STDOUT = 0x1,            // console text on standard output
  MSG_STDERR = 0x2,            // console text on standard error
  MSG_RAWLOG = 0x8,            // raw line to the raw log (dropped under the tee)
  MSG_RENDER = 0x10,           // take the record path so a render log gets it
  MSG_EVENT = 0x20,            // pass flags and record to the event hook
  MSG_LOGONLY = 0x40,          // raw line to the raw log, kept under the tee
  MSG_NOID = 0x80,             // no message-id prefix on standard error
  MSG_LOG_OR_CONSOLE = 0x100,  // raw log when one is open, else the console
  MSG_EVENT2 = 0x200,          // like MSG_EVENT
};

// Output switches of the process (msg_set_output_flags). Bits 0x1 to 0x8
// belong to the caller's log opener; the writer reads only these four.
enum : uint32_t {
  MSG_OUT_RENDERED = 0x10,  // the log is written rendered
  MSG_OUT_TEE = 0x20,       // the standard-output tee is running
  MSG_OUT_IDS = 0x40,       // render/extra lines carry thread, pid and sub-id
  MSG_OUT_EXTRA = 0x80,     // every written record also goes to the extra log
};

// The log record and error object.
struct msgrec {
  int32_t code;       // area * 10000 + severity * 1000 + number
  char *text;         // rendered in the default locale when built (owned)
  int64_t time;       // seconds since the epoch when stamped
  uint32_t thread;    // low 32 bits of pthread_self of the stamping thread
  uint32_t pid;       // process id of the message module
  uint32_t subid;     // the module's sub-id
  char host[256];     // the module's host name
  char *program;      // copy of the module's program name (owned)
  structext message;  // message id, format and arguments (owned contents)
};

// 1: console messages with a message id always carry "%d:%s: ".
extern std::atomic<int32_t> MsgID;

typedef void (*msg_output_hook_fn)(int flags, msgrec *rec);
typedef void (*msg_event_hook_fn)(int flags, msgrec *rec);
typedef void (*msg_text_hook_fn)(const char *text);

// Logging and reporting. Each conversion of the format takes one
// (int descriptor, const char *value) pair from the variable arguments.
int msg_print(int msgid, int code, int flags, const char *format, ...);
msgrec *msg_report(int msgid, int code, const char *format, ...);
char *msg_text(int msgid, const char *locale, const char *format, ...);

// Records.
msgrec *msgrec_build(int msgid, int code, const char *format, va_list ap);
msgrec *msgrec_from_structext(int code, const structext *st);
msgrec *msgrec_from_strtxt(int code, const char *strtxt);
msgrec *msgrec_from_idtext(int code, const char *idtext);
struct error_pair;
msgrec *msgrec_from_error_pair(const error_pair *pair);
msgrec *msgrec_alloc(void);
void msgrec_stamp(msgrec *rec);
void msgrec_clear(msgrec *rec);
void msgrec_set_subid(msgrec *rec, uint32_t subid);

// A record's fields as texts (msgrec_texts); free with msgrec_texts_free.
struct msgrec_textrec {
  char code[16];
  char thread[16];
  char pid[16];
  char subid[16];
  char *host;        // owned copy
  char *program;     // owned copy
  char *msgid;       // owned "%d" text
  const char *text;  // rendered in the locale; borrowed from the thread's ring
};
msgrec_textrec *msgrec_texts(const msgrec *rec, const char *locale);
void msgrec_texts_free(msgrec_textrec *texts);

// The writer.
void msg_write(int flags, msgrec *rec);
int msg_fprintf_locked(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
void msg_write_extra(msgrec *rec);

// Module state.
void msg_init(void);
void msg_module_init(void);
void msg_module_cleanup(void);
// Stamps the calling process's id on later records (for a process that forked
// after the message module started).
void msg_refresh_pid(void);
void msg_set_output_flags(uint32_t flags);
uint32_t msg_get_output_flags(void);
void msg_set_structured_console(uint32_t on);
uint32_t msg_get_structured_console(void);
void msg_set_subid(uint32_t subid);
void msg_set_output_hook(msg_output_hook_fn hook);
msg_text_hook_fn msg_set_text_hook(msg_text_hook_fn hook);
void msg_call_text_hook(const char *text);
void msg_set_event_hook(msg_event_hook_fn hook);
void kb_call_message_hook(int flags, msgrec *rec);
int msg_next_seq(void);

// The module's program name and host name (as taken by msg_module_init).
const char *msg_module_program(void);
const char *msg_module_host(void);
