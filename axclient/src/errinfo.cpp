// Error information records, the service error-key table and system error
// texts.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "axerrinfo.h"
#include "axinternal.h"

// Builds, reads and changes the error records that calls return, a null axErrInfo standing for
// success. An error is a cell pointing to a record with an HTTP status, a code and a message the
// record owns. The getters and setters reach it through record(), so a null handle and a handle
// without a record get the same answer. A fixed table turns the service's text keys into codes
// 1001 to 1057, and axStrError writes system error texts into a caller's buffer.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

namespace {

struct KeyCode {
  const char *key;
  int code;
};

// The service's error keys, compared exactly and in this order.
const KeyCode kServerKeys[] = {
    {"error.config.ldap.provider.already.exists", 1001},
    {"error.config.ldap.provider.no.id", 1002},
    {"error.config.ldap.provider.no.tenand.id.domain.name", 1003},
    {"error.dao.exception.dataaccess", 1004},
    {"error.dao.exception.dataintegrityviolation", 1005},
    {"error.generic.axexception", 1049},
    {"error.generic.serialize.fails", 1006},
    {"error.group.already.exists", 1007},
    {"error.group.no.id", 1008},
    {"error.group.no.name", 1009},
    {"error.ldap.exception.access", 1010},
    {"error.ldap.exception.verify", 1056},
    {"error.ldap.group.no.name", 1011},
    {"error.ldap.user.no.name", 1012},
    {"error.lock.server.group.delete", 1050},
    {"error.lock.server.group.modify", 1051},
    {"error.lock.server.permission.delete", 1052},
    {"error.lock.server.permission.modify", 1053},
    {"error.lock.server.user.delete", 1054},
    {"error.lock.server.user.modify", 1055},
    {"error.option.already.exists", 1013},
    {"error.option.name.does.not.meet.req", 1014},
    {"error.option.no.id", 1015},
    {"error.option.no.name", 1016},
    {"error.option.value.does.not.meet.req", 1017},
    {"error.password.history.no.id", 1018},
    {"error.password.history.not.found.for.user", 1019},
    {"error.permission.already.exists", 1020},
    {"error.permission.name.does.not.meet.req", 1021},
    {"error.permission.no.id", 1022},
    {"error.permission.no.name", 1023},
    {"error.permission.value.does.not.meet.req", 1024},
    {"error.request.illegal.argument", 1025},
    {"error.request.mediatype.not.acceptable", 1026},
    {"error.request.unauthorized.access", 1027},
    {"error.authentication.service.unavailable", 1057},
    {"error.request.unauthorized.access.user.must.change.password", 1028},
    {"error.sec.access.denied", 1029},
    {"error.sql.exception", 1030},
    {"error.tenant.alias.does.not.meet.req", 1031},
    {"error.tenant.already.exists", 1032},
    {"error.tenant.name.does.not.meet.req", 1033},
    {"error.tenant.no.alias", 1034},
    {"error.tenant.no.id", 1035},
    {"error.tenant.no.name", 1036},
    {"error.uao.for.user.already.exists", 1037},
    {"error.uao.for.user.multiple.results", 1038},
    {"error.uao.for.user.not.found", 1039},
    {"error.uao.no.id", 1040},
    {"error.user.already.exists", 1041},
    {"error.user.must.change.password", 1042},
    {"error.user.name.does.not.meet.req", 1043},
    {"error.user.no.id", 1044},
    {"error.user.no.name", 1045},
    {"error.user.password.does.not.meet.req", 1046},
    {"error.user.password.expired", 1047},
    {"error.user.password.was.used.recently", 1048},
};

const char *const kNoMessage = "No message provided";
// Static text that axGetErrInfoMessage also returns, one reason why its result must not be freed.
const char *const kNullErr = "errInfo object is NULL";

errInfo_impl *record(axErrInfo err) { return err ? err->impl : nullptr; }

}  // namespace

extern "C" {

// The message is copied, so it may point into something about to be released, as when
// axCheckServerResponse passes text from its envelope. A null message is replaced by kNoMessage.
axErrInfo axCreateHttpErrInfo(int64_t httpStatus, int code, const char *message) {
  auto *cell = static_cast<axErrInfo>(calloc(1, sizeof(axErrInfo_cell)));
  if (!cell) return nullptr;
  auto *rec = static_cast<errInfo_impl *>(calloc(1, sizeof(errInfo_impl)));
  if (!rec) return cell;  // a handle without record answers as a missing one
  rec->httpStatus = httpStatus;
  rec->code = code;
  rec->message = ax::dup(message ? message : kNoMessage);
  cell->impl = rec;
  return cell;
}

// Status 0 stands for no HTTP status; axGetErrInfoHttpStatus gives the same value for a missing
// record.
axErrInfo axCreateErrInfo(int code, const char *message) { return axCreateHttpErrInfo(0, code, message); }

void axFreeErrInfo(axErrInfo err) {
  if (!err) return;
  if (err->impl) {
    free(err->impl->message);
    free(err->impl);
  }
  free(err);
}

// The text still belongs to the record: it is valid until the message is replaced or the error is
// freed. It can be null after axSetErrInfoMessage was given null.
const char *axGetErrInfoMessage(axErrInfo err) {
  errInfo_impl *rec = record(err);
  if (!rec) return kNullErr;
  return rec->message;
}

int axSetErrInfoMessage(axErrInfo err, const char *message) {
  errInfo_impl *rec = record(err);
  if (!rec) return -1;
  char *copy = nullptr;
  // The copy is made before the old text is freed, so a failed allocation leaves the record
  // unchanged, and message may even be the record's own text. A null message clears the field.
  if (message && !(copy = ax::dup(message))) return -1;
  free(rec->message);
  rec->message = copy;
  return 0;
}

// Answers -1 when there is no record.
int axGetErrInfoCode(axErrInfo err) {
  errInfo_impl *rec = record(err);
  return rec ? rec->code : -1;
}

void axSetErrInfoCode(axErrInfo err, int code) {
  if (errInfo_impl *rec = record(err)) rec->code = code;
}

int64_t axGetErrInfoHttpStatus(axErrInfo err) {
  errInfo_impl *rec = record(err);
  return rec ? rec->httpStatus : 0;
}

void axSetErrInfoHttpStatus(axErrInfo err, int64_t httpStatus) {
  if (errInfo_impl *rec = record(err)) rec->httpStatus = httpStatus;
}

// A null stream means stdout. Unlike the getters, this tells a null handle from a handle without a
// record; a null message prints as nothing, and no newline is added.
int axPrintErrInfo(FILE *stream, axErrInfo err) {
  if (!stream) stream = stdout;
  const char *text;
  if (!err)
    text = kNullErr;
  else if (!err->impl)
    text = "errInfo_impl object is NULL";
  else
    text = err->impl->message ? err->impl->message : "";
  fputs(text, stream);
  return 0;
}

// The whole key must match, which matters where one key begins another:
// "error.request.unauthorized.access" gives 1027, while the longer key ending in
// "user.must.change.password" gives 1028. A null or unknown key gives AX_ERR_SERVER_ERROR.
int axServerErrorCode(const char *key) {
  if (!key) return AX_ERR_SERVER_ERROR;
  for (const KeyCode &row : kServerKeys)
    if (strcmp(row.key, key) == 0) return row.code;
  return AX_ERR_SERVER_ERROR;
}

// One unsigned comparison covers both ends of the range: 1001 gives 0 and 1057 gives 56, both
// accepted; 1058 gives 57, and 1000 wraps to a huge value. The bounds must follow kServerKeys when
// codes are added there.
int axIsServerErrorCode(int code) { return static_cast<unsigned>(code) - 1001u <= 56u ? 1 : 0; }

void axStrError(int errnum, char *buffer, int length) {
  if (!buffer || length <= 0) return;
  // This is glibc's POSIX form of strerror_r, which returns an int and fills the caller's buffer;
  // the GNU form returns a pointer and may leave the buffer untouched.
  if (__xpg_strerror_r(errnum, buffer, static_cast<size_t>(length)) != 0) {
    const char *unknown = "Unknown error";
    size_t n = strlen(unknown);
    // Cuts the fallback text to leave room for the terminator: with length 8, n drops from 13 to 7
    // and the buffer holds "Unknown". With length 1 it holds an empty string.
    if (n > static_cast<size_t>(length - 1)) n = static_cast<size_t>(length - 1);
    memcpy(buffer, unknown, n);
    buffer[n] = '\0';
  }
}

}  // extern "C"
