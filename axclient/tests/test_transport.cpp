// Requests through the local HTTPS stand-in: every public call's success and
// failure paths, the transport's code map, trust, limits and trace masking.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "axtest.h"
#include "https_stub.h"
#include "testsupport.h"

using axtest::HttpsStub;
using axtest::json_quote;

namespace {

const char *const kVersions =
    R"({"status":"OK","data":{"version_list":[{"version":"2","uri":[]},{"version":"1","uri":[{"uri":"auth-server/api/v1x"}]}]}})";

std::string reply(int status, const std::string &body, const std::string &extra = "") {
  return "{\"status\":" + std::to_string(status) + ",\"body\":" + json_quote(body) + extra + "}";
}

std::string error_envelope(const std::string &id, const std::string &message) {
  return R"({"status":"ERROR","message":{"description":"d","url":"u","message":)" + json_quote(message) + R"(,"id":)" +
         json_quote(id) + "}}";
}

}  // namespace

class AxTransport : public axtest::LibraryTest {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<HttpsStub>();
    ctx_ = make_context("127.0.0.1", stub_->port(), axtest::pki().ca.c_str());
  }
  void TearDown() override {
    axFreeSecContext(ctx_);
    LibraryTest::TearDown();
  }
  static axSecContext make_context(const char *host, int port, const char *cacert) {
    axSecContext ctx = nullptr;
    axErrInfo e = axCreateSecContext(host, port, cacert, &ctx);
    EXPECT_EQ(e, nullptr);
    return ctx;
  }
  void script(const std::string &entries) { stub_->script("{" + entries + "}"); }
  void login() {
    script(
        "\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) +
        ",\"POST /auth-server/api/v1x/sec/authenticate\":" + reply(201, R"({"status":"OK","data":{"token":"tok-1"}})"));
    expect_ok(axLogin(nullptr, nullptr, "admin", "s3cr:t@x", ctx_));
  }
  std::unique_ptr<HttpsStub> stub_;
  axSecContext ctx_ = nullptr;
};

TEST_F(AxTransport, SupportedVersionsAndHeaders) {
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions));
  axVersion *versions = nullptr;
  axSize count = 0;
  expect_ok(axGetSupportedVersions(ctx_, &versions, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(versions[0], "2");
  EXPECT_STREQ(versions[1], "1");
  axFreeVersionList(versions, count);
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("tenant"), "");
}

TEST_F(AxTransport, VersionReplies) {
  struct {
    std::string reply;
    int code;
    std::string message;
    int64_t status;
  } cases[] = {
      {reply(200, R"({"status":"OK","data":{"version_list":[]}})"), 48, "Server does not support any client version",
       0},
      {reply(200, R"({"status":"OK"})"), 49, "Did not receive response data (but STATUS was OK)", 0},
      {reply(200, R"({"status":"ok"})"), 49, "Status value of the response was not expected", 0},
      {reply(200, "not json"), 1, "Could not parse server-response from json string", 0},
      {reply(403, error_envelope("error.sec.access.denied", "Access denied")), 1029, "Access denied", 403},
      {reply(500, error_envelope("no.such.key", "Broken")), 56,
       "GET failed with HTTP-ERROR: 500\nServer Message : Broken", 500},
      {reply(503, R"({"status":"FAILURE"})"), 56,
       "GET failed with HTTP-ERROR: 503\nServer Message : Server side error (check the server process", 503},
      {reply(200, "{\"status\":\"OK\",\"data\":{\"version_list\":[]}}", ",\"chunks\":4"), 48,
       "Server does not support any client version", 0},
  };
  for (const auto &c : cases) {
    script("\"GET /auth-server/api/pub/version\":" + c.reply);
    axVersion *versions = reinterpret_cast<axVersion *>(1);
    axSize count = 9;
    axErrInfo e = axGetSupportedVersions(ctx_, &versions, &count);
    // Failures of the transfer itself carry the hint; reply checks do not.
    std::string message = c.message;
    if (c.status) message += "\nServer Message : Make sure that server is running";
    expect_err(e, c.code, message, c.status);
    EXPECT_EQ(versions, nullptr);
  }
  // 404 with an HTML body.
  script("");
  axVersion *versions = nullptr;
  axSize count = 0;
  expect_err(axGetSupportedVersions(ctx_, &versions, &count), 56,
             "GET failed with HTTP-ERROR: 404\nServer Message : Could not parse server-response from json string"
             "\nServer Message : Make sure that server is running",
             404);
}

TEST_F(AxTransport, ChunkedAndEmptyReplies) {
  std::string big(3000, 'x');
  script("\"GET /auth-server/api/v1/pub/cert/pemtext/servercert\":" + reply(200, big, ",\"chunks\":5"));
  char buf[3001];
  expect_ok(axGetServerCertificate(ctx_, 1, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), big);
  expect_err(axGetServerCertificate(ctx_, 1, buf, 3000), 69,
             "Insufficient buffer size for server certificate serialization");
  EXPECT_EQ(stub_->requests().back().header("accept"), "text/plain");

  script("\"GET /auth-server/api/v1/pub/cert/pemtext/servercert\":" + reply(200, ""));
  expect_ok(axGetServerCertificate(ctx_, 1, buf, 1));
  EXPECT_STREQ(buf, "");
}

TEST_F(AxTransport, ReplyAboveTheCapRefused) {
  // A reply of the cap is taken whole; one byte more, or a few megabytes,
  // end the transfer before the reply is parsed (a parse costs many times
  // the reply's size).
  const size_t megabytes = size_t{4} << 20;
  std::vector<char> buf(std::max(AX_REPLY_MAX, megabytes) + 1);
  for (size_t size : {AX_REPLY_MAX, AX_REPLY_MAX + 1, megabytes}) {
    SCOPED_TRACE(size);
    script("\"GET /auth-server/api/v1/pub/cert/pemtext/servercert\":" +
           reply(200, std::string(size, 'x'), ",\"chunks\":7"));
    axErrInfo e = axGetServerCertificate(ctx_, 1, buf.data(), buf.size());
    if (size == AX_REPLY_MAX) {
      expect_ok(e);
      EXPECT_EQ(strlen(buf.data()), size);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(axGetErrInfoCode(e), AX_ERR_TRANSPORT) << axGetErrInfoMessage(e);
      axFreeErrInfo(e);
    }
  }
}

TEST_F(AxTransport, CertificateBannerAndInfo) {
  script(
      "\"GET /auth-server/api/v1/pub/cert/pem/servercert\":" +
      reply(200, R"({"status":"OK","data":{"certificate":"PEM"}})") + ",\"GET /auth-server/api/pub/banner\":" +
      reply(200, R"({"status":"OK","data":{"banner":"Welcome"}})") + ",\"GET /auth-server/api/v1/pub/info\":" +
      reply(
          200,
          R"({"status":"OK","data":{"server_info_list":[{"server_info_name":"Server DN","value":"dc=x"},{"server_info_name":"server dn"}]}})"));
  char buf[8];
  expect_ok(axGetServerCertificate(ctx_, 0, buf, sizeof buf));
  EXPECT_STREQ(buf, "PEM");
  expect_err(axGetServerCertificate(ctx_, 2, buf, sizeof buf), 5, "Server Certificate format not supprted");
  expect_err(axGetServerCertificate(ctx_, 0, nullptr, 1), 4, "Given buffer for server certificate is NULL");

  char *banner = nullptr;
  {
    axtest::TraceCapture trace(AX_LOG_INFO);
    expect_ok(axGetBannerText(ctx_, &banner));
    EXPECT_NE(trace.text().find("[INFO] Banner text: Welcome\n"), std::string::npos);
  }
  EXPECT_STREQ(banner, "Welcome");
  free(banner);

  axServerInfoList list = nullptr;
  expect_ok(axGetServerInfoList(ctx_, &list));
  ASSERT_EQ(axGetServerInfoListCount(list->impl), 2u);
  axServerInfo *items = axGetServerInfoListItems(list);
  EXPECT_EQ(axGetServerInfoListEnd(list), items + 2);
  EXPECT_EQ(items[2], nullptr);
  EXPECT_EQ(axGetServerInfoKind(items[0]), AX_SERVER_INFO_DN);
  EXPECT_EQ(axGetServerInfoKind(items[1]), AX_SERVER_INFO_OTHER);
  EXPECT_STREQ(axGetServerInfoValue(items[0]), "dc=x");
  axFreeServerInfoList(list);

  // A good reply whose data is another type.
  script("\"GET /auth-server/api/v1/pub/info\":" + reply(200, R"({"status":"OK","data":{"token":"t"}})") +
         ",\"GET /auth-server/api/pub/banner\":" + reply(200, R"({"status":"OK","data":{"token":"t"}})"));
  list = reinterpret_cast<axServerInfoList>(1);
  expect_err(axGetServerInfoList(ctx_, &list), 49, "Did not receive server info list, but STATUS was OK");
  EXPECT_EQ(list, nullptr);
  std::string trace_text;
  {
    axtest::TraceCapture trace(AX_LOG_INFO);
    expect_ok(axGetBannerText(ctx_, &banner));
    trace_text = trace.text();
  }
  EXPECT_EQ(banner, nullptr);
  EXPECT_EQ(trace_text.find("Banner text"), std::string::npos);
}

TEST_F(AxTransport, BannerTraceEscaped) {
  script("\"GET /auth-server/api/pub/banner\":" +
         reply(200, R"({"status":"OK","data":{"banner":"Wel\ncome\u001b[2J\u009b"}})"));
  char *banner = nullptr;
  std::string trace_text;
  {
    axtest::TraceCapture trace(AX_LOG_INFO);
    expect_ok(axGetBannerText(ctx_, &banner));
    trace_text = trace.text();
  }
  EXPECT_STREQ(banner, "Wel\ncome\x1b[2J\xc2\x9b");  // the caller gets the text as sent
  free(banner);
  EXPECT_NE(trace_text.find("[INFO] Banner text: Wel\\ncome\\x1b[2J\\xc2\\x9b\n"), std::string::npos) << trace_text;
}

TEST_F(AxTransport, LoginLearnsBasePathAndMasksPassword) {
  std::string trace_text;
  {
    axtest::TraceCapture trace(AX_LOG_INFO);
    login();
    trace_text = trace.text();
  }
  EXPECT_EQ(trace_text.find("s3cr"), std::string::npos) << trace_text;
  EXPECT_NE(trace_text.find("admin:*******@127.0.0.1"), std::string::npos) << trace_text;
  EXPECT_NE(trace_text.find("ConstructedURL in performCurl:\nhttps://admin:*******@127.0.0.1"), std::string::npos);
  EXPECT_STREQ(ctx_->impl->token->samlToken, "tok-1");
  EXPECT_EQ(ax::base_path(), "auth-server/api/v1x");
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/auth-server/api/v1x/sec/authenticate");
  // Basic authentication from the URL's user information.
  EXPECT_EQ(reqs[1].header("authorization"), "Basic YWRtaW46czNjcjp0QHg=");

  axSecToken token = nullptr;
  expect_ok(axGetSecToken(ctx_, &token));
  expect_ok(axCheckSecToken(token));
  EXPECT_STREQ(token->impl->samlToken, "tok-1");
  axFreeSecToken(token);

  expect_ok(axLogout(ctx_));
  EXPECT_EQ(ax::base_path(), "auth-server/api/v1");
  EXPECT_EQ(ctx_->impl->user, nullptr);
  EXPECT_EQ(ctx_->impl->state, AX_CTX_CLOSED);
  expect_ok(axLogout(ctx_));
  expect_ok(axLogout(nullptr));
}

TEST_F(AxTransport, LoginFailures) {
  script("\"GET /auth-server/api/pub/version\":" +
         reply(200, R"({"status":"OK","data":{"version_list":[{"version":"2","uri":[{"uri":"x"}]}]}})"));
  expect_err(axLogin(nullptr, nullptr, "u", "p", ctx_), 50, "Client API version not supported by Server");
  EXPECT_EQ(ax::base_path(), "auth-server/api/v1");
  EXPECT_STREQ(ctx_->impl->user, "u");  // kept after a failed login

  script("\"GET /auth-server/api/pub/version\":" +
         reply(200, R"({"status":"OK","data":{"version_list":[{"version":"1","uri":[]}]}})"));
  expect_err(axLogin(nullptr, nullptr, "u", "p", ctx_), 48, "Server does not provide URI for current API version");

  // 200 instead of 201 with a success envelope.
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) +
         ",\"POST /auth-server/api/v1x/sec/authenticate\":" + reply(200, R"({"status":"OK","data":{"token":"t"}})"));
  expect_err(axLogin(nullptr, nullptr, "u", "p", ctx_), 4,
             "Given server response has no error (so no curl error message can be augmented)");
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) +
         ",\"POST /auth-server/api/v1x/sec/authenticate\":" +
         reply(401, error_envelope("error.request.unauthorized.access", "Bad credentials")));
  expect_err(axLogin(nullptr, nullptr, "u", "p", ctx_), 1027, "Bad credentials", 401);

  expect_err(axLogin(nullptr, nullptr, nullptr, "p", ctx_), 4, "Either of domain/username/password is NULL");
  expect_err(axLogin(nullptr, nullptr, "u", "p", nullptr), 4, "Passed Context object is NULL");
  axSecContext_cell empty{nullptr};
  expect_err(axLogin(nullptr, nullptr, "u", "p", &empty), 60, "axContext_impl is null in passed axContext object");
}

TEST_F(AxTransport, TenantDomainHeadersAndBearerLogin) {
  script(
      "\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) +
      ",\"POST /auth-server/api/v1x/sec/authenticate\":" + reply(201, R"({"status":"OK","data":{"token":"tok-2"}})"));
  expect_ok(axCLPLogin(nullptr, "corp", "the-code", "idp", ctx_));
  EXPECT_STREQ(ctx_->impl->token->samlToken, "tok-2");
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("tenant"), "default");
  EXPECT_EQ(reqs[0].header("domain"), "corp");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer the-code");
  EXPECT_EQ(reqs[1].header("issuer"), "idp");
  EXPECT_EQ(reqs[1].body, "");
  expect_err(axCLPLogin(nullptr, nullptr, nullptr, "idp", ctx_), 4, "Either of domain/authcode/issuer is NULL");
}

TEST_F(AxTransport, PasswordChange) {
  axChangeUserPassword_impl *change = nullptr;
  expect_ok(axCreateChangeUserPassword(&change));
  change->newPassword = strdup("n\"ew\\pw\x01");
  // Never logged in: refused before anything is sent.
  expect_err(axChangePassword(ctx_, &change), 60, "SAMLToken in token object is NULL");
  EXPECT_TRUE(stub_->requests().empty());

  script("\"POST /auth-server/api/v1/sec/local/currentuser/operation/updatepassword\":" +
         reply(201, R"({"status":"OK","data":{"description":"done","op_result_status":"OK"}})"));
  std::string trace_text;
  {
    axtest::TraceCapture trace(AX_LOG_INFO);
    expect_ok(axChangePasswordAs(ctx_, "bob", "old pw", &change));
    trace_text = trace.text();
  }
  EXPECT_NE(trace_text.find("[INFO] Post Field : {\"password\":\"*******\"}\n"), std::string::npos) << trace_text;
  EXPECT_EQ(trace_text.find("old"), std::string::npos);
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  json_t *body = json_loads(reqs[0].body.c_str(), 0, nullptr);
  ASSERT_NE(body, nullptr) << reqs[0].body;
  EXPECT_EQ(json_object_size(body), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(body, "password")), "n\"ew\\pw\x01");
  json_decref(body);

  script("\"POST /auth-server/api/v1/sec/local/currentuser/operation/updatepassword\":" +
         reply(201, R"({"status":"OK","data":{"description":"too short","op_result_status":"FAIL"}})"));
  expect_err(axChangePasswordAs(ctx_, "bob", "old", &change), 72, "too short");

  // Logged in: the context's credentials are used.
  login();
  script("\"POST /auth-server/api/v1x/sec/local/currentuser/operation/updatepassword\":" +
         reply(201, R"({"status":"OK","data":{"description":"done","op_result_status":"OK"}})"));
  expect_ok(axChangePassword(ctx_, &change));
  EXPECT_EQ(stub_->requests().back().header("authorization"), "Basic YWRtaW46czNjcjp0QHg=");

  ctx_->impl->domain = strdup("corp");
  expect_err(axChangePasswordAs(ctx_, "bob", "old", &change), 4, "Only local users can change their password");
  expect_err(axChangePasswordAs(nullptr, "bob", "old", &change), 61, "Passed context object is NULL");
  expect_err(axChangePasswordAs(ctx_, "bob", "old", nullptr), 70, "Given axChangeUserPasswrd object is NULL");
  axChangeUserPassword_impl *none = nullptr;
  expect_err(axChangePasswordAs(ctx_, "bob", "old", &none), 71, "Given axChangeUserPasswrd_impl object is NULL");
  axFreeChangeUserPassword(change);
}

TEST_F(AxTransport, PrincipalAndLdapUserDetails) {
  login();
  script(
      "\"GET /auth-server/api/v1x/sec/query/local/users/a%2Fb\":" +
      reply(
          200,
          R"({"status":"OK","data":{"user_details_name":"ann","id":42,"enabled":true,"groups":[{"group_base_name":"g1","id":7}]}})") +
      ",\"GET /auth-server/api/v1x/sec/query/tenants/default/ldaps/corp/users/u%201/\":" +
      reply(
          200,
          R"({"status":"OK","data":{"ldap_user_details_name":"lu","fullDnName":"cn=lu","groups":[{"ldap_group_name":"lg"}]}})") +
      ",\"GET /auth-server/api/v1x/sec/users/u%201\":" +
      reply(200, R"({"status":"OK","data":{"ldap_user_details_name":"local-u","groups":[]}})"));
  axPrincipalDetails p = nullptr;
  expect_ok(axGetPrincipalDetails(ctx_, "a/b", &p));
  EXPECT_STREQ(axGetPrincipalDetailsId(p), "42");
  EXPECT_STREQ(axGetPrincipalDetailsUserName(p), "ann");
  EXPECT_EQ(axGetPrincipalDetailsEnabled(p), 1);
  axGroupBaseDetailsList groups = axGetPrincipalDetailsGroups(p);
  ASSERT_EQ(axGetGroupBaseDetailsListCount(groups->impl), 1u);
  EXPECT_STREQ(axGetGroupBaseDetailsName(axGetGroupBaseDetailsListItems(groups)[0]), "g1");
  EXPECT_STREQ(axGetGroupBaseDetailsId(axGetGroupBaseDetailsListItems(groups)[0]), "7");
  axFreePrincipalDetails(p);

  axLdapUserDetails u = nullptr;
  expect_ok(axGetLdapUserDetails(ctx_, nullptr, "corp", "u 1", &u));
  EXPECT_STREQ(axGetLdapUserDetailsName(u), "lu");
  EXPECT_STREQ(axGetLdapUserDetailsFullDn(u), "cn=lu");
  axLdapGroupList lg = axGetLdapUserDetailsGroups(u);
  ASSERT_EQ(axGetLdapGroupListCount(lg->impl), 1u);
  EXPECT_STREQ(axGetLdapGroupInfoName(axGetLdapGroupListItems(lg)[0]), "lg");
  axFreeLdapUserDetails(u);
  expect_ok(axGetLdapUserDetails(ctx_, nullptr, "local", "u 1", &u));
  EXPECT_STREQ(axGetLdapUserDetailsName(u), "local-u");
  EXPECT_EQ(axGetLdapGroupListCount(axGetLdapUserDetailsGroups(u)->impl), 0u);
  axFreeLdapUserDetails(u);
  expect_err(axGetLdapUserDetails(ctx_, nullptr, nullptr, "x", &u), 4, "Domain is NULL");
  expect_err(axGetPrincipalDetails(ctx_, nullptr, &p), 4, "User-Id is NULL");
  // An unscripted id: 404 fails the call and hands back nothing.
  p = reinterpret_cast<axPrincipalDetails>(1);
  axErrInfo e = axGetPrincipalDetails(ctx_, "zz", &p);
  EXPECT_EQ(axGetErrInfoCode(e), 56);
  axFreeErrInfo(e);
  EXPECT_EQ(p, nullptr);
}

TEST_F(AxTransport, TransportCodeMap) {
  // No listener: take a port from a stub that has gone.
  int dead_port;
  expect_err(axGetSupportedVersions(nullptr, nullptr, nullptr), 4, "Passed context object is NULL");
  {
    axVersion dummy = nullptr;
    axVersion *v = &dummy;
    axSize n = 77;
    char *text = reinterpret_cast<char *>(1);
    axServerInfoList list = reinterpret_cast<axServerInfoList>(1);
    expect_err(axGetSupportedVersions(nullptr, &v, &n), 4, "Passed context object is NULL");
    expect_err(axGetVersions(nullptr, &text), 4, "Passed context object is NULL");
    expect_err(axGetServerInfoList(nullptr, &list), 4, "Passed context object is NULL");
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(list, nullptr);
  }
  {
    HttpsStub gone;
    dead_port = gone.port();
  }
  struct {
    const char *host;
    int port;
    const char *cacert;
    int code;
  } cases[] = {
      {"127.0.0.1", dead_port, nullptr, 90},
      {"127.0.0.1", stub_->port(), nullptr, 92},                           // not in the system store
      {"127.0.0.1", stub_->port(), axtest::pki().wrong_cert.c_str(), 92},  // another anchor only
      {"127.0.0.1", 70000, nullptr, 91},                                   // port out of range
  };
  for (const auto &c : cases) {
    axSecContext ctx = make_context(c.host, c.port, c.cacert);
    // The out-parameters are none after a failure, whatever they held.
    axVersion dummy = nullptr;
    axVersion *v = &dummy;
    axSize n = 77;
    axErrInfo e = axGetSupportedVersions(ctx, &v, &n);
    EXPECT_EQ(axGetErrInfoCode(e), c.code) << axGetErrInfoMessage(e);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(std::string(axGetErrInfoMessage(e)).find("\nServer Message : Make sure that server is running"),
              std::string::npos);
    axFreeErrInfo(e);
    axFreeSecContext(ctx);
  }
  HttpsStub wrong("127.0.0.1", axtest::ServerCert::kWrongName);
  axSecContext ctx = make_context("127.0.0.1", wrong.port(), axtest::pki().ca.c_str());
  axVersion *v = nullptr;
  axSize n = 0;
  axErrInfo e = axGetSupportedVersions(ctx, &v, &n);
  EXPECT_EQ(axGetErrInfoCode(e), 92) << axGetErrInfoMessage(e);
  axFreeErrInfo(e);
  axFreeSecContext(ctx);
  EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(AxTransport, Ipv6HostInBrackets) {
  HttpsStub v6("::1");
  v6.script("{\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) + "}");
  axSecContext ctx = make_context("::1", v6.port(), axtest::pki().ca.c_str());
  std::string trace_text;
  axVersion *v = nullptr;
  axSize n = 0;
  {
    axtest::TraceCapture trace(AX_LOG_INFO);
    expect_ok(axGetSupportedVersions(ctx, &v, &n));
    trace_text = trace.text();
  }
  EXPECT_NE(trace_text.find("https://[::1]:" + std::to_string(v6.port()) + "/auth-server"), std::string::npos);
  axFreeVersionList(v, n);
  axFreeSecContext(ctx);
}

TEST_F(AxTransport, RedirectToPlainHttpRefused) {
  script("\"GET /auth-server/api/pub/version\":{\"status\":302,\"headers\":{\"Location\":\"http://127.0.0.1:" +
         std::to_string(stub_->port()) + "/x\"}}");
  axVersion *v = nullptr;
  axSize n = 0;
  axErrInfo e = axGetSupportedVersions(ctx_, &v, &n);
  EXPECT_EQ(axGetErrInfoCode(e), 7) << axGetErrInfoMessage(e);
  axFreeErrInfo(e);
  EXPECT_EQ(stub_->requests().size(), 1u);
}

TEST_F(AxTransport, PlainHttpSchemeRefusesCredentials) {
  ax::set_scheme(false);
  expect_err(axLogin(nullptr, nullptr, "u", "p", ctx_), 4, ax::kPlainHttpRefused);
  expect_err(axCLPLogin(nullptr, nullptr, "c", "i", ctx_), 4, ax::kPlainHttpRefused);
  axChangeUserPassword_impl *change = nullptr;
  expect_ok(axCreateChangeUserPassword(&change));
  expect_err(axChangePasswordAs(ctx_, "u", "p", &change), 4, ax::kPlainHttpRefused);
  axFreeChangeUserPassword(change);
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(AxTransport, ServiceThatNeverAnswers) {
  axtest::SilentListener silent;
  ax::transfer_limits().low_speed_time = 2;
  ax::transfer_limits().connect_timeout = 2;  // covers the TLS handshake
  axSecContext ctx = make_context("127.0.0.1", silent.port(), axtest::pki().ca.c_str());
  axVersion *v = nullptr;
  axSize n = 0;
  axErrInfo e = axGetSupportedVersions(ctx, &v, &n);
  EXPECT_EQ(axGetErrInfoCode(e), 7) << axGetErrInfoMessage(e);
  axFreeErrInfo(e);
  axFreeSecContext(ctx);
}

TEST_F(AxTransport, PerformCurlMethodsAndStatuses) {
  script("\"PUT /p\":" + reply(200, "{}") + ",\"DELETE /d\":" + reply(204, "") + ",\"POST /q\":" + reply(201, "ok") +
         ",\"DELETE /e\":" + reply(200, R"({"status":"OK"})"));
  std::string base = "https://127.0.0.1:" + std::to_string(stub_->port());
  struct {
    int method;
    const char *path;
    const char *body;
    int code;
  } cases[] = {{AX_HTTP_PUT, "/p", "{\"a\":1}", 0},
               {AX_HTTP_DELETE, "/d", nullptr, 0},
               {AX_HTTP_POST, "/q", nullptr, 0},
               {AX_HTTP_DELETE, "/e", nullptr, 4}};
  for (const auto &c : cases) {
    CURL *h = nullptr;
    char *out = nullptr;
    axErrInfo e = performCurl(ctx_, nullptr, &h, (base + c.path).c_str(), c.method, c.body, &out);
    EXPECT_EQ(axGetErrInfoCode(e), c.code ? c.code : -1) << c.path;
    axFreeErrInfo(e);
    EXPECT_NE(out, nullptr);
    free(out);
    axReleaseRequest(h, nullptr);
  }
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].header("content-length"), "0");
}

TEST_F(AxTransport, HeaderBuilding) {
  struct curl_slist *h = nullptr;
  expect_err(axBuildHeaders(&h, "t", "d", 5), 51, "This content type not supported by kelvo service");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->data, "tenant: t");
  EXPECT_STREQ(h->next->data, "domain: d");
  EXPECT_EQ(h->next->next, nullptr);
  axFreeHeaders(h);
  h = nullptr;
  expect_err(axBuildHeaders(&h, "t", nullptr, 0), 4, "Domain cannot be null when tenant is not null");
  expect_err(axBuildHeaders(nullptr, nullptr, nullptr, 0), 4, "Given pointer to struct curl_slist object is null");
  expect_ok(axBuildHeaders(&h, nullptr, nullptr, AX_CONTENT_XML));
  EXPECT_STREQ(h->data, "Content-Type: application/xml");
  expect_ok(axAddHeader(&h, "issuer: %s", 10, "me"));
  EXPECT_STREQ(h->next->next->data, "issuer: me");
  axFreeHeaders(h);

  // A value with a line break would add headers of its own to the request.
  const char *const kBreak = "Header value must not contain a line break";
  for (const char *bad : {"a\r\nX-Injected: yes", "a\nb", "a\rb"}) {
    SCOPED_TRACE(bad);
    h = nullptr;
    expect_err(axBuildHeaders(&h, bad, "d", 0), 4, kBreak);
    axFreeHeaders(h);
    h = nullptr;
    expect_err(axBuildHeaders(&h, nullptr, bad, 0), 4, kBreak);
    axFreeHeaders(h);
    h = nullptr;
    expect_err(axAddHeader(&h, "issuer: %s", 10, bad), 4, kBreak);
    EXPECT_EQ(h, nullptr);
  }
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions));
  expect_err(axCLPLogin(nullptr, nullptr, "code\r\nX-Injected: yes", "me", ctx_), 4, kBreak);
  EXPECT_TRUE(stub_->requests().empty());
}

// An unresolvable host through a hosts file and resolver setting of our own
// in a private mount namespace.
TEST(AxTransportRootTest, UnresolvableHost) {
  SKIP_UNLESS_ROOT();
  testsupport::TempDir dir;
  testsupport::write_file(dir / "hosts", "127.0.0.1 localhost\n");
  testsupport::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  int rc = testsupport::run_in_child([&] {
    if (!testsupport::enter_private_mounts({{dir / "hosts", "/etc/hosts"}, {dir / "resolv.conf", "/etc/resolv.conf"}}))
      return 2;
    if (axErrInfo e = axInitLibrary(1, 1)) return 3 + 0 * axGetErrInfoCode(e);
    axSecContext ctx = nullptr;
    axFreeErrInfo(axCreateSecContext("no-such-host.invalid", 443, nullptr, &ctx));
    axVersion *v = nullptr;
    axSize n = 0;
    axErrInfo e = axGetSupportedVersions(ctx, &v, &n);
    int code = axGetErrInfoCode(e);
    axFreeErrInfo(e);
    axFreeSecContext(ctx);
    return code == 89 ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
}

TEST(AxReplyBuffer, GrowsGeometricallyAndStopsAtTheCap) {
  axReplyBuffer buf{static_cast<char *>(calloc(1, 1024)), 0, 1024};
  std::string chunk(1500, 'a');
  EXPECT_EQ(axCurlWriteCallback(chunk.data(), 1, chunk.size(), &buf), chunk.size());
  EXPECT_EQ(axCurlWriteCallback(chunk.data(), 1500, 1, &buf), 1500u);
  EXPECT_EQ(buf.length, 3000u);
  EXPECT_EQ(buf.capacity, 4096u);
  EXPECT_EQ(strlen(buf.data), 3000u);
  // Beyond the cap, or a size that overflows, aborts the transfer.
  EXPECT_EQ(axCurlWriteCallback(chunk.data(), 1, AX_REPLY_MAX, &buf), 0u);
  EXPECT_EQ(axCurlWriteCallback(chunk.data(), SIZE_MAX / 2, 3, &buf), 0u);
  EXPECT_EQ(buf.length, 3000u);
  // Filled to the cap, the buffer holds the cap and its terminator, no more.
  std::string rest(AX_REPLY_MAX - 3000, 'b');
  EXPECT_EQ(axCurlWriteCallback(rest.data(), 1, rest.size(), &buf), rest.size());
  EXPECT_EQ(buf.length, AX_REPLY_MAX);
  EXPECT_EQ(buf.capacity, AX_REPLY_MAX + 1);
  EXPECT_EQ(axCurlWriteCallback(chunk.data(), 1, 1, &buf), 0u);
  free(buf.data);
}
