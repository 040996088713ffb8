/* Date-expression front end: the lexer with its word tables and the LALR(1)
   grammar whose actions fill the parse state that qdx_getdate evaluates.
   The parser is pure: the state, the lexer's cursor included, is the caller's
   and is passed to every call, so that no parse leaves anything in globals.
   Numbers and the products of the actions are checked for overflow; a value
   that does not fit marks the expression invalid. A period of "every" of
   zero or less ends the parse as not accepted. */

%code top {
#include <climits>
#include <cstring>
#include <strings.h>

#include "kbcodeset.h"
#include "kbtime.h"
}

%code requires {
#include "getdate_state.h"
}

%code {
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

int qdx_getdate_lex(long *value, qdx_date_state *st);
static void qdx_getdate_error(qdx_date_state *, const char *) {}

namespace {

// a * b, or 0 with the expression marked invalid when it does not fit.
long dt_mul(qdx_date_state *st, long a, long b) {
  long r;
  if (__builtin_mul_overflow(a, b, &r)) {
    st->invalid = true;
    return 0;
  }
  return r;
}

// *acc += v; the expression is marked invalid when it does not fit.
void dt_add(qdx_date_state *st, long *acc, long v) {
  if (__builtin_add_overflow(*acc, v, acc)) st->invalid = true;
}

long dt_neg(qdx_date_state *st, long v) {
  if (v == LONG_MIN) {
    st->invalid = true;
    return 0;
  }
  return -v;
}

// The checks after a month-unit "every" with unit u.
void month_tail(qdx_date_state *st, long u) {
  st->day = 1;
  if (st->rel_seconds != 0 && st->rel_count != 0 && st->day_ordinal == -1) st->last_day = true;
  if (!st->ordinal_given) return;
  if (st->ordinal_weekday) {
    if ((st->day_ordinal > 5 && u == 1) || (st->day_ordinal > 14 && u == 3) || (st->day_ordinal > 53 && u == 12))
      st->invalid = true;
  } else if (st->every_months == 1 && st->day_ordinal > 31) {
    st->invalid = true;
  }
}

// "every" over months with period p and unit u.
void every_months(qdx_date_state *st, long p, long u) {
  if (st->month_relative && u <= st->last_rel_unit) st->invalid = true;
  st->every_months = p;
  dt_add(st, &st->rel_months, p == 1 ? 0 : 1 - st->month % p);
  month_tail(st, u);
}

// "every" over minutes with period p: the relative offset moves to the start
// of the period the anchor lies in.
void every_minutes(qdx_date_state *st, long p) {
  st->every_minutes = p;
  const long span = dt_mul(st, p, 60);
  if (span > 0) dt_add(st, &st->rel_seconds, static_cast<long>(st->anchor % 86400 - st->anchor % span));
}

}  // namespace
}

%define api.prefix {qdx_getdate_}
%define api.pure full
%define api.value.type {long}
%param {qdx_date_state *st}
%expect 9

%token DT_WORD 258
%token DT_MONTH 259
%token DT_WEEKDAY 260
%token DT_AMPM 261
%token DT_NUMBER 262
%token DT_ORDINAL 263
%token DT_MINUTES_UNIT 264
%token DT_DAY_WORD 265
%token DT_MONTHS_UNIT 266
%token DT_SECONDS_UNIT 267
%token DT_STD_ZONE 268
%token DT_DST_ZONE 269
%token DT_LOCAL_ZONE 270
%token DT_GMT 271
%token DT_GMT_MINUS 272
%token DT_GMT_PLUS 273
%token DT_AGO 274
%token DT_EVERY 275

%%

expression:
    %empty
  | expression item
  ;

item:
    time      { st->time_count++; }
  | zone      { st->zone_count++; }
  | date      { st->date_count++; }
  | day       { st->day_count++; }
  | relative  { st->rel_count++; }
  | every     { st->every_count++; }
  | number
  ;

number:
    DT_NUMBER {
      if (st->time_count != 0 && st->date_count != 0 && st->rel_count == 0) {
        st->year = $1;
      } else if ($1 > 2359) {
        st->anchor = $1;
      } else {
        st->time_count++;
        st->hour = $1 / 100;
        st->minutes = $1 % 100;
        st->seconds = 0;
        st->meridian = DT_MERIDIAN_24;
      }
    }
  ;

time:
    DT_NUMBER DT_AMPM {
      st->hour = $1; st->minutes = 0; st->seconds = 0; st->meridian = $2;
    }
  | DT_NUMBER ':' DT_NUMBER {
      st->hour = $1; st->minutes = $3; st->meridian = DT_MERIDIAN_24;
    }
  | DT_NUMBER ':' DT_NUMBER DT_AMPM {
      st->hour = $1; st->minutes = $3; st->meridian = $4;
    }
  | DT_NUMBER ':' DT_NUMBER DT_NUMBER {
      st->hour = $1; st->minutes = $3; st->meridian = DT_MERIDIAN_24; st->dst_mode = DT_DST_LOCAL;
      st->year = $4;
    }
  | DT_NUMBER ':' DT_NUMBER ':' DT_NUMBER {
      st->hour = $1; st->minutes = $3; st->seconds = $5; st->meridian = DT_MERIDIAN_24;
    }
  | DT_NUMBER ':' DT_NUMBER ':' DT_NUMBER DT_AMPM {
      st->hour = $1; st->minutes = $3; st->seconds = $5; st->meridian = $6;
    }
  | DT_NUMBER ':' DT_NUMBER ':' DT_NUMBER DT_NUMBER {
      st->hour = $1; st->minutes = $3; st->seconds = $5; st->meridian = DT_MERIDIAN_24;
      st->dst_mode = DT_DST_LOCAL; st->year = $6;
    }
  ;

zone:
    DT_STD_ZONE          { st->zone = $1; st->dst_mode = DT_DST_STANDARD; }
  | DT_DST_ZONE          { st->zone = $1; st->dst_mode = DT_DST_DAYLIGHT; }
  | DT_LOCAL_ZONE        { st->dst_mode = st->base_isdst ? DT_DST_LOCAL : DT_DST_STANDARD; }
  | DT_GMT_PLUS offset   { st->zone = dt_neg(st, $2); st->dst_mode = DT_DST_STANDARD; }
  | DT_GMT_MINUS offset  { st->zone = $2; st->dst_mode = DT_DST_STANDARD; }
  | DT_GMT               { st->zone = 0; st->dst_mode = DT_DST_STANDARD; }
  ;

offset:
    DT_NUMBER ':' DT_NUMBER {
      $$ = dt_mul(st, $1, 60);
      dt_add(st, &$$, $3);
    }
  | DT_NUMBER { $$ = $1 - ($1 / 100) * 40; }  /* hhmm as minutes */
  ;

day:
    DT_WEEKDAY      { st->day_ordinal = 1; st->day_number = $1; }
  | DT_WEEKDAY ','  { st->day_ordinal = 1; st->day_number = $1; }
  | DT_NUMBER DT_WEEKDAY {
      st->day_ordinal = $1; st->day_number = $2; st->ordinal_given = true; st->ordinal_weekday = true;
    }
  | DT_ORDINAL DT_WEEKDAY {
      st->day_ordinal = $1; st->day_number = $2; st->ordinal_given = true; st->ordinal_weekday = true;
    }
  ;

date:
    DT_NUMBER '/' DT_NUMBER                { st->month = $1; st->day = $3; }
  | DT_NUMBER '/' DT_NUMBER '/' DT_NUMBER  { st->month = $1; st->day = $3; st->year = $5; }
  | DT_MONTH DT_NUMBER                     { st->month = $1; st->day = $2; }
  | DT_MONTH DT_ORDINAL                    { st->month = $1; st->day = $2; }
  | DT_MONTH DT_NUMBER ',' DT_NUMBER       { st->month = $1; st->day = $2; st->year = $4; }
  | DT_MONTH DT_ORDINAL ',' DT_NUMBER      { st->month = $1; st->day = $2; st->year = $4; }
  | DT_NUMBER DT_MONTH                     { st->day = $1; st->month = $2; }
  | DT_ORDINAL DT_MONTH                    { st->day = $1; st->month = $2; }
  | DT_NUMBER DT_MONTH DT_NUMBER           { st->day = $1; st->month = $2; st->year = $3; }
  | DT_ORDINAL DT_MONTH DT_NUMBER          { st->day = $1; st->month = $2; st->year = $3; }
  ;

relative:
    DT_NUMBER DT_MINUTES_UNIT {
      dt_add(st, &st->rel_seconds, dt_mul(st, dt_mul(st, $1, $2), 60));
      if ($2 == 1440) { st->ordinal_given = true; st->day_ordinal = $1; }
    }
  | DT_ORDINAL DT_MINUTES_UNIT {
      dt_add(st, &st->rel_seconds, dt_mul(st, dt_mul(st, $1 - 1, $2), 60));
      st->last_rel_unit = $2;
      if ($2 == 1440) { st->ordinal_given = true; st->day_ordinal = $1; }
    }
  | DT_NUMBER DT_MONTHS_UNIT {
      dt_add(st, &st->rel_months, dt_mul(st, $1, $2));
      st->day = 1; st->last_rel_unit = $2; st->month_relative = true;
    }
  | DT_ORDINAL DT_MONTHS_UNIT {
      dt_add(st, &st->rel_months, dt_mul(st, $1 - 1, $2));
      st->day = 1; st->last_rel_unit = $2; st->month_relative = true;
    }
  | DT_NUMBER DT_SECONDS_UNIT   { dt_add(st, &st->rel_seconds, $1); }
  | DT_ORDINAL DT_SECONDS_UNIT  { dt_add(st, &st->rel_seconds, $1 - 1); }
  | DT_MINUTES_UNIT             { dt_add(st, &st->rel_seconds, dt_mul(st, $1, 60)); }
  | DT_DAY_WORD                 { dt_add(st, &st->rel_seconds, dt_mul(st, $1, 60)); st->day_word_count++; }
  | DT_MONTHS_UNIT              { dt_add(st, &st->rel_months, $1); }
  | DT_SECONDS_UNIT             { dt_add(st, &st->rel_seconds, 1); }
  | relative DT_AGO {
      st->rel_seconds = dt_neg(st, st->rel_seconds);
      st->rel_months = dt_neg(st, st->rel_months);
    }
  ;

every:
    DT_EVERY DT_MONTHS_UNIT { every_months(st, $2, $2); }
  | DT_EVERY DT_NUMBER DT_MONTHS_UNIT {
      const long p = dt_mul(st, $2, $3);
      if (p <= 0) YYABORT;
      every_months(st, p, $3);
    }
  | DT_EVERY DT_MINUTES_UNIT {
      const long u = $2;
      if (u <= 0) YYABORT;
      every_minutes(st, u);
      st->every_count--;  /* this form does not count as an every item */
      if (u <= st->last_rel_unit || (u == 1440 && st->ordinal_weekday)) {
        st->invalid = true;
      } else if (u == 10080 && st->ordinal_given) {
        if ((st->ordinal_weekday && st->day_ordinal > 1) || st->day_ordinal > 7) st->invalid = true;
      }
    }
  | DT_EVERY DT_NUMBER DT_MINUTES_UNIT {
      const long p = dt_mul(st, $2, $3);
      if (p <= 0) YYABORT;
      every_minutes(st, p);
    }
  ;

%%

namespace {

struct word_entry {
  const char *name;
  int token;
  long value;
};

const word_entry kMonths[] = {
    {"january", DT_MONTH, 1},   {"february", DT_MONTH, 2}, {"march", DT_MONTH, 3},     {"april", DT_MONTH, 4},
    {"may", DT_MONTH, 5},       {"june", DT_MONTH, 6},     {"july", DT_MONTH, 7},      {"august", DT_MONTH, 8},
    {"september", DT_MONTH, 9}, {"sept", DT_MONTH, 9},     {"october", DT_MONTH, 10},  {"november", DT_MONTH, 11},
    {"december", DT_MONTH, 12},
    {"sunday", DT_WEEKDAY, 0},  {"monday", DT_WEEKDAY, 1}, {"tuesday", DT_WEEKDAY, 2}, {"tues", DT_WEEKDAY, 2},
    {"wednesday", DT_WEEKDAY, 3}, {"wednes", DT_WEEKDAY, 3}, {"thursday", DT_WEEKDAY, 4}, {"thur", DT_WEEKDAY, 4},
    {"thurs", DT_WEEKDAY, 4},   {"friday", DT_WEEKDAY, 5}, {"saturday", DT_WEEKDAY, 6},
};

// Meridians, then zones with their dotted forms: minutes west of UTC.
const word_entry kZones[] = {
    {"a.m", DT_AMPM, 1}, {"am", DT_AMPM, 1}, {"p.m", DT_AMPM, 2}, {"pm", DT_AMPM, 2},
    {"nst", DT_STD_ZONE, 210}, {"n.s.t", DT_STD_ZONE, 210},
    {"ast", DT_STD_ZONE, 240}, {"a.s.t", DT_STD_ZONE, 240},
    {"adt", DT_DST_ZONE, 240}, {"a.d.t", DT_DST_ZONE, 240},
    {"est", DT_STD_ZONE, 300}, {"e.s.t", DT_STD_ZONE, 300},
    {"edt", DT_DST_ZONE, 300}, {"e.d.t", DT_DST_ZONE, 300},
    {"cst", DT_STD_ZONE, 360}, {"c.s.t", DT_STD_ZONE, 360},
    {"cdt", DT_DST_ZONE, 360}, {"c.d.t", DT_DST_ZONE, 360},
    {"mst", DT_STD_ZONE, 420}, {"m.s.t", DT_STD_ZONE, 420},
    {"mdt", DT_DST_ZONE, 420}, {"m.d.t", DT_DST_ZONE, 420},
    {"pst", DT_STD_ZONE, 480}, {"p.s.t", DT_STD_ZONE, 480},
    {"pdt", DT_DST_ZONE, 480}, {"p.d.t", DT_DST_ZONE, 480},
    {"yst", DT_STD_ZONE, 540}, {"y.s.t", DT_STD_ZONE, 540},
    {"ydt", DT_DST_ZONE, 540}, {"y.d.t", DT_DST_ZONE, 540},
    {"hst", DT_STD_ZONE, 600}, {"h.s.t", DT_STD_ZONE, 600},
    {"hdt", DT_DST_ZONE, 600}, {"h.d.t", DT_DST_ZONE, 600},
    {"gmt", DT_STD_ZONE, 0}, {"g.m.t", DT_STD_ZONE, 0},
    {"bst", DT_DST_ZONE, 0}, {"b.s.t", DT_DST_ZONE, 0},
    {"eet", DT_STD_ZONE, -120}, {"e.e.t", DT_STD_ZONE, -120},
    {"eest", DT_DST_ZONE, -120}, {"e.e.s.t", DT_DST_ZONE, -120},
    {"met", DT_STD_ZONE, -60}, {"m.e.t", DT_STD_ZONE, -60},
    {"mest", DT_DST_ZONE, -60}, {"m.e.s.t", DT_DST_ZONE, -60},
    {"wet", DT_STD_ZONE, 0}, {"w.e.t", DT_STD_ZONE, 0},
    {"west", DT_DST_ZONE, 0}, {"w.e.s.t", DT_DST_ZONE, 0},
    {"jst", DT_STD_ZONE, -540}, {"j.s.t", DT_STD_ZONE, -540},
    {"aest", DT_STD_ZONE, -600}, {"a.e.s.t", DT_STD_ZONE, -600},
    {"aesst", DT_DST_ZONE, -600}, {"a.e.s.s.t", DT_DST_ZONE, -600},
    {"acst", DT_STD_ZONE, -570}, {"a.c.s.t", DT_STD_ZONE, -570},
    {"acsst", DT_DST_ZONE, -570}, {"a.c.s.s.t", DT_DST_ZONE, -570},
    {"awst", DT_STD_ZONE, -480}, {"a.w.s.t", DT_STD_ZONE, -480},
};

const word_entry kUnits[] = {
    {"decade", DT_MONTHS_UNIT, 120},    {"year", DT_MONTHS_UNIT, 12},   {"quarter", DT_MONTHS_UNIT, 3},
    {"month", DT_MONTHS_UNIT, 1},       {"fortnight", DT_MINUTES_UNIT, 20160}, {"week", DT_MINUTES_UNIT, 10080},
    {"day", DT_MINUTES_UNIT, 1440},     {"hour", DT_MINUTES_UNIT, 60},  {"minute", DT_MINUTES_UNIT, 1},
    {"min", DT_MINUTES_UNIT, 1},        {"seconds", DT_SECONDS_UNIT, 1}, {"sec", DT_SECONDS_UNIT, 1},
};

const word_entry kOtherWords[] = {
    {"tomorrow", DT_DAY_WORD, 1440}, {"yesterday", DT_DAY_WORD, -1440}, {"today", DT_DAY_WORD, 0},
    {"now", DT_MINUTES_UNIT, 0},     {"last", DT_NUMBER, -1},           {"previous", DT_NUMBER, -1},
    {"this", DT_NUMBER, 0},          {"next", DT_NUMBER, 1},            {"first", DT_ORDINAL, 1},
    {"second", DT_ORDINAL, 2},       {"third", DT_ORDINAL, 3},          {"fourth", DT_ORDINAL, 4},
    {"fifth", DT_ORDINAL, 5},        {"sixth", DT_ORDINAL, 6},          {"seventh", DT_ORDINAL, 7},
    {"eighth", DT_ORDINAL, 8},       {"ninth", DT_ORDINAL, 9},          {"tenth", DT_ORDINAL, 10},
    {"eleventh", DT_ORDINAL, 11},    {"twelfth", DT_ORDINAL, 12},       {"ago", DT_AGO, 1},
    {"one", DT_NUMBER, 1},           {"two", DT_NUMBER, 2},             {"three", DT_NUMBER, 3},
    {"four", DT_NUMBER, 4},          {"five", DT_NUMBER, 5},            {"six", DT_NUMBER, 6},
    {"seven", DT_NUMBER, 7},         {"eight", DT_NUMBER, 8},           {"nine", DT_NUMBER, 9},
    {"ten", DT_NUMBER, 10},          {"eleven", DT_NUMBER, 11},         {"twelve", DT_NUMBER, 12},
    {"every", DT_EVERY, 1},
};

// Military zones a to z without j: minutes west of UTC.
const long kMilitary[26] = {60,   120,  180,  240,  300,  360,  420,  480,  540, -1 /* j */, 600, 660, 720,
                            -60, -120, -180, -240, -300, -360, -420, -480, -540, -600, -660, -720, 0};

template <size_t N>
const word_entry *find_exact(const word_entry (&table)[N], const char *word) {
  for (const word_entry &e : table)
    if (strcmp(e.name, word) == 0) return &e;
  return nullptr;
}

int found(const word_entry *e, long *value) {
  *value = e->value;
  return e->token;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_digit(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digits of `base` from *p on; a value beyond LONG_MAX stays at
// LONG_MAX and marks the expression invalid.
long read_number(qdx_date_state *st, const char **p, int base) {
  long v = 0;
  bool over = false;
  for (int d; (d = base == 16 ? hex_digit(**p) : (is_digit(**p) ? **p - '0' : -1)) >= 0; ++*p) {
    if (over) continue;
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) {
      over = true;
      v = LONG_MAX;
    }
  }
  if (over) st->invalid = true;
  return v;
}

}  // namespace

int qdx_getdate_lookup(const char *word, long *value) {
  *value = 0;
  char w[128];
  size_t len = 0;
  for (; word[len] != '\0' && len < sizeof w - 1; ++len) {
    const unsigned char c = static_cast<unsigned char>(word[len]);
    w[len] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  w[len] = '\0';
  bool abbrev = len == 3;
  if (len == 4 && w[3] == '.') {
    w[3] = '\0';
    len = 3;
    abbrev = true;
  }
  for (const word_entry &e : kMonths)
    if (strcmp(e.name, w) == 0 || (abbrev && strncmp(e.name, w, 3) == 0)) return found(&e, value);
  if (strcasecmp(w, "gmt") == 0) return DT_GMT;
  const char *local = local_zone_name();
  if (local != nullptr && local[0] != '\0' && strcasecmp(w, local) == 0) return DT_LOCAL_ZONE;
  if (const word_entry *e = find_exact(kZones, w)) return found(e, value);
  if (const word_entry *e = find_exact(kUnits, w)) return found(e, value);
  if (len > 1 && w[len - 1] == 's') {
    w[len - 1] = '\0';
    const word_entry *e = find_exact(kUnits, w);
    w[len - 1] = 's';
    if (e) return found(e, value);
  }
  if (const word_entry *e = find_exact(kOtherWords, w)) return found(e, value);
  if (len == 1 && w[0] >= 'a' && w[0] <= 'z' && w[0] != 'j') {
    *value = kMilitary[w[0] - 'a'];
    return DT_STD_ZONE;
  }
  return DT_WORD;
}

int qdx_getdate_lex(long *value, qdx_date_state *st) {
  *value = 0;
  for (;;) {
    const char *p = st->cursor;
    while (*p != '\0' && kb_isspace(static_cast<unsigned char>(*p))) ++p;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '+' || c == '-') {
      if (!is_digit(p[1])) {
        st->cursor = p + 1;  // a lone sign is dropped
        continue;
      }
      ++p;
      const long v = read_number(st, &p, 10);
      *value = c == '-' ? -v : v;
      st->cursor = p;
      return DT_NUMBER;
    }
    if (c == '0' && p[1] == 'x') {
      p += 2;
      *value = read_number(st, &p, 16);
      st->cursor = p;
      return DT_NUMBER;
    }
    if (is_digit(c)) {
      *value = read_number(st, &p, 10);
      st->cursor = p;
      return DT_NUMBER;
    }
    if (is_letter(c)) {
      char word[32];
      size_t n = 0;
      for (; is_letter(*p) || *p == '.'; ++p)
        if (n < sizeof word - 1) word[n++] = *p;
      word[n] = '\0';
      int token = qdx_getdate_lookup(word, value);
      if (token == DT_GMT && (*p == '+' || *p == '-')) token = *p++ == '+' ? DT_GMT_PLUS : DT_GMT_MINUS;
      st->cursor = p;
      return token;
    }
    if (c == '(') {
      int depth = 0;
      do {
        if (*p == '\0') {
          st->cursor = p;
          return 0;
        }
        if (*p == '(') ++depth;
        if (*p == ')') --depth;
        ++p;
      } while (depth > 0);
      st->cursor = p;
      continue;
    }
    st->cursor = c == '\0' ? p : p + 1;
    return c;
  }
}
