// Internal to libqem: the byte-run reader that the primitive filters and the
// object decoder share.
#pragma once

#include "qe_xdr.h"

namespace qe_xdr_detail {

// Padding bytes after a run of `length` bytes.
inline unsigned padding(unsigned length) { return (4u - length % 4u) % 4u; }

// Reads `total` bytes into new memory with `extra` bytes of room after them,
// growing it only as the bytes arrive; NULL when the stream fails first
// (nothing is kept).
char *read_new(qe_xdr_stream *x, unsigned total, unsigned extra);

}  // namespace qe_xdr_detail
