// JSON bindings: the rules of every binding, per-type tables, the envelope
// and its union, and the error texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "server_response.h"

namespace {

template <typename T, typename F>
int parse(F from_string, T **out, const std::string &text, std::string *err = nullptr) {
  char buf[1024] = "junk";
  int rc = from_string(out, text.c_str(), buf, sizeof buf);
  if (err) *err = buf;
  return rc;
}

}  // namespace

TEST(JsongenErrors, AddErrorCutsAndAppends) {
  char buf[100] = "stale";
  EXPECT_EQ(jsongen_add_error(nullptr, 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  jsongen_add_error("inner.", 202, buf, sizeof buf);
  jsongen_add_error("outer.", 210, buf, sizeof buf);
  EXPECT_STREQ(buf, "Input JSON string is bad. inner. outer.");
  jsongen_add_error(nullptr, 0, buf, sizeof buf);
  jsongen_add_error("m", 205, buf, sizeof buf);
  EXPECT_STREQ(buf, "Unknown vekto library error 205. m");
  struct {
    int code;
    const char *text;
  } texts[] = {{201, "Internal Error: Bad Arguments. "},
               {203, "C structure has bad values. "},
               {204, "Out of memory when trying to convert C structure to JSON. "}};
  for (const auto &t : texts) {
    jsongen_add_error(nullptr, 0, buf, sizeof buf);
    EXPECT_EQ(jsongen_add_error(nullptr, t.code, buf, sizeof buf), t.code);
    EXPECT_STREQ(buf, t.text);
  }
  // Sizes 0, 1 and small: never overrun, always terminated.
  EXPECT_EQ(jsongen_add_error("x", 202, nullptr, 0), 202);
  char one[2] = {'a', 'b'};
  jsongen_add_error(nullptr, 0, one, 1);
  jsongen_add_error("long message", 202, one, 1);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(one[1], 'b');
  char small[8];
  jsongen_add_error(nullptr, 0, small, sizeof small);
  jsongen_add_error(nullptr, 12345, small, sizeof small);
  EXPECT_STREQ(small, "Unknown");
}

TEST(JsongenErrors, SnprintfBounds) {
  char buf[4] = "xyz";
  EXPECT_EQ(jsongen_snprintf(buf, 0, "%s", "hello"), 5);
  EXPECT_STREQ(buf, "xyz");
  EXPECT_EQ(jsongen_snprintf(buf, sizeof buf, "%s", "hello"), 5);
  EXPECT_STREQ(buf, "hel");
}

TEST(JsongenErrors, TextsAtBufferSizes) {
  const std::string text = R"({"version_list":[{"version":"1","uri":[]},{"version":"2"}]})";
  const std::string full =
      "Input JSON string is bad. Required property 'uri' is missing which violates the schema. "
      "Error while parsing array item for property 'version_list' from struct 'version_list_object'.";
  for (size_t size : {0u, 1u, 100u, 1000u}) {
    char buf[1001];
    memset(buf, '#', sizeof buf);
    version_list_object *v = reinterpret_cast<version_list_object *>(1);
    EXPECT_EQ(version_list_object_from_string(&v, text.c_str(), size ? buf : nullptr, size), 210);
    EXPECT_EQ(v, nullptr);
    if (size == 0) continue;
    EXPECT_EQ(std::string(buf), full.substr(0, size - 1)) << size;
    EXPECT_EQ(buf[size], '#');
  }
}

TEST(JsongenRules, ParseErrors) {
  struct {
    const char *text;
    const char *err_prefix;
  } cases[] = {
      {"[]", "Input JSON string is bad. Expected object of type 'token_object'."},
      {"\"x\"", "Input JSON string is bad. JSON parsing error: "},
      {"{\"token\":\"a\"} x", "Input JSON string is bad. JSON parsing error: "},
      {"{\"token\":\"a\",\"token\":\"b\"}", "Input JSON string is bad. JSON parsing error: duplicate object key"},
      {"{\"token\":\"a\\u0000b\"}", "Input JSON string is bad. JSON parsing error: "},
      {"{\"token\":1}", "Input JSON string is bad. Expected property 'token' to be a string as specified in schema."},
      {"{\"token\":null}",
       "Input JSON string is bad. Expected property 'token' to be a string as specified in schema."},
      {"{}", "Input JSON string is bad. Required property 'token' is missing which violates the schema."},
  };
  for (const auto &c : cases) {
    token_object *t = nullptr;
    std::string err;
    EXPECT_EQ(parse(token_object_from_string, &t, c.text, &err), 202) << c.text;
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << c.text << " -> " << err;
  }
  std::string err;
  token_object *t = nullptr;
  EXPECT_EQ(parse(token_object_from_string, &t, "{\"token\":\"a\",\"token\":\"b\"}", &err), 202);
  EXPECT_NE(err.find(" in <string> line: 1 col: "), std::string::npos) << err;
  EXPECT_EQ(token_object_from_string(&t, nullptr, nullptr, 0), 202);
  char buf[100];
  EXPECT_EQ(token_object_from_string(nullptr, "{}", buf, sizeof buf), 201);
  EXPECT_STREQ(buf, "Internal Error: Bad Arguments. Output parameter cannot be NULL");
}

TEST(JsongenRules, IntegersBooleansAndRanges) {
  group_details_object *g = nullptr;
  ASSERT_EQ(
      parse(group_details_object_from_string, &g, R"({"group_name":"g","id":0,"users":[1,-2,9223372036854775807]})"),
      0);
  EXPECT_EQ(g->id, 0);
  EXPECT_EQ(g->has_id, 1);
  EXPECT_EQ(g->users_count, 3u);
  EXPECT_EQ(g->users[2], INT64_MAX);
  EXPECT_EQ(g->has_details, 0);
  group_details_object_free(g);

  std::string err;
  EXPECT_EQ(parse(group_details_object_from_string, &g, R"({"group_name":"g","id":-1})", &err), 202);
  EXPECT_EQ(err, "Input JSON string is bad. Property 'id' is smaller than 0 which violates the schema.");
  EXPECT_EQ(parse(group_details_object_from_string, &g, R"({"group_name":"g","id":1.0})", &err), 202);
  EXPECT_EQ(err, "Input JSON string is bad. Expected property 'id' to be an integer as specified in schema.");
  EXPECT_EQ(parse(group_details_object_from_string, &g, R"({"group_name":"g","users":[1,"2"]})", &err), 202);
  EXPECT_EQ(err,
            "Input JSON string is bad. Expected property 'users' array item to be an integer as specified in schema.");
  EXPECT_EQ(parse(group_details_object_from_string, &g, R"({"group_name":"g","id":9223372036854775808})"), 202);

  principal_details_object *p = nullptr;
  ASSERT_EQ(parse(principal_details_object_from_string, &p,
                  R"({"user_name":"u","id":-5,"groups":[1,2],"enabled":true,"x":{}})"),
            0);
  EXPECT_EQ(p->id, -5);
  EXPECT_EQ(p->enabled, 1);
  EXPECT_EQ(p->groups_count, 2u);
  EXPECT_EQ(p->groups[1], 2);
  principal_details_object_free(p);
  EXPECT_EQ(parse(principal_details_object_from_string, &p, R"({"user_name":"u","enabled":1})", &err), 202);
  EXPECT_EQ(err, "Input JSON string is bad. Expected property 'enabled' to be boolean as specified in schema.");
  EXPECT_EQ(parse(principal_details_object_from_string, &p, R"({"user_name":"u","groups":{}})", &err), 202);
  EXPECT_EQ(err, "Input JSON string is bad. Expected property 'groups' to be an array as specified in schema.");

  user_account_options_object *o = nullptr;
  ASSERT_EQ(parse(user_account_options_object_from_string, &o, R"({"user_account_option_id":3})"), 0);
  EXPECT_EQ(o->passwordMustChange, 0);
  EXPECT_EQ(o->has_passwordMustChange, 0);
  user_account_options_object_free(o);

  ldap_provider_config_object *l = nullptr;
  ASSERT_EQ(
      parse(
          ldap_provider_config_object_from_string, &l,
          R"({"domain":"d","ldap_provider_config_name":"n","serverAddress":"s","tenantId":-3,"searchSubtree":false})"),
      0);
  EXPECT_EQ(l->tenantId, -3);
  EXPECT_EQ(l->has_searchSubtree, 1);
  ldap_provider_config_object_free(l);
  EXPECT_EQ(parse(ldap_provider_config_object_from_string, &l, R"({"domain":"d","serverAddress":"s"})", &err), 202);
  EXPECT_EQ(
      err,
      "Input JSON string is bad. Required property 'ldap_provider_config_name' is missing which violates the schema.");
}

TEST(JsongenRules, ArraysOfObjects) {
  version_list_object *v = nullptr;
  ASSERT_EQ(parse(version_list_object_from_string, &v,
                  R"({"version_list":[{"version":"1","uri":[{"uri":"a"},{"uri":"b"}]},{"version":"2","uri":[]}]})"),
            0);
  ASSERT_EQ(v->version_list_count, 2u);
  EXPECT_STREQ(v->version_list[0]->uri[1]->uri, "b");
  EXPECT_EQ(v->version_list[1]->uri_count, 0u);
  EXPECT_NE(v->version_list[1]->uri, nullptr);  // a present empty array is a block
  version_list_object_free(v);

  std::string err;
  EXPECT_EQ(parse(version_list_object_from_string, &v, R"({"version_list":{}})", &err), 202);
  EXPECT_EQ(parse(version_list_object_from_string, &v, R"({})", &err), 202);
  EXPECT_EQ(err, "Input JSON string is bad. Required property 'version_list' is missing which violates the schema.");

  ldap_user_details_object *u = nullptr;
  ASSERT_EQ(parse(ldap_user_details_object_from_string, &u, R"({"ldap_user_details_name":"n"})"), 0);
  EXPECT_EQ(u->has_groups, 0);
  EXPECT_EQ(u->groups_count, 0u);
  ldap_user_details_object_free(u);
}

TEST(JsongenRules, PreallocDestroyAndDepth) {
  json_t *j = json_loads(R"({"token":"abc"})", 0, nullptr);
  token_object t;
  memset(&t, 0x5a, sizeof t);
  EXPECT_EQ(json_t_to_token_object(j, nullptr, &t, 0, nullptr, 0), 0);
  EXPECT_STREQ(t.token, "abc");
  token_object_destroy(&t);
  EXPECT_EQ(t.token, nullptr);

  char buf[200];
  token_object *d = nullptr;
  EXPECT_EQ(json_t_to_token_object(j, &d, nullptr, 100000, buf, sizeof buf), 0);
  token_object_free(d);
  buf[0] = '\0';
  EXPECT_EQ(json_t_to_token_object(j, &d, nullptr, 100001, buf, sizeof buf), 210);
  EXPECT_STREQ(buf, " Error maximum recursion depth encountered while generating 'token_object'.");
  token_object_free(d);
  token_object_free(nullptr);
  json_decref(j);
}

TEST(JsongenRulesDeathTest, BothOrNeitherOutputAborts) {
  json_t *j = json_loads(R"({"token":"abc"})", 0, nullptr);
  token_object t{};
  token_object *d = nullptr;
  EXPECT_DEATH(json_t_to_token_object(j, nullptr, nullptr, 0, nullptr, 0), "exactly one");
  EXPECT_DEATH(json_t_to_token_object(j, &d, &t, 0, nullptr, 0), "exactly one");
  json_decref(j);
}

TEST(JsongenEnvelope, UnionOrderAndFailures) {
  struct {
    const char *text;
    int rc;
    int kind;
  } cases[] = {
      {R"({"status":"any"})", 0, 0},
      {R"({"status":"OK","data":{"token":"t"}})", 0, 2},
      {R"({"status":"OK","data":{"token":"t","version_list":[]}})", 0, 1},
      {R"({"status":"OK","data":{"banner":"b"}})", 0, 24},
      {R"({"status":"OK","data":{"server_info_name":"n"}})", 0, 22},
      {R"({"status":"OK","data":{"server_info_list":[]}})", 0, 23},
      {R"({"status":"OK","data":{"user_details_name":"u"}})", 0, 21},
      {R"({"status":"OK","data":{"user_name":"u"}})", 0, 10},
      {R"({"status":"OK","data":{"certificate":"c"}})", 0, 11},
      {R"({"status":"OK","data":{"description":"d","op_result_status":"OK"}})", 0, 14},
      {R"({"status":"OK","data":{"token":5}})", 210, 0},
      {R"({"status":"OK","data":{}})", 210, 0},
      {R"({"status":"OK","data":null})", 210, 0},
      {R"({"status":"OK","data":[]})", 210, 0},
      {R"({"status":"OK","data":"x"})", 210, 0},
  };
  for (const auto &c : cases) {
    server_response *r = nullptr;
    std::string err;
    EXPECT_EQ(parse(server_response_from_string, &r, c.text, &err), c.rc) << c.text;
    if (c.rc == 0) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->data_kind, c.kind) << c.text;
      EXPECT_EQ(r->has_data, c.kind ? 1 : 0);
      EXPECT_EQ(r->data.any != nullptr, c.kind != 0);
      server_response_free(r);
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(err, " No match for union while parsing property 'data' from struct 'server_response'.");
    }
  }
}

TEST(JsongenEnvelope, MessageAndStatusErrors) {
  server_response *r = nullptr;
  std::string err;
  ASSERT_EQ(parse(server_response_from_string, &r,
                  R"({"status":"ERROR","message":{"description":"d","url":"u","message":"m","id":"k"}})"),
            0);
  EXPECT_EQ(r->has_message, 1);
  EXPECT_STREQ(r->message->id, "k");
  server_response_free(r);
  EXPECT_EQ(
      parse(server_response_from_string, &r,
            R"({"status":"OK","data":{"token":"t"},"message":{"description":"d","url":"u","message":"m"}})", &err),
      210);
  EXPECT_EQ(err,
            "Input JSON string is bad. Required property 'id' is missing which violates the schema. "
            "Error while parsing property 'message' from struct 'server_response'.");
  EXPECT_EQ(parse(server_response_from_string, &r,
                  R"({"status":"OK","message":{"description":"d","url":"u","message":"m","id":4}})", &err),
            210);
  EXPECT_EQ(parse(server_response_from_string, &r, R"({"data":{},"message":1})", &err), 202);
  EXPECT_EQ(err, "Input JSON string is bad. Required property 'status' is missing which violates the schema.");
  EXPECT_EQ(parse(server_response_from_string, &r, R"({"status":"OK","data":{"token":"a","token":"b"}})", &err), 202);
}

TEST(JsongenSlowTest, ArrayLimit) {
  // MAX_ARRAY_SZ elements pass the size check; one more fails it.
  for (size_t n : {static_cast<size_t>(MAX_ARRAY_SZ), static_cast<size_t>(MAX_ARRAY_SZ) + 1}) {
    json_t *arr = json_array();
    json_t *zero = json_integer(0);
    for (size_t i = 0; i < n; ++i) json_array_append(arr, zero);
    json_decref(zero);
    json_t *obj = json_pack("{s:s,s:o}", "group_name", "g", "users", arr);
    group_details_object *g = nullptr;
    char buf[200] = "";
    int rc = json_t_to_group_details_object(obj, &g, nullptr, 0, buf, sizeof buf);
    if (n == MAX_ARRAY_SZ) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(g->users_count, n);
    } else {
      EXPECT_EQ(rc, 202);
      EXPECT_STREQ(buf,
                   "Input JSON string is bad. Array size for property 'users' is > MAX_ARRAY_SZ which suggests a "
                   "library error.");
      EXPECT_EQ(g->users, nullptr);
      EXPECT_EQ(g->users_count, 0u);
    }
    group_details_object_free(g);
    json_decref(obj);
  }
}
