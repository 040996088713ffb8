// Code-set conversions. The local code set is taken to be UTF-8 for now, so
// the local/UTF-8 conversions copy; the MBTS forms are exact.
#include "kbcodeset.h"

#include <cstring>

#include "kbstring.h"

namespace {

kb_status copy_text(char *dst, const char *src, size_t size, size_t *out_len, kb_status cut_status) {
    if (out_len) *out_len = 0;
    if (src == nullptr || *src == '\0') {
        if (dst && size > 0) *dst = '\0';
        return 31;
    }
    if (dst == nullptr || size == 0) return 31;
    const size_t len = std::strlen(src);
    kb_strlcpy(dst, src, size);
    const size_t n = len < size ? len : size - 1;
    if (out_len) *out_len = n;
    return n < len ? cut_status : 0;
}

}  // namespace

kb_status kb_local_to_utf8(char *dst, const char *src, size_t size, size_t *out_len) {
    return copy_text(dst, src, size, out_len, 3);
}

kb_status kb_utf8_to_local(char *dst, const char *src, size_t size, size_t *out_len) {
    // A cut output is still a complete, terminated text.
    return copy_text(dst, src, size, out_len, 0);
}

int kb_to_mbts(char *dst, const char *src, size_t size, size_t *out_len) {
    if (out_len) *out_len = 0;
    if (dst == nullptr || src == nullptr || size == 0) return 1;
    size_t o = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; ++p) {
        const unsigned char b = *p;
        if (b < 0x80) {
            if (o + 1 >= size) return 1;
            dst[o++] = static_cast<char>(b);
        } else {
            if (size - o < 4) return 1;
            dst[o++] = static_cast<char>(0xEF);
            dst[o++] = static_cast<char>(b < 0xC0 ? 0xA2 : 0xA3);
            dst[o++] = static_cast<char>(b < 0xC0 ? b : ((b & 0x3F) | 0x80));
        }
    }
    dst[o] = '\0';
    if (out_len) *out_len = o;
    return 0;
}

int kb_mbts_to_local(char *dst, const char *src, size_t size, size_t *out_len) {
    if (out_len) *out_len = 0;
    if (dst == nullptr || src == nullptr || size == 0) return 1;
    size_t o = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(src);
    while (*p) {
        if (o + 1 >= size) return 1;
        if (p[0] < 0x80) {
            dst[o++] = static_cast<char>(*p++);
        } else if (p[0] == 0xEF && (p[1] == 0xA2 || p[1] == 0xA3) && p[2] >= 0x80 && p[2] <= 0xBF) {
            dst[o++] = static_cast<char>(p[1] == 0xA2 ? p[2] : (p[2] | 0x40));
            p += 3;
        } else {
            return 1;
        }
    }
    dst[o] = '\0';
    if (out_len) *out_len = o;
    return 0;
}

kb_status kb_utf8_to_mbts(char *dst, const char *src, size_t size, size_t *out_len) {
    char local[12288];
    const kb_status st = kb_utf8_to_local(local, src, sizeof local, nullptr);
    if (st != 0) {
        if (out_len) *out_len = 0;
        return st;
    }
    return kb_to_mbts(dst, local, size, out_len);
}

size_t kb_strftime(char *buf, size_t size, const char *format, const struct tm *tm) {
    if (buf == nullptr || size == 0 || format == nullptr || tm == nullptr) return 0;
    char out[600];
    const size_t n = std::strftime(out, sizeof out, format, tm);
    if (n == 0) return 0;
    buf[0] = '\0';
    kb_strlcpy(buf, out, size);
    return std::strlen(buf);
}
