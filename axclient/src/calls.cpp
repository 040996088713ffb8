// The public calls: check the arguments and the context, build the header
// list, the URL (and the body), run one request, convert the reply and
// release everything the call made.
#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include "axcalls.h"
#include "axinternal.h"

namespace {

axErrInfo headers_for(struct curl_slist **headers, const char *tenant, const char *domain, int type) {
  *headers = nullptr;
  axErrInfo err = axBuildHeaders(headers, tenant, domain, type);
  if (err) {
    axFreeHeaders(*headers);
    *headers = nullptr;
  }
  return err;
}

// Runs one request on a built header list and URL (both released here) and
// hands a successful reply to convert.
template <typename Convert>
axErrInfo run(axSecContext ctx, struct curl_slist *headers, char *url, int method, Convert convert) {
  CURL *handle = nullptr;
  char *reply = nullptr;
  axErrInfo err = performCurl(ctx, headers, &handle, url, method, nullptr, &reply);
  if (!err) err = convert(reply);
  ax::wipe_free(url);
  ax::wipe_free(reply);  // a login reply holds the token
  axReleaseRequest(handle, headers);
  return err;
}

// A public GET of type with the context's tenant and domain.
template <typename Convert>
axErrInfo public_get(axSecContext ctx, int type, int contentType, Convert convert) {
  const axSecContext_impl *c = ctx->impl;
  struct curl_slist *headers;
  if (axErrInfo err = headers_for(&headers, c->tenant, c->domain, contentType)) return err;
  char *url = nullptr;
  if (axErrInfo err = axPublicRequestUrl(&url, type, c->host, c->port)) {
    axFreeHeaders(headers);
    return err;
  }
  return run(ctx, headers, url, AX_HTTP_GET, convert);
}

axErrInfo check_login_context(axSecContext ctx) {
  if (!ctx) return axCreateErrInfo(AX_ERR_ARG, "Passed Context object is NULL");
  if (!ctx->impl) return axCreateErrInfo(AX_ERR_INIT, "axContext_impl is null in passed axContext object");
  return nullptr;
}

axErrInfo store_tenant_domain(axSecContext_impl *c, const char *tenant, const char *domain) {
  if (tenant && !ax::replace(&c->tenant, tenant))
    return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory when storing tenant in context");
  if (domain && !ax::replace(&c->domain, domain))
    return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory when storing domain in context");
  return nullptr;
}

// Replaces the process-wide base path with the one the service gives for
// API version 1 (the default when it gives none).
axErrInfo learn_base_path(axSecContext ctx) {
  ax::reset_base_path();
  char *uri = nullptr;
  if (axErrInfo err = axGetVersionedUri(ctx, 1, &uri)) return err;
  if (uri) ax::set_versioned_base_path(uri);
  return nullptr;
}

axErrInfo login_post(axSecContext ctx, struct curl_slist *headers, char *url) {
  return run(ctx, headers, url, AX_HTTP_POST, [ctx](const char *reply) { return axStoreLoginToken(ctx->impl, reply); });
}

// An URL-escaped copy of a caller's id (heap, freed with free).
char *escape_id(const char *id) {
  char *escaped = curl_easy_escape(nullptr, id, 0);
  if (!escaped) return nullptr;
  char *copy = ax::dup(escaped);
  curl_free(escaped);
  return copy;
}

}  // namespace

extern "C" {

axErrInfo axGetSupportedVersions(axSecContext ctx, axVersion **versions, axSize *count) {
  if (versions) *versions = nullptr;
  if (count) *count = 0;
  char *reply = nullptr;
  axErrInfo err = axGetVersions(ctx, &reply);
  if (!err) err = axVersionsFromReply(versions, count, reply);
  free(reply);
  return err;
}

axErrInfo axGetServerCertificate(axSecContext ctx, int format, char *buffer, size_t size) {
  if (axErrInfo err = axCheckContext(ctx)) return err;
  if (!buffer) return axCreateErrInfo(AX_ERR_ARG, "Given buffer for server certificate is NULL");
  if (format != AX_CERT_PEM && format != AX_CERT_PEMTEXT)
    return axCreateErrInfo(AX_ERR_UNKNOWN_TYPE, "Server Certificate format not supprted");
  int type = format == AX_CERT_PEM ? AX_PUB_CERT_PEM : AX_PUB_CERT_TEXT;
  int content = format == AX_CERT_PEM ? AX_CONTENT_JSON : AX_CONTENT_TEXT;
  return public_get(ctx, type, content,
                    [=](const char *reply) { return axCertificateFromReply(reply, buffer, size, format); });
}

axErrInfo axGetServerInfoList(axSecContext ctx, axServerInfoList *out) {
  if (out) *out = nullptr;
  if (axErrInfo err = axCheckContext(ctx)) return err;
  if (axErrInfo err = axCreateServerInfoList(out)) return err;
  axErrInfo err = public_get(ctx, AX_PUB_INFO, AX_CONTENT_JSON,
                             [out](const char *reply) { return axServerInfoListFromReply(*out, reply); });
  if (err) {
    axFreeServerInfoList(*out);
    *out = nullptr;
  }
  return err;
}

axErrInfo axGetBannerText(axSecContext ctx, char **banner) {
  axLog(AX_LOG_INFO, "Entered function - axGetBannerText.\n");
  if (banner) *banner = nullptr;
  if (axErrInfo err = axCheckContext(ctx)) return err;
  const axSecContext_impl *c = ctx->impl;
  struct curl_slist *headers;
  if (axErrInfo err = headers_for(&headers, c->tenant, c->domain, AX_CONTENT_JSON)) return err;
  axLog(AX_LOG_INFO, "Successfully created the CURL headers.\n");
  char *url = nullptr;
  if (axErrInfo err = axPublicRequestUrl(&url, AX_PUB_BANNER, c->host, c->port)) {
    axFreeHeaders(headers);
    return err;
  }
  axLog(AX_LOG_INFO, "Target URL creation - Successful.\n");
  return run(ctx, headers, url, AX_HTTP_GET, [banner](const char *reply) {
    axErrInfo err = axParseBannerResponse(reply, banner);
    if (!err && *banner) axLog(AX_LOG_INFO, "Banner text: %s\n", ax::printable(*banner).c_str());
    return err;
  });
}

axErrInfo axChangePasswordAs(axSecContext ctx, const char *user, const char *password, axChangeUserPassword change) {
  return axChangePasswordRequest(ctx, user, password, change);
}

axErrInfo axLogin(const char *tenant, const char *domain, const char *user, const char *password, axSecContext ctx) {
  if (!user || !password) return axCreateErrInfo(AX_ERR_ARG, "Either of domain/username/password is NULL");
  if (axErrInfo err = check_login_context(ctx)) return err;
  if (ax::plain_http()) return axCreateErrInfo(AX_ERR_ARG, ax::kPlainHttpRefused);
  axSecContext_impl *c = ctx->impl;
  if (axErrInfo err = store_tenant_domain(c, tenant, domain)) return err;
  if (!ax::replace(&c->user, user, true))
    return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory when storing username in context");
  if (!ax::replace(&c->password, password, true))
    return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory when storing password in context");
  struct curl_slist *headers;
  if (axErrInfo err = headers_for(&headers, tenant, domain, AX_CONTENT_JSON)) return err;
  if (axErrInfo err = learn_base_path(ctx)) {
    axFreeHeaders(headers);
    return err;
  }
  char *url = nullptr;
  if (axErrInfo err =
          axAuthRequestUrl(&url, AX_SEC_AUTHENTICATE, c->host, c->port, user, password, nullptr, nullptr, nullptr)) {
    axFreeHeaders(headers);
    return err;
  }
  return login_post(ctx, headers, url);
}

axErrInfo axCLPLogin(const char *tenant, const char *domain, const char *code, const char *issuer, axSecContext ctx) {
  if (!code || !issuer) return axCreateErrInfo(AX_ERR_ARG, "Either of domain/authcode/issuer is NULL");
  if (axErrInfo err = check_login_context(ctx)) return err;
  if (ax::plain_http()) return axCreateErrInfo(AX_ERR_ARG, ax::kPlainHttpRefused);
  axSecContext_impl *c = ctx->impl;
  if (axErrInfo err = store_tenant_domain(c, tenant, domain)) return err;
  axLog(AX_LOG_INFO, "In axCLPLogin\n");
  static const char kBearer[] = "Authorization: Bearer %s";
  static const char kIssuer[] = "issuer: %s";
  struct curl_slist *headers;
  if (axErrInfo err = headers_for(&headers, tenant, domain, AX_CONTENT_JSON)) return err;
  axErrInfo err = axAddHeader(&headers, kBearer, sizeof kBearer - 1, code);
  if (!err) err = axAddHeader(&headers, kIssuer, sizeof kIssuer - 1, issuer);
  if (!err) err = learn_base_path(ctx);
  char *url = nullptr;
  if (!err) err = axBuildPublicUrl(&url, AX_CLP_AUTHENTICATE_FORMAT, c->host, c->port);
  if (err) {
    axFreeHeaders(headers);
    return err;
  }
  return login_post(ctx, headers, url);
}

axErrInfo axLogout(axSecContext ctx) {
  if (ctx && ctx->impl) {
    axSecContext_impl *c = ctx->impl;
    ax::wipe_free(c->user);
    ax::wipe_free(c->password);
    c->user = c->password = nullptr;
    if (c->token) {
      ax::wipe_free(c->token->samlToken);
      c->token->samlToken = nullptr;
    }
    c->state = AX_CTX_CLOSED;
  }
  ax::reset_base_path();
  return nullptr;
}

axErrInfo axChangePassword(axSecContext ctx, axChangeUserPassword change) {
  if (axErrInfo err = axCheckLoggedInContext(ctx)) return err;
  return axChangePasswordRequest(ctx, ctx->impl->user, ctx->impl->password, change);
}

axErrInfo axGetPrincipalDetails(axSecContext ctx, const char *id, axPrincipalDetails *out) {
  if (out) *out = nullptr;
  if (axErrInfo err = axCheckLoggedInContext(ctx)) return err;
  if (!id) return axCreateErrInfo(AX_ERR_ARG, "User-Id is NULL");
  if (!out) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to axPrincipalDetails object is null");
  char *escaped = escape_id(id);
  if (!escaped) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while copying user_id");
  const axSecContext_impl *c = ctx->impl;
  axErrInfo err = axCreatePrincipalDetails(out);
  if (!err && !*out)
    err = axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while initializing axPrincipalDetails");
  struct curl_slist *headers = nullptr;
  if (!err) err = headers_for(&headers, c->tenant, c->domain, AX_CONTENT_JSON);
  char *url = nullptr;
  if (!err) {
    err = axAuthRequestUrl(&url, AX_SEC_LOCAL_USER, c->host, c->port, c->user, c->password, nullptr, nullptr, escaped);
    if (err) axFreeHeaders(headers);
  }
  if (!err)
    err = run(ctx, headers, url, AX_HTTP_GET,
              [out](const char *reply) { return axPrincipalDetailsFromReply(*out, reply); });
  free(escaped);
  if (err) {
    axFreePrincipalDetails(*out);
    *out = nullptr;
  }
  return err;
}

axErrInfo axGetLdapUserDetails(axSecContext ctx, const char *tenant, const char *domain, const char *id,
                               axLdapUserDetails *out) {
  if (out) *out = nullptr;
  if (axErrInfo err = axCheckLoggedInContext(ctx)) return err;
  if (!domain) return axCreateErrInfo(AX_ERR_ARG, "Domain is NULL");
  if (!id) return axCreateErrInfo(AX_ERR_ARG, "User-Id is NULL");
  if (!out) return axCreateErrInfo(AX_ERR_ARG, "Pointer to axLdapUserDetails object is NULL");
  char *escaped = escape_id(id);
  if (!escaped) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while copying user_id");
  const axSecContext_impl *c = ctx->impl;
  axErrInfo err = axCreateLdapUserDetails(out);
  if (!err && !*out)
    err = axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while initializing axLdapUserDetails");
  struct curl_slist *headers = nullptr;
  if (!err) err = headers_for(&headers, c->tenant, c->domain, AX_CONTENT_JSON);
  char *url = nullptr;
  if (!err) {
    err = axIdRequestUrl(&url, c->host, c->port, tenant, domain, c->user, c->password, escaped);
    if (err) axFreeHeaders(headers);
  }
  if (!err)
    err = run(ctx, headers, url, AX_HTTP_GET,
              [out](const char *reply) { return axLdapUserDetailsFromReply((*out)->impl, reply); });
  free(escaped);
  if (err) {
    axFreeLdapUserDetails(*out);
    *out = nullptr;
  }
  return err;
}

void axFreeVersion(axVersion version) { free(version); }

void axFreeVersionList(axVersion *versions, axSize count) {
  if (!versions) return;
  for (axSize i = 0; i < count; ++i) free(versions[i]);
  free(versions);
}

}  // extern "C"
