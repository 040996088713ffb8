// Result objects filled from replies and structures.
#include <gtest/gtest.h>

#include "axtest.h"

class AxResults : public axtest::LibraryTest {};

TEST_F(AxResults, PrincipalDetailsFill) {
  axPrincipalDetails p = nullptr;
  expect_ok(axCreatePrincipalDetails(&p));
  expect_ok(axCheckPrincipalDetails(p));
  EXPECT_EQ(p->impl->reserved2, 2);
  expect_ok(
      axPrincipalDetailsFromReply(p, R"({"status":"OK","data":{"user_details_name":"u","email":"e","groups":[]}})"));
  EXPECT_STREQ(axGetPrincipalDetailsId(p), "0");
  EXPECT_STREQ(axGetPrincipalDetailsEmail(p), "e");
  EXPECT_EQ(axGetPrincipalDetailsEnabled(p), 0);
  EXPECT_EQ(axGetPrincipalDetailsFirstName(p), nullptr);
  axGroupBaseDetailsList g = axGetPrincipalDetailsGroups(p);
  EXPECT_EQ(axGetGroupBaseDetailsListCount(g->impl), 0u);
  ASSERT_NE(axGetGroupBaseDetailsListItems(g), nullptr);
  EXPECT_EQ(axGetGroupBaseDetailsListItems(g)[0], nullptr);
  EXPECT_EQ(axGetGroupBaseDetailsListEnd(g), axGetGroupBaseDetailsListItems(g));

  // Without groups: 4, the texts copied before stay.
  expect_err(axPrincipalDetailsFromReply(p, R"({"status":"OK","data":{"user_details_name":"v","id":42}})"), 4,
             "Passed group_base_object object is NULL");
  EXPECT_STREQ(axGetPrincipalDetailsUserName(p), "v");
  EXPECT_STREQ(axGetPrincipalDetailsId(p), "42");
  expect_err(axPrincipalDetailsFromReply(p, R"({"status":"OK","data":{"token":"t"}})"), 49,
             "Did not receive principal details info, but STATUS was OK");
  expect_err(axPrincipalDetailsFromReply(p, nullptr), 45, "Passed json string object is NULL");
  axFreePrincipalDetails(p);

  axPrincipalDetails_cell empty{nullptr};
  expect_err(axCheckPrincipalDetails(nullptr), 81, "Passed axPrincipalDetails object is NULL");
  expect_err(axCheckPrincipalDetails(&empty), 82, "Given axPrincipalDetails_impl object is NULL");
  EXPECT_EQ(axHasPrincipalDetailsImpl(&empty), 0);
  EXPECT_EQ(axGetPrincipalDetailsUserName(&empty), nullptr);
  EXPECT_EQ(axGetPrincipalDetailsEnabled(nullptr), 0);
  EXPECT_EQ(axGetPrincipalDetailsGroups(nullptr), nullptr);
  axFreePrincipalDetails(nullptr);
}

TEST_F(AxResults, ListsBuildAndCopy) {
  group_base_object a{}, b{};
  a.group_base_name = const_cast<char *>("a");
  a.id = 3;
  b.group_base_name = const_cast<char *>("b");
  group_base_object *arr[] = {&a, &b};
  axGroupBaseDetailsList list = nullptr;
  expect_ok(axBuildGroupBaseDetailsList(arr, 2, &list));
  ASSERT_EQ(axGetGroupBaseDetailsListCount(list->impl), 2u);
  EXPECT_STREQ(axGetGroupBaseDetailsId(axGetGroupBaseDetailsListItems(list)[0]), "3");
  EXPECT_STREQ(axGetGroupBaseDetailsName(axGetGroupBaseDetailsListItems(list)[1]), "b");
  EXPECT_EQ(axGetGroupBaseDetailsListItems(list)[2], nullptr);
  axFreeGroupBaseDetailsList(list);
  expect_err(axBuildGroupBaseDetailsList(arr, 2, nullptr), 4, "Passed list of IDs is NULL");

  // A failing entry leaves no list behind.
  ldap_group_object good{}, *bad = nullptr;
  good.ldap_group_name = const_cast<char *>("g");
  ldap_group_object *larr[] = {&good, bad};
  axLdapGroupList lg = reinterpret_cast<axLdapGroupList>(1);
  expect_err(axBuildLdapGroupList(larr, 2, &lg), 4, "ldap_group_object is NULL");
  EXPECT_EQ(lg, nullptr);

  axLdapGroupList_impl rec{};
  ldap_group_list_object src{};
  src.ldap_group_list = larr;
  src.ldap_group_list_count = 2;
  expect_err(axCopyLdapGroupList(&src, &rec), 4, "ldap_group_object is NULL");
  EXPECT_EQ(rec.count, 0u);
  EXPECT_EQ(rec.items, nullptr);
  expect_err(axCopyLdapGroupList(&src, nullptr), 4, "Passed axLdapGroupList_impl object  is NULL");
  src.ldap_group_list_count = 1;
  expect_ok(axCopyLdapGroupList(&src, &rec));
  EXPECT_EQ(rec.count, 1u);
  EXPECT_STREQ(axLdapGroupInfoImplName(rec.items[0]->impl), "g");
  for (uint64_t i = 0; i < rec.count; ++i) axFreeLdapGroupInfo(rec.items[i]);
  free(rec.items);
}

TEST_F(AxResults, ServerInfoAndLdapDetails) {
  axServerInfo i = nullptr;
  expect_ok(axCreateServerInfo(&i));
  expect_ok(axServerInfoFromReply(i, R"({"status":"OK","data":{"server_info_name":"Server hostname","value":"h"}})"));
  EXPECT_EQ(axGetServerInfoKind(i), AX_SERVER_INFO_HOSTNAME);
  expect_err(axServerInfoFromReply(i, R"({"status":"OK"})"), 49, "Did not receive server info, but STATUS was OK");
  axFreeServerInfo(i);
  expect_err(axCheckServerInfo(nullptr), 85, "Given axServerInfo object is NULL");
  EXPECT_EQ(axGetServerInfoKind(nullptr), 0);

  axLdapUserDetails d = nullptr;
  expect_ok(axCreateLdapUserDetails(&d));
  EXPECT_EQ(axGetLdapUserDetailsName(d), nullptr);
  axFreeLdapUserDetails(d);  // never filled: only the empty list goes

  axLdapGroupList_impl rec{};
  expect_err(axLdapGroupListFromReply(&rec, R"({"status":"OK","data":{"token":"t"}})"), 49,
             "Did not receive response proper data, but STATUS was OK");
  expect_err(axLdapGroupListFromReply(nullptr, "{}"), 32, "Passed axLdapGroupList_impl object is NULL");
  expect_ok(axLdapGroupListFromReply(
      &rec, R"({"status":"OK","data":{"ldap_group_list":[{"ldap_group_name":"x","fullDnName":"cn=x"}]}})"));
  EXPECT_STREQ(axLdapGroupInfoImplFullDn(rec.items[0]->impl), "cn=x");
  axFreeLdapGroupInfo(rec.items[0]);
  free(rec.items);
}
