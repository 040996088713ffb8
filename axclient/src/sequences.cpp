// Request sequences shared by the public calls: the supported versions, the
// base path of one API version, and the password change.
#include <stdlib.h>
#include <string.h>

#include "axinternal.h"
#include "axrequest.h"

extern "C" {

axErrInfo axGetVersions(axSecContext ctx, char **reply) {
  // Cleared before any check, so a caller may free *reply whatever the outcome.
  if (reply) *reply = nullptr;
  // The context is judged before the reply pointer, so when both are wrong the context error is
  // returned.
  if (axErrInfo err = axCheckContext(ctx)) return err;
  if (!reply) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to C-string CURL object is null");
  struct curl_slist *headers = nullptr;
  const axSecContext_impl *c = ctx->impl;
  if (axErrInfo err = axBuildHeaders(&headers, c->tenant, c->domain, AX_CONTENT_JSON)) {
    // The headers are released on failure as well, in case some were added before the error.
    axFreeHeaders(headers);
    return err;
  }
  char *url = nullptr;
  if (axErrInfo err = axPublicRequestUrl(&url, AX_PUB_VERSION, c->host, c->port)) {
    axFreeHeaders(headers);
    return err;
  }
  axLog(AX_LOG_INFO, "FINAL URL : %s\n", url);
  CURL *handle = nullptr;
  axErrInfo err = performCurl(ctx, headers, &handle, url, AX_HTTP_GET, nullptr, reply);
  // The hint is added to any error from performCurl, and the original error is still the one
  // returned.
  if (err) axAppendServerMessage(err, "Make sure that server is running");
  free(url);
  axReleaseRequest(handle, headers);
  return err;
}

// Asks the server for its versions on every call, then picks the path for apiVersion out of that
// reply. On success the caller receives the string in *uri.
axErrInfo axGetVersionedUri(axSecContext ctx, int64_t apiVersion, char **uri) {
  if (!uri) return axCreateErrInfo(AX_ERR_ARG, "Passed pointer to version uri string is NULL");
  *uri = nullptr;
  char *reply = nullptr;
  axErrInfo err = axGetVersions(ctx, &reply);
  if (!err) err = axVersionedUriFromReply(uri, apiVersion, reply);
  // Runs on success and failure alike: reply is null if nothing arrived, and free accepts null.
  free(reply);
  return err;
}

axErrInfo axChangePasswordRequest(axSecContext ctx, const char *user, const char *password,
                                  axChangeUserPassword change) {
  if (!ctx) return axCreateErrInfo(AX_ERR_NO_CONTEXT, "Passed context object is NULL");
  if (!ctx->impl) return axCreateErrInfo(AX_ERR_NO_CONTEXT_IMPL, "Passed context_impl object is NULL");
  if (!change) return axCreateErrInfo(AX_ERR_NO_CHANGE, "Given axChangeUserPasswrd object is NULL");
  if (!*change) return axCreateErrInfo(AX_ERR_NO_CHANGE_IMPL, "Given axChangeUserPasswrd_impl object is NULL");
  const axSecContext_impl *c = ctx->impl;
  // A context without a domain counts as local. With a domain such as "corp" the call ends here,
  // before any URL or body is built.
  if (c->domain && strcmp(c->domain, "local") != 0)
    return axCreateErrInfo(AX_ERR_ARG, "Only local users can change their password");
  struct curl_slist *headers = nullptr;
  if (axErrInfo err = axBuildHeaders(&headers, c->tenant, c->domain, AX_CONTENT_JSON)) {
    axFreeHeaders(headers);
    return err;
  }
  char *url = nullptr;
  if (axErrInfo err =
          axAuthRequestUrl(&url, AX_SEC_UPDATE_PASSWORD, c->host, c->port, user, password, nullptr, nullptr, nullptr)) {
    axFreeHeaders(headers);
    return err;
  }
  char *body = nullptr;
  char *reply = nullptr;
  CURL *handle = nullptr;
  // From here each step runs only if the one before succeeded, and no step returns early, so the
  // cleanup below is always reached. If the body fails, handle and reply are still null.
  axErrInfo err = axPasswordChangeBody(&body, change);
  if (!err) err = performCurl(ctx, headers, &handle, url, AX_HTTP_POST, body, &reply);
  // A transfer without error is not enough: the server can refuse the change in its reply, so that
  // is checked too.
  if (!err) err = axCheckResponseData(reply);
  // URL and body are built from the passwords, so they go through wipe_free instead of the plain
  // free used for the reply.
  ax::wipe_free(url);
  ax::wipe_free(body);
  free(reply);
  axReleaseRequest(handle, headers);
  return err;
}

}  // extern "C"
