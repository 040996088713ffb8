// Live-object usage table: records console objects while Debug is at least
// qe_usage_level, reports objects freed that it does not hold and dumps what
// is left.
#include <strings.h>

#include <cstring>
#include <mutex>

#include "kbprint.h"
#include "kbsortedtable.h"
#include "qe_obj.h"
#include "qe_usage.h"

// Objects enter an address-ordered table when recorded and leave it when forgotten, and both steps
// compare Debug with this level at that moment. An object made below the level and freed at or
// above it is therefore reported as unknown. The first recording creates the table and a dump
// discards it, both under one lock. The level is read before that lock is taken, so it is atomic.
std::atomic<int> qe_usage_level{9};

namespace {

// Guards the table pointer: recording, forgetting and the dump (which frees
// the table) never race. Recursive, because a dump callback may free objects.
std::recursive_mutex table_guard;
// Null until the first recording and again after each dump.
KBSortedTable *qe_usage_table = nullptr;

int compare_addresses(const void *key, const void *entry_key) {
  const auto a = reinterpret_cast<uintptr_t>(key), b = reinterpret_cast<uintptr_t>(entry_key);
  return a < b ? -1 : (a > b ? 1 : 0);
}

void print_attr_lines(const qe_obj_t *obj) {
  qe_iter_t it{};
  qe_attr_t *a = nullptr;
  while (qe_obj_next_attr(obj, &a, &it)) {
    const char *name = a->name ? a->name : "";
    // An attribute without a first value prints as its name and a semicolon.
    if (!a->values || !a->values->item) {
      dprintf_levels[0]("%s;", name);
      continue;
    }
    const char *text = "";
    if (a->type == QE_TYPE_STRING) {
      const char *s = static_cast<const qe_val_t *>(a->values->item)->v.s;
      // The name decides on masking before the text is looked at, so even a null secret prints as
      // the mask.
      text = qe_attr_name_is_secret(name) ? QE_SECRET_MASK : (s ? s : "");
    }
    dprintf_levels[0]("%s = %s", name, text);
  }
}

const char *object_type(const qe_obj_t *obj) {
  char *type = nullptr;
  qe_attrlist_get_value(obj->attrs, "object_type", QE_TYPE_STRING, &type);
  return type ? type : "unknown";
}

void report_unknown(const qe_obj_t *obj) {
  // A negative Debug silences the report.
  if (Debug.load(std::memory_order_relaxed) < 0) return;
  char *file = nullptr;
  int32_t line = 0;
  qe_attrlist_get_value(obj->meta, "filename", QE_TYPE_STRING, &file);
  qe_attrlist_get_value(obj->meta, "line", QE_TYPE_INT, &line);
  dprintf_levels[0]("Couldn't REMOVE OBJECT TYPE %s FROM USAGE LIST created in file %s line %d\n", object_type(obj),
                    file ? file : "unknown", line);
  print_attr_lines(obj);
}

struct DumpCall {
  void (*fn)(qe_obj_t *, void *);
};

void dump_one(void *value, void *user) {
  auto *obj = static_cast<qe_obj_t *>(value);
  auto *call = static_cast<DumpCall *>(user);
  if (call->fn) {
    // The user argument points at a local 1, valid only during the call. The callback may free
    // obj, so obj is not used afterwards.
    int one = 1;
    call->fn(obj, &one);
    return;
  }
  const char *file = nullptr;
  int line = 0;
  qe_obj_usage_where(obj, &file, &line);
  dprintf_levels[0]("LEAKED OBJECT TYPE %s created in file %s line %d\n", object_type(obj), file ? file : "unknown",
                    line);
}

}  // namespace

void qe_set_usage_level(int level) { qe_usage_level.store(level, std::memory_order_relaxed); }

bool qe_usage_recording(void) {
  return Debug.load(std::memory_order_relaxed) >= qe_usage_level.load(std::memory_order_relaxed);
}

void qe_usage_record(qe_obj_t *obj, const char *file, int line) {
  if (!obj || !qe_usage_recording()) return;
  std::lock_guard<std::recursive_mutex> lock(table_guard);
  // Created without free functions and as non-owning, so discarding the table leaves the objects
  // alive.
  if (!qe_usage_table) qe_usage_table = kb_sorted_create(nullptr, nullptr, compare_addresses, nullptr, 0);
  // A failed insertion only means the object is reported when it is freed.
  if (qe_usage_table) kb_sorted_insert_note(qe_usage_table, obj, obj, file, line);
}

void qe_usage_forget(qe_obj_t *obj) {
  if (!obj || !qe_usage_recording()) return;
  std::lock_guard<std::recursive_mutex> lock(table_guard);
  void *value = nullptr;
  if (qe_usage_table && kb_sorted_remove(qe_usage_table, obj, &value) == 0) return;
  report_unknown(obj);
}

int qe_obj_usage_where(const qe_obj_t *obj, const char **file, int *line) {
  // Cleared first, so every return of 0 leaves null and 0 behind.
  if (file) *file = nullptr;
  if (line) *line = 0;
  if (!obj) return 0;
  std::lock_guard<std::recursive_mutex> lock(table_guard);
  if (!qe_usage_table) return 0;
  const char *note = nullptr;
  int64_t number = 0;
  if (kb_sorted_note_find(qe_usage_table, obj, &note, &number) != 0) return 0;
  if (file) *file = note;
  if (line) *line = static_cast<int>(number);
  return 1;
}

void qe_obj_usage_dump(void (*fn)(qe_obj_t *obj, void *user)) {
  if (!qe_usage_recording()) return;
  std::lock_guard<std::recursive_mutex> lock(table_guard);
  // Counted before the walk, because callbacks that free objects take entries out.
  const int count = qe_usage_table ? static_cast<int>(kb_sorted_count(qe_usage_table)) : 0;
  if (Debug.load(std::memory_order_relaxed) >= 0)
    dprintf_levels[0]("DUMPING OBJECT USAGE TABLE %d OBJECTS LEAKED **********************\n", count);
  if (!qe_usage_table) return;
  DumpCall call{fn};
  kb_sorted_walk(qe_usage_table, dump_one, &call);
  // Objects still alive are no longer known after this, and freeing one while recording is on
  // reports it.
  kb_sorted_free(qe_usage_table);
  qe_usage_table = nullptr;
}
