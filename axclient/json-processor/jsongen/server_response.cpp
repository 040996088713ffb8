// The JSON bindings: one table-driven engine over per-type property
// descriptors, and the four public functions of every schema type generated
// from it. A descriptor names each property's key, JSON type, whether it is
// required, its value rule, and where its member, presence flag and count
// sit in the plain C structure.
#include "server_response.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

namespace {

// Turns reply text into heap-allocated C structures and releases them again, both by walking the
// same property tables. from_string parses the text with Jansson, bind makes a zeroed object and
// sends each table row to bind_prop, and nested arrays, objects and unions come back into bind one
// level deeper. Members are reached by byte offset only, so a table and its structure must agree
// in type and layout. A failed bind leaves a partly filled object that free_value can still
// release, because unset members are zero. Error texts pile up in the caller's buffer, innermost
// first.
enum class Kind : unsigned char { String, Integer, Boolean, IntArray, ObjArray, Object, Union };

// Needed ahead of its definition because the three descriptor types point to each other.
struct TypeDesc;

// Lists the alternatives of a union member. kind_offset locates an unsigned char in the owning
// structure that records the match; 0 there means that no alternative is held.
struct UnionDesc {
  const TypeDesc *const *members;  // tried in this order; data_kind is index + 1
  size_t count;
  size_t kind_offset;
};

struct Prop {
  const char *key;
  Kind kind;
  bool required;
  bool min0;               // integer must not be negative
  size_t offset;           // the member
  // Signed so that -1 can mean none; 0 would not do, being the valid offset of a first member.
  ptrdiff_t has_offset;    // presence flag, -1 for a required property
  ptrdiff_t count_offset;  // element count of an array, else -1
  // Null for strings, numbers and booleans, which need no further table.
  const TypeDesc *elem;    // element or object type
  const UnionDesc *un;     // union members
};

// The size drives allocation, zeroing and clearing, so it must be that of the real structure; the
// name appears only in messages.
struct TypeDesc {
  const char *name;
  size_t size;
  const Prop *props;
  size_t nprops;
};

// Nothing checks that V fits the member, so the row's kind has to be right: String is char *,
// Integer json_int_t, Boolean int, a presence flag unsigned char and a count size_t.
template <typename V>
V &member(void *obj, size_t offset) {
  return *reinterpret_cast<V *>(static_cast<char *>(obj) + offset);
}

// Declared early because bind_union discards failed attempts with it, and because it and destroy
// call each other.
void free_value(const TypeDesc &t, void *obj);

// Adds a formatted message with code (only when a text is wanted).
__attribute__((format(printf, 4, 5))) int fail(char *err, size_t size, int code, const char *fmt, ...) {
  // Union attempts pass size 0. Their failures are expected, so the formatting is skipped and only
  // the code goes back.
  if (size == 0) return code;
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  // Cuts a long message at 511 characters and still terminates it, so a long key cannot overrun
  // msg.
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  return jsongen_add_error(msg, code, err, size);
}

// Declared early because the array, union and property binders call it for nested objects.
int bind(const TypeDesc &t, json_t *json, void **dyn, void *pre, int depth, char *err, size_t size);

// Uses 8-byte slots for both array kinds: a slot holds either a json_int_t or a pointer to a
// separately allocated element. On failure it frees nothing, since the block already belongs to
// the object.
int bind_array(const TypeDesc &t, const Prop &p, json_t *v, void *obj, int depth, char *err, size_t size) {
  if (!json_is_array(v))
    return fail(err, size, 202, "Expected property '%s' to be an array as specified in schema.", p.key);
  size_t n = json_array_size(v);
  // Checked before the allocation, so an oversized array costs no further memory here; a size
  // equal to the limit still passes.
  if (n > MAX_ARRAY_SZ)
    return fail(err, size, 202, "Array size for property '%s' is > MAX_ARRAY_SZ which suggests a library error.",
                p.key);
  // A present array is always a block, an empty one included.
  void *slots = calloc(n ? n : 1, 8);
  if (!slots) return fail(err, size, 204, "failure during allocation of property '%s'.", p.key);
  // Stored before the slots are filled, so that destroy finds them after a failure. If item 2 of 5
  // fails, slots 0 to 2 may hold objects and slots 3 and 4 are still null from calloc, which
  // free_value skips.
  member<void *>(obj, p.offset) = slots;
  member<size_t>(obj, static_cast<size_t>(p.count_offset)) = n;
  for (size_t i = 0; i < n; ++i) {
    json_t *item = json_array_get(v, i);
    if (p.kind == Kind::IntArray) {
      if (!json_is_integer(item))
        return fail(err, size, 202, "Expected property '%s' array item to be an integer as specified in schema.",
                    p.key);
      static_cast<json_int_t *>(slots)[i] = json_integer_value(item);
    } else if (bind(*p.elem, item, &static_cast<void **>(slots)[i], nullptr, depth + 1, err, size)) {
      // Adds the place of the failure behind the inner text and changes the code: a 202 from an
      // element reaches the caller as 210, with the 202 wording still in the buffer.
      return fail(err, size, 210, "Error while parsing array item for property '%s' from struct '%s'.", p.key, t.name);
    }
  }
  return 0;
}

// The first alternative that binds wins. Keys unknown to a table are ignored, so the order decides
// when data fits several: {"token":"a","banner":"b"} fails as a version list, then binds as
// token_object with kind 2 and never reaches banner_text_object.
int bind_union(const TypeDesc &t, const Prop &p, json_t *v, void *obj, int depth, char *err, size_t size) {
  // A reference to the member itself, so each attempt builds its object in its final place.
  void *&slot = member<void *>(obj, p.offset);
  for (size_t i = 0; i < p.un->count; ++i) {
    const TypeDesc &alt = *p.un->members[i];
    if (bind(alt, v, &slot, nullptr, depth + 1, nullptr, 0) == 0) {
      // Set only on success and always together with the slot, because destroy picks the type to
      // free from this number.
      member<unsigned char>(obj, p.un->kind_offset) = static_cast<unsigned char>(i + 1);
      return 0;
    }
    // A failed attempt leaves a partial object, which must be freed with the table it was built
    // from. Clearing the slot then keeps a dead pointer out of the structure when no alternative
    // matches.
    free_value(alt, slot);
    slot = nullptr;
  }
  return fail(err, size, 210, "No match for union while parsing property '%s' from struct '%s'.", p.key, t.name);
}

int bind_prop(const TypeDesc &t, const Prop &p, json_t *json, void *obj, int depth, char *err, size_t size) {
  // The reference is borrowed, so it is not released here. Only an absent key gives null; a JSON
  // null is a value and fails the type checks below, even for an optional property.
  json_t *v = json_object_get(json, p.key);
  if (!v) {
    if (p.required) return fail(err, size, 202, "Required property '%s' is missing which violates the schema.", p.key);
    return 0;
  }
  // Lets a reader tell an absent property from a zero one: "id": 0 sets the flag, while no id
  // leaves flag and value at 0. It is set before the value is checked, so it means something only
  // if the whole bind succeeds.
  if (p.has_offset >= 0) member<unsigned char>(obj, static_cast<size_t>(p.has_offset)) = 1;
  switch (p.kind) {
    case Kind::String: {
      if (!json_is_string(v))
        return fail(err, size, 202, "Expected property '%s' to be a string as specified in schema.", p.key);
      size_t len = json_string_length(v);
      char *copy = static_cast<char *>(malloc(len + 1));
      if (!copy) return jsongen_add_error(nullptr, 204, err, size);
      // The extra byte is the terminator that Jansson keeps behind its strings. The copy is needed
      // because from_string releases the JSON tree before it returns.
      memcpy(copy, json_string_value(v), len + 1);
      member<char *>(obj, p.offset) = copy;
      return 0;
    }
    case Kind::Integer: {
      // Jansson keeps integers and reals apart, so 5 passes and 5.0 is refused.
      if (!json_is_integer(v))
        return fail(err, size, 202, "Expected property '%s' to be an integer as specified in schema.", p.key);
      json_int_t value = json_integer_value(v);
      // Zero is allowed: 0 passes and -1 is refused before anything is stored.
      if (p.min0 && value < 0)
        return fail(err, size, 202, "Property '%s' is smaller than 0 which violates the schema.", p.key);
      member<json_int_t>(obj, p.offset) = value;
      return 0;
    }
    case Kind::Boolean:
      if (!json_is_boolean(v))
        return fail(err, size, 202, "Expected property '%s' to be boolean as specified in schema.", p.key);
      member<int>(obj, p.offset) = json_is_true(v) ? 1 : 0;
      return 0;
    case Kind::IntArray:
    case Kind::ObjArray:
      return bind_array(t, p, v, obj, depth, err, size);
    case Kind::Object:
      // Passing the member's address makes bind store the new object there even when it fails, so
      // the parent's destroy releases it.
      if (bind(*p.elem, v, &member<void *>(obj, p.offset), nullptr, depth + 1, err, size))
        return fail(err, size, 210, "Error while parsing property '%s' from struct '%s'.", p.key, t.name);
      return 0;
    case Kind::Union:
      return bind_union(t, p, v, obj, depth, err, size);
  }
  return 0;
}

// Fills either a new object, whose address goes to *dyn, or the caller's memory at pre. On failure
// with dyn the partial object stays in *dyn and the caller must free it; with pre the caller must
// destroy the contents.
int bind(const TypeDesc &t, json_t *json, void **dyn, void *pre, int depth, char *err, size_t size) {
  // True when both or neither are given. That is a mistake in the calling program and not in the
  // input, so it ends the process instead of returning a code.
  if ((dyn == nullptr) == (pre == nullptr)) {
    fprintf(stderr, "json_t_to_%s: exactly one of outc_dynamic and outc_prealloc must be given\n", t.name);
    abort();
  }
  void *obj = pre;
  if (dyn) {
    // The address is handed out before any check, so an early return below does not lose the
    // block.
    obj = *dyn = calloc(1, t.size);
    if (!obj) return jsongen_add_error(nullptr, 204, err, size);
  }
  // Needed for memory supplied by the caller, whose old contents are overwritten without being
  // freed. From here on destroy works on the object however early the bind stops.
  memset(obj, 0, t.size);
  if (!json_is_object(json)) return fail(err, size, 202, "Expected object of type '%s'.", t.name);
  // Depth starts at 0 in from_string. The deepest path in the tables is server_response 0,
  // version_list_object 1, version_det 2, full_url 3; a caller of json_t_to_ functions may start
  // higher.
  if (depth > JSONGEN_MAX_DEPTH)
    return fail(err, size, 210, "Error maximum recursion depth encountered while generating '%s'.", t.name);
  // Stops at the first failure, so table order decides which error is reported, and the later
  // members stay zero. Keys that no row names are never looked at.
  for (size_t i = 0; i < t.nprops; ++i)
    if (int rc = bind_prop(t, t.props[i], json, obj, depth, err, size)) return rc;
  return 0;
}

// Frees what the object holds but not the object itself, so it also suits structures in the
// caller's own memory.
void destroy(const TypeDesc &t, void *obj) {
  for (size_t i = 0; i < t.nprops; ++i) {
    const Prop &p = t.props[i];
    // These hold no pointer, and reading a pointer from an int member would run past it. The
    // matching cases at the end of the switch only complete it.
    if (p.kind == Kind::Integer || p.kind == Kind::Boolean) continue;
    void *value = member<void *>(obj, p.offset);
    switch (p.kind) {
      case Kind::String:
      case Kind::IntArray:
        free(value);
        break;
      case Kind::ObjArray: {
        size_t n = member<size_t>(obj, static_cast<size_t>(p.count_offset));
        // An absent array has a null pointer, which the test on value covers; elements never
        // reached by a failed bind are null and are skipped by free_value.
        for (size_t k = 0; value && k < n; ++k) free_value(*p.elem, static_cast<void **>(value)[k]);
        free(value);
        break;
      }
      case Kind::Object:
        free_value(*p.elem, value);
        break;
      case Kind::Union: {
        unsigned kind = member<unsigned char>(obj, p.un->kind_offset);
        // Kind 0 means that nothing was bound, so only 1 to count may index the table: kind 2
        // selects members[1], the token object.
        if (kind >= 1 && kind <= p.un->count) free_value(*p.un->members[kind - 1], value);
        break;
      }
      case Kind::Integer:
      case Kind::Boolean:
        break;
    }
  }
  // With pointers, counts and kinds back at zero, a second destroy finds nothing to free.
  memset(obj, 0, t.size);
}

// Accepts null, which array slots, optional objects and failed allocations rely on.
void free_value(const TypeDesc &t, void *obj) {
  if (!obj) return;
  destroy(t, obj);
  free(obj);
}

// On success *out is the caller's to free with the matching _free function. On failure it is null,
// provided that out itself was given.
int from_string(const TypeDesc &t, void **out, const char *text, char *err, size_t size) {
  // Code 0 empties the buffer. Without this, new messages would be added behind the text of an
  // earlier call.
  jsongen_add_error(nullptr, 0, err, size);
  if (!out) return jsongen_add_error("Output parameter cannot be NULL", 201, err, size);
  *out = nullptr;
  json_error_t jerr;
  // A repeated key is an error instead of the last value silently winning. Without further flags
  // Jansson accepts only an array or object at the top; an array parses but then fails the object
  // check in bind.
  json_t *json = json_loads(text, JSON_REJECT_DUPLICATES, &jerr);
  if (!json) {
    char local[200];
    jsongen_snprintf(local, sizeof local, "JSON parsing error: %s in %s line: %d col: %d\n", jerr.text, jerr.source,
                     jerr.line, jerr.column);
    return jsongen_add_error(local, 202, err, size);
  }
  int rc = bind(t, json, out, nullptr, 0, err, size);
  if (rc) {
    // bind may leave a partial object, so it is released here and callers never receive one.
    free_value(t, *out);
    *out = nullptr;
  }
  // Can go now on both paths, since the bound object holds copies and no references into the tree.
  json_decref(json);
  return rc;
}

// Relies on the naming rule of the structures: the flag of a property is has_ followed by its key,
// and an array's length is the key followed by _count.
#define HAS(T, KEY) static_cast<ptrdiff_t>(offsetof(T, has_##KEY))
#define CNT(T, KEY) static_cast<ptrdiff_t>(offsetof(T, KEY##_count))
// One name serves as both JSON key and C member, so renaming a member also changes the key that is
// accepted.
#define PROP(T, KEY, kind, req, min0, has, cnt, elem) \
  Prop { #KEY, Kind::kind, req, min0, offsetof(T, KEY), has, cnt, elem, nullptr }
#define STRING_REQ(T, KEY) PROP(T, KEY, String, true, false, -1, -1, nullptr)
#define STRING_OPT(T, KEY) PROP(T, KEY, String, false, false, HAS(T, KEY), -1, nullptr)
#define INTEGER_REQ(T, KEY) PROP(T, KEY, Integer, true, false, -1, -1, nullptr)
#define INTEGER_OPT(T, KEY) PROP(T, KEY, Integer, false, false, HAS(T, KEY), -1, nullptr)
#define INTEGER_MIN0_OPT(T, KEY) PROP(T, KEY, Integer, false, true, HAS(T, KEY), -1, nullptr)
#define BOOLEAN_OPT(T, KEY) PROP(T, KEY, Boolean, false, false, HAS(T, KEY), -1, nullptr)
#define INT_ARRAY_OPT(T, KEY) PROP(T, KEY, IntArray, false, false, HAS(T, KEY), CNT(T, KEY), nullptr)
// Takes the address of the element's table, which must therefore be defined further up.
#define OBJ_ARRAY_REQ(T, KEY, U) PROP(T, KEY, ObjArray, true, false, -1, CNT(T, KEY), &k##U)
#define OBJ_ARRAY_OPT(T, KEY, U) PROP(T, KEY, ObjArray, false, false, HAS(T, KEY), CNT(T, KEY), &k##U)
// Counts the rows from the array itself, so a new row needs no second edit.
#define TYPE(T) \
  TypeDesc { #T, sizeof(T), k##T##_props, std::size(k##T##_props) }

// Schema types, each after the types it contains.
const Prop kfull_url_props[] = {
    STRING_REQ(full_url, uri),
};
const TypeDesc kfull_url = TYPE(full_url);

const Prop kserver_info_object_props[] = {
    STRING_REQ(server_info_object, server_info_name),
    STRING_OPT(server_info_object, value),
};
const TypeDesc kserver_info_object = TYPE(server_info_object);

// The id may not be negative here: {"group_base_name":"g","id":-1} is refused. Most other id rows
// have no such limit.
const Prop kgroup_base_object_props[] = {
    STRING_REQ(group_base_object, group_base_name),
    STRING_OPT(group_base_object, details),
    STRING_OPT(group_base_object, fullDnName),
    INTEGER_MIN0_OPT(group_base_object, id),
};
const TypeDesc kgroup_base_object = TYPE(group_base_object);

const Prop kuser_account_options_object_props[] = {
    INTEGER_REQ(user_account_options_object, user_account_option_id),
    BOOLEAN_OPT(user_account_options_object, passwordMustChange),
    BOOLEAN_OPT(user_account_options_object, passwordNeverExpires),
    INTEGER_OPT(user_account_options_object, user_account_option_userid),
};
const TypeDesc kuser_account_options_object = TYPE(user_account_options_object);

const Prop kserver_options_object_props[] = {
    STRING_REQ(server_options_object, option_name),
    INTEGER_OPT(server_options_object, id),
    STRING_OPT(server_options_object, value),
};
const TypeDesc kserver_options_object = TYPE(server_options_object);

const Prop ktenant_config_object_props[] = {
    STRING_REQ(tenant_config_object, tenant_name),
    STRING_OPT(tenant_config_object, alias),
    STRING_OPT(tenant_config_object, details),
    INTEGER_OPT(tenant_config_object, id),
};
const TypeDesc ktenant_config_object = TYPE(tenant_config_object);

const Prop kldap_user_object_props[] = {
    STRING_REQ(ldap_user_object, ldap_user_name),
    STRING_OPT(ldap_user_object, fullDnName),
};
const TypeDesc kldap_user_object = TYPE(ldap_user_object);

const Prop kldap_group_object_props[] = {
    STRING_REQ(ldap_group_object, ldap_group_name),
    STRING_OPT(ldap_group_object, fullDnName),
};
const TypeDesc kldap_group_object = TYPE(ldap_group_object);

// All three required strings must be present; with one missing, this alternative of the data union
// does not match.
const Prop kldap_provider_config_object_props[] = {
    STRING_REQ(ldap_provider_config_object, domain),
    STRING_REQ(ldap_provider_config_object, ldap_provider_config_name),
    STRING_REQ(ldap_provider_config_object, serverAddress),
    BOOLEAN_OPT(ldap_provider_config_object, activeDirectory),
    STRING_OPT(ldap_provider_config_object, groupMemberAttribute),
    STRING_OPT(ldap_provider_config_object, groupNameAttribute),
    STRING_OPT(ldap_provider_config_object, groupObjectClass),
    STRING_OPT(ldap_provider_config_object, groupSearchFilter),
    STRING_OPT(ldap_provider_config_object, groupSearchPath),
    INTEGER_OPT(ldap_provider_config_object, id),
    STRING_OPT(ldap_provider_config_object, objectClass),
    BOOLEAN_OPT(ldap_provider_config_object, searchSubtree),
    INTEGER_OPT(ldap_provider_config_object, tenantId),
    STRING_OPT(ldap_provider_config_object, userDn),
    STRING_OPT(ldap_provider_config_object, userGroupAttribute),
    STRING_OPT(ldap_provider_config_object, userIdAttribute),
    STRING_OPT(ldap_provider_config_object, userObjectClass),
    STRING_OPT(ldap_provider_config_object, userSearchFilter),
    STRING_OPT(ldap_provider_config_object, userSearchPath),
};
const TypeDesc kldap_provider_config_object = TYPE(ldap_provider_config_object);

// Groups are plain integer ids here, while principal_base_details_object carries them as full
// group objects. The different required name keys keep the two apart in the union.
const Prop kprincipal_details_object_props[] = {
    STRING_REQ(principal_details_object, user_name),  STRING_OPT(principal_details_object, details),
    STRING_OPT(principal_details_object, domain),     STRING_OPT(principal_details_object, email),
    BOOLEAN_OPT(principal_details_object, enabled),   STRING_OPT(principal_details_object, firstName),
    STRING_OPT(principal_details_object, fullDnName), INT_ARRAY_OPT(principal_details_object, groups),
    INTEGER_OPT(principal_details_object, id),        STRING_OPT(principal_details_object, lastName),
};
const TypeDesc kprincipal_details_object = TYPE(principal_details_object);

const Prop kgroup_details_object_props[] = {
    STRING_REQ(group_details_object, group_name), STRING_OPT(group_details_object, details),
    STRING_OPT(group_details_object, fullDnName), INTEGER_MIN0_OPT(group_details_object, id),
    INT_ARRAY_OPT(group_details_object, users),
};
const TypeDesc kgroup_details_object = TYPE(group_details_object);

// The uri array is required but may be empty, so a reader must check uri_count before taking the
// first entry.
const Prop kversion_det_props[] = {
    STRING_REQ(version_det, version),
    OBJ_ARRAY_REQ(version_det, uri, full_url),
};
const TypeDesc kversion_det = TYPE(version_det);

// Since all four strings are required, a message object lacking one of them makes the whole
// envelope fail.
const Prop kmessage_object_props[] = {
    STRING_REQ(message_object, description),
    STRING_REQ(message_object, url),
    STRING_REQ(message_object, message),
    STRING_REQ(message_object, id),
};
const TypeDesc kmessage_object = TYPE(message_object);

const Prop kversion_list_object_props[] = {
    OBJ_ARRAY_REQ(version_list_object, version_list, version_det),
};
const TypeDesc kversion_list_object = TYPE(version_list_object);

const Prop ktoken_object_props[] = {
    STRING_REQ(token_object, token),
};
const TypeDesc ktoken_object = TYPE(token_object);

const Prop kgroup_list_object_props[] = {
    OBJ_ARRAY_REQ(group_list_object, group_list, group_details_object),
};
const TypeDesc kgroup_list_object = TYPE(group_list_object);

const Prop kuser_list_object_props[] = {
    OBJ_ARRAY_REQ(user_list_object, user_list, principal_details_object),
};
const TypeDesc kuser_list_object = TYPE(user_list_object);

const Prop kldap_provider_list_object_props[] = {
    OBJ_ARRAY_REQ(ldap_provider_list_object, ldap_provider_config_list, ldap_provider_config_object),
};
const TypeDesc kldap_provider_list_object = TYPE(ldap_provider_list_object);

const Prop kldap_user_list_object_props[] = {
    OBJ_ARRAY_REQ(ldap_user_list_object, ldap_user_list, ldap_user_object),
};
const TypeDesc kldap_user_list_object = TYPE(ldap_user_list_object);

const Prop kldap_group_list_object_props[] = {
    OBJ_ARRAY_REQ(ldap_group_list_object, ldap_group_list, ldap_group_object),
};
const TypeDesc kldap_group_list_object = TYPE(ldap_group_list_object);

const Prop kser_cert_object_props[] = {
    STRING_REQ(ser_cert_object, certificate),
};
const TypeDesc kser_cert_object = TYPE(ser_cert_object);

// Without groups the member is null and its count 0; with an empty list the member is a block and
// the count still 0. The presence flag separates the two as well.
const Prop kldap_user_details_object_props[] = {
    STRING_REQ(ldap_user_details_object, ldap_user_details_name),
    STRING_OPT(ldap_user_details_object, fullDnName),
    OBJ_ARRAY_OPT(ldap_user_details_object, groups, ldap_group_object),
};
const TypeDesc kldap_user_details_object = TYPE(ldap_user_details_object);

const Prop kldap_group_details_object_props[] = {
    STRING_REQ(ldap_group_details_object, ldap_group_details_name),
    STRING_OPT(ldap_group_details_object, fullDnName),
    OBJ_ARRAY_OPT(ldap_group_details_object, users, ldap_user_object),
};
const TypeDesc kldap_group_details_object = TYPE(ldap_group_details_object);

const Prop kpasswd_change_resp_object_props[] = {
    STRING_REQ(passwd_change_resp_object, description),
    STRING_REQ(passwd_change_resp_object, op_result_status),
};
const TypeDesc kpasswd_change_resp_object = TYPE(passwd_change_resp_object);

const Prop ktenant_list_object_props[] = {
    OBJ_ARRAY_REQ(tenant_list_object, tenant_list, tenant_config_object),
};
const TypeDesc ktenant_list_object = TYPE(tenant_list_object);

const Prop kserver_options_list_object_props[] = {
    OBJ_ARRAY_REQ(server_options_list_object, option_list, server_options_object),
};
const TypeDesc kserver_options_list_object = TYPE(server_options_list_object);

const Prop kuser_account_options_list_object_props[] = {
    OBJ_ARRAY_REQ(user_account_options_list_object, user_account_option_list, user_account_options_object),
};
const TypeDesc kuser_account_options_list_object = TYPE(user_account_options_list_object);

const Prop kprincipal_base_details_object_props[] = {
    STRING_REQ(principal_base_details_object, user_details_name),
    STRING_OPT(principal_base_details_object, details),
    STRING_OPT(principal_base_details_object, domain),
    STRING_OPT(principal_base_details_object, email),
    BOOLEAN_OPT(principal_base_details_object, enabled),
    STRING_OPT(principal_base_details_object, firstName),
    STRING_OPT(principal_base_details_object, fullDnName),
    OBJ_ARRAY_OPT(principal_base_details_object, groups, group_base_object),
    INTEGER_OPT(principal_base_details_object, id),
    STRING_OPT(principal_base_details_object, lastName),
};
const TypeDesc kprincipal_base_details_object = TYPE(principal_base_details_object);

const Prop kserver_info_list_object_props[] = {
    OBJ_ARRAY_REQ(server_info_list_object, server_info_list, server_info_object),
};
const TypeDesc kserver_info_list_object = TYPE(server_info_list_object);

const Prop kbanner_text_object_props[] = {
    STRING_REQ(banner_text_object, banner),
};
const TypeDesc kbanner_text_object = TYPE(banner_text_object);
// The envelope: status, then the data union, then the message.
const TypeDesc *const kDataMembers[] = {
    &kversion_list_object,
    &ktoken_object,
    &kldap_provider_config_object,
    &kgroup_list_object,
    &kuser_list_object,
    &kldap_provider_list_object,
    &kgroup_details_object,
    &kldap_user_list_object,
    &kldap_group_list_object,
    &kprincipal_details_object,
    &kser_cert_object,
    &kldap_user_details_object,
    &kldap_group_details_object,
    &kpasswd_change_resp_object,
    &ktenant_config_object,
    &ktenant_list_object,
    &kserver_options_object,
    &kserver_options_list_object,
    &kuser_account_options_object,
    &kuser_account_options_list_object,
    &kprincipal_base_details_object,
    &kserver_info_object,
    &kserver_info_list_object,
    &kbanner_text_object,
};
// data_kind is the position in the list plus one, from 1 for the version list to 24 for the
// banner. Inserting or reordering entries would change the numbers that readers of data_kind
// compare, and also which alternative wins.
const UnionDesc kDataUnion = {kDataMembers, std::size(kDataMembers), offsetof(server_response, data_kind)};
// Data and message are optional, but once present they must bind: "data": null matches no
// alternative and fails the reply with 210.
const Prop kserver_response_props[] = {
    STRING_REQ(server_response, status),
    Prop{"data", Kind::Union, false, false, offsetof(server_response, data), HAS(server_response, data), -1, nullptr,
         &kDataUnion},
    Prop{"message", Kind::Object, false, false, offsetof(server_response, message), HAS(server_response, message), -1,
         &kmessage_object, nullptr},
};
const TypeDesc kserver_response = TYPE(server_response);

}  // namespace

extern "C" {

// With size 0 the text goes to a scratch byte, so buffer may then be null. The result is the full
// length wanted, not the length written: "abcdef" into 4 bytes stores "abc" and returns 6.
int jsongen_snprintf(char *buffer, size_t size, const char *format, ...) {
  char scratch[1];
  va_list ap;
  va_start(ap, format);
  int n = size == 0 ? vsnprintf(scratch, sizeof scratch, format, ap) : vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return n;
}

// Appends a fixed text for the code and then the message, and returns the code so that callers can
// report and return in one statement. For codes other than 0 the buffer must already be
// initialised.
int jsongen_add_error(const char *message, int code, char *buffer, size_t size) {
  // Must come first, because size - 1 below would wrap around for size 0.
  if (size == 0 || !buffer) return code;
  if (code == 0) buffer[0] = '\0';
  // Finds the end of the existing text without reading past the buffer; if there is no terminator,
  // the last byte becomes one.
  size_t len = strnlen(buffer, size - 1);
  buffer[len] = '\0';
  // Keeps len at size - 1 or less and the text terminated. With an empty 20-byte buffer, the
  // 26-character text for code 202 is cut to 19 characters, and further appends add nothing.
  auto append = [&](const char *text) {
    size_t n = strnlen(text, size - 1 - len);
    memcpy(buffer + len, text, n);
    len += n;
    buffer[len] = '\0';
  };
  switch (code) {
    case 0:
      break;
    case 201:
      append("Internal Error: Bad Arguments. ");
      break;
    case 202:
      append("Input JSON string is bad. ");
      break;
    case 203:
      append("C structure has bad values. ");
      break;
    case 204:
      append("Out of memory when trying to convert C structure to JSON. ");
      break;
    case 210:
      // Code 210 follows an inner error whose text is already in the buffer, so it adds only a
      // separator.
      append(" ");
      break;
    default: {
      int n = jsongen_snprintf(buffer + len, size - len, "Unknown vekto library error %d. ", code);
      // The return value is the wanted length and can exceed the room left, so it is capped;
      // otherwise len would point past the buffer.
      if (n > 0) len += static_cast<size_t>(n) < size - 1 - len ? static_cast<size_t>(n) : size - 1 - len;
      buffer[len] = '\0';
    }
  }
  if (message) append(message);
  return code;
}

// Gives each type its typed C entry points over the shared engine. The json_t_to_ form works on a
// tree that the caller keeps, and both _destroy and _free accept null.
#define JSONGEN_DEFINE(T)                                                                                     \
  int json_t_to_##T(json_t *json, T **outc_dynamic, T *outc_prealloc, int depth, char *err, size_t errsize) { \
    return bind(k##T, json, reinterpret_cast<void **>(outc_dynamic), outc_prealloc, depth, err, errsize);     \
  }                                                                                                           \
  int T##_from_string(T **out, const char *text, char *err, size_t errsize) {                                 \
    return from_string(k##T, reinterpret_cast<void **>(out), text, err, errsize);                             \
  }                                                                                                           \
  void T##_destroy(T *value) {                                                                                \
    if (value) destroy(k##T, value);                                                                          \
  }                                                                                                           \
  void T##_free(T *value) { free_value(k##T, value); }

// Each line needs a table named k plus the type name above; a new schema type needs both.
JSONGEN_DEFINE(full_url)
JSONGEN_DEFINE(server_info_object)
JSONGEN_DEFINE(group_base_object)
JSONGEN_DEFINE(user_account_options_object)
JSONGEN_DEFINE(server_options_object)
JSONGEN_DEFINE(tenant_config_object)
JSONGEN_DEFINE(ldap_user_object)
JSONGEN_DEFINE(ldap_group_object)
JSONGEN_DEFINE(ldap_provider_config_object)
JSONGEN_DEFINE(principal_details_object)
JSONGEN_DEFINE(group_details_object)
JSONGEN_DEFINE(version_det)
JSONGEN_DEFINE(message_object)
JSONGEN_DEFINE(version_list_object)
JSONGEN_DEFINE(token_object)
JSONGEN_DEFINE(group_list_object)
JSONGEN_DEFINE(user_list_object)
JSONGEN_DEFINE(ldap_provider_list_object)
JSONGEN_DEFINE(ldap_user_list_object)
JSONGEN_DEFINE(ldap_group_list_object)
JSONGEN_DEFINE(ser_cert_object)
JSONGEN_DEFINE(ldap_user_details_object)
JSONGEN_DEFINE(ldap_group_details_object)
JSONGEN_DEFINE(passwd_change_resp_object)
JSONGEN_DEFINE(tenant_list_object)
JSONGEN_DEFINE(server_options_list_object)
JSONGEN_DEFINE(user_account_options_list_object)
JSONGEN_DEFINE(principal_base_details_object)
JSONGEN_DEFINE(server_info_list_object)
JSONGEN_DEFINE(banner_text_object)
JSONGEN_DEFINE(server_response)

}  // extern "C"
