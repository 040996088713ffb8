// Growable record arrays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kbrecarray.h"

namespace {

// Each growth adds 40% of the current capacity: 5000 + 2000 = 7000, + 2800 = 9800, + 3920 = 13720.
// The 9801st record is the first that 9800 cannot hold, so it forces the third growth.
TEST(RecordArrayTest, GrowsFrom5000By40Percent) {
  kb_array20 *a = kb_array20_new();
  EXPECT_EQ(a->capacity, 5000);
  EXPECT_EQ(a->count, 0);
  std::vector<int> caps;
  for (uint32_t i = 0; i < 9801; i++) {
    kb_rec20 r{i, i * 2ull, i};
    kb_array20_add(a, &r);
    if (caps.empty() || caps.back() != a->capacity) caps.push_back(a->capacity);
  }
  EXPECT_EQ(caps, (std::vector<int>{5000, 7000, 9800, 13720}));
  EXPECT_EQ(a->count, 9801);
  // Steps of 977 sample indexes 0 to 9770, on both sides of the first two growths, so records lost
  // in a move would show.
  for (uint32_t i = 0; i < 9801; i += 977) {
    // Copies: the packed 20-byte record's words are not 8-byte aligned.
    const uint64_t w0 = a->items[i].w0, w1 = a->items[i].w1;
    const uint32_t w2 = a->items[i].w2;
    EXPECT_EQ(w0, i);
    EXPECT_EQ(w1, i * 2ull);
    EXPECT_EQ(w2, i);
  }
  free(a->items);
  free(a);

  kb_array40 *b = kb_array40_new();
  for (uint64_t i = 0; i < 5001; i++) {
    kb_rec40 r{i, 0, 0, 0, ~i};
    kb_array40_add(b, &r);
  }
  EXPECT_EQ(b->capacity, 7000);
  EXPECT_EQ(b->items[5000].w4, ~uint64_t{5000});
  free(b->items);
  free(b);

  // Only w1 is set; malloc leaves the other words indeterminate, so the call below must not depend
  // on them.
  auto *t = static_cast<kb_rec20 *>(malloc(sizeof(kb_rec20)));
  t->w1 = reinterpret_cast<uintptr_t>(strdup("owned"));
  kb_textrec_free(t);  // the leak checker catches a missed text
  auto *t2 = static_cast<kb_rec40 *>(calloc(1, sizeof(kb_rec40)));
  kb_textrec_free2(t2);
  kb_textrec_free(nullptr);
}

}  // namespace
