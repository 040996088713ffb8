/*
 * Parses one small object with a meta attribute, a number and a nested list, then checks the
 * rewritten text.
 */
#include <gtest/gtest.h>
#include "oil_helpers.h"
TEST(OilSmokeTest, Basic) {
  oiltest::Parsed p;
  oiltest::parse(p, "{\n  meta string name = \"localhost\";\n  int port = 9001;\n  list opts = { int a = 1; };\n};\n");
  ASSERT_TRUE(p.ok) << p.message << " " << p.line << " " << p.token;
  ASSERT_EQ(qe_objlist_count(p.objs), 1u);
  // The nested attribute sits at 8 columns, so its indent becomes one tab.
  EXPECT_EQ(oiltest::write_list(p.objs), "{\n    meta string name = \"localhost\";\n    int port = 9001;\n    list opts = {\n\tint a = 1;\n    };\n};\n");
}
