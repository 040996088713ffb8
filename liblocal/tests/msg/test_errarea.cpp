// Error codes, the error-area table, error records' copies and the error chain.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "errarea.h"
#include "kbprint.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "structext.h"
#include "debugfile.h"
#include "testsupport.h"

namespace {

// Sets Debug for the scope of one test and puts it back afterwards.
class DebugLevel {
 public:
  explicit DebugLevel(int level) : old_(Debug.load()) { Debug.store(level); }
  ~DebugLevel() { Debug.store(old_); }

 private:
  int old_;
};

// Runs fn in a forked child and returns what it wrote on standard error.
// The child's exit status must be 0.
template <typename Fn>
std::string child_stderr(Fn fn) {
  // A callback reports failure through a nonzero return value, which the status check turns into a
  // test failure in the parent.
  const testsupport::RunResult r = testsupport::capture_child(fn);
  EXPECT_EQ(r.status, 0);
  return r.err;
}

std::string arg_value(const msgrec *rec, int i) { return rec->message.args[i]->value; }

// Clears the calling thread's chain and collecting flag.
void chain_reset() {
  liblocal_tsd *tsd = liblocal_tsd_get();
  free(tsd->err_chain);
  tsd->err_chain = nullptr;
  tsd->err_chain_collecting = 0;
}

}  // namespace

TEST(ErrAreaTest, CodeComposition) {
  // A code is area * 10000 + severity * 1000 + number, and severity 0 asks for the area's default.
  // Area 1 with number 22 gets severity 5, so 10000 + 5000 + 22 = 15022. Where no default exists
  // the digits are simply added, so area 2 with number -1 gives 19999. Division in C++ truncates
  // toward zero, so -12345 splits into -1, -2 and -345, which add up to -12345 again.
  struct Case {
    int area, sev, number, code;
  };
  const Case cases[] = {
      // SYSTEM: the errno rule fills in severity 0.
      {1, 0, 22, 15022},
      {1, 0, 0, 11000},
      {1, 0, EINTR, 13004},
      {1, 0, ENETDOWN, 13100},
      {1, 0, ENETRESET, 13102},
      {1, 0, ECONNRESET, 13104},
      {1, 0, ETIMEDOUT, 13110},
      {1, 0, EBUSY, 15016},
      {1, 0, 999, 15999},
      {1, 2, EBUSY, 12016},  // the caller's severity wins
      {1, 3, 0, 13000},
      // Tables of the other areas.
      {2, 0, 0, 21000},
      {2, 0, 5, 23005},
      {2, 0, 29, 24029},
      {16, 0, 5, 163005},  // SSNCHNL shares the RPC severities
      {3, 0, 0, 31000},
      {3, 0, 1, 35001},
      {3, 0, 33, 32033},
      {9, 0, 3, 94003},
      {12, 0, 11, 123011},
      {12, 0, 12, 123012},
      {12, 0, 13, 125013},
      {13, 0, 0, 131000},
      {13, 0, 1, 131001},
      {24, 0, 9, 243009},
      {25, 0, 5, 253005},
      {5, 0, 0, 51000},
      {5, 0, 1, 55001},
      {27, 0, 1, 275001},
      // Out of range: no default, digits kept.
      {2, 0, 45, 20045},
      {2, 0, 30, 20030},
      {2, 0, -1, 19999},
      {5, 0, 2, 50002},
      {7, 0, 3, 70003},
      {7, 4, 3, 74003},
      {0, 0, 0, 0},
      {36, 0, 1, 360001},
      {37, 0, 1, 370001},
      {1000, 0, 5, 10000005},
      // A negative code passes through unchanged once taken apart.
      {-10001 / 10000, (-10001 / 1000) % 10, -10001 % 1000, -10001},
      {-12345 / 10000, (-12345 / 1000) % 10, -12345 % 1000, -12345},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(error_code_compose(c.area, c.sev, c.number), c.code)
        << "area " << c.area << " sev " << c.sev << " number " << c.number;
  }

  // Taking the code apart by division works while the number stays below 1000; a larger one would
  // carry into the severity digit.
  const int code = error_code_compose(1, 0, EINVAL);
  EXPECT_EQ(code / 10000, 1);
  EXPECT_EQ((code / 1000) % 10, 5);
  EXPECT_EQ(code % 1000, 22);
  EXPECT_STREQ(error_area_name(code / 10000), "SYSTEM");
  EXPECT_STREQ(msg_severity_name((code / 1000) % 10), "critical");
}

TEST(ErrAreaTest, AreaAndSeverityNames) {
  // Names do not identify an area uniquely: 1 and 18 are both SYSTEM, and QDX is the name of area
  // 5 as well as the fallback.
  const std::pair<int, const char *> areas[] = {
      {1, "SYSTEM"},
      {2, "RPC"},
      {3, "RAP"},
      {5, "QDX"},
      {8, "MDB"},
      {9, "JOBS"},
      {12, "GSS"},
      {13, "SSL"},
      {14, "OpenSSL"},
      {15, "TRUVA"},
      {16, "SSNCHNL"},
      {18, "SYSTEM"},
      {19, "SYSTEM_VSS"},
      {24, "KELVO"},
      {25, "MSGBUS"},
      {27, "SQLITE"},
      // Unset rows and values outside the table.
      {0, "QDX"},
      {4, "QDX"},
      {7, "QDX"},
      {35, "QDX"},
      {36, "QDX"},
      {37, "QDX"},
      {-1, "QDX"},
      {1000000, "QDX"},
  };
  for (const auto &[area, name] : areas) EXPECT_STREQ(error_area_name(area), name) << area;

  // Severities outside 0 to 5 fall back to "info", the same name as severity 0.
  const std::pair<int, const char *> sevs[] = {
      {0, "info"},     {1, "notice"}, {2, "warning"}, {3, "error"}, {4, "severe"},
      {5, "critical"}, {6, "info"},   {9, "info"},    {-1, "info"},
  };
  for (const auto &[sev, name] : sevs) EXPECT_STREQ(msg_severity_name(sev), name) << sev;
}

TEST(ErrAreaTest, LookupTexts) {
  // A table text carries its catalogue id as a prefix, and catid holds the same number: "345:Timed
  // out" goes with 345. The prefix counts even with nothing after the colon, as in "307:". Texts
  // without a prefix, and the fallback, have catid 0.
  struct Case {
    int area, number;
    const char *text;
    int catid;
  };
  const Case cases[] = {
      {2, 0, "340:Success", 340},
      {2, 5, "345:Timed out", 345},
      {2, 29, "80309:Can't store request", 80309},
      {16, 27, "80307:Received disconnect from remote host", 80307},
      {3, 0, "307:", 307},
      {3, 16, "200956:Unknown parent", 200956},
      {3, 33, "84560:Application ID is not recognized", 84560},
      {9, 4, "81353:System error", 81353},
      {12, 7, "77506:No credentials were supplied, or the credentials were unavailable or inaccessible", 77506},
      {13, 0, "79335:The operation completed successfully", 79335},
      {13, 1, "79335:The operation completed successfully", 79335},
      {13, 8, "79342:An I/O error occured", 79342},
      {24, 6, "142696:The security token had an invalid stauts", 142696},
      {25, 2, "8120:Out of memory", 8120},
      {5, 0, "Success", 0},
      {14, 1, "Unknown error", 0},
      // Outside the rows: the plain fallback.
      {5, 2, "Unknown error", 0},
      {2, 30, "Unknown error", 0},
      {2, -1, "Unknown error", 0},
      {7, 0, "Unknown error", 0},
      {0, 0, "Unknown error", 0},
      {37, 1, "Unknown error", 0},
      {-3, 1, "Unknown error", 0},
  };
  for (const Case &c : cases) {
    const liblocal_area_lookup *res = error_area_lookup(c.area, c.number, nullptr);
    EXPECT_STREQ(res->text, c.text) << c.area << "/" << c.number;
    EXPECT_EQ(res->catid, c.catid) << c.area << "/" << c.number;
  }

  // SYSTEM numbers are errnos; their text comes from the errno.
  EXPECT_STREQ(error_area_lookup(1, EACCES, nullptr)->text, strerror(EACCES));
  EXPECT_EQ(error_area_lookup(1, EACCES, nullptr)->catid, 0);

  // The caller's text replaces the table's; the catalogue id stays.
  const liblocal_area_lookup *res = error_area_lookup(2, 5, "mine");
  EXPECT_STREQ(res->text, "mine");
  EXPECT_EQ(res->catid, 345);
}

TEST(ErrAreaTest, AreaTextFunctions) {
  EXPECT_STREQ(rpc_error_text(5), "345:Timed out");
  EXPECT_STREQ(rap_error_text(0), "307:");
  EXPECT_STREQ(jobs_error_text(2), "369:Unable to find job record");
  EXPECT_STREQ(gss_error_text(18), "77517:The provided name was not a mechanism name");
  EXPECT_STREQ(ssl_error_text(2), "79336:The SSL connection has been closed.");
  EXPECT_STREQ(kelvo_error_text(1), "33720:Unknown error.");
  EXPECT_STREQ(msgbus_error_text(5), "144520:Database query error");

  // These functions put the number into their fallback text, unlike error_area_lookup, which
  // answers with a plain "Unknown error".
  EXPECT_STREQ(rpc_error_text(30), "Unknown error code: 30");
  EXPECT_STREQ(rap_error_text(34), "Unknown error code: 34");
  EXPECT_STREQ(msgbus_error_text(6), "Unknown error code: 6");
  // The number is taken as an int, as the message prints it.
  EXPECT_STREQ(ssl_error_text(4294967295u), "Unknown error code: -1");
}

TEST(ErrAreaTest, AreaErrorRecords) {
  // The code passed in may be a bare number or a composed code. Its area digits are dropped and a
  // nonzero severity digit is kept: for area 2, 70005 becomes 23005 with the default severity,
  // while 1005 becomes 21005. Texts with a catalogue id are marked ARG_CATTEXT, the others
  // ARG_ERRTEXT.
  struct Case {
    int area, code, want_code;
    const char *want_text;
    int desc;
  };
  // strerror may reuse its buffer on a later call, so this text is kept in a string of its own.
  const std::string einval = strerror(EINVAL);
  const Case cases[] = {
      {1, EINVAL, 15022, einval.c_str(), ARG_ERRTEXT},
      {1, EINTR, 13004, strerror(EINTR), ARG_ERRTEXT},
      {1, 0, 11000, nullptr, ARG_ERRTEXT},
      {1, 2000 + EBUSY, 12016, nullptr, ARG_ERRTEXT},
      {1, EBUSY, 15016, nullptr, ARG_ERRTEXT},
      {2, 5, 23005, "Timed out", ARG_CATTEXT},
      {2, 70005, 23005, "Timed out", ARG_CATTEXT},  // the area digits are ignored
      {2, 1005, 21005, "Timed out", ARG_CATTEXT},
      {13, 0, 131000, "The operation completed successfully", ARG_CATTEXT},
      {13, 1, 131001, "The operation completed successfully", ARG_CATTEXT},
      {5, 1, 55001, "Unknown error", ARG_ERRTEXT},
      {7, 3, 70003, "Unknown error", ARG_ERRTEXT},
      {2, 45, 20045, "Unknown error", ARG_ERRTEXT},
  };
  for (const Case &c : cases) {
    const msgrec *rec = msg_area_error(c.area, c.code);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->code, c.want_code) << c.area << "/" << c.code;
    EXPECT_EQ(rec->message.msgid, 0);
    // The text travels as an argument of a plain "%s", so a percent sign inside it is never read
    // as a conversion.
    EXPECT_STREQ(rec->message.form, "%s");
    ASSERT_EQ(rec->message.argc, 1);
    EXPECT_EQ(static_cast<int>(rec->message.args[0]->argdesc), c.desc);
    // A null want_text means that the row checks only the code and the argument type.
    if (c.want_text != nullptr) {
      EXPECT_STREQ(rec->text, c.want_text);
    }
  }
  // The argument keeps the catalogue prefix that the record's finished text leaves out.
  EXPECT_EQ(arg_value(msg_area_error(2, 5), 0), "345:Timed out");
  EXPECT_EQ(arg_value(msg_area_error(1, EINVAL), 0), einval);

  // The caller's text makes the argument ARG_ERRTEXT, although RPC number 5 has a catalogue id.
  // From 73005 the area digit 7 is dropped and severity 3 stays.
  const msgrec *rec = msg_area_error_text(2, 73005, "custom text");
  EXPECT_EQ(rec->code, 23005);
  EXPECT_STREQ(rec->text, "custom text");
  EXPECT_EQ(static_cast<int>(rec->message.args[0]->argdesc), ARG_ERRTEXT);
  EXPECT_EQ(msg_area_error_text(7, 4003, "x")->code, 74003);
  EXPECT_EQ(msg_area_error_text(1, 22, "x")->code, 15022);
}

TEST(ErrAreaTest, ErrorPairs) {
  error_pair src{15022, strdup("bad argument")};
  error_pair dst{99, nullptr};
  error_pair_copy(&src, &dst);
  EXPECT_EQ(dst.code, 15022);
  ASSERT_NE(dst.text, nullptr);
  EXPECT_NE(dst.text, src.text);
  EXPECT_STREQ(dst.text, "bad argument");

  // error_pair_copy overwrites the destination's pointer without freeing it, so the caller has to
  // free the old text first.
  free(dst.text);
  error_pair_copy(nullptr, &dst);
  EXPECT_EQ(dst.code, 0);
  EXPECT_EQ(dst.text, nullptr);
  error_pair_copy(&src, nullptr);

  const msgrec *rec = error_pair_to_msgrec(&src);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, 15022);
  EXPECT_STREQ(rec->text, "bad argument");
  // The conversion takes the text away from the pair, so the caller has nothing left to free.
  EXPECT_EQ(src.text, nullptr);

  error_pair plain{2005, nullptr};  // area 0: no default severity
  plain.text = strdup("t");
  EXPECT_EQ(error_pair_to_msgrec(&plain)->code, 2005);
  EXPECT_EQ(error_pair_to_msgrec(nullptr), nullptr);
}

TEST(ErrAreaTest, CopyIsDeep) {
  msgrec *src = msg_report(77, msg_code(AREA_RPC, SEV_ERROR, 5), "%s at %s", ARG_TEXT, "failure", ARG_HOST, "hosta");
  ASSERT_NE(src, nullptr);
  // Saved now because releasing the source record clears its text before the comparison.
  const std::string text = src->text;

  msgrec copy;
  // The garbage fill shows that the copy sets each checked field itself and does not try to free
  // the destination's old pointers.
  memset(&copy, 0xab, sizeof copy);
  msgrec_copy(src, &copy);
  EXPECT_EQ(copy.code, src->code);
  EXPECT_EQ(copy.time, src->time);
  EXPECT_EQ(copy.thread, src->thread);
  EXPECT_EQ(copy.pid, src->pid);
  EXPECT_EQ(copy.subid, src->subid);
  EXPECT_STREQ(copy.host, src->host);
  EXPECT_NE(copy.text, src->text);
  EXPECT_NE(copy.program, src->program);
  EXPECT_NE(copy.message.form, src->message.form);
  ASSERT_EQ(copy.message.argc, 2);
  EXPECT_NE(copy.message.args, src->message.args);

  // The copy outlives the source's strings.
  msgrec_release(src);
  EXPECT_EQ(copy.text, text);
  EXPECT_EQ(copy.message.msgid, 77);
  EXPECT_STREQ(copy.message.form, "%s at %s");
  EXPECT_STREQ(copy.message.args[1]->value, "hosta");
  // Releasing frees the strings a record holds but not the record itself, so it also works for one
  // on the stack.
  msgrec_release(&copy);

  msgrec zero;
  memset(&zero, 0xab, sizeof zero);
  // A null source clears the destination, so the garbage pointers are gone afterwards.
  msgrec_copy(nullptr, &zero);
  EXPECT_EQ(zero.code, 0);
  EXPECT_EQ(zero.text, nullptr);
  EXPECT_EQ(zero.program, nullptr);
  EXPECT_EQ(zero.message.form, nullptr);
  msgrec_copy(src, nullptr);
  msgrec_release(nullptr);
}

TEST(ErrAreaTest, CloneAndTake) {
  msgrec *src = msg_area_error(2, 5);
  msgrec *clone = msgrec_clone(src);
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone, src);
  EXPECT_EQ(clone->code, 23005);
  EXPECT_STREQ(clone->text, "Timed out");
  EXPECT_NE(clone->text, src->text);

  // Taking gives a new record and releases the old one's strings. The source pointer can still be
  // read because its slot belongs to the ring.
  msgrec *taken = msgrec_take(src);
  ASSERT_NE(taken, nullptr);
  EXPECT_NE(taken, src);
  EXPECT_STREQ(taken->text, "Timed out");
  EXPECT_EQ(src->text, nullptr);  // released
  EXPECT_EQ(src->program, nullptr);
  EXPECT_EQ(src->message.form, nullptr);
  EXPECT_EQ(msgrec_take(nullptr), nullptr);

  // A record whose ring slot comes round next is still cloned intact.
  msgrec *old = msg_area_error(13, 2);
  // After this many allocations the next slot handed out is the one that holds old. The clone
  // therefore has the same slot as source and destination, and must not clear it before the
  // contents are copied.
  for (int i = 0; i < LIBLOCAL_MSGREC_RING_SIZE - 1; i++) msgrec_alloc();
  msgrec *again = msgrec_clone(old);
  EXPECT_EQ(again->code, 135002);
  EXPECT_STREQ(again->text, "The SSL connection has been closed.");
  EXPECT_STREQ(again->message.args[0]->value, "79336:The SSL connection has been closed.");

  old = msg_area_error(13, 3);
  for (int i = 0; i < LIBLOCAL_MSGREC_RING_SIZE - 1; i++) msgrec_alloc();
  // Taking also releases its source, so with a shared slot it must not wipe the result it has just
  // made.
  again = msgrec_take(old);
  EXPECT_EQ(again->code, 133003);
  EXPECT_STREQ(again->text, "The SSL read operation did not complete");
}

TEST(ErrAreaTest, SavedErrorRecord) {
  testsupport::TempDir dir;
  const std::string dbg = dir / "debug";
  testsupport::DebugFileCapture debug(dbg, 1, true);

  msgrec *first = msg_area_error_text(2, 5, "first saved");
  msgrec *saved = err_save(first);
  ASSERT_NE(saved, nullptr);
  // The thread has one saved record at a fixed address, so each later err_save changes what this
  // pointer shows.
  EXPECT_EQ(saved, liblocal_tsd_get()->saved_error);
  EXPECT_NE(saved, first);
  EXPECT_STREQ(saved->text, "first saved");

  // The saved record lives beyond the ring.
  for (int i = 0; i < 2 * LIBLOCAL_MSGREC_RING_SIZE; i++) msg_report(0, SEV_INFO, "filler");
  EXPECT_STREQ(saved->text, "first saved");
  EXPECT_EQ(saved->code, 23005);

  // Source and destination are the same record here; releasing the destination before copying
  // would lose the text.
  EXPECT_EQ(err_save(saved), saved);  // saving itself keeps it
  EXPECT_STREQ(saved->text, "first saved");

  EXPECT_EQ(err_save(msg_area_error_text(3, 1, "second saved")), saved);
  EXPECT_STREQ(saved->text, "second saved");
  EXPECT_EQ(saved->code, 35001);

  // Saving null empties the record but leaves it in place, and it logs the overwritten text like
  // any other save.
  err_save(nullptr);
  EXPECT_EQ(saved->text, nullptr);
  EXPECT_EQ(saved->code, 0);
  // The debug file is closed before it is read back, so that its lines are complete.
  dfclose_thread_level();

  const std::string lines = testsupport::read_file(dbg);
  EXPECT_NE(lines.find("err_save: overwriting old tmperr <first saved>"), std::string::npos) << lines;
  EXPECT_NE(lines.find("err_save: overwriting old tmperr <second saved>"), std::string::npos) << lines;
}

TEST(ErrAreaTest, ErrorChain) {
  // The chain belongs to the thread and outlives a single test, so leftovers from earlier tests
  // must go first.
  chain_reset();
  // Not collecting yet: strings are ignored.
  EXPECT_EQ(err_chain_add("ignored"), nullptr);
  EXPECT_EQ(err_chain_collect(0), nullptr);  // turns collecting on
  EXPECT_EQ(err_chain_add(nullptr), nullptr);

  // Each new string goes in front and wraps the older chain in parentheses: "a", then "b->(a)",
  // then "c->(b->(a))".
  err_chain_add("a");
  err_chain_add("b");
  err_chain_add("c");
  // Argument 0 returns the chain and keeps it, so the next collect gives the same text in another
  // record. Argument 1 also clears the chain.
  msgrec *r1 = err_chain_collect(0);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->code, -10001);
  EXPECT_STREQ(r1->text, "c->(b->(a))");
  EXPECT_STREQ(r1->message.form, "%s");
  EXPECT_EQ(static_cast<int>(r1->message.args[0]->argdesc), ARG_TEXT);

  msgrec *r2 = err_chain_collect(0);
  ASSERT_NE(r2, nullptr);
  EXPECT_NE(r1, r2);
  EXPECT_STREQ(r2->text, "c->(b->(a))");

  // Conversions in a chained string are text, not format.
  err_chain_add("%s%n");
  msgrec *r3 = err_chain_collect(1);
  ASSERT_NE(r3, nullptr);
  EXPECT_STREQ(r3->text, "%s%n->(c->(b->(a)))");
  EXPECT_EQ(liblocal_tsd_get()->err_chain, nullptr);
  // An emptied chain gives null, but collecting stays on, so the next string is accepted without
  // another start.
  EXPECT_EQ(err_chain_collect(1), nullptr);

  err_chain_add("fresh");
  EXPECT_STREQ(err_chain_collect(1)->text, "fresh");
  chain_reset();
}

TEST(ErrAreaTest, ChainLimit) {
  // length(chain) + length(text) + 9 may reach 18432 but not pass it.
  struct Case {
    size_t chain_len, text_len;
    bool kept;
  };
  // With a chain of 10000 characters, the longest text that fits is 18432 - 9 - 10000 = 8423. One
  // character more is refused, and so is 18000 + 500 + 9 = 18509.
  const Case cases[] = {
      {10000, 18432 - 9 - 10000, true},
      {10000, 18432 - 9 - 10000 + 1, false},
      {18000, 500, false},
  };
  for (const Case &c : cases) {
    chain_reset();
    err_chain_collect(0);
    const std::string first(c.chain_len, 'x');
    const std::string next(c.text_len, 'y');
    err_chain_add(first.c_str());
    err_chain_add(next.c_str());
    const char *chain = liblocal_tsd_get()->err_chain;
    ASSERT_NE(chain, nullptr);
    if (c.kept) {
      EXPECT_EQ(std::string(chain), next + "->(" + first + ")");
    } else {
      // A string that does not fit is dropped whole and the older chain stays as it was; nothing
      // is cut short.
      EXPECT_EQ(std::string(chain), first);
    }
  }
  chain_reset();
}

TEST(ErrAreaTest, ChainDropIsLoggedOnce) {
  // At level 9 the dropped string is reported by a debug line; that line
  // must not re-enter the chain.
  testsupport::TempDir dir;
  const std::string dbg = dir / "debug";
  DebugLevel level(9);
  dfopen_thread_level(dbg.c_str());
  chain_reset();
  err_chain_collect(0);
  const std::string big(18000, 'x');
  err_chain_add(big.c_str());
  // 18000 + 1000 + 9 = 19009 is over the limit of 18432, so this string is dropped and reported.
  err_chain_add(std::string(1000, 'z').c_str());
  dfclose_thread_level();
  ASSERT_NE(liblocal_tsd_get()->err_chain, nullptr);
  // An exact match shows that neither the dropped string nor the debug line about it got into the
  // chain.
  EXPECT_EQ(std::string(liblocal_tsd_get()->err_chain), big);
  chain_reset();
  const std::string lines = testsupport::read_file(dbg);
  size_t count = 0;
  for (size_t at = lines.find("Dropping error string"); at != std::string::npos;
       at = lines.find("Dropping error string", at + 1)) {
    count++;
  }
  EXPECT_EQ(count, 1u) << lines.substr(0, 200);
  EXPECT_NE(lines.find("Dropping error string zzz"), std::string::npos);
}

TEST(ErrAreaTest, ChainIsPerThread) {
  chain_reset();
  err_chain_collect(0);
  err_chain_add("main");

  std::string other_first, other_text;
  // Results are copied into strings of the outer scope and checked after the join, when the
  // thread's own records are no longer used.
  std::thread t([&] {
    // A new thread starts with collecting off and no chain.
    err_chain_add("lost");
    const msgrec *none = err_chain_collect(0);
    other_first = none == nullptr ? "none" : none->text;
    err_chain_add("t1");
    err_chain_add("t2");
    other_text = err_chain_collect(1)->text;
  });
  t.join();
  EXPECT_EQ(other_first, "none");
  EXPECT_EQ(other_text, "t2->(t1)");
  EXPECT_STREQ(err_chain_collect(1)->text, "main");
  chain_reset();
}

TEST(ErrAreaTest, LookupRecordIsPerThread) {
  const liblocal_area_lookup *mine = error_area_lookup(2, 5, nullptr);
  const liblocal_area_lookup *theirs = nullptr;
  std::string their_text;
  std::thread t([&] {
    theirs = error_area_lookup(3, 13, nullptr);
    // The text is copied while the thread still runs, because its lookup record belongs to it.
    // After the join only the pointer value is compared.
    their_text = theirs->text;
  });
  t.join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine->text, "345:Timed out");
  EXPECT_EQ(their_text, "320:Permission denied");
}

TEST(ErrAreaTest, ConnectHint) {
  // Timed-out and unreachable hosts get the firewall hint, and a refused connection gets the
  // services hint. Other values, 0 included, print nothing, which leaves three lines for five
  // calls.
  const std::string out = child_stderr([] {
    msg_connect_hint(ETIMEDOUT, "alpha");
    msg_connect_hint(ECONNREFUSED, "beta");
    msg_connect_hint(EHOSTUNREACH, "gamma");
    msg_connect_hint(ECONNRESET, "delta");
    msg_connect_hint(0, "epsilon");
    return 0;
  });
  const std::string firewall = "Check whether the firewall is blocking the client ports on the host '";
  const std::string services = "Check whether the client services are running on the host '";
  EXPECT_EQ(out.find("173678:"), 0u) << out;
  EXPECT_NE(out.find(firewall + "alpha'.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("173677:"), std::string::npos) << out;
  EXPECT_NE(out.find(services + "beta'.\n"), std::string::npos) << out;
  EXPECT_NE(out.find(firewall + "gamma'.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("delta"), std::string::npos) << out;
  EXPECT_EQ(out.find("epsilon"), std::string::npos) << out;
  // Exactly three lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

TEST(ErrAreaTest, TableRebuiltAfterFree) {
  // In a child: freeing the table must not leave later readers with freed
  // texts; the next reader builds it again.
  const std::string out = child_stderr([] {
    error_area_lookup(2, 5, nullptr);
    error_areas_free();
    const liblocal_area_lookup *res = error_area_lookup(2, 5, nullptr);
    // Different return values tell which reader got a wrong answer after the table was freed.
    if (strcmp(res->text, "345:Timed out") != 0) return 1;
    if (strcmp(error_area_name(16), "SSNCHNL") != 0) return 2;
    if (error_code_compose(12, 0, 11) != 123011) return 3;
    error_areas_free();
    return 0;
  });
  EXPECT_EQ(out, "");
}

TEST(ErrAreaTest, ConcurrentFirstUse) {
  // Many threads racing to build the table in a fresh process see one
  // complete table.
  const std::string out = child_stderr([] {
    // The forked child inherits any table the parent has built, so it is dropped here to make the
    // threads below really race for the first build.
    error_areas_free();
    std::thread threads[8];
    int bad[8] = {};
    for (int i = 0; i < 8; i++) {
      // The index is captured by value because the loop changes i while threads start. Each thread
      // writes only its own element of bad, and the joins come before the reads, so no lock is
      // needed.
      threads[i] = std::thread([&bad, i] {
        if (error_code_compose(3, 0, 33) != 32033) bad[i] = 1;
        if (strcmp(error_area_lookup(25, 3, nullptr)->text, "144518:Decode error") != 0) bad[i] = 1;
      });
    }
    for (auto &t : threads) t.join();
    for (int b : bad)
      if (b) return 1;
    return 0;
  });
  EXPECT_EQ(out, "");
}
