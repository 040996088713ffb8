// The password sources, the hexadecimal and base64 encoders and pemodb.conf.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbfixture.h"
#include "dbsetup.h"

using testsupport::TempDir;

namespace {

std::string encode(const std::string &bytes, size_t *size = nullptr) {
  char *out = nullptr;
  base64encode(reinterpret_cast<const unsigned char *>(bytes.data()), &out, bytes.size(), size);
  std::string text = out ? out : "<none>";
  free(out);
  return text;
}

// Takes the whole array, not just the text before the first NUL, so that a comparison also sees
// what is left behind the password.
std::string password_bytes() { return std::string(g_dbsetup.password, sizeof g_dbsetup.password); }

}  // namespace

TEST(DbsetupBase64Test, EncodesGroupsAndPadding) {
  struct Case {
    std::string in, out;
    // The size counts the closing NUL: one group gives 4 + 1 = 5, and the four bytes of "abcd"
    // need two groups, 8 + 1 = 9. The last two inputs reach the digits "/" and "+"; fb ef be, for
    // instance, is four times the six bits 111110, which is 62.
    size_t size;
  } cases[] = {
      {"a", "YQ==", 5},
      {"ab", "YWI=", 5},
      {"abc", "YWJj", 5},
      {"abcd", "YWJjZA==", 9},
      {std::string("\xff\xfe\x00", 3), "//4A", 5},
      {std::string("\xfb\xef\xbe", 3), "++++", 5},
  };
  for (const Case &c : cases) {
    size_t size = 0;
    EXPECT_EQ(encode(c.in, &size), c.out) << c.in;
    EXPECT_EQ(size, c.size) << c.in;
  }
}

// No data, a length of zero and no place for the result all have to return without a write. The
// third call has nothing to compare: it passes by coming back.
TEST(DbsetupBase64Test, RefusesNoDataAndATakenPlace) {
  char *out = nullptr;
  base64encode(nullptr, &out, 3, nullptr);
  EXPECT_EQ(out, nullptr);
  base64encode(reinterpret_cast<const unsigned char *>("abc"), &out, 0, nullptr);
  EXPECT_EQ(out, nullptr);
  base64encode(reinterpret_cast<const unsigned char *>("abc"), nullptr, 3, nullptr);
  char taken[] = "x";
  // A pointer that is not null may own memory; overwriting it would lose that.
  char *place = taken;
  base64encode(reinterpret_cast<const unsigned char *>("abc"), &place, 3, nullptr);
  EXPECT_EQ(place, taken);
}

TEST(DbsetupPasswordTest, HexIsLowerCaseTwoDigitsAByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  char *text = dbsetup_to_hex(bytes, sizeof bytes);
  EXPECT_STREQ(text, "000fa0ff");
  free(text);
  // No bytes still give a string of their own, empty but to be freed like any other.
  text = dbsetup_to_hex(bytes, 0);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST(DbsetupPasswordTest, GeneratedPasswordIs48HexDigits) {
  char a[DBSETUP_PASSWORD_SIZE];
  char b[DBSETUP_PASSWORD_SIZE];
  // With the buffer full of x, the length of 48 below holds only if the function wrote the closing
  // NUL itself.
  memset(a, 'x', sizeof a);
  ASSERT_EQ(dbsetup_generate_password(a, sizeof a), 1);
  ASSERT_EQ(dbsetup_generate_password(b, sizeof b), 1);
  EXPECT_EQ(strlen(a), 48u);
  EXPECT_EQ(strspn(a, "0123456789abcdef"), 48u);
  EXPECT_STRNE(a, b);
  // A buffer that cannot hold 48 digits stays as it was.
  char small[20];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(dbsetup_generate_password(small, sizeof small), 0);
  EXPECT_EQ(small[0], 'x');
}

// Blanks before the word are skipped and the next blank ends it; quotes, braces and semicolons are
// kept. Of the sixty digits the first 48 remain, which leaves room for the NUL.
TEST(DbsetupPasswordTest, FileGivesItsFirstWordCutAt48) {
  TempDir tmp;
  struct Case {
    const char *text;
    std::string password;
  } cases[] = {
      {"   \t secret more words\nsecond line\n", "secret"},
      {"single", "single"},
      {"", ""},
      {"\n\n  \n", ""},
      {"123456789012345678901234567890123456789012345678901234567890\n",
       "123456789012345678901234567890123456789012345678"},
      {"it's}a;pass word", "it's}a;pass"},
  };
  for (const Case &c : cases) {
    testsupport::write_file(tmp / "pw", c.text);
    // The z bytes make leftovers visible: the comparison expects NULs from the end of the word to
    // the end of the buffer, even for an empty file.
    memset(g_dbsetup.password, 'z', sizeof g_dbsetup.password);
    ASSERT_EQ(dbsetup_read_password_file((tmp / "pw").c_str()), 0);
    EXPECT_EQ(password_bytes(), c.password + std::string(DBSETUP_PASSWORD_SIZE - c.password.size(), '\0')) << c.text;
  }
  EXPECT_EQ(dbsetup_read_password_file((tmp / "missing").c_str()), -1);
}

TEST(DbsetupPasswordTest, UnreadableFileIsAnErrorNotAnEmptyPassword) {
  // A directory opens for reading but every read fails: that is no empty
  // password file, and the set-up must not go on with an empty password.
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  memset(g_dbsetup.password, 'z', sizeof g_dbsetup.password);
  std::string text;
  {
    testsupport::StderrCapture err(tmp / "err");
    EXPECT_EQ(dbsetup_read_password_file((tmp / "dir").c_str()), -1);
    // Copied out while the capture still exists, for the checks after the block.
    text = err.text();
  }
  EXPECT_NE(text.find("107546:"), std::string::npos) << text;
  EXPECT_NE(text.find(": Unable to open file " + (tmp / "dir") + ": Is a directory\n"), std::string::npos) << text;
  // The failure also clears the buffer, so no earlier password remains in it.
  EXPECT_EQ(password_bytes(), std::string(DBSETUP_PASSWORD_SIZE, '\0'));
}

// The length follows from encoding the whole buffer: 48 characters and the NUL are 49 bytes, that
// is 16 full groups and one byte over, or 64 + 4 = 68 characters ending in "==". A short or empty
// password gives the same length.
TEST(DbsetupPasswordTest, PasswordFileHolds68CharactersOfTheWholeBuffer) {
  TempDir tmp;
  struct Case {
    std::string password;
  } cases[] = {{"mintcove"}, {std::string(48, 'f')}, {""}};
  for (const Case &c : cases) {
    dbsetup_state_clear();
    memcpy(g_dbsetup.password, c.password.data(), c.password.size());
    // With the caller as the owner, the test does not need root to hand the file over.
    g_dbsetup.owner_uid = getuid();
    g_dbsetup.owner_gid = getgid();
    // The old file is longer than the new one, so a write over it without truncation or
    // replacement would show in the size.
    testsupport::write_file(tmp / "pemodb.conf",
                            "an earlier file that is longer than sixty-eight characters ...........\n");
    ASSERT_EQ(dbsetup_write_password_file(tmp.path().c_str()), 0);
    const std::string text = testsupport::read_file(tmp / "pemodb.conf");
    EXPECT_EQ(text.size(), 68u);
    EXPECT_EQ(text.substr(66), "==");
    EXPECT_EQ(dbtest::base64_decode(text), c.password + std::string(DBSETUP_PASSWORD_SIZE - c.password.size(), '\0'));
    EXPECT_EQ(dbtest::info(tmp / "pemodb.conf").mode, 0600u);
    // The new text is written under this temporary name; after success nothing may be left there.
    EXPECT_FALSE(dbtest::info(tmp / "pemodb_tmp.conf").exists);
  }
  dbsetup_state_clear();
}

// The old file must be untouched when the new one cannot even be created, so an installation does
// not lose its password to a failed run.
TEST(DbsetupPasswordTest, FailedCreateKeepsTheOldFile) {
  // A directory in the way of the temporary name: even root cannot create it.
  TempDir tmp;
  testsupport::write_file(tmp / "pemodb.conf", "old");
  ASSERT_EQ(mkdir((tmp / "pemodb_tmp.conf").c_str(), 0700), 0);
  EXPECT_EQ(dbsetup_write_password_file(tmp.path().c_str()), -1);
  EXPECT_EQ(testsupport::read_file(tmp / "pemodb.conf"), "old");
}
