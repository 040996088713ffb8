// Raw log lines, render-log and extra-log lines, the spawner line, the
// signal-safe header and the log openers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kbtsd.h"
#include "msgrec.h"
#include "rawlog.h"
#include "structext.h"
#include "testsupport.h"

namespace {

// Gives a record fixed header values so that whole lines can be compared.
msgrec *fix(msgrec *rec, const char *program = "prog") {
  rec->time = 1700000000;
  rec->thread = 77;
  rec->pid = 4242;
  rec->subid = 0;
  snprintf(rec->host, sizeof rec->host, "host.example");
  free(rec->program);
  rec->program = strdup(program);
  return rec;
}

std::string raw_line(const msgrec *rec) {
  char header[RAWLINE_HEADER_SIZE];
  char body[RAWLINE_BODY_SIZE];
  rawline_header(rec, header, sizeof header);
  const int len = rawline_body(rec, body, sizeof body);
  return std::string(header) + " " + std::to_string(len) + " " + body;
}

struct Arg {
  unsigned desc;
  std::string value;
};
struct Body {
  bool ok = false;
  std::string format;
  int argc = -1;
  std::vector<Arg> args;
};

// Reads a body "fmtlen format argc {desc len value}... \n", trusting only the
// length fields; ok when they describe the text exactly up to the final "\n".
Body parse_body(const std::string &s) {
  Body b;
  size_t pos = 0;
  auto number = [&](unsigned long &v) {
    char *end = nullptr;
    v = strtoul(s.c_str() + pos, &end, 10);
    if (end == s.c_str() + pos) return false;
    pos = static_cast<size_t>(end - s.c_str());
    return true;
  };
  unsigned long n = 0;
  if (!number(n) || pos >= s.size() || s[pos] != ' ' || pos + 1 + n > s.size()) return b;
  b.format = s.substr(pos + 1, n);
  pos += 1 + n;
  if (pos >= s.size() || s[pos] != ' ') return b;
  ++pos;
  if (!number(n)) return b;
  b.argc = static_cast<int>(n);
  while (pos < s.size() && s[pos] == ' ') {
    ++pos;
    unsigned long desc = 0, len = 0;
    if (!number(desc) || s[pos] != ' ') return b;
    ++pos;
    if (!number(len) || s[pos] != ' ' || pos + 1 + len > s.size()) return b;
    b.args.push_back({static_cast<unsigned>(desc), s.substr(pos + 1, len)});
    pos += 1 + len;
  }
  b.ok = pos + 1 == s.size() && s[pos] == '\n';
  return b;
}

Body parse_record_body(const msgrec *rec) {
  char body[RAWLINE_BODY_SIZE];
  const int len = rawline_body(rec, body, sizeof body);
  std::string text = std::to_string(len) + " " + body;
  return parse_body(text);
}

std::string date_of(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[100];
  strftime(buf, sizeof buf, "%x %X ", &tm);
  return buf;
}

}  // namespace

TEST(RawLineTest, ExactLine) {
  msgrec *rec = fix(msg_report(12345, sys_code(SEV_CRITICAL, EINVAL), "Cannot open %s: %s\n", ARG_PATH, "/tmp/x.db",
                               ARG_ERRTEXT, "No such file"));
  EXPECT_EQ(raw_line(rec),
            "12345 1700000000 5 1 22 77 4242 0 host.example prog SYSTEM critical 18 Cannot open %s: %s 2 "
            "23 9 /tmp/x.db 24 12 No such file\n");

  // No arguments: the count is still written; an unknown area is named QDX;
  // a bare "\n" format keeps its escape.
  rec = fix(msg_report(0, msg_code(7, SEV_ERROR, 4), "\n"));
  EXPECT_EQ(raw_line(rec), "0 1700000000 3 7 4 77 4242 0 host.example prog QDX error 2 \\n 0\n");

  // White space in the program name is left out.
  rec = fix(msg_report(5, sys_code(SEV_NOTICE, 0), "x"), "my prog\tname");
  EXPECT_EQ(raw_line(rec), "5 1700000000 1 1 0 77 4242 0 host.example myprogname SYSTEM notice 1 x 0\n");
}

TEST(RawLineTest, FormatAndArgumentEncodings) {
  const std::string big(10000, 'a');
  struct Case {
    const char *name;
    const char *format;
    int desc;
    std::string value;
    std::string want_format;
    std::string want_value;
  };
  const Case cases[] = {
      {"newline inside format", "a\nb %s", ARG_KEYWORD, "k", "a\\nb %s", "k"},
      {"final newline dropped", "ab %s\n", ARG_KEYWORD, "k", "ab %s", "k"},
      {"text cut to 8191", "%s", ARG_TEXT, big, "%s", big.substr(0, 8191)},
      {"errtext newlines removed", "%s", ARG_ERRTEXT, "a\nb\n", "%s", "ab"},
      {"oneline whole", "%s", ARG_ONELINE, "one line", "%s", "one line"},
      {"oneline newline removed", "%s", ARG_ONELINE, "one\nline", "%s", "oneline"},
      {"strtxt newline blank", "%s", ARG_STRTXT, "0 3 a\nb", "%s", "0 3 a b"},
      {"path kept as is", "%s", ARG_PATH, "/a\nb", "%s", "/a\nb"},
      {"long path not cut", "%s", ARG_PATH, big, "%s", big},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    msgrec *rec = msg_report(1, SEV_INFO, c.format, c.desc, c.value.c_str());
    const Body b = parse_record_body(rec);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.format, c.want_format);
    ASSERT_EQ(b.argc, 1);
    ASSERT_EQ(b.args.size(), 1u);
    EXPECT_EQ(b.args[0].desc, static_cast<unsigned>(c.desc));
    EXPECT_EQ(b.args[0].value, c.want_value);
  }
}

// A body that reaches its limit is cut inside the value being written, whose
// length field then tells the bytes that follow, and still ends in "\n".
TEST(RawLineTest, CutAtSizeLimit) {
  const std::string v(8000, 'v');
  msgrec *rec = msg_report(1, SEV_INFO, "%s %s %s", ARG_PATH, v.c_str(), ARG_PATH, v.c_str(), ARG_PATH, v.c_str());
  char body[RAWLINE_BODY_SIZE];
  const int flen = rawline_body(rec, body, sizeof body);
  const std::string text = std::to_string(flen) + " " + body;
  EXPECT_EQ(strlen(body), sizeof body - 1);
  const Body b = parse_body(text);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.argc, 3);
  ASSERT_EQ(b.args.size(), 3u);
  EXPECT_EQ(b.args[1].value, v);
  EXPECT_LT(b.args[2].value.size(), v.size());
  EXPECT_GT(b.args[2].value.size(), 2000u);

  // Every smaller buffer gives a line that a reader can trust.
  rec = msg_report(1, SEV_INFO, "fmt %s %s\n", ARG_TEXT, "alpha\nbeta", ARG_KEYWORD, "gamma-delta-epsilon");
  for (size_t size = 2; size < 80; ++size) {
    SCOPED_TRACE(size);
    std::vector<char> buf(size, '#');
    const int flen = rawline_body(rec, buf.data(), size);
    const std::string s(buf.data());
    ASSERT_LT(s.size(), size);
    ASSERT_EQ(s.back(), '\n');
    // Until the argument count is complete the cut falls in the format.
    if (s.size() - 1 < static_cast<size_t>(flen) + 2) continue;
    const Body b2 = parse_body(std::to_string(flen) + " " + s);
    EXPECT_TRUE(b2.ok) << s;
    for (const Arg &a : b2.args) {
      EXPECT_TRUE(std::string("alphabeta").rfind(a.value, 0) == 0 ||
                  std::string("gamma-delta-epsilon").rfind(a.value, 0) == 0)
          << a.value;
    }
  }
}

// A raw line carries what is needed to render the message again.
TEST(RawLineTest, RendersBackFromRawLine) {
  msgrec *rec = fix(msg_report(901, sys_code(SEV_ERROR, ENOENT), "Cannot reach %s on port %d: %s\n", ARG_HOST,
                               "db.example", ARG_INT, "5432", ARG_ERRTEXT, "refused"));
  const std::string line = raw_line(rec);
  // Fields 13 onward, after the 12-field header, with the message id in
  // front, are the structured text of the message.
  size_t pos = 0;
  for (int i = 0; i < 12; ++i) pos = line.find(' ', pos) + 1;
  std::string strtxt = "901 " + line.substr(pos);
  strtxt.pop_back();
  char *text = strtxt_render(nullptr, strtxt.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Cannot reach db.example on port 5432: refused");
}

TEST(RawLineTest, RenderAndExtraLines) {
  msgrec *rec = fix(msg_report(321, sys_code(SEV_WARNING, EEXIST), "disk %s full\n", ARG_PATH, "/var"), "the prog");
  rec->subid = 6;
  const std::string date = date_of(1700000000);
  char buf[RAWLINE_BODY_SIZE];

  render_log_line(rec, 0, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "321 " + date + " theprog SYSTEM warning disk /var full\n");
  render_log_line(rec, 1, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "321 " + date + " 77 4242 6 theprog SYSTEM warning disk /var full\n");
  extra_log_line(rec, 0, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "321 " + date + " disk /var full\n");
  extra_log_line(rec, 1, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "321 " + date + " 77 4242 6 disk /var full\n");

  // Bounded: a short buffer still ends the line.
  render_log_line(rec, 0, buf, 10);
  EXPECT_EQ(strlen(buf), 9u);
  EXPECT_EQ(buf[8], '\n');
}

TEST(RawLineTest, SpawnerLine) {
  const std::string big(600, 't');
  msgrec *rec =
      fix(msg_report(88, sys_code(SEV_CRITICAL, ENOENT), "exec %s: %s\n", ARG_ONELINE, "a\nb", ARG_TEXT, big.c_str()));
  char buf[2048];
  msgrec_to_line(rec, buf, sizeof buf, nullptr, 0);
  EXPECT_EQ(std::string(buf), "88 1700000000 5 1 2 77 4242 0 host.example prog 11 exec %s: %s 2 35 3 a\nb 0 511 " +
                                  big.substr(0, 511) + "\n");

  msgrec_to_line(rec, buf, sizeof buf, nullptr, 1);
  EXPECT_EQ(std::string(buf),
            "88 " + date_of(1700000000) + "  5 1 2 77 4242 0 host.example prog exec a\nb: " + big + "\n");

  // Bounded by the caller's size: a cut inside a value keeps its length
  // field true and the final newline; a buffer too small for the header is
  // cut plainly. A record without a format leaves the buffer untouched.
  msgrec_to_line(rec, buf, 100, nullptr, 0);
  const std::string head = "88 1700000000 5 1 2 77 4242 0 host.example prog 11 exec %s: %s 2 35 3 a\nb 0 ";
  const std::string cut(buf);
  EXPECT_LT(cut.size(), 100u);
  ASSERT_EQ(cut.rfind(head, 0), 0u) << cut;
  const std::string rest = cut.substr(head.size());
  const size_t blank = rest.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(rest.substr(blank + 1), std::string(std::stoul(rest.substr(0, blank)), 't') + "\n");
  msgrec_to_line(rec, buf, 20, nullptr, 0);
  EXPECT_EQ(std::string(buf), "88 1700000000 5 1 2");
  strcpy(buf, "untouched");
  msgrec empty = {};
  msgrec_to_line(&empty, buf, sizeof buf, nullptr, 0);
  msgrec_to_line(nullptr, buf, sizeof buf, nullptr, 0);
  EXPECT_STREQ(buf, "untouched");
}

TEST(RawLineTest, SignalHeaderAndDigits) {
  char scratch[26];
  struct {
    unsigned long n;
    const char *want;
  } digits[] = {{0, "0"}, {7, "7"}, {1234567, "1234567"}, {ULONG_MAX, "18446744073709551615"}};
  for (auto &d : digits) {
    char *p = msg_digits(d.n, scratch, sizeof scratch);
    EXPECT_STREQ(p, d.want);
    EXPECT_EQ(p + strlen(d.want), scratch + sizeof scratch - 1);
  }

  msg_init();
  const time_t before = time(nullptr);
  char buf[600];
  msg_signal_header(buf, sizeof buf);
  const time_t after = time(nullptr);
  std::istringstream in(buf);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  ASSERT_EQ(f.size(), 12u) << buf;
  EXPECT_EQ(f[0], "0");
  const long t = atol(f[1].c_str());
  EXPECT_TRUE(t >= before && t <= after);
  const std::vector<std::string> fixed = {"1", "1", "0", "0"};
  EXPECT_EQ(std::vector<std::string>(f.begin() + 2, f.begin() + 6), fixed);
  EXPECT_EQ(f[6], std::to_string(getpid()));
  EXPECT_EQ(f[7], "0");
  EXPECT_EQ(f[8], msg_module_host());
  std::string prog;
  for (const char *c = msg_module_program(); *c; ++c)
    if (!isspace(static_cast<unsigned char>(*c))) prog += *c;
  EXPECT_EQ(f[9], prog);
  EXPECT_EQ(f[10], "SYSTEM");
  EXPECT_EQ(f[11], "notice");

  // Bounded: a short buffer is cut, never overrun.
  char small[12];
  memset(small, '#', sizeof small);
  msg_signal_header(small, 8);
  EXPECT_EQ(strlen(small), 7u);
  EXPECT_EQ(std::string(small).rfind("0 1", 0), 0u);
  EXPECT_EQ(small[8], '#');
}

TEST(RawLineTest, EscapeAndSpaceHelpers) {
  struct {
    const char *text;
    int mode;
    size_t size;
    const char *want;
  } cases[] = {
      {"a\nb\n", 0, 64, "a\\nb\\n"}, {"a\nb\n", 1, 64, "ab"}, {"a\nb\n", 2, 64, "a b "},
      {"ab\ncd", 0, 4, "ab"},        {"abcdef", 1, 4, "abc"}, {"", 0, 4, ""},
  };
  for (auto &c : cases) {
    char buf[64];
    const size_t n = text_escape_newlines(buf, c.size, c.text, c.mode);
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(n, strlen(c.want));
  }
  char buf[32];
  EXPECT_EQ(copy_without_spaces(buf, " a b\tc\r\n d "), 4u);
  EXPECT_STREQ(buf, "abcd");
}

// The openers store unbuffered streams in the logging context; closing takes
// the render log or the raw log as the switches say. Run in a child: the
// context is process-wide.
TEST(RawLineTest, OpenAndCloseLogs) {
  testsupport::TempDir dir;
  const std::string render = dir / "render.log", extra = dir / "extra.log", raw = dir / "raw.log";
  const std::string link = dir / "link.log";
  ASSERT_EQ(symlink(render.c_str(), link.c_str()), 0);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    log_context *ctx = log_context_get();
    msg_init();
    // A symbolic link is not followed, and a failed open keeps nothing.
    msg_open_render_log(link.c_str());
    if (ctx->render_log) _exit(1);
    msg_open_render_log(render.c_str());
    if (!ctx->render_log || strcmp(ctx->render_log_path, render.c_str()) != 0) _exit(2);
    msg_open_extra_log(nullptr);
    if (!msg_extra_log_closed()) _exit(3);
    msg_open_extra_log(extra.c_str());
    if (msg_extra_log_closed()) _exit(4);
    ctx->raw_log = fopen(raw.c_str(), "a");
    FILE *raw_fp = ctx->raw_log;
    msg_set_output_flags(MSG_OUT_RENDERED);
    if (msg_close_logs() != 0) _exit(5);
    if (ctx->render_log || ctx->raw_log != raw_fp || !msg_extra_log_closed()) _exit(6);
    msg_set_output_flags(0);
    if (msg_close_logs() != 0 || ctx->raw_log) _exit(7);
    msg_use_extra_log(fopen(extra.c_str(), "a"));
    if (msg_extra_log_closed()) _exit(8);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  struct stat sb;
  EXPECT_EQ(lstat(link.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
}
