// Result objects: handles over records filled from the JSON structures of a
// reply. The three lists share one shape (item array with a NULL slot after
// the last item, count, a reserved word) and the helpers below.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "axinternal.h"
#include "axresults.h"

namespace {

// A null axErrInfo means success throughout, so callers test the result directly inside an if and
// hand any error up unchanged.
axErrInfo err(int code, const char *msg) { return axCreateErrInfo(code, msg); }

// Copies src into *dst when src is set; false when memory runs out.
bool copy_text(char **dst, const char *src) {
  // A null source counts as success and leaves *dst as it was, so copying onto a filled record
  // keeps the old text of any field the source lacks.
  if (!src) return true;
  // The old text goes before the new one is made, so src must not point into *dst.
  free(*dst);
  *dst = ax::dup(src);
  // After a failed duplicate *dst is null, not a stale pointer, so the record can still be freed
  // in the normal way.
  return *dst != nullptr;
}

// The memory is zeroed, so a fresh handle has a null impl. The getters and free functions test for
// that, which lets them accept a handle whose record was never allocated.
template <typename Cell>
Cell *new_cell() {
  return static_cast<Cell *>(calloc(1, sizeof(Cell)));
}

// Zeroed memory gives null texts and lists and a count of 0, so a record can be freed at any stage
// of being filled.
template <typename Rec>
Rec *new_record() {
  return static_cast<Rec *>(calloc(1, sizeof(Rec)));
}

// Frees the items of a list record and its array; the list is then empty.
template <typename Rec, typename FreeItem>
void clear_list(Rec *rec, FreeItem free_item) {
  // A handle whose record was never allocated passes null here, so the list free functions need no
  // test of their own.
  if (!rec) return;
  // The count, not the NULL slot, bounds this loop, so it must never exceed the number of slots in
  // the array.
  if (rec->items)
    for (uint64_t i = 0; i < rec->count; ++i) free_item(rec->items[i]);
  free(rec->items);
  // Resetting the pointer and the count makes a second call harmless and lets fill_list reuse the
  // record.
  rec->items = nullptr;
  rec->count = 0;
  rec->reserved = 0;
}

// Gives the first slot of the array, or null when the handle, the record or the array is missing.
// Together with list_end it forms a half-open range.
template <typename Handle>
auto *list_items(Handle h) {
  return h && h->impl ? h->impl->items : nullptr;
}

template <typename Handle>
auto *list_end(Handle h) {
  // decltype does not evaluate its operand, so a null h is not dereferenced here.
  decltype(h->impl->items) none = nullptr;
  // With 3 items the result is items + 3, the address of the NULL slot. Without an array it is
  // null, as in list_items, so a loop from start to end runs zero times.
  return h && h->impl && h->impl->items ? h->impl->items + h->impl->count : none;
}

// Fills a list record with one new item per source entry: the array first,
// then the count, then the items; on a failure the list is left empty.
template <typename Rec, typename Src, typename MakeItem, typename FreeItem>
axErrInfo fill_list(Rec *rec, Src *const *src, size_t n, const char *nomem, MakeItem make_item, FreeItem free_item) {
  // Earlier items are released first, so a refill replaces the list instead of adding to it, and
  // even a failed refill loses the old content.
  clear_list(rec, free_item);
  // One slot more than needed is allocated and zeroed: for n = 3 there are 4 slots and items[3]
  // stays null as the end mark. For n = 0 the array still exists and holds just that mark.
  auto *items = static_cast<decltype(rec->items)>(calloc(n + 1, sizeof(*rec->items)));
  if (!items) return err(AX_ERR_NOMEM, nomem);
  rec->items = items;
  // The count covers slots that are still null at this point. That is harmless because the free
  // functions passed in return at once on null.
  rec->count = n;
  for (size_t i = 0; i < n; ++i) {
    // make_item may fail after it has already stored a partly built object in the slot, so the
    // slot has to be cleaned up by this function.
    if (axErrInfo e = make_item(src[i], &items[i])) {
      free_item(items[i]);
      items[i] = nullptr;
      // Only the items before i are left to free. If item 2 of 5 fails, slot 2 is freed above, the
      // count becomes 2, and clear_list frees slots 0 and 1 and then the array.
      rec->count = i;
      clear_list(rec, free_item);
      return e;
    }
  }
  return nullptr;
}

// Judges a reply and hands its data of the expected kind to fill.
template <typename Fill>
axErrInfo from_reply(const char *reply, unsigned char kind, const char *nodata, Fill fill) {
  if (!reply) return err(AX_ERR_NO_BODY, "Passed json string object is NULL");
  server_response *r = nullptr;
  // A reply that fails the check ends here with the error of that check, and fill is not called.
  if (axErrInfo e = axCheckServerResponse(&r, reply)) return e;
  // The kind test is what makes the static_cast in each caller's fill valid, since data.any
  // carries no type. A reply of another kind, or one with no data, gives the nodata message.
  axErrInfo e = r->data_kind == kind && r->data.any ? fill(r->data.any) : err(AX_ERR_BAD_RESPONSE, nodata);
  // The parsed reply is released after fill returns, so fill must copy whatever it wants to keep
  // and must not store pointers into the data.
  server_response_free(r);
  return e;
}

}  // namespace

extern "C" {

// ---- axLdapGroupInfo ---------------------------------------------------
axErrInfo axCreateLdapGroupInfo(axLdapGroupInfo *out) {
  if (!out) return err(AX_ERR_ARG, "Given pointer to axLdapGroupInfo object is NULL");
  // The handle is stored in *out before its record exists. If the record then fails, the caller
  // still holds a handle with a null impl, which axFreeLdapGroupInfo accepts.
  if (!(*out = new_cell<axLdapGroupInfo_cell>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory while initializing ldapGroupInfo");
  return axInitLdapGroupInfoImpl(*out);
}

// Overwrites info->impl without freeing it, so it is meant for a handle that has no record yet.
axErrInfo axInitLdapGroupInfoImpl(axLdapGroupInfo info) {
  if (!info) return err(AX_ERR_ARG, "Pointer to axLdapGroupInfo_impl object is NULL");
  if (!(info->impl = new_record<axLdapGroupInfo_impl>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory while init. ldapGroupInfoImpl");
  return nullptr;
}

// The text belongs to the record: the caller must not free it, and it lasts until the record is
// copied over or freed.
const char *axGetLdapGroupInfoName(axLdapGroupInfo info) {
  return info ? axLdapGroupInfoImplName(info->impl) : nullptr;
}
const char *axGetLdapGroupInfoFullDn(axLdapGroupInfo info) {
  return info ? axLdapGroupInfoImplFullDn(info->impl) : nullptr;
}
const char *axLdapGroupInfoImplName(const axLdapGroupInfo_impl *r) { return r ? r->name : nullptr; }
const char *axLdapGroupInfoImplFullDn(const axLdapGroupInfo_impl *r) { return r ? r->fullDn : nullptr; }

// Frees the record itself as well as its texts, so a handle that still points to it must be freed
// or given a new record afterwards.
void axFreeLdapGroupInfoImpl(axLdapGroupInfo_impl *r) {
  if (!r) return;
  free(r->name);
  free(r->fullDn);
  free(r);
}

void axFreeLdapGroupInfo(axLdapGroupInfo info) {
  if (!info) return;
  axFreeLdapGroupInfoImpl(info->impl);
  free(info);
}

// Copies field by field without rollback. When the name fails, the new full DN stays in the
// record, and the caller decides whether to free or refill it.
axErrInfo axCopyLdapGroupInfoImpl(const ldap_group_object *src, axLdapGroupInfo_impl *r) {
  if (!src) return err(AX_ERR_ARG, "ldap_group_object is NULL");
  if (!r) return err(28, "Destination (axLdapGroupInfo_impl object is NULL");
  if (!copy_text(&r->fullDn, src->fullDnName))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing full DN name");
  if (!copy_text(&r->name, src->ldap_group_name))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing ldap group name");
  return nullptr;
}

axErrInfo axCopyLdapGroupInfo(const ldap_group_object *src, axLdapGroupInfo info) {
  if (!src) return err(AX_ERR_ARG, "ldap_group_object is NULL");
  if (!info) return err(27, "Destination (axLdapGroupInfo object is NULL");
  // A handle without a record is caught by the callee, which reports its own code for a null
  // destination.
  return axCopyLdapGroupInfoImpl(src, info->impl);
}

// Has the shape fill_list expects of make_item. If the copy fails, the new object stays in *out,
// and fill_list frees it from the slot.
axErrInfo axNewLdapGroupInfoFrom(const ldap_group_object *src, axLdapGroupInfo *out) {
  if (!src) return err(AX_ERR_ARG, "ldap_group_object is NULL");
  if (axErrInfo e = axCreateLdapGroupInfo(out)) return e;
  // A successful create guarantees that impl is set, so it can be passed on without a test.
  return axCopyLdapGroupInfoImpl(src, (*out)->impl);
}

// ---- axLdapGroupList ---------------------------------------------------
void axCreateLdapGroupList(axLdapGroupList *out) {
  // There is no error result, so failure shows only as a null *out, which callers have to test.
  if (!out) return;
  *out = new_cell<axLdapGroupList_cell>();
  // A list handle is never handed out without its record: if the record cannot be allocated, the
  // handle is freed too.
  if (*out && !((*out)->impl = new_record<axLdapGroupList_impl>())) {
    free(*out);
    *out = nullptr;
  }
}

// The result points into the list's own array, so it becomes invalid once the list is refilled or
// freed.
axLdapGroupInfo *axGetLdapGroupListItems(axLdapGroupList l) { return list_items(l); }
axLdapGroupInfo *axGetLdapGroupListEnd(axLdapGroupList l) { return list_end(l); }
uint64_t axGetLdapGroupListCount(const axLdapGroupList_impl *r) { return r ? r->count : 0; }
// Changes the number alone, not the array. Both the end pointer and the freeing loop rely on it,
// so a value above the number of allocated slots would make them run past the array.
void axSetLdapGroupListCount(axLdapGroupList_impl *r, uint64_t n) {
  if (r) r->count = n;
}
// Gives access to the array pointer itself, so a caller can install an array. Such an array must
// come from malloc or calloc, because clear_list passes it to free.
axLdapGroupInfo **axLdapGroupListItemsSlot(axLdapGroupList_impl *r) { return r ? &r->items : nullptr; }

void axFreeLdapGroupList(axLdapGroupList l) {
  if (!l) return;
  // Items and array go first, because they can be reached only through the record freed next.
  clear_list(l->impl, axFreeLdapGroupInfo);
  free(l->impl);
  free(l);
}

// Refills an existing list record, while axBuildLdapGroupList creates the list as well. Both leave
// the actual work to fill_list.
axErrInfo axCopyLdapGroupList(const ldap_group_list_object *src, axLdapGroupList_impl *r) {
  if (!src) return err(AX_ERR_ARG, "Passed ldap_group_list_object object is NULL");
  if (!r) return err(AX_ERR_ARG, "Passed axLdapGroupList_impl object  is NULL");
  return fill_list(
      r, src->ldap_group_list, src->ldap_group_list_count, "Found insufficient memory while creating ldap-group-list",
      [](const ldap_group_object *s, axLdapGroupInfo *item) {
        // On failure *item may hold a handle without a record, which fill_list then frees.
        if (axErrInfo e = axCreateLdapGroupInfo(item)) return e;
        return axCopyLdapGroupInfo(s, *item);
      },
      axFreeLdapGroupInfo);
}

// The caller receives either a complete list or an error. Whatever *out held before is overwritten
// unfreed, so an old list must be released first.
axErrInfo axBuildLdapGroupList(ldap_group_object *const *array, size_t count, axLdapGroupList *out) {
  if (!array) return err(AX_ERR_ARG, "Passed ldap_group_object object is NULL");
  if (!out) return err(AX_ERR_ARG, "Passed list of IDs is NULL");
  axCreateLdapGroupList(out);
  if (!*out) return err(AX_ERR_INIT, "ldapGroupList object is not initialized properly");
  // axNewLdapGroupInfoFrom already takes a source and a slot, so it serves as make_item without a
  // lambda.
  axErrInfo e = fill_list((*out)->impl, array, count, "Found insufficient memory while creating ldap groups array",
                          axNewLdapGroupInfoFrom, axFreeLdapGroupInfo);
  // fill_list has already emptied the list, so this releases only the record and the handle, and
  // null tells the caller there is nothing to free.
  if (e) {
    axFreeLdapGroupList(*out);
    *out = nullptr;
  }
  return e;
}

// The record is tested before the reply is parsed, so the lambda can rely on r.
axErrInfo axLdapGroupListFromReply(axLdapGroupList_impl *r, const char *reply) {
  if (!r) return err(32, "Passed axLdapGroupList_impl object is NULL");
  return from_reply(reply, SR_DATA_LDAP_GROUP_LIST, "Did not receive response proper data, but STATUS was OK",
                    [r](void *d) { return axCopyLdapGroupList(static_cast<ldap_group_list_object *>(d), r); });
}

// ---- axLdapUserInfo and axLdapUserDetails -----------------------------
axErrInfo axInitLdapUserInfoImpl(axLdapUserDetails_impl *r) {
  if (!r) return err(AX_ERR_ARG, "Pointer to axLdapUserInfo_impl object is NULL");
  // Freeing any earlier user record makes repeated calls possible. If the allocation below fails,
  // r->user becomes null and does not keep the freed address.
  axFreeLdapUserInfoImpl(r->user);
  if (!(r->user = new_record<axLdapUserInfo_impl>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory while init. ldapUserInfoImpl");
  return nullptr;
}

const char *axLdapUserInfoName(const axLdapUserInfo_impl *r) { return r ? r->name : nullptr; }
const char *axLdapUserInfoFullDn(const axLdapUserInfo_impl *r) { return r ? r->fullDn : nullptr; }

void axFreeLdapUserInfoImpl(axLdapUserInfo_impl *r) {
  if (!r) return;
  free(r->name);
  free(r->fullDn);
  free(r);
}

// Stops at the first text that cannot be stored. Texts already stored stay in the record and are
// freed with it.
axErrInfo axCopyLdapUserInfo(const ldap_user_object *src, axLdapUserInfo_impl *r) {
  if (!src) return err(AX_ERR_ARG, "ldap_user_object is NULL");
  if (!r) return err(16, "Destination (axLdapUserInfo object is NULL");
  if (!copy_text(&r->fullDn, src->fullDnName))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing full DN name");
  if (!copy_text(&r->name, src->ldap_user_name))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing ldap user name");
  return nullptr;
}

axErrInfo axCreateLdapUserDetails(axLdapUserDetails *out) {
  if (!out) return err(AX_ERR_ARG, "Pointer to axLdapUserDetails object is NULL");
  if (!(*out = new_cell<axLdapUserDetails_cell>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory while initializing ldapUserDetails");
  // If the record or its group list fails, the handle stays in *out for the caller to free with
  // axFreeLdapUserDetails.
  return axInitLdapUserDetailsImpl(*out);
}

// Creates the record with an empty group list but no user record. That one appears with the first
// copy, so until then the name and full DN getters return null.
axErrInfo axInitLdapUserDetailsImpl(axLdapUserDetails d) {
  if (!d) return err(AX_ERR_ARG, "Pointer to axLdapUserDetails_impl object is NULL");
  if (!(d->impl = new_record<axLdapUserDetails_impl>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory while init. ldapUserDetailsImpl");
  axCreateLdapGroupList(&d->impl->groups);
  // axCreateLdapGroupList returns nothing, so its success is read from the pointer.
  if (!d->impl->groups) return err(AX_ERR_INIT, "axLdapGroupList object cannot be created/initialized");
  return nullptr;
}

const char *axGetLdapUserDetailsName(axLdapUserDetails d) {
  return d && d->impl ? axLdapUserInfoName(d->impl->user) : nullptr;
}
const char *axGetLdapUserDetailsFullDn(axLdapUserDetails d) {
  return d && d->impl ? axLdapUserInfoFullDn(d->impl->user) : nullptr;
}
// The list still belongs to the details object. A later copy replaces it, so the returned handle
// must be neither freed nor kept across a copy.
axLdapGroupList axGetLdapUserDetailsGroups(axLdapUserDetails d) { return d && d->impl ? d->impl->groups : nullptr; }

// Each part may be missing after a failed setup or copy, and the functions called here accept
// null.
void axFreeLdapUserDetailsImpl(axLdapUserDetails_impl *r) {
  if (!r) return;
  axFreeLdapUserInfoImpl(r->user);
  axFreeLdapGroupList(r->groups);
  free(r);
}

void axFreeLdapUserDetails(axLdapUserDetails d) {
  if (!d) return;
  axFreeLdapUserDetailsImpl(d->impl);
  free(d);
}

axErrInfo axCopyLdapUserDetails(const ldap_user_details_object *src, axLdapUserDetails_impl *r) {
  if (!src) return err(AX_ERR_ARG, "Source is NULL");
  if (!r) return err(18, "Destination (axLdapUserDetails_impl object is NULL");
  // Starts from a fresh user record, so a name or full DN missing in the source ends up null
  // instead of keeping the value of an earlier copy.
  if (axErrInfo e = axInitLdapUserInfoImpl(r)) return e;
  if (!copy_text(&r->user->name, src->ldap_user_details_name))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing ldap username");
  if (!copy_text(&r->user->fullDn, src->fullDnName))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing Full DN Name");
  axFreeLdapGroupList(r->groups);
  // axBuildLdapGroupList returns early on a null array without touching its out pointer. Without
  // this reset r->groups would then still hold the freed list.
  r->groups = nullptr;
  return axBuildLdapGroupList(src->groups, src->groups_count, &r->groups);
}

// Converts the reply through from_reply. The cast in the lambda is valid because fill runs only
// when the reply carries user details.
axErrInfo axLdapUserDetailsFromReply(axLdapUserDetails_impl *r, const char *reply) {
  if (!r) return err(18, "Passed axLdapUserDetails_impl object is NULL");
  return from_reply(reply, SR_DATA_LDAP_USER_DETAILS, "Did not receive response data (token), but STATUS was OK",
                    [r](void *d) { return axCopyLdapUserDetails(static_cast<ldap_user_details_object *>(d), r); });
}

// ---- axGroupBaseDetails -------------------------------------------------
axErrInfo axCreateGroupBaseDetails(axGroupBaseDetails *out) {
  if (!out) return err(AX_ERR_ARG, "Given pointer to groupDetails object is null");
  if (!(*out = new_cell<axGroupBaseDetails_cell>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory to initialize axGroupBaseDetails");
  // When the record fails, the handle is freed as well, so the caller gets either a complete
  // object or null.
  if (axErrInfo e = axInitGroupBaseDetailsImpl(*out)) {
    free(*out);
    *out = nullptr;
    return e;
  }
  return nullptr;
}

axErrInfo axInitGroupBaseDetailsImpl(axGroupBaseDetails d) {
  if (!d) return err(AX_ERR_ARG, "Pointer to axGroupBaseDetails_impl object is NULL");
  if (!(d->impl = new_record<axGroupBaseDetails_impl>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory while init. axGroupBaseDetails_impl");
  return nullptr;
}

// Uses separate codes for a missing handle and a missing record, so a caller can tell the two
// cases apart.
axErrInfo axCheckGroupBaseDetails(axGroupBaseDetails d) {
  if (!d) return err(83, "Given axGroupBaseDetails object is NULL");
  if (!d->impl) return err(84, "Given axGroupBaseDetails_impl object is NULL");
  return nullptr;
}

// Since the getters return null both for a missing record and for an unset text, this test tells
// the two apart.
int axHasGroupBaseDetailsImpl(axGroupBaseDetails d) { return d && d->impl ? 1 : 0; }
const char *axGetGroupBaseDetailsId(axGroupBaseDetails d) { return d && d->impl ? d->impl->id : nullptr; }
const char *axGetGroupBaseDetailsName(axGroupBaseDetails d) { return d && d->impl ? d->impl->name : nullptr; }
const char *axGetGroupBaseDetailsDetails(axGroupBaseDetails d) { return d && d->impl ? d->impl->details : nullptr; }
const char *axGetGroupBaseDetailsFullDn(axGroupBaseDetails d) { return d && d->impl ? d->impl->fullDn : nullptr; }

// Empties the record but keeps its memory, so it can be filled again. The final assignment nulls
// the freed pointers, and a second clear does nothing.
void axClearGroupBaseDetailsImpl(axGroupBaseDetails_impl *r) {
  if (!r) return;
  free(r->id);
  free(r->name);
  free(r->details);
  free(r->fullDn);
  *r = axGroupBaseDetails_impl{};
}

void axFreeGroupBaseDetails(axGroupBaseDetails d) {
  if (!d) return;
  axClearGroupBaseDetailsImpl(d->impl);
  // The clear above leaves the record itself allocated, so it needs its own free.
  free(d->impl);
  free(d);
}

axErrInfo axCopyGroupBaseDetailsImpl(const group_base_object *src, axGroupBaseDetails_impl *r) {
  if (!src) return err(AX_ERR_ARG, "Source (group_base_object) is NULL");
  if (!r) return err(84, "Destination (axGroupBaseDetails_impl) object is NULL");
  free(r->id);
  // The id is nulled before axMakeId runs, so an early return there does not leave a freed pointer
  // to be freed again later.
  r->id = nullptr;
  if (axErrInfo e = axMakeId(src->id, &r->id)) return e;
  // From here on a null source text leaves the old one in place, unlike the id, which is always
  // dropped first.
  if (!copy_text(&r->name, src->group_base_name))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing group base details name");
  if (!copy_text(&r->details, src->details))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing group base details");
  if (!copy_text(&r->fullDn, src->fullDnName))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing group base details full DN name");
  return nullptr;
}

axErrInfo axCopyGroupBaseDetails(const group_base_object *src, axGroupBaseDetails d) {
  if (!src) return err(AX_ERR_ARG, "Source (group_base_object) is NULL");
  if (!d) return err(83, "Destination (axGroupBaseDetails object) is NULL");
  return axCopyGroupBaseDetailsImpl(src, d->impl);
}

// After a failed create *out is null. After a failed copy it holds a partly filled object, which
// fill_list frees when this runs as its make_item.
axErrInfo axNewGroupBaseDetailsFrom(const group_base_object *src, axGroupBaseDetails *out) {
  if (!src) return err(AX_ERR_ARG, "group_base_object is NULL");
  if (axErrInfo e = axCreateGroupBaseDetails(out)) return e;
  return axCopyGroupBaseDetails(src, *out);
}

// ---- axGroupBaseDetailsList ---------------------------------------------
axErrInfo axCreateGroupBaseDetailsList(axGroupBaseDetailsList *out) {
  if (!out) return err(AX_ERR_ARG, "Given pointer to axGroupBaseDetailsList object is null");
  if (!(*out = new_cell<axGroupBaseDetailsList_cell>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory to initialize axGroupBaseDetailsList");
  // The handle is withdrawn when its record fails, so a non-null *out always has a record after
  // this call.
  if (!((*out)->impl = new_record<axGroupBaseDetailsList_impl>())) {
    free(*out);
    *out = nullptr;
    return err(AX_ERR_NOMEM, "Found insufficient memory to initialize axGroupBaseDetailsList_impl");
  }
  return nullptr;
}

axGroupBaseDetails *axGetGroupBaseDetailsListItems(axGroupBaseDetailsList l) { return list_items(l); }
axGroupBaseDetails *axGetGroupBaseDetailsListEnd(axGroupBaseDetailsList l) { return list_end(l); }
uint64_t axGetGroupBaseDetailsListCount(const axGroupBaseDetailsList_impl *r) { return r ? r->count : 0; }
// The freeing loop trusts this number, so it has to match the array installed through
// axGroupBaseDetailsListItemsSlot.
void axSetGroupBaseDetailsListCount(axGroupBaseDetailsList_impl *r, uint64_t n) {
  if (r) r->count = n;
}
axGroupBaseDetails **axGroupBaseDetailsListItemsSlot(axGroupBaseDetailsList_impl *r) { return r ? &r->items : nullptr; }

void axFreeGroupBaseDetailsList(axGroupBaseDetailsList l) {
  if (!l) return;
  // Each item is a handle with its own record, so the items need axFreeGroupBaseDetails and not a
  // plain free.
  clear_list(l->impl, axFreeGroupBaseDetails);
  free(l->impl);
  free(l);
}

axErrInfo axBuildGroupBaseDetailsList(group_base_object *const *array, size_t count, axGroupBaseDetailsList *out) {
  if (!array) return err(AX_ERR_ARG, "Passed group_base_object object is NULL");
  if (!out) return err(AX_ERR_ARG, "Passed list of IDs is NULL");
  // On failure the list has already been cleaned up and *out is null, so nothing is left to undo
  // here.
  if (axErrInfo e = axCreateGroupBaseDetailsList(out)) return e;
  axErrInfo e = fill_list((*out)->impl, array, count, "Found insufficient memory while creating ldap groups array",
                          axNewGroupBaseDetailsFrom, axFreeGroupBaseDetails);
  // The items are gone by now. Freeing the empty list and nulling *out keeps the caller from using
  // or freeing it again.
  if (e) {
    axFreeGroupBaseDetailsList(*out);
    *out = nullptr;
  }
  return e;
}

// ---- axPrincipalDetails -------------------------------------------------
axErrInfo axCreatePrincipalDetails(axPrincipalDetails *out) {
  if (!out) return err(AX_ERR_ARG, "Given pointer to axPrincipalDetails object is null");
  if (!(*out = new_cell<axPrincipalDetails_cell>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory to initialize axPrincipalDetails");
  // An error from here leaves the partly built handle in *out, and axFreePrincipalDetails can
  // release it at any stage.
  return axInitPrincipalDetailsImpl(*out);
}

axErrInfo axInitPrincipalDetailsImpl(axPrincipalDetails d) {
  if (!d) return err(AX_ERR_ARG, "Pointer to axPrincipalDetails_impl object is NULL");
  if (!(d->impl = new_record<axPrincipalDetails_impl>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory while init. axPrincipalDetails_impl");
  // The group list is created up front, so a new object already returns an empty list, not null.
  if (axErrInfo e = axCreateGroupBaseDetailsList(&d->impl->groups)) return e;
  if (!d->impl->groups) return err(AX_ERR_INIT, "Could not initialize principal details group list");
  d->impl->reserved1 = 0;
  // The copy function stores the same two reserved values, so a new record and a filled one agree
  // in them.
  d->impl->reserved2 = 2;
  return nullptr;
}

axErrInfo axCheckPrincipalDetails(axPrincipalDetails d) {
  if (!d) return err(81, "Passed axPrincipalDetails object is NULL");
  if (!d->impl) return err(82, "Given axPrincipalDetails_impl object is NULL");
  return nullptr;
}

int axHasPrincipalDetailsImpl(axPrincipalDetails d) { return d && d->impl ? 1 : 0; }
// Each use below defines one exported getter: PRINCIPAL_GETTER(Email, email) becomes
// axGetPrincipalDetailsEmail, which returns impl->email. Name is pasted into a public function
// name, so renaming an entry changes the interface.
#define PRINCIPAL_GETTER(Name, field) \
  const char *axGetPrincipalDetails##Name(axPrincipalDetails d) { return d && d->impl ? d->impl->field : nullptr; }
PRINCIPAL_GETTER(Id, id)
PRINCIPAL_GETTER(UserName, userName)
PRINCIPAL_GETTER(Domain, domain)
PRINCIPAL_GETTER(FirstName, firstName)
PRINCIPAL_GETTER(LastName, lastName)
PRINCIPAL_GETTER(Email, email)
PRINCIPAL_GETTER(Details, details)
PRINCIPAL_GETTER(FullDn, fullDn)
int axGetPrincipalDetailsEnabled(axPrincipalDetails d) { return d && d->impl ? d->impl->enabled : 0; }
axGroupBaseDetailsList axGetPrincipalDetailsGroups(axPrincipalDetails d) {
  return d && d->impl ? d->impl->groups : nullptr;
}

void axClearPrincipalDetailsImpl(axPrincipalDetails_impl *r) {
  if (!r) return;
  // Looping over the addresses of the fields, not their values, lets each one be nulled after its
  // free. A new text field must be added here too, or it will leak.
  for (char **f : {&r->id, &r->userName, &r->domain, &r->firstName, &r->lastName, &r->email, &r->details, &r->fullDn}) {
    free(*f);
    *f = nullptr;
  }
  axFreeGroupBaseDetailsList(r->groups);
  // Only texts and groups are reset. The enabled flag and the reserved values stay as they are.
  r->groups = nullptr;
}

void axFreePrincipalDetails(axPrincipalDetails d) {
  if (!d) return;
  axClearPrincipalDetailsImpl(d->impl);
  free(d->impl);
  free(d);
}

axErrInfo axCopyPrincipalDetailsImpl(const principal_base_details_object *src, axPrincipalDetails_impl *r) {
  if (!src) return err(AX_ERR_ARG, "Source (principal_base_details_object) is NULL");
  if (!r) return err(82, "Destination (axPrincipalDetails_impl) object is NULL");
  free(r->id);
  // Null in the meantime, so a failing axMakeId leaves no pointer to freed memory in the record.
  r->id = nullptr;
  if (axErrInfo e = axMakeId(src->id, &r->id)) return e;
  // Pairs each destination with its source and its own error message, so one loop handles all
  // texts and still names the field that failed.
  const struct {
    char **dst;
    const char *src;
    const char *msg;
  } texts[] = {
      {&r->userName, src->user_details_name, "Found insufficient memory for storing username"},
      {&r->domain, src->domain, "Found insufficient memory for storing domain"},
      {&r->firstName, src->firstName, "Found insufficient memory for storing first name"},
      {&r->lastName, src->lastName, "Found insufficient memory for storing last name"},
      {&r->email, src->email, "Found insufficient memory for storing email"},
      {&r->details, src->details, "Found insufficient memory for storing user details"},
      {&r->fullDn, src->fullDnName, "Found insufficient memory for storing user full DN name"},
  };
  // Stops at the first failure. If the email fails, user name, domain, first name and last name
  // are already the new ones, while details and full DN are still the old ones.
  for (const auto &t : texts)
    if (!copy_text(t.dst, t.src)) return err(AX_ERR_NOMEM, t.msg);
  r->enabled = src->enabled;
  axFreeGroupBaseDetailsList(r->groups);
  // The builder may return before it writes to its out pointer, so the freed list must not stay
  // visible here.
  r->groups = nullptr;
  // The error is held back until the reserved values are set, so they are stored whether or not
  // the groups could be built.
  axErrInfo e = axBuildGroupBaseDetailsList(src->groups, src->groups_count, &r->groups);
  r->reserved1 = 0;
  r->reserved2 = 2;
  return e;
}

axErrInfo axCopyPrincipalDetails(const principal_base_details_object *src, axPrincipalDetails d) {
  if (!src) return err(AX_ERR_ARG, "Source (principal_base_details_object) is NULL");
  if (!d) return err(81, "Destination (axPrincipalDetails object) is NULL");
  // Only the handle is tested here. A missing record is reported by the callee with code 82.
  return axCopyPrincipalDetailsImpl(src, d->impl);
}

// Handle and record are tested before any parsing, so the lambda can use d->impl directly.
axErrInfo axPrincipalDetailsFromReply(axPrincipalDetails d, const char *reply) {
  if (!d) return err(81, "Passed axPrincipalDetails object is NULL");
  if (!d->impl) return err(82, "Passed axPrincipalDetails_impl object is NULL");
  return from_reply(reply, SR_DATA_PRINCIPAL_BASE_DETAILS, "Did not receive principal details info, but STATUS was OK",
                    [d](void *data) {
                      return axCopyPrincipalDetailsImpl(static_cast<principal_base_details_object *>(data), d->impl);
                    });
}

// ---- axServerInfo -------------------------------------------------------
axErrInfo axCreateServerInfo(axServerInfo *out) {
  if (!out) return err(AX_ERR_ARG, "Given pointer to axServerInfo object is null");
  if (!(*out = new_cell<axServerInfo_cell>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory to initialize axServerInfo");
  // On failure the handle is freed too, so *out is either complete or null.
  if (!((*out)->impl = new_record<axServerInfo_impl>())) {
    free(*out);
    *out = nullptr;
    return err(AX_ERR_NOMEM, "Found insufficient memory to initialize axServerInfo_impl");
  }
  return nullptr;
}

axErrInfo axCheckServerInfo(axServerInfo i) {
  if (!i) return err(85, "Given axServerInfo object is NULL");
  if (!i->impl) return err(86, "Given axServerInfo_impl object is NULL");
  return nullptr;
}

int axHasServerInfoImpl(axServerInfo i) { return i && i->impl ? 1 : 0; }
const char *axGetServerInfoName(axServerInfo i) { return i && i->impl ? i->impl->name : nullptr; }
const char *axGetServerInfoValue(axServerInfo i) { return i && i->impl ? i->impl->value : nullptr; }

// Derives the kind from the stored name by exact, case-sensitive comparison: "Server DN" gives
// AX_SERVER_INFO_DN, while "server dn", an unknown name or a missing one gives
// AX_SERVER_INFO_OTHER.
int axGetServerInfoKind(axServerInfo i) {
  const char *name = axGetServerInfoName(i);
  if (!name) return AX_SERVER_INFO_OTHER;
  if (strcmp(name, "Server hostname") == 0) return AX_SERVER_INFO_HOSTNAME;
  if (strcmp(name, "Server DN") == 0) return AX_SERVER_INFO_DN;
  if (strcmp(name, "Server local database version") == 0) return AX_SERVER_INFO_DB_VERSION;
  return AX_SERVER_INFO_OTHER;
}

// Leaves an empty but usable record behind. Its memory is freed separately in axFreeServerInfo.
void axClearServerInfoImpl(axServerInfo_impl *r) {
  if (!r) return;
  free(r->name);
  free(r->value);
  *r = axServerInfo_impl{};
}

void axFreeServerInfo(axServerInfo i) {
  if (!i) return;
  axClearServerInfoImpl(i->impl);
  free(i->impl);
  free(i);
}

// Fields with no source text keep their earlier value, so clear the record first when old and new
// content must not mix.
axErrInfo axCopyServerInfoImpl(const server_info_object *src, axServerInfo_impl *r) {
  if (!src) return err(AX_ERR_ARG, "Source (server_info_object) is NULL");
  if (!r) return err(86, "Destination (axServerInfo_impl) object is NULL");
  if (!copy_text(&r->name, src->server_info_name))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing serverInfo name");
  if (!copy_text(&r->value, src->value))
    return err(AX_ERR_NOMEM, "Found insufficient memory for storing serverInfo's value");
  return nullptr;
}

axErrInfo axCopyServerInfo(const server_info_object *src, axServerInfo i) {
  if (!src) return err(AX_ERR_ARG, "Source (server_info_object) is NULL");
  if (!i) return err(85, "Destination (server_info_object object) is NULL");
  return axCopyServerInfoImpl(src, i->impl);
}

// Takes the handle, not the record, so that a missing handle (85) and a missing record (86) are
// reported differently.
axErrInfo axServerInfoFromReply(axServerInfo i, const char *reply) {
  if (!i) return err(85, "Passed axServerInfo object is NULL");
  if (!i->impl) return err(86, "Passed axServerInfo_impl object is NULL");
  return from_reply(reply, SR_DATA_SERVER_INFO, "Did not receive server info, but STATUS was OK",
                    [i](void *d) { return axCopyServerInfoImpl(static_cast<server_info_object *>(d), i->impl); });
}

// ---- axServerInfoList ---------------------------------------------------
axErrInfo axCreateServerInfoList(axServerInfoList *out) {
  if (!out) return err(AX_ERR_ARG, "Given pointer to axServerInfoList object is null");
  if (!(*out = new_cell<axServerInfoList_cell>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory to initialize axServerInfoList");
  // The init function only attaches the record, so the handle is freed here when that fails.
  if (axErrInfo e = axInitServerInfoListImpl(*out)) {
    free(*out);
    *out = nullptr;
    return e;
  }
  return nullptr;
}

// Replaces l->impl without freeing it, so a record already attached has to be released with
// axFreeServerInfoListImpl beforehand.
axErrInfo axInitServerInfoListImpl(axServerInfoList l) {
  if (!l) return err(AX_ERR_ARG, "Given pointer to axServerInfoList_impl object is null");
  if (!(l->impl = new_record<axServerInfoList_impl>()))
    return err(AX_ERR_NOMEM, "Found insufficient memory to initialize axServerInfoList_impl");
  return nullptr;
}

axServerInfo *axGetServerInfoListItems(axServerInfoList l) { return list_items(l); }
axServerInfo *axGetServerInfoListEnd(axServerInfoList l) { return list_end(l); }
uint64_t axGetServerInfoListCount(const axServerInfoList_impl *r) { return r ? r->count : 0; }
void axSetServerInfoListCount(axServerInfoList_impl *r, uint64_t n) {
  if (r) r->count = n;
}
axServerInfo **axServerInfoListItemsSlot(axServerInfoList_impl *r) { return r ? &r->items : nullptr; }

// Releases items, array and record but not the handle, whose impl must not be used afterwards.
void axFreeServerInfoListImpl(axServerInfoList_impl *r) {
  if (!r) return;
  clear_list(r, axFreeServerInfo);
  free(r);
}

void axFreeServerInfoList(axServerInfoList l) {
  if (!l) return;
  axFreeServerInfoListImpl(l->impl);
  free(l);
}

axErrInfo axCopyServerInfoList(const server_info_list_object *src, axServerInfoList_impl *r) {
  if (!src) return err(AX_ERR_ARG, "Passed server_info_list_object is NULL");
  if (!r) return err(AX_ERR_ARG, "Passed axServerInfoList_impl object is NULL");
  return fill_list(
      r, src->server_info_list, src->server_info_list_count,
      "Found insufficient memory while creating server info list",
      [](const server_info_object *s, axServerInfo *item) {
        // axCreateServerInfo leaves null in the slot when it fails, and fill_list's cleanup
        // accepts that.
        if (axErrInfo e = axCreateServerInfo(item)) return e;
        return axCopyServerInfo(s, *item);
      },
      axFreeServerInfo);
}

// A good reply replaces the whole list. If the reply is rejected before the fill starts, the
// existing items stay untouched.
axErrInfo axServerInfoListFromReply(axServerInfoList l, const char *reply) {
  if (!l) return err(87, "Passed axServerInfoList object is NULL");
  if (!l->impl) return err(88, "Passed axServerInfoList_impl object is NULL");
  return from_reply(reply, SR_DATA_SERVER_INFO_LIST, "Did not receive server info list, but STATUS was OK",
                    [l](void *d) { return axCopyServerInfoList(static_cast<server_info_list_object *>(d), l->impl); });
}

}  // extern "C"
