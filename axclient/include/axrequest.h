// Requests of the authentication client library: URLs, the HTTPS transport,
// reply checks and conversions, body writers, error enrichment and the
// request sequences that the public calls share.
//
// Calling order of a request: axBuildHeaders (and axAddHeader), the URL,
// performCurl, the reply conversion, then axReleaseRequest and freeing the
// URL and the reply. URLs, replies and bodies are heap texts owned by the
// caller (free); out-parameters are none on failure.
#pragma once

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include "axcontext.h"
#include "axerrinfo.h"
#include "server_response.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef size_t axSize;
typedef char *axVersion;  // one supported API version text (heap)
typedef char *axId;       // decimal text of a 64-bit id (33-byte heap text)

// ---- URLs ----------------------------------------------------------------
// Public request types.
enum {
  AX_PUB_VERSION = 0,    // auth-server/api/pub/version
  AX_PUB_CERT_PEM = 1,   // <base>/pub/cert/pem/servercert
  AX_PUB_CERT_TEXT = 2,  // <base>/pub/cert/pemtext/servercert
  AX_PUB_INFO = 3,       // <base>/pub/info
  AX_PUB_BANNER = 4,     // auth-server/api/pub/banner
};
// Credentialed request types (2, 4, 6, 8 and above 12 are undefined).
enum {
  AX_SEC_USERS = 0,
  AX_SEC_AUTHENTICATE = 1,
  AX_SEC_GROUPS = 3,
  AX_SEC_LDAPS = 5,
  AX_SEC_TENANTS = 7,
  AX_SEC_UPDATE_PASSWORD = 9,
  AX_SEC_OPTIONS = 10,
  AX_SEC_ACCOUNT_OPTIONS = 11,
  AX_SEC_LOCAL_USER = 12,
};
// The public form of the authorization-code login.
#define AX_CLP_AUTHENTICATE_FORMAT "%s://%s:%d/%s/sec/authenticate"

typedef struct axUrlParser_impl {
  char *protocol;
  char *host;   // with the user information and "@" when present; IPv6 in "[...]"
  char *path;   // always begins with "/"
  char *query;  // or null
  int port;     // 0 when the URL names none
} axUrlParser_impl, *axUrlParser;

axErrInfo axPublicRequestUrl(char **url, int type, const char *host, int port);
axErrInfo axAuthRequestUrl(char **url, unsigned type, const char *host, int port, const char *user,
                           const char *password, const char *tenant, const char *domain, const char *id);
axErrInfo axBuildAuthUrl(char **url, const char *format, const char *host, int port, const char *user,
                         const char *password, const char *tenant, const char *domain, const char *id);
axErrInfo axBuildPublicUrl(char **url, const char *format, const char *host, int port);
axErrInfo axIdRequestUrl(char **url, const char *host, int port, const char *tenant, const char *domain,
                         const char *user, const char *password, const char *id);
// Fills a record allocated by the caller (zeroed); on failure the record and
// its fields are freed and must not be freed again.
axErrInfo axParseUrl(const char *url, axUrlParser parsed);
void axFreeUrlParser(axUrlParser parsed);

// ---- Transport -----------------------------------------------------------
enum { AX_HTTP_GET = 0, AX_HTTP_PUT = 1, AX_HTTP_POST = 2, AX_HTTP_DELETE = 3 };
enum { AX_CONTENT_JSON = 0, AX_CONTENT_XML = 1, AX_CONTENT_TEXT = 2 };

// Reply buffer of a transfer; at most AX_REPLY_MAX bytes are taken. The
// service's replies are a few kilobytes of JSON, and parsing one costs some
// twenty times its size, so a larger reply is refused rather than read.
typedef struct axReplyBuffer {
  char *data;
  size_t length;
  size_t capacity;
} axReplyBuffer;
#define AX_REPLY_MAX ((size_t)1024 * 1024)

// Header values (tenant, domain, the value of axAddHeader) holding a line
// break are refused with code 4.
axErrInfo axBuildHeaders(struct curl_slist **headers, const char *tenant, const char *domain, int contentType);
axErrInfo axAddHeader(struct curl_slist **headers, const char *format, size_t formatLength, const char *value);
axErrInfo axCurlSetup(CURL **handle, struct curl_slist *headers);
// One synchronous transfer over the context's kept connection (a new one
// when there is none). Peer and host name are always verified; the context's
// cacert (a PEM file path) is the only trust anchor when given. A request
// with credentials (user information in the URL, an Authorization header)
// follows no redirect; others follow at most 3, over HTTPS only. On success
// and on an HTTP-status error *reply is the caller's.
axErrInfo performCurl(axSecContext ctx, struct curl_slist *headers, CURL **handle, const char *url, int method,
                      const char *body, char **reply);
void axReleaseRequest(CURL *handle, struct curl_slist *headers);
void axFreeHeaders(struct curl_slist *headers);
size_t axCurlWriteCallback(char *data, size_t size, size_t count, void *buffer);

// ---- Reply checks and conversions ----------------------------------------
axErrInfo axCheckServerResponse(server_response **envelope, const char *reply);
axErrInfo axCheckResponseData(const char *reply);
axErrInfo axStoreLoginToken(axSecContext_impl *ctx, const char *reply);
axErrInfo axVersionsFromReply(axVersion **versions, axSize *count, const char *reply);
axErrInfo axVersionedUriFromReply(char **uri, int64_t apiVersion, const char *reply);
axErrInfo axCertificateFromReply(const char *reply, char *buffer, size_t size, int format);
axErrInfo axParseBannerResponse(const char *reply, char **banner);
axErrInfo axPasswordChangeBody(char **body, axChangeUserPassword change);
axErrInfo axAppendText(char **buffer, size_t *capacity, const char *text);
axErrInfo axAppendStringField(char **buffer, size_t *capacity, const char *name, const char *value, int last);
axErrInfo axAppendNumberField(char **buffer, size_t *capacity, const char *name, int64_t value, int last);
axErrInfo axAppendBooleanField(char **buffer, size_t *capacity, const char *name, int flag, int last);
axErrInfo axMakeId(int64_t id, axId *out);
void axReplaceErrInfoMessage(axErrInfo err, const char *text);
void axAppendServerMessage(axErrInfo err, const char *text);
void axMergeErrInfo(axErrInfo err, axErrInfo other);
axErrInfo axAugmentErrInfo(axErrInfo err, const char *reply);

// ---- Request sequences ---------------------------------------------------
axErrInfo axGetVersions(axSecContext ctx, char **reply);
axErrInfo axGetVersionedUri(axSecContext ctx, int64_t apiVersion, char **uri);
axErrInfo axChangePasswordRequest(axSecContext ctx, const char *user, const char *password,
                                  axChangeUserPassword change);

#ifdef __cplusplus
}
#endif
