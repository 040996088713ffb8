// Release text, product information objects and the generic request
// "generic/get_sys_options" over the caller's connection.
#include <cstdarg>

#include "qe_error.h"
#include "qe_product.h"

namespace {

// Found by identification tools in the program file.
constexpr char kReleaseString[] = "@(#)Quelt Release:  Quelt 8.2";

constexpr const char kOwnFile[] = "libqem/qe_product";

// The line recorded is this one, whichever caller asked for the error.
qe_obj_t *out_of_memory() { return qe_error_new(kOwnFile, __LINE__, QE_SEV_FATAL, QE_REASON_NOMEM); }

// Sends the request and turns its outcome into the reply list or an error.
qe_obj_t *send_request(qe_conn_t *conn, qe_word_t pass, qe_obj_t *request, qe_obj_t **out) {
  // Both start as NULL because qe_conn_request can return 0 without writing to either.
  qe_objlist_t *reply = nullptr;
  qe_obj_t *err = nullptr;
  const int rc = qe_conn_request(conn, pass, "generic/get_sys_options", request, &reply, &err);
  // An error object wins even when the return code is 1; only code 1 without an error leads to
  // reading the reply.
  if (rc == 1 && !err) {
    qe_obj_t *first = nullptr;
    // An empty reply, a NULL first object and a failed copy all end in the same out-of-memory
    // error.
    if (!qe_objlist_first(reply, &first) || !first || !qe_obj_copy(out, first)) err = out_of_memory();
  } else if (!err) {
    // Not carried out, yet no error object: say so rather than succeed.
    err = qe_error_new(kOwnFile, __LINE__, QE_SEV_FATAL, QE_REASON_CONNECT);
  }
  // Runs on success and on failure alike; the caller keeps a copy, so the reply can go.
  if (reply) qe_objlist_free(reply);
  return err;
}

}  // namespace

void qe_keep_release_string(void) {
  // The volatile pointer makes the compiler carry out this store, which keeps the text referenced.
  const char *volatile keep = kReleaseString;
  (void)keep;
}

const char *qe_release_string(void) { return kReleaseString; }

qe_obj_t *qe_product_info_new(const char *name, const char *version, const char *description, qe_objlist_t **list) {
  qe_obj_t *obj = nullptr;
  // A NULL list stops the chain before anything is built. In the arguments each attribute is a
  // name, a type and a value closed by a nullptr, and the second nullptr at the end closes the
  // attributes.
  if (list &&
      qe_obj_build(kOwnFile, __LINE__, &obj, "object_type", QE_TYPE_STRING, "product_info", nullptr, "name",
                   QE_TYPE_STRING, name, nullptr, "version", QE_TYPE_STRING, version, nullptr, "description",
                   QE_TYPE_STRING, description, nullptr, "host_create_ver", QE_TYPE_STRING, "2", nullptr, nullptr) &&
      qe_objlist_append(list, obj))
    return nullptr;
  // Reached only when a step failed, so the object did not pass to the list and is released here.
  qe_obj_free(obj);
  return qe_error_create(QE_SEV_FATAL, QE_REASON_INTERNAL, 1,
                         "176486:The Quelt server could not obtain the required memory for the requested operation. "
                         "The zord log provides details.");
}

qe_obj_t *qe_get_sys_options(qe_conn_t *conn, qe_word_t pass, qe_obj_t **out, ...) {
  if (!out) return qe_error_create(QE_SEV_FATAL, QE_REASON_INVALID_ARG, 1, "18898:Invalid argument");
  *out = nullptr;
  qe_obj_t *request = nullptr;
  if (!qe_obj_new(kOwnFile, __LINE__, &request)) return out_of_memory();
  qe_obj_t *err = nullptr;
  va_list ap;
  va_start(ap, out);
  // The names must end with a NULL pointer; with none given, the request goes out without a name
  // value.
  for (const char *name = va_arg(ap, const char *); name; name = va_arg(ap, const char *)) {
    if (!qe_obj_add_value(request, "name", QE_TYPE_STRING, name, 0)) {
      err = out_of_memory();
      // Leaves the loop rather than the function, so that va_end and the release of the request
      // still run.
      break;
    }
  }
  va_end(ap);
  // A request with only part of its names is not sent.
  if (!err) err = send_request(conn, pass, request, out);
  // The request is only lent to the connection's entry and is freed here whatever the outcome.
  qe_obj_free(request);
  return err;
}

int qe_conn_request(qe_conn_t *conn, qe_word_t pass, const char *name, qe_obj_t *request, qe_objlist_t **reply,
                    qe_obj_t **err) {
  // Returns 0 with reply and err untouched, which send_request reports as a connect error.
  if (!conn || !conn->ops || !conn->ops->request) return 0;
  return conn->ops->request(conn, pass, name, request, reply, err);
}

qe_word_t qe_conn_entry0(qe_conn_t *conn, qe_word_t a, qe_word_t b, qe_word_t c, qe_word_t d, qe_word_t e) {
  // NULL can mean a missing entry or be the entry's own answer; the caller cannot tell these
  // apart.
  return conn && conn->ops && conn->ops->entry0 ? conn->ops->entry0(conn, a, b, c, d, e) : nullptr;
}

qe_word_t qe_conn_entry1(qe_conn_t *conn, qe_word_t a, int32_t n) {
  return conn && conn->ops && conn->ops->entry1 ? conn->ops->entry1(conn, a, n) : nullptr;
}

qe_word_t qe_conn_entry2(qe_conn_t *conn, qe_word_t a) {
  return conn && conn->ops && conn->ops->entry2 ? conn->ops->entry2(conn, a) : nullptr;
}

void qe_handle_entry3(qe_handle_t *handle) {
  // Checked from left to right, so the table is not read through a NULL handle.
  if (handle && handle->ops && handle->ops->entry3) handle->ops->entry3(handle);
}

qe_word_t qe_handle_entry4(qe_handle_t *handle, int32_t n, qe_word_t a, qe_word_t b) {
  // The handle itself goes along as the first argument, ahead of the caller's words.
  return handle && handle->ops && handle->ops->entry4 ? handle->ops->entry4(handle, n, a, b) : nullptr;
}

qe_word_t qe_conn_entry5(qe_conn_t *conn, qe_word_t a, qe_word_t b, qe_word_t c, qe_word_t d) {
  return conn && conn->ops && conn->ops->entry5 ? conn->ops->entry5(conn, a, b, c, d) : nullptr;
}
