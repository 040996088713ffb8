// Console error objects: making errors, their fields, message records, trace
// records and the chain of earlier errors.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbprint.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "msgrender.h"
#include "qe_error.h"
#include "structext.h"

namespace {

// Builds and reads errors, which are objects of type "qeerror" whose attributes hold severity,
// reason, message, trace and older errors. Text is split by parse_catalog_text into a structext,
// which the message functions turn into a "msg" attribute holding a nested list. Until a trace
// exists the error's own list is its only record; the first push moves message and location into a
// trace record, and newer records go in front. Field setters write both the top level and the
// newest record, while the getters read the top level. Chaining keeps the caller's object, fills
// it with the newer error and hangs the older one under "next".
constexpr const char kOwnFile[] = "libqeb/qe_error";

// The text is an id, a colon and a format: "18893:File not found" gives id 18893 and the format
// "File not found".
struct ReasonRow {
  int reason;
  const char *text;
};

// Searched from top to bottom, so each reason should appear once. Every text needs its colon,
// since qe_error_new parses without the error rule and would get no message from a text lacking
// one.
const ReasonRow kReasons[] = {
    {23, "18888:Internal error"},
    {24,
     "176486:The Quelt server could not obtain the required memory for the requested operation. The zord log "
     "provides details."},
    {25, "18889:Cannot create thread"},
    {26, "18890:Mutex not created"},
    {27, "18891:Unable to lock mutex"},
    {28, "18892:Environmental error"},
    {29, "18893:File not found"},
    {30, "18894:Directory not found"},
    {31, "18895:User error"},
    {32, "18896:End of file"},
    {33, "18897:I/O error"},
    {34, "18898:Invalid argument"},
    {35, "366:Invalid handle"},
    {37, "18900:Unable to get message data"},
    {38, "18901:Unable to get message type"},
    {39, "18902:Unable to get message ID"},
    {40, "18903:Unknown message type"},
    {41, "18904:Required attribute missing"},
    {42, "18905:Attribute has wrong type"},
    {44, "17024:Unable to connect to server"},
    {45, "18907:Shutdown in progress"},
    {46, "18908:Unable to connect to database"},
    {47, "18909:ODBC Error"},
    {48, "18910:ODBC Integrity Constraint Violation"},
    {49, "308:Operation not supported"},
    {10009, "18924:No database has been started"},
    {10010, "18925:No such object type"},
    {10011, "18926:Duplicate object type name"},
    {10012, "18927:Referenced object does not exist"},
    {10013, "18928:Database contains recoverable error(s)"},
    {10014, "18929:Invalid object"},
    {10015, "18930:Invalid object reference"},
    {10016, "18931:Internal cache in invalid state"},
    {10017, "18932:Not a valid ZOR database"},
    {10018, "18933:Invalid configuration"},
    {10020, "18935:No such configuration parameter"},
    {10021, "18936:Access denied"},
    {10022, "18911:no value specified for attribute"},
    {10023, "18912:wrong value type for attribute"},
    {10024, "18913:value is invalid for attribute"},
    {10025, "18914:only one value allowed for attribute"},
    {10026, "18915:value size exceeded for attribute"},
    {10027, "18916:value out of range for attribute"},
    {10028, "18917:attribute is constant"},
    {10030, "18919:attribute is required"},
    {10031, "18920:attribute not specified in otd"},
    {10032, "18921:duplicate attribute specified in object"},
    {10033, "18922:invalid attributes combination"},
    {10034, "18923:type reserved by otd handler"},
    {10041, "18941:Referenced host object does not exist"},
    {10045, "18945:Binding does not exist"},
    {10049, "18947:Cannot register server"},
};

bool has_attrs(const qe_attrlist_t *list) {
  qe_iter_t it{};
  qe_attr_t *a = nullptr;
  return qe_attrlist_next(list, &a, &it) != 0;
}

bool is_qeerror(const qe_obj_t *err) {
  const char *type = qe_obj_get_string(err, "object_type");
  return type && std::strcmp(type, "qeerror") == 0;
}

// Gives 0 for null, for an object that is not an error and for a missing field alike.
int get_top_int(qe_obj_t *err, const char *name) {
  int32_t value = 0;
  if (!err || !is_qeerror(err)) return 0;
  qe_obj_get_value(err, name, QE_TYPE_INT, &value);
  return value;
}

// The list of a list attribute's first value, as a slot that may be written.
qe_attrlist_t **first_list_slot(qe_attr_t *attr) {
  qe_val_t *v = nullptr;
  // The value is tested as well because qe_attr_first_value can succeed with a null one. The
  // address returned lies inside that value and lasts only as long as it does.
  if (!attr || attr->type != QE_TYPE_LIST || !qe_attr_first_value(attr, &v) || !v) return nullptr;
  return &v->v.list;
}

// The newest record: the first value of "trace", or the error's own list
// while it has no trace.
qe_attrlist_t **record_slot(qe_obj_t *err) {
  if (!err) return nullptr;
  qe_attr_t *trace = qe_error_trace(err);
  // Returns the address of the list pointer, not the list, because adding to an empty list has to
  // change the head.
  if (!trace) return &err->attrs;
  return first_list_slot(trace);
}

qe_attr_t *find(const qe_attrlist_t *list, const char *name) {
  qe_attr_t *a = nullptr;
  qe_attrlist_find(list, &a, name);
  return a;
}

// Removes and frees the first top-level attribute of that name.
void remove_top(qe_obj_t *err, const char *name) {
  if (qe_attr_t *a = find(err->attrs, name)) qe_attrlist_remove(&err->attrs, a);
}

// A message split from a catalogue text; `error_rule` picks the error
// builders' reading of the part before the colon. NULL when the text gives
// no message (or the message cannot be made).
structext *parse_catalog_text(const char *text, bool error_rule, va_list *pairs) {
  // An XML message is handed over whole; neither the argument pairs nor the error rule play a
  // part.
  if (is_xml_msg(text)) return structext_from_xml(text);
  std::string copy(text);
  const size_t colon = copy.find(':');
  int id;
  std::string format;
  if (colon == std::string::npos) {
    // Under the error rule a text without a colon becomes the whole format, with id -1.
    if (!error_rule) return nullptr;
    id = -1;
    format = copy;
  } else {
    const std::string head = copy.substr(0, colon);
    const int n = std::atoi(head.c_str());
    // "366:Invalid handle" gives id 366 under either rule, and "0:text" gives id 0 with "text".
    // For "open: failed" the head is no number: the error rule keeps the whole text under id 0,
    // the other rule drops "open".
    if (n != 0 || head == "0" || !error_rule) {
      id = n;
      format = copy.substr(colon + 1);
    } else {
      id = 0;
      format = copy;
    }
  }
  if (!pairs) return structext_create(id, format.c_str(), 0, nullptr, nullptr);
  va_list ap;
  // Reading from a copy leaves the caller's argument list where it was.
  va_copy(ap, *pairs);
  structext *st = structext_vcreate(id, format.c_str(), ap);
  va_end(ap);
  return st;
}

int set_in_record(qe_obj_t *err, const char *name, int value) {
  qe_attrlist_t **rec = record_slot(err);
  // A trace without a usable first record is not a failure, as the top level already has the
  // value.
  if (!rec) return 1;
  return qe_attrlist_set_int(rec, name, value);
}

int set_field(qe_obj_t *err, const char *name, int value) {
  if (!err || !qe_obj_set_int(err, name, value)) return 0;
  // Without a trace this second write goes to the same list as the first.
  return set_in_record(err, name, value);
}

// A new record of a trace: a list value holding an attribute list of one
// empty node, prepended to the trace's values.
qe_attrlist_t **prepend_record(qe_attr_t *trace) {
  qe_val_t *v = qe_val_new_list(qe_vallist_build(nullptr));
  if (!qe_vallist_prepend(&trace->values, v)) {
    qe_val_free(v);
    return nullptr;
  }
  // The trace now owns the value, so callers fill the record in place through this address.
  return &v->v.list;
}

// Turns the error's own list into the oldest trace record.
int start_trace(qe_obj_t *err) {
  // Starts from {severity, reason, msg, line} and ends with {severity, reason, trace}, the trace
  // holding one record with all four fields.
  qe_attr_t *trace = qe_attr_alloc();
  trace->name = xstrdup("trace");
  trace->type = QE_TYPE_LIST;
  if (!qe_attrlist_append(&err->attrs, trace)) {
    qe_attr_free(trace);
    return 0;
  }
  qe_attrlist_t **first = prepend_record(trace);
  if (!first) return 0;
  // Severity and reason are copied, not moved, because the getters read them from the top level.
  for (const char *name : {"severity", "reason"})
    if (!qe_attrlist_copy_attr(first, err->attrs, name)) return 0;
  // Fields the error lacks are passed over, since moving a missing attribute succeeds.
  for (const char *name : {"msg", "filename", "filevers", "line", "function"})
    if (!qe_attrlist_move_attr(first, &err->attrs, name)) return 0;
  return 1;
}

int set_string_if(qe_attrlist_t **rec, const char *name, const char *text) {
  return !text || qe_attrlist_set_string(rec, name, text);
}

}  // namespace

// ---- making errors ------------------------------------------------------------

qe_obj_t *qe_error_new(const char *file, int line, int severity, int reason) {
  qe_obj_t *err = nullptr;
  if (!qe_obj_new(kOwnFile, __LINE__, &err)) return nullptr;
  // The type name must be in place before the message is looked up, because the lookup refuses
  // objects that are not a "qeerror".
  if (!qe_obj_set_string(err, "object_type", "qeerror") || !qe_error_set_severity(err, severity) ||
      !qe_error_set_reason(err, reason)) {
    qe_obj_free(err);
    return nullptr;
  }
  // Runs before the reason's message is added, so it stores the location without logging that
  // text.
  qe_error_note_location(file, line, err);
  const char *text = qe_error_reason_text(reason);
  // A reason missing from the table still gives a usable error, only without a message.
  if (!text || !*text) return err;
  structext *st = parse_catalog_text(text, false, nullptr);
  if (!st) return err;
  remove_top(err, "msg");
  qe_attr_t *msg = qe_error_msg_from_structext(1, st);
  structext_clear(st);
  if (!msg || !qe_attrlist_append(&err->attrs, msg)) {
    // msg may be null here, which qe_attr_free accepts.
    qe_attr_free(msg);
    qe_obj_free(err);
    return nullptr;
  }
  return err;
}

int qe_error_vadd(qe_obj_t **err, int severity, int reason, int errnum, int level, const char *text, va_list pairs) {
  if (!text || !*text) return 0;
  va_list ap;
  // The copy is a real local va_list whose address can be passed on. Where va_list is an array
  // type, the parameter has decayed to a pointer and its address would have the wrong type.
  va_copy(ap, pairs);
  structext *st = parse_catalog_text(text, true, &ap);
  va_end(ap);
  if (!st) return 0;
  const int rc = qe_error_add_structext(err, severity, reason, errnum, level, st);
  structext_clear(st);
  return rc;
}

// Starting from null means the new error is stored directly, with no chaining. Null comes back
// when the text is empty or a step fails.
qe_obj_t *qe_error_create(int severity, int reason, int level, const char *text, ...) {
  qe_obj_t *err = nullptr;
  va_list ap;
  va_start(ap, text);
  qe_error_vadd(&err, severity, reason, 0, level, text, ap);
  va_end(ap);
  return err;
}

qe_obj_t *qe_error_create_errnum(int severity, int reason, int errnum, int level, const char *text, ...) {
  qe_obj_t *err = nullptr;
  va_list ap;
  va_start(ap, text);
  qe_error_vadd(&err, severity, reason, errnum, level, text, ap);
  va_end(ap);
  return err;
}

qe_obj_t *qe_error_add(qe_obj_t **err, int severity, int reason, int level, const char *text, ...) {
  if (!err) return nullptr;
  va_list ap;
  va_start(ap, text);
  qe_error_vadd(err, severity, reason, 0, level, text, ap);
  va_end(ap);
  // This is the current error whether or not the addition worked, so it does not show a failure
  // when an error was already held.
  return *err;
}

int qe_error_add_structext(qe_obj_t **err, int severity, int reason, int errnum, int level, structext *msg) {
  if (!err) return 0;
  qe_obj_t *e = qe_error_new(nullptr, 0, severity, reason);
  if (!e) return 0;
  if (!qe_error_set_errnum(e, errnum)) {
    qe_obj_free(e);
    return 0;
  }
  if (msg) {
    // The caller's message takes the place of the one qe_error_new took from the reason table.
    remove_top(e, "msg");
    qe_attr_t *rec = qe_error_msg_from_structext(level, msg);
    if (!rec || !qe_attrlist_append(&e->attrs, rec)) {
      qe_attr_free(rec);
      qe_obj_free(e);
      return 0;
    }
    // The error owns rec since the append, so freeing the error is enough from here on.
    if (msg->argc > 0 && !qe_error_msg_add_args(rec, msg)) {
      qe_obj_free(e);
      return 0;
    }
  }
  if (!*err) {
    *err = e;
    return 1;
  }
  const int rc = qe_error_chain(err, e);
  // Chaining copies the attributes, so the temporary error is freed whether or not it succeeded.
  qe_obj_free(e);
  return rc;
}

qe_obj_t *qe_error_from_msgrec(const char *file, int line, msgrec *rec) {
  if (!rec) return nullptr;
  const int code = rec->code;
  qe_obj_t *err = nullptr;
  // A record without a format carries no message; the error keeps none.
  structext *msg = rec->message.form ? &rec->message : nullptr;
  // The code is split by decimal digits: 123045 gives errnum 45, severity digit 3, which scales to
  // 4, and reason QE_REASON_MSGREC_BASE + 12.
  qe_error_add_structext(&err, qe_error_severity_from_code(rec), QE_REASON_MSGREC_BASE + code / 10000, code % 1000, 1,
                         msg);
  // Cleared even when no error could be made, so the caller's record no longer has its message
  // after this call.
  structext_clear(&rec->message);
  if (!err) return nullptr;
  return qe_error_note_location(file, line, err);
}

int qe_error_chain(qe_obj_t **err, qe_obj_t *newer) {
  if (!err) return 0;
  // With nothing held yet, the newer error is copied; if that is null too, there is nothing to do
  // and the call succeeds.
  if (!*err) return newer ? qe_obj_copy(err, newer) : 1;
  qe_obj_t *a = *err;
  int m = 0;
  qe_attr_t *next = nullptr;
  if (has_attrs(a->attrs)) {
    // The old attributes leave the object but the object stays, so the caller's pointer remains
    // valid and now stands for the newest error.
    qe_attrlist_t *moved = a->attrs;
    m = qe_attrlist_get_int(moved, "severity");
    a->attrs = nullptr;
    // Only the top of the chain carries max_severity, so it is taken off the older error and its
    // value is carried along in m.
    if (qe_attr_t *ms = find(moved, "max_severity")) {
      m = qe_attr_get_int(ms);
      qe_attrlist_remove(&moved, ms);
    }
    next = qe_attr_new_list("next", moved);
  }
  if (newer && newer->attrs && !qe_attrlist_append_copies(&a->attrs, newer->attrs)) {
    // The held error stays reachable under "next" rather than being lost.
    if (next && !qe_attrlist_append(&a->attrs, next)) qe_attr_free(next);
    return 0;
  }
  if (next) {
    qe_attrlist_t **slot = &a->attrs;
    // The newer error may bring its own chain, and the held one goes behind it: B with next C,
    // added to A, gives B, C, A.
    for (qe_attr_t *n = find(*slot, "next"); n; n = find(*slot, "next")) {
      qe_attrlist_t **deeper = first_list_slot(n);
      if (!deeper) break;
      slot = deeper;
    }
    if (!qe_attrlist_append(slot, next)) {
      qe_attr_free(next);
      return 0;
    }
  }
  // Set again because the object's former attributes, this one included, were moved away.
  if (!qe_obj_set_string(a, "object_type", "qeerror")) return 0;
  // Takes the highest over the whole chain: a held error of severity 8 and a newer one of severity
  // 2 give max_severity 8, while severity reads 2.
  if (qe_attr_t *ms = find(a->attrs, "max_severity"))
    m = std::max(m, static_cast<int>(qe_attr_get_int(ms)));
  else
    m = std::max(m, static_cast<int>(qe_obj_get_int(a, "severity")));
  // A maximum of 0 is not written, so an absent attribute reads the same as 0.
  if (m != 0 && !qe_obj_set_int(a, "max_severity", m)) return 0;
  return 1;
}

// ---- fields ---------------------------------------------------------------------

int qe_error_get_severity(qe_obj_t *err) { return get_top_int(err, "severity"); }
int qe_error_get_reason(qe_obj_t *err) { return get_top_int(err, "reason"); }
int qe_error_get_errnum(qe_obj_t *err) { return get_top_int(err, "errnum"); }
int qe_error_set_severity(qe_obj_t *err, int value) { return set_field(err, "severity", value); }
int qe_error_set_reason(qe_obj_t *err, int value) { return set_field(err, "reason", value); }
int qe_error_set_errnum(qe_obj_t *err, int value) { return set_field(err, "errnum", value); }

const char *qe_error_severity_name(int severity) {
  switch (severity) {
    case QE_SEV_FYI:
      return "fyi";
    case QE_SEV_WARNING:
      return "warning";
    case QE_SEV_RETRYABLE:
      return "retryable error";
    case QE_SEV_RECOVERABLE:
      return "recoverable error";
    case QE_SEV_FATAL:
      return "fatal error";
    default:
      return "??";
  }
}

int qe_error_severity_from_code(msgrec *rec) {
  if (!rec || rec->code < 0) return 0;
  static const int kScale[] = {0, 1, 2, 4, 8, 16};
  // Uses the thousands digit: 123045 has digit 3 and gives 4. Digits 6 to 9 have no entry and give
  // 0.
  const int digit = (rec->code / 1000) % 10;
  return digit <= 5 ? kScale[digit] : 0;
}

// Not the inverse of the scale above: severity 2 comes from digit 2 but gives 6 here, and 4 and 8
// both give 3.
int qe_error_severity_code(int severity) {
  switch (severity) {
    case 1:
      return 1;
    case 2:
      return 6;
    case 4:
    case 8:
      return 3;
    case 16:
      return 2;
    default:
      return 0;
  }
}

const char *qe_error_reason_text(int reason) {
  if (reason < 1 || reason > 65534) return nullptr;
  for (const ReasonRow &row : kReasons)
    if (row.reason == reason) return row.text;
  return nullptr;
}

// ---- messages -----------------------------------------------------------------------

qe_attr_t *qe_error_msg_from_structext(int level, structext *msg) {
  if (level == 0) level = 1;
  // A message without a format is accepted only from level 8 upwards.
  if (!msg || (!msg->form && level <= 7)) return nullptr;
  qe_attrlist_t *list = nullptr;
  const bool ok = qe_attrlist_set_int(&list, "level", level) &&
                  qe_attrlist_set_value(&list, "text", QE_TYPE_STRING, msg->form, 0) &&
                  qe_attrlist_set_value(&list, "form", QE_TYPE_STRING, msg->form, 0) &&
                  qe_attrlist_set_int(&list, "id", msg->msgid);
  // "text" starts out equal to "form"; qe_error_msg_add_args later replaces it with the rendered
  // message. A partly built list is freed here.
  if (!ok) {
    if (list) qe_attrlist_free(list);
    return nullptr;
  }
  return qe_attr_new_list("msg", list);
}

int qe_error_msg_add_args(qe_attr_t *msgattr, structext *msg) {
  if (!msgattr || !msg) return 0;
  if (msg->argc <= 0) return 1;
  qe_attrlist_t **rec = first_list_slot(msgattr);
  if (!rec) return 0;
  // "arg" and "argdesc" run in parallel: the value at a given position in each describes the same
  // argument.
  qe_attr_t *arg = qe_attr_new("arg", QE_TYPE_STRING, nullptr, 0);
  qe_attr_t *desc = qe_attr_new("argdesc", QE_TYPE_INT, nullptr, 0);
  qe_attr_t *count = qe_attr_new_int("argcount", msg->argc);
  bool ok = arg && desc && count;
  for (int i = 0; ok && i < msg->argc; ++i) {
    const msgarg *a = msg->args[i];
    const int32_t d = static_cast<int32_t>(a->argdesc);
    // A null argument is stored as "", because null data would be refused and the two lists must
    // stay the same length.
    ok = qe_attr_add_value(arg, QE_TYPE_STRING, a->value ? a->value : "", 0) &&
         qe_attr_add_value(desc, QE_TYPE_INT, &d, 0);
  }
  // Nothing has joined the record yet, so all three are still freed here.
  if (!ok) {
    qe_attr_free(arg);
    qe_attr_free(desc);
    qe_attr_free(count);
    return 0;
  }
  qe_attrlist_append(rec, count);
  qe_attrlist_append(rec, arg);
  qe_attrlist_append(rec, desc);
  const char *text = structext_render("0", msg);
  // When rendering gives nothing, the plain format stays as the text and the call still succeeds.
  return text ? qe_attrlist_set_string(rec, "text", text) : 1;
}

qe_attr_t *qe_error_msg_vnew(int level, const char *text, va_list pairs) {
  if (level == 0) level = 1;
  if (!text) return nullptr;
  va_list ap;
  va_copy(ap, pairs);
  // Without the error rule a text needs a colon: "disk full" gives no message, "0:disk full" gives
  // one with id 0.
  structext *st = parse_catalog_text(text, false, &ap);
  va_end(ap);
  if (!st) return nullptr;
  qe_attr_t *msg = qe_error_msg_from_structext(level, st);
  if (msg && st->argc > 0 && !qe_error_msg_add_args(msg, st)) {
    qe_attr_free(msg);
    msg = nullptr;
  }
  structext_clear(st);
  return msg;
}

qe_attr_t *qe_error_msg_new(int level, const char *text, ...) {
  va_list ap;
  va_start(ap, text);
  qe_attr_t *msg = qe_error_msg_vnew(level, text, ap);
  va_end(ap);
  return msg;
}

char *qe_error_msg_text(qe_attr_t *msgattr) { return qe_attr_get_sub_string(msgattr, "text"); }
int qe_error_msg_level(qe_attr_t *msgattr) { return qe_attr_get_sub_int(msgattr, "level"); }

int qe_error_replace_msg(qe_obj_t *err, qe_attr_t *msgattr) {
  if (!err) return 0;
  // The old message goes even when msgattr is null, and the call then returns 0. When it returns 0
  // the caller still owns msgattr.
  remove_top(err, "msg");
  return msgattr ? qe_attrlist_append(&err->attrs, msgattr) : 0;
}

int qe_error_set_msg(qe_obj_t *err, int level, const char *text, ...) {
  if (!err) return 0;
  va_list ap;
  va_start(ap, text);
  qe_attr_t *msg = qe_error_msg_vnew(level, text, ap);
  va_end(ap);
  const int rc = qe_error_replace_msg(err, msg);
  // The message was not taken over, so it is freed here; it may also be null.
  if (!rc) qe_attr_free(msg);
  return rc;
}

qe_attr_t *qe_error_first_msg(qe_obj_t *err) {
  if (!err || !is_qeerror(err)) return nullptr;
  // An error with a trace usually has its message in a record, so those are searched next, newest
  // first, and the first hit wins.
  if (qe_attr_t *m = find(err->attrs, "msg")) return m;
  qe_iter_t it{};
  qe_attrlist_t *rec = nullptr;
  while (qe_error_next_record(err, &rec, &it))
    if (qe_attr_t *m = find(rec, "msg")) return m;
  return nullptr;
}

char *qe_error_first_text(qe_obj_t *err) { return qe_error_msg_text(qe_error_first_msg(err)); }
int qe_error_first_level(qe_obj_t *err) { return qe_error_msg_level(qe_error_first_msg(err)); }

// ---- trace ------------------------------------------------------------------------------

qe_attr_t *qe_error_trace(qe_obj_t *err) { return err ? find(err->attrs, "trace") : nullptr; }

int qe_error_push_record(qe_obj_t *err, qe_attrlist_t **record) {
  if (record) *record = nullptr;
  if (!err) return 0;
  // The first push makes two records: one for what the error already says, then the new one in
  // front of it.
  if (!qe_error_trace(err) && !start_trace(err)) return 0;
  qe_attrlist_t **rec = prepend_record(qe_error_trace(err));
  if (!rec) return 0;
  if (record) *record = *rec;
  return 1;
}

int qe_error_add_trace(qe_obj_t **err, const char *file, int line, const char *function, const char *filevers) {
  if (!err) return 0;
  if (!*err && !(*err = qe_error_new(file, line, QE_SEV_FYI, 0))) return 0;
  qe_obj_t *e = *err;
  qe_attrlist_t **rec = &e->attrs;
  // An error that so far holds only such fields as severity and reason is filled in place. Once it
  // has a message, a file or a function, a new record keeps the earlier details from being
  // overwritten.
  if (find(e->attrs, "trace") || find(e->attrs, "msg") || find(e->attrs, "filename") || find(e->attrs, "function")) {
    if (!qe_error_push_record(e, nullptr) || !(rec = record_slot(e))) return 0;
  }
  if (!set_string_if(rec, "filename", file)) return 0;
  if (line != 0 && !qe_attrlist_set_int(rec, "line", line)) return 0;
  return set_string_if(rec, "function", function) && set_string_if(rec, "filevers", filevers);
}

qe_obj_t *qe_error_note_location(const char *file, int line, qe_obj_t *err) {
  const char *text = qe_error_first_text(err);
  // Logs only when the error already has a message text and the debug level is not negative.
  if (text && Debug.load(std::memory_order_relaxed) >= 0)
    dprintf_levels[0]("ERROR generated: \"%s\" in file \"%s\" line #%d\n", text, file ? file : "(null)", line);
  qe_attrlist_t **rec = record_slot(err);
  if (rec) {
    if (file) qe_attrlist_set_string(rec, "filename", file);
    if (line != 0) qe_attrlist_set_int(rec, "line", line);
  }
  // Returned unchanged, null included, so that a caller can end with this call as its return
  // value.
  return err;
}

int qe_error_next_record(qe_obj_t *err, qe_attrlist_t **record, qe_iter_t *cursor) {
  if (!err || !record || !cursor) return 0;
  *record = nullptr;
  qe_attr_t *trace = qe_error_trace(err);
  if (!trace) {
    // Without a trace the error's own list is the single record, and a nonzero count marks it as
    // already given out. The cursor must therefore start zeroed.
    if (cursor->count != 0 || !err->attrs) return 0;
    cursor->count = 1;
    cursor->next = nullptr;
    *record = err->attrs;
    return 1;
  }
  qe_val_t *v = nullptr;
  while (qe_vallist_next(trace->values, &v, cursor)) {
    // Values that are not lists, or hold a null list, are passed over without ending the walk.
    if (v->type == QE_TYPE_LIST && v->v.list) {
      *record = v->v.list;
      return 1;
    }
  }
  return 0;
}

int qe_error_first_record(qe_obj_t *err, qe_attrlist_t **record) {
  qe_iter_t it{};
  return qe_error_next_record(err, record, &it);
}
