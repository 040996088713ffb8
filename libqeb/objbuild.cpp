// Variable-argument builders of objects and attribute lists, nested-path
// lookups and the path builder.
#include <cstdarg>
#include <string>
#include <unordered_map>

#include "kbtsd.h"
#include "qe_obj.h"

namespace {

// Collects attributes into a list under the add rule, keeping an index of
// the names (ASCII case folded) and the list's tail, so that building a wide
// list stays linear. The list must start empty.
class ListBuilder {
 public:
  explicit ListBuilder(qe_attrlist_t **list) : tail_(list) {}

  // A repeated name adds its value to the attribute already in the list, found through the folded
  // index, so "Host" and "host" share one attribute created under the first spelling. A new name
  // gets a node at the tail. A null name, an invalid type or a failed create returns 0 with the
  // list as it was.
  int add(const char *name, qe_type_t type, const void *data, int length) {
    if (!name) return 0;
    auto found = names_.find(fold(name));
    if (found != names_.end()) return qe_attr_add_value(found->second, type, data, length);
    if (!qe_type_valid(type)) return 0;
    qe_attr_t *attr = nullptr;
    if (!qe_attr_create(&attr, name, type, data, length)) return 0;
    auto *node = static_cast<qe_list_t *>(xcalloc(1, sizeof(qe_list_t)));
    node->item = attr;
    *tail_ = node;
    // The tail moves to the new node's own next link, so the following add needs no walk from the
    // head.
    tail_ = &node->next;
    names_.emplace(fold(name), attr);
    return 1;
  }

 private:
  static std::string fold(const char *name) {
    std::string s(name);
    for (char &c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return s;
  }

  qe_list_t **tail_;
  std::unordered_map<std::string, qe_attr_t *> names_;
};

// Reads the groups of the builders; every_group_once runs the add rule with
// NULL data for a group without values (qe_attrlist_build).
int read_groups(ListBuilder &builder, va_list ap, bool every_group_once) {
  // Groups run name, type, values, NULL, and a NULL name ends them all: "a", type, p1, p2, NULL,
  // NULL adds two values to "a". A null data pointer therefore cannot be passed as a value.
  while (const char *name = va_arg(ap, const char *)) {
    const qe_type_t type = va_arg(ap, int);
    bool first = true;
    for (;;) {
      const void *data = va_arg(ap, const void *);
      if (!data) {
        if (first && every_group_once && !builder.add(name, type, nullptr, 0)) return 0;
        break;
      }
      // Only opaque data has an int length after its pointer; reading one for another type would
      // put all later arguments out of step.
      const int length = type == QE_TYPE_OPAQUE ? va_arg(ap, int) : 0;
      if (!builder.add(name, type, data, length)) return 0;
      first = false;
    }
  }
  return 1;
}

// Each name is searched in the list held by the first value of the previous match; further values
// are not tried. A match that is not a list leaves a null list for the next name.
qe_attr_t *lookup(const qe_attrlist_t *list, va_list ap) {
  qe_attr_t *found = nullptr;
  bool any = false;
  while (const char *name = va_arg(ap, const char *)) {
    any = true;
    if (!qe_attrlist_find(list, &found, name)) return nullptr;
    qe_attrlist_t *next = nullptr;
    if (found->type == QE_TYPE_LIST && found->values && found->values->item)
      next = static_cast<qe_val_t *>(found->values->item)->v.list;
    list = next;
  }
  return any ? found : nullptr;
}

}  // namespace

int qe_obj_build(const char *file, int line, qe_obj_t **out, ...) {
  if (!out) return 0;
  *out = nullptr;
  qe_obj_t *obj = nullptr;
  if (!qe_obj_new(file, line, &obj)) return 0;
  // The builder writes straight into obj->attrs, so freeing obj after a failed group also releases
  // what was built so far.
  ListBuilder builder(&obj->attrs);
  va_list ap;
  va_start(ap, out);
  const int ok = read_groups(builder, ap, false);
  va_end(ap);
  if (!ok) {
    qe_obj_free(obj);
    return 0;
  }
  *out = obj;
  return 1;
}

int qe_attrlist_build(qe_attrlist_t **out, ...) {
  if (!out) return 0;
  *out = nullptr;
  qe_attrlist_t *list = nullptr;
  ListBuilder builder(&list);
  va_list ap;
  va_start(ap, out);
  const int ok = read_groups(builder, ap, true);
  va_end(ap);
  if (!ok) {
    qe_attrlist_free(list);
    return 0;
  }
  *out = list;
  return 1;
}

qe_attr_t *qe_attrlist_lookup_path_v(const qe_attrlist_t *list, va_list names) { return lookup(list, names); }

qe_attr_t *qe_attrlist_lookup_path(const qe_attrlist_t *list, ...) {
  va_list ap;
  va_start(ap, list);
  qe_attr_t *a = lookup(list, ap);
  va_end(ap);
  return a;
}

qe_attr_t *qe_obj_lookup_path_v(const qe_obj_t *obj, va_list names) {
  return obj ? lookup(obj->attrs, names) : nullptr;
}

qe_attr_t *qe_obj_lookup_path(const qe_obj_t *obj, ...) {
  if (!obj) return nullptr;
  va_list ap;
  va_start(ap, obj);
  qe_attr_t *a = lookup(obj->attrs, ap);
  va_end(ap);
  return a;
}

qe_attr_t *qe_attr_lookup_path(const qe_attr_t *attr, ...) {
  if (!attr || attr->type != QE_TYPE_LIST || !attr->values || !attr->values->item) return nullptr;
  va_list ap;
  va_start(ap, attr);
  qe_attr_t *a = lookup(static_cast<qe_val_t *>(attr->values->item)->v.list, ap);
  va_end(ap);
  return a;
}

// Builds from the outside in: names "a", "b" with an int 5 give a list attribute "a" holding "b",
// and "b" holds the 5. Until the end each level is a list attribute. Without names the result is
// null.
qe_attr_t *qe_attr_build_path_v(qe_type_t type, int length, const void *data, va_list names) {
  qe_attr_t *outer = nullptr;
  qe_attr_t *last = nullptr;
  while (const char *name = va_arg(names, const char *)) {
    qe_attr_t *attr = qe_attr_new_list(name, qe_vallist_new());
    if (!attr) {
      qe_attr_free(outer);
      return nullptr;
    }
    if (!outer) {
      outer = attr;
    } else if (!qe_attr_append_sub(last, attr)) {
      qe_attr_free(attr);
      qe_attr_free(outer);
      return nullptr;
    }
    // Later steps edit the attribute through last after its parent took it over, so
    // qe_attr_append_sub must store this very attribute, not a copy.
    last = attr;
  }
  if (!last) return nullptr;
  // The innermost attribute was made as a list like the others; its empty list value gives way to
  // the real value, and its type is corrected below.
  qe_vallist_free(last->values);
  last->values = nullptr;
  qe_val_t *v = qe_val_new(type, data, length);
  if (!v || !qe_vallist_append(&last->values, v)) {
    qe_val_free(v);
    qe_attr_free(outer);
    return nullptr;
  }
  last->type = type;
  return outer;
}

qe_attr_t *qe_attr_build_path(qe_type_t type, int length, const void *data, ...) {
  va_list ap;
  va_start(ap, data);
  qe_attr_t *a = qe_attr_build_path_v(type, length, data, ap);
  va_end(ap);
  return a;
}
