// String and byte hashes.
#include <gtest/gtest.h>

#include <cstdint>

#include "kbstrhash.h"

namespace {

TEST(HashTest, Djb2AndCaseBlind) {
  EXPECT_EQ(kb_hash_string(""), 5381u);
  EXPECT_EQ(kb_hash_string("a"), 177670u);
  EXPECT_EQ(kb_hash_bytes("a\0b", 3), ((5381ull * 33 + 'a') * 33 + 0) * 33 + 'b');
  EXPECT_EQ(kb_hash_string("\xff"), 5381ull * 33 + 255);  // unsigned bytes

  EXPECT_EQ(kb_hash_nocase("ABC", 7), kb_hash_nocase("abc", 7));
  EXPECT_NE(kb_hash_nocase("abc", 7), kb_hash_nocase("abd", 7));
  EXPECT_EQ(kb_hash_nocase("", 0), 0u);
  EXPECT_EQ(kb_hash_nocase(nullptr, 42), 42u);
  EXPECT_EQ(kb_hash_nocase("a", 3), 3u * 231u + 'a');
  // A seed that makes a one-byte text hash to 0 (mod 2^32) gives 1 instead.
  // 231 is odd, so it has an inverse modulo 2^32.
  uint32_t inv = 1;
  for (int i = 0; i < 5; i++) inv *= 2 - 231u * inv;
  const uint32_t seed = static_cast<uint32_t>(0u - 'a') * inv;
  ASSERT_EQ(seed * 231u + 'a', 0u);
  EXPECT_EQ(kb_hash_nocase("a", static_cast<int>(seed)), 1u);
}

}  // namespace
