// Fuzzes the PEM chain parser: the input is a PEM text. The chain holds at
// most 20 certificates, each with its information record, and every text of
// a record is terminated within its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vesl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (vesl_init(), true);
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  vesl_chain chain;
  if (vesl_chain_from_pem(text.c_str(), &chain) == nullptr) {
    if (chain.count < 1 || chain.count > VESL_CHAIN_MAX) abort();
    for (int i = 0; i < chain.count; ++i) {
      const vesl_cert_info *info = chain.info[i];
      if (chain.certs[i] == nullptr || info == nullptr) abort();
      if (memchr(info->subject, '\0', sizeof info->subject) == nullptr ||
          memchr(info->issuer, '\0', sizeof info->issuer) == nullptr ||
          memchr(info->not_before, '\0', sizeof info->not_before) == nullptr ||
          memchr(info->not_after, '\0', sizeof info->not_after) == nullptr)
        abort();
      if (info->fingerprint_length != 20) abort();
    }
  } else if (chain.count != 0) {
    abort();
  }
  vesl_chain_free(&chain);
  if (chain.count != 0) abort();
  return 0;
}
