// Canonical path forms, Windows-form paths, cksum and glob.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kbcodeset.h"
#include "kbpathform.h"
#include "testsupport.h"

namespace {

// The previous full matcher (recursive, with a memory of failed "*" tries),
// kept as the reference that the one-pass matcher must agree with.
// The full glob matcher. Once it has tried many "*" continuations it
// remembers those that failed (pattern position after a run of "*", text
// position): such a try starts in a fixed state, so its result never changes,
// and patterns like a*a*a*b stay polynomial.
class ReferenceGlob {
 public:
  // Both pointers are kept as given, not copied, so the two strings must outlive the object.
  // match() has to be started on these same pointers, because the memory of failures works with
  // offsets from them.
  ReferenceGlob(const char *pattern, const char *text) : pat_(pattern), text_(text) {}

  // Returns 1 for a match, 0 for none and -1 when the pattern ends inside a quote. One pass of the
  // loop consumes one pattern element; a "*" hands the rest of the pattern to try_rest(), which
  // calls back into this method. at_start tells whether t begins a path component, where a
  // wildcard must not take a ".".
  int match(const char *p, const char *t, bool at_start) {
    enum { NONE, DOUBLE, SINGLE } quote = NONE;
    bool esc = false;
    for (;;) {
      const char c = *p;
      if (c == '\0') {
        // The pattern ended right after a backslash, so the escape has nothing to apply to: "a\"
        // on "ab" gets here with the "b" still unread and fails.
        if (esc) return 0;
        if (quote != NONE) return -1;
        return *t == '\0' ? 1 : 0;
      }
      if ((c == '"' || c == '\'') && !esc) {
        const auto kind = c == '"' ? DOUBLE : SINGLE;
        // A quote mark opens a run or closes one of its own kind, and takes no text. The other
        // kind inside a run falls through to the literal comparison, which is how "a'b" in double
        // quotes matches a'b.
        if (quote == NONE || quote == kind) {
          quote = quote == kind ? NONE : kind;
          p++;
          at_start = *t == '/';
          continue;
        }
      }
      if (quote == NONE && !esc) {
        if (c == '*') {
          while (*p == '*') p++;
          // Checked before the first try, so that even an empty "*" cannot stand in front of a
          // leading dot: "*.c" on ".c" fails here although the rest ".c" would fit.
          if (*t == '.' && at_start) return 0;
          for (;;) {
            // Shortest first: the rest is tried at t before the "*" takes another character. A
            // match and the -1 of an open quote both end the search at once; just a plain failure
            // lets the "*" grow.
            int r = try_rest(p, t);
            if (r != 0) return r;
            if (*t == '\0') return *p == '\0' ? 1 : 0;
            if (*t == '/') return 0;
            t++;
          }
        }
        if (c == '?') {
          if (!*t || *t == '/' || (*t == '.' && at_start)) return 0;
          t += static_cast<unsigned char>(*t) > 127 ? static_cast<size_t>(kb_utf8_seqlen(t)) : 1;
          p++;
          at_start = false;
          continue;
        }
        if (c == '[') {
          if (!*t || *t == '/' || (*t == '.' && at_start)) return 0;
          // The result is the offset of the closing "]" when the byte is in the set, so r + 1
          // steps past it: 4 for "[abc]" and 'b' moves p by 5. No match (0) and an unterminated
          // set (-1) both count as failure.
          int r = glob_bracket(p, static_cast<unsigned char>(*t));
          if (r <= 0) return 0;
          p += r + 1;
          t++;
          at_start = false;
          continue;
        }
        if (c == '\\') {
          if (!*t) return 0;
          // The backslash consumes pattern but no text. With esc set, the next turn skips the
          // quote and wildcard branches and compares its character literally, so "\*" matches just
          // "*".
          esc = true;
          at_start = *t == '/';
          p++;
          continue;
        }
      }
      if (quote == NONE && c == '\\' && !*t) return 0;
      // Reached by ordinary characters, escaped ones and those inside quotes. A backslash within
      // quotes is therefore an ordinary character too.
      if (*t != c) return 0;
      esc = false;
      // Taken from the character being matched, before t moves on: after a "/" the next text
      // character begins a component.
      at_start = *t == '/';
      p++;
      t++;
    }
  }

 private:
  // Runs the rest of the pattern from p at text position t, going through the memory of failures
  // once that is on. The 256th call switches it on, so small cases allocate nothing.
  int try_rest(const char *p, const char *t) {
    if (!memo_on_ && ++tries_ >= kMemoAfter) start_memo();
    // A row index, not a pointer: the recursion below may grow rows_.
    const long row = memo_on_ ? memo_row(p) : -1;
    const size_t ti = static_cast<size_t>(t - text_);
    // A set bit means that this pair of positions has already failed, so the whole recursion below
    // it is skipped.
    if (row >= 0 && ((word(row, ti) >> (ti & 63)) & 1)) return 0;
    int r = match(p, t, *t == '/');
    // Plain failures are the sole result stored: 1 and -1 make the callers return at once, so such
    // a try is not repeated. The word is looked up again after the recursion, since rows_ may have
    // moved in the meantime.
    if (row >= 0 && r == 0) word(row, ti) |= uint64_t{1} << (ti & 63);
    return r;
  }

  // Must run before word() or memo_row() is used, as both depend on text_len_ and row_of_. Tries
  // already in progress hold row -1 and leave no record.
  void start_memo() {
    memo_on_ = true;
    text_len_ = strlen(text_);
    // One entry more than the pattern has characters, because a trailing "*" starts its try at the
    // terminator.
    row_of_.assign(strlen(pat_) + 1, -1);
  }

  // The row width of text_len_ / 64 + 1 leaves a bit for the terminator: for 64 characters, ti =
  // 64 lands in word 1, bit 0, and the row has two words.
  uint64_t &word(long row, size_t ti) { return rows_[static_cast<size_t>(row) * (text_len_ / 64 + 1) + (ti >> 6)]; }

  // Row of failure bits for the tries that start at pattern position p; -1
  // once the memory cap is reached.
  long memo_row(const char *p) {
    // Holding a reference is fine here: row_of_ keeps its size after start_memo(), and the resize
    // below touches rows_ alone.
    int &row = row_of_[static_cast<size_t>(p - pat_)];
    if (row < 0) {
      const size_t words = text_len_ / 64 + 1;
      // Past the cap the entry stays at -1 and the try simply runs without being remembered; the
      // answer is the same, just slower to reach.
      if ((rows_.size() + words) * sizeof(uint64_t) > kMemoBytes) return -1;
      // All rows have the same width, so the current size divided by that width is the index of
      // the row about to be appended.
      row = static_cast<int>(rows_.size() / words);
      rows_.resize(rows_.size() + words, 0);
    }
    return row;
  }

  static constexpr long kMemoAfter = 256;
  // 64 MiB of failure bits in total. A text of 5000 characters needs 5000 / 64 + 1 = 79 words, or
  // 632 bytes, for a row.
  static constexpr size_t kMemoBytes = size_t{64} << 20;

  const char *pat_;
  const char *text_;
  // Stays 0 until start_memo() measures the text.
  size_t text_len_ = 0;
  long tries_ = 0;
  bool memo_on_ = false;
  // Maps a pattern offset to its row in rows_, with -1 for an offset that has none yet. Rows are
  // handed out on first use, so positions that never follow a "*" cost no bits.
  std::vector<int> row_of_;
  std::vector<uint64_t> rows_;
};

// Uses a fresh matcher for each case, since remembered failures hold for one pattern and text
// pair. The start of the text counts as the start of a component.
int reference_glob(const char *pattern, const char *text) {
  ReferenceGlob g(pattern, text);
  return g.match(pattern, text, true);
}

// Random patterns and texts over a small alphabet rich in the characters that
// matter ("*", "?", sets, escapes, quotes, "/", ".", a UTF-8 letter).
struct GlobCaseMaker {
  // The fixed seed makes a failing case come up again on the next run with the same standard
  // library.
  std::mt19937 rng{20261226};
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  // With `ascii`, no multi-byte letter: fnmatch reads one as one character
  // in a UTF-8 locale, where the matcher's sets take single bytes.
  std::string text(bool ascii = false) {
    // The two-byte letter has to stay last: ascii mode leaves it out by drawing from the first
    // nine entries. "a" and "b" are listed twice to make matches more likely.
    static const char *const parts[] = {"a", "b", ".", "/", "a", "b", "ab", "*", "-", "\xc3\xa9"};
    std::string t;
    for (int n = pick(9); n > 0; n--) t += parts[pick(ascii ? 9 : 10)];
    return t;
  }
  // With `plain`, only what fnmatch reads the same way: no quotes, no "?"
  // (it could meet a multi-byte letter), sets neither empty nor open.
  std::string pattern(bool plain) {
    // The sizes of both tables, 18 and 14, are repeated as numbers in the draw below, so an added
    // piece is not used until its number changes too. The lone quote is what produces patterns
    // that end inside a quote.
    static const char *const any[] = {"a",     "b",  ".",  "/",   "*",   "**",   "?",     "[ab]", "[!a]",
                                      "[a-b]", "[]", "[a", "\\*", "\\a", "'a*'", "\"/\"", "'",    "\xc3\xa9"};
    static const char *const fn[] = {"a",    "b",     ".",   "/",   "*",   "**", "[ab]",
                                     "[!a]", "[a-b]", "[.]", "\\*", "\\a", "*a", "b*"};
    std::string p;
    // Draws 0 to 7 pieces, so the empty pattern occurs too. Pieces can join into something new,
    // such as "[a" followed by "[ab]".
    for (int n = pick(8); n > 0; n--) p += plain ? fn[pick(14)] : any[pick(18)];
    return p;
  }
};

std::string canon(const std::string &in, int sep) {
  std::string buf = in;
  // The result can be longer than the input, as "" becomes "/", so there is room for an added
  // separator and the terminator.
  buf.resize(in.size() + 2);
  canon_path(buf.c_str(), buf.data(), sep);  // in place
  // Building from the C string cuts at the first terminator and drops the leftover tail when the
  // path became shorter.
  std::string out(buf.c_str());
  // The copying form must agree.
  std::string dst(in.size() + 2, '\0');
  canon_path(in.c_str(), dst.data(), sep);
  EXPECT_EQ(out, std::string(dst.c_str())) << in;
  return out;
}

// Results are absolute, and ".." at the root stays there: "/a/b/../../.." climbs to "/" in two
// steps and the third changes nothing. Names such as "..b" and ".c" are ordinary, and so is a
// backslash.
TEST(CanonPathTest, SlashTable) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/a/./b//c/../", "/a/b"},
      {"/..", "/"},
      {"/", "/"},
      {"", "/"},
      {"a/../b", "/b"},
      {"//a///b", "/a/b"},
      {"/a/b/../../..", "/"},
      {"/../x", "/x"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/b/.", "/a/b"},
      {"/./.", "/"},
      {"/a\\b", "/a\\b"},
  };
  for (const Case &c : cases) EXPECT_EQ(canon(c.in, '/'), c.out) << c.in;
}

// The server and share act as the root, so ".." cannot climb above them. Forward slashes are
// converted, the drive letter is raised to upper case, and the closing double quote of one input
// is dropped.
TEST(CanonPathTest, BackslashTable) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"\\\\server\\share\\..\\..", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share"},
      {"\\\\server\\share\\\\x\\\\", "\\\\server\\share\\x"},
      {"//server/share/a/./b", "\\\\server\\share\\a\\b"},
      {"c:/dir/", "C:\\dir"},
      {"c:\\a\\\\b\\..\\c\"", "C:\\a\\c"},
      {"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\y"},  // the "?" keeps its two backslashes
      // Pipes, disks and tapes are only converted to backslashes.
      {"//srv/pipe/a/../b", "\\\\srv\\pipe\\a\\..\\b"},
      {"\\\\srv\\c:\\x\\..", "\\\\srv\\c:\\x\\.."},
      {"\\\\srv\\tape0\\\\", "\\\\srv\\tape0\\\\"},
      {"\\\\srv", "\\\\srv"},  // no share part: left as it is
  };
  for (const Case &c : cases) EXPECT_EQ(canon(c.in, '\\'), c.out) << c.in;
}

TEST(CanonPathTest, UpcaseDrive) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"c:\\dir", "C:\\dir"},
      {"ab:c", "AB:c"},
      {"nocolon", "nocolon"},
      {"\\\\srv/x", "\\\\SRV/x"},                // UNC: server part before the first "/"
      {"\\\\srv\\share/x", "\\\\srv\\share/x"},  // a share needs a second "/"
      {"\\\\srv\\sh/x/y", "\\\\SRV\\SH/X/y"},
      {"\\\\srv\\share", "\\\\srv\\share"},
  };
  for (const Case &c : cases) {
    // The function edits its argument in place, so the literal is copied into a writable buffer
    // first.
    std::string buf = c.in;
    canon_upcase_drive(buf.data());
    EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
  }
}

TEST(CanonPathTest, FullcanonAgainstCurrentDirectory) {
  char out[KB_PATHFORM_MAX];
  EXPECT_STREQ(fullcanon_slash("x", out, "/home/u/"), "/home/u/x");
  EXPECT_STREQ(fullcanon_slash("../y", out, "/home/u/"), "/home/y");
  EXPECT_STREQ(fullcanon_slash("/etc/./p", out, "/home/u"), "/etc/p");
  EXPECT_STREQ(fullcanon_slash("x", out, "/"), "/x");

  // Without a current directory the process's own is used.
  testsupport::TempDir dir;
  char saved[KB_PATHFORM_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char real[KB_PATHFORM_MAX];
  // The expected directory is read back from the system, because the temporary path may contain
  // symbolic links that getcwd() reports resolved.
  ASSERT_NE(getcwd(real, sizeof real), nullptr);
  EXPECT_EQ(std::string(fullcanon_slash("a/../b", out, nullptr)), std::string(real) + "/b");
  // The current directory belongs to the whole process, so it is restored for the tests that
  // follow.
  ASSERT_EQ(chdir(saved), 0);
  // "\\" needs the caller's current directory.
  EXPECT_EQ(fullcanon("x", out, nullptr, '\\'), nullptr);

  // "\top" borrows the drive of the current directory, and "c:rel/f" is joined to it because the
  // drives agree apart from case. "c:/abs" is already complete and comes back with its letter and
  // slashes as they were.
  struct Case {
    const char *name, *cwd, *out;
  } win[] = {
      {"x/y", "C:/work", "C:/work/x/y"},       {"\\top", "d:/work", "d:\\top"},
      {"c:rel/f", "C:/work", "C:/work/rel/f"}, {"e:rel", "C:/work", "e:rel"},  // another drive: unchanged
      {"c:/abs", "C:/work", "c:/abs"},         {"\\\\srv\\share\\a\\..", "C:/w", "\\\\srv\\share"},
  };
  for (const Case &c : win) EXPECT_STREQ(fullcanon(c.name, out, c.cwd, '\\'), c.out) << c.name;

  // Over-long inputs are cut to the output buffer, never overflow it.
  std::string huge = "/" + std::string(20000, 'a');
  fullcanon_slash(huge.c_str(), out, "/");
  EXPECT_EQ(strlen(out), KB_PATHFORM_MAX - 1u);
  // Skipping the "/" turns the same input into a relative name, so the cut is also checked where a
  // current directory is put in front.
  fullcanon_slash(huge.c_str() + 1, out, "/cwd");
  EXPECT_EQ(strlen(out), KB_PATHFORM_MAX - 1u);
}

TEST(CanonPathTest, BasenameAndDirname) {
  struct Case {
    const char *path;
    int sep;
    const char *base, *dir;  // NULL: no result
  } cases[] = {
      {"a/b/", '/', "b", "a"},
      {"a/b", '/', "b", "a"},
      {"/a", '/', "a", "/"},
      {"a", '/', "a", nullptr},
      {"/", '/', "", "/"},
      {"/x/y/z", '/', "z", "/x/y"},
      {"C:\\d\\f", '\\', "f", "C:\\d"},
      {"C:f", '\\', "C:f", "C:"},
      {"C:\\", '\\', "C:", "/"},
      {"dir/f", '\\', "f", nullptr},
      {"\\\\srv\\share", '\\', "\\\\srv\\share", "/"},
      {"\\\\srv\\share\\x", '\\', "x", "\\\\srv\\share"},
  };
  // Each path goes through both functions with one buffer, so the base name is compared before the
  // directory call can overwrite it.
  for (const Case &c : cases) {
    char buf[64];
    char *b = canon_basename_sep(c.path, buf, sizeof buf, c.sep);
    if (c.base)
      EXPECT_STREQ(b, c.base) << c.path;
    else
      EXPECT_EQ(b, nullptr) << c.path;
    char *d = canon_dirname_sep(c.path, buf, sizeof buf, c.sep);
    if (c.dir)
      EXPECT_STREQ(d, c.dir) << c.path;
    else
      EXPECT_EQ(d, nullptr) << c.path;
    // The allocating form gives the same answers.
    char *ab = canon_basename_sep(c.path, nullptr, 0, c.sep);
    if (c.base) {
      EXPECT_STREQ(ab, c.base);
    }
    // With a null buffer the function allocates the result and the caller frees it.
    free(ab);
  }

  // "bc" needs three bytes with its terminator, one more than this buffer has; the three-byte
  // array further down is the smallest that works.
  char small[2] = "x";
  errno = 0;
  EXPECT_EQ(canon_basename("a/bc", small, sizeof small), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_STREQ(small, "");  // emptied first
  errno = 0;
  EXPECT_EQ(canon_dirname("ab/c", small, sizeof small), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  char exact[3];
  EXPECT_STREQ(canon_basename("a/bc", exact, sizeof exact), "bc");
  EXPECT_EQ(canon_basename("", exact, sizeof exact), nullptr);
  EXPECT_EQ(canon_dirname(nullptr, exact, sizeof exact), nullptr);
}

// Leading UNC backslashes and a trailing separator are not counted: "\\srv\share\a\b" gives 3 and
// "/a/b/" gives 2. With a backslash as separator, "/" counts as well.
TEST(CanonPathTest, SeparatorOperations) {
  struct Count {
    const char *path;
    int sep, n;
  } counts[] = {
      {"/", '/', 0},
      {"a", '/', 0},
      {"/a/b", '/', 2},
      {"/a/b/", '/', 2},
      {"\\\\srv\\share", '\\', 1},
      {"\\\\srv\\share\\a\\b", '\\', 3},
      {"C:\\a/b", '\\', 2},
  };
  for (const Count &c : counts) EXPECT_EQ(canon_count_separators_sep(c.path, c.sep), c.n) << c.path;

  struct Edit {
    const char *in;
    const char *add, *strip;
    int removed;
  } edits[] = {
      {"/", "/", "/", 0}, {"a/", "a/", "a", 1}, {"a", "a/", "a", 0},
      {"", "/", "", 0},   {"//", "//", "/", 1}, {"a//", "a//", "a", 2},
  };
  for (const Edit &e : edits) {
    char buf[16];
    strcpy(buf, e.in);
    EXPECT_STREQ(kb_path_add_separator(buf, '/'), e.add) << e.in;
    // The buffer is filled again because adding the separator may have changed it.
    strcpy(buf, e.in);
    // The return value is the number of separators removed. A lone "/" is kept, so "//" loses one
    // while "a//" loses both.
    EXPECT_EQ(canon_strip_trailing(buf, '/'), e.removed) << e.in;
    EXPECT_STREQ(buf, e.strip);
  }
  char b1[16] = "/";
  EXPECT_STREQ(canon_set_trailing(b1, 1, '/'), "/");
  // The second argument is how many trailing separators are to remain: three become two.
  char b2[16] = "a///";
  EXPECT_STREQ(canon_set_trailing(b2, 2, '/'), "a//");
  char b3[16] = "c:";
  EXPECT_STREQ(kb_path_add_separator(b3, '\\'), "c:\\");

  EXPECT_EQ(canon_is_relative("a/b", '/'), 1);
  EXPECT_EQ(canon_is_relative("/a", '/'), 0);
  EXPECT_EQ(canon_is_relative("a\\b", '\\'), 1);
  // A drive prefix is enough to make a path not relative, even without a separator after it.
  EXPECT_EQ(canon_is_relative("C:x", '\\'), 0);
  EXPECT_EQ(canon_is_relative("\\x", '\\'), 0);
  EXPECT_EQ(canon_is_relative("\\\\s\\x", '\\'), 0);
  EXPECT_EQ(canon_stub(), 0);
}

// The two answers are separate: "\\srv" is a UNC path but has no share part to classify, so its
// kind is WINPATH_NOT_UNC. "pipe" must be the whole component, in either case, which leaves
// "\\srv\pipes" an ordinary share.
TEST(WinPathTest, UncRecognitionAndKinds) {
  struct Case {
    const char *path;
    int unc, kind;
  } cases[] = {
      {"\\\\server\\x", 1, WINPATH_SHARE},
      {"\\\\?\\UNC\\server\\x", 1, WINPATH_SHARE},
      {"\\\\?\\unc\\server\\x", 1, WINPATH_SHARE},
      {"\\\\?\\C:\\x", 0, WINPATH_NOT_UNC},
      {"\\x", 0, WINPATH_NOT_UNC},
      {"\\\\", 0, WINPATH_NOT_UNC},
      {"\\\\srv", 1, WINPATH_NOT_UNC},  // no separator after the server
      {"\\\\srv\\PIPE\\name", 1, WINPATH_PIPE},
      {"\\\\srv\\c:\\x", 1, WINPATH_DISK},
      {"\\\\srv\\physicaldrive0", 1, WINPATH_DISK},
      {"\\\\srv\\tape0", 1, WINPATH_TAPE},
      {"\\\\srv\\share", 1, WINPATH_SHARE},
      {"\\\\srv\\pipes", 1, WINPATH_SHARE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(winpath_is_unc(c.path), c.unc) << c.path;
    EXPECT_EQ(winpath_kind(c.path), c.kind) << c.path;
  }
  EXPECT_EQ(winpath_is_unc(nullptr), 0);

  EXPECT_STREQ(winpath_skip_prefix("\\\\?\\UNC\\s\\x"), "s\\x");
  EXPECT_STREQ(winpath_skip_prefix("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_STREQ(winpath_skip_prefix("\\\\s\\x"), "s\\x");
  EXPECT_STREQ(winpath_skip_prefix("\\??\\UNC\\s"), "s");
  EXPECT_STREQ(winpath_skip_prefix("C:\\x"), "C:\\x");
  EXPECT_EQ(wcscmp(winpath_skip_prefix_wide(L"\\\\?\\unc\\s\\x"), L"s\\x"), 0);

  EXPECT_STREQ(winpath_share_rest("\\\\srv\\share\\a\\b"), "\\a\\b");
  EXPECT_EQ(winpath_share_rest("\\\\srv\\share"), nullptr);
  EXPECT_EQ(winpath_share_rest("C:\\a\\b"), nullptr);
}

TEST(WinPathTest, ServerShareAndLocality) {
  char buf[32];
  EXPECT_EQ(winpath_server_share("\\\\srv\\share\\dir\\f", buf, sizeof buf), 11u);
  EXPECT_STREQ(buf, "\\\\srv\\share");
  EXPECT_EQ(winpath_server_share("\\\\srv\\share", buf, sizeof buf), 11u);
  // The length is returned even when it does not fit: 11 characters need 12 bytes, so a result not
  // below the buffer size tells the caller that the buffer was left empty.
  EXPECT_EQ(winpath_server_share("\\\\srv\\share\\x", buf, 11), 11u);  // does not fit
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(winpath_server_share("\\\\srv", buf, sizeof buf), 0u);
  EXPECT_EQ(winpath_server_share("C:\\x", buf, sizeof buf), 0u);
  std::string huge = "\\\\s\\" + std::string(KB_PATHFORM_MAX, 'x');
  EXPECT_EQ(winpath_server_share(huge.c_str(), buf, sizeof buf), huge.size());

  char host[256];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  // The upper-case copy shows that the server name is compared with the host name without regard
  // to case.
  std::string upper = host;
  for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  char out[256];
  EXPECT_EQ(winpath_is_local_server("\\\\.\\share", out, sizeof out), 1);
  EXPECT_STREQ(out, host);
  EXPECT_EQ(winpath_is_local_server(("\\\\" + upper + "\\share").c_str(), out, sizeof out), 1);
  EXPECT_EQ(winpath_is_local_server("\\\\no-such-host-xyz\\share", out, sizeof out), 0);
  // The server name is written out even when the answer is 0.
  EXPECT_STREQ(out, "no-such-host-xyz");
  EXPECT_EQ(winpath_is_local_server("\\\\.", out, sizeof out), 0);

  EXPECT_EQ(winpath_is_remote_share("\\\\no-such-host-xyz\\share"), 1);
  EXPECT_EQ(winpath_is_remote_share("\\\\.\\share"), 0);
  // A pipe on another server is not a share, so the answer is 0 although the server is remote.
  EXPECT_EQ(winpath_is_remote_share("\\\\far\\pipe\\x"), 0);
  EXPECT_EQ(winpath_is_remote_share(""), 0);
}

uint32_t cksum_of(const std::string &data) {
  uint32_t reg;
  kb_cksum_init(&reg);
  // Feed in uneven pieces to cross the 32-byte passes.
  size_t pos = 0, step = 1;
  // Piece sizes run 1, 4, 13, 40 and so on, with the last one cut to what is left: 20 bytes go in
  // as 1, 4, 13 and 2.
  while (pos < data.size()) {
    size_t n = std::min(step, data.size() - pos);
    kb_cksum_update(&reg, data.data() + pos, static_cast<int>(n));
    pos += n;
    step = step * 3 + 1;
  }
  // The final step needs the total length, not that of the last piece, because cksum includes the
  // length in its checksum.
  kb_cksum_final(&reg, data.size());
  return reg;
}

TEST(CksumTest, AgreesWithTheCksumUtility) {
  EXPECT_EQ(cksum_of(std::string(20, '\0')), 0xa0ea5253u);
  EXPECT_EQ(cksum_of(""), 0xFFFFFFFFu);

  testsupport::TempDir dir;
  std::string big;
  // The low byte of i * 131 repeats after 256 values; the shifted term varies the pattern between
  // blocks.
  for (int i = 0; i < 70000; i++) big.push_back(static_cast<char>((i * 131) ^ (i >> 7)));
  const std::string samples[] = {"",  std::string(20, '\0'),        "The quick brown fox", "a",
                                 big, std::string(16384, 'z') + "!"};
  int idx = 0;
  for (const std::string &s : samples) {
    std::string path = dir / ("f" + std::to_string(idx++));
    testsupport::write_file(path, s);
    auto r = testsupport::run_shell("cksum < '" + path + "'");
    ASSERT_EQ(r.status, 0);
    // The utility prints the checksum first and then the size, and strtoul stops at the space
    // between them.
    unsigned long want = strtoul(r.out.c_str(), nullptr, 10);
    EXPECT_EQ(cksum_of(s), want) << s.size();

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t sum = 0;
    // No sample is 99 bytes long, so the length check below fails if the function leaves the value
    // unwritten.
    uint64_t len = 99;
    EXPECT_EQ(kb_cksum_fd(fd, &sum, &len), 0);
    close(fd);
    EXPECT_EQ(sum, want);
    EXPECT_EQ(len, s.size());
  }

  // A read failure leaves the outputs untouched.
  uint32_t sum = 7;
  uint64_t len = 7;
  // A directory can be opened for reading, but read() on it fails, which gives a descriptor that
  // is valid and still yields an error.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kb_cksum_fd(fd, &sum, &len), 1);
  close(fd);
  EXPECT_EQ(sum, 7u);
  EXPECT_EQ(len, 7u);
}

TEST(GlobTest, MatchTable) {
  struct Case {
    const char *pattern, *text;
    int result;
  } cases[] = {
      {"*.c", "x.c", 1},
      {"*.c", ".c", 0},
      {"*.c", "d/x.c", 0},
      {"*/x.c", "d/x.c", 1},
      {"*/*.c", "d/.c", 0},  // a leading "." of a component needs an explicit "."
      {"*/.*", "d/.c", 1},
      {"*", "", 1},
      {"*", "abc", 1},
      {"*", "a/b", 0},
      {"a*", "a/", 0},
      {"abc", "abc", 1},
      {"abc", "abd", 0},
      {"abc", "ab", 0},
      {"ab", "abc", 0},
      {"a**c", "abbc", 1},
      {"a*b*c", "axxbyyc", 1},
      {"a*b*c", "axxbyy", 0},
      {"?", "\xc3\xa9", 1},  // one two-byte UTF-8 character
      {"??", "\xc3\xa9", 0},
      {"?", ".", 0},
      {"?", "/", 0},
      {"a?c", "abc", 1},
      {"[a-c]x", "bx", 1},
      {"[!a-c]x", "bx", 0},
      {"[!a-c]x", "dx", 1},
      {"[]]", "]", 0},  // "]" first ends an empty set
      {"[a\\]]", "]", 1},
      {"[.]x", ".x", 0},
      {"[abc", "a", 0},  // unterminated: matches nothing
      {"a\\*", "a*", 1},
      {"a\\*", "ab", 0},
      {"a\\\\", "a\\", 1},
      {"a\\", "a", 0},
      {"'*?['", "*?[", 1},
      {"'*?['", "abc", 0},
      {"\"*\"x", "*x", 1},
      {"\"a'b\"", "a'b", 1},
      {"'a", "a", -1},  // ends inside a quote
      {"\"a", "a", -1},
      {".*", ".hidden", 1},
      {"*hidden", ".hidden", 0},
      {"d/*", "d/x", 1},
      {"d/*", "d/.x", 0},
      {"*x*", "aaxbb", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.result) << "'" << c.pattern << "' on '" << c.text << "'";
  EXPECT_EQ(glob_match(nullptr, "a"), -1);
  EXPECT_EQ(glob_match("a", nullptr), -1);
}

TEST(GlobTest, FastPathAgreesWithFullMatcherAndFnmatch) {
  // Literal and single-star patterns take the fast path; the full matcher
  // and the C library (FNM_PATHNAME | FNM_PERIOD) must agree with it.
  const char *patterns[] = {"*", "*.c", "a*", "ab*cd", "*b", "abc", "", "**", "a*a", ".*", "*.*"};
  const char *texts[] = {"", "a", ".c", "x.c", "abcd", "abxcd", "ab", "b", "aa", ".a", "a.b", "a/b", "x.cc"};
  for (const char *p : patterns)
    for (const char *t : texts) {
      int fast = glob_match(p, t);
      EXPECT_EQ(fast, glob_match_full(p, t, 1)) << p << " on " << t;
      // fnmatch returns 0 for a match, so the comparison is between two yes or no answers.
      EXPECT_EQ(fast == 1, fnmatch(p, t, FNM_PATHNAME | FNM_PERIOD) == 0) << p << " on " << t;
    }
}

// The result is the index of the closing "]", which cannot be 0 because the "[" sits there, so 0
// is free to mean no match. A "-" right before the "]" stands for itself, and the end of a range
// may be escaped, as in "[a-\z]".
TEST(GlobTest, BracketOffsets) {
  EXPECT_EQ(glob_bracket("[abc]", 'b'), 4);
  EXPECT_EQ(glob_bracket("[abc]", 'd'), 0);
  EXPECT_EQ(glob_bracket("[!abc]", 'd'), 5);
  EXPECT_EQ(glob_bracket("[a-", 'a'), -1);
  EXPECT_EQ(glob_bracket("[a-]", '-'), 3);
  EXPECT_EQ(glob_bracket("[\\\\]", '\\'), 3);
  EXPECT_EQ(glob_bracket("[a-\\z]", 'q'), 5);
}

TEST(GlobTest, StarChainsStayFast) {
  // There is no "b" in this text, so the match can be refused only after the ways of sharing 500
  // letters among the stars are ruled out. Plain backtracking would repeat the same failing tries
  // many times over.
  std::string run(500, 'a');
  EXPECT_EQ(glob_match("a*a*a*a*a*a*a*b", run.c_str()), 0);
  EXPECT_EQ(glob_match("*a*a*a*a*a*a*?b", run.c_str()), 0);
  std::string hit = run + "b";
  EXPECT_EQ(glob_match("a*a*a*a*a*a*a*b", hit.c_str()), 1);
  // Failure rows are added while outer tries are still running.
  EXPECT_EQ(glob_match("a*a*a*b", "aaaaaaaaaaaaa\x01"), 0);
  EXPECT_EQ(glob_match("*a*?*[a]*b", (run + "/").c_str()), 0);
}

TEST(GlobTest, AgreesWithPreviousMatcherOnRandomCases) {
  GlobCaseMaker make;
  int results[3] = {0, 0, 0};  // -1, 0, 1: the cases reach every answer
  for (int i = 0; i < 200000; i++) {
    const std::string p = make.pattern(false), t = make.text();
    const int expected = reference_glob(p.c_str(), t.c_str());
    // Shifts the answers -1, 0 and 1 to the indexes 0, 1 and 2.
    results[expected + 1]++;
    ASSERT_EQ(glob_match_full(p.c_str(), t.c_str(), 1), expected) << "'" << p << "' on '" << t << "'";
    ASSERT_EQ(glob_match(p.c_str(), t.c_str()), expected) << "'" << p << "' on '" << t << "'";
  }
  // Guards the generator: agreement would prove little if one of the three answers hardly came up.
  for (int n : results) EXPECT_GT(n, 1000);
}

TEST(GlobTest, AgreesWithFnmatchWhereBothReadThePatternAlike) {
  GlobCaseMaker make;
  int matched = 0;
  for (int i = 0; i < 200000; i++) {
    const std::string p = make.pattern(true), t = make.text(true);
    const bool ours = glob_match(p.c_str(), t.c_str()) == 1;
    matched += ours;
    ASSERT_EQ(ours, fnmatch(p.c_str(), t.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) << "'" << p << "' on '" << t << "'";
  }
  // Two matchers that refused everything would agree as well, so a fair number of real matches is
  // required.
  EXPECT_GT(matched, 1000);
}

// One resume point per "*": long chains that the earlier matcher took
// seconds for (the text is scanned once per "*" at most).
TEST(GlobTest, LongStarChainsAreLinearPerStar) {
  std::string pattern;
  for (int i = 0; i < 1000; i++) pattern += "*a";
  pattern += "b";
  const std::string text(5000, 'a');
  EXPECT_EQ(glob_match(pattern.c_str(), text.c_str()), 0);
  // The 1000 pairs need 1000 of the 5000 letters, so the stars absorb the other 4000 and the "b"
  // meets the end of the text.
  EXPECT_EQ(glob_match(pattern.c_str(), (text + "b").c_str()), 1);
  // The "b" is there, but no "*" can take the "/" in front of it.
  EXPECT_EQ(glob_match(pattern.c_str(), (text + "/b").c_str()), 0);
}

}  // namespace
