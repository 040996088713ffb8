// Request URLs: the public and credentialed templates, percent-escaping of
// the caller's parts, and the URL parser that the transport rebuilds every
// URL from.
#include <curl/curl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "axinternal.h"
#include "axrequest.h"

namespace {

const char *const kPublicFormats[] = {
    "%s://%s:%d/auth-server/api/pub/version",    "%s://%s:%d/%s/pub/cert/pem/servercert",
    "%s://%s:%d/%s/pub/cert/pemtext/servercert", "%s://%s:%d/%s/pub/info",
    "%s://%s:%d/auth-server/api/pub/banner",
};

struct AuthFormat {
  const char *plain;
  const char *tenant_form;  // used with a domain other than "local"; or null
};
const AuthFormat kAuthFormats[] = {
    {"%s://%s:%s@%s:%d/%s/sec/users", "%s://%s:%s@%s:%d/%s/sec/query/tenants/%s/ldaps/%s/users"},
    {"%s://%s:%s@%s:%d/%s/sec/authenticate", nullptr},
    {nullptr, nullptr},
    {"%s://%s:%s@%s:%d/%s/sec/groups", "%s://%s:%s@%s:%d/%s/sec/query/tenants/%s/ldaps/%s/groups"},
    {nullptr, nullptr},
    {"%s://%s:%s@%s:%d/%s/sec/config/ldaps", nullptr},
    {nullptr, nullptr},
    {"%s://%s:%s@%s:%d/%s/sec/config/tenants", nullptr},
    {nullptr, nullptr},
    {"%s://%s:%s@%s:%d/%s/sec/local/currentuser/operation/updatepassword", nullptr},
    {"%s://%s:%s@%s:%d/%s/sec/local/config/options", nullptr},
    {"%s://%s:%s@%s:%d/%s/sec/local/config/accountoptions", nullptr},
    {"%s://%s:%s@%s:%d/%s/sec/query/local/users/%s", nullptr},
};

const char *const kIdTenantFormat = "%s://%s:%s@%s:%d/%s/sec/query/tenants/%s/ldaps/%s/users/%s/";
const char *const kIdLocalFormat = "%s://%s:%s@%s:%d/%s/sec/users/%s";
const char *const kEscapeFailed = "Unable to process input strings for use in the URL string";

bool is_other_domain(const char *domain) { return domain && strcmp(domain, "local") != 0; }

// A percent-encoded copy of a caller's text, wiped when it goes.
class Escaped {
 public:
  explicit Escaped(const char *text) : text_(text ? curl_easy_escape(nullptr, text, 0) : nullptr) {}
  ~Escaped() {
    if (text_) {
      explicit_bzero(text_, strlen(text_));
      curl_free(text_);
    }
  }
  Escaped(const Escaped &) = delete;
  Escaped &operator=(const Escaped &) = delete;
  const char *get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }

 private:
  char *text_;
};

// Formats a URL into a new heap text: 3 when the buffer cannot be allocated,
// 67 when formatting yields nothing.
axErrInfo format_url(char **url, const char *nomem, const char *noprint, const char *fmt, ...) {
  va_list ap, copy;
  va_start(ap, fmt);
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  axErrInfo err = nullptr;
  if (n <= 0) {
    err = axCreateErrInfo(AX_ERR_URL_FORMAT, noprint);
  } else if (!(*url = static_cast<char *>(malloc(static_cast<size_t>(n) + 1)))) {
    err = axCreateErrInfo(AX_ERR_NOMEM, nomem);
  } else if (vsnprintf(*url, static_cast<size_t>(n) + 1, fmt, ap) != n) {
    free(*url);
    *url = nullptr;
    err = axCreateErrInfo(AX_ERR_URL_FORMAT, noprint);
  }
  va_end(ap);
  return err;
}

axErrInfo refuse_bad_host() { return axCreateErrInfo(AX_ERR_ARG, AX_BAD_HOST_MESSAGE); }

axErrInfo refuse_plain_http() { return axCreateErrInfo(AX_ERR_ARG, ax::kPlainHttpRefused); }

char *dup_range(const char *begin, size_t n) { return strndup(begin, n); }

}  // namespace

extern "C" {

axErrInfo axBuildAuthUrl(char **url, const char *format, const char *host, int port, const char *user,
                         const char *password, const char *tenant, const char *domain, const char *id) {
  if (!url) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to string buffer is NULL");
  *url = nullptr;
  if (!format || !user || !password || !host)
    return axCreateErrInfo(AX_ERR_ARG, "(string-format/username/password/hostname is NULL");
  if (tenant && !domain) return axCreateErrInfo(AX_ERR_ARG, "Domain not specified with tenant");
  if (port < 0) return axCreateErrInfo(AX_ERR_ARG, "axPort cannot be negative");
  if (!axHostIsValid(host)) return refuse_bad_host();
  if (ax::plain_http()) return refuse_plain_http();
  Escaped euser(user), epass(password);
  if (!euser || !epass) return axCreateErrInfo(AX_ERR_TRANSPORT, kEscapeFailed);
  const char *nomem = "Found insufficient memory for URL string";
  const char *noprint = id ? "Could not print url string with parameter" : "Could not print url string";
  const char *idtext = id ? id : "";
  axErrInfo err;
  if (domain) {
    Escaped etenant(tenant ? tenant : nullptr), edomain(domain);
    if (!edomain || (tenant && !etenant)) return axCreateErrInfo(AX_ERR_TRANSPORT, kEscapeFailed);
    err = format_url(url, nomem, noprint, format, ax::scheme(), euser.get(), epass.get(), host, port,
                     ax::base_path().c_str(), tenant ? etenant.get() : "default", edomain.get(), idtext);
  } else {
    err = format_url(url, nomem, noprint, format, ax::scheme(), euser.get(), epass.get(), host, port,
                     ax::base_path().c_str(), idtext);
  }
  if (err) return err;
  axLog(AX_LOG_INFO, "FINAL URL : %s\n", *url);
  return nullptr;
}

axErrInfo axAuthRequestUrl(char **url, unsigned type, const char *host, int port, const char *user,
                           const char *password, const char *tenant, const char *domain, const char *id) {
  if (!url) return axCreateErrInfo(AX_ERR_ARG, "Pointer to url string buffer is NULL");
  *url = nullptr;
  if (!host || !user || !password) return axCreateErrInfo(AX_ERR_ARG, "Either of hostname/uname/password is NULL");
  if (type >= sizeof(kAuthFormats) / sizeof(kAuthFormats[0]) || !kAuthFormats[type].plain)
    return axCreateErrInfo(AX_ERR_UNKNOWN_TYPE, "Unrecognized brisel auth-service request type");
  const AuthFormat &f = kAuthFormats[type];
  if (f.tenant_form && is_other_domain(domain))
    return axBuildAuthUrl(url, f.tenant_form, host, port, user, password, tenant ? tenant : "default", domain, id);
  return axBuildAuthUrl(url, f.plain, host, port, user, password, nullptr, nullptr, id);
}

axErrInfo axPublicRequestUrl(char **url, int type, const char *host, int port) {
  if (!url) return axCreateErrInfo(AX_ERR_ARG, "Pointer to url string buffer is NULL");
  *url = nullptr;
  if (!host) return axCreateErrInfo(AX_ERR_ARG, "Hostname is not provided");
  if (port < 0) return axCreateErrInfo(AX_ERR_ARG, "axPort cannot be negative");
  if (!axHostIsValid(host)) return refuse_bad_host();
  if (type < 0 || type > AX_PUB_BANNER)
    return axCreateErrInfo(AX_ERR_UNKNOWN_TYPE, "Unrecognized brisel public auth-service request type");
  const char *nomem = "Found insufficient memory to create URL string";
  return format_url(url, nomem, nomem, kPublicFormats[type], ax::scheme(), host, port, ax::base_path().c_str());
}

axErrInfo axBuildPublicUrl(char **url, const char *format, const char *host, int port) {
  if (!url) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to string buffer is NULL");
  *url = nullptr;
  if (!format || !host) return axCreateErrInfo(AX_ERR_ARG, "(string-format/hostname is NULL");
  if (port < 0) return axCreateErrInfo(AX_ERR_ARG, "axPort cannot be negative");
  if (!axHostIsValid(host)) return refuse_bad_host();
  if (axErrInfo err = format_url(url, "Found insufficient memory for URL string", "Could not print url string", format,
                                 ax::scheme(), host, port, ax::base_path().c_str()))
    return err;
  axLog(AX_LOG_INFO, "FINAL URL : %s\n", *url);
  return nullptr;
}

axErrInfo axIdRequestUrl(char **url, const char *host, int port, const char *tenant, const char *domain,
                         const char *user, const char *password, const char *id) {
  if (!url) return axCreateErrInfo(AX_ERR_ARG, "Given object to C-string is NULL");
  *url = nullptr;
  if (!user || !password || !id || !host)
    return axCreateErrInfo(AX_ERR_ARG, "hostname/username/password/id missing for making URI");
  if (tenant && !domain) return axCreateErrInfo(AX_ERR_ARG, "Domain not specified with tenant");
  if (port < 0) return axCreateErrInfo(AX_ERR_ARG, "axPort cannot be negative");
  if (!axHostIsValid(host)) return refuse_bad_host();
  if (ax::plain_http()) return refuse_plain_http();
  Escaped euser(user), epass(password);
  if (!euser || !epass) return axCreateErrInfo(AX_ERR_TRANSPORT, kEscapeFailed);
  const char *nomem = "Insufficient memory to create URL string";
  axErrInfo err;
  if (is_other_domain(domain)) {
    Escaped etenant(tenant ? tenant : nullptr), edomain(domain);
    if (!edomain || (tenant && !etenant)) return axCreateErrInfo(AX_ERR_TRANSPORT, kEscapeFailed);
    err = format_url(url, nomem, "Could not print url string with parameter", kIdTenantFormat, ax::scheme(),
                     euser.get(), epass.get(), host, port, ax::base_path().c_str(), tenant ? etenant.get() : "default",
                     edomain.get(), id);
  } else {
    err = format_url(url, nomem, "Could not print url string with parameter", kIdLocalFormat, ax::scheme(), euser.get(),
                     epass.get(), host, port, ax::base_path().c_str(), id);
  }
  if (err) return err;
  axLog(AX_LOG_INFO, "FINAL URL : %s\n", *url);
  return nullptr;
}

void axFreeUrlParser(axUrlParser parsed) {
  if (!parsed) return;
  free(parsed->protocol);
  free(parsed->host);
  free(parsed->path);
  free(parsed->query);
  free(parsed);
}

axErrInfo axParseUrl(const char *url, axUrlParser parsed) {
  if (!parsed) return axCreateErrInfo(AX_ERR_ARG, "Given axUrlParser object is NULL");
  if (!url) {
    axFreeUrlParser(parsed);
    return axCreateErrInfo(AX_ERR_ARG, "Passed URL is NULL");
  }
  auto fail = [parsed](const char *msg) {
    axFreeUrlParser(parsed);
    return axCreateErrInfo(AX_ERR_NOMEM, msg);
  };
  std::string local;
  try {
    local = url;
  } catch (...) {
    return fail("Insufficient memory to create a local URL string");
  }
  size_t colon = local.find(':');
  if (colon == std::string::npos) colon = local.size();
  if (!(parsed->protocol = dup_range(local.data(), colon)))
    return fail("Insufficient memory while initializing protocol");
  size_t start = colon < local.size() ? colon + 1 : colon;
  while (start < local.size() && local[start] == '/') ++start;
  size_t slash = local.find('/', start);
  std::string authority = local.substr(start, slash == std::string::npos ? std::string::npos : slash - start);

  // The port follows the authority's last ":" unless that ":" lies inside
  // a bracketed IPv6 address.
  size_t last_colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (last_colon != std::string::npos && (bracket == std::string::npos || bracket < last_colon)) {
    parsed->port = atoi(authority.c_str() + last_colon + 1);
    authority.resize(last_colon);
  }
  size_t at = authority.find('@');
  std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string hostpart = at == std::string::npos ? authority : authority.substr(at + 1);
  if (!hostpart.empty() && hostpart.find(':') != std::string::npos && hostpart.front() != '[' && hostpart.back() != ']')
    hostpart = "[" + hostpart + "]";
  std::string host = userinfo + hostpart;
  parsed->host = ax::dup(host.c_str());
  explicit_bzero(host.data(), host.size());
  if (!parsed->host) return fail("Insufficient memory while initializing the path");

  std::string rest = slash == std::string::npos ? "" : local.substr(slash + 1);
  size_t q = rest.find('?');
  std::string path = "/" + rest.substr(0, q);
  if (!(parsed->path = ax::dup(path.c_str()))) return fail("Insufficient memory while initializing the path");
  if (q != std::string::npos) {
    size_t q2 = rest.find('?', q + 1);
    std::string query = rest.substr(q + 1, q2 == std::string::npos ? std::string::npos : q2 - q - 1);
    if (!(parsed->query = ax::dup(query.c_str()))) return fail("Insufficient memory while initializing a query string");
  }
  if (!userinfo.empty()) explicit_bzero(userinfo.data(), userinfo.size());
  explicit_bzero(authority.data(), authority.size());
  explicit_bzero(local.data(), local.size());
  return nullptr;
}

}  // extern "C"
