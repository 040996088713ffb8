// Result objects of the public calls: a local user's details with his group
// list, an LDAP user with his group list, and the server's information list.
//
// Every object but axLdapUserInfo is a handle (a heap cell holding its
// record); getters hand out borrowed pointers that live until the object is
// freed, and answer NULL (0) for a missing handle, record or field. A list
// record holds an item array with one NULL slot after the last item (none
// while the list has never been filled) and its count. Each object is freed
// by its own free call, which frees everything it holds.
#pragma once

#include <stdint.h>

#include "axerrinfo.h"
#include "axrequest.h"
#include "server_response.h"

#ifdef __cplusplus
extern "C" {
#endif

// Holds parsed replies as plain C records that outlive the reply text and the bound JSON objects
// they were copied from. Except for the LDAP user record, a record sits behind a one-pointer cell,
// so a handle passed by value still reaches the current record. Records nest: a principal owns a
// group list whose items are themselves handles, and freeing the outer object ends the inner ones.
// Data arrives either from a bound schema object or straight from reply text, and a failed step
// hands back an axErrInfo that the caller must free.
typedef struct axServerInfo_impl {
  char *name;
  char *value;
} axServerInfo_impl;
// The typedef names the pointer, not the struct, so axServerInfo is already one pointer. An
// axServerInfo * is therefore an out-parameter or an array of handles.
typedef struct axServerInfo_cell {
  axServerInfo_impl *impl;
} * axServerInfo;

typedef struct axGroupBaseDetails_impl {
  // Decimal text, not a number. The longest 64-bit value, -9223372036854775808, takes 20
  // characters and a terminator, well within the 33 bytes of an axId.
  axId id;
  char *name;
  char *details;
  char *fullDn;
} axGroupBaseDetails_impl;
typedef struct axGroupBaseDetails_cell {
  axGroupBaseDetails_impl *impl;
} * axGroupBaseDetails;

typedef struct axLdapGroupInfo_impl {
  char *name;
  char *fullDn;
} axLdapGroupInfo_impl;
typedef struct axLdapGroupInfo_cell {
  axLdapGroupInfo_impl *impl;
} * axLdapGroupInfo;

typedef struct axServerInfoList_impl {
  // Array of handles with count + 1 slots once filled: for two items, items[0] and items[1] are
  // handles and items[2] is NULL.
  axServerInfo *items;
  // Leaves out the closing NULL slot, so the array must be sized one larger than this.
  uint64_t count;
  uint64_t reserved;  // always 0
} axServerInfoList_impl;
typedef struct axServerInfoList_cell {
  axServerInfoList_impl *impl;
} * axServerInfoList;

// Same layout as axServerInfoList_impl, but a separate type with its own item type, so C++ refuses
// one kind of list where another is expected.
typedef struct axGroupBaseDetailsList_impl {
  axGroupBaseDetails *items;
  uint64_t count;
  uint64_t reserved;
} axGroupBaseDetailsList_impl;
typedef struct axGroupBaseDetailsList_cell {
  axGroupBaseDetailsList_impl *impl;
} * axGroupBaseDetailsList;

typedef struct axLdapGroupList_impl {
  axLdapGroupInfo *items;
  uint64_t count;
  uint64_t reserved;
} axLdapGroupList_impl;
typedef struct axLdapGroupList_cell {
  axLdapGroupList_impl *impl;
} * axLdapGroupList;

// Has the same two fields as a group record but no cell: its only holder here is the user pointer
// of axLdapUserDetails_impl, which is why its accessors take the record itself.
typedef struct axLdapUserInfo_impl {
  char *name;
  char *fullDn;
} axLdapUserInfo_impl;

typedef struct axLdapUserDetails_impl {
  // Unlike groups, this pointer itself is null before a fill, so code that reads the record
  // directly must test it before taking a name.
  axLdapUserInfo_impl *user;  // none until filled
  axLdapGroupList groups;     // made empty with the record
} axLdapUserDetails_impl;
typedef struct axLdapUserDetails_cell {
  axLdapUserDetails_impl *impl;
} * axLdapUserDetails;

typedef struct axPrincipalDetails_impl {
  axId id;
  char *userName;
  char *domain;
  char *firstName;
  char *lastName;
  char *email;
  char *details;
  char *fullDn;
  // No presence flag stands beside it, unlike in the bound object, so the record cannot tell
  // whether the reply carried the property.
  int enabled;
  // Owned by the principal. A handle borrowed through the getter must not be passed to
  // axFreeGroupBaseDetailsList, or the list would be freed twice.
  axGroupBaseDetailsList groups;
  int reserved1;  // always 0
  int reserved2;  // always 2
} axPrincipalDetails_impl;
typedef struct axPrincipalDetails_cell {
  axPrincipalDetails_impl *impl;
} * axPrincipalDetails;

// Server-info kinds of axGetServerInfoKind.
enum { AX_SERVER_INFO_OTHER = 0, AX_SERVER_INFO_HOSTNAME = 1, AX_SERVER_INFO_DN = 2, AX_SERVER_INFO_DB_VERSION = 3 };

// axLdapUserDetails
axErrInfo axCreateLdapUserDetails(axLdapUserDetails *out);
axErrInfo axInitLdapUserDetailsImpl(axLdapUserDetails details);
const char *axGetLdapUserDetailsName(axLdapUserDetails details);
const char *axGetLdapUserDetailsFullDn(axLdapUserDetails details);
axLdapGroupList axGetLdapUserDetailsGroups(axLdapUserDetails details);
// Gets the record by value of its pointer and so cannot reach the cell: a cell that still points
// to the record must be reset or freed by the caller.
void axFreeLdapUserDetailsImpl(axLdapUserDetails_impl *record);
void axFreeLdapUserDetails(axLdapUserDetails details);
// The source is const and stays with whoever parsed it, who still has to free it after the copy.
axErrInfo axCopyLdapUserDetails(const ldap_user_details_object *src, axLdapUserDetails_impl *record);
axErrInfo axLdapUserDetailsFromReply(axLdapUserDetails_impl *record, const char *reply);

// axLdapUserInfo (the user part of axLdapUserDetails)
axErrInfo axInitLdapUserInfoImpl(axLdapUserDetails_impl *record);
const char *axLdapUserInfoName(const axLdapUserInfo_impl *record);
const char *axLdapUserInfoFullDn(const axLdapUserInfo_impl *record);
void axFreeLdapUserInfoImpl(axLdapUserInfo_impl *record);
axErrInfo axCopyLdapUserInfo(const ldap_user_object *src, axLdapUserInfo_impl *record);

// axPrincipalDetails
axErrInfo axCreatePrincipalDetails(axPrincipalDetails *out);
axErrInfo axInitPrincipalDetailsImpl(axPrincipalDetails details);
// Reports a missing record as an axErrInfo that the caller must free; axHasPrincipalDetailsImpl
// answers the like question with a plain int.
axErrInfo axCheckPrincipalDetails(axPrincipalDetails details);
int axHasPrincipalDetailsImpl(axPrincipalDetails details);
const char *axGetPrincipalDetailsId(axPrincipalDetails details);
const char *axGetPrincipalDetailsUserName(axPrincipalDetails details);
const char *axGetPrincipalDetailsDomain(axPrincipalDetails details);
const char *axGetPrincipalDetailsFirstName(axPrincipalDetails details);
const char *axGetPrincipalDetailsLastName(axPrincipalDetails details);
const char *axGetPrincipalDetailsEmail(axPrincipalDetails details);
const char *axGetPrincipalDetailsDetails(axPrincipalDetails details);
const char *axGetPrincipalDetailsFullDn(axPrincipalDetails details);
// A missing handle or record also gives 0, the same answer as a disabled user, so test for the
// record first where the difference matters.
int axGetPrincipalDetailsEnabled(axPrincipalDetails details);
axGroupBaseDetailsList axGetPrincipalDetailsGroups(axPrincipalDetails details);
void axClearPrincipalDetailsImpl(axPrincipalDetails_impl *record);
void axFreePrincipalDetails(axPrincipalDetails details);
axErrInfo axCopyPrincipalDetailsImpl(const principal_base_details_object *src, axPrincipalDetails_impl *record);
axErrInfo axCopyPrincipalDetails(const principal_base_details_object *src, axPrincipalDetails details);
axErrInfo axPrincipalDetailsFromReply(axPrincipalDetails details, const char *reply);

// axServerInfoList
axErrInfo axCreateServerInfoList(axServerInfoList *out);
axErrInfo axInitServerInfoListImpl(axServerInfoList list);
// Walk the result up to the NULL slot, but test the pointer first: a list that was never filled
// has no array and so no closing slot.
axServerInfo *axGetServerInfoListItems(axServerInfoList list);
axServerInfo *axGetServerInfoListEnd(axServerInfoList list);
// Takes the record, not the handle as the items getter does, so a caller passes list->impl.
uint64_t axGetServerInfoListCount(const axServerInfoList_impl *record);
// Count and array must change together, because the slot at index count has to be the NULL one.
void axSetServerInfoListCount(axServerInfoList_impl *record, uint64_t count);
// One pointer level above the items getter: it gives access to the items member itself, so that an
// array can be stored there.
axServerInfo **axServerInfoListItemsSlot(axServerInfoList_impl *record);
void axFreeServerInfoListImpl(axServerInfoList_impl *record);
void axFreeServerInfoList(axServerInfoList list);
axErrInfo axCopyServerInfoList(const server_info_list_object *src, axServerInfoList_impl *record);
axErrInfo axServerInfoListFromReply(axServerInfoList list, const char *reply);

// axGroupBaseDetailsList
axErrInfo axCreateGroupBaseDetailsList(axGroupBaseDetailsList *out);
axGroupBaseDetails *axGetGroupBaseDetailsListItems(axGroupBaseDetailsList list);
axGroupBaseDetails *axGetGroupBaseDetailsListEnd(axGroupBaseDetailsList list);
uint64_t axGetGroupBaseDetailsListCount(const axGroupBaseDetailsList_impl *record);
void axSetGroupBaseDetailsListCount(axGroupBaseDetailsList_impl *record, uint64_t count);
axGroupBaseDetails **axGroupBaseDetailsListItemsSlot(axGroupBaseDetailsList_impl *record);
void axFreeGroupBaseDetailsList(axGroupBaseDetailsList list);
// Array and count match the groups and groups_count members of a bound principal. Those are a null
// pointer with 0 when the property was absent, and a real block with 0 when the list was empty.
axErrInfo axBuildGroupBaseDetailsList(group_base_object *const *array, size_t count, axGroupBaseDetailsList *out);

// axLdapGroupList
void axCreateLdapGroupList(axLdapGroupList *out);
axLdapGroupInfo *axGetLdapGroupListItems(axLdapGroupList list);
axLdapGroupInfo *axGetLdapGroupListEnd(axLdapGroupList list);
uint64_t axGetLdapGroupListCount(const axLdapGroupList_impl *record);
void axSetLdapGroupListCount(axLdapGroupList_impl *record, uint64_t count);
axLdapGroupInfo **axLdapGroupListItemsSlot(axLdapGroupList_impl *record);
void axFreeLdapGroupList(axLdapGroupList list);
axErrInfo axCopyLdapGroupList(const ldap_group_list_object *src, axLdapGroupList_impl *record);
axErrInfo axBuildLdapGroupList(ldap_group_object *const *array, size_t count, axLdapGroupList *out);
axErrInfo axLdapGroupListFromReply(axLdapGroupList_impl *record, const char *reply);

// axServerInfo
axErrInfo axCreateServerInfo(axServerInfo *out);
axErrInfo axCheckServerInfo(axServerInfo info);
int axHasServerInfoImpl(axServerInfo info);
const char *axGetServerInfoName(axServerInfo info);
const char *axGetServerInfoValue(axServerInfo info);
// AX_SERVER_INFO_OTHER is 0, which is also the answer for a missing handle, so 0 alone does not
// prove that an entry exists.
int axGetServerInfoKind(axServerInfo info);
void axClearServerInfoImpl(axServerInfo_impl *record);
void axFreeServerInfo(axServerInfo info);
axErrInfo axCopyServerInfoImpl(const server_info_object *src, axServerInfo_impl *record);
axErrInfo axCopyServerInfo(const server_info_object *src, axServerInfo info);
axErrInfo axServerInfoFromReply(axServerInfo info, const char *reply);

// axGroupBaseDetails
axErrInfo axCreateGroupBaseDetails(axGroupBaseDetails *out);
axErrInfo axInitGroupBaseDetailsImpl(axGroupBaseDetails details);
axErrInfo axCheckGroupBaseDetails(axGroupBaseDetails details);
int axHasGroupBaseDetailsImpl(axGroupBaseDetails details);
const char *axGetGroupBaseDetailsId(axGroupBaseDetails details);
const char *axGetGroupBaseDetailsName(axGroupBaseDetails details);
const char *axGetGroupBaseDetailsDetails(axGroupBaseDetails details);
const char *axGetGroupBaseDetailsFullDn(axGroupBaseDetails details);
void axClearGroupBaseDetailsImpl(axGroupBaseDetails_impl *record);
void axFreeGroupBaseDetails(axGroupBaseDetails details);
axErrInfo axCopyGroupBaseDetailsImpl(const group_base_object *src, axGroupBaseDetails_impl *record);
axErrInfo axCopyGroupBaseDetails(const group_base_object *src, axGroupBaseDetails details);
// Hands a new handle to the caller, whereas axCopyGroupBaseDetails writes into one that exists
// already.
axErrInfo axNewGroupBaseDetailsFrom(const group_base_object *src, axGroupBaseDetails *out);

// axLdapGroupInfo
axErrInfo axCreateLdapGroupInfo(axLdapGroupInfo *out);
axErrInfo axInitLdapGroupInfoImpl(axLdapGroupInfo info);
const char *axGetLdapGroupInfoName(axLdapGroupInfo info);
const char *axGetLdapGroupInfoFullDn(axLdapGroupInfo info);
// For callers that hold the bare record; the handle getters above start from the cell.
const char *axLdapGroupInfoImplName(const axLdapGroupInfo_impl *record);
const char *axLdapGroupInfoImplFullDn(const axLdapGroupInfo_impl *record);
void axFreeLdapGroupInfoImpl(axLdapGroupInfo_impl *record);
void axFreeLdapGroupInfo(axLdapGroupInfo info);
axErrInfo axCopyLdapGroupInfoImpl(const ldap_group_object *src, axLdapGroupInfo_impl *record);
axErrInfo axCopyLdapGroupInfo(const ldap_group_object *src, axLdapGroupInfo info);
axErrInfo axNewLdapGroupInfoFrom(const ldap_group_object *src, axLdapGroupInfo *out);

#ifdef __cplusplus
}
#endif
