// Requests against the local HTTPS stand-in that a hostile or broken
// service, a careless caller or several threads could turn against the
// client: the kept connection of a context, redirects, the overall time
// limit, hosts that are not names, overlapping calls, and the secrets that
// libcurl and jansson see.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "axtest.h"
#include "https_stub.h"

using axtest::HttpsStub;
using axtest::json_quote;

namespace {

const char *const kVersions =
    R"({"status":"OK","data":{"version_list":[{"version":"1","uri":[{"uri":"auth-server/api/v1x"}]}]}})";
const char *const kToken = R"({"status":"OK","data":{"token":"tok-1"}})";

std::string reply(int status, const std::string &body, const std::string &extra = "") {
  return "{\"status\":" + std::to_string(status) + ",\"body\":" + json_quote(body) + extra + "}";
}

// Open sockets of this process.
int open_sockets() {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

std::string redirect(int status, const std::string &location) {
  return "{\"status\":" + std::to_string(status) + ",\"headers\":{\"Location\":" + json_quote(location) + "}}";
}

}  // namespace

class AxConnection : public axtest::LibraryTest {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<HttpsStub>();
    ctx_ = make_context();
  }
  void TearDown() override {
    axFreeSecContext(ctx_);
    LibraryTest::TearDown();
  }
  axSecContext make_context(const char *host = "127.0.0.1") {
    axSecContext ctx = nullptr;
    expect_ok(axCreateSecContext(host, stub_->port(), axtest::pki().ca.c_str(), &ctx));
    return ctx;
  }
  void script(const std::string &entries) { stub_->script("{" + entries + "}"); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(stub_->port()); }
  static axErrInfo versions(axSecContext ctx) {
    axVersion *v = nullptr;
    axSize n = 0;
    axErrInfo e = axGetSupportedVersions(ctx, &v, &n);
    axFreeVersionList(v, n);
    return e;
  }
  std::unique_ptr<HttpsStub> stub_;
  axSecContext ctx_ = nullptr;
};

TEST_F(AxConnection, OneConnectionPerContextVerifiedOnReuse) {
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) +
         ",\"POST /auth-server/api/v1x/sec/authenticate\":" + reply(201, kToken));
  expect_ok(versions(ctx_));
  expect_ok(versions(ctx_));
  expect_ok(axLogin(nullptr, nullptr, "admin", "pw", ctx_));  // two requests
  const int sockets = open_sockets();
  axSecContext other = make_context();
  expect_ok(versions(other));
  EXPECT_EQ(open_sockets(), sockets + 1);  // kept after the call
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(reqs[i].peer, reqs[0].peer) << i;
  EXPECT_NE(reqs[4].peer, reqs[0].peer);  // each context its own
  // A copy keeps a connection of its own.
  axSecContext copy = axCopySecContext(ctx_);
  expect_ok(versions(copy));
  EXPECT_NE(stub_->requests().back().peer, reqs[0].peer);
  axFreeSecContext(copy);
  axFreeSecContext(other);
  EXPECT_EQ(open_sockets(), sockets);  // closed with their contexts

  // The kept connection passed the first anchor's checks; with another
  // anchor the next request is verified again and refused.
  free(ctx_->impl->cacert);
  ctx_->impl->cacert = strdup(axtest::pki().wrong_cert.c_str());
  axErrInfo e = versions(ctx_);
  EXPECT_EQ(axGetErrInfoCode(e), AX_ERR_PEER_CERT) << axGetErrInfoMessage(e);
  axFreeErrInfo(e);
  EXPECT_EQ(stub_->requests().size(), 6u);
}

TEST_F(AxConnection, RedirectsOfCredentialedRequestsNotFollowed) {
  const std::string update = "/auth-server/api/v1/sec/local/currentuser/operation/updatepassword";
  script("\"POST " + update + "\":" + redirect(307, base() + "/elsewhere") + ",\"POST /elsewhere\":" +
         reply(201, R"({"status":"OK","data":{"description":"done","op_result_status":"OK"}})"));
  axChangeUserPassword_impl *change = nullptr;
  expect_ok(axCreateChangeUserPassword(&change));
  change->newPassword = strdup("new-pw");
  axErrInfo e = axChangePasswordAs(ctx_, "bob", "old", &change);
  EXPECT_EQ(axGetErrInfoCode(e), AX_ERR_HTTP_POST) << axGetErrInfoMessage(e);
  EXPECT_EQ(axGetErrInfoHttpStatus(e), 307);
  axFreeErrInfo(e);
  axFreeChangeUserPassword(change);
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 1u);  // the new password went nowhere else
  EXPECT_EQ(reqs[0].path, update);

  // A login takes no token from where a redirect points.
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) +
         ",\"POST /auth-server/api/v1x/sec/authenticate\":" + redirect(307, base() + "/elsewhere") +
         ",\"POST /elsewhere\":" + reply(201, kToken));
  e = axLogin(nullptr, nullptr, "admin", "pw", ctx_);
  EXPECT_EQ(axGetErrInfoCode(e), AX_ERR_HTTP_POST) << axGetErrInfoMessage(e);
  axFreeErrInfo(e);
  EXPECT_EQ(ctx_->impl->token->samlToken, nullptr);
  EXPECT_EQ(stub_->requests().size(), 3u);

  // Nor does the bearer login.
  e = axCLPLogin(nullptr, nullptr, "code", "idp", ctx_);
  EXPECT_EQ(axGetErrInfoCode(e), AX_ERR_HTTP_POST) << axGetErrInfoMessage(e);
  axFreeErrInfo(e);
  EXPECT_EQ(ctx_->impl->token->samlToken, nullptr);
  EXPECT_EQ(stub_->requests().size(), 5u);
}

TEST_F(AxConnection, PublicRedirectsFollowedAFewTimes) {
  // One redirect is followed.
  script("\"GET /auth-server/api/pub/version\":" + redirect(307, base() + "/moved") +
         ",\"GET /moved\":" + reply(200, kVersions));
  expect_ok(versions(ctx_));
  EXPECT_EQ(stub_->requests().size(), 2u);

  // A redirect to itself ends after a few.
  script("\"GET /auth-server/api/pub/version\":" + redirect(307, base() + "/auth-server/api/pub/version"));
  axErrInfo e = versions(ctx_);
  EXPECT_EQ(axGetErrInfoCode(e), AX_ERR_TRANSPORT) << axGetErrInfoMessage(e);
  axFreeErrInfo(e);
  EXPECT_EQ(stub_->requests().size(), 2u + 4u);  // the request and three redirects
}

TEST_F(AxConnection, TricklingServiceHitsTheOverallLimit) {
  // Three bytes a second never trips the low-speed rule; the overall limit
  // ends the request.
  ax::transfer_limits().total_time = 2;
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions, ",\"trickle\":0.33"));
  axErrInfo e = versions(ctx_);
  EXPECT_EQ(axGetErrInfoCode(e), AX_ERR_TRANSPORT) << axGetErrInfoMessage(e);
  EXPECT_NE(std::string(axGetErrInfoMessage(e)).find("timed out"), std::string::npos) << axGetErrInfoMessage(e);
  axFreeErrInfo(e);
}

TEST_F(AxConnection, HostsThatAreNotNamesRefused) {
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions));
  const char *const bad[] = {"evil.test@127.0.0.1",
                             "127.0.0.1@evil.test",
                             "127.0.0.1/x",
                             "127.0.0.1?x",
                             "127.0.0.1#x",
                             "127.0.0.1:1",
                             "[::1]",
                             "",
                             "a b",
                             "a\r\nb",
                             "a..b"};
  for (const char *host : bad) {
    SCOPED_TRACE(host);
    axSecContext ctx = reinterpret_cast<axSecContext>(1);
    expect_err(axCreateSecContext(host, stub_->port(), nullptr, &ctx), AX_ERR_ARG, AX_BAD_HOST_MESSAGE);
    EXPECT_EQ(ctx, nullptr);
    char *url = reinterpret_cast<char *>(1);
    expect_err(axPublicRequestUrl(&url, AX_PUB_VERSION, host, 443), AX_ERR_ARG, AX_BAD_HOST_MESSAGE);
    EXPECT_EQ(url, nullptr);
    expect_err(axAuthRequestUrl(&url, AX_SEC_AUTHENTICATE, host, 443, "u", "p", nullptr, nullptr, nullptr), AX_ERR_ARG,
               AX_BAD_HOST_MESSAGE);
    expect_err(axBuildPublicUrl(&url, AX_CLP_AUTHENTICATE_FORMAT, host, 443), AX_ERR_ARG, AX_BAD_HOST_MESSAGE);
    expect_err(axIdRequestUrl(&url, host, 443, nullptr, nullptr, "u", "p", "7"), AX_ERR_ARG, AX_BAD_HOST_MESSAGE);

    // A host put into a context's record by hand is checked as well: nothing
    // is sent anywhere.
    free(ctx_->impl->host);
    ctx_->impl->host = strdup(host);
    expect_err(versions(ctx_), AX_ERR_ARG, AX_BAD_HOST_MESSAGE);
    expect_err(axLogin(nullptr, nullptr, "u", "p", ctx_), AX_ERR_ARG, AX_BAD_HOST_MESSAGE);
  }
  EXPECT_TRUE(stub_->requests().empty());
  for (const char *good : {"localhost", "127.0.0.1", "::1", "auth-1.example.com", "A.B"})
    EXPECT_EQ(axHostIsValid(good), 1) << good;
}

TEST_F(AxConnection, ThreadsLoggingInAtOnce) {
  // Overlapping logins and logouts change the process-wide base path under
  // each other: a request may go to either base path, but nothing is freed
  // under another thread's feet.
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) +
         ",\"POST /auth-server/api/v1x/sec/authenticate\":" + reply(201, kToken) +
         ",\"POST /auth-server/api/v1/sec/authenticate\":" + reply(201, kToken));
  constexpr int kThreads = 8, kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      axSecContext ctx = nullptr;
      if (axErrInfo e = axCreateSecContext("127.0.0.1", stub_->port(), axtest::pki().ca.c_str(), &ctx)) {
        axFreeErrInfo(e);
        ++failures;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        axErrInfo e = axLogin(nullptr, nullptr, "admin", "pw", ctx);
        if (!e) e = versions(ctx);
        if (e) ++failures;
        axFreeErrInfo(e);
        axFreeErrInfo(axLogout(ctx));
      }
      axFreeSecContext(ctx);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stub_->requests().size(), static_cast<size_t>(kThreads * kRounds * 3));
}

namespace {

// The secrets of one login and password change, and what the wiping free
// saw of them before and after overwriting a block.
const char *const kSecrets[] = {"Pw-SEKRET-77", "YWRtaW46UHctU0VLUkVULTc3", "tok-SEKRET-99", "New-SEKRET-55"};
std::atomic<int> g_seen_before{0}, g_seen_after{0}, g_released{0};

bool holds_secret(const void *p, size_t size) {
  for (const char *s : kSecrets)
    if (memmem(p, size, s, strlen(s))) return true;
  return false;
}
void inspect_block(const void *p, size_t size) {
  if (holds_secret(p, size)) ++g_seen_before;
}
void release_block(void *p) {
  ++g_released;
  if (holds_secret(p, malloc_usable_size(p))) ++g_seen_after;
  free(p);
}

}  // namespace

TEST_F(AxConnection, SecretsWipedFromLibraryBlocks) {
  script("\"GET /auth-server/api/pub/version\":" + reply(200, kVersions) +
         ",\"POST /auth-server/api/v1x/sec/authenticate\":" +
         reply(201, R"({"status":"OK","data":{"token":"tok-SEKRET-99"}})") +
         ",\"POST /auth-server/api/v1x/sec/local/currentuser/operation/updatepassword\":" +
         reply(201, R"({"status":"OK","data":{"description":"done","op_result_status":"OK"}})"));
  ax::memory_seam().inspect = inspect_block;
  ax::memory_seam().release = release_block;
  expect_ok(axLogin(nullptr, nullptr, "admin", "Pw-SEKRET-77", ctx_));
  axChangeUserPassword_impl *change = nullptr;
  expect_ok(axCreateChangeUserPassword(&change));
  change->newPassword = strdup("New-SEKRET-55");
  expect_ok(axChangePassword(ctx_, &change));
  axFreeChangeUserPassword(change);
  expect_ok(axLogout(ctx_));
  axFreeSecContext(ctx_);  // closes the kept connection
  ctx_ = nullptr;
  ax::memory_seam().inspect = nullptr;
  ax::memory_seam().release = free;
  // OpenSSL's blocks (the TLS records) go the same way: nothing in this
  // process allocated through it before the library was initialised.
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_realloc_fn r = nullptr;
  CRYPTO_free_fn f = nullptr;
  CRYPTO_get_mem_functions(&m, &r, &f);
  EXPECT_NE(reinterpret_cast<void *>(f), reinterpret_cast<void *>(&CRYPTO_free));
  EXPECT_GT(g_released.load(), 0);
  EXPECT_GT(g_seen_before.load(), 0);  // libcurl and jansson made copies...
  EXPECT_EQ(g_seen_after.load(), 0);   // ...and none was freed unwiped
  EXPECT_EQ(stub_->requests().back().header("authorization"), "Basic YWRtaW46UHctU0VLUkVULTc3");
}
