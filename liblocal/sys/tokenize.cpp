// Tokenizers, command-line joining, per-thread random numbers, the digest
// text form and the process-wide hook.
#include "kbtokenize.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "kbprint.h"
#include "kbtsd.h"

namespace {

inline bool scan_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// ---------------------------------------------------------------------------
// Tokenizers
// ---------------------------------------------------------------------------

const char *kb_scan_token(const char *text, char *buf, size_t size, int *status) {
  // Status tells three outcomes apart: 0 means the token was copied, 1 means it was not stored,
  // and 2 means only white space or nothing was left. A NULL text counts as 2 and comes back as
  // NULL.
  const char *p = text;
  while (p && scan_space(*p)) p++;
  if (!p || !*p) {
    if (status) *status = 2;
    return p;
  }
  const char *end = p;
  while (*end && !scan_space(*end)) end++;
  size_t len = static_cast<size_t>(end - p);
  // The strict comparison keeps a byte for the NUL: "abc" needs a size of 4. When the token does
  // not fit, buf stays untouched, yet the return value still points past the token, so a caller
  // could carry on behind it.
  if (buf && len < size) {
    memcpy(buf, p, len);
    buf[len] = '\0';
    if (status) *status = 0;
  } else if (status) {
    *status = 1;
  }
  return end;
}

// The variable arguments come in pairs, a char * and then its size, which must really be a size_t
// because va_arg reads it as one. The result counts the tokens stored. With "ab cdef" and buffers
// of 8 and 4 bytes it is 1, since "cdef" needs 5.
int kb_scanstrings(const char *text, int max_tokens, ...) {
  if (max_tokens <= 0 || !text || !*text) return 0;
  va_list ap;
  va_start(ap, max_tokens);
  int count = 0;
  const char *p = text;
  for (int i = 0; i < max_tokens; i++) {
    char *buf = va_arg(ap, char *);
    size_t size = va_arg(ap, size_t);
    int status = 2;
    p = kb_scan_token(p, buf, size, &status);
    if (status == 1)
      DPRINTF(2, "kb_scanstrings: the token %u has insufficient buffer size\n", static_cast<unsigned>(i + 1));
    if (status != 0) break;
    count++;
    // At the end of the text the loop stops before it reads another argument pair. Trailing white
    // space gets past this test and ends the loop through status 2 instead.
    if (!*p) break;
  }
  va_end(ap);
  return count;
}

char *kb_strtok_r(char *text, const char *delim, char **state) { return strtok_r(text, delim, state); }

namespace {

// Replaces every backslash + character by the character; a lone backslash at
// the very end is dropped.
void unescape(char *s) {
  char *out = s;
  for (char *p = s; *p; p++) {
    if (*p == '\\') {
      if (!p[1]) break;
      p++;
    }
    *out++ = *p;
  }
  *out = '\0';
}

}  // namespace

// Splits the text in place: the tokens are pointers into it, so it must be writable and outlive
// them. The caller gets the NULL-terminated array and frees only that. The return value is NULL in
// every case; results travel through count and tokens.
msgrec *tokenize(char *text, int *count, char ***tokens, const char *separators, int backslash) {
  int cap = 100, n = 0;
  char **arr = static_cast<char **>(xmalloc(sizeof(char *) * static_cast<size_t>(cap)));
  char *p = text;
  while (p && *p) {
    const char c = *p;
    // Separators in a row give no empty tokens: "a,,b" split at "," gives "a" and "b".
    if (separators && strchr(separators, c)) {
      *p++ = '\0';
      continue;
    }
    // Leading blanks are skipped even when the separators do not name them, but blanks inside or
    // after a plain token then stay: "a , b" split at "," gives "a " and "b".
    if (c == ' ' || c == '\t' || c == '\n') {
      p++;
      continue;
    }
    // An opening quote or parenthesis is not part of the token, so start lies one past it; the
    // plain case below moves start back to p.
    char *start = p + 1;
    const char *enders;
    bool escapes = false;  // backslash is an ending character of this kind
    if (c == '"') {
      // A newline closes a quoted token too, so a missing quote swallows no more than its line.
      // The backslash is listed as an ender only to make the scan stop there and look at the
      // escaped character.
      enders = backslash ? "\"\n\\" : "\"\n";
      escapes = backslash != 0;
    } else if (c == '`') {
      enders = "'\\\n";
      escapes = backslash != 0;
    } else if (c == '(') {
      enders = ") \t\n";
    } else if (c == '\'' && backslash) {
      enders = "'\\\n";
      escapes = true;
    } else {
      start = p;
      enders = separators ? separators : " \t\n";
    }
    char *e = start;
    bool stepped = false;
    for (; *e; e++) {
      if (!strchr(enders, *e)) continue;
      // An escaped character is stepped over together with its backslash, so in backslash mode
      // "a\"b" stays one token. The e[1] test keeps the scan from running past the NUL when the
      // text ends in a backslash.
      if (escapes && *e == '\\' && e[1]) {
        e++;
        stepped = true;
        continue;
      }
      break;
    }
    const bool ended = *e != '\0';
    // Without backslash mode a quote closes the token whatever precedes it; only the backslashes
    // before it are reduced. Three of them become one (3 / 2), and "C:\dir\" gives C:\dir.
    if (ended && *e == '"' && !backslash) {
      // Backslashes right before the closing quote: pairs become one, a last
      // lone one is dropped.
      char *run = e;
      while (run > start && run[-1] == '\\') run--;
      size_t nb = static_cast<size_t>(e - run);
      if (nb) {
        memset(run, '\\', nb / 2);
        run[nb / 2] = '\0';
      }
    }
    // The terminator has to be in place before unescape runs, because unescape works up to the
    // first NUL and would otherwise rewrite the text of later tokens.
    if (ended) *e = '\0';
    if (stepped || (escapes && strchr(start, '\\'))) unescape(start);

    // One slot is kept free for the closing NULL, so the array grows from 100 to 200 pointers when
    // n is 99, not 100.
    if (n + 1 >= cap) {
      int ncap = cap * 2;
      DPRINTF(3, "tokenize: realloc; numtokens = %d; token_size= %d\n", n, ncap);
      char **grown = static_cast<char **>(xmalloc(sizeof(char *) * static_cast<size_t>(ncap)));
      memcpy(grown, arr, sizeof(char *) * static_cast<size_t>(n));
      free(arr);
      arr = grown;
      cap = ncap;
    }
    arr[n++] = start;
    DPRINTF(7, "current token = %s\n", start);
    // A token that ran to the end of the text stopped on the NUL itself; e + 1 would lie outside
    // the string.
    if (!ended) break;
    p = e + 1;
  }
  arr[n] = nullptr;
  if (count) *count = n;
  if (tokens)
    *tokens = arr;
  else
    free(arr);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Command lines
// ---------------------------------------------------------------------------

namespace {

bool shell_special(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || strchr("|&;<>()$`\\\"'*?[#~=%", c) != nullptr;
}

// These four characters keep their meaning inside double quotes in a POSIX shell, so they need a
// backslash even there.
bool shell_escaped(unsigned char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

bool win_special(unsigned char c) { return c == 0xFF || (c != '\0' && strchr(" ()\t\r\n\"'\\,;=", c) != nullptr); }

// Writes (when out is not NULL) and measures one argument as the command line
// carries it.
size_t put_cmdline_arg(const char *arg, int shell, char *out) {
  size_t n = 0;
  // The count advances whether or not anything is written, so a measuring call with a NULL out
  // takes the same path as the writing call and both give the same length.
  auto put = [&](char c) {
    if (out) out[n] = c;
    n++;
  };
  const size_t len = strlen(arg);
  // An empty argument must appear as a pair of quotes, or it would vanish from the command line
  // and shift the ones after it.
  bool quote = len == 0;
  if (shell) {
    for (size_t i = 0; i < len && !quote; i++) quote = shell_special(static_cast<unsigned char>(arg[i]));
    if (!quote) {
      for (size_t i = 0; i < len; i++) put(arg[i]);
      return n;
    }
    put('"');
    for (size_t i = 0; i < len; i++) {
      if (shell_escaped(static_cast<unsigned char>(arg[i]))) put('\\');
      put(arg[i]);
    }
    put('"');
    return n;
  }
  if (arg[0] == '"') {
    for (size_t i = 0; i < len; i++) put(arg[i]);
    return n;
  }
  for (size_t i = 0; i < len && !quote; i++) quote = win_special(static_cast<unsigned char>(arg[i]));
  if (!quote) {
    for (size_t i = 0; i < len; i++) put(arg[i]);
    return n;
  }
  // Inside quotes a run of backslashes is literal unless a quote follows it:
  // before an inner quote and before the closing quote the run is doubled.
  put('"');
  // run counts the backslashes just written. Before an inner quote they are written a second time
  // and one more escapes the quote, so one backslash and a quote come out as three backslashes and
  // a quote. Any other character resets the run.
  size_t run = 0;
  for (size_t i = 0; i < len; i++) {
    if (arg[i] == '\\') {
      run++;
      put('\\');
      continue;
    }
    if (arg[i] == '"') {
      for (size_t k = 0; k < run; k++) put('\\');
      put('\\');
    }
    run = 0;
    put(arg[i]);
  }
  for (size_t k = 0; k < run; k++) put('\\');
  put('"');
  return n;
}

}  // namespace

// With a NULL buf the line is allocated and the caller frees it; otherwise size limits what goes
// into buf. NULL comes back for an empty argv, for lack of memory or when the line does not fit,
// and a caller's buffer may then hold an unterminated part.
char *kb_argv_to_cmdline(char *const *argv, int shell, char *buf, size_t size) {
  if (!argv || !argv[0]) return nullptr;
  bool allocated = false;
  if (!buf) {
    size = 0;
    for (char *const *a = argv; *a; a++) {
      size_t len = strlen(*a);
      // The 3 covers two quotes plus the space or the NUL. Escaping at most doubles an argument,
      // so one holding such a character counts its length twice: a"b reserves 3 + 3 + 3 = 9 bytes
      // and uses 6 and a NUL.
      size += len + 3;
      for (const char *c = *a; *c; c++) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\' || (shell && (u == '$' || u == '`'))) {
          size += len;
          break;
        }
      }
    }
    buf = static_cast<char *>(malloc(size));
    if (!buf) return nullptr;
    allocated = true;
  }
  size_t pos = 0;
  for (char *const *a = argv; *a; a++) {
    // This write needs no check of its own: the previous round demanded one byte more than its
    // argument took, and that byte serves either this space or the final NUL.
    if (a != argv) buf[pos++] = ' ';
    size_t need = put_cmdline_arg(*a, shell, nullptr) + 1;
    if (need > size - pos) {
      if (allocated) free(buf);
      return nullptr;
    }
    pos += put_cmdline_arg(*a, shell, buf + pos);
  }
  buf[pos] = '\0';
  return buf;
}

namespace {

// Bounded writer of kb_argv_quote: stops (keeping room for the NUL) when
// fewer than 2 bytes would be left; counts every character.
struct QuoteOut {
  char *buf;
  size_t size;
  size_t n = 0;
  void putc(char c) {
    if (buf && n + 2 <= size) buf[n] = c;
    n++;
  }
  void finish() {
    if (buf && size > 0) buf[n < size ? n : size - 1] = '\0';
  }
};

}  // namespace

// Works like snprintf: the result is the full length without the NUL, whatever fitted, so a result
// of size or more means the text was cut. A NULL buf only measures.
size_t kb_argv_quote(const char *arg, char *buf, size_t size, int force) {
  if (!arg) arg = "";
  QuoteOut out{buf, size};
  // Without force, text free of blanks and quotes is copied as it is, backslashes included. An
  // empty argument fails the *arg test and is written as two quotes.
  if (!force && *arg && !strpbrk(arg, " \t\n\v\"")) {
    for (const char *c = arg; *c; c++) out.putc(*c);
    out.finish();
    return out.n;
  }
  out.putc('"');
  size_t run = 0;
  for (const char *c = arg; *c; c++) {
    if (*c == '\\') {
      run++;
      continue;
    }
    // Backslashes are held back until the next character is known. Two of them before a quote give
    // 2 * 2 + 1 = 5, before a letter they stay 2, and before the closing quote below they become
    // 4.
    size_t emit = *c == '"' ? 2 * run + 1 : run;
    for (size_t k = 0; k < emit; k++) out.putc('\\');
    out.putc(*c);
    run = 0;
  }
  for (size_t k = 0; k < 2 * run; k++) out.putc('\\');
  out.putc('"');
  out.finish();
  return out.n;
}

// The first pass measures and the second writes with the same force value, so the lengths agree.
// The caller frees the line. An argv without arguments gives an empty string here, where
// kb_argv_to_cmdline gives NULL.
char *kb_argv_join_quoted(char *const *argv) {
  if (!argv) return nullptr;
  size_t total = 0;
  for (char *const *a = argv; *a; a++) total += kb_argv_quote(*a, nullptr, 0, 0) + 1;
  char *line = static_cast<char *>(malloc(total + 2));
  if (!line) return nullptr;
  size_t pos = 0;
  for (char *const *a = argv; *a; a++) {
    if (a != argv) line[pos++] = ' ';
    pos += kb_argv_quote(*a, line + pos, total + 2 - pos, 0);
  }
  line[pos] = '\0';
  return line;
}

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------

namespace {
// Clears the top bit, so the value kb_random converts to int is not negative.
std::atomic<unsigned int> random_mask{0x7FFFFFFFu};
}

void kb_random_seed(unsigned int extra) {
  int64_t s = static_cast<int64_t>(time(nullptr)) * 231 + static_cast<int64_t>(getpid());
  if (extra != 0) s = s * 231 + extra;
  const uint64_t u = static_cast<uint64_t>(s);
  liblocal_tsd *tsd = liblocal_tsd_get();
  // Both halves of the 64-bit value are added to the thread's present seed rather than replacing
  // it, so what was there before still counts. srand also reseeds the C library's process-wide
  // rand(), which kb_random does not use.
  tsd->random_seed += static_cast<uint32_t>(u >> 32) + static_cast<uint32_t>(u);
  srand(tsd->random_seed);
  random_mask.store(0x7FFFFFFFu, std::memory_order_relaxed);
}

int kb_random(void) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  // A seed of 0 stands for "not seeded yet", so a new thread seeds itself on its first call.
  if (tsd->random_seed == 0) kb_random_seed(0);
  unsigned int seed = tsd->random_seed;
  unsigned int r = static_cast<unsigned int>(rand_r(&seed));
  tsd->random_seed = seed;
  return static_cast<int>(r & random_mask.load(std::memory_order_relaxed));
}

// Both bounds are included and are cut to unsigned char first. For 'a' to 'z' the span is 26, and
// a random value of 27 gives 27 % 26 = 1, a 'b'. No NUL is added after the count characters.
int kb_random_chars(int lowest, int highest, char *buf, size_t count) {
  const unsigned lo = static_cast<unsigned char>(lowest), hi = static_cast<unsigned char>(highest);
  if (hi < lo || (!buf && count)) return -1;
  const unsigned span = hi - lo + 1;
  for (size_t i = 0; i < count; i++) buf[i] = static_cast<char>(lo + static_cast<unsigned>(kb_random()) % span);
  return 0;
}

// ---------------------------------------------------------------------------
// Digest text and hook
// ---------------------------------------------------------------------------

char *kb_digest_to_hex(const unsigned char *digest, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (!digest) {
    buf[0] = '\0';
    return buf;
  }
  static const char hex[] = "0123456789abcdef";
  // Twenty bytes give 40 digits and 4 spaces, 44 characters. The digest must hold 20 bytes, and a
  // buffer under 45 gets a shortened but terminated text.
  char text[45];
  size_t n = 0;
  for (int i = 0; i < 20; i++) {
    if (i > 0 && i % 4 == 0) text[n++] = ' ';
    text[n++] = hex[digest[i] >> 4];
    text[n++] = hex[digest[i] & 0xF];
  }
  if (n >= size) n = size - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
  return buf;
}

char *kb_digest_to_hex_48(const unsigned char *digest, char *buf) { return kb_digest_to_hex(digest, buf, 48); }

namespace {
std::atomic<kb_hook_fn> process_hook{nullptr};
}

void kb_set_hook(kb_hook_fn fn) { process_hook.store(fn, std::memory_order_relaxed); }

intptr_t kb_call_hook(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6) {
  // The pointer is loaded once, so a kb_set_hook(nullptr) from another thread cannot come between
  // the test and the call. Without a hook the result is 0.
  kb_hook_fn fn = process_hook.load(std::memory_order_relaxed);
  return fn ? fn(a1, a2, a3, a4, a5, a6) : 0;
}
