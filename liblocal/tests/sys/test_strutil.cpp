// String utilities and number texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "kbstatus.h"
#include "kbstring.h"

namespace {

// Runs fn on the calling thread under the C.UTF-8 locale.
template <typename Fn>
void in_utf8_locale(Fn fn) {
  // newlocale returns null when the system has no C.UTF-8 locale. ASSERT_NE then returns from this
  // helper only: fn does not run and the test is marked as failed.
  locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  ASSERT_NE(loc, nullptr);
  // uselocale switches the calling thread alone, so other threads keep their locale.
  locale_t old = uselocale(loc);
  fn();
  // The old locale goes back before the free, since a locale must not be freed while a thread
  // still uses it.
  uselocale(old);
  freelocale(loc);
}

// A buffer with guard bytes behind `size`, to see that nothing is written
// past it.
struct Guarded {
  char bytes[32];
  // The initial text and its NUL must fit in the 32 bytes, and the text must not rely on '#',
  // which stands for an unwritten byte. The default "" still writes a NUL to byte 0.
  explicit Guarded(const char *initial = "") {
    std::memset(bytes, '#', sizeof bytes);
    std::memcpy(bytes, initial, std::strlen(initial) + 1);
  }
  // True when each byte from `at` to the end still holds the fill byte. An `at` of 32 or more
  // checks nothing and gives true.
  bool untouched_from(size_t at) const {
    for (size_t i = at; i < sizeof bytes; ++i)
      if (bytes[i] != '#') return false;
    return true;
  }
};

TEST(StrlcpyTest, Boundaries) {
  const struct {
    const char *src;
    size_t size;
    const char *expect;  // NULL: the buffer stays untouched
    // The result is the full length of src, not the number of bytes copied. With "abcdef" and size
    // 4 the buffer gets "abc" and the result is 6, so a result >= size means the text was cut.
    size_t result;
  } rows[] = {
      {"abcdef", 4, "abc", 6},    {"abcdef", 0, nullptr, 6},   {"abcdef", 1, "", 6}, {"abcdef", 6, "abcde", 6},
      {"abcdef", 7, "abcdef", 6}, {"abcdef", 20, "abcdef", 6}, {"", 1, "", 0},       {"", 5, "", 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.src) + " size " + std::to_string(r.size));
    Guarded g;
    // The constructor left a NUL in byte 0. Putting the fill byte back lets the size 0 row check
    // the buffer from its very first byte.
    g.bytes[0] = '#';
    EXPECT_EQ(kb_strlcpy(g.bytes, r.src, r.size), r.result);
    if (r.expect == nullptr) {
      EXPECT_TRUE(g.untouched_from(0));
    } else {
      EXPECT_STREQ(g.bytes, r.expect);
      EXPECT_TRUE(g.untouched_from(r.size));
    }
  }
  Guarded g("xyz");
  EXPECT_EQ(kb_strlcpy(nullptr, "abcdef", 10), 6u);
  // A null source counts as length 0 and writes nothing, not even a NUL, so "xyz" survives.
  EXPECT_EQ(kb_strlcpy(g.bytes, nullptr, 10), 0u);
  EXPECT_STREQ(g.bytes, "xyz");
}

TEST(StrlcatTest, Boundaries) {
  const struct {
    const char *dst;  // "####" style texts mean: no NUL within size
    const char *src;
    size_t size;
    const char *expect;
    // The length the joined text would need: "abc" + "def" gives 6 even when size 5 leaves room
    // for "abcd" only. A null src adds 0.
    size_t result;
  } rows[] = {
      {"abc", "def", 5, "abcd", 6},    {"abc", "def", 7, "abcdef", 6}, {"abc", "def", 4, "abc", 6},
      {"abc", "def", 20, "abcdef", 6}, {"", "def", 3, "de", 3},        {"", "def", 1, "", 3},
      {"abc", "", 4, "abc", 3},        {"abc", nullptr, 8, "abc", 3},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.dst) + " + " + (r.src ? r.src : "NULL") + " size " + std::to_string(r.size));
    Guarded g(r.dst);
    EXPECT_EQ(kb_strlcat(g.bytes, r.src, r.size), r.result);
    EXPECT_STREQ(g.bytes, r.expect);
    // The constructor itself wrote strlen(dst) + 1 bytes. The max keeps these out of the check
    // should a row have a size smaller than that.
    EXPECT_TRUE(g.untouched_from(std::max(r.size, std::strlen(r.dst) + 1)));
  }
  // The destination holds no NUL within size: nothing is written.
  Guarded full;
  // This overwrites the NUL in byte 0 as well, so the whole buffer holds no terminator. The result
  // takes size as the length of the destination: 4 + 3 = 7.
  std::memcpy(full.bytes, "abcd", 4);
  EXPECT_EQ(kb_strlcat(full.bytes, "def", 4), 7u);
  EXPECT_EQ(std::memcmp(full.bytes, "abcd", 4), 0);
  EXPECT_TRUE(full.untouched_from(4));
  Guarded three("abc");
  // The NUL sits at index 3, just outside size 3, so the text counts as unterminated: 3 + 2 = 5
  // and no write. With size 0 the same sum gives 0 + 2 = 2.
  EXPECT_EQ(kb_strlcat(three.bytes, "de", 3), 5u);
  EXPECT_STREQ(three.bytes, "abc");
  EXPECT_EQ(kb_strlcat(three.bytes, "de", 0), 2u);
  EXPECT_STREQ(three.bytes, "abc");
  EXPECT_EQ(kb_strlcat(nullptr, "de", 9), 2u);
}

TEST(StrlcpyTest, WideForms) {
  // Counts are in wchar_t elements, not bytes. The checks share this buffer, so their order
  // matters.
  wchar_t buf[8];
  std::wmemset(buf, L'#', 8);
  EXPECT_EQ(kb_wcslcpy(buf, L"abcdef", 4), 6u);
  EXPECT_STREQ(buf, L"abc");
  EXPECT_EQ(buf[4], L'#');
  EXPECT_EQ(kb_wcslcpy(buf, L"abcdef", 0), 6u);
  EXPECT_STREQ(buf, L"abc");
  EXPECT_EQ(kb_wcslcpy(buf, L"ab", 8), 2u);
  EXPECT_STREQ(buf, L"ab");
  EXPECT_EQ(kb_wcslcpy(nullptr, L"abc", 3), 3u);
  EXPECT_EQ(kb_wcslcpy(buf, nullptr, 3), 0u);

  // Appends to the "ab" left by the copy with count 8, which the null-source copy did not change.
  // The result is 2 + 4 = 6, and with count 5 only "cd" fits before the terminator.
  EXPECT_EQ(kb_wcslcat(buf, L"cdef", 5), 6u);
  EXPECT_STREQ(buf, L"abcd");
  // Element 5 has kept its fill since the start, so the earlier copy of "ab" with count 8 did not
  // pad the rest with NULs.
  EXPECT_EQ(buf[5], L'#');
  // No terminator within count: nothing is written.
  wchar_t full[4] = {L'w', L'x', L'y', L'z'};
  EXPECT_EQ(kb_wcslcat(full, L"abc", 4), 7u);
  EXPECT_EQ(full[3], L'z');
}

TEST(StrcaseTest, Compare) {
  // '_' (0x5F) lies between 'A' (0x41) and 'a' (0x61). Folding to lower case would turn the sign
  // of this result around.
  EXPECT_GT(kb_strcasecmp("_", "a"), 0);  // letters compare as upper case
  EXPECT_EQ(kb_strcasecmp("ABC", "abc"), 0);
  EXPECT_LT(kb_strcasecmp("abc", "ABD"), 0);
  EXPECT_LT(kb_strcasecmp("ab", "abc"), 0);
  EXPECT_GT(kb_strcasecmp("abc", "AB"), 0);
  EXPECT_NE(kb_strcasecmp("\xc3\xa4", "\xc3\x84"), 0);  // high bytes as they are
  // Bytes compare as unsigned: 0xE9 is 233, above 'Z' at 90. As a signed char it would be -23 and
  // sort first.
  EXPECT_GT(kb_strcasecmp("\xe9", "z"), 0);
  const char *same = "x";
  EXPECT_EQ(kb_strcasecmp(same, same), 0);
  // A null text and an empty one compare as equal here.
  EXPECT_EQ(kb_strcasecmp(nullptr, ""), 0);

  EXPECT_EQ(kb_wcscasecmp(L"Hello", L"hELLO"), 0);
  EXPECT_LT(kb_wcscasecmp(L"abc", L"abd"), 0);
  EXPECT_LT(kb_wcscasecmp(L"ab", L"abc"), 0);
  // The limit of 3 ends the comparison before 'X' meets 'y'; with 4 they differ.
  EXPECT_EQ(kb_wcsncasecmp(L"abcX", L"ABCy", 3), 0);
  EXPECT_NE(kb_wcsncasecmp(L"abcX", L"ABCy", 4), 0);
  EXPECT_EQ(kb_wcsncasecmp(L"a", L"b", 0), 0);
  EXPECT_EQ(kb_wcsncasecmp(L"ab", L"AB", 10), 0);
}

TEST(StrcaseTest, SearchOffsets) {
  const char *hay = "Hello World";
  EXPECT_EQ(kb_strcasestr(hay, "WORLD"), hay + 6);
  EXPECT_EQ(kb_strcasestr(hay, "lo w"), hay + 3);
  EXPECT_EQ(kb_strcasestr(hay, "h"), hay);
  // An empty or a null needle matches at the start of the haystack, while a null haystack gives
  // null.
  EXPECT_EQ(kb_strcasestr(hay, ""), hay);
  EXPECT_EQ(kb_strcasestr(hay, nullptr), hay);
  EXPECT_EQ(kb_strcasestr(hay, "worlds"), nullptr);
  EXPECT_EQ(kb_strcasestr(nullptr, "x"), nullptr);
  in_utf8_locale([] {
    // Upper case changes byte lengths (U+017F is two bytes, its upper case
    // S one; U+0250 grows from two bytes to three): the result still points
    // into the haystack at the match.
    const char *a =
        "\xc5\xbf"
        "abc";
    // Two bytes of U+017F and then 'a' put the match at 3. In the upper-cased text "SABC" it would
    // be at 2, so an offset taken from there would be wrong.
    EXPECT_EQ(kb_strcasestr(a, "BC"), a + 3);
    EXPECT_EQ(kb_strcasestr(a, "sa"), a);
    const char *b = "\xc9\x90\xc9\x90xyz";
    // Two characters of two bytes each give offset 4; their upper case forms would give 6.
    EXPECT_EQ(kb_strcasestr(b, "XY"), b + 4);
    // The literal is split because a hex escape takes in every hex digit that follows, and 'e' is
    // one. The match offset is 2 ("gr") + 2 + 2 + 2 ("e ") = 8.
    const char *c =
        "gr\xc3\xbc\xc3\x9f"
        "e \xc3\x84pfel";
    EXPECT_EQ(kb_strcasestr(c, "\xc3\xa4PF"), c + 8);
  });
}

TEST(StrcaseTest, LowerUpperInPlace) {
  in_utf8_locale([] {
    // These texts are arrays, not pointers to literals, because the functions change them in place
    // and return the same pointer.
    char a[] =
        "\xc3\x84"
        "B";
    EXPECT_EQ(kb_strlower(a), a);
    EXPECT_STREQ(a,
                 "\xc3\xa4"
                 "b");
    EXPECT_STREQ(kb_strupper(a),
                 "\xc3\x84"
                 "B");
    // A character whose other case is longer stays as it is, and so do the
    // characters after it.
    char grow[] = "x\xc9\x90y";
    EXPECT_STREQ(kb_strupper(grow), "X\xc9\x90Y");
    char three[] = "\xc8\xba\xc8\xba\xc8\xba";  // U+023A, whose lower case is U+2C65
    EXPECT_STREQ(kb_strlower(three), "\xc8\xba\xc8\xba\xc8\xba");
    // A shorter other case moves the rest up: U+1E9E (3 bytes) is U+00DF (2).
    char shrink[] =
        "A\xe1\xba\x9e"
        "B";
    // The text shrinks from 5 bytes to 4, so 'B' and the terminator must both move one place to
    // the left.
    EXPECT_STREQ(kb_strlower(shrink),
                 "a\xc3\x9f"
                 "b");
    // Bytes that are not UTF-8 stay as they are.
    char bad[] =
        "A\xff"
        "B\xc3";
    // 0xFF never occurs in UTF-8, and the final 0xC3 opens a sequence that has no second byte.
    // Conversion goes on behind a bad byte, as the lowered 'b' shows.
    EXPECT_STREQ(kb_strlower(bad),
                 "a\xff"
                 "b\xc3");
    // Longer than the stack array.
    std::string big(3000, 'Q');
    big += "\xc3\x84";
    // The last character has two bytes in both cases, so the length stays 3002 and the std::string
    // size remains right after the in-place change.
    EXPECT_EQ(std::string(kb_strlower(big.data())), std::string(3000, 'q') + "\xc3\xa4");
  });
  EXPECT_EQ(kb_strlower(nullptr), nullptr);
  char empty[] = "";
  EXPECT_STREQ(kb_strupper(empty), "");
}

TEST(StrutilTextTest, Predicates) {
  EXPECT_EQ(text_is_digits("0123"), 1);
  EXPECT_EQ(text_is_digits("12a"), 0);
  // An empty text is not "all digits"; callers need no separate check for it.
  EXPECT_EQ(text_is_digits(""), 0);
  EXPECT_EQ(text_is_digits(nullptr), 0);
  EXPECT_EQ(text_all("abc", nullptr), 0);
  EXPECT_EQ(text_all("abc", islower), 1);
  EXPECT_EQ(text_has_alnum_or_high("--_ 7"), 1);
  // A byte above 0x7F counts as content, whatever character it belongs to.
  EXPECT_EQ(text_has_alnum_or_high("-- \xe9"), 1);
  EXPECT_EQ(text_has_alnum_or_high("-- ."), 0);
  EXPECT_EQ(text_has_alnum_or_high(nullptr), 0);
  EXPECT_EQ(text_equal_or_null(nullptr, nullptr), 1);
  EXPECT_EQ(text_equal_or_null("a", nullptr), 0);
  EXPECT_EQ(text_equal_or_null(nullptr, "a"), 0);
  EXPECT_EQ(text_equal_or_null("ab", "ab"), 1);
  EXPECT_EQ(text_equal_or_null("ab", "aB"), 0);
  // Only leading blanks are skipped. The result points into the text that was passed in, so it is
  // not freed on its own.
  EXPECT_STREQ(skip_spaces(" \t\n x "), "x ");
  EXPECT_EQ(skip_spaces(nullptr), nullptr);
}

TEST(StrarrayTest, JoinDupCount) {
  const char *ab[] = {"a", "b", nullptr};
  char *j = strarray_join(ab, ',');
  EXPECT_STREQ(j, "a,b");
  free(j);
  // A NUL separator means no separator at all; one stored between the parts would end the text
  // after "a".
  j = strarray_join(ab, '\0');
  EXPECT_STREQ(j, "ab");
  free(j);
  const char *none[] = {nullptr};
  j = strarray_join(none, ',');
  EXPECT_STREQ(j, "");
  free(j);
  const char *three[] = {"one", "", "three", nullptr};
  j = strarray_join(three, ' ');
  // The empty element keeps its place, which leaves two separators side by side.
  EXPECT_STREQ(j, "one  three");
  free(j);

  char **copy = strarray_dup(three);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(strarray_count(copy), 3u);
  // The strings are copied too, not just the pointer array, so the copy does not depend on the
  // source and is released with strarray_free.
  EXPECT_NE(copy[0], three[0]);
  EXPECT_STREQ(copy[2], "three");
  EXPECT_EQ(copy[3], nullptr);
  strarray_free(copy);
  EXPECT_EQ(strarray_dup(nullptr), nullptr);
  EXPECT_EQ(strarray_count(nullptr), 0u);
  strarray_free(nullptr);

  char **made = strarray_alloc(3, 16);
  ASSERT_NE(made, nullptr);
  // strarray_count gets no length, so the new array must end in a null pointer after its 3 zeroed
  // buffers.
  EXPECT_EQ(strarray_count(made), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(made[i], "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
  strarray_free(made);
}

TEST(StrutilTextTest, ReplaceChar) {
  Guarded g;
  EXPECT_EQ(text_replace_char("a/b/c", g.bytes, 10, '/', "\\\\"), 2);
  EXPECT_STREQ(g.bytes, "a\\\\b\\\\c");
  // Exactly fits (7 characters and the NUL in 8 bytes); one byte less fails.
  EXPECT_EQ(text_replace_char("a/b/c", g.bytes, 8, '/', "--"), 2);
  EXPECT_STREQ(g.bytes, "a--b--c");
  Guarded h;
  // Clearing the stored error first makes sure that the code read below was set by the failing
  // call.
  kb_set_error(0, KB_ERR_ERRNO);
  EXPECT_EQ(text_replace_char("a/b/c", h.bytes, 7, '/', "--"), -1);
  EXPECT_EQ(kb_get_error(), 56);  // ENOSPC
  // Only the bytes behind size 7 are checked. What a failed call leaves within the buffer is not
  // fixed here.
  EXPECT_TRUE(h.untouched_from(7));
  EXPECT_EQ(text_replace_char("abc", g.bytes, 8, '/', "--"), 0);
  EXPECT_STREQ(g.bytes, "abc");
  EXPECT_EQ(text_replace_char(nullptr, g.bytes, 8, '/', "--"), -1);
  EXPECT_EQ(kb_get_error(), 31);
  EXPECT_EQ(text_replace_char("a", nullptr, 8, '/', "--"), -1);
  EXPECT_EQ(text_replace_char("a", g.bytes, 8, '/', nullptr), -1);
}

TEST(StrutilTextTest, ReplaceAllAndAppend) {
  // Matches are taken from the left and do not overlap: "aaa" with "aa" to "b" gives "ba". An
  // empty new text deletes the match, but a null one leaves the text as it is.
  const struct {
    const char *text, *old_text, *new_text, *expect;
  } rows[] = {
      {"a.b.c", ".", "--", "a--b--c"},  {"a.b.c", "", "--", "a.b.c"}, {"a.b.c", nullptr, "--", "a.b.c"},
      {"a.b.c", ".", nullptr, "a.b.c"}, {"aaa", "aa", "b", "ba"},     {"xyx", "x", "", "y"},
      {"abc", "abc", "", ""},           {"", "a", "b", ""},
  };
  for (const auto &r : rows) {
    char *out = text_replace_all(r.text, r.old_text, r.new_text);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, r.expect) << r.text;
    // The result is a new allocation even when nothing was replaced, so the caller can free it in
    // every case.
    EXPECT_NE(out, r.text);
    free(out);
  }
  EXPECT_EQ(text_replace_all(nullptr, "a", "b"), nullptr);

  // The pointer must start as null or as a heap text, because the call may replace it. The caller
  // frees the final text.
  char *text = nullptr;
  EXPECT_STREQ(text_append_sep(&text, ", ", "one"), "one");  // no separator first
  EXPECT_STREQ(text_append_sep(&text, ", ", "two"), "one, two");
  EXPECT_STREQ(text_append_sep(&text, nullptr, "3"), "one, two3");
  char *before = text;
  // A null addition leaves out the separator as well and returns the current text.
  EXPECT_EQ(text_append_sep(&text, ", ", nullptr), before);
  EXPECT_STREQ(text, "one, two3");
  free(text);
  EXPECT_EQ(text_append_sep(nullptr, ",", "x"), nullptr);
}

TEST(StrutilTextTest, StrnstrAndUnescape) {
  const char *hay = "abcdef";
  // The match must end within the limit: "cd" takes bytes 2 and 3, so 4 is the smallest limit that
  // finds it.
  EXPECT_EQ(kb_strnstr(hay, "cd", 4), hay + 2);
  EXPECT_EQ(kb_strnstr(hay, "cd", 3), nullptr);  // not wholly within 3
  EXPECT_EQ(kb_strnstr(hay, "ef", 100), hay + 4);
  EXPECT_EQ(kb_strnstr(hay, "", 0), hay);
  EXPECT_EQ(kb_strnstr(hay, hay, 0), hay);
  EXPECT_EQ(kb_strnstr("ab\0cd", "cd", 5), nullptr);  // stops at the NUL
  EXPECT_EQ(kb_strnstr(nullptr, "a", 5), nullptr);

  // In memory this is a\\b\c\\\\d. Each pair becomes one backslash, a single one stays, and four
  // become two.
  char t[] = "a\\\\b\\c\\\\\\\\d";
  text_unescape_backslashes(t);
  EXPECT_STREQ(t, "a\\b\\c\\\\d");
  text_unescape_backslashes(nullptr);
}

TEST(NumberTextTest, Strtoll) {
  const struct {
    const char *text;
    int64_t value;
  } rows[] = {
      {"12", 12},
      {"-12", -12},
      {"", 0},
      {"12x", INT64_MAX},
      {"-9223372036854775808", INT64_MAX},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775807", -INT64_MAX},
      {"99999999999999999999", INT64_MAX},
  };
  // INT64_MAX doubles as the failure mark, so the text of that very number can't be told from an
  // error. INT64_MIN gives the mark too, which makes -INT64_MAX the lowest usable value. An empty
  // text is 0, not an error.
  for (const auto &r : rows) EXPECT_EQ(kb_strtoll_checked(r.text), r.value) << r.text;
}

TEST(NumberTextTest, NumberTexts) {
  EXPECT_STREQ(kb_ultoa(0), "0");
  EXPECT_STREQ(kb_ultoa(UINT64_MAX), "18446744073709551615");
  EXPECT_STREQ(kb_ltoa(-42), "-42");
  EXPECT_STREQ(kb_ltoa(0), "0");
  EXPECT_STREQ(kb_ltoa(INT64_MIN), "-9223372036854775808");
  EXPECT_STREQ(kb_ltoa(INT64_MAX), "9223372036854775807");
  EXPECT_STREQ(kb_ultohex(255), "ff");
  EXPECT_STREQ(kb_ultohex(UINT64_MAX), "ffffffffffffffff");
  // Pointers get a 0x prefix and are padded to 16 digits, unlike kb_ultohex, which gives the bare
  // digits.
  EXPECT_STREQ(kb_ptoa(nullptr), "0x0000000000000000");
  EXPECT_STREQ(kb_ptoa(reinterpret_cast<void *>(0xdeadbeefULL)), "0x00000000deadbeef");

  char buf[KB_NUMTEXT_SIZE];
  // The text is built against the end of the buffer, so it starts somewhere inside. Use the
  // returned pointer, not buf.
  char *p = kb_ultoa_r(buf, 12345);
  EXPECT_STREQ(p, "12345");
  EXPECT_EQ(p + 5, buf + KB_NUMTEXT_SIZE - 1);  // digits end at the last byte
  EXPECT_STREQ(kb_ltoa_r(buf, -7), "-7");
  EXPECT_EQ(kb_ultoa_r(nullptr, 1), nullptr);
  EXPECT_EQ(kb_ltoa_r(nullptr, 1), nullptr);
  // Base 2 needs every one of the 64 digit places.
  EXPECT_EQ(std::string(num_to_text(buf, UINT64_MAX, 0, 2)), std::string(64, '1'));
  // The third argument asks for a minus sign, and the value itself is passed as an unsigned
  // magnitude. Digit 35 is 'z'.
  EXPECT_STREQ(num_to_text(buf, 35, 1, 36), "-z");
  // Bases 2 to 36 are the valid range; the values just outside it give null.
  EXPECT_EQ(num_to_text(buf, 5, 0, 1), nullptr);
  EXPECT_EQ(num_to_text(buf, 5, 0, 37), nullptr);
}

TEST(NumberTextTest, RingReuseOrder) {
  // On a fresh thread: 20 texts live at once, the 21st reuses the first
  // buffer, the 22nd the second.
  std::thread t([] {
    char *texts[KB_NUMTEXT_COUNT + 2];
    std::set<char *> bufs;
    for (size_t i = 0; i < KB_NUMTEXT_COUNT; ++i) {
      texts[i] = kb_ultoa(1000 + i);
      // 1000 to 1019 all have four digits, so with the NUL each text fills the last 5 bytes of its
      // buffer. Going back by KB_NUMTEXT_SIZE - 5 gives the start of that buffer.
      bufs.insert(texts[i] - (KB_NUMTEXT_SIZE - 5));
    }
    EXPECT_EQ(bufs.size(), KB_NUMTEXT_COUNT);
    // std::to_string takes no buffer from the ring, so checking the texts does not overwrite any
    // of them.
    for (size_t i = 0; i < KB_NUMTEXT_COUNT; ++i) EXPECT_EQ(std::string(texts[i]), std::to_string(1000 + i));
    texts[KB_NUMTEXT_COUNT] = kb_ltoa(-1);
    // "-1" and its NUL take 3 bytes where "1000" took 5, so it starts 2 bytes later in the same
    // buffer.
    EXPECT_EQ(texts[KB_NUMTEXT_COUNT], texts[0] + 2);  // the first buffer again
    // The old pointer now sees a mix: "10" from the old text, then the new "-1" over its last two
    // digits.
    EXPECT_STREQ(texts[0], "10-1");
    EXPECT_EQ(std::string(texts[1]), "1001");
    kb_ultohex(0xabcd);
    // kb_ultohex draws from the same ring as kb_ultoa and kb_ltoa. Its four digits cover "1001"
    // exactly, while the third buffer is still intact.
    EXPECT_STREQ(texts[1], "abcd");
    EXPECT_EQ(std::string(texts[2]), "1002");
  });
  t.join();
}

TEST(NumberTextTest, Strtoul) {
  const struct {
    const char *text;
    int base;
    uint64_t value;
    int error;
    // On overflow this is the place of the digit that no longer fits: for "18446744073709551616"
    // the first 19 digits fit and the last does not, so it is 19. Without digits to read it is 0.
    size_t end;  // offset of the end pointer
  } rows[] = {
      {"0x1F", 16, 31, 0, 4},
      {"0X1f", 16, 31, 0, 4},
      {"1F", 16, 31, 0, 2},
      {"1F", 10, 1, 0, 1},
      {"-5", 10, 0, 34, 2},
      {"+5", 10, 5, 0, 2},
      {"", 10, 0, 22, 0},
      {"x", 10, 0, 22, 0},
      {" 5", 10, 0, 22, 0},  // no white space is skipped
      {"12", 0, 0, 22, 0},   // no automatic base
      {"z", 36, 35, 0, 1},
      {"Zz", 36, 35 * 36 + 35, 0, 2},
      {"777", 8, 511, 0, 3},
      {"78", 8, 7, 0, 1},
      {"18446744073709551615", 10, UINT64_MAX, 0, 20},
      {"18446744073709551616", 10, UINT64_MAX, 34, 19},
      {"184467440737095516150", 10, UINT64_MAX, 34, 20},
      {"ffffffffffffffff", 16, UINT64_MAX, 0, 16},
      {"1ffffffffffffffff", 16, UINT64_MAX, 34, 16},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.text) + " base " + std::to_string(r.base));
    char *end = nullptr;
    // Starting from -1 shows that the call also stores a 0 on success.
    int error = -1;
    EXPECT_EQ(kb_strtoul(r.text, &end, r.base, &error), r.value);
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(end, r.text + r.end);
  }
  EXPECT_EQ(kb_strtoul("42", nullptr, 10, nullptr), 42u);
  int error = 0;
  EXPECT_EQ(kb_strtoul(nullptr, nullptr, 10, &error), 0u);
  EXPECT_EQ(error, 22);
  int neg = 0;
  // The core returns the magnitude and reports the sign apart, so "-18" is no range error here,
  // unlike "-5" in kb_strtoul.
  EXPECT_EQ(kb_strtoul_core("-18", &neg, 10, nullptr, &error), 18u);
  EXPECT_EQ(neg, 1);
  EXPECT_EQ(error, 0);
}

TEST(NumberTextTest, Strtol) {
  // The limits are not symmetric: magnitude 9223372036854775808 is valid with a minus sign but out
  // of range without one. Out-of-range values stop at the nearer limit with error 34, and a lone
  // "-" has no digits and gives 22.
  const struct {
    const char *text;
    int base;
    int64_t value;
    int error;
  } rows[] = {
      {"-9223372036854775808", 10, INT64_MIN, 0},
      {"9223372036854775807", 10, INT64_MAX, 0},
      {"9223372036854775808", 10, INT64_MAX, 34},
      {"-9223372036854775809", 10, INT64_MIN, 34},
      {"-99999999999999999999", 10, INT64_MIN, 34},
      {"99999999999999999999", 10, INT64_MAX, 34},
      {"z", 36, 35, 0},
      {"-z", 36, -35, 0},
      {"-0x10", 16, -16, 0},
      {"", 10, 0, 22},
      {"-", 10, 0, 22},
      {"abc", 10, 0, 22},
  };
  for (const auto &r : rows) {
    int error = -1;
    EXPECT_EQ(kb_strtol(r.text, nullptr, r.base, &error), r.value) << r.text;
    EXPECT_EQ(error, r.error) << r.text;
  }
}

TEST(StringHelperTest, PrefixSuffixSubstr) {
  // The prefix must end where a path part ends, so "/usrx" does not match "/usr". The root "/"
  // already ends in a slash and needs none after it.
  EXPECT_EQ(kb_path_prefix_len("/usr/lib", "/usr"), 4);
  EXPECT_EQ(kb_path_prefix_len("/usr", "/usr"), 4);
  EXPECT_EQ(kb_path_prefix_len("/usrx", "/usr"), 0);
  EXPECT_EQ(kb_path_prefix_len("/x", "/"), 1);
  EXPECT_EQ(kb_path_prefix_len("x", "/"), 0);

  EXPECT_EQ(kb_has_suffix("file.tar.gz", ".gz"), 1);
  EXPECT_EQ(kb_has_suffix("gz", ".gz"), 0);
  EXPECT_EQ(kb_has_suffix(nullptr, ""), 0);

  char *s = kb_substr("abcdef", 2, 3);
  EXPECT_STREQ(s, "cde");
  free(s);
  // A count beyond the end is cut to what is there. A start equal to the length gives an allocated
  // "", while one past it gives null.
  s = kb_substr("abc", 1, 100);
  EXPECT_STREQ(s, "bc");
  free(s);
  s = kb_substr("abc", 3, 1);
  EXPECT_STREQ(s, "");
  free(s);
  EXPECT_EQ(kb_substr("abc", 4, 1), nullptr);
  EXPECT_EQ(kb_substr(nullptr, 0, 1), nullptr);

  EXPECT_EQ(kb_strcmp_safe(nullptr, nullptr), 0);
  // Null sorts before any text checked here; when both are null they are equal.
  EXPECT_EQ(kb_strcmp_safe("a", nullptr), 1);
  EXPECT_EQ(kb_strcmp_safe(nullptr, "a"), -1);
  EXPECT_LT(kb_strcmp_safe("a", "b"), 0);
  EXPECT_EQ(kb_strcasecmp_safe("ABC", "abc"), 0);
  EXPECT_EQ(kb_strcasecmp_safe("a", nullptr), 1);

  // Counting goes on behind each match, so "aaaa" holds "aa" at 0 and 2 and not at 1.
  EXPECT_EQ(kb_count_substr("aaaa", "aa"), 2);
  EXPECT_EQ(kb_count_substr("abcabc", "bc"), 2);
  EXPECT_EQ(kb_count_substr("abc", ""), 0);
  // errno is cleared first, so that EINVAL can only come from the call below.
  errno = 0;
  EXPECT_EQ(kb_count_substr(nullptr, "a"), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(StringHelperTest, QuotesTrimBlank) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {" \"a b\" ", "a b"},       {"'a'b'", "a'b"},  // inner quote stays
      {"x'a b'", "x'a b'"},                          // something before the opening quote
      {"'a b'x", "'a b'x"},                          // something after the closing quote
      {"'only", "'only"},         {"  `cmd` ", "cmd"},
      {"\"a\" 'b'", "\"a\" 'b'"},  // double quotes chosen first, text after them
      {"plain", "plain"},
  };
  for (const Case &c : cases) {
    // The function edits in place, so each row needs a writable copy.
    std::string buf = c.in;
    EXPECT_EQ(kb_strip_quotes(buf.data()), 0);
    // c_str() is read up to the first NUL, because buf.size() still has the old length after the
    // text got shorter.
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }

  // Both ends must hold the same quote character. The call returns 0 even when it strips nothing;
  // 1 is for a null text.
  char q1[] = "\"x'";
  EXPECT_EQ(kb_strip_quote_pair(q1), 0);
  EXPECT_STREQ(q1, "\"x'");
  char q2[] = "''";
  kb_strip_quote_pair(q2);
  EXPECT_STREQ(q2, "");
  EXPECT_EQ(kb_strip_quote_pair(nullptr), 1);

  // The text moves to the front of the buffer, so the pointer the caller holds stays valid. Blanks
  // inside the text are kept.
  char t[] = " \t a b \n";
  EXPECT_EQ(kb_trim(t), 0);
  EXPECT_STREQ(t, "a b");
  char sp[] = "   ";
  kb_trim(sp);
  EXPECT_STREQ(sp, "");
  EXPECT_EQ(kb_trim(nullptr), 1);

  EXPECT_EQ(kb_is_blank(""), 1);
  EXPECT_EQ(kb_is_blank(" \t\n"), 1);
  EXPECT_EQ(kb_is_blank(" x "), 0);
}

}  // namespace
