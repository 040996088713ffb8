// The logging call, the record ring and the locked writer.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errarea.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "rawlog.h"
#include "structext.h"
#include "testsupport.h"

namespace {

using ChildOutput = testsupport::RunResult;

// Runs fn in a forked child with standard output and error on pipes; the
// child's exit status is fn's result. Process-wide switches changed by fn
// (MsgID, output switches, log streams) die with the child.
const auto run_in_child = testsupport::capture_child;

std::string program() {
  msg_init();
  return msg_module_program();
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Field n (1-based, blank-separated) of a raw line.
std::string field(const std::string &line, int n) {
  std::istringstream in(line);
  std::string f;
  for (int i = 0; i < n; ++i) in >> f;
  return f;
}

}  // namespace

// Each console form, by path: the fast path adds nothing to the text, the
// writer's console-only path ends lines with an id in "\n", the full writer
// path writes "%d:%s:%s" without a blank.
TEST(MsgPrintTest, ConsoleForms) {
  const std::string p = program();
  struct Case {
    const char *name;
    int msgid;
    int flags;
    bool force_id;
    const char *format;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"fast, no id", 0, MSG_STDERR, false, "abc\n", "", "abc\n"},
      {"fast, no id, stdout", 0, MSG_STDOUT, false, "abc %s", "abc x", ""},
      {"fast, id on stderr", 1234, MSG_STDERR, false, "abc %s\n", "", "1234:" + p + ": abc x\n"},
      {"fast, id with NOID", 1234, MSG_STDERR | MSG_NOID, false, "abc %s\n", "", "abc x\n"},
      {"fast, id on stdout", 1234, MSG_STDOUT, false, "abc %s\n", "abc x\n", ""},
      {"fast, MsgID beats NOID", 1234, MSG_STDERR | MSG_NOID, true, "abc %s\n", "", "1234:" + p + ": abc x\n"},
      {"fast, MsgID on stdout", 1234, MSG_STDOUT, true, "abc %s", "1234:" + p + ": abc x", ""},
      {"writer console, id", 1234, MSG_STDERR | MSG_EVENT, false, "abc %s", "", "1234:" + p + ": abc x\n"},
      {"writer console, NOID", 1234, MSG_STDERR | MSG_NOID | MSG_EVENT, false, "abc %s", "", "abc x\n"},
      {"writer console, stdout", 1234, MSG_STDOUT | MSG_EVENT2, false, "abc %s", "abc x\n", ""},
      {"writer console, MsgID", 1234, MSG_STDOUT | MSG_STDERR | MSG_NOID | MSG_EVENT, true, "abc %s",
       "1234:" + p + ": abc x\n", "1234:" + p + ": abc x\n"},
      {"writer console, no id", 0, MSG_STDERR | MSG_EVENT, false, "abc %s", "", "abc x"},
      {"full writer, id", 1234, MSG_STDERR | MSG_RENDER, false, "abc %s", "", "1234:" + p + ":abc x"},
      {"full writer, NOID", 1234, MSG_STDERR | MSG_NOID | MSG_RENDER, false, "abc %s\n", "", "abc x\n"},
      {"full writer, stdout", 1234, MSG_STDOUT | MSG_RENDER, false, "abc %s", "abc x", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutput r = run_in_child([&] {
      MsgID.store(c.force_id ? 1 : 0);
      msg_print(c.msgid, SEV_INFO, c.flags, c.format, ARG_TEXT, "x");
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(MsgPrintTest, StructuredConsoleWritesRawLines) {
  const ChildOutput r = run_in_child([] {
    msg_init();
    msg_set_structured_console(1);
    msg_print(4321, sys_code(SEV_ERROR, EIO), MSG_STDOUT, "line %s\n", ARG_TEXT, "one");
    // Rendered logs keep raw lines off the console.
    msg_set_output_flags(MSG_OUT_RENDERED);
    msg_print(4321, sys_code(SEV_ERROR, EIO), MSG_STDOUT, "line %s\n", ARG_TEXT, "two");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  const auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(field(lines[0], 1), "4321");
  EXPECT_EQ(field(lines[0], 3), "3");
  EXPECT_EQ(field(lines[0], 5), "5");
  EXPECT_NE(lines[0].find(" 7 line %s 1 0 3 one"), std::string::npos) << lines[0];
}

// MSG_LOG_OR_CONSOLE, the tee switch and the extra log decide which streams
// a message reaches.
TEST(MsgPrintTest, OutputSwitchesRouteMessages) {
  testsupport::TempDir dir;
  const std::string raw = dir / "raw.log", extra = dir / "extra.log";
  const std::string p = program();
  const std::string fast = "77:" + p + ": routed msg\n";
  const std::string console_only = "77:" + p + ": routed msg\n\n";
  const std::string full = "77:" + p + ":routed msg\n";
  struct Case {
    const char *name;
    bool raw_open;
    uint32_t switches;
    bool extra_open;
    int flags;
    std::string err;
    bool want_raw, want_extra;
  };
  const Case cases[] = {
      {"log-or-console, no raw log", false, 0, false, MSG_LOG_OR_CONSOLE | MSG_STDERR, fast, false, false},
      {"log-or-console, raw log", true, 0, false, MSG_LOG_OR_CONSOLE | MSG_STDERR, "", true, false},
      {"tee drops rawlog", true, MSG_OUT_TEE, false, MSG_RAWLOG | MSG_STDERR, console_only, false, false},
      {"tee keeps logonly", true, MSG_OUT_TEE, false, MSG_LOGONLY | MSG_STDERR, full, true, false},
      {"no tee keeps rawlog", true, 0, false, MSG_RAWLOG | MSG_STDERR, full, true, false},
      {"extra gets logonly alone", true, MSG_OUT_EXTRA, true, MSG_LOGONLY, "", false, true},
      {"extra and raw", true, MSG_OUT_EXTRA, true, MSG_RAWLOG, "", true, true},
      {"extra switch off", true, 0, true, MSG_RAWLOG, "", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(raw.c_str());
    unlink(extra.c_str());
    const ChildOutput r = run_in_child([&] {
      msg_init();
      log_context *ctx = log_context_get();
      if (c.raw_open) ctx->raw_log = fopen(raw.c_str(), "a");
      if (c.extra_open) msg_open_extra_log(extra.c_str());
      msg_set_output_flags(c.switches);
      msg_print(77, sys_code(SEV_CRITICAL, EPERM), c.flags, "routed %s\n", ARG_TEXT, "msg");
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    const std::string raw_text = access(raw.c_str(), F_OK) == 0 ? testsupport::read_file(raw) : "";
    EXPECT_EQ(!raw_text.empty(), c.want_raw) << raw_text;
    if (c.want_raw) {
      EXPECT_EQ(field(raw_text, 1), "77");
    }
    const std::string extra_text = access(extra.c_str(), F_OK) == 0 ? testsupport::read_file(extra) : "";
    EXPECT_EQ(!extra_text.empty(), c.want_extra) << extra_text;
    if (c.want_extra) {
      EXPECT_EQ(extra_text.rfind("77 ", 0), 0u);
      EXPECT_EQ(extra_text.substr(extra_text.size() - 12), " routed msg\n");
    }
  }
}

// The record path scales a bare severity; msg_report keeps the code.
TEST(MsgPrintTest, BareSeverityCodes) {
  const ChildOutput r = run_in_child([] {
    static std::vector<int> codes;
    msg_init();
    msg_set_output_hook([](int, msgrec *rec) { codes.push_back(rec->code); });
    msg_print(1, SEV_ERROR, MSG_RENDER, "x\n");
    msg_print(1, -2, MSG_RENDER, "x\n");
    msg_print(1, msg_code(AREA_NONE, SEV_DEFAULT, 6), MSG_RENDER, "x\n");
    msg_print(1, sys_code(SEV_CRITICAL, EINVAL), MSG_RAWLOG, "x\n");
    const std::vector<int> want = {3000, -2000, 6, 15022};
    if (codes != want) return 1;
    msgrec *rec = msg_report(1, SEV_ERROR, "x\n");
    return rec && rec->code == 3 ? 0 : 2;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(MsgPrintTest, RenderLogGetsRecordPathMessages) {
  testsupport::TempDir dir;
  const std::string path = dir / "render.log";
  const ChildOutput r = run_in_child([&] {
    msg_open_render_log(path.c_str());
    msg_print(55, sys_code(SEV_NOTICE, 0), MSG_RENDER, "first %s\n", ARG_TEXT, "line");
    // Rendered logs leave console-only messages out of the render log.
    msg_set_output_flags(MSG_OUT_RENDERED);
    msg_print(56, sys_code(SEV_NOTICE, 0), MSG_RENDER | MSG_STDOUT, "console only\n");
    msg_print(57, sys_code(SEV_NOTICE, 0), MSG_RAWLOG, "kept\n");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  const auto lines = split_lines(testsupport::read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("55 ", 0), 0u);
  EXPECT_NE(lines[0].find(" SYSTEM notice first line"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("57 ", 0), 0u);
}

TEST(MsgPrintTest, HooksSeeMessages) {
  const ChildOutput r = run_in_child([] {
    static std::string hook_text;
    static int event_flags = 0;
    static int event_msgid = 0;
    msg_set_text_hook([](const char *t) { hook_text = t; });
    msg_set_event_hook([](int flags, msgrec *rec) {
      event_flags = flags;
      event_msgid = rec->message.msgid;
    });
    msg_print(0, SEV_INFO, 0, "hooked %s\n", ARG_TEXT, "text");
    if (hook_text != "hooked text\n") return 1;
    msg_print(99, SEV_INFO, MSG_EVENT, "event\n");
    return event_flags == MSG_EVENT && event_msgid == 99 ? 0 : 2;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(MsgPrintTest, NullFormatAndNullValues) {
  const ChildOutput r = run_in_child([] {
    msg_print(1, SEV_INFO, MSG_STDERR, nullptr);
    if (msg_report(1, SEV_INFO, nullptr) || msg_text(1, nullptr, nullptr)) return 1;
    msgrec *rec = msg_report(7, SEV_INFO, "v=%s", ARG_PATH, static_cast<const char *>(nullptr));
    if (!rec || rec->message.argc != 1) return 2;
    const msgarg *a = rec->message.args[0];
    return a->argdesc == ARG_TEXT && strcmp(a->value, "null") == 0 && strcmp(rec->text, "v=null") == 0 ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "passing null into one of the msg creation calls with msg id 7\n");
}

TEST(MsgPrintTest, ReportBuildsStampedRecord) {
  msgrec *rec =
      msg_report(12345, sys_code(SEV_CRITICAL, EINVAL), "Cannot open %s: %s\n", ARG_PATH, "/x", ARG_ERRTEXT, "bad");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, 15022);
  EXPECT_STREQ(rec->text, "Cannot open /x: bad\n");
  EXPECT_EQ(rec->message.msgid, 12345);
  EXPECT_EQ(rec->message.argc, 2);
  EXPECT_EQ(rec->pid, static_cast<uint32_t>(getpid()));
  EXPECT_STREQ(rec->program, msg_module_program());
  EXPECT_STREQ(rec->host, msg_module_host());
  EXPECT_GT(rec->time, 0);
  // Severity 0 takes the area's default: EINVAL in SYSTEM composes to critical.
  EXPECT_EQ(msg_report(0, sys_code(SEV_DEFAULT, EINVAL), "x")->code, 15022);

  // The host name is taken once, lower-cased.
  const std::string host = msg_module_host();
  EXPECT_FALSE(host.empty());
  for (char ch : host) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << host;
}

// A process that forks after logging stamps its own id once it refreshes it.
TEST(MsgPrintTest, ForkedChildStampsItsOwnPidAfterRefresh) {
  const uint32_t parent = static_cast<uint32_t>(getpid());
  ASSERT_EQ(msg_report(1, SEV_INFO, "before fork")->pid, parent);
  const ChildOutput r = run_in_child([parent] {
    if (msg_report(1, SEV_INFO, "inherited")->pid != parent) return 1;
    msg_refresh_pid();
    return msg_report(1, SEV_INFO, "refreshed")->pid == static_cast<uint32_t>(getpid()) ? 0 : 2;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(msg_report(1, SEV_INFO, "parent again")->pid, parent);
}

// Records come from a ring of 32: the 33rd reuses the first slot after
// freeing its strings; clearing is idempotent.
TEST(MsgPrintTest, RecordRingReusesSlots) {
  std::thread t([] {
    msgrec *first = msg_report(1, SEV_INFO, "first %s", ARG_TEXT, "a");
    for (int i = 0; i < 31; ++i) EXPECT_NE(msg_report(2, SEV_INFO, "middle"), first);
    msgrec *again = msg_report(3, SEV_INFO, "again");
    EXPECT_EQ(again, first);
    EXPECT_STREQ(again->text, "again");
    EXPECT_EQ(again->message.msgid, 3);

    msgrec_clear(nullptr);
    msgrec_clear(again);
    EXPECT_EQ(again->message.msgid, -5);
    EXPECT_EQ(again->text, nullptr);
    msgrec_clear(again);
    EXPECT_EQ(again->message.msgid, -5);
    EXPECT_EQ(again->message.argc, 0);
    msgrec *fresh = msgrec_alloc();
    EXPECT_EQ(fresh->message.msgid, 0);
  });
  t.join();
}

TEST(MsgPrintTest, RecordConstructors) {
  msgrec *rec = msgrec_from_idtext(13001, "345:Timed out");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->message.msgid, 345);
  EXPECT_STREQ(rec->text, "Timed out");
  EXPECT_EQ(rec->code, 13001);
  EXPECT_EQ(msgrec_from_idtext(1, "no colon"), nullptr);

  rec = msgrec_from_strtxt(12000, "42 8 hello %s 1 0 5 world");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->message.msgid, 42);
  EXPECT_STREQ(rec->text, "hello world");

  error_pair pair = {15002, const_cast<char *>("pair text")};
  rec = msgrec_from_error_pair(&pair);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, 15002);
  EXPECT_STREQ(rec->text, "pair text");

  rec = msg_report(808, msg_code(AREA_RPC, SEV_CRITICAL, 111), "t %s", ARG_TEXT, "x");
  msgrec_set_subid(rec, 9);
  msgrec_textrec *t = msgrec_texts(rec, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->code, "25111");
  EXPECT_STREQ(t->subid, "9");
  EXPECT_STREQ(t->msgid, "808");
  EXPECT_STREQ(t->text, "t x");
  EXPECT_EQ(std::string(t->pid), std::to_string(getpid()));
  msgrec_texts_free(t);

  EXPECT_STREQ(msg_text(0, nullptr, "n=%s", ARG_INT, "5"), "n=5");
}

TEST(MsgPrintTest, NextSeqWrapsAndStaysUnique) {
  // Across threads every value of one cycle is handed out once.
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> threads;
  for (auto &g : got)
    threads.emplace_back([&g] {
      for (int i = 0; i < 10000; ++i) g.push_back(msg_next_seq());
    });
  for (auto &t : threads) t.join();
  std::set<int> all;
  for (auto &g : got)
    for (int v : g) {
      EXPECT_GE(v, 1);
      EXPECT_LE(v, 63999);
      all.insert(v);
    }
  EXPECT_EQ(all.size(), 40000u);

  int v = msg_next_seq();
  for (int i = 0; i < 64000 && v != 63999; ++i) v = msg_next_seq();
  ASSERT_EQ(v, 63999);
  EXPECT_EQ(msg_next_seq(), 1);
}

// Lines of several threads in two processes, each line longer than the
// stream's buffer so that it takes several write calls, never interleave.
TEST(MsgPrintTest, LockedWriterKeepsLinesWhole) {
  testsupport::TempDir dir;
  const std::string path = dir / "shared.raw";
  constexpr int kThreads = 4, kLines = 200;
  const std::string payload(3000, 'p');
  auto writer = [&](char tag) {
    FILE *fp = fopen(path.c_str(), "a");
    if (!fp) return 1;
    setvbuf(fp, nullptr, _IOFBF, 512);
    log_context_get()->raw_log = fp;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::string value = std::string(1, tag) + std::to_string(t) + payload;
        for (int i = 0; i < kLines; ++i)
          msg_print(500, sys_code(SEV_CRITICAL, 0), MSG_LOGONLY, "v %s\n", ARG_PATH, value.c_str());
      });
    for (auto &th : threads) th.join();
    return 0;
  };
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) _exit(writer('c'));
  const int parent_rc = run_in_child([&] { return writer('p'); }).status;
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_EQ(parent_rc, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  const auto lines = split_lines(testsupport::read_file(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kLines));
  const std::string tail = " 1 23 3002 ";
  for (const std::string &line : lines) {
    const size_t at = line.find(tail);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    const std::string value = line.substr(at + tail.size());
    ASSERT_EQ(value.size(), 3002u) << line.substr(0, 200);
    ASSERT_TRUE(value[0] == 'c' || value[0] == 'p');
    ASSERT_EQ(value.substr(2), payload);
  }
}

namespace {

// Replaces field 2 (the time) of each raw line, so that lines written a
// second apart compare equal.
std::vector<std::string> without_times(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    const size_t a = line.find(' '), b = line.find(' ', a + 1);
    out.push_back(line.substr(0, a) + " T" + line.substr(b));
  }
  return out;
}

}  // namespace

// A message that goes only to the raw log is written without a record; its
// line must be the record path's line byte for byte (MSG_EVENT without an
// event hook takes the record path and adds nothing), on every thread, after
// the sub-id changes and after a forked child refreshes its pid.
TEST(MsgPrintTest, RawLineWithoutRecordMatchesRecordPath) {
  testsupport::TempDir dir;
  const std::string path = dir / "direct.raw";
  const ChildOutput r = run_in_child([&] {
    msg_init();
    log_context_get()->raw_log = fopen(path.c_str(), "a");
    const std::string long_text(10000, 't');
    auto both = [&](int msgid, int code, const char *format, auto... pairs) {
      msg_print(msgid, code, MSG_LOGONLY, format, pairs...);
      msg_print(msgid, code, MSG_LOGONLY | MSG_EVENT, format, pairs...);
    };
    auto messages = [&] {
      both(0, 0, "no arguments\n");
      both(12345, 15022, "Copied %s to %s\n", ARG_PATH, "/a b/c", ARG_ERRTEXT, "bad\nthing");
      both(7, 3, "mid\nline %s", ARG_TEXT, "x\ny\n");
      both(8, 11000, "%s", ARG_TEXT, long_text.c_str());
      both(9, 25001, "%s|%s|%s", ARG_STRTXT, "a\nb", ARG_ONELINE, "one\nline", ARG_INT, "-5");
      both(10, 15022, "%s %s", ARG_TEXT, nullptr, ARG_TEXT, "after null");
      both(11, 999999, "%2$s %1$s\n", ARG_TEXT, "first", ARG_TEXT, "second");
      both(12, 15022, "ends in a backslash and n: \\n");
      both(13, 15022, "\n");
    };
    messages();
    std::thread(messages).join();
    msg_set_subid(42);
    messages();
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      msg_refresh_pid();
      messages();
      _exit(0);
    }
    int st = 0;
    waitpid(child, &st, 0);
    messages();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
  });
  ASSERT_EQ(r.status, 0);
  const auto lines = without_times(split_lines(testsupport::read_file(path)));
  ASSERT_EQ(lines.size(), 5u * 9 * 2);
  std::set<std::string> pids, subids, threads;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], lines[i + 1]);
    threads.insert(field(lines[i], 6));
    pids.insert(field(lines[i], 7));
    subids.insert(field(lines[i], 8));
  }
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_EQ(subids, (std::set<std::string>{"0", "42"}));
}

namespace {

// The header the record path writes for a record stamped by this thread now,
// with the given id, code and time.
std::string record_header(int msgid, int code, int64_t when) {
  msgrec rec{};
  msgrec_stamp(&rec);
  rec.message.msgid = msgid;
  rec.code = error_code_compose(code / 10000, (code / 1000) % 10, code % 1000);
  rec.time = when;
  char buf[RAWLINE_HEADER_SIZE];
  const size_t n = rawline_header(&rec, buf, sizeof buf);
  msgrec_clear(&rec);
  return std::string(buf, n);
}

std::string direct_header(int msgid, int code, int64_t when) {
  char buf[RAWLINE_HEADER_SIZE];
  const size_t n = msg_raw_header(msgid, code, when, buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace

// The header of a line without a record, built again or taken from the last
// line, is the record path's in every step: the same second, id and code
// again, a new second, another code, another id, a new sub-id, another
// thread.
TEST(MsgPrintTest, RawHeaderFollowsEachChange) {
  const ChildOutput r = run_in_child([] {
    msg_init();
    struct Step {
      int msgid;
      int code;
      int64_t when;
      int subid;  // -1: unchanged
    } steps[] = {
        {12, 15002, 1000, -1}, {12, 15002, 1000, -1}, {12, 15002, 1001, -1}, {12, 15003, 1001, -1},
        {13, 15003, 1001, -1}, {13, 25001, 1001, -1}, {13, 25001, 1001, 7},  {13, 25001, 1001, -1},
        {0, 0, 999, -1},       {-4, 5000, 999, 0},
    };
    int bad = 0;
    auto walk = [&] {
      for (const Step &s : steps) {
        if (s.subid >= 0) msg_set_subid(static_cast<uint32_t>(s.subid));
        const std::string got = direct_header(s.msgid, s.code, s.when);
        const std::string want = record_header(s.msgid, s.code, s.when);
        if (got != want) {
          fprintf(stderr, "got  %s\nwant %s\n", got.c_str(), want.c_str());
          ++bad;
        }
      }
    };
    walk();
    std::thread(walk).join();  // the other thread's id, with this thread's last header cached
    walk();
    return bad;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A format whose text changes at the same address, and one too long to be
// kept, give the record path's lines.
TEST(MsgPrintTest, RawLineOfFormatAtReusedAddress) {
  testsupport::TempDir dir;
  const std::string path = dir / "reused.raw";
  const ChildOutput r = run_in_child([&] {
    msg_init();
    log_context_get()->raw_log = fopen(path.c_str(), "a");
    char format[64];
    auto both = [&](const char *text, auto... pairs) {
      strcpy(format, text);
      msg_print(5, sys_code(SEV_CRITICAL, ENOENT), MSG_LOGONLY, format, pairs...);
      msg_print(5, sys_code(SEV_CRITICAL, ENOENT), MSG_LOGONLY | MSG_EVENT, format, pairs...);
    };
    both("first %s\n", ARG_TEXT, "a");
    both("second %s and %s", ARG_TEXT, "a", ARG_PATH, "/b");
    both("first %s\n", ARG_TEXT, "a");
    both("first %s\n\n", ARG_TEXT, "a");
    both("first", ARG_TEXT, "unused");
    both("first %s\n", ARG_TEXT, "again");
    const std::string long_format = std::string(700, 'f') + " %s\nend %s\n";
    for (int i = 0; i < 2; ++i) {
      msg_print(6, sys_code(SEV_CRITICAL, ENOENT), MSG_LOGONLY, long_format.c_str(), ARG_TEXT, "x", ARG_TEXT, "y");
      msg_print(6, sys_code(SEV_CRITICAL, ENOENT), MSG_LOGONLY | MSG_EVENT, long_format.c_str(), ARG_TEXT, "x",
                ARG_TEXT, "y");
    }
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  const auto lines = without_times(split_lines(testsupport::read_file(path)));
  ASSERT_EQ(lines.size(), 2u * 8);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) EXPECT_EQ(lines[i], lines[i + 1]) << i;
  EXPECT_NE(lines[0], lines[2]);  // the second text was not taken for the first
  EXPECT_EQ(lines[0], lines[4]);
  EXPECT_NE(lines[0], lines[6]);
}

// Arguments written straight into the line without a record, at the edges
// of that one-pass path: each line is the record path's byte for byte.
// Empty, multibyte and long values, three-digit lengths, values the raw line
// cuts or encodes (before, after and between plain ones), a NULL after plain
// values, the most arguments the path takes and one more, and second values
// whose sizes step across the end of the line's room.
TEST(MsgPrintTest, RawLineArgumentsMatchRecordPath) {
  testsupport::TempDir dir;
  const std::string path = dir / "args.raw";
  const ChildOutput r = run_in_child([&] {
    msg_init();
    log_context_get()->raw_log = fopen(path.c_str(), "a");
    auto both = [&](const char *format, auto... pairs) {
      msg_print(21, sys_code(SEV_CRITICAL, ENOENT), MSG_LOGONLY, format, pairs...);
      msg_print(21, sys_code(SEV_CRITICAL, ENOENT), MSG_LOGONLY | MSG_EVENT, format, pairs...);
    };
    const std::string s9(9, 'a'), s10(10, 'b'), s99(99, 'c'), s100(100, 'd'), s150(150, 'e');
    const std::string text_whole(8191, 't'), text_cut(8192, 'u'), huge(20000, 'h'), big(18000, 'g');
    both("%s", ARG_PATH, "");
    both("%s|%s", ARG_TEXT, "", ARG_ONELINE, "");
    both("100%% of %s, %5s|%-3s", ARG_PATH, "/p", ARG_TEXT, "ab", ARG_KEYWORD, "k");
    both("%s %s %s", ARG_INT, "-2147483648", ARG_ULONG, "18446744073709551615", ARG_CHAR, "x");
    both("%s in %s", ARG_TEXT, "Grüße – 日本語", ARG_PATH, "/tmp/dossier été/ファイル");
    both("%s %s %s %s %s", ARG_PATH, s9.c_str(), ARG_PATH, s10.c_str(), ARG_HOST, s99.c_str(), ARG_ADDR, s100.c_str(),
         ARG_PROGRAM, s150.c_str());
    both("%s %s", ARG_TEXT, text_whole.c_str(), ARG_ERRTEXT, text_cut.c_str());
    both("%s %s %s", ARG_PATH, "/a", ARG_TEXT, "b\nc", ARG_PATH, "/d");
    both("%s %s %s", ARG_TEXT, "lead\n", ARG_PATH, "/a", ARG_PATH, "/b");
    both("%s %s %s %s", ARG_STRTXT, "no newline", ARG_ONELINE, "one", ARG_STRTXT, "x\ny", ARG_ONELINE, "p\nq");
    both("%s %s %s", ARG_PATH, "/a", ARG_PATH, "/b", ARG_TEXT, nullptr);
    both("%s %s %s", ARG_PATH, huge.c_str(), ARG_PATH, "/after", ARG_TEXT, "x\ny");
    both("%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", ARG_PATH, "1", ARG_PATH, "2", ARG_PATH, "3", ARG_PATH, "4", ARG_PATH, "5",
         ARG_PATH, "6", ARG_PATH, "7", ARG_PATH, "8", ARG_PATH, "9", ARG_PATH, "10", ARG_PATH, "11", ARG_PATH, "12",
         ARG_PATH, "13", ARG_PATH, "14", ARG_PATH, "15", ARG_PATH, "16");
    both("%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", ARG_PATH, "1", ARG_PATH, "2", ARG_PATH, "3", ARG_PATH, "4", ARG_PATH,
         "5", ARG_PATH, "6", ARG_PATH, "7", ARG_PATH, "8", ARG_PATH, "9", ARG_PATH, "10", ARG_PATH, "11", ARG_PATH,
         "12", ARG_PATH, "13", ARG_PATH, "14", ARG_PATH, "15", ARG_PATH, "16", ARG_PATH, "17");
    // The room left behind the first value is about 420 bytes: the second
    // value goes from fitting whole with room to spare to being cut.
    for (size_t n = 340; n <= 440; ++n) {
      const std::string second(n, 's');
      both("%s %s", ARG_PATH, big.c_str(), ARG_PATH, second.c_str());
      both("%s %s", ARG_PATH, big.c_str(), ARG_ONELINE, second.c_str());
    }
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = without_times(split_lines(testsupport::read_file(path)));
  ASSERT_EQ(lines.size(), 2u * (14 + 2 * 101));
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    // Lines run to 18 KB: a difference is shown by where it starts.
    const auto diff = std::mismatch(lines[i].begin(), lines[i].end(), lines[i + 1].begin(), lines[i + 1].end());
    EXPECT_TRUE(lines[i] == lines[i + 1])
        << "message " << i / 2 << " differs from byte " << (diff.first - lines[i].begin()) << ": "
        << lines[i].substr(diff.first - lines[i].begin(), 80);
  }
}
