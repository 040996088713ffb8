// XDR primitive filters (RFC 4506): numbers, fixed and counted bytes,
// strings, references, optional data and unions, and the free calls.
#include <cstdlib>
#include <cstring>

#include "qe_xdr.h"
#include "xdr_read.h"

namespace {

const char kZeros[4] = {0, 0, 0, 0};

// Shared by all the free calls. It has no operations, so a filter run on it can release memory but
// any attempt to read or write fails.
qe_xdr_stream free_stream_record = {QE_XDR_FREE, nullptr};

using qe_xdr_detail::padding;
using qe_xdr_detail::read_new;

// Folds larger limits into QE_XDR_NO_LIMIT, so the later tests against that mark catch them too.
unsigned clamp_max(unsigned max) { return max > QE_XDR_NO_LIMIT ? QE_XDR_NO_LIMIT : max; }

// These wrappers turn a missing table or a missing operation into a plain failure, and any nonzero
// result into 1.
int get32(qe_xdr_stream *x, int32_t *v) { return x->ops && x->ops->get_int32 && x->ops->get_int32(x, v) ? 1 : 0; }
int put32(qe_xdr_stream *x, const int32_t *v) { return x->ops && x->ops->put_int32 && x->ops->put_int32(x, v) ? 1 : 0; }
int get_long(qe_xdr_stream *x, long *v) { return x->ops && x->ops->get_long && x->ops->get_long(x, v) ? 1 : 0; }
int put_long(qe_xdr_stream *x, const long *v) { return x->ops && x->ops->put_long && x->ops->put_long(x, v) ? 1 : 0; }
int get64(qe_xdr_stream *x, int64_t *v) { return x->ops && x->ops->get_hyper && x->ops->get_hyper(x, v) ? 1 : 0; }
int put64(qe_xdr_stream *x, const int64_t *v) { return x->ops && x->ops->put_hyper && x->ops->put_hyper(x, v) ? 1 : 0; }
// An empty run succeeds without asking the stream, which lets callers pass a NULL buffer with
// length 0.
int get_bytes(qe_xdr_stream *x, char *buf, unsigned n) {
  return n == 0 || (x->ops && x->ops->get_bytes && x->ops->get_bytes(x, buf, n)) ? 1 : 0;
}
int put_bytes(qe_xdr_stream *x, const char *buf, unsigned n) {
  return n == 0 || (x->ops && x->ops->put_bytes && x->ops->put_bytes(x, buf, n)) ? 1 : 0;
}

// One 4-byte unit through a 32-bit cell: T is stored as the unit `to_unit`
// gives and read back with `from_unit`.
template <typename T, typename To, typename From>
int unit32(qe_xdr_stream *x, T *value, To to_unit, From from_unit) {
  // A missing value is refused for freeing too; otherwise any operation but encode and decode
  // succeeds and leaves the value alone. qe_xdr_union relies on this to keep its discriminant
  // while freeing.
  if (!x || !value) return 0;
  int32_t cell;
  switch (x->op) {
    case QE_XDR_ENCODE:
      cell = to_unit(*value);
      return put32(x, &cell);
    case QE_XDR_DECODE:
      // The value is assigned only after a good read, so a failed decode leaves the old one.
      if (!get32(x, &cell)) return 0;
      *value = from_unit(cell);
      return 1;
    default:
      return 1;
  }
}

// One unit through the stream's long operations.
template <typename T, typename To, typename From>
int unit_long(qe_xdr_stream *x, T *value, To to_long, From from_long) {
  if (!x || !value) return 0;
  // The cell is a long, whose width depends on the platform; the conversions of the callers settle
  // which bits count.
  long cell;
  switch (x->op) {
    case QE_XDR_ENCODE:
      cell = to_long(*value);
      return put_long(x, &cell);
    case QE_XDR_DECODE:
      if (!get_long(x, &cell)) return 0;
      *value = from_long(cell);
      return 1;
    default:
      return 1;
  }
}

template <typename T>
int hyper(qe_xdr_stream *x, T *value) {
  if (!x || !value) return 0;
  int64_t cell;
  switch (x->op) {
    case QE_XDR_ENCODE:
      // Copies the bit pattern, so signed, unsigned and double share one path: 1.0 travels as
      // 3ff00000 00000000. T must be 8 bytes wide.
      std::memcpy(&cell, value, sizeof cell);
      return put64(x, &cell);
    case QE_XDR_DECODE:
      if (!get64(x, &cell)) return 0;
      std::memcpy(value, &cell, sizeof cell);
      return 1;
    default:
      return 1;
  }
}

// Consumes the fill bytes whatever they hold, which keeps the stream on a unit boundary.
int read_padding(qe_xdr_stream *x, unsigned pad) {
  char scratch[4];
  return get_bytes(x, scratch, pad);
}

// Five bytes take twelve on the wire: the length unit, the data and three zeros.
int encode_bytes(qe_xdr_stream *x, const char *data, unsigned length) {
  const int32_t unit = static_cast<int32_t>(length);
  return put32(x, &unit) && put_bytes(x, data, length) && put_bytes(x, kZeros, padding(length));
}

// Runs the filter over a freshly allocated object that failed to decode so
// that what it holds goes with it.
void discard(void **obj, qe_xdr_filter filter) {
  // The filter must cope with a half-filled object: callers pass one that calloc zeroed, so
  // members not reached yet are NULL. Contents go first, while the object can still be read.
  filter(&free_stream_record, *obj);
  std::free(*obj);
  *obj = nullptr;
}

}  // namespace

// Reads `total` bytes into a new buffer with `extra` unset bytes behind them for the caller's use.
// NULL stands for both a failed allocation and a short read, and the buffer is then already freed.
// On success the caller owns it.
char *qe_xdr_detail::read_new(qe_xdr_stream *x, unsigned total, unsigned extra) {
  // A run within one chunk: one allocation and one read.
  if (total <= QE_XDR_DECODE_CHUNK) {
    // Asks for at least one byte, because malloc(0) may return NULL and that would look like a
    // failure.
    char *buf = static_cast<char *>(std::malloc(total + extra ? total + extra : 1));
    if (buf && !get_bytes(x, buf, total)) {
      std::free(buf);
      buf = nullptr;
    }
    return buf;
  }
  unsigned have = 0;
  // Starts with one chunk and grows only as data really arrives, so a large length in front of a
  // short input does not allocate its full size.
  unsigned room = (total < QE_XDR_DECODE_CHUNK ? total : QE_XDR_DECODE_CHUNK) + extra;
  char *buf = static_cast<char *>(std::malloc(room ? room : 1));
  if (!buf) return nullptr;
  while (have < total) {
    const unsigned step = total - have < QE_XDR_DECODE_CHUNK ? total - have : QE_XDR_DECODE_CHUNK;
    // Doubles the room, capped at the final size. With chunk C, a total of 5C and no extra, the
    // room goes C, 2C, 4C, 5C.
    if (have + step + extra > room) {
      unsigned want = room * 2 > have + step + extra ? room * 2 : have + step + extra;
      if (want > total + extra) want = total + extra;
      char *grown = static_cast<char *>(std::realloc(buf, want));
      // A failed realloc leaves the old block valid; the check after the loop frees it.
      if (!grown) break;
      buf = grown;
      room = want;
    }
    if (!get_bytes(x, buf + have, step)) break;
    have += step;
  }
  if (have < total) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}

int qe_xdr_void(qe_xdr_stream *, void *) { return 1; }

int qe_xdr_int(qe_xdr_stream *x, int32_t *v) {
  return unit32(
      x, v, [](int32_t a) { return a; }, [](int32_t c) { return c; });
}
int qe_xdr_uint(qe_xdr_stream *x, uint32_t *v) {
  return unit32(
      x, v, [](uint32_t a) { return static_cast<int32_t>(a); }, [](int32_t c) { return static_cast<uint32_t>(c); });
}
int qe_xdr_enum(qe_xdr_stream *x, int *v) {
  return unit32(
      x, v, [](int a) { return static_cast<int32_t>(a); }, [](int32_t c) { return static_cast<int>(c); });
}
// Normalises both ways: 5 is written as 1, and any nonzero unit reads as 1.
int qe_xdr_bool(qe_xdr_stream *x, int *v) {
  return unit32(
      x, v, [](int a) { return static_cast<int32_t>(a != 0); }, [](int32_t c) { return c != 0 ? 1 : 0; });
}
int qe_xdr_int32(qe_xdr_stream *x, int *v) { return qe_xdr_enum(x, v); }
int qe_xdr_uint32(qe_xdr_stream *x, unsigned int *v) {
  return unit32(
      x, v, [](unsigned a) { return static_cast<int32_t>(a); }, [](int32_t c) { return static_cast<unsigned>(c); });
}
// Keeps the low 32 bits when encoding and sign-extends when decoding, so values outside the 32-bit
// range do not survive the trip.
int qe_xdr_long32(qe_xdr_stream *x, long *v) {
  return unit32(
      x, v, [](long a) { return static_cast<int32_t>(static_cast<uint32_t>(a)); },
      [](int32_t c) { return static_cast<long>(c); });
}
int qe_xdr_long32b(qe_xdr_stream *x, long *v) { return qe_xdr_long32(x, v); }
// Zero-extends when decoding: ffffffff gives 4294967295, also with a 64-bit long.
int qe_xdr_ulong32(qe_xdr_stream *x, unsigned long *v) {
  return unit32(
      x, v, [](unsigned long a) { return static_cast<int32_t>(static_cast<uint32_t>(a)); },
      [](int32_t c) { return static_cast<unsigned long>(static_cast<uint32_t>(c)); });
}
// Takes a whole unit on the wire. Decoding keeps its low 16 bits, so 0001ffff gives -1, without a
// range error.
int qe_xdr_short(qe_xdr_stream *x, short *v) {
  return unit32(
      x, v, [](short a) { return static_cast<int32_t>(a); },
      [](int32_t c) { return static_cast<short>(static_cast<uint16_t>(c)); });
}
int qe_xdr_ushort(qe_xdr_stream *x, unsigned short *v) {
  return unit32(
      x, v, [](unsigned short a) { return static_cast<int32_t>(a); },
      [](int32_t c) { return static_cast<unsigned short>(c); });
}
// Going through signed char gives the same unit whether or not plain char is signed: byte ff is
// written as ffffffff.
int qe_xdr_char(qe_xdr_stream *x, char *v) {
  return unit32(
      x, v, [](char a) { return static_cast<int32_t>(static_cast<signed char>(a)); },
      [](int32_t c) { return static_cast<char>(static_cast<uint8_t>(c)); });
}

int qe_xdr_long(qe_xdr_stream *x, long *v) {
  return unit_long(
      x, v, [](long a) { return a; }, [](long c) { return c; });
}
// A stream may hand back a sign-extended long; the step through uint32_t drops the upper bits
// again.
int qe_xdr_ulong(qe_xdr_stream *x, unsigned long *v) {
  return unit_long(
      x, v, [](unsigned long a) { return static_cast<long>(a); },
      [](long c) { return static_cast<unsigned long>(static_cast<uint32_t>(c)); });
}
// Carries the 32-bit pattern, not the number. -1.0f is bf800000, which can come back as a negative
// long; the cast to uint32_t restores the pattern.
int qe_xdr_float(qe_xdr_stream *x, float *v) {
  return unit_long(
      x, v,
      [](float a) {
        uint32_t bits;
        std::memcpy(&bits, &a, sizeof bits);
        return static_cast<long>(bits);
      },
      [](long c) {
        const uint32_t bits = static_cast<uint32_t>(c);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
      });
}

int qe_xdr_hyper(qe_xdr_stream *x, int64_t *v) { return hyper(x, v); }
int qe_xdr_uhyper(qe_xdr_stream *x, uint64_t *v) { return hyper(x, v); }
int qe_xdr_double(qe_xdr_stream *x, double *v) { return hyper(x, v); }

int qe_xdr_opaque(qe_xdr_stream *x, char *buffer, unsigned count) {
  if (!x) return 0;
  // Decided before the buffer is looked at, so a NULL buffer is fine when there is nothing to
  // move. The count itself is not on the wire; both sides must know it.
  if (count == 0 || x->op == QE_XDR_FREE) return 1;
  if (!buffer) return 0;
  switch (x->op) {
    case QE_XDR_DECODE:
      return get_bytes(x, buffer, count) && read_padding(x, padding(count));
    case QE_XDR_ENCODE:
      return put_bytes(x, buffer, count) && put_bytes(x, kZeros, padding(count));
    default:
      return 0;
  }
}
int qe_xdr_opaque20(qe_xdr_stream *x, char *buffer) { return qe_xdr_opaque(x, buffer, 20); }
int qe_xdr_opaque20b(qe_xdr_stream *x, char *buffer) { return qe_xdr_opaque(x, buffer, 20); }

int qe_xdr_bytes(qe_xdr_stream *x, char **data, unsigned *length, unsigned max) {
  if (!x || !data || !length) return 0;
  max = clamp_max(max);
  switch (x->op) {
    case QE_XDR_ENCODE:
      // Refused before the length unit goes out, so nothing is written for a run that is too long
      // or has no data.
      if (*length > max || (*length > 0 && !*data)) return 0;
      return encode_bytes(x, *data, *length);
    case QE_XDR_DECODE: {
      uint32_t n;
      // The new length is stored before the data is read, so after a failed read it can stand
      // beside a NULL pointer. A length of 0 succeeds and leaves the data pointer as it was.
      if (!qe_xdr_uint(x, &n) || n > max) return 0;
      *length = n;
      if (n == 0) return 1;
      const unsigned pad = padding(n);
      if (*data) {
        // The caller's buffer: only with a real limit on what may arrive.
        if (max >= QE_XDR_NO_LIMIT) return 0;
        return get_bytes(x, *data, n) && read_padding(x, pad);
      }
      // The cap applies to buffers allocated here. Data and padding are then read in one run, so
      // the block is up to three bytes longer than the length says.
      if (n > QE_XDR_DECODE_CAP) return 0;
      *data = read_new(x, n + pad, 0);
      return *data != nullptr;
    }
    case QE_XDR_FREE:
      std::free(*data);
      *data = nullptr;
      return 1;
    default:
      return 0;
  }
}

int qe_xdr_string(qe_xdr_stream *x, char **text, unsigned max) {
  if (!x || !text) return 0;
  max = clamp_max(max);
  switch (x->op) {
    case QE_XDR_ENCODE: {
      // A NULL text is written as an empty string; its pointer is never read, since put_bytes
      // skips a run of 0.
      const size_t len = *text ? std::strlen(*text) : 0;
      if (len > max) return 0;
      const unsigned n = static_cast<unsigned>(len);
      const int32_t unit = static_cast<int32_t>(n);
      if (!put32(x, &unit)) return 0;
      // With three bytes over a unit, the NUL is the one padding byte.
      if (n % 4 == 3) return put_bytes(x, *text, n + 1);
      return put_bytes(x, *text, n) && put_bytes(x, kZeros, padding(n));
    }
    case QE_XDR_DECODE: {
      uint32_t n;
      if (!qe_xdr_uint(x, &n) || n > max) return 0;
      const unsigned pad = padding(n);
      // The caller's buffer needs room for max + 1 bytes. The NUL is stored even when the read
      // fails, so the buffer ends up terminated either way.
      if (*text) {
        if (max >= QE_XDR_NO_LIMIT) return 0;
        // With one padding byte, as for n = 7, the run is read in one go, because that byte falls
        // where the NUL belongs.
        const int ok = pad == 1 ? get_bytes(x, *text, n + 1) : get_bytes(x, *text, n) && read_padding(x, pad);
        (*text)[n] = '\0';
        return ok;
      }
      if (n > QE_XDR_DECODE_CAP) return 0;
      // Makes n + 3 bytes in all, so the NUL always fits: n = 4 reads 4 and keeps 3 spare, while n
      // = 5 reads 8 and the NUL replaces a padding byte.
      char *buf = read_new(x, n + pad, 3 - pad);
      if (!buf) return 0;
      buf[n] = '\0';
      *text = buf;
      return 1;
    }
    case QE_XDR_FREE:
      std::free(*text);
      *text = nullptr;
      return 1;
    default:
      return 0;
  }
}

int qe_xdr_string_any(qe_xdr_stream *x, char **text) { return qe_xdr_string(x, text, QE_XDR_NO_LIMIT); }

// Codes the object with no presence unit, so decoding always expects one. `made` records that the
// object was allocated here: only then does a failed decode discard it, while an object of the
// caller's stays with its contents.
int qe_xdr_reference(qe_xdr_stream *x, void **obj, unsigned size, qe_xdr_filter filter) {
  if (!x || !obj || !filter) return 0;
  bool made = false;
  if (!*obj) {
    if (x->op == QE_XDR_FREE) return 1;
    if (x->op == QE_XDR_DECODE) {
      if (!(*obj = std::calloc(1, size ? size : 1))) return 0;
      made = true;
    }
  }
  const int rc = filter(x, *obj);
  if (x->op == QE_XDR_FREE) {
    // Freed whatever the filter returned, after the filter has released what the object holds.
    std::free(*obj);
    *obj = nullptr;
  } else if (!rc && made) {
    discard(obj, filter);
  }
  return rc;
}

// Like qe_xdr_reference, but led by a unit that says whether the object follows; this is what lets
// a NULL pointer travel.
int qe_xdr_optional(qe_xdr_stream *x, void **obj, unsigned size, qe_xdr_filter filter) {
  if (!x || !obj || !filter) return 0;
  switch (x->op) {
    case QE_XDR_ENCODE: {
      const int32_t present = *obj != nullptr;
      if (!put32(x, &present)) return 0;
      return present ? filter(x, *obj) : 1;
    }
    case QE_XDR_DECODE: {
      int32_t present;
      if (!get32(x, &present)) return 0;
      // Any nonzero unit counts as present. For an absent object the pointer is cleared without
      // freeing, so whoever owned the earlier object must still hold it.
      if (!present) {
        *obj = nullptr;
        return 1;
      }
      bool made = false;
      if (!*obj) {
        if (!(*obj = std::calloc(1, size ? size : 1))) return 0;
        made = true;
      }
      const int rc = filter(x, *obj);
      // An object allocated here is taken back on failure and the pointer is NULL again; one that
      // was there already stays, partly overwritten.
      if (!rc && made) discard(obj, filter);
      return rc;
    }
    case QE_XDR_FREE:
      // The filter's result is ignored, so freeing succeeds for a NULL pointer and for contents
      // the filter objects to.
      if (*obj) {
        filter(x, *obj);
        std::free(*obj);
        *obj = nullptr;
      }
      return 1;
    default:
      return 0;
  }
}

int qe_xdr_union(qe_xdr_stream *x, int *discriminant, void *arm, const qe_xdr_arm *table,
                 qe_xdr_filter default_filter) {
  // On the free stream this changes nothing, so the discriminant in memory picks the arm to
  // release. It also refuses a NULL stream or discriminant before either is used below.
  if (!qe_xdr_enum(x, discriminant)) return 0;
  // The table ends at the first entry without a filter. Without a match or a default filter the
  // call fails, though the discriminant has been coded by then.
  for (const qe_xdr_arm *a = table; a && a->filter; ++a)
    if (a->value == *discriminant) return a->filter(x, arm);
  return default_filter ? default_filter(x, arm) : 0;
}

// Releases what the object holds but not the object, which suits one on the stack or inside
// another structure.
void qe_xdr_free_contents(qe_xdr_filter filter, void *obj) {
  if (obj && filter) filter(&free_stream_record, obj);
}

// For objects that came from malloc or calloc. Without a filter the block is still freed, but not
// what it points to.
void qe_xdr_free(qe_xdr_filter filter, void *obj) {
  if (!obj) return;
  qe_xdr_free_contents(filter, obj);
  std::free(obj);
}
