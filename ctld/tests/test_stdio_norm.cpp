// The service output thread over real pipes and a real thread.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errarea.h"
#include "kbprint.h"
#include "kbthread.h"
#include "msgrec.h"
#include "stdio_norm.h"
#include "testsupport.h"

namespace {

struct Captured {
  int flags;
  int msgid;
  int code;
  std::string form;
  std::vector<uint32_t> descs;
  std::vector<std::string> args;
};

std::mutex g_mu;
std::vector<Captured> g_msgs;

void capture(int flags, msgrec *rec) {
  Captured c{flags, rec->message.msgid, rec->code, rec->message.form ? rec->message.form : "", {}, {}};
  for (int i = 0; i < rec->message.argc; ++i) {
    c.descs.push_back(rec->message.args[i]->argdesc);
    c.args.push_back(rec->message.args[i]->value ? rec->message.args[i]->value : "");
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_msgs.push_back(std::move(c));
}

// A service's view: two pipes whose read ends the thread watches.
struct FakeService {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  FakeService() {
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(err, O_CLOEXEC));
  }
  ~FakeService() {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
  }
  void put(int fd, const std::string &text) const {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void say(const std::string &text) const { put(out[1], text); }
  void complain(const std::string &text) const { put(err[1], text); }
};

class StdioNormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_msgs.clear();
    }
    msg_init();  // its first run clears the output hook
    saved_structured_ = msg_get_structured_console();
    msg_set_structured_console(1);  // the hook sees structured output only
    msg_set_output_hook(capture);
  }
  void TearDown() override {
    if (thread_) ctld_stop_stdio(thread_, &info_);
    msg_set_output_hook(nullptr);
    msg_set_structured_console(saved_structured_);
  }

  void start(std::vector<ctld_stdio_entry> entries) {
    ASSERT_EQ(0, ctld_start_stdio_entries(&thread_, &info_, entries.data(), static_cast<unsigned>(entries.size())));
    ASSERT_NE(nullptr, thread_);
  }

  // The service lines captured so far.
  static std::vector<Captured> lines() {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Captured> out;
    for (const auto &m : g_msgs)
      if (m.msgid == 0 && m.form == "%s: %s") out.push_back(m);
    return out;
  }
  static std::vector<Captured> errors() {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Captured> out;
    for (const auto &m : g_msgs)
      if (m.msgid == 133686) out.push_back(m);
    return out;
  }
  static std::vector<std::string> texts_of(const std::string &name, int flag) {
    std::vector<std::string> out;
    for (const auto &m : lines())
      if (m.args.size() == 2 && m.args[0] == name && m.flags == flag) out.push_back(m.args[1]);
    return out;
  }
  // Waits (without a time assertion; the bound only keeps a broken build
  // from hanging) until pred holds.
  template <typename Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 6000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  ctld_stdio_info info_;
  KBThread *thread_ = nullptr;
  uint32_t saved_structured_ = 0;
};

TEST_F(StdioNormTest, EachLineBecomesOneMessageOnTheStreamItCameFrom) {
  FakeService a, b;
  start({{"pemoservice", a.out[0], a.err[0]}, {"pemodb", b.out[0], b.err[0]}});
  a.say("hello\n");
  a.complain("oops\n");
  b.say("first\nsecond\n");  // two lines in one write
  ASSERT_TRUE(eventually([] { return lines().size() >= 4; }));

  const auto all = lines();
  for (const auto &m : all) {
    // Code 50000, as the record layer composes it.
    EXPECT_EQ(error_code_compose(5, 0, 0), m.code);
    ASSERT_EQ(2u, m.descs.size());
    EXPECT_EQ(static_cast<uint32_t>(ARG_TEXT), m.descs[0]);
    EXPECT_EQ(static_cast<uint32_t>(ARG_TEXT), m.descs[1]);
  }
  EXPECT_EQ(std::vector<std::string>{"hello\n"}, texts_of("pemoservice", MSG_STDOUT));
  EXPECT_EQ(std::vector<std::string>{"oops\n"}, texts_of("pemoservice", MSG_STDERR));
  EXPECT_EQ((std::vector<std::string>{"first\n", "second\n"}), texts_of("pemodb", MSG_STDOUT));
  EXPECT_TRUE(texts_of("pemodb", MSG_STDERR).empty());
  EXPECT_TRUE(errors().empty());
}

TEST_F(StdioNormTest, UnendedTextIsFlushedAndLongLinesComeInPiecesOf1023) {
  struct Case {
    std::string input;
    std::vector<size_t> pieces;
  };
  const std::string big(3000, 'x');
  const std::vector<Case> cases = {
      {"abc", {3}},
      {big, {1023, 1023, 954}},
      {std::string(1500, 'y') + "\n", {1023, 478}},
      {std::string(1023, 'z') + "\n", {1023, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input.size());
    FakeService s;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_msgs.clear();
    }
    start({{"svc", s.out[0], s.err[0]}});
    s.say(c.input);
    ASSERT_TRUE(eventually([&] { return lines().size() >= c.pieces.size(); }));
    // A partial line that is finished later comes as a line of its own.
    s.say("end\n");
    ASSERT_TRUE(eventually([&] { return lines().size() >= c.pieces.size() + 1; }));
    const auto got = texts_of("svc", MSG_STDOUT);
    ASSERT_EQ(c.pieces.size() + 1, got.size());
    std::string joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(c.pieces[i], got[i].size()) << "piece " << i;
      joined += got[i];
    }
    EXPECT_EQ(c.input, joined);
    EXPECT_EQ("end\n", got.back());
    ctld_stop_stdio(thread_, &info_);
    thread_ = nullptr;
  }
}

TEST_F(StdioNormTest, BusyWritersOnSeveralPipesKeepTheirOrderAndNeverBlock) {
  FakeService a, b;
  start({{"a", a.out[0], a.err[0]}, {"b", b.out[0], b.err[0]}});
  constexpr int kLines = 3000;  // far more than a pipe holds
  auto writer = [](const FakeService *s, int fd_index) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + " " + std::string(60, '.') + "\n";
      s->put(fd_index == 1 ? s->out[1] : s->err[1], line);
    }
  };
  std::thread w1(writer, &a, 1), w2(writer, &a, 2), w3(writer, &b, 1);
  w1.join();
  w2.join();
  w3.join();
  ASSERT_TRUE(eventually([] { return lines().size() >= 3 * kLines; }));
  for (const auto &[name, flag] :
       std::vector<std::pair<std::string, int>>{{"a", MSG_STDOUT}, {"a", MSG_STDERR}, {"b", MSG_STDOUT}}) {
    const auto got = texts_of(name, flag);
    ASSERT_EQ(static_cast<size_t>(kLines), got.size()) << name << flag;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ("line " + std::to_string(i) + " " + std::string(60, '.') + "\n", got[i]);
  }
}

TEST_F(StdioNormTest, AFailedPipeIsReportedOnceWhileTheOthersKeepDraining) {
  FakeService a, b;
  start({{"a", a.out[0], a.err[0]}, {"b", b.out[0], b.err[0]}});
  // b's stdout ends (hang-up) after a partial line.
  b.say("last words");
  close(b.out[1]);
  b.out[1] = -1;
  ASSERT_TRUE(eventually([] { return !errors().empty(); }));
  const auto errs = errors();
  ASSERT_EQ(1u, errs.size());
  EXPECT_EQ(error_code_compose(1, 2, 0), errs[0].code);
  EXPECT_EQ(MSG_STDERR, errs[0].flags);
  EXPECT_EQ("Unable to normalize logs in daemon.raw: %s", errs[0].form);
  EXPECT_EQ(std::vector<std::string>{"last words"}, texts_of("b", MSG_STDOUT));

  // Everything else still flows, the failed pipe's neighbour included.
  a.say("still here\n");
  a.complain("and here\n");
  b.complain("b's stderr too\n");
  ASSERT_TRUE(eventually([] { return lines().size() >= 4; }));
  EXPECT_EQ(std::vector<std::string>{"still here\n"}, texts_of("a", MSG_STDOUT));
  EXPECT_EQ(std::vector<std::string>{"and here\n"}, texts_of("a", MSG_STDERR));
  EXPECT_EQ(std::vector<std::string>{"b's stderr too\n"}, texts_of("b", MSG_STDERR));
  EXPECT_EQ(1u, errors().size());
}

// When every write end is gone, what is still buffered comes out line by
// line before the end of file is reported, the unended rest as one piece.
TEST_F(StdioNormTest, EndOfFileLogsEveryBufferedLineOnItsOwn) {
  std::string many;
  std::vector<std::string> many_lines;
  for (int i = 0; i < 200; ++i) {
    many_lines.push_back("line " + std::to_string(i) + " " + std::string(40, '-') + "\n");
    many += many_lines.back();
  }
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  std::vector<std::string> with_rest = many_lines;
  with_rest.push_back("the rest");
  const std::vector<Case> cases = {
      {"a\nb\nc\npartial", {"a\n", "b\n", "c\n", "partial"}},
      {many, many_lines},
      {many + "the rest", with_rest},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input.size());
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_msgs.clear();
    }
    FakeService s;
    s.say(c.input);  // all in the pipe before the thread looks
    close(s.out[1]);
    s.out[1] = -1;
    start({{"svc", s.out[0], s.err[0]}});
    ASSERT_TRUE(eventually([] { return !errors().empty(); }));
    EXPECT_EQ(c.lines, texts_of("svc", MSG_STDOUT));
    ctld_stop_stdio(thread_, &info_);
    thread_ = nullptr;
    // The end of file comes after the lines, once.
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(133686, g_msgs.back().msgid);
    size_t reports = 0;
    for (const auto &m : g_msgs) reports += m.msgid == 133686;
    EXPECT_EQ(1u, reports);
  }
}

// A stop while the pipes still hold lines (their write ends open, as the
// daemon keeps them): the thread empties every pipe before it ends.
TEST_F(StdioNormTest, StopDrainsEveryPipeFirst) {
  FakeService a, b;
  std::vector<std::string> out, err;
  for (int i = 0; i < 300; ++i) {
    out.push_back("out " + std::to_string(i) + "\n");
    err.push_back("err " + std::to_string(i) + " " + std::string(100, '.') + "\n");
    a.say(out.back());
    b.complain(err.back());
  }
  a.say("unended");
  ctld_stdio_entry entries[] = {{"a", a.out[0], a.err[0]}, {"b", b.out[0], b.err[0]}};
  for (auto &e : entries) {
    fcntl(e.stdout_fd, F_SETFL, O_NONBLOCK);
    fcntl(e.stderr_fd, F_SETFL, O_NONBLOCK);
  }
  ctld_stdio_info info;
  info.entries = entries;
  info.count = 2;
  info.stop.store(1);  // the stop comes before the thread has read anything
  EXPECT_EQ(0, stdio_norm_thread(&info));
  out.push_back("unended");
  EXPECT_EQ(out, texts_of("a", MSG_STDOUT));
  EXPECT_EQ(err, texts_of("b", MSG_STDERR));
  EXPECT_TRUE(errors().empty());
}

TEST(StdioNormThreadTest, ReturnsOneAfterAnErrorAndZeroOtherwise) {
  for (bool hang_up : {false, true}) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
    ctld_stdio_entry entry{"svc", p[0], -1};
    ctld_stdio_info info;
    info.entries = &entry;
    info.count = 1;
    int64_t result = -1;
    std::thread t([&] { result = stdio_norm_thread(&info); });
    if (hang_up) {
      close(p[1]);
      p[1] = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    info.stop.store(1);
    t.join();
    EXPECT_EQ(hang_up ? 1 : 0, result);
    close(p[0]);
    if (p[1] >= 0) close(p[1]);
  }
}

TEST_F(StdioNormTest, StopEndsAQuietThreadAndFreesTheEntries) {
  FakeService a;
  start({{"a", a.out[0], a.err[0]}});
  ctld_stop_stdio(thread_, &info_);
  thread_ = nullptr;
  EXPECT_EQ(nullptr, info_.entries);
  EXPECT_EQ(0u, info_.count);
  // The pipes belong to the caller and stay open.
  EXPECT_NE(-1, fcntl(a.out[0], F_GETFD));
}

TEST(CtldReadLineTest, TakesLinesFromTheBufferAndReportsAnEmptyPipe) {
  int p[2];
  ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
  ctld_stream s{p[0], {}, 0};
  char buf[CTLD_LINE_SIZE];
  errno = 0;
  EXPECT_EQ(-1, ctld_read_line(&s, buf, sizeof buf));
  EXPECT_EQ(EAGAIN, errno);

  ASSERT_EQ(9, write(p[1], "one\ntwo\nt", 9));
  ASSERT_EQ(0, ctld_read_line(&s, buf, sizeof buf));
  EXPECT_STREQ("one\n", buf);
  ASSERT_EQ(0, ctld_read_line(&s, buf, sizeof buf));
  EXPECT_STREQ("two\n", buf);
  // A small buffer cuts a line at size - 1 bytes.
  ASSERT_EQ(3, write(p[1], "ail\n", 3));
  ASSERT_EQ(0, ctld_read_line(&s, buf, 3));
  EXPECT_STREQ("ta", buf);
  ASSERT_EQ(0, ctld_read_line(&s, buf, sizeof buf));
  EXPECT_STREQ("il", buf);  // no newline came within the attempts

  close(p[1]);
  errno = 0;
  EXPECT_EQ(-1, ctld_read_line(&s, buf, sizeof buf));
  EXPECT_EQ(-1, errno);  // end of file
  close(p[0]);
}

}  // namespace

namespace {

// Each raw line with its time (field 2) and thread (field 6) blanked: two
// runs on two threads, seconds apart, compare equal.
std::vector<std::string> comparable_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::vector<size_t> blanks;
    for (size_t i = 0; i < line.size() && blanks.size() < 6; ++i)
      if (line[i] == ' ') blanks.push_back(i);
    if (blanks.size() == 6) {
      line = line.substr(0, blanks[0] + 1) + "T" + line.substr(blanks[1], blanks[4] + 1 - blanks[1]) + "TH" +
             line.substr(blanks[5]);
    }
    out.push_back(line);
  }
  return out;
}

// A captured child's console as the daemon's writer sees it: raw lines,
// structured, without code-set conversion.
void raw_console() {
  msg_init();
  msg_set_output_hook(nullptr);
  msg_set_structured_console(1);
  kb_stream_noconv(stdout);
  kb_stream_noconv(stderr);
}

}  // namespace

// Through the real writer (structured console, no hook) the thread writes
// the lines of a chunk as one batch; the batch must hold, byte for byte, the
// raw lines that msg_print writes one by one (a text hook makes every line
// take that path), on standard output and standard error.
TEST(StdioNormWriterTest, BatchedLinesMatchLinesWrittenOneByOne) {
  std::string input = "hello\n\nwith\ttab and  blanks \n" + std::string(3000, 'x') + "\n";
  for (int i = 0; i < 300; ++i) input += "line " + std::to_string(i) + "\n";
  input += std::string("a NUL\0ends the text\n", 21) + std::string(70000, 'y') + "\n";
  input += "caf\xc3\xa9 and a tail";  // logged at the stop, after its wait
  const testsupport::RunResult r = testsupport::capture_child([&] {
    raw_console();
    for (bool one_by_one : {false, true}) {
      const msg_text_hook_fn quiet_hook = [](const char *) {};
      msg_set_text_hook(one_by_one ? quiet_hook : nullptr);
      FakeService s;
      ctld_stdio_info info;
      KBThread *thread = nullptr;
      const ctld_stdio_entry e{"svc", s.out[0], s.err[0]};
      if (ctld_start_stdio_entries(&thread, &info, &e, 1) != 0) return 1;
      s.say(input);  // more than a pipe holds: the thread reads as it comes
      s.complain("on stderr\n" + input);
      ctld_stop_stdio(thread, &info);
      fflush(nullptr);
      (void)!write(1, "--\n", 3);
      (void)!write(2, "--\n", 3);
    }
    return 0;
  });
  ASSERT_EQ(0, r.status);
  for (const std::string *text : {&r.out, &r.err}) {
    const size_t mid = text->find("--\n");
    ASSERT_NE(std::string::npos, mid);
    const auto batched = comparable_lines(text->substr(0, mid));
    const auto single = comparable_lines(text->substr(mid + 3, text->size() - mid - 6));
    EXPECT_GT(batched.size(), 300u);
    EXPECT_EQ(single, batched);
  }
}

// Two services flooding standard output at once: their slices gather into
// large writes of lines from both. Each service's raw lines must come out
// whole and in order, byte for byte as msg_print writes them one by one; one
// service's name is too long for the pre-built constant part, so its lines
// take the per-line builder inside the same writes.
TEST(StdioNormWriterTest, FloodsOfTwoServicesOnOneStreamKeepEachLineWholeAndInOrder) {
  constexpr int kLines = 4000;  // several pipes' worth each
  const std::string long_name(600, 'n');
  const testsupport::RunResult r = testsupport::capture_child([&] {
    raw_console();
    for (bool one_by_one : {false, true}) {
      const msg_text_hook_fn quiet_hook = [](const char *) {};
      msg_set_text_hook(one_by_one ? quiet_hook : nullptr);
      FakeService a, b;
      ctld_stdio_info info;
      KBThread *thread = nullptr;
      const ctld_stdio_entry entries[2] = {{"alpha", a.out[0], a.err[0]}, {long_name.c_str(), b.out[0], b.err[0]}};
      if (ctld_start_stdio_entries(&thread, &info, entries, 2) != 0) return 1;
      auto flood = [](const FakeService *s, const char *tag) {
        std::string text;
        for (int i = 0; i < kLines; ++i)
          text += std::string(tag) + " line " + std::to_string(i) + std::string(60, '.') + "\n";
        s->say(text);
      };
      std::thread wa(flood, &a, "first"), wb(flood, &b, "second");
      b.complain("a quiet line\n");
      wa.join();
      wb.join();
      ctld_stop_stdio(thread, &info);
      fflush(nullptr);
      (void)!write(1, "--\n", 3);
    }
    return 0;
  });
  ASSERT_EQ(0, r.status);
  const size_t mid = r.out.find("--\n");
  ASSERT_NE(std::string::npos, mid);
  const auto batched = comparable_lines(r.out.substr(0, mid));
  const auto single = comparable_lines(r.out.substr(mid + 3, r.out.size() - mid - 6));
  // Every line belongs to one of the two services; a torn line would not.
  auto by_service = [&](const std::vector<std::string> &all) {
    std::vector<std::string> first, second, other;
    for (const std::string &line : all) {
      if (line.find(" 5 alpha 0 ") != std::string::npos && line.find(" first line ") != std::string::npos)
        first.push_back(line);
      else if (line.find(" " + long_name + " 0 ") != std::string::npos &&
               line.find(" second line ") != std::string::npos)
        second.push_back(line);
      else
        other.push_back(line);
    }
    return std::vector<std::vector<std::string>>{first, second, other};
  };
  const auto got = by_service(batched), want = by_service(single);
  ASSERT_EQ(static_cast<size_t>(kLines), want[0].size());
  ASSERT_EQ(static_cast<size_t>(kLines), want[1].size());
  EXPECT_TRUE(want[2].empty());
  EXPECT_EQ(want[0], got[0]);
  EXPECT_EQ(want[1], got[1]);
  EXPECT_TRUE(got[2].empty()) << got[2].front();
}

// A service that dumps a little more than a slice and goes quiet, while
// another service's backlog on the other console stream lasts several
// passes: the quiet one's lines must go out in the pass that logged them,
// not wait for the other stream's flood to end. Both streams go to one file,
// so the order of the writes shows when each went out.
TEST(StdioNormWriterTest, AStreamWithoutBacklogIsWrittenWhileTheOtherStreamFloods) {
  testsupport::TempDir dir;
  const std::string path = dir / "both.log";
  const testsupport::RunResult r = testsupport::capture_child([&] {
    msg_init();
    msg_set_output_hook(nullptr);
    msg_set_structured_console(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) return 1;
    close(fd);
    kb_stream_noconv(stdout);
    kb_stream_noconv(stderr);
    FakeService quiet, flood;
    // 17 lines of 1000 bytes: more than a slice, taken whole in one pass.
    std::string dump;
    for (int i = 0; i < 17; ++i) {
      std::string line = "dump " + std::to_string(i) + " ";
      dump += line + std::string(999 - line.size(), 'd') + "\n";
    }
    quiet.complain(dump);
    // 40 KB of 100-byte lines: a backlog for three passes.
    std::string lines;
    for (int i = 0; i < 400; ++i) {
      std::string line = "flood " + std::to_string(i) + " ";
      lines += line + std::string(99 - line.size(), 'f') + "\n";
    }
    flood.say(lines);
    ctld_stdio_info info;
    KBThread *thread = nullptr;
    const ctld_stdio_entry entries[2] = {{"quiet", quiet.out[0], quiet.err[0]}, {"flood", flood.out[0], flood.err[0]}};
    if (ctld_start_stdio_entries(&thread, &info, entries, 2) != 0) return 1;
    for (int i = 0; i < 6000 && testsupport::read_file(path).find("flood 399 ") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctld_stop_stdio(thread, &info);
    return 0;
  });
  ASSERT_EQ(0, r.status);
  const std::string text = testsupport::read_file(path);
  const size_t last_dump = text.find(" dump 16 ");
  const size_t late_flood = text.find(" flood 200 ");  // logged two passes later
  ASSERT_NE(std::string::npos, last_dump);
  ASSERT_NE(std::string::npos, late_flood);
  EXPECT_LT(last_dump, late_flood);
}
