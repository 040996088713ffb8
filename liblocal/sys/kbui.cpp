// Twenty-byte identifiers: making, stamping, comparing and the two text forms.

#include "kbui.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "kbpathform.h"
#include "kbprint.h"
#include "kbresolver.h"
#include "kbsocket.h"
#include "kbstring.h"
#include "kbtime.h"

namespace {

// Process-wide stamping state: the hardware address of the first
// non-loopback interface (searched again while it is still all zero) and the
// 16-bit counter.
std::mutex stamp_mutex;
unsigned char stamp_mac[6];
uint16_t stamp_counter = 0;

bool mac_is_zero(const unsigned char mac[6]) {
  for (int i = 0; i < 6; i++)
    if (mac[i] != 0) return false;
  return true;
}

// Runs with stamp_mutex held by kbui_stamp. If the interface list cannot be read, or holds nothing
// but loopback entries, stamp_mac stays all zero and the next stamp searches again.
void find_hardware_address() {
  kb_netif *list = nullptr;
  if (kb_getnetifs(&list) != 0) return;
  for (const kb_netif *n = list; n; n = n->next) {
    if (kb_sockaddr_is_loopback(reinterpret_cast<const sockaddr *>(&n->address))) continue;
    memcpy(stamp_mac, n->mac, sizeof stamp_mac);
    break;
  }
  kb_freenetifs(list);
}

// The words are stored in network byte order; reading them through here gives host-order numbers.
uint32_t word(const kbui_t *id, int i) { return ntohl(id->words[i]); }

// Sums the 20 bytes as stored, in network order, so the input does not depend on the host's byte
// order. Both the writer and the parser of the long text form use it.
uint32_t cksum20(const kbui_t *id) {
  uint32_t reg;
  kb_cksum_init(&reg);
  kb_cksum_update(&reg, id->words, sizeof id->words);
  kb_cksum_final(&reg, sizeof id->words);
  return reg;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight hex digits at text into *out; false when any is missing.
bool hex8(const char *text, uint32_t *out) {
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    const int d = hex_value(text[i]);
    // A terminating NUL is not a hex digit either, so a short text stops the loop before anything
    // past its end is read.
    if (d < 0) return false;
    // Each digit shifts the earlier ones up four bits: "0000001f" ends as 1 << 4 | 15 = 31.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

void kbui_internal::stamp_reset() {
  std::lock_guard<std::mutex> lock(stamp_mutex);
  memset(stamp_mac, 0, sizeof stamp_mac);
  stamp_counter = 0;
}

// The parameter order is not the storage order: stamp comes before time in the call, but time goes
// to words[2] and stamp to words[3].
void kbui_set(kbui_t *id, uint32_t kind, uint32_t value, uint32_t stamp, uint32_t time, uint32_t hardware) {
  if (!id) return;
  id->words[0] = htonl(kind);
  id->words[1] = htonl(value);
  id->words[2] = htonl(time);
  id->words[3] = htonl(stamp);
  id->words[4] = htonl(hardware);
}

// Gives the three varying parts of an identifier; a caller passes null for those it does not want.
// The counter step and the copy of the address happen under one lock, so concurrent callers get
// different counter values until the 16 bits wrap.
void kbui_stamp(uint32_t *time, uint32_t *stamp, uint32_t *hardware) {
  unsigned char mac[6];
  uint16_t counter;
  {
    std::lock_guard<std::mutex> lock(stamp_mutex);
    if (mac_is_zero(stamp_mac)) find_hardware_address();
    // The first stamp after a reset carries 1; after 65535 the counter wraps to 0.
    counter = ++stamp_counter;
    memcpy(mac, stamp_mac, sizeof mac);
  }
  if (time) *time = static_cast<uint32_t>(kb_time(nullptr));
  // Counter in the upper half, the first two address bytes in the lower, mac[0] lowest. Counter 1
  // with an address starting 02:42 gives 0x00014202.
  if (stamp) *stamp = static_cast<uint32_t>(counter) << 16 | (mac[0] + 256u * mac[1]);
  // The other four address bytes, mac[2] lowest: 0a:0b:0c:0d gives 0x0d0c0b0a. The unsigned
  // factors keep a large mac[5] from overflowing int.
  if (hardware) *hardware = mac[2] + 256u * mac[3] + 65536u * mac[4] + 16777216u * mac[5];
}

void kbui_make(kbui_t *id, uint32_t kind, uint32_t value) {
  if (!id) return;
  // Plain numbers get no stamp, so two made from the same value are identical in all their bytes.
  if (kind == KBUI_KIND_NUMBER) {
    kbui_set(id, kind, value, 0, 0, 0);
    return;
  }
  uint32_t time, stamp, hardware;
  kbui_stamp(&time, &stamp, &hardware);
  kbui_set(id, kind, value, stamp, time, hardware);
}

void kbui_make_kind9(kbui_t *id, uint32_t value) { kbui_set(id, 9, value, 0, 0, 0); }

// Splits the value across words[1] (high half) and words[3] (low half), the place other kinds use
// for the stamp; hence no stamp is requested. 0x100000002 is stored as 1 and 2, and kbui_value64
// joins them again.
void kbui_make64(kbui_t *id, uint32_t kind, uint64_t value) {
  if (!id) return;
  uint32_t time, hardware;
  kbui_stamp(&time, nullptr, &hardware);
  kbui_set(id, kind, static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value), time, hardware);
}

void kbui_make_local(kbui_t *id, uint32_t kind, uint32_t value, uint32_t stamp, uint32_t time) {
  kbui_set(id, kind, value, stamp, time, 0x7f000001u);
}

uint32_t kbui_kind(const kbui_t *id) { return id ? word(id, 0) : 0; }
uint32_t kbui_value(const kbui_t *id) { return id ? word(id, 1) : 0; }
uint64_t kbui_value64(const kbui_t *id) { return id ? static_cast<uint64_t>(word(id, 1)) << 32 | word(id, 3) : 0; }

// Orders two identifiers as -1, 0 or 1; neither pointer may be null. As soon as one side is a
// plain number, only the value words count, so number 5 equals an identifier of another kind whose
// value is 5.
int kbui_cmp(const kbui_t *a, const kbui_t *b) {
  const uint32_t ka = word(a, 0), kb = word(b, 0);
  if (ka == KBUI_KIND_NUMBER || kb == KBUI_KIND_NUMBER) {
    const uint32_t va = word(a, 1), vb = word(b, 1);
    return va == vb ? 0 : va < vb ? -1 : 1;
  }
  // Kinds 2 and 3 compare without the last word, so identifiers that differ only in hardware are
  // equal.
  const size_t n = ka == 2 || ka == 3 || kb == 2 || kb == 3 ? 16 : 20;
  // With the words in network order, a bytewise comparison sorts them numerically, kind first,
  // then value, time and stamp.
  const int r = memcmp(a->words, b->words, n);
  return r == 0 ? 0 : r < 0 ? -1 : 1;
}

int kbui_compare(const kbui_t *a, const kbui_t *b) { return kbui_cmp(a, b); }

// Goes through kbui_cmp, so a plain number with value 0 counts as null too, not just twenty zero
// bytes.
int kbui_is_null(const kbui_t *id) {
  static const kbui_t null_id{};
  return kbui_cmp(id, &null_id) == 0;
}

int kbui_is_all_ones(const kbui_t *id) {
  static const kbui_t ones{{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}};
  return kbui_cmp(id, &ones) == 0;
}

// Writes the checksum and then the five words, each as eight hex digits: 8 + 5 * 9 = 53 characters
// plus the terminator. A failed or truncated conversion is only logged; buf is returned in each
// case.
char *kbui_to_long_string(const kbui_t *id, char *buf, size_t size) {
  const auto *b = reinterpret_cast<const unsigned char *>(id->words);
  const int len = kb_snprintf(
      buf, size, "%08x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x",
      cksum20(id), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
      b[16], b[17], b[18], b[19]);
  if (len < 0) {
    DPRINTF(1, "kbui_to_long_string: failed to convert kbui to string.\n");
  } else if (static_cast<size_t>(len) >= size) {
    DPRINTF(1,
            "kbui_to_long_string: conversion of kbui to string is truncated, len = '%d', "
            "outbuf_size = '%s'.\n",
            len, kb_ultoa(size));
  }
  return buf;
}

char *kbui_to_string(const kbui_t *id, char *buf, size_t size, int mode) {
  // Without a caller's buffer the text goes to one from numtext_buf_next, and the size passed in
  // is replaced to match it.
  if (!buf) {
    buf = numtext_buf_next();
    size = KB_NUMTEXT_SIZE;
  }
  // A null id reads as kind 0 and value 0, and so prints as "0".
  const uint32_t kind = kbui_kind(id);
  switch (kind) {
    case 0:
    case 1:
    case 0xffffffffu:
      kb_snprintf(buf, size, "%lu", static_cast<unsigned long>(kbui_value(id)));
      return buf;
    case 2:
    case 3:
    case 5:
    case 6:
    case 9:
      // For these kinds mode 1 selects the full form; other modes print just the value, which
      // drops time, stamp and hardware.
      if (mode == 1) return kbui_to_long_string(id, buf, size);
      kb_snprintf(buf, size, "%lu", static_cast<unsigned long>(kbui_value(id)));
      return buf;
    case KBUI_KIND_64:
      if (mode == 1) return kbui_to_long_string(id, buf, size);
      kb_snprintf(buf, size, "%s", kb_ultoa(kbui_value64(id)));
      return buf;
    default:
      return kbui_to_long_string(id, buf, size);
  }
}

// Takes no size, so a non-null buf must have room for KBUI_LONG_SIZE bytes.
char *kbui_format(const kbui_t *id, char *buf, int mode) { return kbui_to_string(id, buf, KBUI_LONG_SIZE, mode); }

// The text must be exactly eight hex digits and five groups of '-' and eight
// hex digits: a shorter field is refused rather than read past the text.
int kbui_from_long_string(const char *text, kbui_t *id, char **end) {
  if (!text || !id) return 0;
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  // Set before parsing, so on failure *end points at the first character after the leading white
  // space.
  if (end) *end = const_cast<char *>(p);
  uint32_t sum;
  if (!hex8(p, &sum)) return 0;
  for (int g = 0; g < 5; g++) {
    // Group g starts at offset 8 + 9 * g: the first dash is at 8, the last at 44. Each group is
    // checked before the next is touched.
    const char *field = p + 8 + 9 * g;
    uint32_t w;
    if (field[0] != '-' || !hex8(field + 1, &w)) return 0;
    // Words are stored as they are parsed, so a later bad group or a wrong checksum leaves id
    // already changed.
    id->words[g] = htonl(w);
  }
  // The sum is taken over the stored network-order words, just as kbui_to_long_string took it.
  if (cksum20(id) != sum) return 0;
  if (end) *end = const_cast<char *>(p + KBUI_LONG_LEN);
  return 1;
}

// Tries the long form first and falls back to a decimal number, starting again at the beginning of
// text. Returns the kind of the result, or -1; after a failure id may still hold words from the
// long-form attempt.
int kbui_from_string(const char *text, kbui_t *id, char **end) {
  if (!text || !id) return -1;
  if (kbui_from_long_string(text, id, end)) return static_cast<int>(kbui_kind(id));
  char *stop = nullptr;
  int error = 0;
  const uint64_t v = kb_strtoul(text, &stop, 10, &error);
  if (end) *end = stop;
  // The value has to fit one 32-bit word: 4294967295 is accepted, 4294967296 is refused. *end has
  // been set by then.
  if (error != 0 || v > 0xffffffffu) return -1;
  kbui_make(id, KBUI_KIND_NUMBER, static_cast<uint32_t>(v));
  return static_cast<int>(kbui_kind(id));
}
