// A small backtracking regular-expression matcher.
#pragma once

// ---------------------------------------------------------------------------
// Regular expressions: anchors, ".", classes, "*", \( \) groups (up to 9)
// and back-references \1..\9.
// ---------------------------------------------------------------------------

enum { KB_RE_GROUPS = 9 };

typedef struct kb_re_t {
  const char *group_start[KB_RE_GROUPS];  // text positions of the last match
  const char *group_end[KB_RE_GROUPS];
  unsigned char *code;
  int code_size;
  int anchored;
  int nocase;
} kb_re_t;

kb_re_t *kb_re_compile(const char *pattern);
kb_re_t *kb_re_compile_nocase(const char *pattern);
kb_re_t *kb_re_compile_mode(const char *pattern, int nocase);
// Position in text where the first (leftmost) match begins, or NULL.
const char *kb_re_match(kb_re_t *re, const char *text);
void kb_re_free(kb_re_t *re);
