// Request URLs and the URL parser.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "axinternal.h"
#include "axrequest.h"
#include "axtest.h"

namespace {

std::string take(char *s) {
  std::string out = s ? s : "(null)";
  free(s);
  return out;
}

struct Parsed {
  std::string protocol, host, path, query;
  int port;
};

Parsed parse(const char *url) {
  auto *rec = static_cast<axUrlParser>(calloc(1, sizeof(axUrlParser_impl)));
  axErrInfo e = axParseUrl(url, rec);
  EXPECT_EQ(e, nullptr) << axGetErrInfoMessage(e);
  Parsed p{rec->protocol, rec->host, rec->path, rec->query ? rec->query : "(none)", rec->port};
  axFreeUrlParser(rec);
  return p;
}

}  // namespace

class AxUrl : public axtest::LibraryTest {};

TEST_F(AxUrl, PublicTypes) {
  struct {
    int type;
    const char *url;
  } cases[] = {
      {0, "https://svc:8443/auth-server/api/pub/version"},
      {1, "https://svc:8443/auth-server/api/v1/pub/cert/pem/servercert"},
      {2, "https://svc:8443/auth-server/api/v1/pub/cert/pemtext/servercert"},
      {3, "https://svc:8443/auth-server/api/v1/pub/info"},
      {4, "https://svc:8443/auth-server/api/pub/banner"},
  };
  for (const auto &c : cases) {
    char *url = nullptr;
    EXPECT_EQ(axPublicRequestUrl(&url, c.type, "svc", 8443), nullptr);
    EXPECT_EQ(take(url), c.url);
  }
  ax::set_versioned_base_path(strdup("auth-server/api/v2"));
  char *url = nullptr;
  axPublicRequestUrl(&url, 3, "svc", 1);
  EXPECT_EQ(take(url), "https://svc:1/auth-server/api/v2/pub/info");
  axPublicRequestUrl(&url, 0, "svc", 1);
  EXPECT_EQ(take(url), "https://svc:1/auth-server/api/pub/version");
}

TEST_F(AxUrl, PublicFailures) {
  char *url = reinterpret_cast<char *>(1);
  expect_err(axPublicRequestUrl(&url, 5, "svc", 1), 5, "Unrecognized brisel public auth-service request type");
  EXPECT_EQ(url, nullptr);
  expect_err(axPublicRequestUrl(&url, 0, "svc", -1), 4, "axPort cannot be negative");
  expect_err(axPublicRequestUrl(&url, 0, nullptr, 1), 4, "Hostname is not provided");
  expect_err(axPublicRequestUrl(nullptr, 0, "svc", 1), 4, "Pointer to url string buffer is NULL");
  expect_err(axBuildPublicUrl(&url, nullptr, "h", 1), 4, "(string-format/hostname is NULL");
  expect_err(axBuildPublicUrl(&url, "%s://%s:%d/%s", "h", -2), 4, "axPort cannot be negative");
}

TEST_F(AxUrl, CredentialedTypesEscapeAndMask) {
  std::string log;
  {
    axtest::TraceCapture trace(AX_LOG_INFO);
    char *url = nullptr;
    ASSERT_EQ(axAuthRequestUrl(&url, 1, "svc", 443, "a user", "p@ss:w/rd", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(take(url), "https://a%20user:p%40ss%3Aw%2Frd@svc:443/auth-server/api/v1/sec/authenticate");
    log = trace.text();
  }
  EXPECT_EQ(log, "[INFO] FINAL URL : https://a%20user:*******@svc:443/auth-server/api/v1/sec/authenticate\n");

  struct {
    unsigned type;
    const char *tenant, *domain, *id, *tail;
  } cases[] = {
      {0, "t1", "local", nullptr, "/sec/users"},
      {0, nullptr, "corp", nullptr, "/sec/query/tenants/default/ldaps/corp/users"},
      {0, "t 1", "c/d", nullptr, "/sec/query/tenants/t%201/ldaps/c%2Fd/users"},
      {3, "t1", "corp", nullptr, "/sec/query/tenants/t1/ldaps/corp/groups"},
      {3, nullptr, nullptr, nullptr, "/sec/groups"},
      {1, "t1", "corp", nullptr, "/sec/authenticate"},
      {5, nullptr, nullptr, nullptr, "/sec/config/ldaps"},
      {7, nullptr, nullptr, nullptr, "/sec/config/tenants"},
      {9, nullptr, "corp", nullptr, "/sec/local/currentuser/operation/updatepassword"},
      {10, nullptr, nullptr, nullptr, "/sec/local/config/options"},
      {11, nullptr, nullptr, nullptr, "/sec/local/config/accountoptions"},
      {12, nullptr, nullptr, "a%2Fb", "/sec/query/local/users/a%2Fb"},
  };
  for (const auto &c : cases) {
    char *url = nullptr;
    axErrInfo e = axAuthRequestUrl(&url, c.type, "svc", 1, "u", "p", c.tenant, c.domain, c.id);
    ASSERT_EQ(e, nullptr) << c.type << axGetErrInfoMessage(e);
    EXPECT_EQ(take(url), std::string("https://u:p@svc:1/auth-server/api/v1") + c.tail) << c.type;
  }
  for (unsigned type : {2u, 4u, 6u, 8u, 13u, 100u}) {
    char *url = nullptr;
    expect_err(axAuthRequestUrl(&url, type, "svc", 1, "u", "p", nullptr, nullptr, nullptr), 5,
               "Unrecognized brisel auth-service request type");
  }
}

TEST_F(AxUrl, CredentialedFailures) {
  char *url = nullptr;
  expect_err(axAuthRequestUrl(&url, 1, "svc", -1, "u", "p", nullptr, nullptr, nullptr), 4, "axPort cannot be negative");
  expect_err(axAuthRequestUrl(&url, 1, "svc", 1, nullptr, "p", nullptr, nullptr, nullptr), 4,
             "Either of hostname/uname/password is NULL");
  expect_err(axBuildAuthUrl(&url, "%s", "h", 1, "u", "p", "t", nullptr, nullptr), 4,
             "Domain not specified with tenant");
  expect_err(axBuildAuthUrl(&url, nullptr, "h", 1, "u", "p", nullptr, nullptr, nullptr), 4,
             "(string-format/username/password/hostname is NULL");
  expect_err(axIdRequestUrl(&url, "h", 1, "t", nullptr, "u", "p", "7"), 4, "Domain not specified with tenant");
  expect_err(axIdRequestUrl(&url, "h", 1, nullptr, "corp", "u", "p", nullptr), 4,
             "hostname/username/password/id missing for making URI");
  EXPECT_EQ(url, nullptr);
}

TEST_F(AxUrl, IdForms) {
  char *url = nullptr;
  ASSERT_EQ(axIdRequestUrl(&url, "h", 2, nullptr, "corp", "u", "p", "x%2Fy"), nullptr);
  EXPECT_EQ(take(url), "https://u:p@h:2/auth-server/api/v1/sec/query/tenants/default/ldaps/corp/users/x%2Fy/");
  ASSERT_EQ(axIdRequestUrl(&url, "h", 2, "t", "local", "u", "p", "9"), nullptr);
  EXPECT_EQ(take(url), "https://u:p@h:2/auth-server/api/v1/sec/users/9");
  ASSERT_EQ(axIdRequestUrl(&url, "h", 2, nullptr, nullptr, "u", "p", "9"), nullptr);
  EXPECT_EQ(take(url), "https://u:p@h:2/auth-server/api/v1/sec/users/9");
}

TEST_F(AxUrl, PlainHttpRefusesCredentials) {
  ax::set_scheme(false);
  char *url = nullptr;
  EXPECT_EQ(axPublicRequestUrl(&url, 0, "svc", 80), nullptr);
  EXPECT_EQ(take(url), "http://svc:80/auth-server/api/pub/version");
  expect_err(axAuthRequestUrl(&url, 1, "svc", 80, "u", "p", nullptr, nullptr, nullptr), 4, ax::kPlainHttpRefused);
  expect_err(axIdRequestUrl(&url, "svc", 80, nullptr, nullptr, "u", "p", "1"), 4, ax::kPlainHttpRefused);
  EXPECT_EQ(url, nullptr);
}

TEST(AxUrlParse, Cases) {
  Parsed p = parse("https://us%20er:p%40w@fe80::1:8443/auth/x?x=1?y");
  EXPECT_EQ(p.protocol, "https");
  EXPECT_EQ(p.host, "us%20er:p%40w@[fe80::1]");
  EXPECT_EQ(p.port, 8443);
  EXPECT_EQ(p.path, "/auth/x");
  EXPECT_EQ(p.query, "x=1");

  p = parse("https://svc:443");
  EXPECT_EQ(p.host, "svc");
  EXPECT_EQ(p.port, 443);
  EXPECT_EQ(p.path, "/");
  EXPECT_EQ(p.query, "(none)");

  p = parse("http://svc/a/b");
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(p.path, "/a/b");

  p = parse("https://[::1]:9/p");
  EXPECT_EQ(p.host, "[::1]");
  EXPECT_EQ(p.port, 9);
  p = parse("https://[::1]/p");
  EXPECT_EQ(p.host, "[::1]");
  EXPECT_EQ(p.port, 0);

  // A password whose text holds the host's own name.
  p = parse("https://u:svcsvc@svc:1/p");
  EXPECT_EQ(p.host, "u:svcsvc@svc");
}
