// Attribute lists and resource text.
//
// An attribute list is a singly linked list of (name, value list) nodes kept
// in ascending name order under kb_strcasecmp, one attribute per name (names
// equal without regard to case are the same attribute; a name keeps the form
// it was first inserted with). An empty list is NULL; operations that may
// change the first node take the address of the list pointer. The list owns
// its nodes and value lists; memory comes from the never-failing allocators.
//
// Resource text shows one attribute per statement: the name right-aligned in
// 28 columns, ": ", the values separated by ", " (quoted where needed, long
// ones continued with backslash-newline), and ";\n".
//
// Lists carry no lock: one thread at a time, or under the owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kbvallist.h"

struct attrlist_t {
  attrlist_t *next;
  vallist_t *values;  // NULL: the attribute has no value
  char name[];        // NUL-terminated, stored inside the node
};

// Printer flags (may be combined).
enum : unsigned int {
  ATTRLIST_MASK_VALUES = 1,  // every value is shown as the mask text
  ATTRLIST_RAW_I18N = 2,     // I18N attributes' values shown as stored, not rendered
  ATTRLIST_RENDER_ALL = 4,   // every value rendered as structured text
  ATTRLIST_NOPADDING = 8,    // header "name: " instead of the 28-column field
};

// Shown in place of a masked value.
extern const char ATTRLIST_MASK_TEXT[];  // "*******"

// ---- creation, freeing, copying ------------------------------------------

// New unlinked attribute (NULL name: empty name); it gets a one-value list
// only when value is non-empty.
attrlist_t *attrlist_new(const char *name, const char *value);
void attrlist_free_attr(attrlist_t *attr);  // NULL is ignored
void attrlist_free(attrlist_t *list);
attrlist_t *attrlist_copy_attr(const attrlist_t *attr);  // unlinked; NULL for NULL
attrlist_t *attrlist_copy(const attrlist_t *list);
int attrlist_count(const attrlist_t *list);

// ---- inserting (all keep the order) ----------------------------------------

// New name: inserts attrlist_new(name, value). Existing: its values are
// replaced by one value (none for a NULL or empty value). Returns the attribute.
attrlist_t *attrlist_set(attrlist_t **list, const char *name, const char *value);
// attrlist_set unless the attribute already holds exactly value as its one
// value (case-sensitive), or holds no value and value is NULL; 1 when it set.
int attrlist_set_if_changed(attrlist_t **list, const char *name, const char *value);
// The value list is taken over (the attribute's old values are freed).
attrlist_t *attrlist_set_values(attrlist_t **list, const char *name, vallist_t *values);
attrlist_t *attrlist_set_values_copy(attrlist_t **list, const char *name, const vallist_t *values);
// New name: attrlist_new(name, value). Existing: a non-NULL value (the empty
// text too) is appended.
attrlist_t *attrlist_add_value(attrlist_t **list, const char *name, const char *value);
// New name: one value (the empty text for NULL). Existing: a non-NULL value is
// appended.
void attrlist_append_value(attrlist_t **list, const char *name, const char *value);
// A copy of values is appended (inserted as the new attribute's values).
attrlist_t *attrlist_add_values(attrlist_t **list, const char *name, const vallist_t *values);
// The attribute's values when it has any; otherwise attrlist_add_value(name,
// default) and the attribute's values after that (NULL for an empty default).
vallist_t *attrlist_get_or_default(attrlist_t **list, const char *name, const char *def);

// ---- looking up -------------------------------------------------------------

attrlist_t *attrlist_find(const attrlist_t *list, const char *name);
// mode 1: case-sensitive byte compare; any other mode as attrlist_find.
attrlist_t *attrlist_find_mode(const attrlist_t *list, const char *name, int mode);
// First attribute whose lower-cased name matches the lower-cased glob pattern.
attrlist_t *attrlist_find_pattern(const attrlist_t *list, const char *pattern);
// Text of the first value (points into the list); NULL when anything is missing.
const char *attrlist_first_value(const attrlist_t *list, const char *name);
int attrlist_int_value(const attrlist_t *list, const char *name);              // atoi; 0 when missing
unsigned long attrlist_ulong_value(const attrlist_t *list, const char *name);  // base 10
// 1 when one of the attribute's values equals value (strcasecmp).
int attrlist_attr_has_value(const attrlist_t *attr, const char *value);
int attrlist_has_value(const attrlist_t *list, const char *name, const char *value);
int attrlist_has_any_value(const attrlist_t *list, const char *name, const vallist_t *values);
int attrlist_has_either_value(const attrlist_t *list, const char *name, const char *value1, const char *value2);
// When one of attr's values equals value (strcasecmp): *name_out = malloc'd
// copy of attr's name and 1; else 0.
int attrlist_attr_name_for_value(const attrlist_t *attr, const char *value, char **name_out);

// ---- whole-list operations --------------------------------------------------

int attrlist_compare_names(const attrlist_t *a, const attrlist_t *b);  // orders every list
// Names, then the value lists without regard to case.
int attrlist_compare_attrs(const attrlist_t *a, const attrlist_t *b);
int attrlist_equal(const attrlist_t *a, const attrlist_t *b);
int attrlist_subset(const attrlist_t *a, const attrlist_t *b);  // every attribute of a in b
int attrlist_same_names(const attrlist_t *a, const attrlist_t *b);
// Every query attribute is in target and shares a value with it (an attribute
// without values shares with anything).
int attrlist_match(const attrlist_t *query, const attrlist_t *target);
// As attrlist_match; a query attribute with values does not match a target
// attribute without values.
int attrlist_match_strict(const attrlist_t *query, const attrlist_t *target);
// As attrlist_match, except that the first query attribute the target lacks
// (or holds without values) decides: 1 when its first value is the empty text
// or neither side has values there, else 0.
int attrlist_match_empty(const attrlist_t *query, const attrlist_t *target);
// New list of copies of source's attributes whose names occur in names.
attrlist_t *attrlist_select(const attrlist_t *names, const attrlist_t *source);
// Merges a into *b: values b's attribute lacks are appended (case-sensitive);
// attributes b lacks are inserted as copies.
void attrlist_merge(const attrlist_t *a, attrlist_t **b);
// Copies of all of *a go into *b, replacing (and freeing) b's attributes of
// the same names; *a is unchanged.
void attrlist_merge_replace(attrlist_t **a, attrlist_t **b);
// For each attribute of a with values that b also has: copies of a's values
// are appended to b's attribute.
void attrlist_append_existing(const attrlist_t *a, attrlist_t *b);
// The attributes of *q named in *p move, in order, from *q into *p; the old *p
// list is freed.
void attrlist_extract(attrlist_t **p, attrlist_t **q);
// Frees the attributes of *b whose names are not in *a.
void attrlist_keep_named(attrlist_t **a, attrlist_t **b);
void attrlist_delete(attrlist_t **list, const char *name);
// The first attribute of each name of order moves, in order's order, to the
// front; the others follow in their previous order.
void attrlist_reorder(const vallist_t *order, attrlist_t **list);
void attrlist_sort(attrlist_t **list);
// Adds "<name>_I18N" (cut to 63 characters) holding the named attribute's
// values as structured texts; with replace set the original is removed.
// Returns the new attribute's name in the list; NULL when the named
// attribute is absent or has no values.
const char *attrlist_make_i18n(attrlist_t **list, const char *name, int replace);
// Unlinks the first value and returns it as a malloc'd text; NULL when none.
char *attrlist_pop_value(attrlist_t *attr);
// malloc'd array of all the attribute's values (the attribute is left without
// values), count in *count; NULL and 0 when there are none; NULL with the
// count set (values kept) when the array cannot be allocated.
char **attrlist_values_array(int *count, attrlist_t *attr);
// attrlist_build(name, value..., NULL, name, value..., NULL, ..., NULL)
attrlist_t *attrlist_build(const char *name, ...);
// Comma-separated name=value sections (optionally inside double quotes);
// each is applied with attrlist_set; a section without "=" is reported on
// standard error (message 204936) and skipped.
void attrlist_parse_sections(const char *text, attrlist_t **list);
void attrlist_parse_section(const char *piece, attrlist_t **list);

// ---- text and printing --------------------------------------------------------

// Renders one attribute as resource text into buf (size bytes) or, with
// count_only set, only counts. Returns the text's length (NUL not counted).
// Write mode needs size >= length + 1; a piece that does not fit is left out.
int attrlist_render_attr(char *buf, size_t size, int width, const attrlist_t *attr, int force_quote, int count_only,
                         unsigned int flags);
// Size 0: returns (and stores in *size) the total length of all attributes'
// texts. Non-zero size with buf: appends each text to buf (which must hold a
// text) bounded by *size, sets *size to 0 and returns buf's length. 0 for an
// empty list, a first attribute with an empty name, or a size without buf.
size_t attrlist_to_text(const attrlist_t *list, char *buf, size_t *size);
// Prints one attribute to stream (standard output and error go through the
// logging call) or, with to_debug set, to the debug output. Values of
// QDX_ENCRYPTION_PHRASES and of names holding "passwd", "secret" or "token"
// (any case) are always masked here; names holding "password" while the
// password-masking switch is on.
void attrlist_print_attr(FILE *stream, const attrlist_t *attr, unsigned int flags, int to_debug);
// A first attribute named exactly "nopadding" is skipped and the rest printed
// with ATTRLIST_NOPADDING.
void attrlist_print(FILE *stream, const attrlist_t *list);
void attrlist_debug(const char *header, const attrlist_t *list);
void attrlist_debug_attr(const char *header, const attrlist_t *attr, unsigned int flags);
// Walk callbacks (kb_sll_visit_arg_fn): user is the stream, arg the flags.
void attrlist_print_attr_cb(void *stream, void *attr, int flags);
void attrlist_debug_attr_cb(void *unused, void *attr, int flags);
void attrlist_set_password_masking(unsigned int on);
// malloc'd copy of text with backslash-newline breaks so that no line passes
// width - 2 columns; local non-zero measures characters in the local code set.
char *attrlist_wrap_value(const char *text, int width, int local);

// ---- resource text ------------------------------------------------------------------

// The value in resource-text form (quoted when needed or forced; lines broken
// with backslash-newline after wrap - 4 characters). The result is the
// calling thread's quoted-text buffer, valid until its next quoting.
#define RESTEXT_NOWRAP 0xFFFFFFFFu
char *restext_quote(const char *text, int force, unsigned int wrap);
char *restext_quote_wrapped(const char *text, int force);  // wrap 2048
char *restext_quote_line(const char *text, int force);     // no wrapping

enum {
  RESTEXT_COMMA = 0,
  RESTEXT_COLON = 1,
  RESTEXT_SEMICOLON = 2,
  RESTEXT_NEWLINE = 3,
  RESTEXT_WORD = 4,
};

// A token. text is the caller's buffer of capacity bytes (NULL with capacity
// 0 is allowed). When a word outgrows it, the lexer replaces text by a larger
// buffer from the heap (malloc) and sets allocated; the caller then frees
// text with free(). A buffer the lexer did not allocate is never freed.
struct restext_token {
  int kind;
  uint32_t capacity;
  char *text;
  int allocated;  // 1: text is the lexer's heap buffer, owned by the caller now
};

// The lexer's state between calls; zero-initialise it.
struct restext_lexer {
  int busy;
  int line;
  int column;
  int in_quotes;
  int escape;
  int in_word;
  int in_comment;
  int after_separator;
  char *write_pos;
  char *mark;
  int room;
};

// Reads bytes from *cursor (*remaining of them) up to the end of one token or
// of the input, advancing cursor, remaining, line and column. Returns 0 when a
// token is complete (kind in token), 1 when the input ran out inside a token
// (call again with more input and the returned line and column). A NULL
// cursor resets the state and returns 0.
int restext_lex(const char **cursor, size_t *remaining, int *line, int *column, restext_token *token,
                restext_lexer *state);
