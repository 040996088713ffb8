// Environment access: values handed out in UTF-8, changes that keep the log
// context's environment snapshot in step, and bounded numbers read from the
// environment.
#pragma once

#include <stdint.h>

// The value of the environment variable `name` as UTF-8 text, or NULL when it
// is not set (or a non-ASCII value cannot be converted). The text is
// borrowed: an ASCII value is the environment's own string; any other value
// is a cached conversion that stays valid for the life of the process.
const char *kb_getenv(const char *name);

// Sets an environment entry "NAME=value" given in UTF-8. An ASCII text itself
// becomes part of the environment (the caller keeps it alive and unchanged);
// other texts are converted to the local code set into a buffer the
// environment keeps. A text without "=" removes NAME. The log context's
// snapshot follows and the cached conversion of NAME is dropped.
// putenv's result: 0 success; 0 for NULL (nothing done); -1 when memory for
// the conversion runs out, the text does not convert, or the name is empty
// (errno EINVAL).
int kb_putenv(const char *text);
// As kb_putenv, but an ASCII text is copied first, so the caller's may go.
int kb_putenv_copy(const char *text);

// Sets `name` to `value`; with append non-zero and the variable set, to
// value ":" old value. The entry text is interned (kept for the life of the
// process, one copy per distinct text). 1 on success, 0 on failure.
int kb_setenv(const char *name, const char *value, int append);

// A new NULL-terminated array holding `text` (the pointer itself) and then
// the entries of `array` (may be NULL; not freed). NULL with errno ENOMEM.
char **env_array_prepend(char **array, const char *text);

// Reads a bounded number under the setting text "name=default,min:max".
// The variable's value (or the default when it is unset) selects the result:
// "%N" x*N/100, "<N" min(x, N), ">N" max(x, N), "=N" N, "D" x, otherwise the
// text's number. The result is then held within [min, max]; an empty or "*"
// min means no lower bound, an empty, "*" or absent max means 4294967295.
// A malformed setting text (empty name or default, a part longer than 127
// characters) is a programming error: message and abort.
uint64_t getenv_ulong(const char *spec, uint64_t value);

// The environment's own lock. glibc's getenv walks the environment array
// without a lock while putenv or setenv of a new name may move that array
// and free the old one, so every read and change of the environment in this
// runtime goes through these two calls, which run the system call under one
// process-wide lock (held across fork). Code outside the runtime (the C
// library's own look-ups, other libraries) reads the environment directly.
const char *kb_getenv_raw(const char *name);  // getenv: the environment's own string
int kb_putenv_raw(char *text);                // putenv: the text becomes part of it

// The value cache: made on first use, emptied by the exit clean-up (its
// values are kept, so every text handed out stays valid).
void getenv_cache_init(void);
void getenv_cache_cleanup(void);
