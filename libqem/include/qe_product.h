// The library's release text, product information objects and the generic
// request "generic/get_sys_options" over a connection that the caller
// supplies.
//
// The connection belongs to the console's transport: this library only calls
// the entries of its operation table. Entry 6 carries a named request with a
// request object and returns 1 when the request was carried out, filling the
// reply list (which the library reads and frees) or leaving an error object.
// Entries 0 to 5 are passed through unchanged; entries 3 and 4 are called on
// a handle object whose first field is the table pointer. The calls that can
// fail return a console error object (qe_error.h), NULL on success.
#pragma once

#include <cstdint>

#include "qe_obj.h"

typedef void *qe_word_t;  // a pointer-sized argument passed through unchanged

struct qe_conn_t;
struct qe_handle_t;

struct qe_conn_ops {
  qe_word_t (*entry0)(qe_conn_t *conn, qe_word_t a, qe_word_t b, qe_word_t c, qe_word_t d, qe_word_t e);
  qe_word_t (*entry1)(qe_conn_t *conn, qe_word_t a, int32_t n);
  qe_word_t (*entry2)(qe_conn_t *conn, qe_word_t a);
  void (*entry3)(qe_handle_t *handle);
  qe_word_t (*entry4)(qe_handle_t *handle, int32_t n, qe_word_t a, qe_word_t b);
  qe_word_t (*entry5)(qe_conn_t *conn, qe_word_t a, qe_word_t b, qe_word_t c, qe_word_t d);
  int (*request)(qe_conn_t *conn, qe_word_t pass, const char *name, qe_obj_t *request, qe_objlist_t **reply,
                 qe_obj_t **err);
};

// A connection: its first field is the table; the transport keeps the rest.
struct qe_conn_t {
  const qe_conn_ops *ops;
};
struct qe_handle_t {
  const qe_conn_ops *ops;
};

// Keeps the release identification text in the program.
void qe_keep_release_string(void);
// The release identification text itself.
const char *qe_release_string(void);

qe_obj_t *qe_product_info_new(const char *name, const char *version, const char *description, qe_objlist_t **list);
// Option names ended by NULL; on success *out holds a copy of the first reply
// object.
qe_obj_t *qe_get_sys_options(qe_conn_t *conn, qe_word_t pass, qe_obj_t **out, ...);

int qe_conn_request(qe_conn_t *conn, qe_word_t pass, const char *name, qe_obj_t *request, qe_objlist_t **reply,
                    qe_obj_t **err);
// Pass-throughs of entries 0 to 5; a missing connection, table or entry gives
// 0 (entry 3: nothing is done).
qe_word_t qe_conn_entry0(qe_conn_t *conn, qe_word_t a, qe_word_t b, qe_word_t c, qe_word_t d, qe_word_t e);
qe_word_t qe_conn_entry1(qe_conn_t *conn, qe_word_t a, int32_t n);
qe_word_t qe_conn_entry2(qe_conn_t *conn, qe_word_t a);
void qe_handle_entry3(qe_handle_t *handle);
qe_word_t qe_handle_entry4(qe_handle_t *handle, int32_t n, qe_word_t a, qe_word_t b);
qe_word_t qe_conn_entry5(qe_conn_t *conn, qe_word_t a, qe_word_t b, qe_word_t c, qe_word_t d);
