// Message rendering and the positional formatter.
//
// The formatter first scans the format for the argument positions it uses and
// the class of each (format_scan_args), fetches every position once through
// the fetcher table of the caller, then walks the format again and formats
// each conversion from the fetched values. Both passes read conversions with
// the same parser, so a position is always formatted as the class it was
// fetched as; a position used with a different class than it was fetched as
// (a format that names one position twice) is formatted as 0 or "<null>".
#include "msgrender.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "kbprint.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"

namespace {

// Debug notes of the formatter go through the debug printer, which formats
// with this formatter again; a note is never written from inside another.
thread_local bool t_noting = false;

struct NoteGuard {
  NoteGuard() { t_noting = true; }
  ~NoteGuard() { t_noting = false; }
};

#define RENDER_NOTE(level, ...)            \
  do {                                     \
    if (dprintf_on(level) && !t_noting) {  \
      NoteGuard note_guard_;               \
      dprintf_printer(level)(__VA_ARGS__); \
    }                                      \
  } while (0)

// Largest width or precision honoured; larger ones are cut to it so that a
// growing buffer never grows without bound.
constexpr int kMaxField = 65536;
// Numbers in a conversion saturate here (positions, widths, precisions).
constexpr int kNumberCap = 1000000;
// Room reserved for a conversion without width and precision.
constexpr size_t kDefaultNeed = 64;
// Extra room a growing buffer takes each time it grows.
constexpr size_t kGrowSlack = 18432;

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One conversion as read from the format.
struct Conv {
  int value_pos = 0;  // position of the converted value
  int star_pos[2] = {0, 0};
  bool star_prec[2] = {false, false};
  int nstars = 0;
  char flags[8] = {};
  int nflags = 0;
  int width = 0;
  bool has_width = false;
  int prec = 0;
  bool has_prec = false;
  char len[3] = {};  // length letters as written ("h", "hh", "l", "ll", "L", ...)
  char letter = 0;   // conversion letter, 0 when missing
  int cls = 0;
  const char *end = nullptr;  // first character after the conversion
};

inline int saturate_digit(int n, char c) {
  n = n * 10 + (c - '0');
  return n > kNumberCap ? kNumberCap : n;
}

void add_flag(Conv &c, char ch) {
  if (c.nflags >= static_cast<int>(sizeof c.flags) - 1) return;
  for (int i = 0; i < c.nflags; ++i)
    if (c.flags[i] == ch) return;
  c.flags[c.nflags++] = ch;
}

void add_star(Conv &c, int pos, bool prec) {
  if (c.nstars < 2) {
    c.star_pos[c.nstars] = pos;
    c.star_prec[c.nstars] = prec;
    ++c.nstars;
  }
}

// Reads the conversion that starts at p (just after '%'); `pos` is the
// current argument position and is advanced past the positions the
// conversion takes. `maxpos` follows the largest position reached. Returns
// false when the format ends before the conversion letter.
bool parse_conv(const char *p, int &pos, int &maxpos, Conv &c) {
  int n = 0;    // position number (a '$' does not clear it)
  int lit = 0;  // literal width or precision
  bool have_lit = false;
  bool dot = false;
  int held = 0;  // value position of "%N$*": the star argument follows it
  bool held_prec = false;
  auto reach = [&](int p2) {
    if (p2 > maxpos) maxpos = p2;
  };
  for (;; ++p) {
    const char ch = *p;
    if (ch == '\0') return false;
    if (is_digit(ch)) {
      if (ch == '0' && !have_lit && !dot) {
        n = saturate_digit(n, ch);
        add_flag(c, '0');
        continue;
      }
      n = saturate_digit(n, ch);
      lit = saturate_digit(lit, ch);
      have_lit = true;
      continue;
    }
    if (ch == '$') {
      pos = n;
      reach(pos);
      lit = 0;
      have_lit = false;
      continue;
    }
    if (ch == '*') {
      if (held == 0 && n > 0) {
        held = pos;
        held_prec = dot;
      } else {
        add_star(c, pos, dot);
      }
      ++pos;
      reach(pos);
      n = 0;
      lit = 0;
      have_lit = false;
      continue;
    }
    if (ch == '.') {
      if (have_lit && !dot) {
        c.width = lit;
        c.has_width = true;
      }
      dot = true;
      c.has_prec = true;
      c.prec = 0;
      n = 0;
      lit = 0;
      have_lit = false;
      continue;
    }
    if (is_letter(ch)) break;
    n = 0;
    if (ch == '-' || ch == '+' || ch == ' ' || ch == '#' || ch == '\'') add_flag(c, ch);
  }
  if (have_lit) {
    if (dot) {
      c.prec = lit;
    } else {
      c.width = lit;
      c.has_width = true;
    }
  }
  c.cls = format_arg_class(p);
  // Length letters, then the conversion letter.
  int nl = 0;
  while (nl < 2 && (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't')) {
    c.len[nl++] = *p++;
  }
  if (is_letter(*p)) {
    c.letter = *p++;
  } else if (nl > 0) {
    c.letter = 0;
  }
  c.end = p;
  if (held != 0) {
    c.value_pos = held;
    add_star(c, pos, held_prec);
  } else {
    c.value_pos = pos;
  }
  ++pos;
  reach(pos);
  return true;
}

inline void record(unsigned char *classes, int pos, int cls) {
  if (classes != nullptr && pos >= 0 && pos <= FMT_MAX_POS) classes[pos] = static_cast<unsigned char>(cls);
}

// The first conversions of a format as the scan read them, so that the
// formatting pass need not read them again.
struct KeptConvs {
  static constexpr int kMax = 16;
  // Left uninitialised: only the first `count` slots are ever read.
  union Slot {
    Slot() {}
    Conv conv;
  };
  Slot slot[kMax];
  int pos_after[kMax];  // argument position after each conversion
  int count = 0;
};

// Scans `format`; fills classes (when given) and kept (when given) and
// returns the largest position reached (at least 1).
int scan(const char *format, unsigned char *classes, KeptConvs *kept = nullptr) {
  if (classes != nullptr) std::memset(classes, 0, FMT_MAX_POS + 1);
  int pos = 1;
  int maxpos = 1;
  if (format == nullptr) return 1;
  const char *f = format;
  while ((f = std::strchr(f, '%')) != nullptr) {
    if (f[1] == '%') {
      f += 2;
      continue;
    }
    Conv c;
    if (!parse_conv(f + 1, pos, maxpos, c)) break;
    for (int i = 0; i < c.nstars; ++i) record(classes, c.star_pos[i], FMT_CLASS_INT);
    record(classes, c.value_pos, c.cls);
    f = c.end;
    if (kept != nullptr && kept->count < KeptConvs::kMax) {
      kept->slot[kept->count].conv = c;
      kept->pos_after[kept->count] = pos;
      ++kept->count;
    }
  }
  return maxpos;
}

// Classes that share one representation in msg_argval.
int class_group(int cls) {
  switch (cls) {
    case FMT_CLASS_UNKNOWN:
    case FMT_CLASS_INT:
    case FMT_CLASS_UINT:
      return 0;
    case FMT_CLASS_LONG:
    case FMT_CLASS_LLONG:
    case FMT_CLASS_ULONG:
      return 1;
    default:
      return cls;
  }
}

// ---- fetchers -------------------------------------------------------------

struct ArgText {
  int desc;
  const char *text;
};

ArgText pair_next(void *source) {
  va_list &ap = *static_cast<va_list *>(source);
  ArgText a;
  a.desc = va_arg(ap, int);
  a.text = va_arg(ap, const char *);
  return a;
}

ArgText array_next(void *source) {
  auto *cur = static_cast<msgarg_cursor *>(source);
  if (cur == nullptr || cur->next == nullptr || cur->next >= cur->end) return {ARG_TEXT, nullptr};
  const msgarg *arg = *cur->next++;
  if (arg == nullptr) return {ARG_TEXT, nullptr};
  // An array argument is always a text: a record descriptor there is never a pointer.
  int desc = static_cast<int>(arg->argdesc);
  if (desc == ARG_MSGREC) desc = ARG_STRTXT;
  return {desc, arg->value};
}

const char *context_locale(const void *context) {
  return context != nullptr ? *static_cast<const char *const *>(context) : nullptr;
}

// A numeric class of a record pointer reads 0 instead of the record's bytes.
inline const char *number_text(const ArgText &a) { return a.desc == ARG_MSGREC ? nullptr : a.text; }

void text_value(int cls, const ArgText &a, const void *context, msg_argval *v) {
  std::memset(v, 0, sizeof *v);
  const char *t = number_text(a);
  switch (cls) {
    case FMT_CLASS_UNKNOWN:
    case FMT_CLASS_INT:
      if (t != nullptr) v->i = a.desc == ARG_CHAR ? static_cast<unsigned char>(t[0]) : std::atoi(t);
      return;
    case FMT_CLASS_UINT:
      if (t != nullptr) v->u = static_cast<uint32_t>(std::strtoul(t, nullptr, 0));
      return;
    case FMT_CLASS_LONG:
    case FMT_CLASS_LLONG:
      if (t != nullptr) v->l = std::atol(t);
      return;
    case FMT_CLASS_DOUBLE:
      if (t != nullptr) v->d = std::atof(t);
      return;
    case FMT_CLASS_LDOUBLE:
      if (t != nullptr) v->ld = static_cast<long double>(std::atof(t));
      return;
    case FMT_CLASS_TEXT:
      v->s = msgarg_display_text(context_locale(context), a.desc, a.text);
      return;
    case FMT_CLASS_PTR: {
      void *p = nullptr;
      if (t == nullptr || std::sscanf(t, "%p", &p) != 1) {
        const int e = errno;
        RENDER_NOTE(2, "Unable to parse the voidptr parameter in '%s': '%s'.\n", t != nullptr ? t : "<null>",
                    std::strerror(e));
        p = nullptr;
      }
      v->p = p;
      return;
    }
    case FMT_CLASS_ULONG:
      if (t != nullptr) v->ul = std::strtoul(t, nullptr, 0);
      return;
    default:
      return;
  }
}

template <int Cls>
void pair_fetch(void *source, const void *context, msg_argval *v) {
  const ArgText a = pair_next(source);
  if (Cls == FMT_CLASS_UNKNOWN) RENDER_NOTE(2, "Failed to identify message argument format\n");
  text_value(Cls, a, context, v);
}

template <int Cls>
void array_fetch(void *source, const void *context, msg_argval *v) {
  const ArgText a = array_next(source);
  if (Cls == FMT_CLASS_UNKNOWN) RENDER_NOTE(2, "Failed to identify strtxt argument format\n");
  text_value(Cls, a, context, v);
}

template <int Cls>
void native_fetch(void *source, const void *, msg_argval *v) {
  va_list &ap = *static_cast<va_list *>(source);
  std::memset(v, 0, sizeof *v);
  switch (Cls) {
    case FMT_CLASS_UNKNOWN:
    case FMT_CLASS_INT:
      v->i = va_arg(ap, int);
      break;
    case FMT_CLASS_UINT:
      v->u = va_arg(ap, unsigned int);
      break;
    case FMT_CLASS_LONG:
      v->l = va_arg(ap, long);
      break;
    case FMT_CLASS_LLONG:
      v->l = va_arg(ap, long long);
      break;
    case FMT_CLASS_DOUBLE:
      v->d = va_arg(ap, double);
      break;
    case FMT_CLASS_LDOUBLE:
      v->ld = va_arg(ap, long double);
      break;
    case FMT_CLASS_TEXT:
      v->s = va_arg(ap, const char *);
      if (v->s == nullptr) v->s = "null";
      break;
    case FMT_CLASS_PTR:
      v->p = va_arg(ap, void *);
      break;
    case FMT_CLASS_ULONG:
      v->ul = va_arg(ap, unsigned long);
      break;
    default:
      break;
  }
}

// ---- output buffer ----------------------------------------------------------

enum class Mode { Bounded, Unbounded, Growing };

struct Out {
  char *buf = nullptr;
  size_t size = 0;  // capacity (bounded and growing modes)
  size_t len = 0;   // bytes produced
  Mode mode = Mode::Bounded;
  char **out = nullptr;    // follows the buffer in growing mode
  bool allocated = false;  // buf is ours (a growing buffer may start in the caller's scratch)

  // Makes sure `need` more bytes and a NUL fit; false when a bounded buffer
  // is full or a growing buffer cannot grow.
  bool room(size_t need) {
    if (mode == Mode::Unbounded) return true;
    if (len + need < size) return true;
    if (mode == Mode::Bounded) {
      RENDER_NOTE(6, "i18n_vsnprintf: Truncation detected\n");
      return false;
    }
    // Only the bytes produced matter: the new room is written before it is read.
    const size_t nsize = size + need + kGrowSlack;
    char *nbuf;
    if (allocated) {
      nbuf = static_cast<char *>(std::realloc(buf, nsize));
    } else {
      nbuf = static_cast<char *>(std::malloc(nsize));
      if (nbuf != nullptr) std::memcpy(nbuf, buf, len);
    }
    if (nbuf == nullptr) {
      RENDER_NOTE(6, "i18n_vsnprintf: Truncation detected - new buffer allocation failure\n");
      return false;
    }
    allocated = true;
    buf = nbuf;
    size = nsize;
    if (out != nullptr) *out = buf;
    return true;
  }

  void put(const char *s, size_t n) {
    std::memcpy(buf + len, s, n);
    len += n;
  }

  // Room for n more bytes, or as many as fit; the count that may be written.
  size_t fit(size_t n) {
    if (mode == Mode::Unbounded || len + n < size) return n;
    if (mode == Mode::Growing) {
      if (room(n)) return n;
    } else {
      RENDER_NOTE(6, "i18n_vsnprintf: Truncation detected\n");
    }
    const size_t left = size > len + 1 ? size - len - 1 : 0;
    return n < left ? n : left;
  }

  // Copies as much of s[0..n) as fits; false when it was cut.
  bool put_cut(const char *s, size_t n) {
    const size_t k = fit(n);
    put(s, k);
    return k == n;
  }

  bool spaces(size_t n) {
    if (n == 0) return true;
    const size_t k = fit(n);
    std::memset(buf + len, ' ', k);
    len += k;
    return k == n;
  }

  int finish() {
    if (buf != nullptr) buf[len] = '\0';
    return static_cast<int>(len);
  }
};

// Bytes of `text` that fill at most `cols` display columns without splitting
// a character; `*taken_cols` receives their columns.
size_t cut_to_columns(const char *text, int cols, int *taken_cols) {
  size_t i = 0;
  int used = 0;
  while (text[i] != '\0') {
    size_t j = i;
    const int w = utf8_char_width(text, &j);
    if (used + w > cols) break;
    used += w;
    i = j + 1;
  }
  *taken_cols = used;
  return i;
}

bool valid_letter(const char *set, char letter) { return letter != 0 && std::strchr(set, letter) != nullptr; }

// Builds the printf conversion text for a numeric conversion; the length and
// letter always match the type the value is passed as.
void build_spec(const Conv &c, int width, bool has_width, int prec, bool has_prec, bool left, char *spec,
                size_t specsize) {
  char lenbuf[3] = {};
  char letter = c.letter;
  switch (c.cls) {
    case FMT_CLASS_INT:
      if (!valid_letter("diouxXc", letter)) letter = 'd';
      if (c.len[0] == 'h') {
        lenbuf[0] = 'h';
        if (c.len[1] == 'h') lenbuf[1] = 'h';
      }
      if (letter == 'c') lenbuf[0] = lenbuf[1] = 0;
      break;
    case FMT_CLASS_UINT:
      if (!valid_letter("ouxX", letter)) letter = 'u';
      break;
    case FMT_CLASS_LONG:
      if (!valid_letter("dioxX", letter)) letter = 'd';
      lenbuf[0] = 'l';
      break;
    case FMT_CLASS_LLONG:
      if (!valid_letter("diouxX", letter)) letter = 'd';
      lenbuf[0] = 'l';
      lenbuf[1] = 'l';
      break;
    case FMT_CLASS_DOUBLE:
      if (!valid_letter("eEfgG", letter)) letter = 'f';
      break;
    case FMT_CLASS_LDOUBLE:
      if (!valid_letter("eEfgGaA", letter)) letter = 'f';
      lenbuf[0] = 'L';
      break;
    case FMT_CLASS_PTR:
      letter = 'p';
      break;
    case FMT_CLASS_ULONG:
      if (!valid_letter("ouxX", letter)) letter = 'u';
      lenbuf[0] = 'l';
      break;
    default:
      letter = 'd';
      break;
  }
  // Assembled by hand: this runs once per conversion on the logging path.
  char *w = spec;
  char *const limit = spec + specsize - 1;
  *w++ = '%';
  for (int i = 0; i < c.nflags; ++i) {
    if (c.flags[i] == '-' && left) continue;
    *w++ = c.flags[i];
  }
  if (left) *w++ = '-';
  if (has_width) w = std::to_chars(w, limit, width).ptr;
  if (has_prec) {
    *w++ = '.';
    w = std::to_chars(w, limit, prec).ptr;
  }
  for (const char *l = lenbuf; *l != '\0'; ++l) *w++ = *l;
  *w++ = letter;
  *w = '\0';
}

int clamp_field(long v) {
  if (v > kMaxField) return kMaxField;
  if (v < -kMaxField) return -kMaxField;
  return static_cast<int>(v);
}

}  // namespace

// ---- classes and scanning ----------------------------------------------------

int format_arg_class(const char *conv) {
  if (conv == nullptr) return FMT_CLASS_UNKNOWN;
  switch (conv[0]) {
    case 'c':
    case 'd':
    case 'h':
    case 'i':
      return FMT_CLASS_INT;
    case 'X':
    case 'o':
    case 'u':
    case 'x':
      return FMT_CLASS_UINT;
    case 'l':
      if (conv[1] == 'l') return FMT_CLASS_LLONG;
      if (conv[1] == 'u') return FMT_CLASS_ULONG;
      return FMT_CLASS_LONG;
    case 'E':
    case 'G':
    case 'e':
    case 'f':
    case 'g':
      return FMT_CLASS_DOUBLE;
    case 'L':
      return FMT_CLASS_LDOUBLE;
    case 's':
      return FMT_CLASS_TEXT;
    case 'p':
      return FMT_CLASS_PTR;
    default:
      RENDER_NOTE(2, "Failed to identify '%%%c' string formatting symbol\n", conv[0]);
      return FMT_CLASS_UNKNOWN;
  }
}

int format_scan_args(const char *format, unsigned char *classes) { return scan(format, classes); }

int format_arg_count(const char *format) {
  const int n = scan(format, nullptr);
  return n > FMT_MAX_POS + 1 ? 0 : n - 1;
}

int format_same_args(const char *english, const char *translated) {
  if (english == nullptr || translated == nullptr) return english == translated;
  if (english == translated) return 1;
  unsigned char a[FMT_MAX_POS + 1];
  unsigned char b[FMT_MAX_POS + 1];
  const int na = scan(english, a);
  const int nb = scan(translated, b);
  if (na != nb || na > FMT_MAX_POS + 1) return 0;
  return std::memcmp(a + 1, b + 1, static_cast<size_t>(na - 1)) == 0 ? 1 : 0;
}

// ---- fetcher tables ----------------------------------------------------------

const msg_fetcher msg_pair_fetchers[10] = {
    pair_fetch<0>, pair_fetch<1>, pair_fetch<2>, pair_fetch<3>, pair_fetch<4>,
    pair_fetch<5>, pair_fetch<6>, pair_fetch<7>, pair_fetch<8>, pair_fetch<9>,
};
const msg_fetcher strtxt_arg_fetchers[10] = {
    array_fetch<0>, array_fetch<1>, array_fetch<2>, array_fetch<3>, array_fetch<4>,
    array_fetch<5>, array_fetch<6>, array_fetch<7>, array_fetch<8>, array_fetch<9>,
};
const msg_fetcher native_arg_fetchers[10] = {
    native_fetch<0>, native_fetch<1>, native_fetch<2>, native_fetch<3>, native_fetch<4>,
    native_fetch<5>, native_fetch<6>, native_fetch<7>, native_fetch<8>, native_fetch<9>,
};

// ---- the formatter -----------------------------------------------------------

namespace {

// Digits of an integer conversion without flags, width, precision or a
// narrowing length, written as printf writes them; 0 when printf is needed.
// dst has room for 24 bytes.
size_t plain_integer(const Conv &c, const msg_argval &v, char *dst) {
  int base = 10;
  switch (c.letter) {
    case 'd':
    case 'i':
    case 'u':
      break;
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'o':
      base = 8;
      break;
    default:
      return 0;
  }
  const bool sign = c.letter == 'd' || c.letter == 'i';
  char *const end = dst + 24;
  std::to_chars_result r;
  switch (c.cls) {
    case FMT_CLASS_INT:
      if (c.len[0] != 0) return 0;
      r = sign ? std::to_chars(dst, end, v.i) : std::to_chars(dst, end, static_cast<unsigned>(v.i), base);
      break;
    case FMT_CLASS_UINT:
      r = std::to_chars(dst, end, v.u, base);
      break;
    case FMT_CLASS_LONG:
    case FMT_CLASS_ULONG:
      if (c.len[0] != 'l' || c.len[1] != 0) return 0;
      if (c.cls == FMT_CLASS_ULONG)
        r = std::to_chars(dst, end, static_cast<unsigned long>(v.ul), base);
      else if (sign)
        r = std::to_chars(dst, end, static_cast<long>(v.l));
      else
        r = std::to_chars(dst, end, static_cast<unsigned long>(v.l), base);
      break;
    case FMT_CLASS_LLONG:
      r = sign ? std::to_chars(dst, end, static_cast<long long>(v.l))
               : std::to_chars(dst, end, static_cast<unsigned long long>(v.l), base);
      break;
    default:
      return 0;
  }
  if (r.ec != std::errc()) return 0;
  if (c.letter == 'X')
    for (char *p = dst; p < r.ptr; ++p)
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
  return static_cast<size_t>(r.ptr - dst);
}

// The format's arguments, fetched once by position before any output.
struct FormatArgs {
  unsigned char classes[FMT_MAX_POS + 1];
  msg_argval vals[FMT_MAX_POS + 1];
  KeptConvs kept;
  int count = 0;  // positions + 1

  // The int at position p, 0 where there is none (star widths and precisions).
  int int_at(int p) const {
    if (p < 1 || p >= count || class_group(classes[p]) != 0) return 0;
    return vals[p].i;
  }
};

// Scans the format and fetches its arguments; false when it takes more
// positions than FMT_MAX_POS.
bool fetch_args(FormatArgs &a, const msg_fetcher *fetchers, const void *context, const char *format, void *source) {
  a.count = scan(format, a.classes, &a.kept);
  if (a.count > FMT_MAX_POS + 1) {
    RENDER_NOTE(6, "Too many arguments. maxpos(%d) must be less than %lu.\n", a.count - 1,
                static_cast<unsigned long>(FMT_MAX_POS + 1));
    return false;
  }
  std::memset(&a.vals[0], 0, sizeof a.vals[0]);
  for (int p = 1; p < a.count; ++p) {
    const int cls = a.classes[p] <= 9 ? a.classes[p] : 0;
    fetchers[cls](source, context, &a.vals[p]);
  }
  return true;
}

// Width, precision and side of one conversion once its stars are read.
struct Field {
  int width;
  bool has_width;
  int prec;
  bool has_prec;
  bool left = false;

  // Bytes to reserve before the conversion is written.
  size_t need() const {
    if (!has_width && !has_prec) return kDefaultNeed;
    size_t n = has_width ? static_cast<size_t>(width) : 0;
    if (has_prec && static_cast<size_t>(prec) > n) n = static_cast<size_t>(prec);
    return n;
  }
};

Field resolve_field(const Conv &c, const FormatArgs &a) {
  Field fd{clamp_field(c.width), c.has_width, clamp_field(c.prec), c.has_prec};
  for (int i = 0; i < c.nstars; ++i) {
    const int v = clamp_field(a.int_at(c.star_pos[i]));
    if (c.star_prec[i]) {
      fd.prec = v;
      fd.has_prec = v >= 0;
    } else {
      fd.width = v;
      fd.has_width = true;
    }
  }
  if (fd.has_width && fd.width < 0) {
    fd.width = -fd.width;
    fd.left = true;
  }
  for (int i = 0; i < c.nflags; ++i)
    if (c.flags[i] == '-') fd.left = true;
  return fd;
}

// Each step below writes into o and returns false once the output is to
// stop (buffer full or a conversion cut short), true to go on.

// A %s: cut to the precision in columns, padded to the width in columns.
bool put_text(Out &o, const Field &fd, const char *value) {
  const char *text = value != nullptr ? value : "<null>";
  size_t bytes;
  int cols;
  if (fd.has_prec) {
    bytes = cut_to_columns(text, fd.prec, &cols);
  } else {
    bytes = std::strlen(text);
    cols = fd.has_width ? utf8_columns(text) : 0;
  }
  const size_t padn = fd.has_width && fd.width > cols ? static_cast<size_t>(fd.width - cols) : 0;
  size_t need = fd.need();
  if (bytes + padn > need) need = bytes + padn;
  if (!o.room(need)) return false;
  if (fd.left) return o.put_cut(text, bytes) && o.spaces(padn);
  return o.spaces(padn) && o.put_cut(text, bytes);
}

// Calls print with the value as the type of the conversion's class.
template <typename Print>
int print_value(const Conv &c, const msg_argval &v, Print print) {
  switch (c.cls) {
    case FMT_CLASS_LONG:
      return print(static_cast<long>(v.l));
    case FMT_CLASS_LLONG:
      return print(static_cast<long long>(v.l));
    case FMT_CLASS_ULONG:
      return print(static_cast<unsigned long>(v.ul));
    case FMT_CLASS_DOUBLE:
      return print(v.d);
    case FMT_CLASS_LDOUBLE:
      return print(v.ld);
    case FMT_CLASS_PTR:
      return print(v.p);
    case FMT_CLASS_UINT:
      return print(v.u);
    default:
      return print(v.i);
  }
}

// A numeric, character or pointer conversion through the C library, into
// a buffer that is bounded, growing or of unknown size.
bool put_printf(Out &o, const Conv &c, const Field &fd, const msg_argval &v) {
  char spec[64];
  build_spec(c, fd.width, fd.has_width, fd.prec, fd.has_prec, fd.left, spec, sizeof spec);
  if (o.mode == Mode::Unbounded) {
    char *dst = o.buf + o.len;
    const int r = print_value(c, v, [&](auto x) { return std::sprintf(dst, spec, x); });
    if (r > 0) o.len += static_cast<size_t>(r);
    return true;
  }
  auto convert = [&]() {
    char *dst = o.buf + o.len;
    const size_t avail = o.size - o.len;
    const int r = print_value(c, v, [&](auto x) { return std::snprintf(dst, avail, spec, x); });
    return r < 0 ? 0 : r;
  };
  int r = convert();
  // A conversion longer than its reserve (a wide float, "%.0f" of a large
  // value) makes a growing buffer grow rather than cut the text.
  if (o.mode == Mode::Growing && static_cast<size_t>(r) >= o.size - o.len && o.room(static_cast<size_t>(r)))
    r = convert();
  if (static_cast<size_t>(r) >= o.size - o.len) {
    // The conversion did not fit: keep what snprintf wrote and stop.
    o.len = o.size - 1;
    RENDER_NOTE(6, "i18n_vsnprintf: Truncation detected\n");
    return false;
  }
  o.len += static_cast<size_t>(r);
  return true;
}

// Any conversion but %s and %n.
bool put_number(Out &o, const Conv &c, const Field &fd, const msg_argval &v) {
  // Output is a C string: a %c of the NUL character prints nothing.
  if (c.letter == 'c' && c.cls == FMT_CLASS_INT && static_cast<unsigned char>(v.i) == 0) return true;
  if (!o.room(fd.need())) return false;
  if (c.nflags == 0 && !fd.has_width && !fd.has_prec) {
    // The room check above left at least 64 bytes, more than any integer needs.
    const size_t n = plain_integer(c, v, o.buf + o.len);
    if (n > 0) {
      o.len += n;
      return true;
    }
  }
  return put_printf(o, c, fd, v);
}

// Text up to the next conversion, or "%%" as "%"; f moves past it.
bool put_literal(Out &o, const char *&f) {
  if (*f == '%') {  // "%%"
    f += 2;
    return o.put_cut("%", 1);
  }
  const char *next = std::strchr(f, '%');
  const size_t n = next != nullptr ? static_cast<size_t>(next - f) : std::strlen(f);
  f += n;
  return o.put_cut(f - n, n);
}

// Formats into o; the bytes produced, or -1 when the format takes more
// positions than FMT_MAX_POS (nothing is produced then).
int format_into(Out &o, const msg_fetcher *fetchers, const void *context, const char *format, void *source) {
  FormatArgs args;
  if (!fetch_args(args, fetchers, context, format, source)) return -1;
  int pos = 1;
  int maxpos = 1;
  int nconv = 0;  // conversions read so far; the scan kept the first ones
  const char *f = format;
  while (*f != '\0') {
    if (*f != '%' || f[1] == '%') {
      if (!put_literal(o, f)) break;
      continue;
    }
    Conv c;
    if (nconv < args.kept.count) {
      // The scan met the same conversions in the same order.
      c = args.kept.slot[nconv].conv;
      pos = args.kept.pos_after[nconv];
    } else if (!parse_conv(f + 1, pos, maxpos, c)) {
      // A conversion cut short by the end of the format is copied as it stands.
      o.put_cut(f, std::strlen(f));
      break;
    }
    ++nconv;
    f = c.end;
    const Field fd = resolve_field(c, args);
    if (c.letter == 'n') continue;  // %n stores nothing and prints nothing

    const int vp = c.value_pos;
    const bool usable = vp >= 1 && vp < args.count && class_group(args.classes[vp]) == class_group(c.cls);
    static const msg_argval kZero{};
    const msg_argval &v = usable ? args.vals[vp] : kZero;
    const bool go = c.cls == FMT_CLASS_TEXT ? put_text(o, fd, usable ? v.s : nullptr) : put_number(o, c, fd, v);
    if (!go) break;
  }
  return o.finish();
}

}  // namespace

int i18n_vsnprintf(char *buf, size_t size, char **out, const msg_fetcher *fetchers, const void *context,
                   const char *format, void *source) {
  if (buf == nullptr && out == nullptr) return 0;
  if (format == nullptr || fetchers == nullptr) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return 0;
  }
  Out o;
  if (buf != nullptr) {
    o.buf = buf;
    o.size = size;
    o.mode = size > 0 ? Mode::Bounded : Mode::Unbounded;
  } else if (size > 0) {
    o.mode = Mode::Bounded;
    o.size = size;
    o.buf = static_cast<char *>(std::calloc(o.size, 1));
  } else {
    // Growing: every byte up to the terminator is written before it is read.
    o.mode = Mode::Growing;
    o.size = std::strlen(format) + kGrowSlack;
    o.buf = static_cast<char *>(std::malloc(o.size));
  }
  if (buf == nullptr) {
    if (o.buf == nullptr) {
      *out = nullptr;
      return 0;
    }
    o.allocated = true;
    o.out = out;
    *out = o.buf;
  }
  const int n = format_into(o, fetchers, context, format, source);
  if (n >= 0) return n;
  if (o.allocated) {
    std::free(o.buf);
    *out = nullptr;
  } else {
    o.buf[0] = '\0';
  }
  return 0;
}

int render_internal::vformat_scratch(char *scratch, size_t size, char **text, const msg_fetcher *fetchers,
                                     const void *context, const char *format, void *source) {
  *text = nullptr;
  if (format == nullptr || fetchers == nullptr || scratch == nullptr || size == 0) return -1;
  Out o;
  o.mode = Mode::Growing;
  o.buf = scratch;
  o.size = size;
  const int n = format_into(o, fetchers, context, format, source);
  if (n < 0) {
    if (o.allocated) std::free(o.buf);
    return -1;
  }
  *text = o.buf;
  return n;
}

int render_internal::vformat_native_scratch(char *scratch, size_t size, char **text, const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int r = vformat_scratch(scratch, size, text, native_arg_fetchers, nullptr, format, &copy);
  va_end(copy);
  return r;
}

int i18n_vsnprintf_pairs(char *buf, size_t size, const char *locale, const char *format, va_list pairs) {
  va_list ap;
  va_copy(ap, pairs);
  const int r = i18n_vsnprintf(buf, size, nullptr, msg_pair_fetchers, &locale, format, &ap);
  va_end(ap);
  return r;
}

int i18n_vsnprintf_native(char *buf, size_t size, char **out, const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int r = i18n_vsnprintf(buf, size, out, native_arg_fetchers, nullptr, format, &copy);
  va_end(copy);
  return r;
}

int i18n_vasprintf(char *buf, char **out, const char *format, va_list ap) {
  return i18n_vsnprintf_native(buf, 0, out, format, ap);
}

int i18n_sprintf(char *buf, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = i18n_vasprintf(buf, nullptr, format, ap);
  va_end(ap);
  return r;
}

int i18n_sprintf_unbounded(char *buf, size_t, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = std::vsprintf(buf, format, ap);
  va_end(ap);
  return r;
}

int kb_vsprintf_copy(char *buf, const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int r = std::vsprintf(buf, format, copy);
  va_end(copy);
  return r;
}

int kb_vsnprintf_copy(char *buf, size_t size, const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int r = std::vsnprintf(buf, size, format, copy);
  va_end(copy);
  return r;
}

// ---- translation and catalogued texts ---------------------------------------

char *msg_lookup_copy(int msgid, const char *locale, const char *text, char *out) {
  const char *t = msg_translate(msgid, locale, text);
  char *dst = out != nullptr ? out : liblocal_argbuf_next(nullptr);
  kb_strlcpy(dst, t != nullptr ? t : "", LIBLOCAL_ARGBUF_SIZE);
  return dst;
}

char *msg_catalog_text(int msgid, const char *text) { return msg_lookup_copy(msgid, nullptr, text, nullptr); }

char *msg_idtext(int msgid, const char *text) {
  char *dst = liblocal_argbuf_next(nullptr);
  std::snprintf(dst, LIBLOCAL_ARGBUF_SIZE, "%d:%s", msgid, text != nullptr ? text : "");
  return dst;
}

char *msg_idtext_noid(const char *text) { return msg_idtext(0, text); }

const char *msg_xlate_idtext(const char *locale, const char *idtext, char *out) {
  if (idtext == nullptr) {
    if (out != nullptr) {
      out[0] = '\0';
      return out;
    }
    return "";
  }
  const char *colon = std::strchr(idtext, ':');
  if (colon != nullptr) return msg_lookup_copy(std::atoi(idtext), locale, colon + 1, out);
  if (out != nullptr) {
    kb_strlcpy(out, idtext, LIBLOCAL_ARGBUF_SIZE);
    return out;
  }
  return idtext;
}

// ---- rendering ---------------------------------------------------------------

char *msg_vrender(int msgid, const char *locale, const char *format, va_list pairs) {
  char *buf = liblocal_textbuf_next(nullptr);
  buf[0] = '\0';
  if (format == nullptr) return buf;
  const char *fmt = msg_translate(msgid, locale, format);
  i18n_vsnprintf_pairs(buf, LIBLOCAL_TEXTBUF_SIZE - 1, locale, fmt, pairs);
  buf[LIBLOCAL_TEXTBUF_SIZE - 1] = '\0';
  return buf;
}

int structext_render_into(char *buf, size_t size, char **out, const char *locale, const structext *st) {
  if (st == nullptr || st->form == nullptr) return 0;
  const char *fmt = msg_translate(st->msgid, locale, st->form);
  if (st->argc > 0 && st->args != nullptr) {
    msgarg_cursor cur{st->args, st->args + st->argc};
    return i18n_vsnprintf(buf, size, out, strtxt_arg_fetchers, &locale, fmt, &cur);
  }
  // Without arguments the format is the text itself.
  if (buf == nullptr && out == nullptr) return 0;
  const size_t flen = std::strlen(fmt);
  if (buf == nullptr) {
    // A sized buffer is zeroed; a growing one is only ever read up to the
    // terminator that the copy below writes.
    const size_t n = size > 0 ? size : flen + LIBLOCAL_TEXTBUF_SIZE;
    buf = static_cast<char *>(size > 0 ? std::calloc(n, 1) : std::malloc(n));
    *out = buf;
    if (buf == nullptr) return 0;
    size = n;
  }
  if (size == 0) {
    std::memcpy(buf, fmt, flen + 1);
    return static_cast<int>(flen);
  }
  const size_t copied = kb_strlcpy(buf, fmt, size);
  return static_cast<int>(copied < size ? copied : size - 1);
}

char *structext_render(const char *locale, const structext *st) {
  if (st == nullptr || st->form == nullptr) return nullptr;
  char *buf = liblocal_textbuf_next(nullptr);
  buf[0] = '\0';
  structext_render_into(buf, LIBLOCAL_TEXTBUF_SIZE - 1, nullptr, locale, st);
  buf[LIBLOCAL_TEXTBUF_SIZE - 1] = '\0';
  return buf;
}

void structext_render_alloc(char **out, const char *locale, const structext *st) {
  if (out == nullptr || st == nullptr || st->form == nullptr) return;
  structext_render_into(nullptr, 0, out, locale, st);
}

// ---- number arguments -------------------------------------------------------

namespace {
template <typename T>
char *argbuf_format(const char *fmt, T value) {
  char *dst = liblocal_argbuf_next(nullptr);
  std::snprintf(dst, LIBLOCAL_ARGBUF_SIZE, fmt, value);
  return dst;
}
}  // namespace

char *msgarg_int(int value) { return argbuf_format("%d", value); }
char *msgarg_long(long value) { return argbuf_format("%ld", value); }
char *msgarg_ulong(unsigned long value) { return argbuf_format("%lu", value); }
char *msgarg_uint(unsigned int value) { return argbuf_format("%u", value); }
char *msgarg_float(float value) { return argbuf_format("%f", static_cast<double>(value)); }
char *msgarg_ptr(const void *value) { return argbuf_format("%p", value); }
char *msgarg_char(char value) { return argbuf_format("%c", value); }

// ---- UTF-8 widths -----------------------------------------------------------

int utf8_char_width(const char *text, size_t *index) {
  size_t i = *index;
  const auto b = static_cast<unsigned char>(text[i]);
  int skip;
  int width;
  if (b <= 0xBF) {
    skip = 0;
    width = 1;
  } else if (b <= 0xDF) {
    skip = 1;
    width = 1;
  } else if (b <= 0xE2) {
    skip = 2;
    width = 1;
  } else if (b <= 0xEE) {
    skip = 2;
    width = 2;
  } else if (b == 0xEF) {
    skip = 2;
    width = 1;
    const auto b2 = static_cast<unsigned char>(text[i + 1]);
    if (b2 != 0) {
      const auto b3 = static_cast<unsigned char>(text[i + 2]);
      if (b2 <= 0xAB || b2 == 0xBC || (b2 == 0xBD && b3 != 0 && b3 <= 0x9F) || (b2 == 0xBF && b3 >= 0xA0 && b3 <= 0xA7))
        width = 2;
    }
  } else if (b <= 0xF7) {
    skip = 3;
    width = 2;
  } else if (b <= 0xFB) {
    skip = 4;
    width = 2;
  } else {
    skip = 5;
    width = 2;
  }
  // Never step over the end of a text cut inside a sequence.
  for (int k = 0; k < skip && text[i + 1] != '\0'; ++k) ++i;
  *index = i;
  return width;
}

int utf8_columns(const char *text) {
  if (text == nullptr) return 0;
  int cols = 0;
  for (size_t i = 0; text[i] != '\0'; ++i) cols += utf8_char_width(text, &i);
  return cols;
}

int utf8_width_n(const char *text, int n) {
  if (text == nullptr) return 0;
  int cols = 0;
  for (size_t i = 0; n > 0 && text[i] != '\0'; ++i, --n) cols += utf8_char_width(text, &i);
  return cols;
}

int mbs_width(const char *text, int n) {
  if (text == nullptr || text[0] == '\0') return 0;
  std::mbstate_t st{};
  const char *src = text;
  const size_t len = std::mbsrtowcs(nullptr, &src, 0, &st);
  if (len == static_cast<size_t>(-1)) return -1;
  std::vector<wchar_t> wide(len + 1);
  st = std::mbstate_t{};
  src = text;
  std::mbsrtowcs(wide.data(), &src, len + 1, &st);
  const size_t limit = n < 0 ? 0 : static_cast<size_t>(n);
  return wcswidth(wide.data(), limit < len ? limit : len);
}
