// Attribute lists: building, looking up, merging and comparing.
#include "kbattrlist.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbsll.h"
#include "kbpathform.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "kbvallist.h"
#include "msgrec.h"
#include "structext.h"

namespace {

// The sll routines pass untyped nodes, so these two comparators may only be used on lists of
// attrlist_t.
int cmp_names_v(const void *a, const void *b) {
  return kb_strcasecmp(static_cast<const attrlist_t *>(a)->name, static_cast<const attrlist_t *>(b)->name);
}

int cmp_attrs_v(const void *a, const void *b) {
  return attrlist_compare_attrs(static_cast<const attrlist_t *>(a), static_cast<const attrlist_t *>(b));
}

// Takes over values without copying them. The name lives in the same block as the node, so one
// free releases both, and a node can't be given a longer name in place.
attrlist_t *new_node(const char *name, vallist_t *values) {
  if (name == nullptr) name = "";
  const size_t n = std::strlen(name);
  auto *a = static_cast<attrlist_t *>(xmalloc(sizeof(attrlist_t) + n + 1));
  a->next = nullptr;
  a->values = values;
  std::memcpy(a->name, name, n + 1);
  return a;
}

// The link where name is or belongs in a sorted list; *found says whether the
// attribute at that link has the name.
attrlist_t **locate(attrlist_t **list, const char *name, bool *found) {
  // The list must be in kb_strcasecmp order. After attrlist_reorder a name standing behind a
  // greater one would not be found here, and attrlist_sort restores the order.
  if (name == nullptr) name = "";
  attrlist_t **link = list;
  while (*link != nullptr) {
    const int c = kb_strcasecmp((*link)->name, name);
    if (c == 0) {
      *found = true;
      return link;
    }
    // The first greater name marks the insertion point: for B in the list A, C the result is A's
    // next link, which still points at C.
    if (c > 0) break;
    link = &(*link)->next;
  }
  *found = false;
  return link;
}

attrlist_t *link_at(attrlist_t **link, attrlist_t *node) {
  // The old successor must be saved in node before the link is overwritten, or the rest of the
  // list would be lost. Since link may be the list head itself, inserting at the front needs no
  // special case.
  node->next = *link;
  *link = node;
  return node;
}

// Null and the empty string both mean no value at all, so an attribute set to "" ends up with an
// empty value list.
vallist_t *one_value(const char *value) {
  return (value != nullptr && value[0] != '\0') ? vallist_new(value) : nullptr;
}

// src must not be the list being extended: each copy added at the end would become the next v, and
// the loop would never finish.
void append_copies(vallist_t **dst, const vallist_t *src) {
  vallist_t **tail = dst;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (const vallist_t *v = src; v != nullptr; v = v->next) {
    *tail = vallist_new(v->text);
    tail = &(*tail)->next;
  }
}

}  // namespace

// ---- creation, freeing, copying ------------------------------------------------

attrlist_t *attrlist_new(const char *name, const char *value) { return new_node(name, one_value(value)); }

// The next pointer is not followed, so a node must be unlinked before it is passed here.
void attrlist_free_attr(attrlist_t *attr) {
  if (attr == nullptr) return;
  vallist_free(attr->values);
  free(attr);
}

void attrlist_free(attrlist_t *list) {
  while (list != nullptr) {
    // The successor is read first because the node's memory is gone after the call below.
    attrlist_t *next = list->next;
    attrlist_free_attr(list);
    list = next;
  }
}

attrlist_t *attrlist_copy_attr(const attrlist_t *attr) {
  if (attr == nullptr) return nullptr;
  // The copy has a null next, whatever list attr stands in, and owns its own name and values.
  return new_node(attr->name, vallist_copy(attr->values));
}

attrlist_t *attrlist_copy(const attrlist_t *list) {
  attrlist_t *head = nullptr;
  // tail holds the address of the link to fill next, which keeps the source order without walking
  // the new list again.
  attrlist_t **tail = &head;
  for (const attrlist_t *a = list; a != nullptr; a = a->next) {
    *tail = attrlist_copy_attr(a);
    tail = &(*tail)->next;
  }
  return head;
}

int attrlist_count(const attrlist_t *list) {
  int n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

// ---- inserting -------------------------------------------------------------------

attrlist_t *attrlist_set(attrlist_t **list, const char *name, const char *value) {
  // All former values are replaced, and a null or empty value leaves the attribute present without
  // any.
  return attrlist_set_values(list, name, one_value(value));
}

// Returns 0 only when the attribute exists and already holds exactly this one value, compared with
// case, or when it has no values and value is null. A missing attribute is created and counts as a
// change.
int attrlist_set_if_changed(attrlist_t **list, const char *name, const char *value) {
  const attrlist_t *a = attrlist_find(*list, name);
  if (a != nullptr) {
    const vallist_t *v = a->values;
    // The order of the tests matters: both null cases are caught before strcmp, which therefore
    // gets two real strings.
    const bool changed = (v == nullptr && value != nullptr) || (v != nullptr && v->next != nullptr) ||
                         (value == nullptr && v != nullptr) || (v != nullptr && std::strcmp(v->text, value) != 0);
    if (!changed) return 0;
  }
  attrlist_set(list, name, value);
  return 1;
}

// Ownership of values passes to the list in both cases, so the caller must not free them or store
// them in a second attribute.
attrlist_t *attrlist_set_values(attrlist_t **list, const char *name, vallist_t *values) {
  bool found;
  attrlist_t **link = locate(list, name, &found);
  if (!found) return link_at(link, new_node(name, values));
  attrlist_t *a = *link;
  // When the caller hands back the list already stored, freeing it would leave the attribute
  // pointing at released memory.
  if (a->values != values) vallist_free(a->values);
  a->values = values;
  return a;
}

attrlist_t *attrlist_set_values_copy(attrlist_t **list, const char *name, const vallist_t *values) {
  // The copy is made before the old values are released, so values may be the attribute's own
  // list.
  return attrlist_set_values(list, name, vallist_copy(values));
}

attrlist_t *attrlist_add_value(attrlist_t **list, const char *name, const char *value) {
  bool found;
  attrlist_t **link = locate(list, name, &found);
  if (!found) return link_at(link, attrlist_new(name, value));
  // A null value leaves an existing attribute as it is, while a missing one is still created,
  // without values. attrlist_build relies on that.
  if (value != nullptr) vallist_add(&(*link)->values, value);
  return *link;
}

void attrlist_append_value(attrlist_t **list, const char *name, const char *value) {
  bool found;
  attrlist_t **link = locate(list, name, &found);
  if (!found) {
    // Here a new attribute gets one empty value for null or "", where attrlist_add_value would
    // create it with none.
    link_at(link, new_node(name, vallist_new(value != nullptr ? value : "")));
    return;
  }
  if (value != nullptr) vallist_add(&(*link)->values, value);
}

// The caller keeps values, since the list receives copies. They must not be the value list of the
// named attribute itself, as append_copies would then never end.
attrlist_t *attrlist_add_values(attrlist_t **list, const char *name, const vallist_t *values) {
  bool found;
  attrlist_t **link = locate(list, name, &found);
  if (!found) return link_at(link, new_node(name, vallist_copy(values)));
  append_copies(&(*link)->values, values);
  return *link;
}

// The result is the list's own value chain, not a copy, and a missing default is stored for later
// lookups. A new attribute with a null or empty def has no values, so the result is null.
vallist_t *attrlist_get_or_default(attrlist_t **list, const char *name, const char *def) {
  const attrlist_t *a = attrlist_find(*list, name);
  if (a != nullptr && a->values != nullptr) return a->values;
  return attrlist_add_value(list, name, def)->values;
}

// ---- looking up ---------------------------------------------------------------------

attrlist_t *attrlist_find(const attrlist_t *list, const char *name) { return attrlist_find_mode(list, name, 0); }

attrlist_t *attrlist_find_mode(const attrlist_t *list, const char *name, int mode) {
  // A null name finds nothing, whereas the inserting functions treat it as the empty name.
  if (name == nullptr) return nullptr;
  // Linear on purpose: attrlist_reorder may leave a list out of name order.
  for (const attrlist_t *a = list; a != nullptr; a = a->next) {
    // Mode 1 compares with case; any other mode ignores it.
    const int c = mode == 1 ? std::strcmp(a->name, name) : kb_strcasecmp(a->name, name);
    if (c == 0) return const_cast<attrlist_t *>(a);
  }
  return nullptr;
}

attrlist_t *attrlist_find_pattern(const attrlist_t *list, const char *pattern) {
  if (pattern == nullptr) return nullptr;
  // Lowercasing works in place, so the pattern and each name are copied first. With both sides
  // lowered, the match ignores case.
  std::string pat(pattern);
  kb_strlower(pat.data());
  std::string name;
  for (const attrlist_t *a = list; a != nullptr; a = a->next) {
    name.assign(a->name);
    kb_strlower(name.data());
    if (glob_match(pat.c_str(), name.c_str()) == 1) return const_cast<attrlist_t *>(a);
  }
  return nullptr;
}

const char *attrlist_first_value(const attrlist_t *list, const char *name) {
  const attrlist_t *a = attrlist_find(list, name);
  // The text still belongs to the list and lasts only as long as that value does. Null covers a
  // missing attribute as well as one without values.
  return (a != nullptr && a->values != nullptr) ? a->values->text : nullptr;
}

int attrlist_int_value(const attrlist_t *list, const char *name) {
  const char *v = attrlist_first_value(list, name);
  // A missing attribute, one without values and a text that is not a number all give 0, so the
  // result can't tell them apart.
  return v != nullptr ? std::atoi(v) : 0;
}

unsigned long attrlist_ulong_value(const attrlist_t *list, const char *name) {
  const char *v = attrlist_first_value(list, name);
  if (v == nullptr) return 0;
  int error = 0;
  return static_cast<unsigned long>(kb_strtoul(v, nullptr, 10, &error));
}

int attrlist_attr_has_value(const attrlist_t *attr, const char *value) {
  // Accepting a null attr lets callers pass the result of attrlist_find straight in.
  if (attr == nullptr || value == nullptr) return 0;
  for (const vallist_t *v = attr->values; v != nullptr; v = v->next)
    if (strcasecmp(v->text, value) == 0) return 1;
  return 0;
}

int attrlist_has_value(const attrlist_t *list, const char *name, const char *value) {
  return attrlist_attr_has_value(attrlist_find(list, name), value);
}

int attrlist_has_any_value(const attrlist_t *list, const char *name, const vallist_t *values) {
  // The attribute is looked up once, and then each wanted value is tried until one is present.
  const attrlist_t *a = attrlist_find(list, name);
  if (a == nullptr) return 0;
  for (const vallist_t *v = values; v != nullptr; v = v->next)
    if (attrlist_attr_has_value(a, v->text)) return 1;
  return 0;
}

int attrlist_has_either_value(const attrlist_t *list, const char *name, const char *value1, const char *value2) {
  const attrlist_t *a = attrlist_find(list, name);
  return (attrlist_attr_has_value(a, value1) || attrlist_attr_has_value(a, value2)) ? 1 : 0;
}

int attrlist_attr_name_for_value(const attrlist_t *attr, const char *value, char **name_out) {
  // *name_out is written only when the result is 1. The name is then a fresh copy for the caller
  // to free.
  if (name_out == nullptr || !attrlist_attr_has_value(attr, value)) return 0;
  *name_out = xstrdup(attr->name);
  return 1;
}

// ---- whole-list operations -----------------------------------------------------------

int attrlist_compare_names(const attrlist_t *a, const attrlist_t *b) { return kb_strcasecmp(a->name, b->name); }

int attrlist_compare_attrs(const attrlist_t *a, const attrlist_t *b) {
  const int c = kb_strcasecmp(a->name, b->name);
  // Values decide only between equal names, so sorting by this comparison still keeps the list in
  // name order.
  return c != 0 ? c : vallist_cmp_nocase(a->values, b->values);
}

int attrlist_equal(const attrlist_t *a, const attrlist_t *b) { return sll_compare(a, b, cmp_attrs_v) == 0 ? 1 : 0; }

int attrlist_subset(const attrlist_t *a, const attrlist_t *b) { return sll_is_subset(a, b, cmp_attrs_v); }

int attrlist_same_names(const attrlist_t *a, const attrlist_t *b) {
  // The lists are compared position by position, so the same names in another order give 0. Values
  // play no part, and a leftover node on either side also gives 0.
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
    if (kb_strcasecmp(a->name, b->name) != 0) return 0;
  return (a == nullptr && b == nullptr) ? 1 : 0;
}

namespace {

enum class MatchMode { plain, strict, empty };

// Walks both lists once and never moves t back, so both must be in name order. Target attributes
// that the query does not name are skipped.
int match_walk(const attrlist_t *q, const attrlist_t *t, MatchMode mode) {
  for (; q != nullptr; q = q->next) {
    int c = 1;
    while (t != nullptr && (c = kb_strcasecmp(t->name, q->name)) < 0) t = t->next;
    const bool present = t != nullptr && c == 0;
    if (mode == MatchMode::empty && (!present || t->values == nullptr)) {
      if (q->values != nullptr) return q->values->text[0] == '\0' ? 1 : 0;
      return (t == nullptr || t->values == nullptr) ? 1 : 0;
    }
    if (!present) return 0;
    // Strict mode refuses a query with values against a target attribute without any before the
    // two value lists are compared.
    if (mode == MatchMode::strict && q->values != nullptr && t->values == nullptr) return 0;
    const int shared =
        mode == MatchMode::empty ? vallist_intersects2(q->values, t->values) : vallist_intersects(q->values, t->values);
    // Within one attribute a single shared value is enough, but one attribute that fails makes the
    // whole match fail.
    if (!shared) return 0;
  }
  return 1;
}

}  // namespace

int attrlist_match(const attrlist_t *query, const attrlist_t *target) {
  return match_walk(query, target, MatchMode::plain);
}

int attrlist_match_strict(const attrlist_t *query, const attrlist_t *target) {
  return match_walk(query, target, MatchMode::strict);
}

int attrlist_match_empty(const attrlist_t *query, const attrlist_t *target) {
  return match_walk(query, target, MatchMode::empty);
}

// Returns copies of the source attributes whose names occur in names, with the source's values.
// Both lists must be sorted: names A, C against source A, B, C gives A, C.
attrlist_t *attrlist_select(const attrlist_t *names, const attrlist_t *source) {
  attrlist_t *head = nullptr;
  attrlist_t **tail = &head;
  const attrlist_t *n = names;
  for (const attrlist_t *s = source; s != nullptr && n != nullptr; s = s->next) {
    int c = -1;
    while (n != nullptr && (c = kb_strcasecmp(n->name, s->name)) < 0) n = n->next;
    // n is not moved on after a hit, so another source node with the same name is copied too.
    if (n != nullptr && c == 0) {
      *tail = attrlist_copy_attr(s);
      tail = &(*tail)->next;
    }
  }
  return head;
}

// Leaves a untouched: an attribute that *b lacks is added as a copy, and one it has takes part in
// a union of the values. *b must be sorted for locate.
void attrlist_merge(const attrlist_t *a, attrlist_t **b) {
  for (; a != nullptr; a = a->next) {
    bool found;
    attrlist_t **link = locate(b, a->name, &found);
    if (found)
      vallist_union_into(a->values, &(*link)->values);
    else
      link_at(link, attrlist_copy_attr(a));
  }
}

void attrlist_merge_replace(attrlist_t **a, attrlist_t **b) {
  // The merge moves nodes out of its first list, so it works on a copy and *a keeps its contents.
  attrlist_t *copy = attrlist_copy(*a);
  attrlist_t *replaced = nullptr;
  sll_merge_replace(&copy, b, &replaced, cmp_names_v);
  attrlist_free(replaced);
  attrlist_free(copy);  // empty unless *a was out of order
}

// Adds no attributes to b, only values to those it already has. The two lists must be distinct, or
// append_copies would be extending the list it reads.
void attrlist_append_existing(const attrlist_t *a, attrlist_t *b) {
  for (; a != nullptr; a = a->next) {
    if (a->values == nullptr) continue;
    attrlist_t *t = attrlist_find(b, a->name);
    if (t != nullptr) append_copies(&t->values, a->values);
  }
}

void attrlist_extract(attrlist_t **p, attrlist_t **q) {
  attrlist_t *out = nullptr;
  sll_extract_common(*p, q, &out, cmp_names_v);
  // The old *p is released as a whole, so pointers into it are no longer valid after the call.
  attrlist_free(*p);
  *p = out;
}

void attrlist_keep_named(attrlist_t **a, attrlist_t **b) {
  attrlist_t *out = nullptr;
  sll_extract_missing(a, b, &out, cmp_names_v);
  attrlist_free(out);
}

void attrlist_delete(attrlist_t **list, const char *name) {
  if (name == nullptr) return;
  // Walking by links lets the head be removed like any other node. Only the first match goes, and
  // the search does not depend on name order.
  for (attrlist_t **link = list; *link != nullptr; link = &(*link)->next) {
    if (kb_strcasecmp((*link)->name, name) == 0) {
      attrlist_t *a = *link;
      *link = a->next;
      attrlist_free_attr(a);
      return;
    }
  }
}

// Moves nodes without copying, so pointers to attributes stay valid. Order C, A applied to A, B, C
// gives C, A, B: unlisted attributes follow in their former order, and listed names without an
// attribute are skipped.
void attrlist_reorder(const vallist_t *order, attrlist_t **list) {
  attrlist_t *front = nullptr;
  attrlist_t **front_tail = &front;
  for (const vallist_t *o = order; o != nullptr; o = o->next) {
    for (attrlist_t **link = list; *link != nullptr; link = &(*link)->next) {
      if (kb_strcasecmp((*link)->name, o->text) == 0) {
        attrlist_t *a = *link;
        *link = a->next;
        a->next = nullptr;
        *front_tail = a;
        front_tail = &a->next;
        // Leaving the loop is required as well as quicker: *link may be null after the removal,
        // and the loop step would follow it.
        break;
      }
    }
  }
  *front_tail = *list;
  *list = front;
}

void attrlist_sort(attrlist_t **list) {
  if (*list == nullptr || (*list)->next == nullptr) return;
  vallist_t *names = nullptr;
  // A sorted list of names serves as the order for attrlist_reorder, so the attributes themselves
  // are moved and not rebuilt. Afterwards locate can be used on the list again.
  for (const attrlist_t *a = *list; a != nullptr; a = a->next) vallist_insert_sorted_nocase(&names, a->name);
  attrlist_reorder(names, list);
  vallist_free(names);
}

const char *attrlist_make_i18n(attrlist_t **list, const char *name, int replace) {
  attrlist_t *orig = attrlist_find(*list, name);
  if (orig == nullptr || orig->values == nullptr) return nullptr;
  char i18n_name[64];
  kb_strlcpy(i18n_name, orig->name, sizeof i18n_name);
  kb_strlcat(i18n_name, "_I18N", sizeof i18n_name);
  vallist_t *values = nullptr;
  for (const vallist_t *v = orig->values; v != nullptr; v = v->next) {
    char *st = strtxt_from_plain(v->text);
    vallist_add(&values, st);
    // st is released right after being added, so the list must hold its own copy of the text.
    free(st);
  }
  // The new values are complete before this call because a cut name may equal the original's, and
  // then the call frees the values they were made from.
  attrlist_t *made = attrlist_set_values(list, i18n_name, values);
  // A name cut to 63 characters can be the original itself: keep it then.
  if (replace && made != orig) attrlist_delete(list, orig->name);
  // The name belongs to the attribute in the list, so the caller must not free it or use it after
  // that attribute is removed.
  return made->name;
}

char *attrlist_pop_value(attrlist_t *attr) {
  if (attr == nullptr || attr->values == nullptr) return nullptr;
  vallist_t *node = attr->values;
  // The node has to be unlinked first, because moving the text to the start of the block
  // overwrites its next pointer.
  attr->values = node->next;
  // The node's block holds the text; move the text to its start and hand it out.
  char *text = reinterpret_cast<char *>(node);
  // Source and destination lie in the same block and may overlap, which memcpy would not allow.
  // The caller releases the result with free.
  std::memmove(text, node->text, std::strlen(node->text) + 1);
  return text;
}

char **attrlist_values_array(int *count, attrlist_t *attr) {
  *count = 0;
  if (attr == nullptr || attr->values == nullptr) return nullptr;
  const int n = vallist_count(attr->values);
  *count = n;
  auto **arr = static_cast<char **>(malloc(sizeof(char *) * (static_cast<size_t>(n) + 1)));
  if (arr == nullptr) return nullptr;
  // Each pop takes the first value, so the array keeps the list order and attr ends up without
  // values. The caller owns every string as well as the array.
  for (int i = 0; i < n; ++i) arr[i] = attrlist_pop_value(attr);
  arr[n] = nullptr;
  return arr;
}

// Each name is followed by its values and a null, and one more null ends the call: "A", "1", "2",
// null, "B", null, null builds A with two values and B with none. The nulls must be passed as
// pointers, since a bare 0 would be read with the wrong type.
attrlist_t *attrlist_build(const char *name, ...) {
  attrlist_t *list = nullptr;
  va_list ap;
  va_start(ap, name);
  while (name != nullptr) {
    // Adding null first creates the attribute even when no value follows.
    attrlist_add_value(&list, name, nullptr);
    for (const char *v = va_arg(ap, const char *); v != nullptr; v = va_arg(ap, const char *))
      attrlist_add_value(&list, name, v);
    name = va_arg(ap, const char *);
  }
  va_end(ap);
  return list;
}

// ---- name=value sections ------------------------------------------------------------

void attrlist_parse_section(const char *piece, attrlist_t **list) {
  if (piece == nullptr) return;
  // Only the first equals sign separates, so "a=b=c" sets a to "b=c".
  const char *eq = std::strchr(piece, '=');
  if (eq == nullptr) {
    msg_print(204936, msg_code(17, SEV_WARNING, 0), MSG_STDERR, "ignoring bad section \"%s\"\n", ARG_TEXT,
              piece[0] != '\0' ? piece : "?");
    return;
  }
  const std::string name(piece, static_cast<size_t>(eq - piece));
  // Setting replaces, so a later section with the same name wins over an earlier one, and "a="
  // leaves a without values.
  attrlist_set(list, name.c_str(), eq + 1);
}

void attrlist_parse_sections(const char *text, attrlist_t **list) {
  if (text == nullptr) return;
  std::string_view s(text);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
    // Text behind the closing quote is ignored, and without a closing quote the rest of the text
    // is used. Blanks inside the quotes are kept.
    const size_t close = s.find('"');
    if (close != std::string_view::npos) s = s.substr(0, close);
  } else {
    while (s.size() > 1 && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  }
  if (s.empty()) return;
  std::string piece;
  for (;;) {
    const size_t comma = s.find(',');
    // When no comma is left, substr with npos takes the whole rest, so the last section is parsed
    // before the loop ends.
    piece.assign(s.substr(0, comma));
    attrlist_parse_section(piece.c_str(), list);
    if (comma == std::string_view::npos) break;
    // Empty pieces are not skipped: "A=1," leaves an empty rest, which goes through
    // attrlist_parse_section once more and gives its warning with "?".
    s.remove_prefix(comma + 1);
  }
}
