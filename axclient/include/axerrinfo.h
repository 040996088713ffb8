// Error information of the authentication client library.
//
// Every operation of the library that can fail returns an axErrInfo: a null
// handle means success; otherwise the handle (a heap cell) holds a record with
// the HTTP status of a failed reply (0 when the failure was not an HTTP
// status), a library code (1 to 92) or a service code (1001 to 1057, mapped
// from the service's error keys) and a message. The caller owns every result
// it receives and frees it with axFreeErrInfo.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct errInfo_impl {
  int64_t httpStatus;  // status of the reply that failed, 0 otherwise
  int code;            // library code or service code
  char *message;       // owned copy of the message
} errInfo_impl;

typedef struct axErrInfo_cell {
  errInfo_impl *impl;  // null when the record could not be allocated
} * axErrInfo;

// Library codes (the message names the failing step).
enum {
  AX_ERR_PARSE = 1,         // reply body is not a reply envelope
  AX_ERR_COPY_FIELDS = 2,   // a field of a good reply could not be copied
  AX_ERR_NOMEM = 3,         // out of memory
  AX_ERR_ARG = 4,           // missing or invalid argument
  AX_ERR_UNKNOWN_TYPE = 5,  // unknown request type or certificate format
  AX_ERR_TRANSPORT = 7,     // URL-escaping failure or other transport failure
  AX_ERR_NO_BODY = 45,      // reply body missing
  AX_ERR_NO_TOKEN = 46,
  AX_ERR_NO_TOKEN_IMPL = 47,
  AX_ERR_NOT_OFFERED = 48,   // service offers nothing for the request
  AX_ERR_BAD_RESPONSE = 49,  // envelope lacks the data or has an unexpected status
  AX_ERR_VERSION = 50,       // client API version not supported by the service
  AX_ERR_CONTENT_TYPE = 51,
  AX_ERR_SETOPT = 53,  // transport option or header could not be set
  AX_ERR_HTTP_GET = 56,
  AX_ERR_HTTP_POST = 57,
  AX_ERR_HTTP_PUT = 58,
  AX_ERR_HTTP_DELETE = 59,
  AX_ERR_INIT = 60,  // something could not be (or is not) initialised
  AX_ERR_NO_CONTEXT = 61,
  AX_ERR_NO_CONTEXT_IMPL = 62,
  AX_ERR_COPY = 63,
  AX_ERR_SERVER_ERROR = 64,  // ERROR without message or with an unknown key
  AX_ERR_SERVER_FAILURE = 65,
  AX_ERR_URL_FORMAT = 67,
  AX_ERR_BUFFER_SIZE = 69,
  AX_ERR_NO_CHANGE = 70,
  AX_ERR_NO_CHANGE_IMPL = 71,
  AX_ERR_PASSWORD_REFUSED = 72,
  AX_ERR_RESOLVE = 89,
  AX_ERR_CONNECT = 90,
  AX_ERR_URL_MALFORMED = 91,
  AX_ERR_PEER_CERT = 92,
};

axErrInfo axCreateErrInfo(int code, const char *message);
axErrInfo axCreateHttpErrInfo(int64_t httpStatus, int code, const char *message);
void axFreeErrInfo(axErrInfo err);

// Borrowed message; "errInfo object is NULL" for a missing handle or record.
const char *axGetErrInfoMessage(axErrInfo err);
// Replaces the message with a copy (null clears it); 0, or -1 on failure.
int axSetErrInfoMessage(axErrInfo err, const char *message);
int axGetErrInfoCode(axErrInfo err);  // -1 for a missing handle or record
void axSetErrInfoCode(axErrInfo err, int code);
int64_t axGetErrInfoHttpStatus(axErrInfo err);  // 0 for a missing handle or record
void axSetErrInfoHttpStatus(axErrInfo err, int64_t httpStatus);
// Writes the message (no newline) to the stream, standard output when null.
int axPrintErrInfo(FILE *stream, axErrInfo err);

// The code of a service error key (exact comparison); 64 for none or an
// unknown key.
int axServerErrorCode(const char *key);
// 1 for a service code 1001..1057, else 0.
int axIsServerErrorCode(int code);
// The system's text for errnum (XSI strerror_r); "Unknown error" when that
// fails, cut to length - 1 characters and terminated.
void axStrError(int errnum, char *buffer, int length);

#ifdef __cplusplus
}
#endif
