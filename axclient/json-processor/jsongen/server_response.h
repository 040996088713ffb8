// JSON bindings of the authentication service's replies.
//
// One plain C structure per schema type: first one member per property,
// named as its JSON key (required properties first); then a one-byte
// presence flag has_<key> per optional property; then a count <key>_count per
// array property. Strings are owned NUL-terminated copies, integers
// json_int_t (signed 64-bit), booleans int (1 or 0), integer arrays blocks of
// json_int_t, object arrays blocks of pointers to structures of their own.
//
// Four functions per type T:
//   json_t_to_T(value, outc_dynamic, outc_prealloc, depth, err, errsize)
//     binds a jansson value; exactly one of outc_dynamic (where to put a new
//     T) and outc_prealloc (a caller's T) is given, otherwise the process is
//     aborted. The top level passes depth 0.
//   T_from_string(out, text, err, errsize)
//     parses text (duplicate keys rejected) and binds it; on failure *out is
//     null.
//   T_destroy(T *)  frees what the structure owns and zeroes it.
//   T_free(T *)     destroy, then free the structure; null does nothing.
// Result codes: 0 success, 201 bad arguments, 202 bad input JSON (syntax or
// schema), 203 bad C values, 204 out of memory, 210 a failure below this
// level (array item, nested object, no union member fits) or the depth
// limit. An English error text is composed into the caller's buffer (err,
// errsize counting the terminating NUL; errsize 0 means no text), innermost
// cause first. The bindings keep no state and may run on many threads.
#pragma once

#include <jansson.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  JSONGEN_OK = 0,
  JSONGEN_BAD_ARGS = 201,
  JSONGEN_BAD_JSON = 202,
  JSONGEN_BAD_STRUCT = 203,
  JSONGEN_NO_MEMORY = 204,
  JSONGEN_NESTED = 210,
};
#define JSONGEN_MAX_DEPTH 100000
#define MAX_ARRAY_SZ 10000000

// Appends the text of code and then message to the error text (code 0
// empties it first); never writes past size; returns code.
int jsongen_add_error(const char *message, int code, char *buffer, size_t size);
// vsnprintf that never writes more than size bytes (size 0: nothing).
int jsongen_snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

#define JSONGEN_DECLARE(T)                                                                                   \
  int json_t_to_##T(json_t *json, T **outc_dynamic, T *outc_prealloc, int depth, char *err, size_t errsize); \
  int T##_from_string(T **out, const char *text, char *err, size_t errsize);                                 \
  void T##_destroy(T *value);                                                                                \
  void T##_free(T *value);

typedef struct full_url {
  char *uri;
} full_url;
JSONGEN_DECLARE(full_url)

typedef struct server_info_object {
  char *server_info_name;
  char *value;
  unsigned char has_value;
} server_info_object;
JSONGEN_DECLARE(server_info_object)

typedef struct group_base_object {
  char *group_base_name;
  char *details;
  char *fullDnName;
  json_int_t id;
  unsigned char has_details;
  unsigned char has_fullDnName;
  unsigned char has_id;
} group_base_object;
JSONGEN_DECLARE(group_base_object)

typedef struct user_account_options_object {
  json_int_t user_account_option_id;
  int passwordMustChange;
  int passwordNeverExpires;
  json_int_t user_account_option_userid;
  unsigned char has_passwordMustChange;
  unsigned char has_passwordNeverExpires;
  unsigned char has_user_account_option_userid;
} user_account_options_object;
JSONGEN_DECLARE(user_account_options_object)

typedef struct server_options_object {
  char *option_name;
  json_int_t id;
  char *value;
  unsigned char has_id;
  unsigned char has_value;
} server_options_object;
JSONGEN_DECLARE(server_options_object)

typedef struct tenant_config_object {
  char *tenant_name;
  char *alias;
  char *details;
  json_int_t id;
  unsigned char has_alias;
  unsigned char has_details;
  unsigned char has_id;
} tenant_config_object;
JSONGEN_DECLARE(tenant_config_object)

typedef struct ldap_user_object {
  char *ldap_user_name;
  char *fullDnName;
  unsigned char has_fullDnName;
} ldap_user_object;
JSONGEN_DECLARE(ldap_user_object)

typedef struct ldap_group_object {
  char *ldap_group_name;
  char *fullDnName;
  unsigned char has_fullDnName;
} ldap_group_object;
JSONGEN_DECLARE(ldap_group_object)

typedef struct ldap_provider_config_object {
  char *domain;
  char *ldap_provider_config_name;
  char *serverAddress;
  int activeDirectory;
  char *groupMemberAttribute;
  char *groupNameAttribute;
  char *groupObjectClass;
  char *groupSearchFilter;
  char *groupSearchPath;
  json_int_t id;
  char *objectClass;
  int searchSubtree;
  json_int_t tenantId;
  char *userDn;
  char *userGroupAttribute;
  char *userIdAttribute;
  char *userObjectClass;
  char *userSearchFilter;
  char *userSearchPath;
  unsigned char has_activeDirectory;
  unsigned char has_groupMemberAttribute;
  unsigned char has_groupNameAttribute;
  unsigned char has_groupObjectClass;
  unsigned char has_groupSearchFilter;
  unsigned char has_groupSearchPath;
  unsigned char has_id;
  unsigned char has_objectClass;
  unsigned char has_searchSubtree;
  unsigned char has_tenantId;
  unsigned char has_userDn;
  unsigned char has_userGroupAttribute;
  unsigned char has_userIdAttribute;
  unsigned char has_userObjectClass;
  unsigned char has_userSearchFilter;
  unsigned char has_userSearchPath;
} ldap_provider_config_object;
JSONGEN_DECLARE(ldap_provider_config_object)

typedef struct principal_details_object {
  char *user_name;
  char *details;
  char *domain;
  char *email;
  int enabled;
  char *firstName;
  char *fullDnName;
  json_int_t *groups;
  json_int_t id;
  char *lastName;
  unsigned char has_details;
  unsigned char has_domain;
  unsigned char has_email;
  unsigned char has_enabled;
  unsigned char has_firstName;
  unsigned char has_fullDnName;
  unsigned char has_groups;
  unsigned char has_id;
  unsigned char has_lastName;
  size_t groups_count;
} principal_details_object;
JSONGEN_DECLARE(principal_details_object)

typedef struct group_details_object {
  char *group_name;
  char *details;
  char *fullDnName;
  json_int_t id;
  json_int_t *users;
  unsigned char has_details;
  unsigned char has_fullDnName;
  unsigned char has_id;
  unsigned char has_users;
  size_t users_count;
} group_details_object;
JSONGEN_DECLARE(group_details_object)

typedef struct version_det {
  char *version;
  struct full_url **uri;
  size_t uri_count;
} version_det;
JSONGEN_DECLARE(version_det)

typedef struct message_object {
  char *description;
  char *url;
  char *message;
  char *id;
} message_object;
JSONGEN_DECLARE(message_object)

typedef struct version_list_object {
  struct version_det **version_list;
  size_t version_list_count;
} version_list_object;
JSONGEN_DECLARE(version_list_object)

typedef struct token_object {
  char *token;
} token_object;
JSONGEN_DECLARE(token_object)

typedef struct group_list_object {
  struct group_details_object **group_list;
  size_t group_list_count;
} group_list_object;
JSONGEN_DECLARE(group_list_object)

typedef struct user_list_object {
  struct principal_details_object **user_list;
  size_t user_list_count;
} user_list_object;
JSONGEN_DECLARE(user_list_object)

typedef struct ldap_provider_list_object {
  struct ldap_provider_config_object **ldap_provider_config_list;
  size_t ldap_provider_config_list_count;
} ldap_provider_list_object;
JSONGEN_DECLARE(ldap_provider_list_object)

typedef struct ldap_user_list_object {
  struct ldap_user_object **ldap_user_list;
  size_t ldap_user_list_count;
} ldap_user_list_object;
JSONGEN_DECLARE(ldap_user_list_object)

typedef struct ldap_group_list_object {
  struct ldap_group_object **ldap_group_list;
  size_t ldap_group_list_count;
} ldap_group_list_object;
JSONGEN_DECLARE(ldap_group_list_object)

typedef struct ser_cert_object {
  char *certificate;
} ser_cert_object;
JSONGEN_DECLARE(ser_cert_object)

typedef struct ldap_user_details_object {
  char *ldap_user_details_name;
  char *fullDnName;
  struct ldap_group_object **groups;
  unsigned char has_fullDnName;
  unsigned char has_groups;
  size_t groups_count;
} ldap_user_details_object;
JSONGEN_DECLARE(ldap_user_details_object)

typedef struct ldap_group_details_object {
  char *ldap_group_details_name;
  char *fullDnName;
  struct ldap_user_object **users;
  unsigned char has_fullDnName;
  unsigned char has_users;
  size_t users_count;
} ldap_group_details_object;
JSONGEN_DECLARE(ldap_group_details_object)

typedef struct passwd_change_resp_object {
  char *description;
  char *op_result_status;
} passwd_change_resp_object;
JSONGEN_DECLARE(passwd_change_resp_object)

typedef struct tenant_list_object {
  struct tenant_config_object **tenant_list;
  size_t tenant_list_count;
} tenant_list_object;
JSONGEN_DECLARE(tenant_list_object)

typedef struct server_options_list_object {
  struct server_options_object **option_list;
  size_t option_list_count;
} server_options_list_object;
JSONGEN_DECLARE(server_options_list_object)

typedef struct user_account_options_list_object {
  struct user_account_options_object **user_account_option_list;
  size_t user_account_option_list_count;
} user_account_options_list_object;
JSONGEN_DECLARE(user_account_options_list_object)

typedef struct principal_base_details_object {
  char *user_details_name;
  char *details;
  char *domain;
  char *email;
  int enabled;
  char *firstName;
  char *fullDnName;
  struct group_base_object **groups;
  json_int_t id;
  char *lastName;
  unsigned char has_details;
  unsigned char has_domain;
  unsigned char has_email;
  unsigned char has_enabled;
  unsigned char has_firstName;
  unsigned char has_fullDnName;
  unsigned char has_groups;
  unsigned char has_id;
  unsigned char has_lastName;
  size_t groups_count;
} principal_base_details_object;
JSONGEN_DECLARE(principal_base_details_object)

typedef struct server_info_list_object {
  struct server_info_object **server_info_list;
  size_t server_info_list_count;
} server_info_list_object;
JSONGEN_DECLARE(server_info_list_object)

typedef struct banner_text_object {
  char *banner;
} banner_text_object;
JSONGEN_DECLARE(banner_text_object)
// The reply envelope. data holds the structure of the union member that
// data_kind names (1 version_list_object ... 24 banner_text_object, tried in
// that order); data_kind 0 means no data.
enum {
  SR_DATA_NONE = 0,
  SR_DATA_VERSION_LIST = 1,
  SR_DATA_TOKEN = 2,
  SR_DATA_LDAP_PROVIDER_CONFIG = 3,
  SR_DATA_GROUP_LIST = 4,
  SR_DATA_USER_LIST = 5,
  SR_DATA_LDAP_PROVIDER_LIST = 6,
  SR_DATA_GROUP_DETAILS = 7,
  SR_DATA_LDAP_USER_LIST = 8,
  SR_DATA_LDAP_GROUP_LIST = 9,
  SR_DATA_PRINCIPAL_DETAILS = 10,
  SR_DATA_SER_CERT = 11,
  SR_DATA_LDAP_USER_DETAILS = 12,
  SR_DATA_LDAP_GROUP_DETAILS = 13,
  SR_DATA_PASSWD_CHANGE_RESP = 14,
  SR_DATA_TENANT_CONFIG = 15,
  SR_DATA_TENANT_LIST = 16,
  SR_DATA_SERVER_OPTIONS = 17,
  SR_DATA_SERVER_OPTIONS_LIST = 18,
  SR_DATA_USER_ACCOUNT_OPTIONS = 19,
  SR_DATA_USER_ACCOUNT_OPTIONS_LIST = 20,
  SR_DATA_PRINCIPAL_BASE_DETAILS = 21,
  SR_DATA_SERVER_INFO = 22,
  SR_DATA_SERVER_INFO_LIST = 23,
  SR_DATA_BANNER_TEXT = 24,
};

typedef union server_response_data {
  void *any;
  version_list_object *version_list_object;
  token_object *token_object;
  ldap_provider_config_object *ldap_provider_config_object;
  group_list_object *group_list_object;
  user_list_object *user_list_object;
  ldap_provider_list_object *ldap_provider_list_object;
  group_details_object *group_details_object;
  ldap_user_list_object *ldap_user_list_object;
  ldap_group_list_object *ldap_group_list_object;
  principal_details_object *principal_details_object;
  ser_cert_object *ser_cert_object;
  ldap_user_details_object *ldap_user_details_object;
  ldap_group_details_object *ldap_group_details_object;
  passwd_change_resp_object *passwd_change_resp_object;
  tenant_config_object *tenant_config_object;
  tenant_list_object *tenant_list_object;
  server_options_object *server_options_object;
  server_options_list_object *server_options_list_object;
  user_account_options_object *user_account_options_object;
  user_account_options_list_object *user_account_options_list_object;
  principal_base_details_object *principal_base_details_object;
  server_info_object *server_info_object;
  server_info_list_object *server_info_list_object;
  banner_text_object *banner_text_object;
} server_response_data;

typedef struct server_response {
  char *status;
  server_response_data data;
  message_object *message;
  unsigned char has_data;
  unsigned char has_message;
  unsigned char data_kind;
} server_response;
JSONGEN_DECLARE(server_response)

#ifdef __cplusplus
}
#endif
