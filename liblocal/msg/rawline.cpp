// Raw log lines, render-log and extra-log lines, the spawner line, the
// signal-safe header, and the log streams of the logging context.
//
// Every line is built into a bounded buffer: a field that does not fit is cut
// and the line still ends in "\n". A cut argument value keeps a length field
// that tells the bytes actually written, so a reader never runs past the line.
#include "rawlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "errarea.h"
#include "kbcodeset.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbstring.h"
#include "kbtee.h"
#include "kbtsd.h"
#include "msgrender.h"

namespace {

// Longest ARG_TEXT / ARG_ERRTEXT value kept in a raw line and in a spawner line.
constexpr size_t RAW_TEXT_CUT = 8191;
constexpr size_t SPAWN_TEXT_CUT = 511;

// Bounded appender: keeps at most size - 1 bytes and a terminating NUL.
struct LineBuf {
  char *buf;
  size_t size;
  size_t len = 0;

  LineBuf(char *b, size_t s) : buf(b), size(s) {
    if (size) buf[0] = '\0';
  }
  // An appender behind the `filled` bytes already in b (fewer than s).
  LineBuf(char *b, size_t s, size_t filled) : buf(b), size(s), len(filled) {}
  size_t room() const { return size > len + 1 ? size - len - 1 : 0; }
  void put(const char *s, size_t n) {
    const size_t r = room();
    if (n > r) n = r;
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  void put(const char *s) { put(s, strlen(s)); }
  void put_char(char c) {
    if (len + 1 < size) {
      buf[len++] = c;
      buf[len] = '\0';
    }
  }
  void put_uint(unsigned long v) {
    char tmp[24];
    const std::to_chars_result r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(tmp, static_cast<size_t>(r.ptr - tmp));
  }
  void put_int(long v) {
    if (v < 0) {
      put_char('-');
      put_uint(0UL - static_cast<unsigned long>(v));
    } else {
      put_uint(static_cast<unsigned long>(v));
    }
  }
  // The text without its ASCII white space.
  void put_nospace(const char *s) {
    for (; *s && room(); ++s)
      if (!isspace_ascii(*s)) buf[len++] = *s;
    buf[len] = '\0';
  }
  static bool isspace_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
};

size_t ndigits(size_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Fields first..last (1 to 12) of a raw line's header, with the separators
// they carry: field 1 "%d", fields 2 to 8 " %...", field 9 " %s ", field 10
// the program without white space, fields 11 and 12 " %s".
void put_header_fields(LineBuf &out, const msgrec *rec, int first, int last) {
  const int code = rec->code;
  const int severity = (code / 1000) % 10;
  const int area = code / 10000;
  // The numeric fields 1 to 8 (at most 21 bytes each) are joined first and
  // enter the line in one bounded copy, which cuts them as separate appends
  // would.
  char nums[8 * 24];
  char *w = nums;
  auto num = [&w, &nums](bool space, auto v) {
    if (space) *w++ = ' ';
    w = std::to_chars(w, nums + sizeof nums, v).ptr;
  };
  for (int f = first; f <= last && f <= 8; ++f) {
    switch (f) {
      case 1:
        num(false, static_cast<long>(rec->message.msgid));
        break;
      case 2:
        num(true, static_cast<unsigned long>(rec->time));
        break;
      case 3:
        num(true, static_cast<long>(severity));
        break;
      case 4:
        num(true, static_cast<long>(area));
        break;
      case 5:
        num(true, static_cast<long>(code % 1000));
        break;
      case 6:
        num(true, static_cast<unsigned long>(rec->thread));
        break;
      case 7:
        num(true, static_cast<long>(static_cast<int32_t>(rec->pid)));
        break;
      case 8:
        num(true, static_cast<long>(static_cast<int32_t>(rec->subid)));
        break;
      default:
        break;
    }
  }
  if (w != nums) out.put(nums, static_cast<size_t>(w - nums));
  for (int f = first < 9 ? 9 : first; f <= last; ++f) {
    switch (f) {
      case 9:
        out.put_char(' ');
        out.put(rec->host, strnlen(rec->host, sizeof rec->host));
        out.put_char(' ');
        break;
      case 10:
        out.put_nospace(rec->program ? rec->program : "");
        break;
      case 11:
        out.put_char(' ');
        out.put(error_area_name(area));
        break;
      case 12:
        out.put_char(' ');
        out.put(msg_severity_name(severity));
        break;
      default:
        break;
    }
  }
}

// How an argument value is written: cut to `cut` source bytes (0 = whole),
// and what becomes of its newlines.
struct ArgEncoding {
  size_t cut;
  int newline_mode;  // -1 kept, 1 removed, 2 blank
};

ArgEncoding encoding_for(uint32_t desc, size_t text_cut, bool oneline_strip) {
  switch (desc) {
    case ARG_TEXT:
    case ARG_ERRTEXT:
      return {text_cut, 1};
    case ARG_STRTXT:
      return {0, 2};
    case ARG_ONELINE:
      return {0, oneline_strip ? 1 : -1};
    default:
      return {0, -1};
  }
}

size_t source_length(const char *value, const ArgEncoding &enc) {
  size_t n = strlen(value);
  return enc.cut && n > enc.cut ? enc.cut : n;
}

size_t encoded_length(const char *value, size_t n, const ArgEncoding &enc) {
  if (enc.newline_mode != 1) return n;
  size_t out = n;
  for (const char *p = value; (p = static_cast<const char *>(memchr(p, '\n', n - (p - value)))); ++p) --out;
  return out;
}

// Writes at most `limit` encoded bytes of the first n source bytes.
void put_encoded(LineBuf &out, const char *value, size_t n, size_t limit, const ArgEncoding &enc) {
  if (limit > out.room()) limit = out.room();
  if (enc.newline_mode == -1) {
    out.put(value, n < limit ? n : limit);
    return;
  }
  // The runs between newlines are copied whole.
  char *dst = out.buf + out.len;
  size_t w = 0;
  size_t i = 0;
  while (i < n && w < limit) {
    const void *nl = memchr(value + i, '\n', n - i);
    size_t run = nl ? static_cast<size_t>(static_cast<const char *>(nl) - (value + i)) : n - i;
    if (run > limit - w) run = limit - w;
    memcpy(dst + w, value + i, run);
    w += run;
    i += run;
    if (w >= limit || i >= n) break;
    if (enc.newline_mode == 2) dst[w++] = ' ';
    ++i;  // the newline
  }
  out.len += w;
  out.buf[out.len] = '\0';
}

// The format with each newline as backslash and n, cut to the line's room,
// without a final such pair (when longer than that pair). Returns its
// length.
size_t put_format(LineBuf &out, const char *form) {
  char *buf = out.buf + out.len;
  size_t n = text_escape_newlines(buf, out.size - out.len, form ? form : "", 0);
  if (n > 2 && buf[n - 2] == '\\' && buf[n - 1] == 'n') {
    n -= 2;
    buf[n] = '\0';
  }
  out.len += n;
  return n;
}

// Each argument as " desc len value", the last one cut to the line's room
// with a length field that tells what follows.
void put_arg_values(LineBuf &out, int argc, msgarg *const *args, size_t text_cut, bool oneline_strip) {
  for (int i = 0; i < argc && args; ++i) {
    const msgarg *arg = args[i];
    if (!arg) break;
    const char *value = arg->value ? arg->value : "null";
    const ArgEncoding enc = encoding_for(arg->argdesc, text_cut, oneline_strip);
    const size_t n = source_length(value, enc);
    if (enc.newline_mode == -1 && n + 3 + 2 * 20 <= out.room()) {
      // A value copied as it is, with room to spare for both numbers.
      char *w = out.buf + out.len;
      *w++ = ' ';
      w = std::to_chars(w, w + 20, arg->argdesc).ptr;
      *w++ = ' ';
      w = std::to_chars(w, w + 20, n).ptr;
      *w++ = ' ';
      memcpy(w, value, n);
      w += n;
      *w = '\0';
      out.len = static_cast<size_t>(w - out.buf);
      continue;
    }
    size_t vlen = encoded_length(value, n, enc);

    // " desc len value"
    const size_t fixed = 1 + ndigits(arg->argdesc) + 1 + 1;
    const size_t room = out.room();
    bool last = false;
    if (fixed + ndigits(vlen) + vlen > room) {
      // Cut inside this value and stop; its length field tells what follows.
      if (room <= fixed) break;
      const size_t avail = room - fixed;
      size_t l = vlen < avail ? vlen : avail;
      while (l > 0 && l + ndigits(l) > avail) --l;
      if (ndigits(l) > avail) break;
      vlen = l;
      last = true;
    }
    // The fields fit the room (checked above): written without a check each.
    char *w = out.buf + out.len;
    *w++ = ' ';
    w = std::to_chars(w, w + 20, arg->argdesc).ptr;
    *w++ = ' ';
    w = std::to_chars(w, w + 20, vlen).ptr;
    *w++ = ' ';
    out.len = static_cast<size_t>(w - out.buf);
    put_encoded(out, value, n, vlen, enc);
    if (last) break;
  }
}

// The argument count and the arguments.
void put_args(LineBuf &out, int argc, msgarg *const *args, size_t text_cut, bool oneline_strip) {
  out.put_char(' ');
  out.put_int(argc);
  put_arg_values(out, argc, args, text_cut, oneline_strip);
}

// Most arguments rawline_args_va takes.
constexpr int kVaArgsMax = 16;

// A raw line's value that goes in as its own bytes: nothing to cut and no
// newline to encode (as encoding_for decides for a raw line).
bool value_as_is(uint32_t desc, const char *value, size_t n) {
  switch (desc) {
    case ARG_TEXT:
    case ARG_ERRTEXT:
      return n <= RAW_TEXT_CUT && !memchr(value, '\n', n);
    case ARG_STRTXT:
    case ARG_ONELINE:
      return !memchr(value, '\n', n);
    default:
      return true;
  }
}

// The decimal digits of v at w; their end.
__attribute__((noinline)) char *put_long_decimal(char *w, size_t v) { return std::to_chars(w, w + 20, v).ptr; }

// The two digits of each number below 100.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859606162636465666768697071727374757677787980"
    "81828384858687888990919293949596979899";

// put_long_decimal with the usual descriptors and lengths (below 100)
// written in place.
char *put_decimal(char *w, size_t v) {
  if (v < 10) {
    *w = static_cast<char>('0' + v);
    return w + 1;
  }
  if (v < 100) {
    memcpy(w, kDigitPairs + 2 * v, 2);
    return w + 2;
  }
  return put_long_decimal(w, v);
}

// Writes " desc len value" at w, which has room for it; returns its end.
char *put_plain_arg(char *w, uint32_t desc, const char *value, size_t n) {
  *w++ = ' ';
  w = put_decimal(w, desc);
  *w++ = ' ';
  w = put_decimal(w, n);
  *w++ = ' ';
  memcpy(w, value, n);
  return w + n;
}

// The argc (descriptor, value) pairs of ap as an argument array; false when
// one of them needs the record path (a NULL value or a record).
bool collect_va_args(int argc, va_list ap, msgarg *args) {
  va_list pairs;
  va_copy(pairs, ap);
  bool plain = true;
  for (int i = 0; i < argc && plain; ++i) {
    const int desc = va_arg(pairs, int);
    char *value = va_arg(pairs, char *);
    plain = value != nullptr && desc != ARG_MSGREC;
    args[i] = msgarg{static_cast<uint32_t>(desc), value};
  }
  va_end(pairs);
  return plain;
}

// Format, argument count and arguments, ending in "\n". Returns the format
// length.
int build_body(const structext &st, char *buf, size_t size, size_t text_cut, bool oneline_strip) {
  if (size < 2) {
    if (size) buf[0] = '\0';
    return 0;
  }
  // The final "\n" always fits: the appender works one byte short.
  LineBuf out(buf, size - 1);
  const int format_len = static_cast<int>(put_format(out, st.form));
  put_args(out, st.argc, st.args, text_cut, oneline_strip);
  buf[out.len++] = '\n';
  buf[out.len] = '\0';
  return format_len;
}

// "%x %X " of the record's time into buf (100 bytes).
void record_date(const msgrec *rec, char *buf, size_t size) {
  struct tm tm = {};
  const time_t t = static_cast<time_t>(rec->time);
  buf[0] = '\0';
  if (localtime_r(&t, &tm)) kb_strftime(buf, size, "%x %X ", &tm);
}

void put_ids(LineBuf &out, const msgrec *rec) {
  out.put_char(' ');
  out.put_uint(rec->thread);
  out.put_char(' ');
  out.put_int(static_cast<int32_t>(rec->pid));
  out.put_char(' ');
  out.put_int(static_cast<int32_t>(rec->subid));
}

// The record rendered in the locale, without one final newline (when longer
// than one character); its length in *len.
const char *rendered_text(const msgrec *rec, const char *locale, size_t *len) {
  const char *text = structext_render(locale, &rec->message);
  if (!text) text = rec->text ? rec->text : "";
  size_t n = strlen(text);
  if (n > 1 && text[n - 1] == '\n') --n;
  *len = n;
  return text;
}

// Ends a bounded line with "\n", cutting its last byte when it is full.
size_t end_line(LineBuf &out) {
  if (out.size < 2) return out.len;
  if (out.room() == 0) --out.len;
  out.buf[out.len++] = '\n';
  out.buf[out.len] = '\0';
  return out.len;
}

// Opens a log file for appending through the safe opener (no symbolic link,
// FIFO or file with other links); unbuffered, exempt from code-set
// conversion.
FILE *open_log_stream(const char *path) {
  const int fd = kb_open_safe(path, O_WRONLY | O_APPEND, 0666, nullptr);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "a");
  if (!fp) {
    close(fd);
    return nullptr;
  }
  kb_stream_noconv(fp);
  setvbuf(fp, nullptr, _IONBF, 0);
  return fp;
}

void close_stream(FILE *fp) {
  if (!fp) return;
  fflush(fp);
  kb_fclose(fp);
}

}  // namespace

size_t rawline_header(const msgrec *rec, char *buf, size_t size) {
  if (!buf || !size) return 0;
  LineBuf out(buf, size);
  if (rec) put_header_fields(out, rec, 1, 12);
  return out.len;
}

int rawline_body(const msgrec *rec, char *buf, size_t size) {
  if (!buf || !size) return 0;
  if (!rec) {
    buf[0] = '\0';
    return 0;
  }
  return build_body(rec->message, buf, size, RAW_TEXT_CUT, true);
}

size_t rawline_header_fields(const msgrec *rec, int first, int last, char *buf, size_t size) {
  if (!buf || !size) return 0;
  LineBuf out(buf, size);
  if (rec) put_header_fields(out, rec, first, last);
  return out.len;
}

int rawline_body_of(const structext *st, char *buf, size_t size) {
  if (!buf || !size) return 0;
  if (!st) {
    buf[0] = '\0';
    return 0;
  }
  return build_body(*st, buf, size, RAW_TEXT_CUT, true);
}

size_t rawline_escaped_format(const char *format, char *buf, size_t size) {
  if (!buf || !size) return 0;
  LineBuf out(buf, size);
  return put_format(out, format);
}

size_t rawline_body_escaped(const char *escaped, size_t escaped_len, int argc, msgarg *const *args, char *buf,
                            size_t size) {
  // The format must fit whole, as it does when rawline_body_of escapes it.
  if (!buf || !escaped || size < 2 || escaped_len + 2 > size) return 0;
  LineBuf out(buf, size - 1);
  out.put(escaped, escaped_len);
  put_args(out, argc, args, RAW_TEXT_CUT, true);
  buf[out.len++] = '\n';
  buf[out.len] = '\0';
  return out.len;
}

size_t rawline_args_va(char *body, size_t size, size_t len, int argc, va_list ap) {
  if (!body || size < 2 || len + 2 > size || argc < 0 || argc > kVaArgsMax) return 0;
  // The bytes the body keeps before its "\n", as the bounded appender of
  // rawline_body_escaped keeps them.
  const size_t keep = size - 2;
  const size_t args_at = len;
  va_list pairs;
  va_copy(pairs, ap);
  // One pass while every value goes in whole as its own bytes, with room to
  // spare for both numbers: the bytes put_arg_values writes for it.
  int i = 0;
  for (; i < argc; ++i) {
    const uint32_t desc = static_cast<uint32_t>(va_arg(pairs, int));
    const char *value = va_arg(pairs, const char *);
    if (!value || desc == ARG_MSGREC) break;
    const size_t n = strlen(value);
    if (n + 3 + 2 * 20 > keep - len || !value_as_is(desc, value, n)) break;
    len = static_cast<size_t>(put_plain_arg(body + len, desc, value, n) - body);
  }
  va_end(pairs);
  if (i < argc) {
    // A value to cut or encode, or one for the record path: the general
    // builder takes all of them again behind the argument count.
    msgarg args[kVaArgsMax];
    msgarg *ptrs[kVaArgsMax];
    if (!collect_va_args(argc, ap, args)) return 0;
    for (int k = 0; k < argc; ++k) ptrs[k] = &args[k];
    LineBuf out(body, size - 1, args_at);
    put_arg_values(out, argc, ptrs, RAW_TEXT_CUT, true);
    len = out.len;
  }
  body[len++] = '\n';
  body[len] = '\0';
  return len;
}

namespace {

// Writes "<msgid> <date>[ ids] [<header fields first..last> ]<text>\n" to
// out, the header fields only when first is not 0; the line's length.
size_t put_log_line(LineBuf &out, const msgrec *rec, const char *locale, bool ids, int first, int last) {
  char date[100];
  record_date(rec, date, sizeof date);
  size_t tlen = 0;
  const char *text = rendered_text(rec, locale, &tlen);
  out.put_int(rec->message.msgid);
  out.put_char(' ');
  out.put(date);
  if (ids) put_ids(out, rec);
  out.put_char(' ');
  if (first) {
    put_header_fields(out, rec, first, last);
    out.put_char(' ');
  }
  out.put(text, tlen);
  return end_line(out);
}

}  // namespace

size_t render_log_line(const msgrec *rec, int ids, char *buf, size_t size) {
  if (!buf || !size) return 0;
  LineBuf out(buf, size);
  if (!rec) return 0;
  return put_log_line(out, rec, nullptr, ids, 10, 12);
}

size_t extra_log_line(const msgrec *rec, int ids, char *buf, size_t size) {
  if (!buf || !size) return 0;
  LineBuf out(buf, size);
  if (!rec) return 0;
  return put_log_line(out, rec, nullptr, ids, 0, 0);
}

void msgrec_to_line(const msgrec *rec, char *buf, size_t size, const char *locale, int render) {
  if (!rec || !rec->message.form || !buf || !size) return;
  LineBuf out(buf, size);
  if (render) {
    put_log_line(out, rec, locale, false, 3, 10);
    return;
  }
  put_header_fields(out, rec, 1, 10);
  // The body gets the room the caller's buffer has left after the header and
  // the format length (at most 5 digits), so that a cut keeps true lengths
  // and the final "\n".
  const size_t reserved = out.len + 1 + 5 + 1;
  size_t body_size = size > reserved ? size - reserved : 0;
  if (body_size > RAWLINE_BODY_SIZE) body_size = RAWLINE_BODY_SIZE;
  if (body_size < 2) body_size = RAWLINE_BODY_SIZE;  // too small to keep any structure: plain cut
  char body[RAWLINE_BODY_SIZE];
  const int format_len = build_body(rec->message, body, body_size, SPAWN_TEXT_CUT, false);
  out.put_char(' ');
  out.put_uint(static_cast<unsigned long>(format_len));
  out.put_char(' ');
  out.put(body);
}

size_t text_escape_newlines(char *dst, size_t size, const char *text, int mode) {
  if (!dst || !size) return 0;
  size_t w = 0;
  if (text) {
    // Runs between newlines are copied whole; a run that does not fit is cut
    // and ends the copy.
    const char *p = text;
    size_t left = strlen(text);
    while (left > 0) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', left));
      const size_t run = nl ? static_cast<size_t>(nl - p) : left;
      const size_t fit = run < size - 1 - w ? run : size - 1 - w;
      memcpy(dst + w, p, fit);
      w += fit;
      if (fit < run || !nl) break;
      if (mode == 0) {
        if (w + 2 >= size) break;
        dst[w++] = '\\';
        dst[w++] = 'n';
      } else if (mode == 2) {
        if (w + 1 >= size) break;
        dst[w++] = ' ';
      }
      p = nl + 1;
      left -= run + 1;
    }
  }
  dst[w] = '\0';
  return w;
}

size_t copy_without_spaces(char *dst, const char *text) {
  if (!dst) return 0;
  size_t w = 0;
  if (text)
    for (; *text; ++text)
      if (!LineBuf::isspace_ascii(*text)) dst[w++] = *text;
  dst[w] = '\0';
  return w;
}

char *msg_digits(unsigned long number, char *buf, size_t size) {
  if (!buf || !size) return buf;
  char *p = buf + size - 1;
  *p = '\0';
  do {
    if (p == buf) break;
    *--p = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number);
  return p;
}

char *msg_signal_header(char *buf, size_t size) {
  if (!buf || !size) return buf;
  char scratch[26];
  const char *host = msg_module_host();
  const char *program = msg_module_program();
  buf[0] = '\0';
  kb_strlcat(buf, "0 ", size);
  kb_strlcat(buf, msg_digits(static_cast<unsigned long>(time(nullptr)), scratch, sizeof scratch), size);
  kb_strlcat(buf, " 1 1 0 0 ", size);
  kb_strlcat(buf, msg_digits(static_cast<unsigned long>(getpid()), scratch, sizeof scratch), size);
  kb_strlcat(buf, " 0 ", size);
  kb_strlcat(buf, host && *host ? host : "localhost", size);
  kb_strlcat(buf, " ", size);
  if (program && *program) {
    // As in every raw line, the program field carries no white space.
    size_t len = strlen(buf);
    for (const char *p = program; *p && len + 1 < size; ++p)
      if (!LineBuf::isspace_ascii(*p)) buf[len++] = *p;
    buf[len] = '\0';
  } else {
    kb_strlcat(buf, "unknown", size);
  }
  kb_strlcat(buf, " SYSTEM notice", size);
  return buf;
}

void msg_open_render_log(const char *path) {
  FILE *fp = path ? open_log_stream(path) : nullptr;
  if (!fp) {
    DPRINTF(1, "Could not open %s for log rendering.\n", path ? path : "(null)");
    return;
  }
  log_context *ctx = log_context_get();
  close_stream(ctx->render_log);
  ctx->render_log = fp;
  free(ctx->render_log_path);
  ctx->render_log_path = xstrdup(path);
}

void msg_open_extra_log(const char *path) {
  if (!path) {
    DPRINTF(1, "Unable to open the file as the path specified is Null.\n");
    return;
  }
  FILE *fp = open_log_stream(path);
  if (!fp) {
    DPRINTF(1, "Unable to open log file '%s'.\n", path);
    return;
  }
  log_context *ctx = log_context_get();
  close_stream(ctx->extra_log);
  ctx->extra_log = fp;
}

void msg_use_extra_log(FILE *stream) {
  if (!stream) {
    DPRINTF(1, "Unable to open the file as fp is NULL.\n");
    return;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
  log_context *ctx = log_context_get();
  if (ctx->extra_log != stream) close_stream(ctx->extra_log);
  ctx->extra_log = stream;
}

int msg_close_logs(void) {
  msg_init();
  log_context *ctx = log_context_get();
  const uint32_t out = msg_get_output_flags();
  int result = 0;
  FILE *taken;
  if (out & MSG_OUT_RENDERED) {
    taken = ctx->render_log;
    ctx->render_log = nullptr;
  } else {
    taken = ctx->raw_log;
    ctx->raw_log = nullptr;
  }
  if ((out & MSG_OUT_TEE) && terminate_stdfds_tee() != 0) {
    DPRINTF(2, "The terminate_stdfds_tee call failed.\n");
    result = -1;
  }
  close_stream(taken);
  close_stream(ctx->extra_log);
  ctx->extra_log = nullptr;
  return result;
}

int msg_extra_log_closed(void) { return log_context_get()->extra_log ? 0 : 1; }

void msg_tee_suspend(void) { tee_discard_on(); }

void msg_tee_resume(void) { tee_discard_off(); }
