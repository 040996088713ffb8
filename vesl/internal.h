// Helpers shared by the layer's units: argument and set-up refusals, the
// set-up flag and the connection data index.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "errarea.h"
#include "kbstatus.h"
#include "msgrec.h"

namespace vesl_internal {

// Records err as the thread's last error (errno kind) and returns the SYSTEM
// area's error object for it (15000 + err).
inline msgrec *sys_error(int err) {
  kb_set_error(err, KB_ERR_ERRNO);
  return msg_area_error(1, err);
}
inline msgrec *einval() { return sys_error(EINVAL); }

// 1 after a successful vesl_init (or with the no-op switch).
int initialised();
// The 15038 refusal when the layer is not set up, else NULL.
msgrec *need_init();
// The SSL ex-data index that carries a connection's chain record, made on
// first use.
int app_data_index();
// 1 when the process runs with raised privileges (set-user-id and the like):
// environment switches are not honoured then.
bool secure_process();

// Clears a secret text (a private key's PEM form) and frees it; NULL ignored.
inline void free_secret(char *text) {
  if (text == nullptr) return;
  OPENSSL_cleanse(text, strlen(text));
  free(text);
}

// Takes the error object of a failed PEM read and empties OpenSSL's queue, so
// that a later failure is reported with its own error.
msgrec *pem_read_error();

}  // namespace vesl_internal

// Returns the EINVAL error object from the enclosing operation when the
// argument is NULL.
#define VESL_REQUIRE(arg)                                   \
  do {                                                      \
    if ((arg) == nullptr) return ::vesl_internal::einval(); \
  } while (0)
