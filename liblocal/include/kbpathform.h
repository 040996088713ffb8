// Textual path forms for the "/" and "\\" separators, Windows-form (UNC) path
// tests, the POSIX cksum checksum and glob matching of names.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

enum { KB_PATHFORM_MAX = 12288 };  // size of the runtime's path buffers

// ---------------------------------------------------------------------------
// Canonical forms. The separator argument is '/' or '\\'. These work on the
// text only (fullcanon may ask for the current directory).
// ---------------------------------------------------------------------------

// Canonical form of src into dst (dst may be src; it must hold src and at
// least 2 bytes). Returns dst.
char *canon_path(const char *src, char *dst, int sep);
char *canon_path_slash(const char *src, char *dst);
// Upper-cases the drive letter(s) before ':' or, for a UNC path, the server
// (and share) part.
void canon_upcase_drive(char *path);
// Canonical absolute form of name in out (KB_PATHFORM_MAX bytes) against cwd
// (NULL: the process's current directory, only for '/'). Returns out, or NULL
// when nothing was written.
char *fullcanon(const char *name, char *out, const char *cwd, int sep);
char *fullcanon_slash(const char *name, char *out, const char *cwd);
// Last component / parent. dst NULL: allocated (caller frees). NULL for a NULL
// or empty path, no room (errno ENOSPC), or (parent) no separator.
char *canon_basename(const char *path, char *dst, size_t size);
char *canon_basename_sep(const char *path, char *dst, size_t size, int sep);
char *canon_dirname(const char *path, char *dst, size_t size);
char *canon_dirname_sep(const char *path, char *dst, size_t size, int sep);
int canon_count_separators(const char *path);
int canon_count_separators_sep(const char *path, int sep);
// path needs room for one more character. Returns path.
char *kb_path_add_separator(char *path, int sep);
int canon_strip_trailing(char *path, int sep);
char *canon_set_trailing(char *path, int count, int sep);
int canon_is_relative(const char *path, int sep);
int canon_stub(void);

// ---------------------------------------------------------------------------
// Windows-form paths.
// ---------------------------------------------------------------------------

enum {
  WINPATH_NOT_UNC = 0,
  WINPATH_SHARE = 1,
  WINPATH_PIPE = 2,
  WINPATH_DISK = 3,
  WINPATH_TAPE = 4,
  WINPATH_SHARE_ALT = 5,  // treated like a share; no test yields it
};

int winpath_is_unc(const char *path);
const char *winpath_skip_prefix(const char *path);
const wchar_t *winpath_skip_prefix_wide(const wchar_t *path);
int winpath_kind(const char *path);
const char *winpath_share_rest(const char *path);
int winpath_is_local_server(const char *path, char *out, size_t size);
size_t winpath_server_share(const char *path, char *buf, size_t size);
int winpath_is_remote_share(const char *path);

// ---------------------------------------------------------------------------
// POSIX cksum (CRC-32, polynomial 0x04C11DB7, length appended, complemented).
// ---------------------------------------------------------------------------

uint32_t *kb_cksum_init(uint32_t *reg);
uint32_t *kb_cksum_update(uint32_t *reg, const void *data, int len);
uint32_t *kb_cksum_final(uint32_t *reg, uint64_t total_len);
// Reads fd to its end: 0 with checksum and length, 1 on a read failure
// (outputs untouched).
int kb_cksum_fd(int fd, uint32_t *sum, uint64_t *len);

// ---------------------------------------------------------------------------
// Glob: "*", "?", [...] sets, backslash escapes and quotes; "/" is never
// matched by a wildcard and a leading "." only explicitly.
// Results: 1 match, 0 no match, -1 invalid (NULL, pattern ends in a quote).
// ---------------------------------------------------------------------------

int glob_match(const char *pattern, const char *text);
int glob_match_full(const char *pattern, const char *text, int at_start);
// Offset of the closing ']' from '[' when c is in the set, 0 when not, -1
// when the set is not closed.
int glob_bracket(const char *bracket, unsigned char c);
