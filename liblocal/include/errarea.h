// Error codes, error areas and severities; copying, printing and chaining
// of error records.
//
// A code is area * 10000 + severity * 1000 + number. Severity 0 inside a
// code stands for the area's default severity for that number, which
// error_code_compose fills in. In the SYSTEM area (1) the number is an errno.
#pragma once

#include <cstdint>

#include "kbtsd.h"

struct msgrec;

// Highest area number the table has a row for (rows 0 to 36).
constexpr int ERROR_AREA_MAX = 36;

// Code of the record that err_chain_collect returns.
constexpr int ERR_CHAIN_CODE = -10001;

// One row of the process-wide error-area table. last == 0 means the area
// does not exist. texts and severities hold last + 1 entries; a text is
// either catalogued ("<msgid>:<text>") or plain.
struct error_area {
  int32_t last;
  char name[128];
  char **texts;
  int32_t *severities;
};

// A light error value: code and owned heap text (may be NULL).
struct error_pair {
  int32_t code;
  char *text;
};

// Builds the table; every reader below runs it first through its once-control.
void error_areas_init(void);
// Fills one row; an area outside 0..36 is ignored. Used by error_areas_init.
void error_area_set(int area, int last, const char *name, char **texts, int32_t *severities);
// Frees the table's texts at process end and re-arms its once-control.
void error_areas_free(void);

// Per-area texts: the catalogued text of a number in the thread's small
// ring, or the rendered "Unknown error code: %d" for a number outside the area.
const char *rpc_error_text(unsigned number);
const char *rap_error_text(unsigned number);
const char *jobs_error_text(unsigned number);
const char *gss_error_text(unsigned number);
const char *ssl_error_text(unsigned number);
const char *kelvo_error_text(unsigned number);
const char *msgbus_error_text(unsigned number);

// Looks up (area, number) into the thread's lookup record (the text found,
// borrowed, and its catalogue message id, 0 for a plain text); a non-NULL
// text replaces the table's text. Never NULL; valid until the thread's next
// lookup.
liblocal_area_lookup *error_area_lookup(int area, int number, const char *text);

// area * 10000 + (severity, or the area's default when 0) * 1000 + number.
int error_code_compose(int area, int severity, int number);

// The error object for number code % 1000 of the area, severity digit
// (code / 1000) % 10 (0 = the area's default). The area digits of code are
// ignored. The record is borrowed from the thread's ring.
msgrec *msg_area_error(int area, int code);
// Like msg_area_error with the caller's text in place of the table's.
msgrec *msg_area_error_text(int area, int code, const char *text);

// Name of an area 1..35 whose row is set, "QDX" otherwise. Static text.
const char *error_area_name(int area);
// "info", "notice", "warning", "error", "severe", "critical"; "info" for
// any other value. Static text.
const char *msg_severity_name(int severity);

// Writes the record to standard error (msg_write with MSG_STDERR).
void msgrec_print(msgrec *rec);
// Frees the strings the record holds; the record itself stays. NULL is fine.
void msgrec_release(msgrec *rec);
// Deep copy into dst, which is zeroed first; a NULL src leaves it zeroed.
void msgrec_copy(const msgrec *src, msgrec *dst);
// A deep copy of rec in the next record of the thread's ring.
msgrec *msgrec_clone(const msgrec *rec);
// A clone of rec, after which rec's strings are released. NULL for NULL.
msgrec *msgrec_take(msgrec *rec);
// Copies rec into the thread's saved error record and returns that record.
msgrec *err_save(const msgrec *rec);

// Zeroes dst; copies src's code and a duplicate of its text.
void error_pair_copy(const error_pair *src, error_pair *dst);
// msg_area_error_text(code / 10000, code, text) of the pair; the pair's text
// is freed and set to NULL.
msgrec *error_pair_to_msgrec(error_pair *pair);

// Prints a hint on standard error after a failed connection to host:
// ETIMEDOUT and EHOSTUNREACH suggest the firewall, ECONNREFUSED the services.
void msg_connect_hint(int err, const char *host);

// Adds text to the thread's error chain while the thread is collecting.
// Always returns NULL.
msgrec *err_chain_add(const char *text);
// Turns collecting on; returns the chain as an error object (code -10001)
// or NULL when the chain is empty. take == 1 empties the chain.
msgrec *err_chain_collect(int take);
