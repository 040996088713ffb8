// Textual path forms ("/" and "\\" separators), Windows-form path tests, the
// POSIX cksum checksum and glob matching.
#include "kbpathform.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <vector>
#include <wctype.h>

#include "kbcodeset.h"
#include "kbprint.h"

namespace {

// Bounds both the gethostname buffer and the server name compared with it; a longer server name is
// reported as not local.
constexpr size_t kHostNameSize = 1536;

// Cuts the text to size - 1 bytes and terminates it: size 4 with n 6 copies 3 bytes. A null dst or
// zero size does nothing, which lets a caller ask only for a return value.
void copy_bounded(char *dst, size_t size, const char *src, size_t n) {
  if (!dst || size == 0) return;
  if (n >= size) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Windows-form paths
// ---------------------------------------------------------------------------

int winpath_is_unc(const char *path) {
  // Two backslashes alone do not count; at least one character must follow them.
  if (!path || path[0] != '\\' || path[1] != '\\' || path[2] == '\0') return 0;
  // After \\? only the UNC spelling qualifies, in either case of letters, so \\?\C:\x is not UNC.
  if (path[2] == '?') return strncasecmp(path + 3, "\\UNC\\", 5) == 0 ? 1 : 0;
  return 1;
}

const char *winpath_skip_prefix(const char *path) {
  if (!path) return path;
  if (strncasecmp(path, "\\\\?\\UNC\\", 8) == 0) return path + 8;
  if (strncmp(path, "\\\\?\\", 4) == 0) return path + 4;
  if (strncmp(path, "\\\\", 2) == 0) return path + 2;
  if (strncmp(path, "\\??\\UNC\\", 8) == 0) return path + 8;
  return path;
}

const wchar_t *winpath_skip_prefix_wide(const wchar_t *path) {
  if (!path) return path;
  if (wcsncasecmp(path, L"\\\\?\\UNC\\", 8) == 0) return path + 8;
  if (wcsncmp(path, L"\\\\?\\", 4) == 0) return path + 4;
  if (wcsncmp(path, L"\\\\", 2) == 0) return path + 2;
  if (wcsncmp(path, L"\\??\\UNC\\", 8) == 0) return path + 8;
  return path;
}

int winpath_kind(const char *path) {
  if (!winpath_is_unc(path)) return WINPATH_NOT_UNC;
  // The kind is decided by the text after the server name: \\.\C: has server "." and then "C:",
  // which makes it a disk. Without a backslash after the server the path is classed as not UNC.
  const char *server_end = strchr(winpath_skip_prefix(path), '\\');
  if (!server_end) return WINPATH_NOT_UNC;
  const char *c = server_end + 1;
  if (strncasecmp(c, "pipe\\", 5) == 0) return WINPATH_PIPE;
  if (strncasecmp(c, "PhysicalDrive", 13) == 0 || (c[0] && c[1] == ':')) return WINPATH_DISK;
  if (strncasecmp(c, "Tape", 4) == 0) return WINPATH_TAPE;
  return WINPATH_SHARE;
}

// Returns a pointer into path at the backslash after the share name: \\srv\share\dir gives \dir.
// It is null when the path stops at the share name.
const char *winpath_share_rest(const char *path) {
  if (!winpath_is_unc(path)) return nullptr;
  const char *server_end = strchr(winpath_skip_prefix(path), '\\');
  if (!server_end) return nullptr;
  return strchr(server_end + 1, '\\');
}

// Returns 1 when the server is "." or this host's name, ignoring case. Once the server name has
// been compared, out receives the host name for a local server and the server name otherwise; the
// earlier returns leave out untouched.
int winpath_is_local_server(const char *path, char *out, size_t size) {
  if (!winpath_is_unc(path)) return 0;
  std::string copy(path);
  const char *server = winpath_skip_prefix(copy.c_str());
  const char *end = strchr(server, '\\');
  if (!end) return 0;
  size_t n = static_cast<size_t>(end - server);
  if (n >= kHostNameSize) return 0;
  std::string name(server, n);
  char host[kHostNameSize];
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  // gethostname may leave a truncated name unterminated. If it failed, host is empty and only "."
  // counts as local.
  host[sizeof host - 1] = '\0';
  bool local = name == "." || (host[0] && strcasecmp(name.c_str(), host) == 0);
  if (local)
    copy_bounded(out, size, host, strlen(host));
  else
    copy_bounded(out, size, name.c_str(), name.size());
  return local ? 1 : 0;
}

// Copies the \\server\share head and returns its length, 11 for \\srv\share\dir. It returns 0 for
// no UNC path or no share, the full path length when that reaches KB_PATHFORM_MAX, and size when
// buf is null or too small, so a result of size or more means that nothing was copied.
size_t winpath_server_share(const char *path, char *buf, size_t size) {
  if (buf && size) memset(buf, 0, size);
  if (!path || !winpath_is_unc(path)) return 0;
  size_t len = strlen(path);
  if (len >= KB_PATHFORM_MAX) return len;
  const char *first = strchr(path + 2, '\\');
  if (!first) return 0;
  const char *cut = strchr(first + 1, '\\');
  size_t head = cut ? static_cast<size_t>(cut - path) : len;
  if (!buf || head >= size) return size;
  // No terminator is written here: the buffer was zeroed at the top and head is below size.
  memcpy(buf, path, head);
  return head;
}

int winpath_is_remote_share(const char *path) {
  if (!path || !*path || winpath_kind(path) != WINPATH_SHARE) return 0;
  return winpath_is_local_server(path, nullptr, 0) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Canonical forms
// ---------------------------------------------------------------------------

void canon_upcase_drive(char *path) {
  if (!path) return;
  if (winpath_is_unc(path)) {
    const size_t former = strlen(path);
    std::vector<wchar_t> wide(KB_PATHFORM_MAX);
    kb_utf8_to_wide(wide.data(), path, wide.size(), nullptr);
    std::wstring_view w(wide.data());
    size_t start = static_cast<size_t>(winpath_skip_prefix_wide(wide.data()) - wide.data());
    size_t slash = w.find(L'/', start);
    if (slash != std::wstring_view::npos && winpath_kind(path) == WINPATH_SHARE) slash = w.find(L'/', slash + 1);
    if (slash == std::wstring_view::npos) return;
    for (size_t i = start; i < slash; i++)
      if (iswlower(static_cast<wint_t>(wide[i])))
        wide[i] = static_cast<wchar_t>(towupper(static_cast<wint_t>(wide[i])));
    kb_wide_to_utf8(path, wide.data(), former + 1, nullptr);
    return;
  }
  char *colon = strchr(path, ':');
  if (!colon) return;
  // Everything before the first colon is upcased, not just one letter. The cast keeps bytes above
  // 127 valid as arguments to toupper.
  for (char *p = path; p < colon; p++) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

// Canonicalises src into dst, which may be the same buffer. The stages depend on their order:
// separators are unified first, then runs collapse, trailing separators go, and "." and ".." are
// resolved last. dst needs at least 2 bytes even for an empty src, because an empty result becomes
// "/".
char *canon_path(const char *src, char *dst, int sep) {
  if (!src || !dst) return dst;
  if (dst != src) memmove(dst, src, strlen(src) + 1);
  const char S = static_cast<char>(sep);
  size_t w = 0;  // working start
  if (S == '\\') {
    for (char *p = dst; *p; p++)
      if (*p == '/') *p = '\\';
    size_t n = strlen(dst);
    if (n > 0 && dst[n - 1] == '"') dst[n - 1] = '\0';
    canon_upcase_drive(dst);
    if (winpath_is_unc(dst)) {
      int kind = winpath_kind(dst);
      // Pipes, disks and tapes skip the remaining stages, since their names are not directory
      // paths.
      if (kind != WINPATH_SHARE && kind != WINPATH_SHARE_ALT) return dst;
      const char *rest = winpath_share_rest(dst);
      if (!rest) return dst;
      // Work starts after the share name, so ".." cannot climb out of it: \\srv\share\..\x becomes
      // \\srv\share\x.
      w = static_cast<size_t>(rest - dst);
    }
  }

  // Collapse runs of separators, except where a "?" follows the next one.
  size_t out = w;
  for (size_t r = w; dst[r]; r++) {
    if (dst[r] == S && out > w && dst[out - 1] == S && dst[r + 1] != '?') continue;
    dst[out++] = dst[r];
  }
  dst[out] = '\0';

  // Trailing separators.
  size_t len = out;
  while (len > w && dst[len - 1] == S) len--;
  dst[len] = '\0';

  // "." and ".." components. p is the separator (or stand-in) before the
  // current component.
  size_t p = w;
  while (dst[p] != '\0') {
    size_t start = p + 1, end = start;
    while (dst[end] && dst[end] != S) end++;
    size_t n = end - start;
    if (n == 1 && dst[start] == '.') {
      // Removes the separator together with the "."; p stays, because the next component has moved
      // up to it.
      memmove(dst + p, dst + end, strlen(dst + end) + 1);
    } else if (n == 2 && dst[start] == '.' && dst[start + 1] == '.') {
      // Backs q up to the separator before the previous component, but never below w. For /a/../b,
      // p is 2 and q ends at 0, so "/b" moves to the front; /../x simply becomes /x.
      size_t q = p;
      while (q > w && dst[q - 1] != S) q--;
      q = q > w ? q - 1 : w;
      memmove(dst + q, dst + end, strlen(dst + end) + 1);
      p = q;
    } else {
      p = end;
    }
  }
  // The root loses its only separator above, and ".." can consume the whole text; both end up as
  // "/".
  if (dst[0] == '\0') {
    dst[0] = '/';
    dst[1] = '\0';
  }
  return dst;
}

char *canon_path_slash(const char *src, char *dst) { return canon_path(src, dst, '/'); }

// Makes name absolute against cwd and canonicalises it into out, which must hold KB_PATHFORM_MAX
// bytes. Returns null with out untouched when an argument is null or no current directory can be
// had.
char *fullcanon(const char *name, char *out, const char *cwd, int sep) {
  if (!name || !out) return nullptr;
  const char S = static_cast<char>(sep);
  std::string cur;
  if (!cwd) {
    // getcwd yields a POSIX path, so it can stand in for cwd only in the "/" form.
    if (S != '/') return nullptr;
    char buf[KB_PATHFORM_MAX];
    if (!getcwd(buf, sizeof buf)) {
      DPRINTF(1, "Cannot get current directory!\n");
      return nullptr;
    }
    cur = buf;
  } else {
    cur = cwd;
  }
  // Keeps a lone "/"; the double separator that join then makes is collapsed by canon_path.
  if (cur.size() > 1 && cur.back() == '/') cur.pop_back();
  DPRINTF(5, "fullcanon(name=%s)\n", name);

  char joined[KB_PATHFORM_MAX];
  auto join = [&](const char *a, const char *b) {
    snprintf(joined, sizeof joined, "%s%c%s", a, '/', b);
    return joined;
  };
  // A leading "/" makes the name absolute for both separators, so this test comes before those for
  // Windows forms.
  if (name[0] == '/') {
    copy_bounded(out, KB_PATHFORM_MAX, name, strlen(name));
    canon_path(out, out, '/');
  } else if (S == '/') {
    canon_path(join(cur.c_str(), name), out, '/');
  } else if (winpath_is_unc(name)) {
    copy_bounded(out, KB_PATHFORM_MAX, name, strlen(name));
    canon_path(out, out, '\\');
  } else if (name[0] == '\\') {
    // A name rooted at a backslash takes its drive from the current directory: \dir under C:/work
    // gives C:\dir. The precision leaves room for the letter, the colon and the terminator.
    snprintf(joined, sizeof joined, "%c:%.*s", cur.empty() ? '\0' : cur[0], KB_PATHFORM_MAX - 3, name);
    canon_path_slash(joined, out);
  } else if (const char *colon = strchr(name, ':')) {
    // True for names such as c:file. When the drive letter equals that of cwd, ignoring case,
    // C:/work and c:file give C:/work/file; with another drive, or after a full C:\x, the name is
    // copied unchanged.
    bool drive_relative = colon == name + 1 && colon[1] != '\\' && colon[1] != '/' && colon[1] != '\0' &&
                          isalpha(static_cast<unsigned char>(name[0]));
    if (drive_relative && !cur.empty() &&
        tolower(static_cast<unsigned char>(name[0])) == tolower(static_cast<unsigned char>(cur[0])))
      canon_path_slash(join(cur.c_str(), colon + 1), out);
    else
      copy_bounded(out, KB_PATHFORM_MAX, name, strlen(name));
  } else {
    canon_path_slash(join(cur.c_str(), name), out);
  }
  DPRINTF(5, "   exit fullcanon(fullname=%s)\n", out);
  return out;
}

char *fullcanon_slash(const char *name, char *out, const char *cwd) { return fullcanon(name, out, cwd, '/'); }

namespace {

// Shared shape of canon_basename_sep / canon_dirname_sep: prepares the
// destination and copies [from, from + n) into it when it fits.
struct PathPart {
  char *dst;
  size_t size;
  // Set when prepare made the buffer; on success that buffer goes to the caller, who must free it.
  bool allocated = false;

  // Empties the caller's buffer early so that it holds "" even on a null return. When dst is path
  // itself this would destroy the input, so it is skipped.
  PathPart(const char *path, char *d, size_t s) : dst(d), size(s) {
    if (dst && dst != path && size > 0) dst[0] = '\0';
  }

  bool prepare(const char *path) {
    if (!dst) {
      // Enough for each result, including "/" from dirname, since path is not empty here.
      size = strlen(path) + 1;
      dst = static_cast<char *>(malloc(size));
      if (!dst) return false;
      allocated = true;
    }
    return true;
  }

  char *fail(int err) {
    if (allocated) free(dst);
    // Set after free so that the caller sees err whatever free does to errno.
    errno = err;
    return nullptr;
  }

  char *put(const char *from, size_t n) {
    // A result that does not fit is an error, not a truncation; n + 1 counts the terminator.
    if (n + 1 > size) return fail(ENOSPC);
    // memmove, because dst may be the same buffer as path.
    memmove(dst, from, n);
    dst[n] = '\0';
    return dst;
  }
};

// A UNC path that is not a share with something after the share name.
bool unc_special(const char *path) {
  if (!winpath_is_unc(path)) return false;
  int kind = winpath_kind(path);
  const char *rest = winpath_share_rest(path);
  return !((kind == WINPATH_SHARE || kind == WINPATH_SHARE_ALT) && rest && rest[1] != '\0');
}

// Index of the last separator before the last character, one separator at
// the very end ignored; -1 when there is none. *end receives the length
// without that trailing separator.
long last_sep(const char *path, char S, size_t *end) {
  size_t n = strlen(path);
  if (n > 1 && path[n - 1] == S) n--;
  *end = n;
  // Starts one before the last character: for /a/b/ the end is 4 and the search finds index 2,
  // which leaves "b" as the last component.
  for (long i = static_cast<long>(n) - 2; i >= 0; i--)
    if (path[i] == S) return i;
  return -1;
}

}  // namespace

char *canon_basename_sep(const char *path, char *dst, size_t size, int sep) {
  const char S = static_cast<char>(sep);
  PathPart part(path, dst, size);
  // Must precede prepare, which measures path; the constructor only compares the pointer.
  if (!path || !*path) return nullptr;
  if (!part.prepare(path)) return nullptr;
  if (S == '\\' && unc_special(path)) return part.put(path, strlen(path));
  if (strcmp(path, "/") == 0) return part.put(path, 0);
  size_t end;
  long i = last_sep(path, S, &end);
  const char *start = path + i + 1;
  // Windows paths joined with "/" may hold no backslash: C:/dir has i = -1, and the text after the
  // slash, "dir", is the result. If only backslashes follow the slash, the whole path is kept.
  if (i < 0 && S == '\\') {
    const char *slash = strchr(path, '/');
    if (slash) {
      const char *q = slash + 1;
      while (*q == '\\') q++;
      start = (*q == '\0') ? path : slash + 1;
    }
  }
  const char *stop = path + end;
  // Without this a start past the end would make the size_t length wrap.
  if (start > stop) start = stop;
  return part.put(start, static_cast<size_t>(stop - start));
}

char *canon_dirname_sep(const char *path, char *dst, size_t size, int sep) {
  const char S = static_cast<char>(sep);
  PathPart part(path, dst, size);
  if (!path || !*path) return nullptr;
  if (!part.prepare(path)) return nullptr;
  if ((S == '\\' && unc_special(path)) || strcmp(path, "/") == 0) return part.put("/", 1);
  size_t end;
  long i = last_sep(path, S, &end);
  if (i < 0 && S == '\\') {
    const char *colon = strchr(path, ':');
    if (!colon) return part.fail(errno);
    const char *q = colon + 1;
    if (*q == '\0' || (q[0] == '\\' && q[1] == '\0')) return part.put("/", 1);
    return part.put(path, static_cast<size_t>(colon - path) + 1);
  }
  // A bare name has no directory part; errno is passed through unchanged.
  if (i < 0) return part.fail(errno);
  // For /a the separator is the root itself, so a length of i would give an empty string.
  if (i == 0) return part.put("/", 1);
  return part.put(path, static_cast<size_t>(i));
}

char *canon_basename(const char *path, char *dst, size_t size) { return canon_basename_sep(path, dst, size, '/'); }
char *canon_dirname(const char *path, char *dst, size_t size) { return canon_dirname_sep(path, dst, size, '/'); }

// For a UNC path, \\server\share counts as one and the rest is added: \\srv\share\a\b gives 1 + 2
// = 3.
int canon_count_separators_sep(const char *path, int sep) {
  if (!path) return 0;
  const char S = static_cast<char>(sep);
  int count = 0;
  const char *p = path;
  if (S == '\\' && winpath_is_unc(path)) {
    if (unc_special(path)) return 1;
    // Not null here, because unc_special has ruled out paths without text after the share.
    p = winpath_share_rest(path);
    count = 1;
  }
  for (; *p; p++) {
    // A separator that ends the string is not counted, so /a/b/ gives 2; runs count one by one.
    if (*p == S && p[1] != '\0')
      count++;
    else if (S == '\\' && *p == '/' && p[1] != '\\')
      count++;
  }
  return count;
}

int canon_count_separators(const char *path) { return canon_count_separators_sep(path, '/'); }

// Works in place, so the buffer needs one spare byte. A path that already ends in the separator,
// and "/" itself, stay as they are.
char *kb_path_add_separator(char *path, int sep) {
  if (!path) return path;
  size_t n = strlen(path);
  if (strcmp(path, "/") == 0 || (n > 0 && path[n - 1] == static_cast<char>(sep))) return path;
  path[n] = static_cast<char>(sep);
  path[n + 1] = '\0';
  return path;
}

int canon_strip_trailing(char *path, int sep) {
  if (!path) return 0;
  size_t n = strlen(path);
  int removed = 0;
  // Stops at one character so that "/" survives: // becomes "/" and 1 is returned.
  while (n > 1 && path[n - 1] == static_cast<char>(sep)) {
    path[--n] = '\0';
    removed++;
  }
  return removed;
}

// Leaves exactly count trailing separators on an ordinary path; the buffer must have room for
// them.
char *canon_set_trailing(char *path, int count, int sep) {
  if (!path) return path;
  canon_strip_trailing(path, sep);
  // The root already is one separator: /// with count 2 is stripped to "/" and gets one more.
  if (strcmp(path, "/") == 0) count--;
  size_t n = strlen(path);
  for (int i = 0; i < count; i++) path[n++] = static_cast<char>(sep);
  path[n] = '\0';
  return path;
}

int canon_is_relative(const char *path, int sep) {
  if (!path) return 0;
  if (sep == '/') return path[0] == '/' ? 0 : 1;
  // Any colon makes a Windows path non-relative, so c:file counts as absolute here although it
  // lacks a root.
  if (winpath_is_unc(path) || strcmp(path, "/") == 0 || path[0] == '\\' || strchr(path, ':')) return 0;
  return 1;
}

int canon_stub(void) { return 0; }

// ---------------------------------------------------------------------------
// POSIX cksum
// ---------------------------------------------------------------------------

namespace {

// tables[0] is the standard MSB-first CRC-32 table (entry 1 is the
// polynomial); tables[k] advance a byte through k further zero bytes, for
// folding eight bytes per step.
struct CrcTables {
  uint32_t t[8][256];
  constexpr CrcTables() : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i << 24;
      // Divides one byte bit by bit: for i = 1, seven shifts bring the bit to the top and the
      // eighth step leaves 0x04C11DB7.
      for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[0][i] = c;
    }
    // Each table feeds one more zero byte to the entry of the table before it, so k must rise.
    for (int k = 1; k < 8; k++)
      for (int i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
};

constexpr CrcTables kCrc;

// The byte leaving the top of the register, combined with b, picks the entry; the index stays
// within 0 to 255.
inline uint32_t fold_byte(uint32_t reg, unsigned char b) { return (reg << 8) ^ kCrc.t[0][b ^ (reg >> 24)]; }

// Equals eight fold_byte calls. The first four bytes merge with the register, and each byte uses
// the table for the number of bytes after it: p[0] has seven and takes t[7], p[7] takes t[0].
inline uint32_t fold8(uint32_t reg, const unsigned char *p) {
  uint32_t x = reg ^ (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                      static_cast<uint32_t>(p[2]) << 8 | p[3]);
  return kCrc.t[7][x >> 24] ^ kCrc.t[6][(x >> 16) & 0xFF] ^ kCrc.t[5][(x >> 8) & 0xFF] ^ kCrc.t[4][x & 0xFF] ^
         kCrc.t[3][p[4]] ^ kCrc.t[2][p[5]] ^ kCrc.t[1][p[6]] ^ kCrc.t[0][p[7]];
}

uint32_t fold(uint32_t reg, const unsigned char *p, size_t n) {
  while (n >= 32) {
    reg = fold8(reg, p);
    reg = fold8(reg, p + 8);
    reg = fold8(reg, p + 16);
    reg = fold8(reg, p + 24);
    p += 32;
    n -= 32;
  }
  while (n--) reg = fold_byte(reg, *p++);
  return reg;
}

uint32_t fold_length(uint32_t reg, uint64_t n) {
  // Feeds the length low byte first without leading zero bytes: 300 is 0x12C and adds 0x2C, then
  // 0x01. Length 0 adds nothing, so empty input ends as 0xFFFFFFFF.
  for (; n != 0; n >>= 8) reg = fold_byte(reg, static_cast<unsigned char>(n & 0xFF));
  return ~reg;
}

}  // namespace

uint32_t *kb_cksum_init(uint32_t *reg) {
  if (reg) *reg = 0;
  return reg;
}

// May be called repeatedly; the split of the data into pieces does not change the result. Null
// data or len <= 0 leaves the register alone.
uint32_t *kb_cksum_update(uint32_t *reg, const void *data, int len) {
  if (reg && data && len > 0) *reg = fold(*reg, static_cast<const unsigned char *>(data), static_cast<size_t>(len));
  return reg;
}

// Call once, after the last update, with the byte count of all updates together; the register is
// complemented in place and cannot be continued afterwards.
uint32_t *kb_cksum_final(uint32_t *reg, uint64_t total_len) {
  if (reg) *reg = fold_length(*reg, total_len);
  return reg;
}

// Reads from the current offset to the end, and short reads are fine. A read error returns 1 and
// leaves sum and len unset; fd stays open.
int kb_cksum_fd(int fd, uint32_t *sum, uint64_t *len) {
  unsigned char buf[16384];
  uint32_t reg = 0;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return 1;
    if (n == 0) break;
    reg = fold(reg, buf, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  if (sum) *sum = fold_length(reg, total);
  if (len) *len = total;
  return 0;
}

// ---------------------------------------------------------------------------
// Glob
// ---------------------------------------------------------------------------

int glob_bracket(const char *bracket, unsigned char c) {
  // Returns the offset of the closing "]" when c is accepted, 0 when it is not, and -1 for a
  // malformed set. [a-c] with 'b' gives 4; an offset is at least 1, so 0 is unambiguous.
  if (!bracket || *bracket != '[') return -1;
  const char *q = bracket + 1;
  bool neg = false;
  if (*q == '!') {
    neg = true;
    q++;
  }
  bool in = false;
  while (*q) {
    if (*q == ']') {
      long off = q - bracket;
      return in != neg ? static_cast<int>(off) : 0;
    }
    // The next character is taken literally, even "]" or "-", and may still begin a range.
    if (*q == '\\') {
      q++;
      if (!*q) return -1;
    }
    unsigned char x = static_cast<unsigned char>(*q);
    // A "-" just before "]" is an ordinary member: [a-] holds "a" and "-".
    if (q[1] == '-' && q[2] != '\0' && q[2] != ']') {
      const char *y = q + 2;
      if (*y == '\\') {
        y++;
        if (!*y) return -1;
      }
      unsigned char hi = static_cast<unsigned char>(*y);
      if (c >= x && c <= hi) in = true;
      q = y + 1;
      continue;
    }
    if (c == x) in = true;
    q++;
  }
  return -1;
}

namespace {

// The full glob matcher, in one pass with one resume point: the latest "*".
// A mismatch goes back to that "*" and lets it take one more byte; an earlier
// "*" never needs to take more, because a "/" of the text is matched only by
// a "/" of the pattern and no "*" takes a "/" (so the text after an earlier
// "*" starts where it did). That keeps the work within O(n * m).
class Glob {
 public:
  int match(const char *p, const char *t, bool at_start) {
    for (;;) {
      const Step step = next(p, t, at_start);
      if (step == Step::kResult) return result_;
      if (step == Step::kGo) continue;
      // Mismatch: the latest "*" takes one more byte, unless it stands at the
      // end of the text or at a "/".
      if (!star_p_ || *star_t_ == '\0' || *star_t_ == '/') return 0;
      // For *b against ab, "b" fails on "a", the "*" takes "a", and "b" then matches. Quote and
      // escape state are cleared because a "*" is special only outside both.
      p = star_p_;
      t = ++star_t_;
      quote_ = kNone;
      esc_ = false;
      at_start = *t == '/';
    }
  }

 private:
  enum class Step { kGo, kMismatch, kResult };
  enum Quote { kNone, kDouble, kSingle };

  Step finish(int r) {
    result_ = r;
    return Step::kResult;
  }

  // Matches one pattern element at p against t, moving both on.
  Step next(const char *&p, const char *&t, bool &at_start) {
    const char c = *p;
    if (c == '\0') {
      if (esc_) return Step::kMismatch;
      // An unclosed quote makes the pattern invalid, so the result is final and no "*" is retried.
      if (quote_ != kNone) return finish(-1);
      // Leftover text is only a mismatch: an earlier "*" may still absorb it.
      return *t == '\0' ? finish(1) : Step::kMismatch;
    }
    if ((c == '"' || c == '\'') && !esc_) {
      const Quote kind = c == '"' ? kDouble : kSingle;
      // Quotes consume no text. The other kind of quote inside a quoted part falls through and is
      // compared literally.
      if (quote_ == kNone || quote_ == kind) {
        quote_ = quote_ == kind ? kNone : kind;
        p++;
        at_start = *t == '/';
        return Step::kGo;
      }
    }
    if (quote_ == kNone && !esc_) {
      if (c == '*') {
        while (*p == '*') p++;
        // A "." at the start of a component must be matched explicitly; "?" and "[" apply the same
        // rule.
        if (*t == '.' && at_start) return Step::kMismatch;
        star_p_ = p;
        star_t_ = t;
        at_start = *t == '/';
        return Step::kGo;
      }
      if (c == '?') {
        if (!*t || *t == '/' || (*t == '.' && at_start)) return Step::kMismatch;
        // "?" takes a whole UTF-8 character, whereas a bracket set tests and consumes a single
        // byte.
        t += static_cast<unsigned char>(*t) > 127 ? static_cast<size_t>(kb_utf8_seqlen(t)) : 1;
        p++;
        at_start = false;
        return Step::kGo;
      }
      if (c == '[') {
        if (!*t || *t == '/' || (*t == '.' && at_start)) return Step::kMismatch;
        const int r = glob_bracket(p, static_cast<unsigned char>(*t));
        // A malformed set (-1) counts as a mismatch too, unlike an unclosed quote.
        if (r <= 0) return Step::kMismatch;
        p += r + 1;
        t++;
        at_start = false;
        return Step::kGo;
      }
      if (c == '\\') {
        if (!*t) return Step::kMismatch;
        esc_ = true;
        at_start = *t == '/';
        p++;
        return Step::kGo;
      }
    }
    if (quote_ == kNone && c == '\\' && !*t) return Step::kMismatch;
    if (*t != c) return Step::kMismatch;
    esc_ = false;
    // Computed before t moves, so that after a "/" the next byte counts as the start of a
    // component.
    at_start = *t == '/';
    p++;
    t++;
    return Step::kGo;
  }

  Quote quote_ = kNone;
  bool esc_ = false;
  const char *star_p_ = nullptr;  // pattern after the latest run of "*"
  const char *star_t_ = nullptr;  // where that "*" stopped taking bytes
  int result_ = 0;
};

bool fast_path_special(char c) { return c == '\\' || c == '?' || c == '[' || c == ']' || c == '"' || c == '\''; }

}  // namespace

int glob_match_full(const char *pattern, const char *text, int at_start) {
  if (!pattern || !text) return -1;
  // A fresh object for each call, since resume point, quote and escape state live in its fields.
  Glob g;
  return g.match(pattern, text, at_start != 0);
}

// Handles literal patterns and a single "*" directly. Anything else restarts in glob_match_full
// from the original pointers, so progress made here needs no handing over.
int glob_match(const char *pattern, const char *text) {
  if (!pattern || !text) return -1;
  const char *p = pattern, *t = text;
  for (;;) {
    if (fast_path_special(*p) || *t == '/') return glob_match_full(pattern, text, 1);
    if (*p == '\0') return *t == '\0' ? 1 : 0;
    if (*p == '*') {
      if (t == text && *t == '.') return 0;
      while (*p == '*') p++;
      // A "*" must not cross "/", which the plain suffix comparison below cannot check.
      if (strchr(t, '/')) return glob_match_full(pattern, text, 1);
      if (*p == '\0') return 1;
      for (const char *s = p; *s; s++)
        if (*s == '*' || fast_path_special(*s)) return glob_match_full(pattern, text, 1);
      size_t slen = strlen(p), tlen = strlen(t);
      // Keeps the suffix from overlapping the matched prefix: ab*bc on abc leaves one byte for
      // two. For a*.c on ab.c, ".c" is compared with the last two bytes.
      if (slen > tlen) return 0;
      return memcmp(t + tlen - slen, p, slen) == 0 ? 1 : 0;
    }
    if (*p != *t) return 0;
    p++;
    t++;
  }
}
