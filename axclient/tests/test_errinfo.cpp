// Error information records, the service key table and system error texts.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "axerrinfo.h"

TEST(AxErrInfo, CreateGetSetAndFree) {
  axErrInfo e = axCreateHttpErrInfo(404, 56, "failed");
  EXPECT_EQ(axGetErrInfoCode(e), 56);
  EXPECT_EQ(axGetErrInfoHttpStatus(e), 404);
  EXPECT_STREQ(axGetErrInfoMessage(e), "failed");
  EXPECT_EQ(axSetErrInfoMessage(e, "other"), 0);
  EXPECT_STREQ(axGetErrInfoMessage(e), "other");
  EXPECT_EQ(axSetErrInfoMessage(e, nullptr), 0);
  EXPECT_EQ(axGetErrInfoMessage(e), nullptr);
  axSetErrInfoCode(e, 7);
  axSetErrInfoHttpStatus(e, 500);
  EXPECT_EQ(axGetErrInfoCode(e), 7);
  EXPECT_EQ(axGetErrInfoHttpStatus(e), 500);
  axFreeErrInfo(e);

  e = axCreateErrInfo(4, nullptr);
  EXPECT_STREQ(axGetErrInfoMessage(e), "No message provided");
  EXPECT_EQ(axGetErrInfoHttpStatus(e), 0);
  axFreeErrInfo(e);
  axFreeErrInfo(nullptr);
}

TEST(AxErrInfo, MissingHandleOrRecord) {
  axErrInfo_cell empty{nullptr};
  for (axErrInfo e : {static_cast<axErrInfo>(nullptr), &empty}) {
    EXPECT_EQ(axGetErrInfoCode(e), -1);
    EXPECT_EQ(axGetErrInfoHttpStatus(e), 0);
    EXPECT_STREQ(axGetErrInfoMessage(e), "errInfo object is NULL");
    EXPECT_EQ(axSetErrInfoMessage(e, "x"), -1);
    axSetErrInfoCode(e, 3);
    axSetErrInfoHttpStatus(e, 3);
  }
}

TEST(AxErrInfo, PrintWritesMessageWithoutNewline) {
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  axErrInfo e = axCreateErrInfo(3, "boom");
  axErrInfo_cell empty{nullptr};
  EXPECT_EQ(axPrintErrInfo(f, e), 0);
  axPrintErrInfo(f, nullptr);
  axPrintErrInfo(f, &empty);
  fclose(f);
  EXPECT_EQ(std::string(text), "boomerrInfo object is NULLerrInfo_impl object is NULL");
  free(text);
  axFreeErrInfo(e);
}

TEST(AxErrInfo, ServerErrorKeys) {
  struct {
    const char *key;
    int code;
  } cases[] = {
      {"error.user.password.expired", 1047},
      {"error.config.ldap.provider.already.exists", 1001},
      {"error.config.ldap.provider.no.tenand.id.domain.name", 1003},
      {"error.generic.axexception", 1049},
      {"error.authentication.service.unavailable", 1057},
      {"error.user.password.was.used.recently", 1048},
      {"ERROR.USER.PASSWORD.EXPIRED", 64},
      {"error.user.password.expired ", 64},
      {"", 64},
      {nullptr, 64},
  };
  for (const auto &c : cases) EXPECT_EQ(axServerErrorCode(c.key), c.code) << (c.key ? c.key : "(null)");
  for (int code : {1000, 1058, -5, 0, 64}) EXPECT_EQ(axIsServerErrorCode(code), 0) << code;
  for (int code : {1001, 1030, 1057}) EXPECT_EQ(axIsServerErrorCode(code), 1) << code;
}

TEST(AxErrInfo, StrErrorFollowsXsiAndCutsUnknown) {
  char buf[128];
  axStrError(ENOENT, buf, sizeof buf);
  EXPECT_STREQ(buf, strerror(ENOENT));
  // Too small for the system text: the fallback, cut to length - 1.
  char small[6];
  axStrError(ENOENT, small, sizeof small);
  EXPECT_STREQ(small, "Unkno");
  char one[1] = {'x'};
  axStrError(ENOENT, one, 1);
  EXPECT_EQ(one[0], '\0');
  axStrError(999999, buf, sizeof buf);  // unknown number: XSI gives EINVAL
  EXPECT_STREQ(buf, "Unknown error");
}
