// Reply checks, conversions, body writers and error enrichment.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "axtest.h"

namespace {
const char *const kMsg = R"("message":{"description":"d","url":"u","message":"Service text","id":)";
}

class AxReply : public axtest::LibraryTest {};

TEST_F(AxReply, CheckServerResponse) {
  struct {
    std::string reply;
    int code;
    const char *message;
  } cases[] = {
      {R"({"status":"ok"})", 49, "Status value of the response was not expected"},
      {std::string(R"({"status":"ERROR",)") + kMsg + R"("error.user.password.expired"}})", 1047, "Service text"},
      {std::string(R"({"status":"ERROR",)") + kMsg + R"("unlisted"}})", 64, "Service text"},
      {R"({"status":"ERROR"})", 64, "Authentication service was unable to process the request"},
      {std::string(R"({"status":"FAILURE",)") + kMsg + R"("x"}})", 65, "Service text"},
      {R"({"status":"FAILURE"})", 65, "Server side error (check the server process"},
      {"<html>", 1, "Could not parse server-response from json string"},
  };
  for (const auto &c : cases) {
    server_response *r = reinterpret_cast<server_response *>(1);
    expect_err(axCheckServerResponse(&r, c.reply.c_str()), c.code, c.message);
    EXPECT_EQ(r, nullptr);
  }
  server_response *r = nullptr;
  expect_err(axCheckServerResponse(&r, nullptr), 4, "Given response string is NULL");
  expect_ok(axCheckServerResponse(&r, R"({"status":"OK"})"));
  server_response_free(r);
}

TEST_F(AxReply, VersionedUri) {
  const char *list =
      R"({"status":"OK","data":{"version_list":[{"version":"2","uri":[{"uri":"p2"}]},{"version":"1","uri":[]}]}})";
  char *uri = nullptr;
  expect_err(axVersionedUriFromReply(&uri, 1, list), 48, "Server does not provide URI for current API version");
  expect_err(axVersionedUriFromReply(&uri, 3, list), 50, "Client API version not supported by Server");
  expect_ok(axVersionedUriFromReply(&uri, 2, list));
  EXPECT_STREQ(uri, "p2");
  free(uri);
  expect_err(axVersionedUriFromReply(&uri, 1, nullptr), 45, "Passed json string object is NULL");
  expect_err(axVersionedUriFromReply(&uri, 1, R"({"status":"OK","data":{"token":"t"}})"), 49,
             "Did not receive response data (but STATUS was OK)");
}

TEST_F(AxReply, CertificateBufferSizes) {
  std::string cert(1500, 'c');
  std::string reply = R"({"status":"OK","data":{"certificate":")" + cert + "\"}}";
  std::string buf(1501, '#');
  expect_err(axCertificateFromReply(reply.c_str(), buf.data(), 1500, 0), 69,
             "Insufficient buffer size for server certificate serialization");
  expect_ok(axCertificateFromReply(reply.c_str(), buf.data(), 1501, 0));
  EXPECT_EQ(std::string(buf.c_str()), cert);
  expect_err(axCertificateFromReply(nullptr, buf.data(), 1, 0), 45, "Passed json string object is NULL");
  expect_err(axCertificateFromReply("x", nullptr, 1, 0), 4, "Passed buffer is NULL");
}

TEST_F(AxReply, TokenAndPasswordOutcome) {
  axSecContext ctx = nullptr;
  expect_ok(axCreateSecContext("h", 1, nullptr, &ctx));
  expect_err(axStoreLoginToken(ctx->impl, R"({"status":"OK"})"), 49,
             "Did not receive response data (token), but STATUS was OK");
  expect_ok(axStoreLoginToken(ctx->impl, R"({"status":"OK","data":{"token":"abc"}})"));
  EXPECT_STREQ(ctx->impl->token->samlToken, "abc");
  expect_err(axStoreLoginToken(nullptr, "{}"), 62, "Passed context_impl is NULL");
  axFreeSecContext(ctx);
  expect_err(axCheckResponseData(R"({"status":"OK","data":{"description":"weak","op_result_status":"NO"}})"), 72,
             "weak");
  expect_ok(axCheckResponseData(R"({"status":"OK","data":{"description":"","op_result_status":"OK"}})"));
  expect_err(axCheckResponseData(nullptr), 4, "Passed json string object is NULL");
}

TEST_F(AxReply, BannerMessagesEndInNewline) {
  char *b = reinterpret_cast<char *>(1);
  expect_err(axParseBannerResponse(nullptr, &b), 45, "Passed json string object is NULL\n");
  EXPECT_EQ(b, nullptr);
  expect_err(axParseBannerResponse("{}", nullptr), 4, "Passed buffer is NULL\n");
  expect_err(axParseBannerResponse(R"({"status":"OK"})", &b), 49,
             "Did not receive response data (but STATUS was OK)\n");
}

TEST_F(AxReply, BodyWriters) {
  char *buf = nullptr;
  size_t cap = 0;
  expect_ok(axAppendText(&buf, &cap, "{"));
  expect_ok(axAppendBooleanField(&buf, &cap, "b", 7, 0));
  expect_ok(axAppendNumberField(&buf, &cap, "n", INT64_MIN, 0));
  std::string controls(600, '\x01');
  expect_ok(axAppendStringField(&buf, &cap, "s\"", controls.c_str(), 0));
  expect_ok(axAppendStringField(&buf, &cap, "e", nullptr, 1));
  expect_ok(axAppendText(&buf, &cap, "}"));
  expect_ok(axAppendText(&buf, &cap, nullptr));
  json_t *j = json_loads(buf, 0, nullptr);
  ASSERT_NE(j, nullptr) << buf;
  EXPECT_EQ(json_integer_value(json_object_get(j, "b")), 1);
  EXPECT_EQ(json_integer_value(json_object_get(j, "n")), INT64_MIN);
  EXPECT_EQ(std::string(json_string_value(json_object_get(j, "s\""))), controls);
  EXPECT_STREQ(json_string_value(json_object_get(j, "e")), "");
  EXPECT_LT(strlen(buf), cap);
  json_decref(j);
  free(buf);
  expect_err(axAppendStringField(nullptr, &cap, "x", "y", 1), 4, "Pointer to json string is NULL");
  expect_err(axAppendStringField(&buf, nullptr, "x", "y", 1), 4, "Pointer to json string size is NULL");
  expect_err(axAppendNumberField(&buf, &cap, nullptr, 1, 1), 4, "Field name is NULL");
  expect_err(axAppendText(nullptr, &cap, "x"), 4, "Pointer to buffer is NULL");

  axChangeUserPassword_impl *change = nullptr;
  expect_ok(axCreateChangeUserPassword(&change));
  char *body = nullptr;
  expect_ok(axPasswordChangeBody(&body, &change));
  EXPECT_STREQ(body, R"({"password":""})");
  free(body);
  axFreeChangeUserPassword(change);
  expect_err(axPasswordChangeBody(&body, nullptr), 70, "Given axChangeUserPassword object is NULL");
}

TEST_F(AxReply, IdsAndEnrichment) {
  axId id = nullptr;
  expect_ok(axMakeId(INT64_MIN, &id));
  EXPECT_STREQ(id, "-9223372036854775808");
  free(id);
  expect_err(axMakeId(1, nullptr), 4, "Pointer to axId obejct is NULL");

  axErrInfo e = axCreateHttpErrInfo(400, 57, "POST failed");
  axMergeErrInfo(e, nullptr);
  axErrInfo svc = axCreateErrInfo(1029, "denied");
  axMergeErrInfo(e, svc);
  axFreeErrInfo(svc);
  expect_err(e, 1029, "denied", 400);

  e = axCreateErrInfo(56, nullptr);
  axSetErrInfoMessage(e, nullptr);
  axAppendServerMessage(e, "x");
  expect_err(e, 56, "\nServer Message : x");
  expect_err(axAugmentErrInfo(nullptr, "{}"), 4, "Given axErrInfo object is NULL");
  e = axCreateErrInfo(56, "m");
  expect_err(axAugmentErrInfo(e, R"({"status":"OK"})"), 4,
             "Given server response has no error (so no curl error message can be augmented)");
  axFreeErrInfo(e);
}
