// Live-object usage table: while Debug is at least qe_usage_level (9 unless
// set), every console object made is recorded with its creator's source file
// and line, and taken out again when freed; freeing an object the table does
// not hold prints a report, and qe_obj_usage_dump lists what is left.
//
// The table is a KBSortedTable keyed by object address; the file and line live
// in the object's table entry, never in the object itself, so recorded
// objects write and encode exactly as unrecorded ones. The table pointer is
// guarded by a process-wide mutex, the table by its own KBMutex.
#pragma once

#include <atomic>
#include <cstdint>

struct qe_obj_t;

extern std::atomic<int> qe_usage_level;

void qe_set_usage_level(int level);
// True while recording is on (Debug >= qe_usage_level).
bool qe_usage_recording(void);

// Record and forget steps of qe_obj_new and qe_obj_free.
void qe_usage_record(qe_obj_t *obj, const char *file, int line);
void qe_usage_forget(qe_obj_t *obj);

// Where a recorded object was made: 1 with its file (borrowed; may be NULL)
// and line, 0 when the object is not in the table.
int qe_obj_usage_where(const qe_obj_t *obj, const char **file, int *line);

// When recording is on: prints the dump line, calls fn(object, pointer to an
// int holding 1) for every object still in the table (fn NULL prints one
// line per object with its type, file and line), then frees the table.
void qe_obj_usage_dump(void (*fn)(qe_obj_t *obj, void *user));
