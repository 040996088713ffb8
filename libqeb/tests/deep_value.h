// The deep-value builder of the nesting tests of the console object
// libraries: values, OIL writer and XDR filters all walk the same shape.
#pragma once

#include "qeb.h"

namespace qebtest {

// A list value nested `depth` lists deep: each list holds the list attribute
// "l" of the next, the innermost the int "n" = leaf.
inline qe_val_t *deep_value(int depth, int leaf = 1) {
  qe_attrlist_t *list = nullptr;
  qe_attrlist_append(&list, qe_attr_new_int("n", leaf));
  for (int i = 1; i < depth; i++) {
    qe_attrlist_t *outer = nullptr;
    qe_attrlist_append(&outer, qe_attr_new_list("l", list));
    list = outer;
  }
  return qe_val_new_list(list);
}

}  // namespace qebtest
