// Value lists: singly linked lists of text values.
#pragma once

// One node; the list is a pointer to its first node, NULL when empty. The
// text is stored inline after `next` (one allocation per node).
struct vallist_t {
  vallist_t *next;
  char text[];
};

vallist_t *vallist_new(const char *text);          // NULL text gives the empty text
void vallist_add(vallist_t **list, const char *text);  // appends at the end
const char *vallist_get(const vallist_t *list, int position);  // 1-based; NULL when absent
int vallist_count(const vallist_t *list);
void vallist_free(vallist_t *list);
