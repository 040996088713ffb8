// Twenty-byte identifiers: making, stamping, comparing, both text forms and
// their parsers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kbsocket.h"
#include "kbui.h"
#include "testsupport.h"

namespace {

// Takes the words in storage order, so make(k, v, t, s, h) fills words 0 to 4 in that order; the
// swap of time and stamp for kbui_set happens here and nowhere else.
kbui_t make(uint32_t kind, uint32_t value, uint32_t time, uint32_t stamp, uint32_t hw) {
  kbui_t id;
  kbui_set(&id, kind, value, stamp, time, hw);
  return id;
}

uint32_t word(const kbui_t &id, int i) { return ntohl(id.words[i]); }

// Compares the raw twenty bytes, which is stricter than kbui_cmp: that one skips words for some
// kinds.
bool same(const kbui_t &a, const kbui_t &b) { return memcmp(&a, &b, sizeof a) == 0; }
// These two take references so that temporaries such as make(...) can be passed; the library calls
// want a pointer.
int is_null(const kbui_t &id) { return kbui_is_null(&id); }
int is_all_ones(const kbui_t &id) { return kbui_is_all_ones(&id); }

// The text is copied into the returned string before the stack buffer goes away.
std::string long_text(const kbui_t &id) {
  char buf[KBUI_LONG_SIZE];
  return kbui_to_long_string(&id, buf, sizeof buf);
}

TEST(KbuiTest, WordsAreStoredInNetworkOrder) {
  const kbui_t id = make(0x01020304, 5, 6, 7, 8);
  // Looks at single bytes, so the check does not depend on the host: an unconverted word on a
  // little-endian machine would start with 0x04.
  const auto *b = reinterpret_cast<const unsigned char *>(id.words);
  EXPECT_EQ(0x01, b[0]);
  EXPECT_EQ(0x04, b[3]);
  // Argument order: stamp word before time; storage order: time before stamp.
  EXPECT_EQ(6u, word(id, 2));
  EXPECT_EQ(7u, word(id, 3));
  EXPECT_EQ(0x01020304u, kbui_kind(&id));
  EXPECT_EQ(5u, kbui_value(&id));
  EXPECT_EQ(0u, kbui_kind(nullptr));
  EXPECT_EQ(0u, kbui_value(nullptr));
  EXPECT_EQ(0u, kbui_value64(nullptr));

  kbui_t local;
  kbui_make_local(&local, 4, 9, 10, 11);
  EXPECT_EQ(0x7f000001u, word(local, 4));
  EXPECT_EQ(11u, word(local, 2));
  kbui_t nine;
  // Kind 9 here and kind 1 below leave the last three words zero, unlike the kind 4 identifiers
  // made in StampsCountUpAcrossThreads.
  kbui_make_kind9(&nine, 77);
  EXPECT_TRUE(same(nine, make(9, 77, 0, 0, 0)));
  kbui_t plain;
  kbui_make(&plain, 1, 42);
  EXPECT_TRUE(same(plain, make(1, 42, 0, 0, 0)));
}

TEST(KbuiTest, LongTextsOfKnownIdentifiers) {
  // The first group is a checksum over the identifier, so it is nonzero even when the five words
  // are zero.
  EXPECT_EQ("a0ea5253-00000000-00000000-00000000-00000000-00000000", long_text(kbui_t{}));
  EXPECT_EQ("40af615a-00000001-0000002a-00000000-00000000-00000000", long_text(make(1, 42, 0, 0, 0)));
  // Words are zero-padded to eight digits: six groups and five dashes give 53 characters whatever
  // the values.
  EXPECT_EQ(KBUI_LONG_LEN, long_text(make(7, 0xdeadbeef, 1, 2, 3)).size());
}

TEST(KbuiTest, LongTextRoundTrips) {
  const kbui_t ids[] = {kbui_t{}, make(1, 42, 0, 0, 0), make(2, 1, 2, 3, 4),
                        make(17, 0xffffffff, 123456, 0xabcdef01, 0x7f000001),
                        make(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff)};
  for (const kbui_t &id : ids) {
    // Leading blanks are skipped and trailing text is allowed; end must stop right after the last
    // digit.
    const std::string text = "  \t" + long_text(id) + " rest";
    kbui_t back;
    char *end = nullptr;
    ASSERT_EQ(1, kbui_from_long_string(text.c_str(), &back, &end)) << text;
    EXPECT_EQ(0, memcmp(&id, &back, sizeof id)) << text;
    EXPECT_STREQ(" rest", end);
    // kbui_from_string takes the long form first and answers its kind.
    kbui_t again;
    // The all-ones kind becomes -1 as an int, the same number a refused text gives, so the memcmp
    // below is what shows that the identifier was read.
    EXPECT_EQ(static_cast<int>(kbui_kind(&id)), kbui_from_string(text.c_str(), &again, nullptr));
    EXPECT_EQ(0, memcmp(&id, &again, sizeof id));
  }
  // Upper-case digits read as well.
  std::string upper = long_text(make(3, 0xabcdef, 0, 0, 0xfedcba));
  for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  kbui_t back;
  EXPECT_EQ(1, kbui_from_long_string(upper.c_str(), &back, nullptr));
  EXPECT_EQ(0xfedcbau, word(back, 4));
}

TEST(KbuiTest, DamagedLongTextsAreRefused) {
  // Offsets in the text: checksum 0-7, kind 9-16, value 18-25, time 27-34, stamp 36-43, hardware
  // 45-52, with dashes at 8, 17, 26, 35 and 44.
  const std::string good = long_text(make(4, 0x1234, 99, 0x10001, 0xa0b0c0d));
  struct Case {
    const char *what;
    std::string text;
  };
  std::string digit = good;
  // Still a well-formed hex digit, in the value group, so only the checksum can expose the change.
  digit[20] = digit[20] == '0' ? '1' : '0';
  std::string sum = good;
  sum[0] = sum[0] == 'f' ? 'e' : 'f';
  std::string dash = good;
  dash[26] = ':';
  std::string nonhex = good;
  nonhex[40] = 'g';
  const Case cases[] = {
      {"identifier digit changed", digit},
      {"checksum digit changed", sum},
      {"separator changed", dash},
      {"non-hex digit", nonhex},
      {"last digit missing", good.substr(0, good.size() - 1)},
      {"one group missing", good.substr(0, 44)},
      {"short first field", "a0ea525-00000000-00000000-00000000-00000000-00000000"},
      {"sign in a field", "a0ea5253-+0000000-00000000-00000000-00000000-00000000"},
      {"empty", ""},
  };
  for (const Case &c : cases) {
    kbui_t id;
    char *end = nullptr;
    EXPECT_EQ(0, kbui_from_long_string(c.text.c_str(), &id, &end)) << c.what;
    // A refusal sets end back to the start of the text, before any blanks or digits that were
    // read.
    EXPECT_EQ(c.text.c_str(), end) << c.what;
  }
  kbui_t id;
  EXPECT_EQ(0, kbui_from_long_string(nullptr, &id, nullptr));
}

// A bare decimal number becomes a kind 1 identifier, and the answer is that kind or -1. The used
// field is the offset of end, which can move on a refusal too: 4294967296 is one too large for 32
// bits, yet its ten digits are consumed.
TEST(KbuiTest, ShortNumbersParse) {
  struct Case {
    const char *text;
    int kind;
    uint32_t value;
    size_t used;
  } cases[] = {
      {"42", 1, 42, 2},    {"4294967295", 1, 0xffffffff, 10},
      {"7 tail", 1, 7, 1}, {"4294967296", -1, 0, 10},
      {"", -1, 0, 0},      {"abc", -1, 0, 0},
      {"-5", -1, 0, 2},
  };
  for (const Case &c : cases) {
    kbui_t id{};
    char *end = nullptr;
    EXPECT_EQ(c.kind, kbui_from_string(c.text, &id, &end)) << c.text;
    EXPECT_EQ(c.text + c.used, end) << c.text;
    if (c.kind == 1) {
      EXPECT_TRUE(same(id, make(1, c.value, 0, 0, 0))) << c.text;
    }
  }
  kbui_t id;
  EXPECT_EQ(-1, kbui_from_string(nullptr, &id, nullptr));
}

// Three rules, tried in this order: kind 1 on either side compares the value words alone, as
// unsigned numbers; kind 2 or 3 on either side compares the first 16 bytes, leaving out the
// hardware word; other pairs compare the full 20 bytes. Results are exactly -1, 0 or 1.
TEST(KbuiTest, CompareRules) {
  struct Case {
    const char *what;
    kbui_t a, b;
    int want;
  } cases[] = {
      {"kind 1 by value alone", make(1, 7, 1, 2, 3), make(4, 7, 9, 9, 9), 0},
      {"kind 1 smaller value", make(1, 6, 0, 0, 0), make(1, 7, 0, 0, 0), -1},
      {"kind 1 larger value, unsigned", make(1, 0x80000000, 0, 0, 0), make(5, 1, 0, 0, 0), 1},
      {"kind 2 ignores the hardware word", make(2, 5, 6, 7, 1), make(2, 5, 6, 7, 2), 0},
      {"kind 3 on one side: 16 bytes, kind first", make(3, 5, 6, 7, 1), make(4, 5, 6, 7, 0), -1},
      {"kind 2 on one side ignores the other hardware word", make(2, 5, 6, 7, 1), make(2, 5, 6, 7, 0), 0},
      {"kind 4 counts the hardware word", make(4, 5, 6, 7, 1), make(4, 5, 6, 7, 2), -1},
      {"kind 2 stamp word counts", make(2, 5, 6, 7, 1), make(2, 5, 6, 8, 1), -1},
      {"bytes compare unsigned", make(9, 0xff000000, 0, 0, 0), make(9, 1, 0, 0, 0), 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.want, kbui_cmp(&c.a, &c.b)) << c.what;
    // Swapping the sides must flip the sign, and kbui_compare must agree with kbui_cmp.
    EXPECT_EQ(-c.want, kbui_compare(&c.b, &c.a)) << c.what;
  }
  EXPECT_EQ(1, is_null(kbui_t{}));
  EXPECT_EQ(1, is_null(make(1, 0, 5, 5, 5)));  // value alone counts
  EXPECT_EQ(0, is_null(make(4, 0, 0, 0, 1)));
  EXPECT_EQ(1, is_all_ones(make(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff)));
  EXPECT_EQ(0, is_all_ones(make(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xfffffffe)));
}

TEST(KbuiTest, ShortTextsByKindAndMode) {
  // The high half of the 64-bit value sits in word 1 and the low half in word 3, the stamp's
  // place: 1 * 4294967296 + 2 = 4294967298. Time 5 and hardware word 9 play no part.
  const kbui_t id64 = make(17, 0x1, 5, 0x2, 9);  // value 2^32 + 2
  struct Case {
    kbui_t id;
    int mode;
    std::string want;  // "long" for the long text
  } cases[] = {
      {make(0, 12, 1, 1, 1), 1, "12"},
      {make(1, 4294967295u, 0, 0, 0), 1, "4294967295"},
      {make(0xffffffff, 3, 0, 0, 0), 1, "3"},
      {make(2, 8, 1, 1, 1), 0, "8"},
      {make(9, 8, 0, 0, 0), 0, "8"},
      {make(5, 8, 1, 1, 1), 1, "long"},
      {id64, 0, "4294967298"},
      {id64, 1, "long"},
      {make(4, 8, 1, 1, 1), 0, "long"},
  };
  for (const Case &c : cases) {
    char buf[KBUI_LONG_SIZE];
    const std::string want = c.want == "long" ? long_text(c.id) : c.want;
    EXPECT_EQ(want, kbui_format(&c.id, buf, c.mode)) << want;
    EXPECT_EQ(want, kbui_to_string(&c.id, nullptr, 0, c.mode)) << want;  // rotating buffer
  }
  EXPECT_EQ(4294967298u, kbui_value64(&id64));
  // Texts are cut to the size.
  char small[10];
  const kbui_t four = make(4, 8, 1, 1, 1);
  // The size includes the terminator, so ten bytes hold nine characters.
  EXPECT_EQ(long_text(four).substr(0, 9), kbui_to_long_string(&four, small, sizeof small));
  const kbui_t number = make(1, 123, 0, 0, 0);
  EXPECT_STREQ("12", kbui_to_string(&number, small, 3, 0));
}

TEST(KbuiTest, StampsCountUpAcrossThreads) {
  // Restarts the counter in the upper 16 bits of word 3, so that the first identifier gets 1.
  kbui_internal::stamp_reset();
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  kbui_t first;
  kbui_make(&first, 4, 5);
  EXPECT_EQ(1u, word(first, 3) >> 16);
  EXPECT_GE(word(first, 2), before);
  EXPECT_LE(word(first, 2), static_cast<uint32_t>(time(nullptr)));
  kbui_t wide;
  kbui_make64(&wide, 17, 0x0102030405060708ull);
  EXPECT_EQ(0x0102030405060708ull, kbui_value64(&wide));
  kbui_t third;
  kbui_make(&third, 4, 5);
  EXPECT_EQ(3u, word(third, 3) >> 16);  // make64 moved the counter on
  // The lower half of word 3 and the whole of word 4 hold the hardware address, which stays the
  // same between calls.
  EXPECT_EQ(word(first, 3) & 0xffff, word(third, 3) & 0xffff);
  EXPECT_EQ(word(first, 4), word(third, 4));

  // 8 * 1000 stamps plus the three above stay below 65536, so the 16-bit counter cannot wrap and a
  // repeated stamp means a race.
  constexpr int kThreads = 8, kEach = 1000;
  // Sized up front: each thread appends only to its own inner vector, so no lock is needed.
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; i++) {
        kbui_t id;
        kbui_make(&id, 6, 1);
        got[t].push_back(word(id, 3) >> 16);
      }
    });
  for (std::thread &t : threads) t.join();
  std::set<uint32_t> seen;
  for (const auto &v : got) seen.insert(v.begin(), v.end());
  // A stamp handed out twice would collapse in the set and leave fewer than 8000.
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), seen.size());
}

// The hardware address comes from the first interface that is not a
// loopback: in a network namespace, a veth pair with a fixed address.
TEST(KbuiRootTest, HardwareAddressOfFirstInterface) {
  SKIP_UNLESS_ROOT();
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0) GTEST_SKIP() << "ip is missing";
  // The lambda's codes 10 to 13 tell which step failed; 0 means that both address words matched.
  const int status = testsupport::run_in_child([] {
    if (!testsupport::enter_private_mounts({}, nullptr, CLONE_NEWNET)) return 10;
    if (system("ip link add veth0 type veth peer name veth1 && ip link set veth0 address "
               "02:11:22:33:44:55 && ip link set veth1 address 02:66:77:88:99:aa && "
               "ip addr add 10.9.8.1/24 dev veth0 && ip link set lo up && ip link set veth0 up "
               "&& ip link set veth1 up") != 0)
      return 11;
    // Interface data and stamp state from before the namespace change must go, or the identifier
    // could carry the host's address.
    netif_cache_cleanup();
    kbui_internal::stamp_reset();
    kbui_t id;
    kbui_make(&id, 4, 1);
    // The address bytes are packed lowest first: 02:11 gives 0x1102 here, and 22:33:44:55 gives
    // 0x55443322 in word 4. Picking veth1 would give 0x6602 and fail with 12.
    if ((word(id, 3) & 0xffff) != 0x1102u) return 12;
    if (word(id, 4) != 0x55443322u) return 13;
    return 0;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
