// The small regular-expression compiler and backtracking matcher.
//
// A pattern compiles into a byte code (see the op codes below); the matcher
// walks it with backtracking at repeated items. To keep patterns such as
// a*a*a*b from taking exponential time, a matcher that has backtracked many
// times starts remembering the (repeated item, text position) pairs that
// failed, together with the captures a later back-reference could read;
// those are never tried again.
#include "kbregex.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kbtsd.h"

namespace {

enum : unsigned char {
  OP_GROUP = 1,
  OP_CHAR = 2,
  OP_CHAR_STAR = 3,
  OP_ANY = 4,
  OP_ANY_STAR = 5,
  OP_CLASS = 6,
  OP_CLASS_STAR = 7,
  OP_NCLASS = 8,
  OP_NCLASS_STAR = 9,
  OP_EOT = 10,
  OP_END = 11,
  OP_GROUP_END = 12,
  OP_BACKREF = 18,
  OP_BACKREF_STAR = 19,
};

inline unsigned char lower(unsigned char c) { return static_cast<unsigned char>(tolower(c)); }

// Length in bytes of the item at code[pc].
int item_len(const unsigned char *code, int pc) {
  switch (code[pc]) {
    case OP_ANY:
    case OP_ANY_STAR:
    case OP_EOT:
      return 1;
    case OP_CLASS:
    case OP_CLASS_STAR:
    case OP_NCLASS:
    case OP_NCLASS_STAR:
      return 2 + (code[pc + 1] - 1);
    default:  // ops with one operand; OP_END is followed by a 0 byte
      return 2;
  }
}

class Compiler {
 public:
  Compiler(unsigned char *code, int size, bool nocase) : code_(code), size_(size), nocase_(nocase) {}

  bool put(unsigned char b) {
    if (pos_ >= size_) return false;
    code_[pos_++] = b;
    return true;
  }

  // Compiles pattern p (after any "^"); false on a syntax error or no room.
  bool run(const char *p) {
    int last_item = -1;  // position of the last repeatable item, -1 if none
    int open[KB_RE_GROUPS];
    int depth = 0, groups = 0;
    for (; *p; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '*' && last_item >= 0) {
        code_[last_item] |= 1;
        continue;
      }
      if (c == '$' && p[1] == '\0') {
        if (!put(OP_EOT)) return false;
        last_item = -1;
        continue;
      }
      int here = pos_;
      if (c == '.') {
        if (!put(OP_ANY)) return false;
      } else if (c == '[') {
        if (!compile_class(p)) return false;
      } else if (c == '\\') {
        unsigned char n = static_cast<unsigned char>(*++p);
        if (n == '\0') return false;
        if (n == '(') {
          if (groups == KB_RE_GROUPS) return false;
          open[depth++] = groups;
          if (!put(OP_GROUP) || !put(static_cast<unsigned char>(groups))) return false;
          groups++;
          last_item = -1;
          continue;
        }
        if (n == ')') {
          if (depth == 0) return false;
          if (!put(OP_GROUP_END) || !put(static_cast<unsigned char>(open[--depth]))) return false;
          last_item = -1;
          continue;
        }
        if (n >= '1' && n <= '9') {
          if (!put(OP_BACKREF) || !put(static_cast<unsigned char>(n - '1'))) return false;
        } else if (!literal(n)) {
          return false;
        }
      } else if (!literal(c)) {
        return false;
      }
      last_item = here;
    }
    if (depth != 0) return false;
    return put(OP_END) && put(0);
  }

  int length() const { return pos_; }

 private:
  bool literal(unsigned char c) { return put(OP_CHAR) && put(nocase_ ? lower(c) : c); }

  bool member(unsigned char c, int *count) {
    if (c == 0) return true;          // never matches: no class matches the end
    if (*count == 254) return false;  // the count byte holds members + 1
    (*count)++;
    return put(nocase_ ? lower(c) : c);
  }

  // p points at "["; on success it is left on the closing "]".
  bool compile_class(const char *&p) {
    const char *q = p + 1;
    bool neg = false;
    if (*q == '^') {
      neg = true;
      q++;
    }
    if (!put(neg ? OP_NCLASS : OP_CLASS)) return false;
    int count_at = pos_;
    if (!put(1)) return false;
    int count = 0;
    bool first = true;
    while (*q && (*q != ']' || first)) {
      first = false;
      unsigned char x = static_cast<unsigned char>(*q);
      if (q[1] == '-' && q[2] != '\0' && q[2] != ']') {
        unsigned char y = static_cast<unsigned char>(q[2]);
        if (nocase_) {
          x = lower(x);
          y = lower(y);
        }
        int from = static_cast<signed char>(x), to = static_cast<signed char>(y);
        if (to < from) {
          if (!member(y, &count)) return false;
        } else {
          for (int v = from; v <= to; v++)
            if (!member(static_cast<unsigned char>(static_cast<signed char>(v)), &count)) return false;
        }
        q += 3;
        continue;
      }
      if (!member(x, &count)) return false;
      q++;
    }
    if (*q != ']') return false;
    code_[count_at] = static_cast<unsigned char>(count + 1);
    p = q;
    return true;
  }

  unsigned char *code_;
  int size_;
  int pos_ = 0;
  bool nocase_;
};

class Matcher {
 public:
  Matcher(kb_re_t *re, const char *text) : re_(re), code_(re->code), nocase_(re->nocase != 0), text_(text) {}

  bool at(const char *tp) { return match(0, tp); }

 private:
  unsigned char fold(char c) const {
    unsigned char u = static_cast<unsigned char>(c);
    return nocase_ ? lower(u) : u;
  }

  bool in_class(int pc, char c) const {
    unsigned char u = fold(c);
    int n = code_[pc + 1] - 1;
    const unsigned char *m = code_ + pc + 2;
    for (int i = 0; i < n; i++)
      if (m[i] == u) return true;
    return false;
  }

  // Length of the group's text at tp when it matches there, else -1.
  long backref_at(int g, const char *tp) const {
    const char *s = re_->group_start[g], *e = re_->group_end[g];
    if (!s || !e || e < s) return -1;
    long len = e - s;
    for (long i = 0; i < len; i++) {
      if (tp[i] == '\0' || fold(tp[i]) != fold(s[i])) return -1;
    }
    return len;
  }

  // One character for the plain form of the repeatable item at pc.
  bool one(int pc, unsigned char op, const char *tp) const {
    if (*tp == '\0') return false;
    switch (op & ~1) {
      case OP_CHAR:
        return fold(*tp) == code_[pc + 1];
      case OP_ANY:
        return true;
      case OP_CLASS:
        return in_class(pc, *tp);
      default:  // OP_NCLASS
        return !in_class(pc, *tp);
    }
  }

  bool match(int pc, const char *tp) {
    for (;;) {
      unsigned char op = code_[pc];
      switch (op) {
        case OP_END:
          return true;
        case OP_EOT:
          if (*tp) return false;
          pc++;
          break;
        case OP_CHAR:
        case OP_ANY:
        case OP_CLASS:
        case OP_NCLASS:
          if (!one(pc, op, tp)) return false;
          tp++;
          pc += item_len(code_, pc);
          break;
        case OP_BACKREF: {
          long n = backref_at(code_[pc + 1], tp);
          if (n < 0) return false;
          tp += n;
          pc += 2;
          break;
        }
        case OP_GROUP: {
          int g = code_[pc + 1];
          const char *old = re_->group_start[g];
          re_->group_start[g] = tp;
          if (match(pc + 2, tp)) return true;
          re_->group_start[g] = old;
          return false;
        }
        case OP_GROUP_END: {
          int g = code_[pc + 1];
          const char *old = re_->group_end[g];
          re_->group_end[g] = tp;
          if (match(pc + 2, tp)) return true;
          re_->group_end[g] = old;
          return false;
        }
        default:
          return star(pc, op, tp);
      }
    }
  }

  // A repeated item: take the longest run, then give back one step at a time.
  bool star(int pc, unsigned char op, const char *tp) {
    if (failed_before(pc, tp)) return false;
    int next = pc + item_len(code_, pc);
    long step = 1, count = 0;
    if (op == OP_BACKREF_STAR) {
      const int g = code_[pc + 1];
      const char *gs = re_->group_start[g], *ge = re_->group_end[g];
      if (!gs || !ge || ge < gs) return false;  // the group has not matched
      step = ge - gs;
      if (step > 0)
        while (backref_at(code_[pc + 1], tp + count * step) >= 0) count++;
    } else {
      while (one(pc, op, tp + count)) count++;
    }
    if (code_[next] == OP_END) return true;
    for (long k = count; k >= 0; k--)
      if (match(next, tp + k * step)) return true;
    remember_failure(pc, tp);
    return false;
  }

  // Whether the repeated item at pc already failed from pos in the same
  // capture state (see start_memo).
  bool failed_before(int pc, const char *pos) {
    if (!memo_on_) {
      if (++attempts_ < kMemoAfter) return false;
      start_memo();
    }
    const ItemMemo &im = items_[static_cast<size_t>(pc)];
    if (im.row >= 0) {
      size_t bit = memo_bit(im.row, pos);
      return (bits_[bit >> 6] >> (bit & 63)) & 1;
    }
    return !im.deps.empty() && failed_.count(state_key(pc, pos)) != 0;
  }

  void remember_failure(int pc, const char *pos) {
    if (!memo_on_) return;
    const ItemMemo &im = items_[static_cast<size_t>(pc)];
    if (im.row >= 0) {
      size_t bit = memo_bit(im.row, pos);
      bits_[bit >> 6] |= uint64_t{1} << (bit & 63);
    } else if (!im.deps.empty() && failed_.size() < kMaxStates) {
      failed_.insert(state_key(pc, pos));
    }
  }

  size_t memo_bit(int row, const char *pos) const {
    return static_cast<size_t>(row) * (text_len_ + 1) + static_cast<size_t>(pos - text_);
  }

  // The item, the text position and the captures the rest of the match can
  // read, as one key.
  struct StateKey {
    std::array<int64_t, 2 + 2 * KB_RE_GROUPS> v{};
    bool operator==(const StateKey &o) const { return v == o.v; }
  };
  struct StateHash {
    size_t operator()(const StateKey &k) const {
      uint64_t h = 1469598103934665603ull;
      for (int64_t x : k.v) h = (h ^ static_cast<uint64_t>(x)) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };

  StateKey state_key(int pc, const char *pos) const {
    const ItemMemo &im = items_[static_cast<size_t>(pc)];
    StateKey key;
    size_t n = 0;
    key.v[n++] = pc;
    key.v[n++] = pos - text_;
    for (const auto &[g, with_end] : im.deps) {
      key.v[n++] = re_->group_start[g] ? re_->group_start[g] - text_ : -1;
      if (with_end) key.v[n++] = re_->group_end[g] ? re_->group_end[g] - text_ : -1;
    }
    return key;
  }

  // Prepares remembering for every repeated item. The result of an item
  // depends on the text position and on the captures of the groups that a
  // back-reference at or after it names and that opened before it (a group
  // opening later is always unset there: group marks are passed in code
  // order and restored on backtracking). Items without such groups use a bit
  // per text position; the others a set of (position, captures) keys.
  void start_memo() {
    memo_on_ = true;
    text_len_ = strlen(text_);
    int len = 0;
    while (code_[len] != OP_END) len += item_len(code_, len);
    int open_at[KB_RE_GROUPS], close_at[KB_RE_GROUPS];
    for (int g = 0; g < KB_RE_GROUPS; g++) open_at[g] = close_at[g] = len + 1;  // never
    std::vector<std::pair<int, int>> refs;                                      // (position, group)
    for (int pc = 0; pc < len; pc += item_len(code_, pc)) {
      if (code_[pc] == OP_GROUP) open_at[code_[pc + 1]] = pc;
      if (code_[pc] == OP_GROUP_END) close_at[code_[pc + 1]] = pc;
      if (code_[pc] == OP_BACKREF || code_[pc] == OP_BACKREF_STAR) refs.emplace_back(pc, code_[pc + 1]);
    }
    items_.assign(static_cast<size_t>(len) + 1, ItemMemo{});
    int rows = 0;
    for (int pc = 0; pc < len; pc += item_len(code_, pc)) {
      const unsigned char op = code_[pc];
      if (op != OP_CHAR_STAR && op != OP_ANY_STAR && op != OP_CLASS_STAR && op != OP_NCLASS_STAR &&
          op != OP_BACKREF_STAR)
        continue;
      ItemMemo &im = items_[static_cast<size_t>(pc)];
      bool seen[KB_RE_GROUPS] = {};
      for (const auto &[at, g] : refs) {
        if (at < pc || open_at[g] >= pc || seen[g]) continue;
        seen[g] = true;
        im.deps.emplace_back(g, close_at[g] < pc);
      }
      if (im.deps.empty()) im.row = rows++;
    }
    bits_.assign(static_cast<size_t>(rows) * (text_len_ + 1) / 64 + 1, 0);
  }

  struct ItemMemo {
    int row = -1;                            // bit row, or -1
    std::vector<std::pair<int, bool>> deps;  // (group, its end counts too)
  };

  static constexpr long kMemoAfter = 256;
  static constexpr size_t kMaxStates = size_t{1} << 20;

  kb_re_t *re_;
  const unsigned char *code_;
  bool nocase_;
  const char *text_;
  size_t text_len_ = 0;
  long attempts_ = 0;
  bool memo_on_ = false;
  std::vector<ItemMemo> items_;
  std::vector<uint64_t> bits_;
  std::unordered_set<StateKey, StateHash> failed_;
};

}  // namespace

kb_re_t *kb_re_compile_mode(const char *pattern, int nocase) {
  if (!pattern || !*pattern) return nullptr;
  size_t plen = strlen(pattern);
  if (plen > INT32_MAX / 3) return nullptr;
  int size = static_cast<int>(plen) * 3;
  if (size < 768) size = 768;
  auto *re = static_cast<kb_re_t *>(xcalloc(1, sizeof(kb_re_t)));
  re->code = static_cast<unsigned char *>(xmalloc(static_cast<size_t>(size)));
  re->code_size = size;
  re->nocase = nocase ? 1 : 0;
  const char *p = pattern;
  if (*p == '^') {
    re->anchored = 1;
    p++;
  }
  Compiler c(re->code, size, nocase != 0);
  if (!c.run(p)) {
    kb_re_free(re);
    return nullptr;
  }
  return re;
}

kb_re_t *kb_re_compile(const char *pattern) { return kb_re_compile_mode(pattern, 0); }
kb_re_t *kb_re_compile_nocase(const char *pattern) { return kb_re_compile_mode(pattern, 1); }

void kb_re_free(kb_re_t *re) {
  if (!re) return;
  free(re->code);
  free(re);
}

const char *kb_re_match(kb_re_t *re, const char *text) {
  if (!re || !text) return nullptr;
  for (int g = 0; g < KB_RE_GROUPS; g++) re->group_start[g] = re->group_end[g] = nullptr;
  Matcher m(re, text);
  if (re->anchored) return m.at(text) ? text : nullptr;
  const unsigned char *code = re->code;
  const bool first_literal = code[0] == OP_CHAR;
  for (const char *tp = text;; tp++) {
    if (!first_literal ||
        (*tp && (re->nocase ? lower(static_cast<unsigned char>(*tp)) : static_cast<unsigned char>(*tp)) == code[1])) {
      if (m.at(tp)) return tp;
    }
    if (*tp == '\0') break;
  }
  return nullptr;
}
