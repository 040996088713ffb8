// Start-up routine and process identity: liblocal_init, the exit list, the
// program and server names, the privilege switch and its saved ids, the
// running program's directory (kb_origin) and the build identification lines.
#pragma once

#include <cstddef>
#include <cstdint>

struct log_context;

// ---- Start-up ------------------------------------------------------------------

// The start-up routine every main calls first. The first call must give a
// product word ("zor", "pemo", ...); a word "name-suffix" is saved as "name"
// and adds the catalogue suffix. argv may be NULL. The result carries no
// meaning (0).
int liblocal_init(const char *product, int argc, char **argv);
// After fork/setsid: product root and catalogue set-up again with the saved
// product word; also refreshes the process id the message module stamps on
// records. 0 when liblocal_init never ran, else the catalogue set-up's result.
int liblocal_reinit(void);
// The saved product word (NULL before start-up).
const char *liblocal_product(void);
// 1 once the first liblocal_init call completed.
int liblocal_initialised(void);
// liblocal_init(product, 0, NULL), then the "Product" build line's value.
const char *liblocal_product_name(const char *product);

// ---- Program and server names --------------------------------------------------

// Sets the program name from a name or path: last component, cut at its first
// '.', lower-cased. NULL leaves it unchanged (0); "" changes nothing (0);
// otherwise the status of the mutex unlock.
int kb_set_progname(const char *name);
// The program name in buf (bounded copy), or "(pid N)" when none is set.
// NULL buf: EINVAL recorded, NULL returned.
char *kb_get_progname(char *buf, size_t size);
// Stores a copy of the server name (NULL or "" ignored).
void kb_set_servername(const char *name);
// Copies the stored name into buf (when both exist) and returns the stored
// name itself, or NULL. The returned name stays valid for the life of the
// process, also after another kb_set_servername.
const char *kb_get_servername(char *buf, size_t size);

// ---- Exit list ----------------------------------------------------------------

// Inserts fn at the head of the exit list (most recent runs first). The same
// function may be registered twice and then runs twice. The list's status.
int kb_atexit(void (*fn)(void));
// Removes fn from the list; the list's status.
int kb_atexit_remove(void (*fn)(void));
// While disabled, neither the exit handler nor kb_exit runs the list.
void kb_atexit_disable(void);
void kb_atexit_enable(void);
// Runs and removes each registered function, most recent first (one
// registered during the run runs in the same pass), then frees the exit
// module and the handle registry.
void kb_run_exit_list(void);
// The handler given to atexit.
void kb_exit_handler(void);
// kb_shutdown_stdio, the exit list when enabled, then exit(status).
[[noreturn]] void kb_exit(int status);
// 1 once the exit handler started.
int kb_exiting(void);
// 0 when the two functions are the same, else -1.
int exit_list_compare(const void *a, const void *b);

// When the context's (NULL: the process's) shutdown_stdio flag is set: flush
// and close standard output and error, then clear the flag.
void kb_shutdown_stdio(log_context *context);

// ---- Privileges -----------------------------------------------------------------

// A set-user-id start (saved real and effective uid differ) runs with the real
// user as real and effective uid and keeps the owner only as the saved
// set-user-id, so that no child can regain it. A failed switch ends the
// process.
void set_nonprivileged(void);
// Regains effective root when the program was started set-user-id root.
void set_privileged(void);
// The saved real and effective ids (-1 unset), saving all four first when
// unset. Either pointer may be NULL.
void kb_get_saved_uids(int32_t *ruid, int32_t *euid);
void kb_get_saved_gids(int32_t *rgid, int32_t *egid);
// Turns privilege switching on (default) or off.
void kb_set_privilege_switching(uint32_t on);

// ---- Program directory and build identification ---------------------------------

// Directory of the running program with a trailing '/', found once from
// argv[0] (through PATH for a bare name) and cached; NULL when it cannot be
// found (and for NULL before it was found). Ends the process with status 111
// for an argument of 12288 bytes or more, with status 1 when the program file
// has more than one hard link, and with status 0 when QDX_PRINT_ORIGIN begins
// with 'q' or 'Q'.
const char *kb_origin(const char *argv0);
// 1 when PURIFY_IS_RUNNING is set (read once).
int purify_is_running(void);
// Writes each build identification line to standard error.
void print_what_strings(void);
// Value of the first build line containing key; "" when none does.
const char *what_string_value(const char *key);
const char *product_family_name(void);
// Makes standard output line-buffered when it is a regular file.
void stdout_line_buffer_if_file(void);
// Replaces each of the first argc arguments holding a byte >= 0x80 by its
// UTF-8 conversion (new text). Stops at a NULL entry or, with errno ENOMEM, at
// an allocation failure.
void argv_to_utf8(int argc, char **argv);
