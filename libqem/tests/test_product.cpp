// Release text, product information and the generic request over a fake
// connection whose entry 6 records what it was sent and answers as told.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qe_error.h"
#include "qe_oil.h"
#include "qe_product.h"

namespace {

// A connection whose request entry records the request and answers with the
// prepared outcome.
struct FakeConn : qe_conn_t {
  // The defaults describe a successful call that returns one reply object and leaves no error, so
  // a test sets only the fields it wants to differ.
  int rc = 1;
  int reply_objects = 1;
  bool leave_error = false;
  std::string name;
  std::string request_text;
  // Kept only for comparison: the tests check that the caller's pointer arrives unchanged.
  qe_word_t pass = nullptr;
};

// The downcast holds because kOps is only ever put into a FakeConn here when a request is made.
// Giving kOps to a plain qe_conn_t and sending a request would write past the object.
int fake_request(qe_conn_t *conn, qe_word_t pass, const char *name, qe_obj_t *request, qe_objlist_t **reply,
                 qe_obj_t **err) {
  auto *f = static_cast<FakeConn *>(conn);
  f->name = name;
  f->pass = pass;
  char buf[4096];
  // The request is kept as text, not as a pointer, so that a test can still examine it after the
  // call has returned.
  f->request_text = qe_obj_sprint(buf, sizeof buf, request) ? buf : "<unprintable>";
  // Each object carries its index as "option", which lets a test tell the first reply (0) from
  // later ones. With a count of 0 the loop leaves *reply untouched.
  for (int i = 0; i < f->reply_objects; ++i) {
    qe_obj_t *obj = nullptr;
    qe_obj_build(__FILE__, __LINE__, &obj, "option", QE_TYPE_INT, &i, nullptr, nullptr);
    qe_objlist_append(reply, obj);
  }
  // The error is independent of rc, so a return code of 1 together with an error can also be
  // produced.
  if (f->leave_error) *err = qe_error_new(nullptr, 0, QE_SEV_RETRYABLE, 45);
  return f->rc;
}

qe_word_t fake_entry2(qe_conn_t *, qe_word_t a) { return a; }
// Returns b only when n is 7, so one comparison shows that both the number and the last pointer
// reached their places.
qe_word_t fake_entry4(qe_handle_t *, int32_t n, qe_word_t, qe_word_t b) { return n == 7 ? b : nullptr; }
// A global, because the entry is handed only a handle and has no FakeConn to count in.
int entry3_calls = 0;
void fake_entry3(qe_handle_t *) { ++entry3_calls; }

// Slots are filled by position: 0, 1 and 5 stay null so the wrappers can be tested on absent
// entries, and slot 6 is the request entry.
const qe_conn_ops kOps = {nullptr, nullptr, fake_entry2, fake_entry3, fake_entry4, nullptr, fake_request};

std::string oil(qe_obj_t *obj) {
  char buf[4096];
  return qe_obj_sprint(buf, sizeof buf, obj) ? buf : "<unprintable>";
}

TEST(ProductTest, ReleaseTextIsAWhatString) {
  qe_keep_release_string();
  EXPECT_EQ(std::strncmp(qe_release_string(), "@(#)Quelt Release:  ", 20), 0);
}

TEST(ProductTest, ProductInfoIsAppendedWithItsAttributesInOrder) {
  qe_objlist_t *list = nullptr;
  ASSERT_EQ(qe_product_info_new("n", "v", "d", &list), nullptr);
  qe_obj_t *obj = nullptr;
  ASSERT_TRUE(qe_objlist_first(list, &obj));
  const std::string text = oil(obj);
  const char *names[] = {"object_type", "name", "version", "description", "host_create_ver"};
  // Each search starts where the previous name was found, so a name that appears only earlier in
  // the text fails the test.
  size_t at = 0;
  for (const char *n : names) {
    const size_t p = text.find(n, at);
    ASSERT_NE(p, std::string::npos) << n << " in " << text;
    at = p;
  }
  EXPECT_STREQ(qe_obj_get_string(obj, "host_create_ver"), "2");
  EXPECT_STREQ(qe_obj_get_string(obj, "object_type"), "product_info");
  qe_objlist_free(list);

  qe_obj_t *err = qe_product_info_new("n", "v", "d", nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(qe_error_get_severity(err), QE_SEV_FATAL);
  EXPECT_EQ(qe_error_get_reason(err), QE_REASON_INTERNAL);
  qe_obj_free(err);
}

// Each outcome of the connection: the request it sees and what comes back.
TEST(ProductTest, GetSysOptionsOutcomes) {
  struct Case {
    const char *what;
    int rc, replies;
    bool leave_error;
    int severity, reason;  // 0: success
  } cases[] = {
      {"success", 1, 2, false, 0, 0},
      {"empty reply", 1, 0, false, QE_SEV_FATAL, QE_REASON_NOMEM},
      {"failed with error", 0, 0, true, QE_SEV_RETRYABLE, 45},
      {"failed without error", 0, 0, false, QE_SEV_FATAL, QE_REASON_CONNECT},
      {"odd code without error", 3, 1, false, QE_SEV_FATAL, QE_REASON_CONNECT},
      {"success with error", 1, 1, true, QE_SEV_RETRYABLE, 45},
  };
  // Only a code of 1 with no error and at least one object counts as success: code 3 ends as a
  // connect error, and an error left behind wins even over code 1.
  for (const Case &c : cases) {
    FakeConn conn;
    conn.ops = &kOps;
    conn.rc = c.rc;
    conn.reply_objects = c.replies;
    conn.leave_error = c.leave_error;
    qe_obj_t *out = reinterpret_cast<qe_obj_t *>(&conn);  // overwritten with NULL first
    int token = 0;
    qe_obj_t *err = qe_get_sys_options(&conn, &token, &out, "a", "b", nullptr);
    EXPECT_EQ(conn.name, "generic/get_sys_options") << c.what;
    EXPECT_EQ(conn.pass, &token) << c.what;
    EXPECT_NE(conn.request_text.find("name = \"a\", \"b\""), std::string::npos) << c.what << conn.request_text;
    if (c.severity == 0) {
      EXPECT_EQ(err, nullptr) << c.what;
      ASSERT_NE(out, nullptr) << c.what;
      EXPECT_EQ(qe_obj_get_int(out, "option"), 0) << c.what;  // the first reply object
      qe_attr_t *a = nullptr;
      EXPECT_TRUE(qe_obj_find_attr(out, &a, "option")) << c.what;
    } else {
      ASSERT_NE(err, nullptr) << c.what;
      EXPECT_EQ(qe_error_get_severity(err), c.severity) << c.what;
      EXPECT_EQ(qe_error_get_reason(err), c.reason) << c.what;
    }
    // Both are freed on every pass although err is null after a success, so the free function has
    // to accept null.
    qe_obj_free(out);
    qe_obj_free(err);
  }
}

TEST(ProductTest, GetSysOptionsRequestWithoutNamesAndBadArguments) {
  FakeConn conn;
  conn.ops = &kOps;
  qe_obj_t *out = nullptr;
  qe_obj_t *err = qe_get_sys_options(&conn, nullptr, &out, nullptr);
  EXPECT_EQ(err, nullptr);
  // The entry's own name travels as a separate argument, so it cannot put the word "name" into the
  // request text.
  EXPECT_EQ(conn.request_text.find("name"), std::string::npos) << conn.request_text;
  qe_obj_free(out);

  err = qe_get_sys_options(&conn, nullptr, nullptr, "a", nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(qe_error_get_reason(err), QE_REASON_INVALID_ARG);
  EXPECT_STREQ(qe_error_first_text(err), "Invalid argument");
  qe_obj_free(err);

  // No connection at all: the request is not carried out.
  out = nullptr;
  err = qe_get_sys_options(nullptr, nullptr, &out, "a", nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(qe_error_get_reason(err), QE_REASON_CONNECT);
  EXPECT_EQ(out, nullptr);
  qe_obj_free(err);
}

TEST(ProductTest, PassThroughsCheckTheirPointers) {
  FakeConn conn;
  conn.ops = &kOps;
  // The values never matter; x and y only supply two distinct addresses to follow through the
  // calls.
  int x = 0, y = 0;
  EXPECT_EQ(qe_conn_entry2(&conn, &x), &x);
  EXPECT_EQ(qe_conn_entry0(&conn, &x, &x, &x, &x, &x), nullptr);  // no entry in the table
  EXPECT_EQ(qe_conn_entry1(nullptr, &x, 1), nullptr);
  EXPECT_EQ(qe_conn_entry5(&conn, &x, &x, &x, &x), nullptr);
  EXPECT_EQ(qe_conn_request(nullptr, nullptr, "n", nullptr, nullptr, nullptr), 0);

  qe_handle_t handle{&kOps};
  EXPECT_EQ(qe_handle_entry4(&handle, 7, &x, &y), &y);
  EXPECT_EQ(qe_handle_entry4(nullptr, 7, &x, &y), nullptr);
  qe_handle_t bare{nullptr};
  EXPECT_EQ(qe_handle_entry4(&bare, 7, &x, &y), nullptr);
  entry3_calls = 0;
  qe_handle_entry3(&handle);
  qe_handle_entry3(&bare);
  qe_handle_entry3(nullptr);
  // Of the three calls only the first has both a handle and a table, so the count stops at 1.
  EXPECT_EQ(entry3_calls, 1);
}

}  // namespace
