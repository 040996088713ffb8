/*
 * Registers one empty test, which passes once the test program starts.
 */
#include <gtest/gtest.h>
TEST(AuthsetPlaceholder, Builds) {}
