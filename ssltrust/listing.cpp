// The certificate listing of qdxssltrust: seven lines a certificate.
#include <cstdlib>

#include "kbprint.h"
#include "kbstatus.h"
#include "kbtsd.h"
#include "trust.h"
#include "vesl_chain.h"

// Parses the PEM text into a chain and prints its certificates in chain order, numbered from 0; a
// parse failure returns its message record before anything is printed, and null means success.
msgrec *trust_print_chain(const char *pem) {
  vesl_chain chain;
  if (msgrec *rec = vesl_chain_from_pem(pem, &chain)) return rec;
  for (int i = 0; i < chain.count; ++i) {
    const vesl_cert_info *info = chain.info[i];
    kb_printf("\tidx: %d\n", i);
    kb_printf("\tsubject: %s\n", info->subject);
    kb_printf("\tissuer: %s\n", info->issuer);
    kb_printf("\tValidity Not Before: %s\n", info->not_before);
    kb_printf("\tValidity Not After: %s\n", info->not_after);
    kb_printf("\tfinger print sha1: ");
    // Two hex digits a byte plus the terminating NUL: a 20-byte SHA-1 needs 41.
    const size_t size = 2 * static_cast<size_t>(info->fingerprint_length) + 1;
    char *hex = static_cast<char *>(xmalloc(size));
    bytes_to_hex(info->fingerprint, info->fingerprint_length, hex, size);
    kb_printf("%s\n", hex);
    free(hex);
    kb_printf("\tsigning algorithm: %d\n", info->sig_alg);
  }
  // Comes after the loop, which reads through pointers held in the chain.
  vesl_chain_free(&chain);
  return nullptr;
}
