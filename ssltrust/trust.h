// qdxssltrust: fetches the certificate chain an HTTPS server presents, prints
// every certificate, and on "yes" (or with -q) stores the chain as PEM text
// in the certificate file; with -b prints the certificates of that file.
#pragma once

#include <cstddef>

#include "msgrec.h"

// Longest URL, host and certificate path (buffer sizes).
constexpr size_t TRUST_TEXT_MAX = 12288;

// The whole program; its exit status (0 or 1).
int qdxssltrust_main(int argc, char **argv);
// The usage text on standard error.
void trust_usage(void);
// Prints each certificate of the PEM text (7 lines each) on standard output;
// NULL, or the TLS layer's error object when the text cannot be parsed.
msgrec *trust_print_chain(const char *pem);
// The whole file as a new NUL-terminated text (caller frees), or NULL after
// a line on standard output saying why. The file is opened once without
// waiting (a FIFO or a device never blocks) and must be a regular file of at
// most 204800 bytes; symbolic links at the path are followed only when the
// caller or root owns each of them. A file that ends before the size it had
// when opened is a failure.
char *trust_read_file(const char *path);
// Replaces the certificate file with the text: a new file beside it, renamed
// over it once written and closed (the old file stays on failure). Symbolic
// links at the path are followed when the caller or root owns each of them
// (else 141609 with EPERM): the text is written beside the final target and
// renamed over the target, and the links stay. A target that exists and is
// not a regular file (a device, a FIFO, a directory) is refused, and so is
// a file of another account (not the directory's owner) in a sticky
// directory every account may write. An
// existing file keeps its mode and owner; a new one gets 0644 less the
// umask. NULL, or error record 141609 (open) or 141607 (write, close or
// rename).
msgrec *trust_write_file(const char *path, const char *text);

// Splits an "https://host[:port][/path]" URL (the scheme already checked)
// into the host text (bounded by host_size) and the port: the text after the
// host's last ':' (cut at its first '/') read with atoi, else 443. A host of
// the form "[address]" loses its brackets.
void trust_split_url(const char *url, char *host, size_t host_size, int *port);
