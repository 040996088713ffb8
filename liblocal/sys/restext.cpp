// Resource text: rendering and printing attribute lists, quoting values and
// the incremental lexer that reads resource text back.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "kbattrlist.h"
#include "kbcodeset.h"
#include "kbprint.h"
#include "kbsll.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "msgrender.h"
#include "structext.h"

const char ATTRLIST_MASK_TEXT[] = "*******";

namespace {

std::atomic<unsigned int> g_password_masking{1};

constexpr int kNameColumn = 28;
constexpr int kValueColumn = 30;
constexpr size_t kMaxNameLen = 8188;
constexpr int kPrintLocal = 160;
constexpr int kConsoleMax = 16383;

const char kSpaces[] = "                              ";  // kValueColumn blanks
static_assert(sizeof kSpaces - 1 == kValueColumn);

// Collects the rendered text, or only its length in count mode. In write mode
// a piece that does not fit (with the terminator) is left out.
struct Out {
  char *buf;
  size_t size;
  size_t len = 0;
  bool count;

  void put(const char *s, size_t n) {
    if (count) {
      len += n;
    } else if (len + n < size) {
      std::memcpy(buf + len, s, n);
      len += n;
      buf[len] = '\0';
    }
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
};

bool is_ascii(const char *s) {
  for (; *s != '\0'; ++s)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

bool is_i18n_name(const char *name) {
  char *stripped = locale_strip_i18n(name);
  const bool r = stripped != nullptr;
  free(stripped);
  return r;
}

// Names whose values printers and debug dumps always hide.
bool is_secret_name(const char *name) {
  return std::strcmp(name, "QDX_ENCRYPTION_PHRASES") == 0 || kb_strcasestr(name, "passwd") != nullptr ||
         kb_strcasestr(name, "secret") != nullptr || kb_strcasestr(name, "token") != nullptr;
}

int utf8_width(const char *text) {
  const ssize_t chars = utf8_strlen(text);
  if (chars < 0) return static_cast<int>(std::strlen(text));
  return utf8_width_n(text, static_cast<int>(chars));
}

// Display width of a quoted value. For MBTS text the width is that of its
// local form, which is returned in *local (empty when not used).
int value_width(const char *quoted, std::string *local) {
  local->clear();
  if (is_ascii(quoted)) return static_cast<int>(std::strlen(quoted));
  if (kb_is_mbts_text(quoted)) {
    const ssize_t chars = utf8_strlen(quoted);
    if (chars >= 0) {
      std::string buf(static_cast<size_t>(chars) * 16 + 1, '\0');
      size_t out_len = 0;
      if (kb_utf8_to_local(buf.data(), quoted, buf.size(), &out_len) == 0) {
        buf.resize(std::strlen(buf.c_str()));
        const ssize_t lchars = kb_mbstrlen(buf.c_str());
        const int w = lchars < 0 ? -1 : mbs_width(buf.c_str(), static_cast<int>(lchars));
        if (w >= 0) {
          *local = std::move(buf);
          return w;
        }
      }
    }
  }
  return utf8_width(quoted);
}

// Where attrlist_wrap_value puts its backslash-newlines: the byte offsets of
// the text before which one goes. The breaks are all the wrapping adds.
std::vector<size_t> wrap_breaks(const char *text, size_t len, int width, bool local) {
  const int limit = width > 3 ? width - 2 : 1;
  std::vector<size_t> breaks;
  std::mbstate_t state{};
  int column = 0;
  bool escape = false;
  for (size_t i = 0; i < len;) {
    if (!escape && column >= limit) {
      breaks.push_back(i);
      column = 0;
    }
    const char c = text[i];
    int bytes;
    int cols;
    if (local) {
      wchar_t wc = 0;
      const size_t r = std::mbrtowc(&wc, text + i, len - i, &state);
      if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || r == 0) {
        state = std::mbstate_t{};
        bytes = 1;
        cols = 1;
      } else {
        bytes = static_cast<int>(r);
        cols = wcwidth(wc);
      }
    } else {
      bytes = utf8_char_len(text + i, len - i < 6 ? len - i : 6);
      if (bytes < 1) bytes = 1;
      cols = utf8_width_n(text + i, 1);
    }
    if (cols < 0) cols = bytes;
    if (escape)
      escape = false;
    else if (c == '\\')
      escape = true;
    if (c == '\n')
      column = 0;
    else if (c == '\t')
      column = (column / 8 + 1) * 8;
    else
      column += cols;
    i += static_cast<size_t>(bytes);
  }
  return breaks;
}

std::string insert_breaks(const char *text, size_t len, const std::vector<size_t> &breaks) {
  std::string out;
  out.reserve(len + 2 * breaks.size());
  size_t from = 0;
  for (size_t at : breaks) {
    out.append(text + from, at - from);
    out += "\\\n";
    from = at;
  }
  out.append(text + from, len - from);
  return out;
}

// Start of the UTF-8 unit behind each byte of the local form of an MBTS
// text: an ASCII byte stands for itself, an escape for the one byte it
// carries. Empty when the text is no MBTS text after all.
std::vector<size_t> mbts_offsets(const char *quoted) {
  std::vector<size_t> at;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(quoted);
  size_t i = 0;
  while (p[i] != 0) {
    at.push_back(i);
    if (p[i] < 0x80) {
      ++i;
    } else if (p[i] == 0xEF && (p[i + 1] == 0xA2 || p[i + 1] == 0xA3) && (p[i + 2] & 0xC0) == 0x80) {
      i += 3;
    } else {
      return {};
    }
  }
  return at;
}

// A long value broken at width. A value measured in its local form is
// broken where that form is, and the breaks go into the UTF-8 text itself:
// the local form does not always convert back to the same UTF-8.
std::string break_value(const char *quoted, const std::string &local, int width) {
  const size_t len = std::strlen(quoted);
  if (!local.empty()) {
    const std::vector<size_t> at = mbts_offsets(quoted);
    if (!at.empty() && at.size() == local.size()) {
      std::vector<size_t> breaks = wrap_breaks(local.data(), local.size(), width, true);
      for (size_t &b : breaks) b = at[b];
      return insert_breaks(quoted, len, breaks);
    }
  }
  return insert_breaks(quoted, len, wrap_breaks(quoted, len, width, false));
}

void render(Out &out, int width, const attrlist_t *attr, int force, unsigned int flags) {
  const size_t name_len = std::strlen(attr->name);
  if ((flags & ATTRLIST_NOPADDING) == 0 && name_len < static_cast<size_t>(kNameColumn))
    out.put(kSpaces, static_cast<size_t>(kNameColumn) - name_len);
  out.put(attr->name, name_len);
  out.put(": ");

  const bool as_strtxt =
      ((flags & ATTRLIST_RENDER_ALL) != 0 || is_i18n_name(attr->name)) && (flags & ATTRLIST_RAW_I18N) == 0;
  const bool mask = (flags & ATTRLIST_MASK_VALUES) != 0 || (g_password_masking.load(std::memory_order_relaxed) != 0 &&
                                                            kb_strcasestr(attr->name, "password") != nullptr);
  int column = kValueColumn;
  bool first = true;
  std::string local;
  for (const vallist_t *v = attr->values; v != nullptr; v = v->next) {
    // A masked value stays the mask: rendering it as structured text would
    // turn it into an empty text.
    const char *shown = mask ? ATTRLIST_MASK_TEXT : (as_strtxt ? strtxt_render(nullptr, v->text) : v->text);
    const char *quoted = restext_quote_line(shown, force);
    const int w = value_width(quoted, &local);
    if (w + 32 < width) {
      if (column + w + 2 < width) {
        column += w;
      } else {
        out.put("\n");
        out.put(kSpaces, kValueColumn);
        column = w + kValueColumn;
      }
      out.put(quoted, std::strlen(quoted));
    } else {
      const std::string broken = break_value(quoted, local, width);
      if (!first)
        out.put("\n");
      else if (broken.compare(0, 2, "\"\n") != 0)
        out.put("\\\n");
      out.put(broken);
      column = width;
    }
    if (v->next != nullptr) {
      out.put(", ");
      column += 2;
    }
    first = false;
  }
  out.put(";\n");
}

int render_len(const attrlist_t *attr, unsigned int flags) {
  return attrlist_render_attr(nullptr, 0, 80, attr, 0, 1, flags);
}

}  // namespace

int attrlist_render_attr(char *buf, size_t size, int width, const attrlist_t *attr, int force_quote, int count_only,
                         unsigned int flags) {
  const bool count = count_only != 0 || buf == nullptr;
  if (!count && size > 0) buf[0] = '\0';
  if (attr == nullptr || attr->name[0] == '\0' || std::strlen(attr->name) > kMaxNameLen) return 0;
  Out out{buf, size, 0, count};
  render(out, width, attr, force_quote, flags);
  return static_cast<int>(out.len);
}

size_t attrlist_to_text(const attrlist_t *list, char *buf, size_t *size) {
  if (list == nullptr || list->name[0] == '\0' || size == nullptr) return 0;
  if (*size == 0) {
    size_t total = 0;
    for (const attrlist_t *a = list; a != nullptr; a = a->next) total += static_cast<size_t>(render_len(a, 0));
    *size = total;
    return buf != nullptr ? std::strlen(buf) : total;
  }
  if (buf == nullptr) return 0;
  std::string text;
  for (const attrlist_t *a = list; a != nullptr; a = a->next) {
    const int n = render_len(a, 0);
    text.assign(static_cast<size_t>(n) + 1, '\0');
    attrlist_render_attr(text.data(), text.size(), 80, a, 0, 0, 0);
    kb_strlcat(buf, text.c_str(), *size);
  }
  *size = 0;
  return std::strlen(buf);
}

void attrlist_print_attr(FILE *stream, const attrlist_t *attr, unsigned int flags, int to_debug) {
  if (attr == nullptr || (stream == nullptr && !to_debug)) return;
  if (is_secret_name(attr->name)) flags |= ATTRLIST_MASK_VALUES;
  const int n = render_len(attr, flags);
  if (n == 0) return;
  char local[kPrintLocal];
  char *text = n < kPrintLocal ? local : static_cast<char *>(xmalloc(static_cast<size_t>(n) + 1));
  attrlist_render_attr(text, static_cast<size_t>(n) + 1, 80, attr, 0, 0, flags);
  if (to_debug) {
    dprintf_plain("%.*s", n, text);
  } else if ((stream == stderr || stream == stdout) && n <= kConsoleMax) {
    msg_print(0, msg_code(AREA_QDX, SEV_DEFAULT, 0), stream == stderr ? MSG_STDERR : MSG_STDOUT, "%.*s", ARG_INT,
              msgarg_int(n), ARG_TEXT, text);
  } else {
    kb_fprintf(stream, "%.*s", n, text);
  }
  if (text != local) free(text);
}

void attrlist_print_attr_cb(void *stream, void *attr, int flags) {
  attrlist_print_attr(static_cast<FILE *>(stream), static_cast<const attrlist_t *>(attr),
                      static_cast<unsigned int>(flags), 0);
}

void attrlist_debug_attr_cb(void *, void *attr, int flags) {
  attrlist_print_attr(nullptr, static_cast<const attrlist_t *>(attr), static_cast<unsigned int>(flags), 1);
}

namespace {

void walk_printing(void *stream, const attrlist_t *list, kb_sll_visit_arg_fn fn) {
  if (list == nullptr) return;
  if (std::strcmp(list->name, "nopadding") == 0)
    sll_foreach_arg(stream, list->next, ATTRLIST_NOPADDING, fn);
  else
    sll_foreach_arg(stream, const_cast<attrlist_t *>(list), 0, fn);
}

}  // namespace

void attrlist_print(FILE *stream, const attrlist_t *list) {
  if (stream == nullptr) return;
  walk_printing(stream, list, attrlist_print_attr_cb);
}

void attrlist_debug(const char *header, const attrlist_t *list) {
  if (header != nullptr) dprintf_plain("%s\n", header);
  walk_printing(nullptr, list, attrlist_debug_attr_cb);
}

void attrlist_debug_attr(const char *header, const attrlist_t *attr, unsigned int flags) {
  if (header != nullptr) dprintf_plain("%s", header);
  attrlist_print_attr(nullptr, attr, flags, 1);
}

void attrlist_set_password_masking(unsigned int on) { g_password_masking.store(on, std::memory_order_relaxed); }

char *attrlist_wrap_value(const char *text, int width, int local) {
  if (text == nullptr) return xstrdup("");
  const size_t len = std::strlen(text);
  const std::string out = insert_breaks(text, len, wrap_breaks(text, len, width, local != 0));
  char *r = static_cast<char *>(xmalloc(out.size() + 1));
  std::memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

// ---- quoting ------------------------------------------------------------------------

namespace {

bool needs_quotes(std::string_view s) {
  if (s.find_first_of(":,;\\\n\"#") != std::string_view::npos) return true;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return blank(s.front()) || blank(s.back());
}

}  // namespace

char *restext_quote(const char *text, int force, unsigned int wrap) {
  if (text == nullptr) text = "";
  const std::string_view s(text);
  const uint64_t len = s.size();
  // A break is never written between an escaping backslash and its character,
  // nor inside a UTF-8 sequence; lines get at least one character.
  const uint64_t step = wrap == RESTEXT_NOWRAP ? 0 : (wrap > 5 ? wrap - 4 : 1);
  uint64_t need = 3 * len + 4;
  if (step != 0) {
    // Every line but the last holds at least step - 1 characters.
    const uint64_t written = 2 * len + 2;
    const uint64_t bound = written + 2 * (written / (step > 1 ? step - 1 : 1) + 1) + 2;
    if (bound > need) need = bound;
  }
  liblocal_tsd *tsd = liblocal_tsd_get();
  if (tsd->quoted_size < need) {
    free(tsd->quoted_text);
    tsd->quoted_text = static_cast<char *>(xmalloc(need));
    tsd->quoted_size = need;
  }
  char *out = tsd->quoted_text;
  if (len == 0) {
    std::memcpy(out, "\"\"", 3);
    return out;
  }
  const bool quoted = force != 0 || 3 * len + 4 > wrap || needs_quotes(s);
  char *w = out;
  uint64_t on_line = 0;
  const auto emit = [&](const char *p, size_t n) {
    if (step != 0 && on_line > 0 && on_line + n > step) {
      *w++ = '\\';
      *w++ = '\n';
      on_line = 0;
    }
    std::memcpy(w, p, n);
    w += n;
    on_line += n;
  };
  if (quoted) emit("\"", 1);
  for (size_t i = 0; i < len; ++i) {
    const char c = s[i];
    if (c == '\n') {
      if (i + 1 == len) break;  // a trailing newline is dropped
      *w++ = '\n';
      on_line = 0;
    } else if (c == '"' || c == '\\') {
      const char pair[2] = {'\\', c};
      emit(pair, 2);
    } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
      *w++ = c;  // continuation byte: stays with its lead byte
      ++on_line;
    } else {
      emit(&c, 1);
    }
  }
  if (quoted) {
    *w++ = '"';
  }
  *w = '\0';
  return out;
}

char *restext_quote_wrapped(const char *text, int force) { return restext_quote(text, force, 2048); }

char *restext_quote_line(const char *text, int force) { return restext_quote(text, force, RESTEXT_NOWRAP); }

// ---- lexer --------------------------------------------------------------------------

namespace {

constexpr int kLexGrow = 2048;

bool lex_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

void lex_grow(restext_token *tok, restext_lexer *st) {
  const size_t used = tok->text != nullptr ? static_cast<size_t>(st->write_pos - tok->text) : 0;
  const size_t mark = tok->text != nullptr ? static_cast<size_t>(st->mark - tok->text) : 0;
  const size_t cap = static_cast<size_t>(tok->capacity) + kLexGrow;
  char *nb = static_cast<char *>(xmalloc(cap));
  if (used != 0) std::memcpy(nb, tok->text, used);
  nb[used] = '\0';
  if (tok->allocated) free(tok->text);
  tok->text = nb;
  tok->allocated = 1;
  tok->capacity = static_cast<uint32_t>(cap);
  st->room += kLexGrow;
  st->write_pos = nb + used;
  st->mark = nb + mark;
}

void lex_store(restext_lexer *st, char c) {
  *st->write_pos++ = c;
  --st->room;
}

}  // namespace

namespace {

// What one character did: taken into the token (or skipped), or left for
// the next call, which starts the next token with it.
enum class LexChar { taken, given_back };

void lex_newline(restext_lexer *st) {
  ++st->line;
  st->column = 0;
}

// A new token when the state is idle or the caller moved the position.
void lex_begin(int line, int column, restext_token *tok, restext_lexer *st) {
  if (st->busy && st->line == line && st->column == column) return;
  st->line = line;
  st->column = column;
  st->in_quotes = st->in_word = st->after_separator = 0;
  st->escape = st->in_comment = 0;
  st->write_pos = st->mark = tok->text;
  if (tok->text != nullptr && tok->capacity > 0) tok->text[0] = '\0';
  st->room = static_cast<int>(tok->capacity);
}

// A comment runs to the end of its line.
LexChar lex_comment(restext_lexer *st, unsigned char c) {
  if (c == '\n') {
    st->in_comment = 0;
    lex_newline(st);
  }
  return LexChar::taken;
}

// The character after a backslash is taken as it is; a backslash before a
// line end joins the lines.
LexChar lex_escaped(restext_lexer *st, unsigned char c) {
  if (c == '\n') {
    lex_newline(st);
    st->escape = 0;
  } else if (c != '\r') {
    lex_store(st, static_cast<char>(c));
    st->escape = 0;
  }
  return LexChar::taken;
}

// Inside quotes every character counts; the closing quote marks where
// trailing blanks of the word may no longer be cut.
LexChar lex_quoted(restext_lexer *st, unsigned char c) {
  if (c == '"') {
    st->in_quotes = 0;
    st->mark = st->write_pos;
  } else if (c == '\\') {
    st->escape = 1;
  } else if (c == '\n') {
    lex_store(st, '\n');
    lex_newline(st);
  } else if (c != '\r') {
    lex_store(st, static_cast<char>(c));
  }
  return LexChar::taken;
}

// A word ends before a separator or line end, its unquoted trailing blanks cut.
LexChar lex_word(restext_lexer *st, restext_token *tok, unsigned char c) {
  if (c == '\n' || c == ',' || c == ':' || c == ';') {
    while (st->write_pos > st->mark && lex_blank(static_cast<unsigned char>(st->write_pos[-1]))) {
      --st->write_pos;
      ++st->room;
    }
    *st->write_pos = '\0';
    tok->kind = RESTEXT_WORD;
    st->in_word = 0;
    st->busy = 0;
    return LexChar::given_back;
  }
  if (c == '"')
    st->in_quotes = 1;
  else if (c == '#')
    st->in_comment = 1;
  else if (c == '\\')
    st->escape = 1;
  else if (c != '\r')
    lex_store(st, static_cast<char>(c));
  return LexChar::taken;
}

// A separator swallows the blanks behind it and one line end.
LexChar lex_after_separator(restext_lexer *st, unsigned char c) {
  if (lex_blank(c)) return LexChar::taken;
  st->after_separator = 0;
  st->busy = 0;
  if (c != '\n') return LexChar::given_back;
  lex_newline(st);
  return LexChar::taken;
}

void lex_separator(restext_lexer *st, restext_token *tok, int kind) {
  tok->kind = kind;
  st->after_separator = 1;
}

// Between tokens: blanks are skipped, the character starts the next token.
LexChar lex_between(restext_lexer *st, restext_token *tok, unsigned char c) {
  if (lex_blank(c)) return LexChar::taken;
  switch (c) {
    case '\n':
      tok->kind = RESTEXT_NEWLINE;
      lex_newline(st);
      st->busy = 0;
      break;
    case ':':
      lex_separator(st, tok, RESTEXT_COLON);
      break;
    case ',':
      lex_separator(st, tok, RESTEXT_COMMA);
      break;
    case ';':
      lex_separator(st, tok, RESTEXT_SEMICOLON);
      break;
    case '"':
      st->in_word = 1;
      st->in_quotes = 1;
      break;
    case '\\':
      st->in_word = 1;
      st->escape = 1;
      break;
    case '#':
      st->in_comment = 1;
      break;
    default:
      st->in_word = 1;
      lex_store(st, static_cast<char>(c));
      break;
  }
  return LexChar::taken;
}

LexChar lex_char(restext_lexer *st, restext_token *tok, unsigned char c) {
  if (st->in_comment) return lex_comment(st, c);
  if (st->escape) return lex_escaped(st, c);
  if (st->in_quotes) return lex_quoted(st, c);
  if (st->in_word) return lex_word(st, tok, c);
  if (st->after_separator) return lex_after_separator(st, c);
  return lex_between(st, tok, c);
}

}  // namespace

int restext_lex(const char **cursor, size_t *remaining, int *line, int *column, restext_token *tok, restext_lexer *st) {
  if (cursor == nullptr || *cursor == nullptr) {
    *st = restext_lexer{};
    return 0;
  }
  lex_begin(*line, *column, tok, st);
  st->busy = 1;
  const char *p = *cursor;
  size_t n = *remaining;
  while (st->busy && n > 0) {
    if (st->room <= 2) lex_grow(tok, st);
    const auto c = static_cast<unsigned char>(*p++);
    --n;
    ++st->column;
    if (lex_char(st, tok, c) == LexChar::given_back) {
      --p;
      ++n;
      --st->column;
    }
  }
  *cursor = p;
  *remaining = n;
  *line = st->line;
  *column = st->column;
  return st->busy;
}
