// A memory stream for the XDR filters: encoding appends big-endian units to
// a byte vector, decoding reads them from a byte range and fails at its end.
// Implements the operations the filters call; the others stay empty.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qe_xdr.h"

namespace xdrtest {

// The filters see only the base, with its operation and its table of functions; those functions
// cast back to reach the buffers. One object serves one direction: encoding uses `out`, decoding
// the other fields.
struct MemStream : qe_xdr_stream {
  std::vector<uint8_t> out;     // encode
  // Borrowed: the caller's bytes must outlive the stream.
  const uint8_t *in = nullptr;  // decode
  size_t in_size = 0;
  size_t pos = 0;
  // Raised before the length check in get_bytes, so requests that are then refused count as well.
  size_t largest_get = 0;  // longest byte run asked for

  // The cast holds because the functions in table() are installed only by encoder() and decoder(),
  // on a MemStream.
  static MemStream *self(qe_xdr_stream *x) { return static_cast<MemStream *>(x); }

  static int put4(qe_xdr_stream *x, uint32_t u) {
    uint8_t b[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
    self(x)->out.insert(self(x)->out.end(), b, b + 4);
    return 1;
  }
  static int get4(qe_xdr_stream *x, uint32_t *u) {
    MemStream *m = self(x);
    // pos moves only after such a check, so it never passes in_size and the subtraction cannot
    // wrap.
    if (m->in_size - m->pos < 4) return 0;
    const uint8_t *b = m->in + m->pos;
    *u = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    m->pos += 4;
    return 1;
  }
  // Sign-extends the unit: ffffffff gives -1 even where long has 64 bits.
  static int get_long(qe_xdr_stream *x, long *v) {
    uint32_t u;
    if (!get4(x, &u)) return 0;
    *v = static_cast<int32_t>(u);
    return 1;
  }
  static int put_long(qe_xdr_stream *x, const long *v) { return put4(x, static_cast<uint32_t>(*v)); }
  static int get_int32(qe_xdr_stream *x, int32_t *v) {
    uint32_t u;
    if (!get4(x, &u)) return 0;
    *v = static_cast<int32_t>(u);
    return 1;
  }
  static int put_int32(qe_xdr_stream *x, const int32_t *v) { return put4(x, static_cast<uint32_t>(*v)); }
  static int get_hyper(qe_xdr_stream *x, int64_t *v) {
    uint32_t hi, lo;
    // The high half comes first. If the low half is missing, the high half stays consumed and pos
    // ends four bytes further on.
    if (!get4(x, &hi) || !get4(x, &lo)) return 0;
    *v = static_cast<int64_t>(uint64_t(hi) << 32 | lo);
    return 1;
  }
  static int put_hyper(qe_xdr_stream *x, const int64_t *v) {
    const uint64_t u = static_cast<uint64_t>(*v);
    return put4(x, uint32_t(u >> 32)) && put4(x, uint32_t(u));
  }
  static int get_bytes(qe_xdr_stream *x, char *buf, unsigned n) {
    MemStream *m = self(x);
    if (n > m->largest_get) m->largest_get = n;
    if (m->in_size - m->pos < n) return 0;
    std::memcpy(buf, m->in + m->pos, n);
    m->pos += n;
    return 1;
  }
  static int put_bytes(qe_xdr_stream *x, const char *buf, unsigned n) {
    self(x)->out.insert(self(x)->out.end(), buf, buf + n);
    return 1;
  }

  static const qe_xdr_ops *table() {
    // Filled by position, so the order must follow the members of qe_xdr_ops. The table is shared
    // by all streams and holds no state.
    static const qe_xdr_ops t = {get_long, put_long, get_bytes, put_bytes, nullptr,   nullptr,  nullptr,
                                 nullptr,  nullptr,  get_int32, put_int32, get_hyper, put_hyper};
    return &t;
  }

  static MemStream encoder() {
    MemStream m;
    m.op = QE_XDR_ENCODE;
    m.ops = table();
    return m;
  }
  static MemStream decoder(const uint8_t *data, size_t size) {
    MemStream m;
    m.op = QE_XDR_DECODE;
    m.ops = table();
    m.in = data;
    m.in_size = size;
    return m;
  }
  static MemStream decoder(const std::vector<uint8_t> &bytes) { return decoder(bytes.data(), bytes.size()); }
  bool at_end() const { return pos == in_size; }
};

// Bytes from hexadecimal digits; blanks are ignored.
inline std::vector<uint8_t> hex(const std::string &text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  // Takes digits in pairs, so "0000000c" gives 0, 0, 0, 12; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const std::vector<uint8_t> &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A blank after every four bytes shows the units and reads back through hex().
    if (i && i % 4 == 0) out += ' ';
    out += d[bytes[i] >> 4];
    out += d[bytes[i] & 15];
  }
  return out;
}

// The hex units of an attribute list whose one attribute holds a list value
// nested `levels` list values deep.
inline std::string nested(int levels) {
  // Each level opens with a present attribute named "a" of type 9, its value list and one present
  // value of type 9; the last unit tells whether another level follows. The tail closes two lists
  // per level, values and attributes. The caller writes the presence unit ahead of the outermost
  // list.
  std::string head, tail;
  for (int i = 0; i < levels; ++i) {
    head += "00000001 00000001 61000000 00000009 00000001 00000001 00000009 ";
    head += i + 1 < levels ? "00000001 " : "00000000 ";
    tail += "00000000 00000000 ";
  }
  return head + tail;
}

}  // namespace xdrtest
