// Reply checks and conversions: judging a reply envelope, turning its data
// into versions, the versioned base path, the token, the server certificate
// and the banner; the JSON body writers; ids; enrichment of an error with
// the service's message.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "axinternal.h"
#include "axrequest.h"

namespace {

// Judges the service's JSON replies and copies their data into results the caller owns, and in the
// other direction writes JSON request bodies. A reply is parsed into an envelope: status "OK" lets
// its data through, and other statuses become an axErrInfo. Envelope owns the parsed tree, so
// pointers into it are good only while it lives, and results are copied out before it goes. The
// body writers append to a terminated buffer and its capacity, which reserve enlarges together.
// The last functions fold the service's own error into an error the caller already has.
struct EnvelopeFree {
  void operator()(server_response *r) const { server_response_free(r); }
};
using Envelope = std::unique_ptr<server_response, EnvelopeFree>;

const char *const kNoData = "Did not receive response data (but STATUS was OK)";

// The data of an envelope when it is of the expected kind, else null.
void *data_of(const server_response *r, unsigned char kind) {
  // data.any carries no type, so this comparison is what justifies the cast in checked_data.
  return r && r->data_kind == kind ? r->data.any : nullptr;
}

// Checks reply (axCheckServerResponse), hands its envelope to *env and
// points *data at its data object of `kind`; AX_ERR_BAD_RESPONSE with
// `missing` when the envelope holds no data of that kind.
template <typename T>
axErrInfo checked_data(const char *reply, unsigned char kind, Envelope *env, T **data, const char *missing = kNoData) {
  server_response *parsed;
  if (axErrInfo err = axCheckServerResponse(&parsed, reply)) return err;
  // The tree is handed over before its data is looked at, so the caller's Envelope frees it on the
  // error path too. *data points into that tree and must not outlive *env.
  env->reset(parsed);
  *data = static_cast<T *>(data_of(parsed, kind));
  return *data ? nullptr : axCreateErrInfo(AX_ERR_BAD_RESPONSE, missing);
}

// Length of text written as a JSON string, quotes included.
size_t escaped_length(const char *text) {
  // Starts at 2 for the quotes. The cases must match write_escaped byte for byte, since
  // append_member sizes the buffer from this count. The text a, quote, newline gives 2 + 1 + 2 + 2
  // = 7.
  size_t n = 2;
  // Bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, do not look negative
  // and fall under the control-character test.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p == '"' || *p == '\\' || *p == '\b' || *p == '\f' || *p == '\n' || *p == '\r' || *p == '\t')
      n += 2;
    else if (*p < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

// Writes text as a JSON string at out (room checked by the caller).
char *write_escaped(char *out, const char *text) {
  static const char hex[] = "0123456789abcdef";
  *out++ = '"';
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    switch (*p) {
      case '"':
        *out++ = '\\';
        *out++ = '"';
        break;
      case '\\':
        *out++ = '\\';
        *out++ = '\\';
        break;
      case '\b':
        *out++ = '\\';
        *out++ = 'b';
        break;
      case '\f':
        *out++ = '\\';
        *out++ = 'f';
        break;
      case '\n':
        *out++ = '\\';
        *out++ = 'n';
        break;
      case '\r':
        *out++ = '\\';
        *out++ = 'r';
        break;
      case '\t':
        *out++ = '\\';
        *out++ = 't';
        break;
      default:
        if (*p < 0x20) {
          memcpy(out, "\\u00", 4);
          out[4] = hex[*p >> 4];
          out[5] = hex[*p & 15];
          out += 6;
        } else {
          *out++ = static_cast<char>(*p);
        }
    }
  }
  *out++ = '"';
  // Points just past the closing quote; no terminator has been written, so the caller must add it.
  return out;
}

// *buffer itself may be null, because reserve then allocates it.
axErrInfo check_field_args(char **buffer, size_t *capacity, const char *name) {
  if (!buffer) return axCreateErrInfo(AX_ERR_ARG, "Pointer to json string is NULL");
  if (!capacity) return axCreateErrInfo(AX_ERR_ARG, "Pointer to json string size is NULL");
  if (!name) return axCreateErrInfo(AX_ERR_ARG, "Field name is NULL");
  return nullptr;
}

// Makes room for need more bytes and the terminator: the capacity grows by
// the space needed plus 1025 bytes when it is short.
axErrInfo reserve(char **buffer, size_t *capacity, size_t need) {
  size_t used = *buffer ? strlen(*buffer) : 0;
  // The extra 1 is for the terminator. With 10 bytes used and 5 needed, a capacity of 16 is
  // enough, while 15 grows to 15 + 5 + 1025 = 1045.
  if (*buffer && used + need + 1 <= *capacity) return nullptr;
  size_t grown = *capacity + need + 1025;
  // A sum that wrapped around size_t comes out smaller than the old capacity.
  if (grown < *capacity) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory for post field");
  // The result goes into a separate pointer because a failed realloc leaves the old block alive,
  // and the caller still has to free it.
  char *p = static_cast<char *>(realloc(*buffer, grown));
  if (!p) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory for post field");
  // Zeroing the new part makes a freshly allocated buffer an empty string, which the strlen in
  // append_member and the strcat in axAppendText depend on.
  memset(p + used, 0, grown - used);
  *buffer = p;
  *capacity = grown;
  return nullptr;
}

// Appends "name":<value text> and "," unless last; value_json is written as
// is when raw, else as a JSON string.
axErrInfo append_member(char **buffer, size_t *capacity, const char *name, const char *value, bool raw, int last) {
  if (axErrInfo err = check_field_args(buffer, capacity, name)) return err;
  // A null string value is therefore written as "" and not as JSON null.
  if (!value) value = "";
  // Counts name, colon, value and comma, leaving the terminator to reserve. For name id with the
  // raw value 7, not last, that is 4 + 1 + 1 + 1 = 7 bytes: "id":7,
  size_t need = escaped_length(name) + 1 + (raw ? strlen(value) : escaped_length(value)) + (last ? 0 : 1);
  if (axErrInfo err = reserve(buffer, capacity, need)) return err;
  // The write position is taken only after reserve, which may have moved the buffer.
  char *out = *buffer + strlen(*buffer);
  out = write_escaped(out, name);
  *out++ = ':';
  if (raw) {
    size_t n = strlen(value);
    memcpy(out, value, n);
    out += n;
  } else {
    out = write_escaped(out, value);
  }
  if (!last) *out++ = ',';
  *out = '\0';
  return nullptr;
}

}  // namespace

extern "C" {

// On success the caller owns *envelope and releases it with server_response_free; once envelope
// itself has been checked, every failure leaves it null. Status values are compared exactly, case
// included.
axErrInfo axCheckServerResponse(server_response **envelope, const char *reply) {
  if (!envelope) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to server_response object is null");
  *envelope = nullptr;
  if (!reply) return axCreateErrInfo(AX_ERR_ARG, "Given response string is NULL");
  char errtext[100];
  server_response *parsed = nullptr;
  if (server_response_from_string(&parsed, reply, errtext, sizeof errtext) != 0)
    return axCreateErrInfo(AX_ERR_PARSE, "Could not parse server-response from json string");
  // From here the tree is released on each error return; only the OK branch gives it up.
  Envelope r(parsed);
  if (!r || !r->status) return axCreateErrInfo(AX_ERR_BAD_RESPONSE, "Did not receive proper server response");
  if (strcmp(r->status, "OK") == 0) {
    *envelope = r.release();
    return nullptr;
  }
  const message_object *m = r->message;
  if (strcmp(r->status, "ERROR") == 0) {
    // The id is used only together with a message text: an ERROR without text gets the general
    // code even if it has an id. An id missing from the key table also gets the general code but
    // keeps the service's text.
    if (m && m->message) return axCreateErrInfo(axServerErrorCode(m->id), m->message);
    return axCreateErrInfo(AX_ERR_SERVER_ERROR, "Authentication service was unable to process the request");
  }
  // A FAILURE keeps its fixed code; the id is not looked up.
  if (strcmp(r->status, "FAILURE") == 0)
    return axCreateErrInfo(AX_ERR_SERVER_FAILURE,
                           m && m->message ? m->message : "Server side error (check the server process");
  return axCreateErrInfo(AX_ERR_BAD_RESPONSE, "Status value of the response was not expected");
}

// An envelope status of OK does not settle a password change: its data has a result of its own,
// and anything but "OK" there becomes AX_ERR_PASSWORD_REFUSED with the service's description as
// message.
axErrInfo axCheckResponseData(const char *reply) {
  if (!reply) return axCreateErrInfo(AX_ERR_ARG, "Passed json string object is NULL");
  Envelope r;
  passwd_change_resp_object *d;
  if (axErrInfo err = checked_data(reply, SR_DATA_PASSWD_CHANGE_RESP, &r, &d)) return err;
  if (strcmp(d->op_result_status, "OK") != 0) return axCreateErrInfo(AX_ERR_PASSWORD_REFUSED, d->description);
  return nullptr;
}

// Works on the context record, not the handle, and creates the token record if the context has
// none.
axErrInfo axStoreLoginToken(axSecContext_impl *ctx, const char *reply) {
  if (!ctx) return axCreateErrInfo(AX_ERR_NO_CONTEXT_IMPL, "Passed context_impl is NULL");
  if (!reply) return axCreateErrInfo(AX_ERR_ARG, "Passed json string object is NULL");
  Envelope r;
  token_object *d;
  if (axErrInfo err =
          checked_data(reply, SR_DATA_TOKEN, &r, &d, "Did not receive response data (token), but STATUS was OK"))
    return err;
  if (!ctx->token) {
    if (axErrInfo err = axCreateTokenImpl(&ctx->token)) return err;
  }
  ax::replace(&ctx->token->samlToken, d->token, true);
  // Overwrites the parsed copy before the envelope frees it, so it has to follow the replacement
  // that reads it. explicit_bzero is used because a plain memset just before a free may be
  // optimized away.
  if (d->token) explicit_bzero(d->token, strlen(d->token));
  if (!ctx->token->samlToken)
    return axCreateErrInfo(AX_ERR_COPY_FIELDS, "Could not copy all the fields from JSON string");
  return nullptr;
}

// On success the caller owns the array and each string in it. Both outputs are set together at the
// end, so a failure past the argument checks leaves null and 0.
axErrInfo axVersionsFromReply(axVersion **versions, axSize *count, const char *reply) {
  if (!versions) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to axVersion list is NULL");
  *versions = nullptr;
  if (!count) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to axSize is NULL");
  *count = 0;
  if (!reply) return axCreateErrInfo(AX_ERR_NO_BODY, "Passed json string object is NULL");
  Envelope r;
  version_list_object *d;
  if (axErrInfo err = checked_data(reply, SR_DATA_VERSION_LIST, &r, &d)) return err;
  size_t n = d->version_list_count;
  // An empty list is an error, so success means at least one version.
  if (n == 0) return axCreateErrInfo(AX_ERR_NOT_OFFERED, "Server does not support any client version");
  auto *list = static_cast<axVersion *>(calloc(n, sizeof(axVersion)));
  if (!list) return axCreateErrInfo(AX_ERR_NOMEM, "Could not allocate memory to create array of versions");
  for (size_t i = 0; i < n; ++i) {
    if (!(list[i] = ax::dup(d->version_list[i]->version))) {
      // Entries 0 to i - 1 hold copies; entry i is the one that failed.
      for (size_t k = 0; k < i; ++k) free(list[k]);
      free(list);
      return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory for storing axVersion list");
    }
  }
  *versions = list;
  *count = n;
  return nullptr;
}

// The first entry whose number matches decides, and its first URI is copied for the caller to
// free. If that entry has no URI, the search ends with an error and later entries are not tried.
axErrInfo axVersionedUriFromReply(char **uri, int64_t apiVersion, const char *reply) {
  if (!uri) return axCreateErrInfo(AX_ERR_ARG, "Passed pointer to pointer of versioned uri string is NULL");
  *uri = nullptr;
  if (!reply) return axCreateErrInfo(AX_ERR_NO_BODY, "Passed json string object is NULL");
  Envelope r;
  version_list_object *d;
  if (axErrInfo err = checked_data(reply, SR_DATA_VERSION_LIST, &r, &d)) return err;
  if (d->version_list_count == 0)
    return axCreateErrInfo(AX_ERR_NOT_OFFERED, "Server does not support any client version");
  for (size_t i = 0; i < d->version_list_count; ++i) {
    const version_det *v = d->version_list[i];
    // atoi stops at the first character that is not a digit, so a version "1.2" counts as 1.
    if (atoi(v->version) != apiVersion) continue;
    if (v->uri_count == 0)
      return axCreateErrInfo(AX_ERR_NOT_OFFERED, "Server does not provide URI for current API version");
    if (!(*uri = ax::dup(v->uri[0]->uri))) return axCreateErrInfo(AX_ERR_COPY, "Could not copy versioned URI");
    return nullptr;
  }
  return axCreateErrInfo(AX_ERR_VERSION, "Client API version not supported by Server");
}

// With format 1 the reply itself is the certificate text and is copied without parsing; for other
// formats the certificate is taken out of the envelope.
axErrInfo axCertificateFromReply(const char *reply, char *buffer, size_t size, int format) {
  if (!reply) return axCreateErrInfo(AX_ERR_NO_BODY, "Passed json string object is NULL");
  if (!buffer) return axCreateErrInfo(AX_ERR_ARG, "Passed buffer is NULL");
  Envelope r;
  const char *cert = reply;
  if (format != 1) {
    ser_cert_object *d;
    if (axErrInfo err = checked_data(reply, SR_DATA_SER_CERT, &r, &d)) return err;
    if (!d->certificate) return axCreateErrInfo(AX_ERR_NOT_OFFERED, "Server does not support any server certificate");
    cert = d->certificate;
  }
  size_t len = strlen(cert);
  // The terminator needs a byte too: a certificate of 100 characters requires a size of at least
  // 101.
  if (len + 1 > size)
    return axCreateErrInfo(AX_ERR_BUFFER_SIZE, "Insufficient buffer size for server certificate serialization");
  memcpy(buffer, cert, len);
  // Clears the whole remainder of the buffer, at least one byte, which also terminates the text.
  memset(buffer + len, 0, size - len);
  return nullptr;
}

// Success does not promise a banner: data of another kind, or without banner text, returns no
// error and leaves *banner null, so callers must test it.
axErrInfo axParseBannerResponse(const char *reply, char **banner) {
  if (banner) *banner = nullptr;
  if (!reply) return axCreateErrInfo(AX_ERR_NO_BODY, "Passed json string object is NULL\n");
  if (!banner) return axCreateErrInfo(AX_ERR_ARG, "Passed buffer is NULL\n");
  server_response *parsed;
  // checked_data is not used because it would turn data of another kind into an error; here only
  // absent data is one.
  if (axErrInfo err = axCheckServerResponse(&parsed, reply)) return err;
  Envelope r(parsed);
  if (!r->has_data || !r->data.any)
    return axCreateErrInfo(AX_ERR_BAD_RESPONSE, "Did not receive response data (but STATUS was OK)\n");
  auto *d = static_cast<banner_text_object *>(data_of(parsed, SR_DATA_BANNER_TEXT));
  if (d && d->banner && !(*banner = ax::dup(d->banner)))
    return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while allocating banner string\n");
  return nullptr;
}

// Builds {"password":"..."} with the new password escaped as a JSON string. The caller owns the
// body and frees it.
axErrInfo axPasswordChangeBody(char **body, axChangeUserPassword change) {
  if (!body) return axCreateErrInfo(AX_ERR_ARG, "Passed pointer to json string pointer is NULL");
  *body = nullptr;
  if (!change) return axCreateErrInfo(AX_ERR_NO_CHANGE, "Given axChangeUserPassword object is NULL");
  if (!*change) return axCreateErrInfo(AX_ERR_NO_CHANGE_IMPL, "Given axChangeUserPassword_impl object is NULL");
  size_t capacity = 1024;
  char *buffer = static_cast<char *>(calloc(1, capacity));
  if (!buffer) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while creating post-field");
  // Each later step runs only if the one before succeeded. The appenders keep buffer and capacity
  // in step even when they fail, so the cleanup below can wipe the full block.
  axErrInfo err = axAppendText(&buffer, &capacity, "{");
  if (!err) err = axAppendStringField(&buffer, &capacity, "password", (*change)->newPassword, 1);
  if (!err) err = axAppendText(&buffer, &capacity, "}");
  if (err) {
    explicit_bzero(buffer, capacity);
    free(buffer);
    return err;
  }
  axLog(AX_LOG_INFO, "Post Field : %s\n", buffer);
  *body = buffer;
  return nullptr;
}

// A null text is accepted as nothing to add, even before the buffer arguments are checked.
axErrInfo axAppendText(char **buffer, size_t *capacity, const char *text) {
  if (!text) return nullptr;
  if (!buffer) return axCreateErrInfo(AX_ERR_ARG, "Pointer to buffer is NULL");
  if (!capacity) return axCreateErrInfo(AX_ERR_ARG, "Pointer to buffer size is NULL");
  size_t n = strlen(text);
  if (axErrInfo err = reserve(buffer, capacity, n)) return err;
  strcat(*buffer, text);
  return nullptr;
}

// The caller writes the braces and says through last whether a comma follows; the appenders keep
// no record of earlier members.
axErrInfo axAppendStringField(char **buffer, size_t *capacity, const char *name, const char *value, int last) {
  return append_member(buffer, capacity, name, value, false, last);
}

axErrInfo axAppendNumberField(char **buffer, size_t *capacity, const char *name, int64_t value, int last) {
  // The longest value, the smallest int64_t, takes 20 characters with its sign, plus the
  // terminator.
  char digits[24];
  snprintf(digits, sizeof digits, "%" PRId64, value);
  return append_member(buffer, capacity, name, digits, true, last);
}

// Flags are written as the numbers 1 and 0, not as JSON true and false.
axErrInfo axAppendBooleanField(char **buffer, size_t *capacity, const char *name, int flag, int last) {
  return append_member(buffer, capacity, name, flag ? "1" : "0", true, last);
}

// The id is written in decimal, at most 20 characters and a terminator, well within the 33 bytes.
// The caller owns the string.
axErrInfo axMakeId(int64_t id, axId *out) {
  if (!out) return axCreateErrInfo(AX_ERR_ARG, "Pointer to axId obejct is NULL");
  *out = static_cast<char *>(malloc(33));
  if (!*out) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while copying user-ID");
  snprintf(*out, 33, "%lld", static_cast<long long>(id));
  return nullptr;
}

// If the copy fails, the old message stays and the code changes to AX_ERR_NOMEM.
void axReplaceErrInfoMessage(axErrInfo err, const char *text) {
  if (!err || !err->impl || !text) return;
  if (axSetErrInfoMessage(err, text) != 0) err->impl->code = AX_ERR_NOMEM;
}

void axAppendServerMessage(axErrInfo err, const char *text) {
  if (!err || !err->impl || !text) return;
  const char *old = err->impl->message ? err->impl->message : "";
  // The joined text is built before the old message is freed, because it reads it. "Login failed"
  // and "Denied" give "Login failed", a newline, then "Server Message : Denied".
  char *joined = ax::format("%s\nServer Message : %s", old, text);
  if (!joined) {
    err->impl->code = AX_ERR_NOMEM;
    return;
  }
  free(err->impl->message);
  err->impl->message = joined;
}

// A code from the service's key table is more precise than the caller's, so it replaces both code
// and message: 1047 in other makes err a 1047. Otherwise err keeps its code and gains the text.
// The HTTP status of err is kept either way, and other still belongs to the caller.
void axMergeErrInfo(axErrInfo err, axErrInfo other) {
  if (!other || !other->impl || !err || !err->impl) return;
  if (axIsServerErrorCode(other->impl->code)) {
    err->impl->code = other->impl->code;
    axReplaceErrInfoMessage(err, other->impl->message);
  } else {
    axAppendServerMessage(err, other->impl->message);
  }
}

// The return value tells whether the enrichment worked, not what err says: null means err was
// updated in place. A reply that cannot be parsed also counts as an error and is merged, while a
// reply with status OK leaves err as it was and returns a new error.
axErrInfo axAugmentErrInfo(axErrInfo err, const char *reply) {
  if (!err) return axCreateErrInfo(AX_ERR_ARG, "Given axErrInfo object is NULL");
  if (!reply) return axCreateErrInfo(AX_ERR_ARG, "Passed json string object is NULL");
  server_response *parsed;
  axErrInfo other = axCheckServerResponse(&parsed, reply);
  if (other) {
    axMergeErrInfo(err, other);
    axFreeErrInfo(other);
    return nullptr;
  }
  server_response_free(parsed);
  return axCreateErrInfo(AX_ERR_ARG, "Given server response has no error (so no curl error message can be augmented)");
}

}  // extern "C"
