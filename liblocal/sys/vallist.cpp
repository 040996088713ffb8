// Value lists.
#include "kbvallist.h"

#include <cstdlib>
#include <cstring>

#include "kbtsd.h"

vallist_t *vallist_new(const char *text) {
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  auto *node = static_cast<vallist_t *>(xmalloc(sizeof(vallist_t) + n + 1));
  node->next = nullptr;
  if (n > 0) std::memcpy(node->text, text, n);
  node->text[n] = '\0';
  return node;
}

void vallist_add(vallist_t **list, const char *text) {
  if (list == nullptr) return;
  while (*list != nullptr) list = &(*list)->next;
  *list = vallist_new(text);
}

const char *vallist_get(const vallist_t *list, int position) {
  if (position < 1) return nullptr;
  for (; list != nullptr; list = list->next)
    if (--position == 0) return list->text;
  return nullptr;
}

int vallist_count(const vallist_t *list) {
  int n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

void vallist_free(vallist_t *list) {
  while (list != nullptr) {
    vallist_t *next = list->next;
    std::free(list);
    list = next;
  }
}
