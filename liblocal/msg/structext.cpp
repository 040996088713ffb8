// The message record structext, its per-thread pool and its text forms.
//
// Parsers take their input as outside text: they check every length against
// the text before they read, store no more arguments than the record's count,
// and never keep a record descriptor (ARG_MSGREC) as such, since its value
// would later be taken for a record pointer: parsed records carry it as
// ARG_STRTXT.
#include "structext.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kbprint.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "kbvallist.h"
#include "msgrec.h"
#include "msgrender.h"

namespace {

// Also the limit strtxt_from_plain puts on a plain text, counted in bytes.
constexpr size_t kValueCut = 2047;   // the ordinary writer keeps this much of a value
constexpr long kMaxTextLen = 24576;  // largest format or value a structured text carries
constexpr int kMaxNesting = 8;       // nested structured texts rendered inside each other

// Raised in render_strtxt around each rendering and read by msgarg_display_text. It is per thread,
// so renderings on other threads do not count towards the limit.
thread_local int t_nesting = 0;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

inline int safe_desc(int desc) { return desc == ARG_MSGREC ? ARG_STRTXT : desc; }

// Copies exactly n bytes and adds a terminator, so s may point into the middle of a longer text.
// The caller frees the result.
char *dup_n(const char *s, size_t n) {
  char *d = static_cast<char *>(xmalloc(n + 1));
  std::memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

// Whole-word decimal number (optional sign); false for anything else or out
// of range.
bool parse_number(std::string_view w, long long lo, long long hi, long long *out) {
  if (w.empty()) return false;
  const char *b = w.data();
  const char *e = w.data() + w.size();
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over here.
  if (*b == '+') ++b;
  long long v = 0;
  auto r = std::from_chars(b, e, v);
  // Requiring r.ptr to reach the end refuses words such as "12x", where only the front is a
  // number.
  if (r.ec != std::errc() || r.ptr != e || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// std::atoi needs a terminated string, while a view points into a longer text. Hence the copy, cut
// to 31 characters. Words without digits give 0.
int atoi_view(std::string_view w) {
  char tmp[32];
  const size_t n = w.size() < sizeof tmp - 1 ? w.size() : sizeof tmp - 1;
  std::memcpy(tmp, w.data(), n);
  tmp[n] = '\0';
  return std::atoi(tmp);
}

// Reads blank-separated words: skips white space, then takes the word up to
// the next white space; fails for no word or one longer than maxlen.
struct Words {
  std::string_view s;
  size_t i = 0;
  bool next(size_t maxlen, std::string_view *w) {
    while (i < s.size() && is_space(s[i])) ++i;
    // On success i is left on the blank after the word or at the end of the text. The parsers rely
    // on this to test the separator themselves before they read a counted field.
    const size_t b = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i == b || i - b > maxlen) return false;
    *w = s.substr(b, i - b);
    return true;
  }
};

void append_num(std::string &s, long long v) {
  // The longest 64-bit number takes 20 characters with its sign, so std::to_chars cannot run out
  // of room here.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  s.append(tmp, static_cast<size_t>(r.ptr - tmp));
}

// Writes the number, the format's length, the format, then the argument count and for each
// argument its descriptor, length and value. Number 7 with the format "hello" and no arguments
// gives "7 5 hello". The lengths let formats and values contain blanks.
char *to_strtxt(const structext *st, bool full) {
  if (st == nullptr || st->form == nullptr) return nullptr;
  const size_t flen = std::strlen(st->form);
  // This sum only sizes the reservation; the string still grows by itself if it falls short. The 4
  // below is the length of "null".
  size_t total = flen + 16;
  for (int i = 0; i < st->argc; ++i) {
    const msgarg *a = st->args != nullptr ? st->args[i] : nullptr;
    total += (a != nullptr && a->value != nullptr ? std::strlen(a->value) : 4) + 24;
  }
  std::string s;
  s.reserve(total + 24);
  append_num(s, st->msgid);
  s += ' ';
  append_num(s, static_cast<long long>(flen));
  s += ' ';
  s.append(st->form, flen);
  if (st->argc > 0) {
    s += ' ';
    append_num(s, st->argc);
    for (int i = 0; i < st->argc; ++i) {
      const msgarg *a = st->args != nullptr ? st->args[i] : nullptr;
      const char *v = a != nullptr && a->value != nullptr ? a->value : "null";
      size_t vlen = std::strlen(v);
      // The cut happens before the length is written, so the stated length always matches the
      // bytes that follow.
      if (!full && vlen > kValueCut) vlen = kValueCut;
      s += ' ';
      append_num(s, a != nullptr ? static_cast<long long>(a->argdesc) : 0LL);
      s += ' ';
      append_num(s, static_cast<long long>(vlen));
      s += ' ';
      s.append(v, vlen);
    }
  }
  return dup_n(s.data(), s.size());
}

void append_escaped(std::string &s, const char *text) {
  for (const char *p = text;;) {
    // Copies plain stretches in one go and stops at a special character or at the terminator,
    // which strcspn also reports as a stop.
    const size_t run = std::strcspn(p, "&\"'<>");
    s.append(p, run);
    p += run;
    switch (*p) {
      case '\0':
        return;
      case '&':
        s += "&amp;";
        break;
      case '"':
        s += "&quot;";
        break;
      case '\'':
        s += "&apos;";
        break;
      case '<':
        s += "&lt;";
        break;
      default:
        s += "&gt;";
        break;
    }
    ++p;
  }
}

// Makes a record outside the pool. It must be released with free_unpooled, because structext_clear
// alone keeps the record's own memory.
structext *new_unpooled() {
  auto *st = static_cast<structext *>(xcalloc(1, sizeof(structext)));
  st->msgid = 0;
  return st;
}

void free_unpooled(structext *st) {
  if (st == nullptr) return;
  structext_clear(st);
  std::free(st);
}

// Renders a parsed structured text into the next rendered-text buffer;
// `msgid` receives its message id (0 when it does not parse).
char *render_strtxt(const char *locale, const char *text, int *msgid) {
  char *buf = liblocal_textbuf_next(nullptr);
  buf[0] = '\0';
  *msgid = 0;
  // The record made by the parser is unpooled, so rendering a nested text does not use up places
  // in the caller's pool.
  structext *st = strtxt_parse(text);
  if (st == nullptr) return buf;
  *msgid = st->msgid;
  // Must be balanced by the decrement after the rendering. A rendering that starts at level 7
  // raises it to 8, and msgarg_display_text then returns nested texts inside it unrendered.
  ++t_nesting;
  structext_render_into(buf, LIBLOCAL_TEXTBUF_SIZE - 1, nullptr, locale, st);
  --t_nesting;
  buf[LIBLOCAL_TEXTBUF_SIZE - 1] = '\0';
  free_unpooled(st);
  return buf;
}

}  // namespace

// ---- making records ----------------------------------------------------------

structext *structext_alloc(void) {
  // Hands out the pool's records in turn. A record belongs to the pool and must not be freed by
  // the caller; it stays valid until the position comes round again, st_size calls later on the
  // same thread.
  liblocal_tsd *t = liblocal_tsd_get();
  if (++t->st_pos >= t->st_size) t->st_pos = 0;
  structext *&slot = t->st_pool[t->st_pos];
  if (slot == nullptr) {
    slot = static_cast<structext *>(xcalloc(1, sizeof(structext)));
    slot->msgid = STRUCTEXT_FREE;
  }
  // A record that was not cleared by its user still holds heap texts, so they are released here
  // before the fields are reset.
  if (slot->msgid != STRUCTEXT_FREE) {
    if (Debug.load(std::memory_order_relaxed) > 8)
      std::fprintf(stderr, "freeing unused structext with msgid %d\n", slot->msgid);
    structext_clear(slot);
  }
  slot->msgid = 0;
  slot->form = nullptr;
  slot->argc = 0;
  slot->args = nullptr;
  return slot;
}

// Stores a heap copy of the value, so the caller's text may go away afterwards. An earlier value
// in arg is overwritten without being freed, so arg must be new or cleared.
void msgarg_set(msgarg *arg, int argdesc, const void *value, int msgid) {
  if (arg == nullptr) return;
  // A null value becomes the text "null", so every argument set here has a value that later code
  // can measure and copy.
  if (value == nullptr) {
    std::fprintf(stderr, "passing null into one of the msg creation calls with msg id %d\n", msgid);
    arg->argdesc = ARG_TEXT;
    arg->value = xstrdup("null");
    return;
  }
  // Turns the record into structured text at once, so the argument does not depend on how long the
  // caller's record lives. A record without a format falls back to its plain text.
  if (argdesc == ARG_MSGREC) {
    const auto *rec = static_cast<const msgrec *>(value);
    char *text = structext_to_strtxt(&rec->message);
    if (text == nullptr) text = strtxt_from_plain(rec->text != nullptr ? rec->text : "");
    arg->argdesc = ARG_STRTXT;
    arg->value = text;
    return;
  }
  arg->argdesc = static_cast<uint32_t>(argdesc);
  arg->value = xstrdup(static_cast<const char *>(value));
}

void msgargs_from_va(structext *st, va_list pairs) {
  if (st == nullptr || st->argc <= 0) return;
  // Zeroed pointers let structext_clear pass over entries that were not filled.
  st->args = static_cast<msgarg **>(xcalloc(static_cast<size_t>(st->argc), sizeof(msgarg *)));
  for (int i = 0; i < st->argc; ++i) {
    // The descriptor and the value are read in two separate statements, because the order of two
    // va_arg calls within one argument list is not fixed.
    const int desc = va_arg(pairs, int);
    const void *value = va_arg(pairs, const void *);
    st->args[i] = static_cast<msgarg *>(xcalloc(1, sizeof(msgarg)));
    msgarg_set(st->args[i], desc, value, st->msgid);
  }
}

void msgargs_from_arrays(structext *st, const int *argdescs, const char *const *values) {
  if (st == nullptr || st->argc <= 0) return;
  st->args = static_cast<msgarg **>(xcalloc(static_cast<size_t>(st->argc), sizeof(msgarg *)));
  for (int i = 0; i < st->argc; ++i) {
    // Without a descriptor array all arguments count as ARG_TEXT. Without a value array msgarg_set
    // stores "null" for each.
    const int desc = argdescs != nullptr ? argdescs[i] : ARG_TEXT;
    const char *value = values != nullptr ? values[i] : nullptr;
    st->args[i] = static_cast<msgarg *>(xcalloc(1, sizeof(msgarg)));
    msgarg_set(st->args[i], desc, value, st->msgid);
  }
}

// Fills a record whose old contents are gone: form and args are overwritten, not freed.
structext *structext_vset(structext *st, int msgid, const char *format, va_list pairs) {
  if (st == nullptr || format == nullptr) return nullptr;
  st->msgid = msgid;
  st->form = xstrdup(format);
  // The format alone decides how many pairs are read from the variable arguments, so the caller
  // must pass a descriptor and a value for each argument it counts.
  st->argc = format_arg_count(format);
  st->args = nullptr;
  msgargs_from_va(st, pairs);
  return st;
}

structext *structext_set(structext *st, int msgid, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  structext *r = structext_vset(st, msgid, format, ap);
  va_end(ap);
  return r;
}

structext *structext_vcreate(int msgid, const char *format, va_list pairs) {
  if (format == nullptr) return nullptr;
  return structext_vset(structext_alloc(), msgid, format, pairs);
}

structext *structext_new(int msgid, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  structext *r = structext_vcreate(msgid, format, ap);
  va_end(ap);
  return r;
}

structext *structext_create(int msgid, const char *format, int argc, const int *argdescs, const char *const *values) {
  if (format == nullptr) return nullptr;
  structext *st = structext_alloc();
  st->msgid = msgid;
  st->form = xstrdup(format);
  // The count comes from the caller and is not compared with the format here; a negative count is
  // stored as 0.
  st->argc = argc > 0 ? argc : 0;
  msgargs_from_arrays(st, argdescs, values);
  return st;
}

// Makes a deep copy, so the two records can be cleared independently. dst is overwritten without
// being freed and must hold nothing it owns.
structext *structext_copy(const structext *src, structext *dst) {
  if (dst == nullptr) return nullptr;
  // Copying a record onto itself would lose its only pointers to the old texts.
  if (src == dst) return dst;
  if (src == nullptr || src->form == nullptr) {
    dst->msgid = 0;
    dst->form = nullptr;
    dst->argc = 0;
    dst->args = nullptr;
    return dst;
  }
  dst->msgid = src->msgid;
  dst->form = xstrdup(src->form);
  // A count without an argument array is stored as 0, which keeps argc and args in step.
  dst->argc = src->argc > 0 && src->args != nullptr ? src->argc : 0;
  dst->args = nullptr;
  if (dst->argc > 0) {
    dst->args = static_cast<msgarg **>(xcalloc(static_cast<size_t>(dst->argc), sizeof(msgarg *)));
    for (int i = 0; i < dst->argc; ++i) {
      const msgarg *a = src->args[i];
      dst->args[i] = static_cast<msgarg *>(xcalloc(1, sizeof(msgarg)));
      dst->args[i]->argdesc = a != nullptr ? static_cast<uint32_t>(safe_desc(static_cast<int>(a->argdesc))) : 0u;
      dst->args[i]->value = xstrdup(a != nullptr && a->value != nullptr ? a->value : "null");
    }
  }
  return dst;
}

// Releases what the record points to but not the record itself, so it fits pool records as well as
// embedded ones. A second call finds null pointers and does nothing more.
void structext_clear(structext *st) {
  if (st == nullptr) return;
  if (st->args != nullptr) {
    for (int i = st->argc - 1; i >= 0; --i) {
      if (st->args[i] != nullptr) {
        std::free(st->args[i]->value);
        std::free(st->args[i]);
      }
    }
    std::free(st->args);
  }
  std::free(st->form);
  st->form = nullptr;
  st->args = nullptr;
  st->argc = 0;
  // The mark tells structext_alloc that nothing is left to release in this pool place.
  st->msgid = STRUCTEXT_FREE;
}

void structext_clear_cb(void *st) { structext_clear(static_cast<structext *>(st)); }

// The result may be the value itself, a constant or a rendered text, so the caller must not free
// it and must not count on it outliving the value.
const char *msgarg_display_text(const char *locale, int argdesc, const char *value) {
  if (value == nullptr) return "null";
  switch (argdesc) {
    case ARG_CATTEXT:
      // Only a value with a colon is looked up as message text; without one it is shown as it
      // stands.
      if (std::strchr(value, ':') != nullptr) return msg_xlate_idtext(locale, value, nullptr);
      return value;
    case ARG_STRTXT:
      // Deeply nested texts are shown as they stand rather than rendered.
      if (t_nesting >= kMaxNesting) return value;
      return strtxt_arg_render(locale, value);
    case ARG_MSGREC: {
      // With this descriptor the value is the address of a msgrec, not characters. It may come
      // only from code in this process.
      const auto *rec = reinterpret_cast<const msgrec *>(value);
      const char *r = structext_render(locale, &rec->message);
      if (r == nullptr) r = rec->text;
      return r != nullptr ? r : "null";
    }
    default:
      return value;
  }
}

namespace {

// Builds a structext from (msgid, format, pairs), hands it to `form` and
// clears it again; the heap text `form` made.
char *form_of_pairs(int msgid, const char *format, va_list pairs, char *(*form)(const structext *)) {
  structext *st = structext_vcreate(msgid, format, pairs);
  char *text = form(st);
  // Cleared straight away, so the pool place is free again and the heap text is all that is left
  // to the caller.
  structext_clear(st);
  return text;
}

}  // namespace

// ---- structured text ---------------------------------------------------------

char *structext_to_strtxt(const structext *st) { return to_strtxt(st, false); }

char *structext_to_strtxt_full(const structext *st) { return to_strtxt(st, true); }

char *strtxt_new(int msgid, const char *format, ...) {
  if (format == nullptr) return nullptr;
  va_list ap;
  va_start(ap, format);
  char *text = form_of_pairs(msgid, format, ap, structext_to_strtxt);
  va_end(ap);
  return text;
}

char *strtxt_to_buf(int msgid, char *buf, size_t size, const char *format, ...) {
  if (format == nullptr) return nullptr;
  va_list ap;
  va_start(ap, format);
  char *text = form_of_pairs(msgid, format, ap, structext_to_strtxt);
  va_end(ap);
  if (buf != nullptr && size > 0) {
    // The test is strict because the terminator needs a byte as well. A text that does not fit is
    // replaced as a whole, since a shortened one would no longer match its stated lengths.
    if (text != nullptr && std::strlen(text) < size) {
      kb_strlcpy(buf, text, size);
    } else {
      char inner[64];
      std::snprintf(inner, sizeof inner, "stbuf overflow, msgID:%d", msgid);
      // The replacement is itself structured text with number 0. For message 42 the inner text is
      // 24 characters long, which gives "0 24 stbuf overflow, msgID:42".
      std::snprintf(buf, size, "0 %lu %s", static_cast<unsigned long>(std::strlen(inner)), inner);
    }
  }
  std::free(text);
  return buf;
}

char *strtxt_from_plain(const char *text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  if (n > kValueCut) n = kValueCut;
  std::string s = "0 ";
  append_num(s, static_cast<long long>(n));
  s += ' ';
  s.append(text, n);
  return dup_n(s.data(), s.size());
}

// Turns "12:hello" into "12 5 hello". Only the first colon separates, so later ones stay in the
// text, and a text without a colon gives null.
char *strtxt_from_idtext(const char *idtext) {
  if (idtext == nullptr) return nullptr;
  const char *colon = std::strchr(idtext, ':');
  if (colon == nullptr) return nullptr;
  std::string s;
  append_num(s, std::atoi(idtext));
  s += ' ';
  append_num(s, static_cast<long long>(std::strlen(colon + 1)));
  s += ' ';
  s += colon + 1;
  return dup_n(s.data(), s.size());
}

structext *structext_from_plain(const char *text) {
  char *s = strtxt_from_plain(text);
  // An empty text gives null, because strtxt_parse asks for a format of at least one byte. The
  // record is not from the pool, so its memory belongs to the caller.
  structext *st = strtxt_parse(s);
  std::free(s);
  return st;
}

// Reads what to_strtxt writes and gives null at the first mismatch. For "7 5 hello" the blanks are
// at 1 and 3, the format starts at 4 and ends at 9, which is the end of the text, so the record
// has no arguments. The result is unpooled and is released with free_unpooled.
structext *strtxt_parse(const char *text) {
  if (text == nullptr) return nullptr;
  Words w{std::string_view(text)};
  const std::string_view s = w.s;
  std::string_view word;
  long long msgid = 0;
  long long flen = 0;
  if (!w.next(255, &word)) return nullptr;
  if (!parse_number(word, INT32_MIN, INT32_MAX, &msgid)) return nullptr;
  // Number 0 must be spelled exactly "0"; forms such as "00" or "-0" are refused.
  if (msgid == 0 && word != "0") return nullptr;
  if (!w.next(255, &word)) return nullptr;
  if (!parse_number(word, 1, kMaxTextLen, &flen)) return nullptr;
  // The format starts after the text's second blank.
  const size_t b1 = s.find(' ');
  const size_t b2 = b1 == std::string_view::npos ? b1 : s.find(' ', b1 + 1);
  if (b2 == std::string_view::npos) return nullptr;
  const size_t fstart = b2 + 1;
  // fstart is at most the text's size, so the subtraction cannot wrap, whereas adding flen first
  // would need a check of its own.
  if (s.size() - fstart < static_cast<size_t>(flen)) return nullptr;
  const size_t fend = fstart + static_cast<size_t>(flen);

  structext *st = new_unpooled();
  st->msgid = static_cast<int32_t>(msgid);
  st->form = dup_n(text + fstart, static_cast<size_t>(flen));
  if (fend == s.size()) return st;  // no arguments given
  if (s[fend] != ' ') {
    free_unpooled(st);
    return nullptr;
  }
  w.i = fend + 1;
  if (!w.next(15, &word)) {
    free_unpooled(st);
    return nullptr;
  }
  const int argc = atoi_view(word);
  // The stated count must match what the format asks for, so a renderer that follows the format
  // finds all its arguments.
  if (argc != format_arg_count(st->form)) {
    free_unpooled(st);
    return nullptr;
  }
  if (argc == 0) return st;
  if (w.i >= s.size() || s[w.i] != ' ') {
    free_unpooled(st);
    return nullptr;
  }
  ++w.i;
  st->args = static_cast<msgarg **>(xcalloc(static_cast<size_t>(argc), sizeof(msgarg *)));
  for (int k = 0; k < argc; ++k) {
    std::string_view dword;
    std::string_view lword;
    long long vlen = 0;
    bool ok = w.next(15, &dword) && w.next(15, &lword) && parse_number(lword, 0, kMaxTextLen, &vlen);
    // The position is tested before the subtraction, which would otherwise wrap at the end of the
    // text and let any length pass.
    ok = ok && w.i < s.size() && s[w.i] == ' ' && s.size() - (w.i + 1) >= static_cast<size_t>(vlen);
    const size_t vstart = w.i + 1;
    const size_t vend = vstart + static_cast<size_t>(vlen);
    // Only between arguments is a blank demanded. After the last value the rest of the text is
    // ignored.
    if (ok && k + 1 < argc) ok = vend < s.size() && s[vend] == ' ';
    if (!ok) {
      st->argc = k;  // the arguments stored so far are freed with the record
      free_unpooled(st);
      return nullptr;
    }
    auto *a = static_cast<msgarg *>(xcalloc(1, sizeof(msgarg)));
    a->argdesc = static_cast<uint32_t>(safe_desc(atoi_view(dword)));
    a->value = dup_n(text + vstart, static_cast<size_t>(vlen));
    st->args[k] = a;
    // The count grows with each stored argument, so clearing the record at any point covers
    // exactly the filled entries.
    st->argc = k + 1;
    // Continues behind the value by its length, so blanks inside a value are not taken for
    // separators.
    w.i = vend + 1;
  }
  return st;
}

char *strtxt_render(const char *locale, const char *strtxt) {
  int msgid;
  return render_strtxt(locale, strtxt, &msgid);
}

// Like strtxt_render, but with MsgID set to 1 it appends the number, so message 12 ends in ":12:".
// A text that does not parse renders as empty with number 0.
char *strtxt_arg_render(const char *locale, const char *strtxt) {
  int msgid;
  char *buf = render_strtxt(locale, strtxt, &msgid);
  if (MsgID.load(std::memory_order_relaxed) == 1) {
    const size_t len = std::strlen(buf);
    if (len < LIBLOCAL_TEXTBUF_SIZE) std::snprintf(buf + len, LIBLOCAL_TEXTBUF_SIZE - len, ":%d:", msgid);
  }
  return buf;
}

// ---- XML ---------------------------------------------------------------------

char *xml_escape(const char *text) {
  if (text == nullptr) return nullptr;
  std::string s;
  s.reserve(std::strlen(text) + 16);
  append_escaped(s, text);
  return dup_n(s.data(), s.size());
}

namespace {

std::string unescape(std::string_view v) {
  static const struct {
    std::string_view entity;
    char c;
  } entities[] = {{"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string s;
  s.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    const size_t amp = v.find('&', i);
    const size_t run = (amp == std::string_view::npos ? v.size() : amp) - i;
    s.append(v.data() + i, run);
    i += run;
    if (i >= v.size()) break;
    // An ampersand that starts none of the five entities is kept as it is, and only that one
    // character is skipped.
    char c = '&';
    size_t skip = 1;
    for (const auto &e : entities) {
      if (v.substr(i, e.entity.size()) == e.entity) {
        c = e.c;
        skip = e.entity.size();
        break;
      }
    }
    s += c;
    // Decoded characters are not read again, so "&amp;lt;" becomes "&lt;" and not "<".
    i += skip;
  }
  return s;
}

// Position of the opening quote of attribute `key` in s[from, end), or npos.
// An attribute name follows white space; with `closing`, the last
// non-blank character before it must be a quote at or after `from` (the
// closing quote of the previous value), whose position goes to *closing.
// Values hold no raw quotes, so text inside a value never matches.
size_t find_attr(std::string_view s, std::string_view key, size_t from, size_t end, size_t *closing = nullptr) {
  const std::string_view within = s.substr(0, end);
  for (size_t k = within.find(key, from); k != std::string_view::npos; k = within.find(key, k + 1)) {
    const size_t q = k + key.size();
    if (q >= end || s[q] != '"') continue;
    // A key that begins with "<" carries its own tag start, so the white space rule applies to the
    // other keys only.
    if (key[0] != '<' && (k == 0 || !is_space(s[k - 1]))) continue;
    if (closing != nullptr) {
      // k is at least 1 here, since an attribute name at position 0 was refused above.
      size_t j = k - 1;
      while (j > from && is_space(s[j])) --j;
      if (j < from || s[j] != '"') continue;
      *closing = j;
    }
    return q;
  }
  return std::string_view::npos;
}

}  // namespace

char *xml_unescape(const char *text) {
  if (text == nullptr) return nullptr;
  const std::string s = unescape(text);
  return dup_n(s.data(), s.size());
}

char *structext_to_xml(const structext *st) {
  if (st == nullptr || st->form == nullptr) return nullptr;
  std::string s;
  s.reserve(std::strlen(st->form) + 128 + static_cast<size_t>(st->argc > 0 ? st->argc : 0) * 64);
  s += "<MSG id=\"";
  append_num(s, st->msgid);
  s += "\" form=\"";
  // The escaping keeps raw quotes and angle brackets out of the values. structext_from_xml depends
  // on this to find where an attribute or element ends.
  append_escaped(s, st->form);
  s += "\" argcount=\"";
  append_num(s, st->argc);
  s += "\"> ";
  if (st->argc > 0) {
    s += " <MSGARGS> ";
    for (int i = 0; i < st->argc; ++i) {
      const msgarg *a = st->args != nullptr ? st->args[i] : nullptr;
      s += " <MSGARG arg=\"";
      append_escaped(s, a != nullptr && a->value != nullptr ? a->value : "null");
      s += "\" argdesc=\"";
      append_num(s, a != nullptr ? static_cast<long long>(a->argdesc) : 0LL);
      s += "\"/> ";
    }
    s += " </MSGARGS> ";
  }
  s += "</MSG>";
  return dup_n(s.data(), s.size());
}

structext *structext_from_xml(const char *xml) {
  if (xml == nullptr) return nullptr;
  const std::string_view s(xml);
  // The blank in the pattern keeps "<MSGARG" from being taken for the start of a message.
  const size_t start = s.find("<MSG ");
  if (start == std::string_view::npos) return nullptr;
  // The element ends at its "</MSG>" (or where the next element or the text begins).
  size_t end = s.find("</MSG>", start);
  const size_t next = s.find("<MSG ", start + 5);
  if (end == std::string_view::npos || (next != std::string_view::npos && next < end))
    end = next != std::string_view::npos ? next : s.size();

  // The search starts on the blank of "<MSG ", which gives find_attr the white space it wants
  // before "id=".
  const size_t idq = find_attr(s, "id=", start + 4, end);
  if (idq == std::string_view::npos) return nullptr;
  const size_t formq = find_attr(s, "form=", idq + 1, end);
  if (formq == std::string_view::npos) return nullptr;
  // The format ends at the quote before argcount=.
  size_t fclose = 0;
  const size_t countq = find_attr(s, "argcount=", formq + 1, end, &fclose);
  if (countq == std::string_view::npos) return nullptr;
  // std::atoi stops at the closing quote, so the value need not be cut out first.
  const int msgid = std::atoi(xml + idq + 1);
  const std::string format = unescape(s.substr(formq + 1, fclose - formq - 1));
  const int argc = std::atoi(xml + countq + 1);
  // A count of 0 is accepted whatever the format holds; any other count must match the format.
  if (argc < 0 || (argc > 0 && argc != format_arg_count(format.c_str()))) return nullptr;

  std::vector<int> descs;
  std::vector<std::string> values;
  size_t cur = countq + 1;
  for (;;) {
    const size_t argq = find_attr(s, "<MSGARG arg=", cur, end);
    if (argq == std::string_view::npos) break;
    if (static_cast<int>(values.size()) >= argc) return nullptr;  // more arguments than counted
    size_t vclose = 0;
    const size_t descq = find_attr(s, "argdesc=", argq + 1, end, &vclose);
    if (descq == std::string_view::npos) return nullptr;
    // The value runs from its opening quote to the quote found just before argdesc=, and is
    // unescaped only after it has been cut out.
    values.push_back(unescape(s.substr(argq + 1, vclose - argq - 1)));
    descs.push_back(safe_desc(std::atoi(xml + descq + 1)));
    cur = descq + 1;
  }
  if (static_cast<int>(values.size()) != argc) return nullptr;
  std::vector<const char *> ptrs;
  ptrs.reserve(values.size());
  // The pointers are taken after the last push_back, as growth of the vector could move the
  // strings. structext_create copies the texts, so they may go away on return.
  for (const auto &v : values) ptrs.push_back(v.c_str());
  return structext_create(msgid, format.c_str(), argc, descs.data(), ptrs.data());
}

char *strtxt_to_xml(const char *strtxt) {
  structext *st = strtxt_parse(strtxt);
  if (st == nullptr) return nullptr;
  char *xml = structext_to_xml(st);
  free_unpooled(st);
  return xml;
}

char *xmlmsg_new(int msgid, const char *format, ...) {
  if (format == nullptr) return nullptr;
  va_list ap;
  va_start(ap, format);
  char *xml = form_of_pairs(msgid, format, ap, structext_to_xml);
  va_end(ap);
  return xml;
}

char *msgarg_xmlmsg(int msgid, const char *format, ...) {
  if (format == nullptr) return nullptr;
  va_list ap;
  va_start(ap, format);
  char *xml = form_of_pairs(msgid, format, ap, structext_to_xml);
  va_end(ap);
  char *buf = liblocal_argbuf_next(nullptr);
  // The text is cut to the argument buffer's size. The buffer belongs to the library, so only the
  // heap text is freed here.
  kb_strlcpy(buf, xml != nullptr ? xml : "", LIBLOCAL_ARGBUF_SIZE);
  std::free(xml);
  return buf;
}

char *xmlmsg_render_all(const char *locale, const char *text) {
  std::string joined;
  if (text != nullptr) {
    // Stepping 5 characters passes the "<MSG " just found, so the search goes on to the next
    // element even when this one does not parse.
    for (const char *p = std::strstr(text, "<MSG "); p != nullptr; p = std::strstr(p + 5, "<MSG ")) {
      structext *st = structext_from_xml(p);
      if (st == nullptr) continue;
      const char *r = structext_render(locale, st);
      structext_clear(st);
      if (r == nullptr) continue;
      if (!joined.empty()) joined += ", ";
      joined += r;
      // Limits the joined text to what one rendered-text buffer holds with its terminator. The
      // result is still a heap copy for the caller to free, and is empty when nothing was
      // rendered.
      if (joined.size() >= LIBLOCAL_TEXTBUF_SIZE - 1) {
        joined.resize(LIBLOCAL_TEXTBUF_SIZE - 1);
        break;
      }
    }
  }
  return dup_n(joined.data(), joined.size());
}

// A quick look for the two tags, in any order; it does not show that structext_from_xml will
// accept the text.
int is_xml_msg(const char *text) {
  if (text == nullptr) return 0;
  return std::strstr(text, "<MSG") != nullptr && std::strstr(text, "</MSG>") != nullptr ? 1 : 0;
}

// ---- value-list, dual and exchange forms ---------------------------------------

vallist_t *structext_to_vallist(const structext *st) {
  // Flattens the record into text items: number, format, count, then a descriptor and a value for
  // each argument. Number 7 with the format "hello" and no arguments gives "7", "hello", "0".
  if (st == nullptr || st->form == nullptr) return nullptr;
  char num[24];
  std::snprintf(num, sizeof num, "%d", st->msgid);
  vallist_t *list = nullptr;
  vallist_add(&list, num);
  vallist_add(&list, st->form);
  std::snprintf(num, sizeof num, "%d", st->argc);
  vallist_add(&list, num);
  for (int i = 0; i < st->argc; ++i) {
    const msgarg *a = st->args != nullptr ? st->args[i] : nullptr;
    std::snprintf(num, sizeof num, "%u", a != nullptr ? a->argdesc : 0u);
    vallist_add(&list, num);
    vallist_add(&list, a != nullptr && a->value != nullptr ? a->value : "null");
  }
  return list;
}

structext *structext_from_vallist(const vallist_t *list) {
  if (list == nullptr) return nullptr;
  const int n = vallist_count(list);
  if (n <= 2) return nullptr;
  // The list counts from 1, so item 3 is the argument count. At least three items are known to
  // exist by now, which also makes the chain of next pointers below valid.
  const int argc = std::atoi(vallist_get(list, 3));
  if (argc < 0 || n < 3 + 2 * argc) return nullptr;
  std::vector<int> descs(static_cast<size_t>(argc));
  std::vector<const char *> values(static_cast<size_t>(argc));
  int i = 0;
  const vallist_t *node = list->next->next->next;
  for (; i < argc && node != nullptr && node->next != nullptr; ++i) {
    descs[static_cast<size_t>(i)] = safe_desc(std::atoi(node->text));
    // Only borrows the list's text; structext_create makes the copies.
    values[static_cast<size_t>(i)] = node->next->text;
    node = node->next->next;
  }
  return structext_create(std::atoi(list->text), list->next->text, argc, descs.data(), values.data());
}

char *structext_to_dual(const structext *st, size_t *textlen) {
  if (st == nullptr || st->form == nullptr) return nullptr;
  const char *rendered = structext_render(nullptr, st);
  char *strtxt = structext_to_strtxt_full(st);
  std::string s = rendered != nullptr ? rendered : "";
  // The rendered text may hold blanks, so this length is what structext_from_dual needs to find
  // the structured part again. For a rendered text of 6 bytes that part starts at offset 7.
  if (textlen != nullptr) *textlen = s.size();
  s += ' ';
  s += strtxt;
  std::free(strtxt);
  return dup_n(s.data(), s.size());
}

structext *structext_from_dual(const char *dual, structext *st, size_t textlen) {
  if (dual == nullptr || st == nullptr) return nullptr;
  // Keeps the offset below within the text: at most it points to the terminator, which does not
  // parse.
  if (textlen >= std::strlen(dual)) return nullptr;
  structext *parsed = strtxt_parse(dual + textlen + 1);
  if (parsed == nullptr) return nullptr;
  // st receives its own copies, so the parsed record can be freed right after. Nothing in st is
  // changed when parsing fails.
  structext_copy(parsed, st);
  free_unpooled(parsed);
  return st;
}

char *msgrec_to_exchange(const msgrec *rec, size_t *textlen) {
  if (rec == nullptr || rec->text == nullptr) return nullptr;
  if (rec->code == 0 && rec->text[0] == '\0') return nullptr;
  // The text comes first and may contain blanks, so the reader needs this length to split it off.
  if (textlen != nullptr) *textlen = std::strlen(rec->text);
  // Without a format there is no structured part, so the result is the bare text.
  if (rec->message.form == nullptr) return xstrdup(rec->text);
  char *strtxt = structext_to_strtxt(&rec->message);
  const char *program = rec->program != nullptr ? rec->program : "";
  // One byte longer than the field, so a host name that fills the field without a terminator can
  // still be printed as a string.
  char host[sizeof rec->host + 1];
  std::memcpy(host, rec->host, sizeof rec->host);
  host[sizeof rec->host] = '\0';
  const char *fmt = "%s %ld %d %d %d %s %d %s %s";
  const auto time = static_cast<long>(rec->time);
  const auto thread = static_cast<int>(rec->thread);
  const auto pid = static_cast<int>(rec->pid);
  const auto subid = static_cast<int>(rec->subid);
  const auto plen = static_cast<int>(std::strlen(program));
  // The first pass only measures, the second writes into a block of exactly that size. The
  // program's length goes before its name, so the name may contain blanks.
  const int n = std::snprintf(nullptr, 0, fmt, rec->text, time, thread, pid, subid, host, plen, program, strtxt);
  char *out = nullptr;
  if (n >= 0) {
    out = static_cast<char *>(xmalloc(static_cast<size_t>(n) + 1));
    std::snprintf(out, static_cast<size_t>(n) + 1, fmt, rec->text, time, thread, pid, subid, host, plen, program,
                  strtxt);
  }
  std::free(strtxt);
  return out;
}

msgrec *msgrec_from_exchange(const char *data, msgrec *rec, size_t textlen) {
  if (data == nullptr || rec == nullptr) return nullptr;
  const std::string_view s(data);
  if (textlen >= s.size()) return nullptr;
  // Starts behind the text and its separating blank, so nothing in the text itself is read as a
  // field.
  Words w{s, textlen + 1};
  std::string_view time, thread, pid, subid, host, plenw;
  if (!w.next(31, &time) || !w.next(15, &thread) || !w.next(15, &pid) || !w.next(15, &subid) || !w.next(255, &host) ||
      !w.next(15, &plenw))
    return nullptr;
  long long plen = 0;
  if (!parse_number(plenw, 0, 1535, &plen)) return nullptr;
  if (w.i >= s.size() || s[w.i] != ' ') return nullptr;
  const size_t pstart = w.i + 1;
  // The extra 1 stands for the separator between the program name and the structured text.
  if (s.size() - pstart < static_cast<size_t>(plen) + 1) return nullptr;
  const size_t tstart = pstart + static_cast<size_t>(plen) + 1;
  structext *parsed = strtxt_parse(data + tstart);
  if (parsed == nullptr) return nullptr;
  char tbuf[32];
  const size_t tn = time.size() < sizeof tbuf - 1 ? time.size() : sizeof tbuf - 1;
  std::memcpy(tbuf, time.data(), tn);
  tbuf[tn] = '\0';
  // rec is changed only from here on, when all parts have been read, so a failed call leaves it as
  // it was. Its text, program and message are overwritten without being freed, so it must own none
  // of them before the call.
  rec->text = dup_n(data, textlen);
  rec->time = std::atol(tbuf);
  // The writer prints these unsigned fields as signed numbers and the cast back undoes that:
  // 4000000000 travels as -294967296 and returns as 4000000000.
  rec->thread = static_cast<uint32_t>(atoi_view(thread));
  rec->pid = static_cast<uint32_t>(atoi_view(pid));
  rec->subid = static_cast<uint32_t>(atoi_view(subid));
  // A longer host name is cut so that the terminator fits in the field.
  const size_t hn = host.size() < sizeof rec->host - 1 ? host.size() : sizeof rec->host - 1;
  std::memcpy(rec->host, host.data(), hn);
  rec->host[hn] = '\0';
  rec->program = dup_n(data + pstart, static_cast<size_t>(plen));
  structext_copy(parsed, &rec->message);
  free_unpooled(parsed);
  return rec;
}

// ---- raw lines and small helpers --------------------------------------------

char *rawline_render(const char *locale, const char *line) {
  if (line == nullptr) return nullptr;
  const std::string_view s(line);
  std::string_view fields[14];
  size_t from = 0;
  int nf = 0;
  for (; nf < 14; ++nf) {
    // Each blank ends a field, so two blanks in a row make an empty one, which then fails where
    // digits are required.
    const size_t b = s.find(' ', from);
    if (b == std::string_view::npos) break;
    fields[nf] = s.substr(from, b - from);
    from = b + 1;
  }
  // A line with too few fields gives an empty text, while a field of the wrong kind further down
  // gives null, so the caller can tell them apart.
  if (nf < 14) {
    char *buf = liblocal_textbuf_next(nullptr);
    buf[0] = '\0';
    return buf;
  }
  auto digits = [](std::string_view f) {
    if (f.empty()) return false;
    for (char c : f)
      if (c < '0' || c > '9') return false;
    return true;
  };
  for (int i = 0; i < 14; ++i) {
    const int field = i + 1;
    // Fields 1 to 8 and 13 must be all digits and fields 10 to 12 must not be; fields 9 and 14 are
    // not checked.
    if ((field <= 8 || field == 13) && !digits(fields[i])) return nullptr;
    if (field >= 10 && field <= 12 && digits(fields[i])) return nullptr;
  }
  long long msgid = 0;
  std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), msgid);
  std::string strtxt;
  // Writing the number afresh drops leading zeros, so "000" becomes "0", the only spelling of zero
  // that strtxt_parse takes.
  append_num(strtxt, msgid);
  strtxt += ' ';
  // What follows the fourteenth blank already has the shape of a structured text without its
  // number, so putting the number in front completes it.
  strtxt.append(s.substr(from));
  char *r = strtxt_render(locale, strtxt.c_str());
  text_drop_escaped_newlines(r);
  return r;
}

void text_drop_escaped_newlines(char *text) {
  if (text == nullptr) return;
  // Works in place: the write position never passes the read position, since characters are only
  // dropped. The backslash and the "n" go without a replacement.
  char *w = text;
  for (const char *r = text; *r != '\0';) {
    if (r[0] == '\\' && r[1] == 'n') {
      r += 2;
      continue;
    }
    *w++ = *r++;
  }
  *w = '\0';
}

char *locale_strip_i18n(const char *locale) {
  if (locale == nullptr) return nullptr;
  const size_t n = std::strlen(locale);
  if (n < 5 || std::strcmp(locale + n - 4, "I18N") != 0) return nullptr;
  // Removes the four letters and the one character before them, so "en_US.I18N" gives "en_US". The
  // length test above ensures that this character exists. The caller frees the result.
  return dup_n(locale, n - 5);
}
