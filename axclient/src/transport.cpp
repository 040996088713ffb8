// The HTTPS transport: header lists, the easy handle and its options (trust,
// limits, redirects), the connection a context keeps for its requests, the
// method table, the map of libcurl results to library codes, the reply
// buffer and the HTTP-status errors.
#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "axinternal.h"
#include "axrequest.h"

// The connection cache of one context, shared by the easy handles of its
// requests: the next request of a sequence goes over the connection the
// last one left open. libcurl reuses a connection only for the same host,
// port and TLS settings, and every request sets the same verification
// options, so a reused connection is one that passed the same checks.
struct axConnection {
  CURLSH *share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

void lock_share(CURL *, curl_lock_data data, curl_lock_access, void *user) {
  static_cast<axConnection *>(user)->locks[data].lock();
}
void unlock_share(CURL *, curl_lock_data data, void *user) { static_cast<axConnection *>(user)->locks[data].unlock(); }

// The context's connection cache, made at its first request; null when it
// cannot be made (the request then opens a connection of its own).
CURLSH *context_share(axSecContext_impl *ctx) {
  if (!ctx) return nullptr;
  if (ctx->connection) return ctx->connection->share;
  auto conn = std::make_unique<axConnection>();
  conn->share = curl_share_init();
  if (!conn->share) return nullptr;
  if (curl_share_setopt(conn->share, CURLSHOPT_LOCKFUNC, lock_share) != CURLSHE_OK ||
      curl_share_setopt(conn->share, CURLSHOPT_UNLOCKFUNC, unlock_share) != CURLSHE_OK ||
      curl_share_setopt(conn->share, CURLSHOPT_USERDATA, conn.get()) != CURLSHE_OK ||
      curl_share_setopt(conn->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(conn->share);
    return nullptr;
  }
  ctx->connection = conn.release();
  return ctx->connection->share;
}

struct Method {
  long expected;
  int code;
  const char *format;
};
const Method kMethods[] = {
    {200, AX_ERR_HTTP_GET, "GET failed with HTTP-ERROR: %ld"},
    {200, AX_ERR_HTTP_PUT, "PUT failed with HTTP-ERROR: %ld"},
    {201, AX_ERR_HTTP_POST, "POST failed with HTTP-ERROR: %ld"},
    {204, AX_ERR_HTTP_DELETE, "DELETE failed with HTTP-ERROR: %ld"},
};

int code_of_curl_result(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return AX_ERR_RESOLVE;
    case CURLE_COULDNT_CONNECT:
      return AX_ERR_CONNECT;
    case CURLE_URL_MALFORMAT:
      return AX_ERR_URL_MALFORMED;
    case CURLE_PEER_FAILED_VERIFICATION:
      return AX_ERR_PEER_CERT;
    default:
      return AX_ERR_TRANSPORT;
  }
}

struct ParserFree {
  void operator()(axUrlParser_impl *p) const { axFreeUrlParser(p); }
};
struct WipedText {
  void operator()(char *p) const { ax::wipe_free(p); }
};
using Text = std::unique_ptr<char, WipedText>;

axErrInfo append_header(struct curl_slist **headers, const char *text, const char *failure) {
  struct curl_slist *grown = curl_slist_append(*headers, text);
  if (!grown) return axCreateErrInfo(AX_ERR_SETOPT, failure);
  *headers = grown;
  return nullptr;
}

// libcurl sends header lines as given: a line break in a caller's value
// would add header lines (or a request) of the caller's own.
bool has_line_break(const char *value) { return strpbrk(value, "\r\n") != nullptr; }

axErrInfo refuse_line_break() { return axCreateErrInfo(AX_ERR_ARG, "Header value must not contain a line break"); }

axErrInfo append_formatted(struct curl_slist **headers, const char *fmt, const char *value, const char *failure) {
  if (has_line_break(value)) return refuse_line_break();
  Text text(ax::format(fmt, value));
  if (!text) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while creating CURL headers");
  return append_header(headers, text.get(), failure);
}

axErrInfo content_headers(struct curl_slist **headers, int contentType) {
  static const char *const kTypes[][2] = {
      {"Content-Type: application/json", "Accept: application/json"},
      {"Content-Type: application/xml", "Accept: application/xml"},
      {"Content-Type: text/plain", "Accept: text/plain"},
  };
  if (contentType < 0 || contentType > AX_CONTENT_TEXT)
    return axCreateErrInfo(AX_ERR_CONTENT_TYPE, "This content type not supported by kelvo service");
  if (axErrInfo err = append_header(headers, kTypes[contentType][0], "Could not set Content-Type in CURL headers"))
    return err;
  return append_header(headers, kTypes[contentType][1], "Could not set Accept type in CURL headers");
}

// Rebuilds url from its parsed form (IPv6 hosts in brackets).
axErrInfo rebuild_url(const char *url, Text *out) {
  auto *rec = static_cast<axUrlParser_impl *>(calloc(1, sizeof(axUrlParser_impl)));
  if (!rec) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while initializing axUrlParser");
  if (axErrInfo err = axParseUrl(url, rec)) {
    axFreeErrInfo(err);
    return axCreateErrInfo(AX_ERR_NOMEM, "Error while parsing the URL");
  }
  std::unique_ptr<axUrlParser_impl, ParserFree> parsed(rec);
  char *text = rec->query ? ax::format("%s://%s:%d%s?%s", rec->protocol, rec->host, rec->port, rec->path, rec->query)
                          : ax::format("%s://%s:%d%s", rec->protocol, rec->host, rec->port, rec->path);
  if (rec->host) explicit_bzero(rec->host, strlen(rec->host));
  if (!text) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while initializing URL");
  out->reset(text);
  return nullptr;
}

template <typename V>
bool set(CURL *h, CURLoption opt, V value) {
  return curl_easy_setopt(h, opt, value) == CURLE_OK;
}

// True when the request carries credentials: user information in its URL
// (basic authentication) or an Authorization header of the caller's.
bool carries_credentials(const char *url, const struct curl_slist *headers) {
  const char *authority = strstr(url, "://");
  authority = authority ? authority + 3 : url;
  const size_t end = strcspn(authority, "/?#");
  if (memchr(authority, '@', end)) return true;
  for (const struct curl_slist *p = headers; p; p = p->next)
    if (p->data && strncasecmp(p->data, "Authorization:", 14) == 0) return true;
  return false;
}

// Redirects: a request that carries credentials follows none (they would go
// to wherever the reply points, and a login would take its token from
// there); any other follows at most kMaxRedirects, over HTTPS only.
constexpr long kMaxRedirects = 3;
axErrInfo set_redirects(CURL *h, bool credentials) {
  if (!set(h, CURLOPT_FOLLOWLOCATION, credentials ? 0L : 1L) || !set(h, CURLOPT_MAXREDIRS, kMaxRedirects) ||
      !set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") || !set(h, CURLOPT_UNRESTRICTED_AUTH, 0L))
    return axCreateErrInfo(AX_ERR_SETOPT, "Could not set redirection in CURL object");
  return nullptr;
}

// Trust (peer and host always verified; cacert the only anchor when given)
// and bounded time: the connection, a stalled transfer and the whole request.
axErrInfo set_trust_and_limits(CURL *h, const axSecContext_impl *ctx) {
  const char *cacert = ctx ? ctx->cacert : nullptr;
  if (cacert && (!set(h, CURLOPT_CAINFO, cacert) || !set(h, CURLOPT_CAPATH, static_cast<char *>(nullptr))))
    return axCreateErrInfo(AX_ERR_SETOPT, "Can't set cacert");
  if (!set(h, CURLOPT_SSL_VERIFYPEER, 1L)) return axCreateErrInfo(AX_ERR_SETOPT, "Can't set verify peer option");
  if (!set(h, CURLOPT_SSL_VERIFYHOST, 2L)) return axCreateErrInfo(AX_ERR_SETOPT, "Can't set verify host option");
  const ax::TransferLimits &lim = ax::transfer_limits();
  if (!set(h, CURLOPT_CONNECTTIMEOUT, lim.connect_timeout) || !set(h, CURLOPT_LOW_SPEED_LIMIT, 1L) ||
      !set(h, CURLOPT_LOW_SPEED_TIME, lim.low_speed_time) || !set(h, CURLOPT_TIMEOUT, lim.total_time))
    return axCreateErrInfo(AX_ERR_SETOPT, "Could not set the time limits in CURL object");
  return nullptr;
}

axErrInfo set_transfer(CURL *h, const char *url, char *errbuf, axReplyBuffer *reply, axSecContext_impl *ctx,
                       bool credentials) {
  if (!set(h, CURLOPT_URL, url)) return axCreateErrInfo(AX_ERR_SETOPT, "Could not set URL in CURL object");
  if (!set(h, CURLOPT_ERRORBUFFER, errbuf))
    return axCreateErrInfo(AX_ERR_SETOPT, "Could not set ERRORBUFFER in CURL object");
  if (!set(h, CURLOPT_WRITEFUNCTION, axCurlWriteCallback))
    return axCreateErrInfo(AX_ERR_SETOPT, "Could not set WRITEFUNCTION in CURL object");
  if (!set(h, CURLOPT_WRITEDATA, reply))
    return axCreateErrInfo(AX_ERR_SETOPT, "Could not set WRITEDATA in curl object");
  if (axErrInfo err = set_trust_and_limits(h, ctx)) return err;
  if (axErrInfo err = set_redirects(h, credentials)) return err;
  if (CURLSH *share = context_share(ctx); share && !set(h, CURLOPT_SHARE, share))
    return axCreateErrInfo(AX_ERR_SETOPT, "Could not set the connection cache in CURL object");
  return nullptr;
}

axErrInfo set_method(CURL *h, int method, const char *body) {
  const char *failed = "Could not set REQUESTTYPE in curl object";
  switch (method) {
    case AX_HTTP_GET:
      return nullptr;
    case AX_HTTP_POST:
      if (!body && !set(h, CURLOPT_POSTFIELDSIZE, 0L))
        return axCreateErrInfo(AX_ERR_SETOPT, "Could not set the post field-size");
      if (!set(h, CURLOPT_POSTFIELDS, body ? body : "")) return axCreateErrInfo(AX_ERR_SETOPT, failed);
      return nullptr;
    case AX_HTTP_PUT:
      if (!set(h, CURLOPT_CUSTOMREQUEST, "PUT") || !set(h, CURLOPT_POSTFIELDS, body ? body : ""))
        return axCreateErrInfo(AX_ERR_SETOPT, failed);
      return nullptr;
    case AX_HTTP_DELETE:
      if (!set(h, CURLOPT_CUSTOMREQUEST, "DELETE")) return axCreateErrInfo(AX_ERR_SETOPT, failed);
      return nullptr;
    default:
      return axCreateErrInfo(AX_ERR_UNKNOWN_TYPE, "Unrecognized request method");
  }
}

// The status error of a reply, enriched from its body.
axErrInfo status_error(long status, int method, const char *reply) {
  const Method &m = kMethods[method];
  char *text = static_cast<char *>(malloc(64));
  if (!text) return axCreateHttpErrInfo(status, AX_ERR_NOMEM, "Insufficient memory to store HTTP error message");
  snprintf(text, 64, m.format, status);
  axErrInfo err = axCreateHttpErrInfo(status, m.code, text);
  free(text);
  if (axErrInfo own = axAugmentErrInfo(err, reply)) {
    axFreeErrInfo(err);
    return own;
  }
  return err;
}

}  // namespace

extern "C" {

axErrInfo axBuildHeaders(struct curl_slist **headers, const char *tenant, const char *domain, int contentType) {
  if (!headers) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to struct curl_slist object is null");
  if (domain) {
    if (axErrInfo err = append_formatted(headers, "tenant: %s", tenant ? tenant : "default",
                                         "Could not set tenant name in CURL headers"))
      return err;
    if (axErrInfo err = append_formatted(headers, "domain: %s", domain, "Could not set domain name in CURL headers"))
      return err;
  } else if (tenant) {
    return axCreateErrInfo(AX_ERR_ARG, "Domain cannot be null when tenant is not null");
  }
  axErrInfo err = content_headers(headers, contentType);
  if (domain) axLog(AX_LOG_INFO, "FINAL DOMAIN HEADER : %s\n", domain);
  return err;
}

axErrInfo axAddHeader(struct curl_slist **headers, const char *format, size_t formatLength, const char *value) {
  if (!value || !headers || !format)
    return axCreateErrInfo(AX_ERR_ARG, "Given pointer to struct curl_slist object is null");
  if (has_line_break(value)) return refuse_line_break();
  size_t size = formatLength + strlen(value) + 1;
  Text text(static_cast<char *>(malloc(size)));
  if (!text) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while creating CURL headers");
  snprintf(text.get(), size, format, value);
  return append_header(headers, text.get(), "Could not set tenant name in CURL headers");
}

axErrInfo axCurlSetup(CURL **handle, struct curl_slist *headers) {
  if (!handle) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to CURL object is null");
  *handle = curl_easy_init();
  if (!*handle) return axCreateErrInfo(AX_ERR_INIT, "Could not create a CURL object");
  const char *failure = nullptr;
  if (!set(*handle, CURLOPT_HTTPHEADER, headers))
    failure = "Could not set HTTPHEADER in CURL object";
  else if (!set(*handle, CURLOPT_HEADER, 0L))
    failure = "Could not set HEADER in CURL object";
  else if (!set(*handle, CURLOPT_FOLLOWLOCATION, 1L))
    failure = "Could not set redirection in CURL object";
  if (!failure) return nullptr;
  curl_easy_cleanup(*handle);
  *handle = nullptr;
  return axCreateErrInfo(AX_ERR_SETOPT, failure);
}

size_t axCurlWriteCallback(char *data, size_t size, size_t count, void *buffer) {
  auto *reply = static_cast<axReplyBuffer *>(buffer);
  size_t chunk = size * count;
  if (count && chunk / count != size) return 0;
  if (chunk > AX_REPLY_MAX - reply->length) {
    axLog(AX_LOG_ERROR, "Reply larger than %zu bytes\n", static_cast<size_t>(AX_REPLY_MAX));
    return 0;
  }
  if (reply->length + chunk + 1 > reply->capacity) {
    size_t grown = reply->capacity ? reply->capacity : 1024;
    while (grown < reply->length + chunk + 1) grown *= 2;
    if (grown > AX_REPLY_MAX + 1) grown = AX_REPLY_MAX + 1;  // never more than the cap holds
    // A new block, not realloc: the old one (a reply may hold a token) is
    // wiped before it goes.
    char *p = static_cast<char *>(malloc(grown));
    if (!p) {
      axLog(AX_LOG_ERROR, "Memory Allocation Error (insufficient for CURL buffer)\n");
      return 0;
    }
    if (reply->data) {
      memcpy(p, reply->data, reply->length);
      explicit_bzero(reply->data, reply->capacity);
      free(reply->data);
    }
    reply->data = p;
    reply->capacity = grown;
  }
  memcpy(reply->data + reply->length, data, chunk);
  reply->length += chunk;
  reply->data[reply->length] = '\0';
  return chunk;
}

axErrInfo performCurl(axSecContext ctx, struct curl_slist *headers, CURL **handle, const char *url, int method,
                      const char *body, char **reply) {
  if (!handle) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to CURL object is null");
  if (!url) return axCreateErrInfo(AX_ERR_ARG, "Passed URL is NULL");
  if (!reply) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to C-string CURL object is null");
  *reply = nullptr;
  if (method < AX_HTTP_GET || method > AX_HTTP_DELETE)
    return axCreateErrInfo(AX_ERR_UNKNOWN_TYPE, "Unrecognized request method");
  axLog(AX_LOG_INFO, "URL in performCurl:\n%s\n", url);
  if (axErrInfo err = axCurlSetup(handle, headers)) return err;
  Text sent;
  if (axErrInfo err = rebuild_url(url, &sent)) return err;
  const char *target = sent.get();
  if (!target) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while initializing URL");
  axLog(AX_LOG_INFO, "ConstructedURL in performCurl:\n%s\n", target);

  axReplyBuffer buf{static_cast<char *>(calloc(1, 1024)), 0, 1024};
  if (!buf.data) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory to initializing CURL resp. buffer");
  char errbuf[CURL_ERROR_SIZE] = {};
  axSecContext_impl *rec = ctx ? ctx->impl : nullptr;
  axErrInfo err = set_transfer(*handle, target, errbuf, &buf, rec, carries_credentials(target, headers));
  if (!err) err = set_method(*handle, method, body);
  if (!err) {
    CURLcode rc = curl_easy_perform(*handle);
    if (rc != CURLE_OK) {
      const char *text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      err = axCreateErrInfo(code_of_curl_result(rc), text);
      axLog(AX_LOG_ERROR, "Curl failure [%d]: %s\n", static_cast<int>(rc), ax::printable(text).c_str());
    }
  }
  // Nothing but the option that names the buffer may outlive this call.
  curl_easy_setopt(*handle, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
  // A reply cut off by a failure may still hold part of a token.
  if (err) {
    explicit_bzero(buf.data, buf.capacity);
    free(buf.data);
    return err;
  }
  long status = 0;
  if (curl_easy_getinfo(*handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    explicit_bzero(buf.data, buf.capacity);
    free(buf.data);
    return axCreateErrInfo(AX_ERR_SETOPT, "Could not retrieve response code from CURL response");
  }
  *reply = buf.data;
  if (status == kMethods[method].expected) return nullptr;
  return status_error(status, method, *reply);
}

void axFreeConnection(axConnection *conn) {
  if (!conn) return;
  // Closes the kept connection; the share is in use only while a request
  // of the context's has not been released.
  if (curl_share_cleanup(conn->share) != CURLSHE_OK) return;
  delete conn;
}

void axReleaseRequest(CURL *handle, struct curl_slist *headers) {
  if (handle) curl_easy_cleanup(handle);
  axFreeHeaders(headers);
}

void axFreeHeaders(struct curl_slist *headers) {
  // Headers may carry a bearer code: wipe them before they go.
  for (struct curl_slist *p = headers; p; p = p->next)
    if (p->data) explicit_bzero(p->data, strlen(p->data));
  if (headers) curl_slist_free_all(headers);
}

}  // extern "C"
