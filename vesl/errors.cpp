// OpenSSL failures as the layer's error objects.
#include <cstdint>
#include <cstdio>

#include <openssl/err.h>

#include "kbprint.h"
#include "msgrender.h"
#include "vesl_init.h"

// Turns failures from OpenSSL's error queue, or numbers given by a caller, into error records.
// System call failures keep their errno in the code, while others get 145000 plus their number.
// The print functions write the queue out, which also empties it, and return 0.
int vesl_unknown_text(char *buf, size_t size) { return snprintf(buf, size, "%s", "unknown"); }

vesl_result vesl_openssl_error(void) {
  // Peeking reads the oldest entry and leaves it queued. It must come before the debug print,
  // which empties the queue.
  const unsigned long err = ERR_peek_error();
  if (err == 0) return msg_report(4753, msg_code(AREA_OPENSSL, SEV_CRITICAL, 0), "unknown error");
  if (Debug.load(std::memory_order_relaxed) > 1) ERR_print_errors_fp(stderr);
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  DPRINTF(1, "Encountered error (%u) in function %s: %s\n", static_cast<unsigned>(err), text, text);
  // A system call's failure keeps its errno: the system area's code.
  if (ERR_SYSTEM_ERROR(err))
    return msg_report(34245, sys_code(SEV_CRITICAL, static_cast<int>(ERR_GET_REASON(err))), "%s", ARG_ERRTEXT, text);
  // 145000 plus the packed number, in unsigned 32-bit arithmetic.
  const uint32_t code = 145000u + static_cast<uint32_t>(err);
  // For example, 0x0A000086 is 167772294, which gives code 167917294.
  return msg_report(34245, static_cast<int>(code), "%s", ARG_ERRTEXT, text);
}

vesl_result vesl_unknown_error(const char *function, unsigned number) {
  const uint32_t code = 145000u + number;
  return msg_report(80038, static_cast<int>(code), "Encountered unknown error (%u) in function: %s", ARG_UINT,
                    msgarg_uint(number), ARG_ERRTEXT, function);
}

int vesl_print_errors(BIO *bio) {
  ERR_print_errors(bio);
  return 0;
}

int vesl_print_errors_fp(FILE *fp) {
  ERR_print_errors_fp(fp);
  return 0;
}
