// Library state, the trace writer and security contexts.
#include <gtest/gtest.h>
#include <jansson.h>
#include <string.h>

#include <atomic>

#include "axtest.h"

class AxContext : public axtest::LibraryTest {};

TEST_F(AxContext, TraceThresholdAndLevels) {
  axtest::TraceCapture trace(3);
  axLog(AX_LOG_INFO, "info %d\n", 1);
  axLog(AX_LOG_WARNING, "warn %d\n", 2);
  axLog(AX_LOG_FATAL, "fatal\n");
  axLog(2, nullptr);
  EXPECT_EQ(trace.text(), "[WARNING] warn 2\n[FATAL] fatal\n");
  axtest::TraceCapture wide(9);
  axLog(0, "zero\n");
  axLog(5, "five\n");
  axLog(AX_LOG_ERROR, "e\n");
  EXPECT_EQ(wide.text(), "[ERROR] e\n");
  axSetLogging(9, nullptr);
  axLog(AX_LOG_ERROR, "nowhere\n");  // no stream: nothing, no crash
}

TEST_F(AxContext, TraceMasksEveryCredential) {
  axtest::TraceCapture trace(4);
  axLog(AX_LOG_INFO, "a https://u:pw@h:1/x and http://v:x%%40y@[::1]:2 {\"password\":\"se\\\"cret\",\"n\":1}\n");
  EXPECT_EQ(trace.text(),
            "[INFO] a https://u:*******@h:1/x and http://v:*******@[::1]:2 {\"password\":\"*******\",\"n\":1}\n");
}

TEST_F(AxContext, TraceShowsControlCharactersEscaped) {
  // Outside text (libcurl's error naming a certificate's subject, a
  // service's banner) reaches a trace line: no control character of its own
  // reaches the stream, the format's line ends stay.
  struct Case {
    const char *text, *shown;
  } cases[] = {
      {"name 'evil\x1b[31mRED' \a\r\t\x7f", "name 'evil\\x1b[31mRED' \\x07\\r\\t\\x7f"},
      {"C1 \xc2\x9b"
       "31m \xc2\x85",
       "C1 \\xc2\\x9b31m \\xc2\\x85"},
      {"kept \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "kept \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"bad \xff \xc0\x9b \xe2\x82", "bad \\xff \\xc0\\x9b \\xe2\\x82"},
      {"surrogate \xed\xa0\x80 end", "surrogate \\xed\\xa0\\x80 end"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    axtest::TraceCapture trace(AX_LOG_ERROR);
    axLog(AX_LOG_ERROR, "Curl failure [%d]: %s\n", 60, c.text);
    EXPECT_EQ(trace.text(), std::string("[ERROR] Curl failure [60]: ") + c.shown + "\n");
  }
  // A line break of outside text is shown escaped where the library passes
  // it through ax::printable.
  EXPECT_EQ(ax::printable("a\nb\x1b"), "a\\nb\\x1b");
  EXPECT_EQ(ax::printable(nullptr), "");
}

namespace {
std::atomic<int> g_own_frees{0};
void *own_malloc(size_t size) { return malloc(size); }
void own_free(void *p) {
  ++g_own_frees;
  free(p);
}
}  // namespace

TEST_F(AxContext, InitKeepsCallersJanssonAllocator) {
  // A program's own jansson allocator stays in force across the library's
  // initialisation: blocks it gave out are freed by it, not by free.
  json_malloc_t saved_m = nullptr;
  json_free_t saved_f = nullptr;
  json_get_alloc_funcs(&saved_m, &saved_f);
  EXPECT_NE(reinterpret_cast<void *>(saved_f), reinterpret_cast<void *>(&free));  // the wiping free
  json_set_alloc_funcs(own_malloc, own_free);
  json_t *kept = json_string("made before");
  axErrInfo e = axInitLibrary(1, 1);
  json_malloc_t m = nullptr;
  json_free_t f = nullptr;
  json_get_alloc_funcs(&m, &f);
  g_own_frees = 0;
  json_decref(kept);
  const int frees = g_own_frees.load();
  json_set_alloc_funcs(saved_m, saved_f);
  expect_ok(e);
  EXPECT_EQ(m, &own_malloc);
  EXPECT_EQ(f, &own_free);
  EXPECT_GT(frees, 0);
}

TEST_F(AxContext, InitSetsScheme) {
  char *url = nullptr;
  {
    axtest::TraceCapture trace(4);
    expect_ok(axInitLibrary(1, 0));
    EXPECT_EQ(trace.text(), "[INFO] Using un-secured communication (HTTP)\n");
  }
  axPublicRequestUrl(&url, 0, "h", 1);
  EXPECT_EQ(strncmp(url, "http://", 7), 0);
  free(url);
  expect_ok(axInitLibrary(2, 1));
  axPublicRequestUrl(&url, 0, "h", 1);
  EXPECT_EQ(strncmp(url, "https://", 8), 0);
  free(url);
  expect_ok(axInitLibraryMem(CURL_GLOBAL_ALL, malloc, free, realloc, strdup, calloc));
}

TEST_F(AxContext, CreateCopyFree) {
  axSecContext ctx = reinterpret_cast<axSecContext>(1);
  expect_err(axCreateSecContext(nullptr, 1, nullptr, &ctx), 4, "Hostname cannot be NULL");
  expect_err(axCreateSecContext("h", 1, nullptr, nullptr), 4, "Pointer to axSecContext object is NULL");
  expect_ok(axCreateSecContext("h", -4, "/ca.pem", &ctx));
  EXPECT_EQ(ctx->impl->port, -4);
  EXPECT_STREQ(ctx->impl->cacert, "/ca.pem");
  EXPECT_EQ(ctx->impl->state, AX_CTX_OPEN);
  ASSERT_NE(ctx->impl->token, nullptr);

  axSecToken token = reinterpret_cast<axSecToken>(1);
  expect_err(axGetSecToken(ctx, &token), 63, "Could not copy token from the context");
  EXPECT_EQ(token, nullptr);
  expect_err(axCheckLoggedInContext(ctx), 60, "SAMLToken in token object is NULL");

  ctx->impl->user = strdup("u");
  ctx->impl->password = strdup("p");
  ctx->impl->tenant = strdup("t");
  ctx->impl->token->samlToken = strdup("tok");
  axSecContext copy = axCopySecContext(ctx);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->impl->host, "h");
  EXPECT_STREQ(copy->impl->token->samlToken, "tok");
  EXPECT_STREQ(copy->impl->tenant, "t");
  EXPECT_NE(copy->impl->host, ctx->impl->host);
  axFreeSecContext(copy);

  expect_ok(axLogout(ctx));
  copy = axCopySecContext(ctx);
  EXPECT_EQ(copy->impl->state, AX_CTX_OPEN);
  EXPECT_EQ(copy->impl->user, nullptr);
  EXPECT_EQ(copy->impl->password, nullptr);
  EXPECT_STREQ(copy->impl->tenant, "t");
  axFreeSecContext(copy);
  axFreeSecContext(ctx);
  axFreeSecContext(nullptr);
  EXPECT_EQ(axCopySecContext(nullptr), nullptr);
}

TEST_F(AxContext, ChecksAndTokens) {
  axSecContext_cell empty{nullptr};
  expect_err(axCheckContext(nullptr), 4, "Passed context object is NULL");
  expect_err(axCheckContext(&empty), 62, "Passed context_impl object is NULL");
  expect_err(axCheckTokenImpl(nullptr), 47, "Token_impl in token object is NULL");
  expect_err(axCheckSecToken(nullptr), 46, "SAML token provided is NULL");
  axSecToken t = nullptr;
  expect_err(axGetSecToken(nullptr, &t), 4, "Passed Context object is NULL");
  expect_err(axGetSecToken(&empty, &t), 62, "Context_impl object is NULL in passed Context object");
  expect_err(axCreateChangeUserPassword(nullptr), 4, "Pointer to axChangeUserPassword_impl pointer is NULL");
  axFreeChangeUserPassword(nullptr);
}
