// The password: read from a file, generated, or the default; the base64
// encoder and pemodb.conf.
#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"
#include "safefile.h"
#include "vesl.h"

// Takes only the first whitespace-delimited word of the file: leading blanks are skipped and
// reading stops at the next one. A file with no word in it still returns 0 and leaves the password
// empty.
int dbsetup_read_password_file(const char *path) {
  FILE *fp = kb_fopen(path, "r", 0);
  if (!fp) {
    msg_print(107546, SEV_ERROR, MSG_STDERR, "Unable to open file %s: %s\n", ARG_PATH, path, ARG_ERRTEXT,
              kb_strerror(errno));
    return -1;
  }
  // The copy loop writes no terminator; zeroing the whole buffer first supplies it and removes a
  // longer earlier password.
  OPENSSL_cleanse(g_dbsetup.password, sizeof g_dbsetup.password);
  int c;
  do {
    c = getc(fp);
  } while (c != EOF && isspace(c));
  size_t n = 0;
  while (c != EOF && !isspace(c)) {
    // Characters beyond the limit are read but dropped, so the last byte stays zero.
    if (n < DBSETUP_PASSWORD_SIZE - 1) g_dbsetup.password[n++] = static_cast<char>(c);
    c = getc(fp);
  }
  // A file that opened but could not be read (a directory, an I/O error)
  // is no empty password file: going on would set up an empty password.
  const int err = ferror(fp) ? (errno ? errno : EIO) : 0;
  kb_fclose(fp);
  if (err != 0) {
    // Part of the word may already have been stored before the read failed.
    OPENSSL_cleanse(g_dbsetup.password, sizeof g_dbsetup.password);
    msg_print(107546, SEV_ERROR, MSG_STDERR, "Unable to open file %s: %s\n", ARG_PATH, path, ARG_ERRTEXT,
              kb_strerror(err));
    return -1;
  }
  return 0;
}

// The caller owns the returned string and must free it.
char *dbsetup_to_hex(const unsigned char *bytes, size_t count) {
  char *text = static_cast<char *>(xcalloc(2 * count + 1, 1));
  // Size 3 is two digits plus a terminator, which the next byte's digits overwrite; the last one
  // lands in the extra byte allocated above.
  for (size_t i = 0; i < count; i++) kb_snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// Returns 1 on success and 0 on failure, unlike the 0 and -1 of the file functions here. The 24
// random bytes become 48 hex digits, so size must be at least 49.
int dbsetup_generate_password(char *buf, size_t size) {
  vesl_init();
  unsigned char raw[24];
  if (msgrec *err = vesl_random_bytes(raw, sizeof raw)) {
    msg_print(202822, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Unable to create random password: %s\n", ARG_TEXT,
              err->text ? err->text : "");
    return 0;
  }
  char *text = dbsetup_to_hex(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  if (!text || strlen(text) >= size) {
    msg_print(202823, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Buffer too small\n");
    if (text) OPENSSL_cleanse(text, strlen(text));
    free(text);
    return 0;
  }
  kb_strlcpy(buf, text, size < DBSETUP_PASSWORD_SIZE ? size : DBSETUP_PASSWORD_SIZE);
  // Wiping has to come before free, while strlen can still measure the text.
  OPENSSL_cleanse(text, strlen(text));
  free(text);
  return 1;
}

// Reports failure only by leaving *out untouched, so callers must set it to null first and test it
// afterwards. On success the caller frees *out.
void base64encode(const unsigned char *bytes, char **out, size_t count, size_t *size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!bytes || count == 0) {
    DPRINTF(2, "base64encode: No data to encrypt.\n");
    return;
  }
  if (!out || *out) {
    DPRINTF(2, "base64encode: out pointer is not valid.\n");
    return;
  }
  // Rounds up to whole groups of three: 4 bytes give 2 groups, hence 8 characters.
  const size_t groups = (count + 2) / 3;
  char *text = static_cast<char *>(xcalloc(4 * groups + 1, 1));
  for (size_t g = 0; g < groups; g++) {
    const size_t at = 3 * g;
    const size_t left = count - at;
    const unsigned b0 = bytes[at];
    const unsigned b1 = left > 1 ? bytes[at + 1] : 0;
    const unsigned b2 = left > 2 ? bytes[at + 2] : 0;
    char *o = text + 4 * g;
    // A lone final byte 0x4d gives indexes 19 and 16, then padding: "TQ==".
    o[0] = kAlphabet[b0 >> 2];
    o[1] = kAlphabet[((b0 & 0x3) << 4) | (b1 >> 4)];
    o[2] = left > 1 ? kAlphabet[((b1 & 0xf) << 2) | (b2 >> 6)] : '=';
    o[3] = left > 2 ? kAlphabet[b2 & 0x3f] : '=';
  }
  *out = text;
  // The reported size counts the terminator.
  if (size) *size = 4 * groups + 1;
}

int dbsetup_write_password_file(const char *datadir) {
  vesl_init();
  const std::string path = dbsetup::join(datadir, "pemodb.conf");
  const std::string tmp = dbsetup::join(datadir, "pemodb_tmp.conf");
  char *text = nullptr;
  size_t size = 0;
  // Encodes the full fixed-size buffer, trailing zeros included, so the text's length does not
  // reveal the password's.
  base64encode(reinterpret_cast<const unsigned char *>(g_dbsetup.password), &text, sizeof g_dbsetup.password, &size);
  if (!text) {
    msg_print(202824, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Could not encrypt password\n");
    return -1;
  }
  const size_t len = size - 1;
  int r = 0;
  KBSafeFile out;
  if (!out.create(dbsetup::local(tmp), 0600, g_dbsetup.owner_uid, g_dbsetup.owner_gid)) {
    msg_print(107551, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Could not open file %s for writing: %s\n", ARG_PATH,
              tmp.c_str(), ARG_ERRTEXT, kb_strerror(errno));
    r = -1;
  } else if (!out.write(text, len) || !out.commit(dbsetup::local(path))) {
    // Saved first because discard may change errno.
    const int err = errno;
    out.discard();
    msg_print(202825, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Could not write encrypted passwd to file %s: %s\n",
              ARG_PATH, path.c_str(), ARG_ERRTEXT, kb_strerror(err));
    r = -1;
  }
  // Base64 is reversible, so this text is as secret as the password.
  OPENSSL_cleanse(text, len);
  free(text);
  return r;
}
