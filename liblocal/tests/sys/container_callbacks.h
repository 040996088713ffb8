// Callbacks and values shared by the list and hash table tests. Owned values
// are malloc'd ints and owned keys malloc'd strings; the free callbacks count
// what they free so tests can see who freed what.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace containertest {

inline std::atomic<int> g_values_freed{0};
inline std::atomic<int> g_keys_freed{0};

inline void free_value(void *v) {
  g_values_freed++;
  free(v);
}
inline void free_key(void *k) {
  g_keys_freed++;
  free(k);
}
inline void *copy_value(void *v) {
  auto *c = static_cast<int *>(malloc(sizeof(int)));
  *c = *static_cast<int *>(v);
  return c;
}
inline void *copy_null(void *) { return nullptr; }
// Entries without a key match nothing.
inline int compare(const void *entry_key, const void *key) {
  if (!entry_key) return 1;
  return strcmp(static_cast<const char *>(entry_key), static_cast<const char *>(key));
}

inline int *val(int n) {
  auto *p = static_cast<int *>(malloc(sizeof(int)));
  *p = n;
  return p;
}
inline int num(void *v) { return v ? *static_cast<int *>(v) : -1; }

}  // namespace containertest
