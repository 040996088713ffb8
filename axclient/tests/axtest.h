// Shared fixture and helpers of the authentication client tests.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "axclient.h"
#include "axinternal.h"

namespace axtest {

// Collects trace lines at a threshold for the life of the object.
class TraceCapture {
 public:
  explicit TraceCapture(unsigned level) {
    stream_ = open_memstream(&text_, &len_);
    axSetLogging(level, stream_);
  }
  ~TraceCapture() {
    close();
    free(text_);
  }
  std::string text() {
    close();
    return text_ ? std::string(text_, len_) : "";
  }

 private:
  void close() {
    if (!stream_) return;
    axSetLogging(0, nullptr);
    fclose(stream_);
    stream_ = nullptr;
  }
  FILE *stream_ = nullptr;
  char *text_ = nullptr;
  size_t len_ = 0;
};

// Initialises the library for HTTPS and puts the process-wide state back
// after each test.
class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    axErrInfo e = axInitLibrary(1, 1);
    ASSERT_EQ(e, nullptr);
  }
  void TearDown() override {
    ax::set_scheme(true);
    ax::reset_base_path();
    axSetLogging(0, nullptr);
    ax::transfer_limits() = ax::TransferLimits{};
  }
  // Checks and frees an error result.
  static void expect_err(axErrInfo e, int code, const std::string &message, int64_t status = 0) {
    ASSERT_NE(e, nullptr) << "expected code " << code;
    EXPECT_EQ(axGetErrInfoCode(e), code) << axGetErrInfoMessage(e);
    EXPECT_EQ(std::string(axGetErrInfoMessage(e) ? axGetErrInfoMessage(e) : "(null)"), message);
    EXPECT_EQ(axGetErrInfoHttpStatus(e), status);
    axFreeErrInfo(e);
  }
  static void expect_ok(axErrInfo e) {
    EXPECT_EQ(e, nullptr) << axGetErrInfoCode(e) << ": " << axGetErrInfoMessage(e);
    axFreeErrInfo(e);
  }
};

}  // namespace axtest
