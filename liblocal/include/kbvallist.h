// Value lists: singly linked lists of UTF-8 text values.
//
// A list is a pointer to its first node, NULL when empty. Each node is one
// allocation (xmalloc) holding the next link and the text inline, so making a
// node never fails. The holder of the head owns the list and frees it with
// vallist_free. Texts returned by the lookups point into the list and live as
// long as their node. Positions are 1-based. "Nocase" compares with
// strcasecmp, "exact" with strcmp.
//
// Lists carry no lock: a list belongs to one thread at a time. The sort
// comparison and the lower-case buffer are per thread.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "kbregex.h"
#include "kbsll.h"

struct msgrec;

struct vallist_t {
  vallist_t *next;
  char text[];  // NUL-terminated, stored inside the node
};

// Node comparison for sorting: two nodes (const vallist_t *).
typedef kb_sll_cmp_fn vallist_compare_fn;

// ---- building and changing -------------------------------------------------

vallist_t *vallist_new(const char *text);          // NULL text gives the empty text
vallist_t *vallist_new_trimmed(const char *text);  // NULL for a NULL, empty or all-blank text
vallist_t *vallist_dup_node(const vallist_t *node);
vallist_t *vallist_copy(const vallist_t *list);
// New list of the given texts in order; the last argument must be NULL.
vallist_t *vallist_of(const char *first, ...) __attribute__((sentinel));
void vallist_add(vallist_t **list, const char *text);  // appends at the end
// Appends at the end and returns the new node; NULL list pointer: errno
// EINVAL, NULL.
vallist_t *vallist_append(vallist_t **list, const char *text);
// Appends starting the walk at *tail (a lagging tail still works); *tail then
// names the new node. Refused (debug line at level 9) when head or tail is
// NULL, or the list is empty while *tail is set.
void vallist_add2(vallist_t **head, vallist_t **tail, const char *text);
// Links the new node after *tail, or at the head when *tail is NULL, and
// sets *tail to it.
void vallist_append_tail(vallist_t **head, vallist_t **tail, const char *text);
vallist_t *vallist_prepend(vallist_t **list, const char *text);  // the new node
// The text becomes value number position; 1 or an empty list puts it at the
// head, position <= 0 or beyond the end after the last value. The new node.
vallist_t *vallist_insert_at(vallist_t **list, const char *text, int position);
// Insert in ascending order; 0 and nothing inserted when an equal text is
// present, else 1.
int vallist_insert_sorted_nocase(vallist_t **list, const char *text);
int vallist_insert_sorted(vallist_t **list, const char *text);
int vallist_insert_sorted_collate(vallist_t **list, const char *text);
// Replaces the first node by a new one with the text (NULL: empty text);
// nothing happens for an empty list.
void vallist_set_first(vallist_t **list, const char *text);
int vallist_remove_exact(vallist_t **list, const char *text);  // 1 removed, 0 none
void vallist_remove_value(vallist_t **list, const char *text);
int vallist_remove_prefixed(vallist_t **list, const char *prefix);  // 1 removed, 0 none
// Removes value number position when text is NULL or equals it nocase.
void vallist_remove_at(vallist_t **list, const char *text, int position);
void vallist_free(vallist_t *list);
void xfree(void *pointer);  // free() unless NULL

// ---- looking up and counting -----------------------------------------------

vallist_t *vallist_find(const vallist_t *list, const char *text);        // nocase
vallist_t *vallist_find_exact(const vallist_t *list, const char *text);  // strcmp
vallist_t *vallist_find_substring(const vallist_t *list, const char *text);
// Normalizes each stored text in place (vallist_normalize_text) on the way and
// returns the first that then equals the text nocase.
vallist_t *vallist_find_normalized(vallist_t *list, const char *text);
const char *vallist_get(const vallist_t *list, int position);  // NULL when absent
int vallist_index(const vallist_t *list, const char *text);    // nocase; -1 when absent
int vallist_count(const vallist_t *list);
int vallist_count_value(const vallist_t *list, const char *text);  // nocase
// First text that occurs again later in the list (nocase); NULL.
const char *vallist_first_duplicate(const vallist_t *list);

// ---- comparing and combining -----------------------------------------------

// Value by value: the first non-zero text comparison; else 0 when both end
// together, 1 when a is longer, -1 when b is longer.
int vallist_cmp_nocase(const vallist_t *a, const vallist_t *b);
int vallist_cmp(const vallist_t *a, const vallist_t *b);
// 1 when a or b is empty or they share a value (nocase).
int vallist_intersects(const vallist_t *a, const vallist_t *b);
int vallist_intersects2(const vallist_t *a, const vallist_t *b);
// First text of a equal (nocase) to a text of b; NULL when none or either
// list is empty.
const char *vallist_first_common(const vallist_t *a, const vallist_t *b);
// The node of a holding the smallest value (locale collation) that b lacks;
// NULL when b holds all of a; a itself when a or b is empty.
vallist_t *vallist_first_missing(const vallist_t *a, const vallist_t *b);
// 1 when every value of b, counted with repeats, occurs exactly in a.
int vallist_covers(const vallist_t *a, const vallist_t *b);
// Values of a matched one-for-one (exact) against b: matched ones to *found,
// the others to *missing, b's unmatched values to *rest. Each out may be NULL
// and is set to NULL first.
void vallist_split(const vallist_t *a, const vallist_t *b, vallist_t **found, vallist_t **missing, vallist_t **rest);
// Appends each value of a not yet in *dest (exact); a copy of a when *dest is
// empty.
void vallist_union_into(const vallist_t *a, vallist_t **dest);
// Removes one exact occurrence of each value of a from *list.
void vallist_remove_all(const vallist_t *a, vallist_t **list);
// *list becomes a new list of the values of a found in it (nocase), in
// reverse order of a; the old list is freed.
void vallist_keep_only(const vallist_t *a, vallist_t **list);
// Carries the difference from old to new into *list: mode 1 only adds, mode 2
// only removes, other modes do both. 1, or 0 when list is NULL.
int vallist_apply_change(const vallist_t *old_values, const vallist_t *new_values, vallist_t **list, int mode);

// ---- sorting -----------------------------------------------------------------

int vallist_compare_nocase(const void *a, const void *b);  // strcasecmp of the texts
int vallist_compare(const void *a, const void *b);         // strcmp of the texts
// strcoll of the texts converted to the local code set (each cut to 18431
// bytes first).
int vallist_collate_compare(const void *a, const void *b);
// qsort adapter: calls the thread's stored comparison with the two nodes.
int vallist_sort_adapter(const void *pa, const void *pb);
// Relinks *list in ascending order of cmp (NULL: vallist_compare_nocase), not
// stable; with unique 1 each value equal to its predecessor is removed. The
// number of values left.
int vallist_sort(vallist_t **list, vallist_compare_fn cmp, int unique);
// vallist_sort with unique 1; each removed text also goes into *dups with
// vallist_insert_sorted_nocase.
int vallist_sort_collect_dups(vallist_t **list, vallist_compare_fn cmp, vallist_t **dups);
// *out becomes an xmalloc array of the node pointers in ascending order (the
// list is not relinked; the caller frees the array). The count.
int vallist_sorted_array(const vallist_t *list, vallist_compare_fn cmp, vallist_t ***out);

// ---- text forms and output -------------------------------------------------

// New text (caller frees) of the values separated by ", "; with a limit, the
// values that fit followed by ", ..." (the first value is always taken whole).
// "<empty>" for an empty list.
char *vallist_join(const vallist_t *list, size_t limit);
// New list of the comma-separated items of text, white space around items and
// empty items dropped; NULL for NULL.
vallist_t *vallist_parse(const char *text);
// In place: newlines and tabs become blanks, white-space runs shrink to their
// last character, then one trailing and one leading blank go. Returns text.
char *vallist_normalize_text(char *text);
// Lower-case copy in the thread's value-list buffer, valid until the thread's
// next call; NULL for NULL.
char *vallist_lower(const char *text);
// 0 and a NULL-terminated array of malloc'd copies (caller frees each and the
// array); -1 with *count 0 and *argv NULL when memory runs out.
int vallist_to_argv(const vallist_t *list, int *count, char ***argv);
void vallist_to_mbts(vallist_t **list);                          // every text replaced by its MBTS form
void vallist_fprint_value(FILE *stream, const vallist_t *node);  // text and one blank
void vallist_fprint(FILE *stream, const vallist_t *list);        // each text and a blank, then newline
// One debug line "label: joined list" (no level tag).
void vallist_print(const char *label, const vallist_t *list);
// Numbered listing in one, two or three columns (NULL stream: standard error);
// the number of values.
int vallist_print_numbered(FILE *stream, const vallist_t *list);
// One value a line. *list is set to the values read (a list it held before is
// not freed). NULL on success, else the error record.
msgrec *vallist_read_file(vallist_t **list, const char *path);
// One value a line ("%s" alone for a value with a carriage return). A new
// file is written under a fresh name beside path and renamed into place; an
// existing one must be a regular file with one link (a symbolic link, FIFO or
// hard link is refused at once) that no other user planted
// (kb_check_not_planted), emptied through its descriptor, or a character
// device. NULL on success, else the last error record made.
msgrec *vallist_write_file(const vallist_t *list, const char *path);

// ---- pattern matching (regular expressions of kb_re_compile, ignoring case) --

// 1 when patterns or values is empty, the first pattern is exactly "*", or
// some value matches some pattern; 0 otherwise or when a pattern tried does
// not compile.
int vallist_match_any(const vallist_t *patterns, const vallist_t *values);
// 1 when patterns or values is empty or every value matches some pattern; 0
// otherwise or when a pattern tried does not compile.
int vallist_match_all(const vallist_t *patterns, const vallist_t *values);
