// Set-up of the TLS layer and its result and error conventions.
//
// Every operation of the layer returns a vesl_result: the calling thread's
// error object (a msgrec from its ring of records), NULL on success. Results
// go to output arguments. The caller never frees an error object; it may
// release its strings early with msgrec_release.
//
// Codes the layer puts into error objects (composed by the runtime):
//   15022        a required pointer argument is NULL (EINVAL recorded as the
//                thread's last error)
//   15038        an operation that needs set-up ran before a successful
//                vesl_init (ENOSYS recorded)
//   15000+errno  allocation, file or socket failure
//   145000+e     an OpenSSL call failed; e is OpenSSL's packed error number
//                of the oldest queued error, added in unsigned 32-bit
//                arithmetic; 145000 alone ("unknown error") when the queue
//                is empty
//   132000       wrong method, key type, digest or algorithm id
//   133000       TLS shutdown not finished
//   135022       output buffer too small
//   13xyyy       a TLS connection step failed with vesl_ssl_status yyy
#pragma once

#include <cstddef>
#include <cstdio>

#include <openssl/bio.h>

#include "msgrec.h"

typedef msgrec *vesl_result;

// Runs the once-only set-up (OpenSSL strings and configuration file
// /opt/qdx/ssl/openssl.cnf, the FIPS provider when <base>/debug/fipsenable
// exists, the lock table, the entropy check). NULL once the layer is set up,
// else message 89616 (code 15022). A failed set-up is not retried until
// vesl_reset. With VESL_NOOP in the environment (ignored in a set-user-id
// process) the layer counts as set up and OpenSSL is left alone.
vesl_result vesl_init(void);
// Clears the set-up flag and re-arms the once-control; frees nothing.
void vesl_reset(void);
// Frees the lock table. Always succeeds; does not clear the set-up flag.
vesl_result vesl_cleanup(void);
// Called before vesl_init: the set-up leaves FIPS mode alone.
void vesl_disable_fips(void);
// Verbosity of the random seeding. The layer never seeds from predictable
// input, so there is nothing the flag makes it print.
void vesl_set_rng_verbose(int on);
// vesl_init / vesl_cleanup; 0 on success, else 1 with the error's text copied
// into buf (bounded, terminated) and the record's strings released.
int vesl_init_errtext(char *buf, size_t size);
int vesl_cleanup_errtext(char *buf, size_t size);

// RAND_status; a level-1 debug line when it is 0.
int vesl_rand_status(void);
// Adds data (required) to OpenSSL's generator; succeeds.
vesl_result vesl_rand_seed(const void *data, int length);

// Writes "unknown" into buf (snprintf rules); snprintf's result.
int vesl_unknown_text(char *buf, size_t size);
// The error object for the current OpenSSL failure: message 34245 with the
// oldest queued error (the queue is not emptied unless Debug > 1, which
// prints it), or message 4753 "unknown error" (code 145000) for an empty queue.
// A system error that OpenSSL queued (a failed open or socket call) carries
// the system code 15000 + errno in place of 145000 + the packed number.
vesl_result vesl_openssl_error(void);
// Message 80038, code 145000 + number, naming the function.
vesl_result vesl_unknown_error(const char *function, unsigned number);
// Print and empty OpenSSL's error queue; 0.
int vesl_print_errors(BIO *bio);
int vesl_print_errors_fp(FILE *fp);
