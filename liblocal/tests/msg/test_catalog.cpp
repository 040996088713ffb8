// Message catalogs and the locale.
//
// The set-up belongs to a fresh process and reads the fixed file
// /opt/qdx/configcat, so those tests run the helper program catalog_probe as
// root in a private mount namespace with a tmpfs over /opt/qdx, with catalogs
// made by gencat and locales by localedef in a temporary tree. The id split,
// the catalog headers, the text ring and the English answers are checked in
// this process on catalogs opened directly.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kbcatalog.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run_shell;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::write_file;

std::string quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Compiles a gencat source into `cat`; true when the catalog was made.
bool make_catalog(const std::string &cat, const std::string &source) {
  const std::string src = cat + ".msg";
  write_file(src, source);
  const RunResult r = run_shell("gencat " + quote(cat) + " " + quote(src));
  fs::remove(src);
  return r.status == 0 && fs::exists(cat);
}

// ---- in this process ----------------------------------------------------------

TEST(CatalogTest, MessageIdSplitsIntoSetAndMessage) {
  struct Case {
    int msgid, count, set, message;
  } cases[] = {
      {1, 0, 1, 1},          {10000, 0, 1, 10000},     {10001, 0, 2, 1},
      {173678, 0, 18, 3678}, {173678, 5000, 35, 3678}, {173678, -3, 18, 3678},
      {5000, 5000, 1, 5000}, {5001, 5000, 2, 1},
  };
  for (const Case &c : cases) {
    int set = -1, message = -1;
    msgcat_split_msgid(c.msgid, c.count, &set, &message);
    EXPECT_EQ(set, c.set) << c.msgid << " count " << c.count;
    EXPECT_EQ(message, c.message) << c.msgid << " count " << c.count;
  }
  EXPECT_EQ(msgcat_key(1, 2), (2049u << 16) + 2);
}

// Header messages of set 1 as each kind of catalog writes them.
TEST(CatalogTest, HeadersOfAnOpenCatalog) {
  struct Case {
    const char *headers;  // set 1 lines
    int setcount;
    const char *yolgmt;
    const char *version;
  } cases[] = {
      {"1 QDXYOLGMT:02030400:\n2 QDXSETCOUNT:5000:\n4 $Id: varonl.cat 3.1 2024/05/01 $\n", 5000, "02030400", "3.1"},
      {"2 QDXSETCOUNT:0:\n", 10000, "", ""},
      {"2 QDXSETCOUNT:-4:\n", 10000, "", ""},
      {"2 QDXSETCOUNT:5000\n1 QDXYOLGMT:0102\n4 $Id: onlyone\n", 10000, "", ""},
      {"3 nothing here\n", 10000, "", ""},
  };
  TempDir dir;
  int n = 0;
  for (const Case &c : cases) {
    const std::string cat = dir / ("h" + std::to_string(n++) + ".cat");
    ASSERT_TRUE(make_catalog(cat, std::string("$set 1\n") + c.headers));
    nl_catd catd = catopen(cat.c_str(), 0);
    ASSERT_NE(catd, MSGCAT_NO_CATD) << cat;
    EXPECT_EQ(msgcat_catd_setcount(catd), c.setcount) << c.headers;
    EXPECT_STREQ(msgcat_catd_yolgmt(catd), c.yolgmt) << c.headers;
    EXPECT_STREQ(msgcat_catd_version(catd), c.version) << c.headers;
    catclose(catd);
  }
}

TEST(CatalogTest, GetCopiesIntoTheRingAndKeepsErrno) {
  TempDir dir;
  const std::string cat = dir / "g.cat";
  const std::string long_text(7000, 'x');
  ASSERT_TRUE(make_catalog(cat, "$set 2\n7 Sieben\n8 " + long_text + "\n"));
  nl_catd catd = catopen(cat.c_str(), 0);
  ASSERT_NE(catd, MSGCAT_NO_CATD);

  errno = 1234;
  EXPECT_STREQ(msgcat_get(catd, 2, 7, "seven"), "Sieben");
  EXPECT_EQ(errno, 1234);
  EXPECT_STREQ(msgcat_get(catd, 2, 9, "nine"), "nine");  // missing message
  EXPECT_EQ(errno, 1234);
  EXPECT_STREQ(msgcat_get(MSGCAT_NO_CATD, 2, 7, "seven"), "seven");
  EXPECT_STREQ(msgcat_get(catd, 2, 9, nullptr), "");
  const char *cut = msgcat_get(catd, 2, 8, "long");
  EXPECT_EQ(std::strlen(cut), MSGCAT_TEXT_SIZE - 1);
  catclose(catd);

  const std::string a(4000, 'a'), b(4000, 'b');
  const char *joined = msgcat_concat3(a.c_str(), b.c_str(), "c");
  EXPECT_EQ(std::string(joined), (a + b).substr(0, MSGCAT_TEXT_SIZE - 1));
  EXPECT_STREQ(msgcat_concat3("x", nullptr, "z"), "xz");
}

// The ring is shared by all threads: 200 lookups made at once by eight
// threads get 200 different buffers, and the next one reuses the first.
TEST(CatalogTest, RingHandsOutEachBufferOncePerRound) {
  constexpr int kThreads = 8;
  constexpr int kEach = MSGCAT_RING_COUNT / kThreads;
  static_assert(kEach * kThreads == MSGCAT_RING_COUNT);
  std::vector<std::vector<char *>> got(kThreads);
  char *first = msgcat_concat3("start", "", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &got] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(msgcat_concat3("t", std::to_string(t).c_str(), ""));
    });
  for (auto &th : threads) th.join();
  std::set<char *> distinct;
  for (const auto &v : got) distinct.insert(v.begin(), v.end());
  // The first buffer came round again within these 200 calls.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(MSGCAT_RING_COUNT));
  EXPECT_TRUE(distinct.count(first));
}

// Without a translation the English answers are recognised.
TEST(CatalogTest, EnglishAnswers) {
  struct Case {
    int (*fn)(const char *);
    const char *text;
    int expected;
  } cases[] = {
      {answer_is_yes, "y\n", 1},     {answer_is_yes, "YES", 1},     {answer_is_yes, "Yes\n", 1},
      {answer_is_yes, "yep", 0},     {answer_is_yes, "yes ", 0},    {answer_is_yes, "", 0},
      {answer_is_yes, "no", 0},      {answer_is_no, "N", 1},        {answer_is_no, "no\n", 1},
      {answer_is_no, "nope", 0},     {answer_is_quit, "quit", 1},   {answer_is_quit, "Q", 1},
      {answer_is_quit, "exit", 0},   {answer_is_retry, "retry", 1}, {answer_is_retry, "Redo", 1},
      {answer_is_retry, "again", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.fn(c.text), c.expected) << '"' << c.text << '"';
  for (auto fn : {answer_is_yes, answer_is_no, answer_is_quit, answer_is_retry}) EXPECT_EQ(fn(nullptr), 0);
  EXPECT_STREQ(answer_letter_no(), "N");
  EXPECT_STREQ(answer_letter_retry(), "R");
  EXPECT_STREQ(answer_letter_yes(), "Y");
}

// ---- fresh processes in a private mount namespace -------------------------------

// German catalog, default set count. Ids: 173678.. are set 18; 428/429 and
// 7736 set 1; 191066 is set 20, message 1066.
const char kGerman[] =
    "$set 1\n"
    "1 QDXYOLGMT:02030400:\n"
    "4 $Id: varonl.cat 2.7 2024/01/01 $\n"
    "422 n\n423 N\n7737 nein\n"
    "424 b\n425 B\n426 w\n427 W\n"
    "428 j\n429 J\n7736 ja\n2392 Ja\n"
    "$set 18\n"
    "3678 Hallo %s\n"
    "3679 %d Dateien\n"
    "3680 %2$s an %1$s\n"
    "3681 %s und %s\n"
    "$set 20\n"
    "1066 j\\n\n";

// French catalog with 5000 messages a set: 173678 is set 35, message 3678;
// 7736 set 2, message 2736; 191066 set 39, message 1066.
const char kFrench[] =
    "$set 1\n"
    "1 QDXYOLGMT:09:\n"
    "2 QDXSETCOUNT:5000:\n"
    "428 o\n"
    "$set 2\n"
    "2736 oui\n2737 non\n"
    "$set 18\n"
    "3678 Faux %s\n"
    "$set 35\n"
    "3678 Bonjour %s\n"
    "$set 39\n"
    "1066 o\\n\n";

const char kItalian[] =
    "$set 1\n"
    "2 QDXSETCOUNT:0:\n"
    "$set 18\n"
    "3678 Ciao %s\n";

const char kConfig[] =
    "# catalog configuration\n"
    "dir: de de_DE de_AT   # German\n"
    "dir: fr fr_FR\tfr_CA\n"
    "dir: nosuch xx_XX\n"
    "dir: it it_IT\n"
    "mod: varonel de fr\n"
    "mod: varonel it\n"
    "mod: ui it\n"
    "mod: empty\n"
    "locale: it_IT\n";

class CatalogRootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    tree_ = std::make_unique<TempDir>();
    const std::string root = tree_->path();
    fs::create_directories(root + "/loc");
    for (const auto &[src, charmap, name] :
         {std::tuple{"de_DE", "UTF-8", "de_DE.UTF-8"}, std::tuple{"fr_FR", "ISO-8859-1", "fr_FR.ISO-8859-1"},
          std::tuple{"en_GB", "UTF-8", "en_GB.UTF-8"}}) {
      run_shell(std::string("localedef -i ") + src + " -f " + charmap + " " + quote(root + "/loc/" + name));
      locales_ok_ = locales_ok_ && fs::exists(root + "/loc/" + name);
    }
    const std::string cat = root + "/cat";
    for (const auto &[dir, text] : {std::pair{"de", kGerman}, std::pair{"fr", kFrench}, std::pair{"it", kItalian}}) {
      fs::create_directories(cat + "/" + dir);
      catalogs_ok_ = catalogs_ok_ && make_catalog(cat + "/" + dir + "/varonl.cat", text);
    }
    // Entries the scan must pass over: a catalog that is not one, a
    // directory without a catalog, a plain file.
    fs::create_directories(cat + "/xx");
    write_file(cat + "/xx/varonl.cat", "this is not a message catalog\n");
    fs::create_directories(cat + "/zz");
    fs::create_directories(cat + "/en");
    write_file(cat + "/en/help.txt", "help\n");
    write_file(cat + "/notadir", "x");
    write_file(root + "/configcat", kConfig);
    mkdir("/opt/qdx", 0755);  // mount point only; nothing is written there
  }
  static void TearDownTestSuite() { tree_.reset(); }

  void SetUp() override {
    SKIP_UNLESS_ROOT();
    ASSERT_TRUE(locales_ok_) << "localedef failed";
    ASSERT_TRUE(catalogs_ok_) << "gencat failed";
    probe_ = std::string(TEST_PROGRAM_DIR) + "/catalog_probe";
    ASSERT_EQ(access(probe_.c_str(), X_OK), 0) << "helper program missing: " << probe_;
  }

  // Runs the probe with `word` and `commands` under LANG=lang, with
  // `config` as /opt/qdx/configcat (none when NULL). The catalog directory
  // is given without its trailing slash.
  RunResult probe(const std::string &word, const std::string &lang, const char *config,
                  const std::vector<std::string> &commands) {
    const std::string root = tree_->path();
    std::string inner = "mount -t tmpfs tmpfs /opt/qdx || exit 99; ";
    if (config != nullptr) {
      const std::string cfg = root + "/configcat." + std::to_string(++runs_);
      write_file(cfg, config);
      inner += "cp " + quote(cfg) + " /opt/qdx/configcat || exit 98; ";
    }
    inner += "exec env -i LOCPATH=" + quote(root + "/loc") + " LANG=" + quote(lang) +
             " QDXCATALOGDIR=" + quote(root + "/cat");
    for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char *val = getenv(v)) inner += std::string(" ") + v + "=" + quote(val);
    inner += " " + quote(probe_) + " " + quote(word);
    for (const std::string &c : commands) inner += " " + quote(c);
    RunResult r = run_shell("unshare --mount --propagation private sh -c " + quote(inner));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // The result the probe gave for `command`.
  static std::string answer(const RunResult &r, const std::string &command) {
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, command.size() + 1, command + "=") == 0) return line.substr(command.size() + 1);
    return "<no answer for " + command + ">";
  }

  static std::unique_ptr<TempDir> tree_;
  static bool locales_ok_;
  static bool catalogs_ok_;
  std::string probe_;
  int runs_ = 0;
};

std::unique_ptr<TempDir> CatalogRootTest::tree_;
bool CatalogRootTest::locales_ok_ = true;
bool CatalogRootTest::catalogs_ok_ = true;

// de_DE.UTF-8 reaches the catalog in the directory de through its alias and
// the default module; formats are taken only when their conversions match.
TEST_F(CatalogRootTest, GermanCatalogThroughAliasAndDefaultModule) {
  const RunResult r = probe("pemo", "de_DE.UTF-8", kConfig,
                            {"current",
                             "canonical",
                             "process",
                             "dir",
                             "file",
                             "tr:173678:Hello %s",
                             "tr:173679:%s files",
                             "tr:173680:%s to %s",
                             "tr:173681:%s",
                             "tr:173690:Gone",
                             "tr:0:Hello %s",
                             "lookup:de_AT:173678:Hello %s",
                             "lookup:es_ES:173678:Hello %s",
                             "lookup:en_US.UTF-8:173678:Hello %s",
                             "row:de",
                             "row:en",
                             "row:it",
                             "row:xx",
                             "codeset",
                             "locfile:de_DE.UTF-8:varonl.cat",
                             "locfile:de_DE.UTF-8:help.txt",
                             "locfile:es_ES:varonl.cat",
                             "print:173678:Hello %s\\n:Welt"});
  EXPECT_EQ(answer(r, "current"), "de_DE.UTF-8");
  EXPECT_EQ(answer(r, "canonical"), "de");
  EXPECT_EQ(answer(r, "process"), "de_DE.UTF-8");
  EXPECT_EQ(answer(r, "dir"), tree_->path() + "/cat/");
  EXPECT_EQ(answer(r, "file"), "varonl.cat");
  EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Hallo %s");
  EXPECT_EQ(answer(r, "tr:173679:%s files"), "%s files");  // %d for %s
  EXPECT_EQ(answer(r, "tr:173680:%s to %s"), "%2$s an %1$s");
  EXPECT_EQ(answer(r, "tr:173681:%s"), "%s");  // one argument more
  EXPECT_EQ(answer(r, "tr:173690:Gone"), "Gone");
  EXPECT_EQ(answer(r, "tr:0:Hello %s"), "Hello %s");
  EXPECT_EQ(answer(r, "lookup:de_AT:173678:Hello %s"), "Hallo %s");
  EXPECT_EQ(answer(r, "lookup:es_ES:173678:Hello %s"), "Hello %s");
  EXPECT_EQ(answer(r, "lookup:en_US.UTF-8:173678:Hello %s"), "Hello %s");
  EXPECT_EQ(answer(r, "row:de"), "cat 10000 02030400 2.7");  // no message 2
  EXPECT_EQ(answer(r, "row:en"), "nocat 01010700 1.1");
  EXPECT_EQ(answer(r, "row:it"), "cat 10000 (null) (null)");  // count 0
  EXPECT_EQ(answer(r, "row:xx"), "nocat (null) (null)");
  EXPECT_EQ(answer(r, "codeset"), "UTF-8 0");
  const std::string cat = tree_->path() + "/cat/";
  EXPECT_EQ(answer(r, "locfile:de_DE.UTF-8:varonl.cat"), cat + "de/varonl.cat");
  EXPECT_EQ(answer(r, "locfile:de_DE.UTF-8:help.txt"), cat + "en/help.txt");
  EXPECT_EQ(answer(r, "locfile:es_ES:varonl.cat"), "(null)");
  EXPECT_NE(r.out.find("Hallo Welt"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(CatalogRootTest, GermanAnswers) {
  const RunResult r = probe("pemo", "de_DE.UTF-8", kConfig,
                            {"yes:j", "yes:ja", "yes:Ja", "yes:j\\n", "yes:YES", "yes:jep", "no:nein", "no:N",
                             "quit:beenden", "quit:quit", "retry:wieder", "retry:retry", "letters"});
  for (const char *c :
       {"yes:j", "yes:ja", "yes:Ja", "yes:j\\n", "yes:YES", "no:nein", "no:N", "quit:beenden", "retry:wieder"})
    EXPECT_EQ(answer(r, c), "1") << c;
  // Quit and retry take only the current texts of their letters.
  for (const char *c : {"yes:jep", "quit:quit", "retry:retry"}) EXPECT_EQ(answer(r, c), "0") << c;
  EXPECT_EQ(answer(r, "letters"), "NWJ");
}

// An ISO-8859-1 locale, and a catalog that declares 5000 messages a set.
TEST_F(CatalogRootTest, FrenchLatin1CatalogWithItsOwnSetCount) {
  const RunResult r = probe("pemo", "fr_FR.ISO-8859-1", kConfig,
                            {"current", "canonical", "tr:173678:Hello %s", "row:fr", "codeset", "yes:oui", "yes:o\\n",
                             "yes:y", "yes:ouais", "no:non"});
  EXPECT_EQ(answer(r, "current"), "fr_FR.ISO-8859-1");
  EXPECT_EQ(answer(r, "canonical"), "fr");
  EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Bonjour %s");
  EXPECT_EQ(answer(r, "row:fr"), "cat 5000 09 (null)");
  EXPECT_EQ(answer(r, "codeset"), "ISO-8859-1 1");
  for (const char *c : {"yes:oui", "yes:o\\n", "yes:y", "no:non"}) EXPECT_EQ(answer(r, c), "1") << c;
  EXPECT_EQ(answer(r, "yes:ouais"), "0");
}

// English, C and POSIX processes keep the English texts with every catalog enabled.
TEST_F(CatalogRootTest, EnglishAndCLocalesTranslateNothing) {
  // C and POSIX come back from setlocale as "C", which names the English row.
  for (const auto &[lang, current] : {std::pair{"en_GB.UTF-8", "en"}, std::pair{"C", "C"}, std::pair{"POSIX", "C"}}) {
    const RunResult r = probe("pemo", lang, kConfig, {"current", "canonical", "tr:173678:Hello %s", "yes:ja"});
    EXPECT_EQ(answer(r, "current"), current) << lang;
    EXPECT_EQ(answer(r, "canonical"), "en") << lang;
    EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Hello %s") << lang;
    EXPECT_EQ(answer(r, "yes:ja"), "0") << lang;
  }
}

// Catalogs outside the default module are used only once their module is selected.
TEST_F(CatalogRootTest, ModuleSelection) {
  const char *config = "dir: de de_DE\nmod: ui de\nmod: other fr\n";
  RunResult r = probe("pemo", "de_DE.UTF-8", config,
                      {"current", "tr:173678:Hello %s", "select:ui", "tr:173678:Hi %s", "select:other",
                       "tr:173678:Hey %s", "select:unknown", "tr:173678:Ho %s"});
  EXPECT_EQ(answer(r, "current"), "de_DE.UTF-8");
  EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Hello %s");
  EXPECT_EQ(answer(r, "tr:173678:Hi %s"), "Hallo %s");
  EXPECT_EQ(answer(r, "tr:173678:Hey %s"), "Hey %s");
  EXPECT_EQ(answer(r, "tr:173678:Ho %s"), "Ho %s");

  // The suffix of the product word selects the module at start-up.
  r = probe("pemo-ui", "de_DE.UTF-8", config, {"tr:173678:Hello %s"});
  EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Hallo %s");
  r = probe("pemo-other", "de_DE.UTF-8", config, {"tr:173678:Hello %s"});
  EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Hello %s");
}

// Turning translation off holds across re-initialisation; turning it on
// again reopens the catalogs.
TEST_F(CatalogRootTest, DisableEnableAndReinit) {
  const RunResult r = probe("pemo", "de_DE.UTF-8", kConfig,
                            {"disable", "tr:173678:Hello %s", "lookup:de_DE:173678:Hello %s", "yes:ja", "reinit",
                             "tr:173678:Hi %s", "enable", "tr:173678:Hey %s", "reinit", "tr:173678:Ho %s"});
  EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Hello %s");
  EXPECT_EQ(answer(r, "lookup:de_DE:173678:Hello %s"), "Hello %s");
  EXPECT_EQ(answer(r, "yes:ja"), "0");
  EXPECT_EQ(answer(r, "tr:173678:Hi %s"), "Hi %s");
  EXPECT_EQ(answer(r, "tr:173678:Hey %s"), "Hallo %s");
  EXPECT_EQ(answer(r, "tr:173678:Ho %s"), "Hallo %s");
  // The first reinit ran with translation off, the second with it on.
  EXPECT_NE(r.out.find("reinit=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reinit=1\n"), std::string::npos) << r.out;
}

// Without configcat no catalog is enabled; the console product says why.
TEST_F(CatalogRootTest, MissingConfigcat) {
  const std::string notice =
      "\n\n!!! File open failed: /opt/qdx/configcat\n!!! UI would not display correctly in Locale for VL "
      "resources.\n\n";
  RunResult r = probe("zor", "de_DE.UTF-8", nullptr, {"current", "tr:173678:Hello %s", "row:de"});
  EXPECT_EQ(answer(r, "current"), "en");
  EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Hello %s");
  EXPECT_EQ(answer(r, "row:de"), "cat 10000 02030400 2.7");  // found, not enabled
  EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;

  r = probe("pemo", "de_DE.UTF-8", nullptr, {"tr:173678:Hello %s"});
  EXPECT_EQ(answer(r, "tr:173678:Hello %s"), "Hello %s");
  EXPECT_EQ(r.err.find("File open failed"), std::string::npos) << r.err;
}

}  // namespace
