// Tokenizers, command-line joining with shell or Windows quoting, per-thread
// pseudo-random numbers, the text form of a 20-byte digest and a
// process-wide hook.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct msgrec;

// Splits text at whitespace into the caller's buffers. After max_tokens come
// max_tokens pairs (char *buffer, size_t size). Returns the tokens stored; a
// token that does not fit its buffer stops the scan.
int kb_scanstrings(const char *text, int max_tokens, ...);
// status: 0 token stored, 1 token too long (buffer untouched), 2 no token.
// Returns the position just after the token.
const char *kb_scan_token(const char *text, char *buf, size_t size, int *status);
char *kb_strtok_r(char *text, const char *delim, char **state);

// Cuts text in place into tokens (quotes, backticks, parentheses, optional
// backslash escapes). *tokens is a NULL-terminated array the caller frees
// (the tokens point into text). Always succeeds: returns NULL.
msgrec *tokenize(char *text, int *count, char ***tokens, const char *separators, int backslash);

// Joins argv (NULL-terminated) into one line; shell non-zero quotes for the
// POSIX shell, 0 for the Windows command line. buf NULL: allocated (caller
// frees). NULL when argv is empty, the line does not fit, or memory runs out.
char *kb_argv_to_cmdline(char *const *argv, int shell, char *buf, size_t size);
// Windows command-line quoting of all arguments; allocated, NULL without memory.
char *kb_argv_join_quoted(char *const *argv);
// Length of the quoted argument (buf NULL: only counted; a small buffer gets
// a cut, terminated text). force non-zero quotes every argument.
size_t kb_argv_quote(const char *arg, char *buf, size_t size, int force);

// Per-thread pseudo-random numbers, 0 to 2^31 - 1.
int kb_random(void);
void kb_random_seed(unsigned int extra);
// count random bytes from lowest..highest (unsigned byte values, no NUL).
// Returns 0, or -1 (nothing written) for an inverted range.
int kb_random_chars(int lowest, int highest, char *buf, size_t count);

// Five blank-separated groups of eight lower-case hex digits (44 characters
// and the NUL); a smaller buffer gets a cut, terminated text. Returns buf.
char *kb_digest_to_hex(const unsigned char *digest, char *buf, size_t size);
char *kb_digest_to_hex_48(const unsigned char *digest, char *buf);

typedef intptr_t (*kb_hook_fn)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
void kb_set_hook(kb_hook_fn fn);
// Calls the hook with the arguments unchanged; 0 when no hook is set.
intptr_t kb_call_hook(intptr_t a1 = 0, intptr_t a2 = 0, intptr_t a3 = 0, intptr_t a4 = 0, intptr_t a5 = 0,
                      intptr_t a6 = 0);
