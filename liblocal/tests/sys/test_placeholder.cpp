/*
 * Checks that a TempDir has a non-empty path, beside a root-only test with nothing further to
 * check.
 */
#include <gtest/gtest.h>
#include "testsupport.h"
TEST(Placeholder, Runs) { testsupport::TempDir d; EXPECT_FALSE(d.path().empty()); }
TEST(PlaceholderRootTest, Runs) { SKIP_UNLESS_ROOT(); }
