// Twenty-byte identifiers.
//
// A kbui_t is five 32-bit words, each stored most significant byte first:
// kind, value, time stamp, stamp word and hardware word. Kind 1 is a plain
// number (compared by value alone, never stamped); other kinds made with
// kbui_make carry the time, a process-wide 16-bit counter and the host's
// hardware address, so identifiers made on different hosts or at different
// times differ. The short text form is a decimal number for the plain kinds;
// the long form (53 characters) starts with the POSIX cksum of the 20 bytes,
// so a mistyped identifier is refused when it is read back.
#pragma once

#include <cstddef>
#include <cstdint>

struct kbui_t {
  uint32_t words[5];  // network byte order
};

inline constexpr uint32_t KBUI_KIND_NUMBER = 1;  // plain number
inline constexpr uint32_t KBUI_KIND_64 = 17;     // 64-bit value in words 1 and 3
// Bytes of the long text without and with the terminating NUL.
inline constexpr size_t KBUI_LONG_LEN = 53;
inline constexpr size_t KBUI_LONG_SIZE = 54;

// Stores {kind, value, time, stamp, hardware} (arguments in host order).
void kbui_set(kbui_t *id, uint32_t kind, uint32_t value, uint32_t stamp, uint32_t time, uint32_t hardware);
// Kind 1: {1, value, 0, 0, 0}; any other kind a stamped identifier.
void kbui_make(kbui_t *id, uint32_t kind, uint32_t value);
void kbui_make_kind9(kbui_t *id, uint32_t value);
// {kind, high 32 bits, time, low 32 bits, hardware word}; the counter moves on
// although it is not stored.
void kbui_make64(kbui_t *id, uint32_t kind, uint64_t value);
// kbui_set with the hardware word 0x7f000001.
void kbui_make_local(kbui_t *id, uint32_t kind, uint32_t value, uint32_t stamp, uint32_t time);
// The next stamp of this process: time, counter x 65536 + hardware bytes 0-1,
// hardware bytes 2-5. Thread-safe: no two stamps share a counter value until
// the 16-bit counter wraps.
void kbui_stamp(uint32_t *time, uint32_t *stamp, uint32_t *hardware);

// Words in host order; 0 for NULL.
uint32_t kbui_kind(const kbui_t *id);
uint32_t kbui_value(const kbui_t *id);
uint64_t kbui_value64(const kbui_t *id);

// 0 when equal, else -1 / 1. Kind 1 on either side: values alone compare;
// kinds 2 and 3: the first 16 bytes; otherwise all 20 bytes.
int kbui_cmp(const kbui_t *a, const kbui_t *b);
int kbui_compare(const kbui_t *a, const kbui_t *b);
int kbui_is_null(const kbui_t *id);
int kbui_is_all_ones(const kbui_t *id);

// Short text (mode 1 asks for the long form of kinds 2, 3, 5, 6, 9 and 17).
// A NULL buffer means the thread's next rotating 65-byte number buffer.
// Texts are cut to the size. Returns the buffer.
char *kbui_to_string(const kbui_t *id, char *buf, size_t size, int mode);
char *kbui_format(const kbui_t *id, char *buf, int mode);  // size KBUI_LONG_SIZE
// "cksum-w0-w1-w2-w3-w4" in lower-case hex; returns the buffer.
char *kbui_to_long_string(const kbui_t *id, char *buf, size_t size);

// A long text (after leading white space): 1 with *id filled and *end behind
// it, else 0 (*id may be partly written; *end at the first non-space).
int kbui_from_long_string(const char *text, kbui_t *id, char **end);
// A long text or an unsigned decimal number up to 0xffffffff (kind 1): the
// kind read, or -1.
int kbui_from_string(const char *text, kbui_t *id, char **end);

// Test seam: forgets the stamping state (counter and hardware address) as at
// process start.
namespace kbui_internal {
void stamp_reset();
}
