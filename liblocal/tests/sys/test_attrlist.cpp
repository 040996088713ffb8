// Attribute lists and resource text.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kbattrlist.h"
#include "kbprint.h"
#include "kbvallist.h"
#include "liblocal/tests/sys/restext_driver.h"
#include "testsupport.h"

namespace {

// Owns a list for the length of a test.
struct List {
  // Functions that add, sort or drop attributes may change which one comes first, so they are
  // given the address of this pointer and the destructor frees whatever it ends up holding.
  attrlist_t *head = nullptr;
  List() = default;
  // Takes ownership: the list passed in must not be freed elsewhere or held by a second List.
  explicit List(attrlist_t *l) : head(l) {}
  ~List() { attrlist_free(head); }
  // Copying is off because two owners of the same head would free it twice.
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  // Overloaded so that `&l` fits the attrlist_t ** parameters directly. The address of the List
  // object itself is therefore not available through a plain `&`.
  attrlist_t **operator&() { return &head; }
  // Lends the list for reading; ownership stays here, so a callee must not free what it gets this
  // way.
  operator attrlist_t *() const { return head; }
};

// "name=v1|v2;name2=;..." for comparing whole lists (an attribute without
// values shows nothing after "=").
std::string dump(const attrlist_t *l) {
  std::string s;
  for (; l != nullptr; l = l->next) {
    s += l->name;
    s += '=';
    for (const vallist_t *v = l->values; v != nullptr; v = v->next) {
      // The bar goes before each value but the first, so an empty value in front stays visible:
      // values "" and "w" show as "|w". A single empty value looks the same as no values at all.
      if (v != l->values) s += '|';
      s += v->text;
    }
    s += ';';
  }
  return s;
}

std::string render(const attrlist_t *a, unsigned flags = 0, int force = 0) {
  // Measures first: with a null buffer and the sixth argument 1 the call writes nothing and
  // returns the length the text needs. Only the attribute pointed to is rendered, not the ones
  // linked after it.
  const int n = attrlist_render_attr(nullptr, 0, 80, a, force, 1, flags);
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  // The writing pass must report the same length as the measuring pass. The extra byte in the
  // buffer is for the terminating NUL, which the resize then cuts off.
  EXPECT_EQ(n, attrlist_render_attr(buf.data(), buf.size(), 80, a, force, 0, flags));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Right-aligns the name in 28 columns and adds ": ", so values start at column 30; "name" gets 24
// blanks in front. The name may have at most 28 bytes, as the unsigned subtraction would wrap for
// a longer one. Tests with longer names spell out the expected text.
std::string pad(const std::string &name) { return std::string(28 - name.size(), ' ') + name + ": "; }

using ChildOutput = testsupport::RunResult;

// Runs fn in a forked child with standard output and error on pipes.
ChildOutput run_in_child(const std::function<void()> &fn) {
  // The wrapper returns 0, so a status other than 0 means the child did not finish normally. What
  // fn changes in memory stays in the child, which is why callers judge only the captured output.
  ChildOutput res = testsupport::capture_child([&] {
    fn();
    return 0;
  });
  EXPECT_EQ(0, res.status);
  return res;
}

using restext_driver::lex_all;
using restext_driver::Tok;

// Reads statements "name: v, v;" back into a list.
attrlist_t *parse_restext(const std::string &text) {
  attrlist_t *l = nullptr;
  const std::vector<Tok> toks = lex_all(text);
  size_t i = 0;
  while (i < toks.size()) {
    // Newline tokens between statements carry nothing and are skipped.
    if (toks[i].kind == RESTEXT_NEWLINE) {
      ++i;
      continue;
    }
    EXPECT_EQ(RESTEXT_WORD, toks[i].kind);
    EXPECT_LT(i + 1, toks.size());
    EXPECT_EQ(RESTEXT_COLON, toks[i + 1].kind);
    const std::string name = toks[i].text;
    // Creates the attribute before any value is seen, so a statement with no values, such as
    // "bare: ;", still leaves an attribute in the list.
    attrlist_set(&l, name.c_str(), nullptr);
    i += 2;
    while (i < toks.size() && toks[i].kind != RESTEXT_SEMICOLON) {
      // Only words become values and commas are stepped over. An empty value therefore survives
      // only because it is written as a quoted empty word, which the lexer hands over as a word
      // with empty text.
      if (toks[i].kind == RESTEXT_WORD) attrlist_append_value(&l, name.c_str(), toks[i].text.c_str());
      ++i;
    }
    ++i;
  }
  return l;
}

}  // namespace

// ---- building and order ------------------------------------------------------------------

TEST(AttrlistTest, OrderAndCaseBlindUniqueness) {
  List l;
  // Seven names go in and five attributes come out: "ALPHA" and "bravo" join the entries already
  // there and add their values to them. Sorting ignores case, otherwise "Bravo" and "Echo" would
  // come before "alpha".
  for (const char *n : {"delta", "Bravo", "alpha", "charlie", "ALPHA", "bravo", "Echo"}) attrlist_add_value(&l, n, n);
  EXPECT_EQ("alpha=alpha|ALPHA;Bravo=Bravo|bravo;charlie=charlie;delta=delta;Echo=Echo;", dump(l));
  EXPECT_EQ(5, attrlist_count(l));

  // A name differing only in case replaces the values, keeps the first form.
  attrlist_set(&l, "BRAVO", "new");
  EXPECT_STREQ("Bravo", attrlist_find(l, "bravo")->name);
  EXPECT_EQ("new", std::string(attrlist_first_value(l, "bravo")));
  EXPECT_EQ(5, attrlist_count(l));
  // Setting an empty text clears the values and keeps the attribute, instead of storing one empty
  // value.
  attrlist_set(&l, "bravo", "");
  EXPECT_EQ(nullptr, attrlist_find(l, "bravo")->values);
}

TEST(AttrlistTest, EmptyAndNullValuesOnInsert) {
  List l;
  attrlist_t *a = attrlist_new("x", "");
  EXPECT_EQ(nullptr, a->values);
  attrlist_free_attr(a);
  // Freeing a null attribute is allowed and does nothing.
  attrlist_free_attr(nullptr);

  attrlist_add_value(&l, "add", "");  // new: no values
  attrlist_add_value(&l, "add2", "v");
  attrlist_add_value(&l, "add2", "");         // existing: empty value appended
  attrlist_add_value(&l, "add2", nullptr);    // NULL: nothing
  attrlist_append_value(&l, "app", nullptr);  // new: one empty value
  attrlist_append_value(&l, "app", "w");
  attrlist_add_values(&l, "add", nullptr);
  // One value list serves three calls, and their order matters: the first two leave vs usable, the
  // last takes it over. After that the attribute "took" owns it, so it is not freed here.
  vallist_t *vs = vallist_of("p", "q", nullptr);
  attrlist_add_values(&l, "add2", vs);
  attrlist_set_values_copy(&l, "copy", vs);
  attrlist_set_values(&l, "took", vs);  // taken over
  // "add2" holds v, an empty value, then p and q, hence the double bar. "app" starts with the
  // empty value that the NULL append created.
  EXPECT_EQ("add=;add2=v||p|q;app=|w;copy=p|q;took=p|q;", dump(l));

  // get_or_default: values kept when present, the default added otherwise.
  EXPECT_STREQ("v", attrlist_get_or_default(&l, "add2", "d")->text);
  // "add" exists but has no values, and that counts as missing: the default is added to it.
  EXPECT_STREQ("d", attrlist_get_or_default(&l, "add", "d")->text);
  EXPECT_STREQ("d", attrlist_get_or_default(&l, "fresh", "d")->text);
}

TEST(AttrlistTest, SetIfChanged) {
  struct Case {
    const char *start;  // value list text of the existing attribute, NULL: absent
    const char *value;
    int expect;
  };
  // The whole list is compared, with case: "a,b" set to "a" is a change although the first value
  // already equals it, and so is "a" to "A". An attribute without values set to NULL is no change,
  // since both mean "no values".
  const Case cases[] = {
      {nullptr, "a", 1}, {"a", "a", 0},    {"a", "A", 1}, {"a", "b", 1},
      {"a,b", "a", 1},   {"", nullptr, 0}, {"", "x", 1},  {"a", nullptr, 1},
  };
  for (const Case &c : cases) {
    List l;
    // vallist_parse splits at commas, so "a,b" gives two values. The attribute takes the parsed
    // list over.
    if (c.start != nullptr) attrlist_set_values(&l, "n", vallist_parse(c.start));
    EXPECT_EQ(c.expect, attrlist_set_if_changed(&l, "n", c.value)) << c.start << " <- " << c.value;
    const char *now = attrlist_first_value(l, "n");
    // After a change the attribute must hold the new value alone, or nothing for NULL or empty
    // text. It must still exist even then, since its values are read through the lookup result
    // below.
    if (c.expect == 1) {
      EXPECT_EQ(c.value == nullptr || c.value[0] == '\0', now == nullptr);
      if (now != nullptr) {
        EXPECT_STREQ(c.value, now);
      }
      EXPECT_LE(vallist_count(attrlist_find(l, "n")->values), 1);
    }
  }
}

TEST(AttrlistTest, Lookups) {
  // Each attribute is a name, its values and a closing nullptr; one more nullptr ends the list.
  // "empty" is followed directly by its nullptr and so has no values.
  List l(attrlist_build("Count", "42", "7", nullptr, "big", "18446744073709551615", nullptr, "empty", nullptr, "Colour",
                        "Red", "blue", nullptr, nullptr));
  EXPECT_EQ(nullptr, attrlist_find(l, nullptr));
  EXPECT_EQ(nullptr, attrlist_find(nullptr, "count"));
  EXPECT_STREQ("Count", attrlist_find(l, "COUNT")->name);
  // Mode 1 compares names with case, so "count" misses "Count"; attrlist_find above ignores case.
  EXPECT_EQ(nullptr, attrlist_find_mode(l, "count", 1));
  EXPECT_STREQ("Count", attrlist_find_mode(l, "Count", 1)->name);
  // Patterns ignore case too. "CO*R" has to end in r, which leaves out "Count" and finds "Colour".
  EXPECT_STREQ("Colour", attrlist_find_pattern(l, "CO*R")->name);
  EXPECT_STREQ("Count", attrlist_find_pattern(l, "?ount")->name);
  EXPECT_EQ(nullptr, attrlist_find_pattern(l, "z*"));

  // The number comes from the first value, 42, and not from the 7 after it. A missing attribute
  // and one without values both give 0, so a caller cannot tell them from a stored 0.
  EXPECT_EQ(42, attrlist_int_value(l, "count"));
  EXPECT_EQ(0, attrlist_int_value(l, "empty"));
  EXPECT_EQ(0, attrlist_int_value(l, "missing"));
  // The largest 64-bit unsigned number: reading it through a signed type would not give it back.
  EXPECT_EQ(18446744073709551615UL, attrlist_ulong_value(l, "big"));
  EXPECT_EQ(nullptr, attrlist_first_value(l, "empty"));

  EXPECT_EQ(1, attrlist_has_value(l, "colour", "RED"));
  EXPECT_EQ(0, attrlist_has_value(l, "colour", "green"));
  EXPECT_EQ(0, attrlist_has_value(l, "missing", "red"));
  EXPECT_EQ(0, attrlist_attr_has_value(nullptr, "red"));
  // Values are compared without case here, and one hit is enough: "green" is absent but "Blue"
  // finds "blue".
  EXPECT_EQ(1, attrlist_has_either_value(l, "colour", "green", "Blue"));
  vallist_t *any = vallist_of("x", "BLUE", nullptr);
  EXPECT_EQ(1, attrlist_has_any_value(l, "colour", any));
  EXPECT_EQ(0, attrlist_has_any_value(l, "count", any));
  vallist_free(any);

  char *name = nullptr;
  // Without a matching value the call returns 0. On a match it returns 1 and sets name to the
  // attribute's name as stored; that text belongs to the caller, who frees it.
  EXPECT_EQ(0, attrlist_attr_name_for_value(attrlist_find(l, "colour"), "green", &name));
  EXPECT_EQ(1, attrlist_attr_name_for_value(attrlist_find(l, "colour"), "red", &name));
  EXPECT_STREQ("Colour", name);
  free(name);
}

// ---- comparing ------------------------------------------------------------------------------

TEST(AttrlistTest, CompareTables) {
  // Lists in "name=v|v;..." shorthand; "name=;" has no values.
  const auto mk = [](const char *spec) {
    attrlist_t *l = nullptr;
    std::string s(spec);
    size_t pos = 0;
    while (pos < s.size()) {
      // Each item must end in ';'. Without one, find returns npos, and npos + 1 wraps pos to 0, so
      // the loop would start over without end.
      const size_t semi = s.find(';', pos);
      const std::string item = s.substr(pos, semi - pos);
      pos = semi + 1;
      const size_t eq = item.find('=');
      const std::string name = item.substr(0, eq);
      // Creating the attribute first matters twice: "x=;" still gives an attribute without values,
      // and an empty value added below is appended, where on a new attribute it would be dropped.
      attrlist_add_value(&l, name.c_str(), nullptr);
      std::string vals = item.substr(eq + 1);
      size_t vp = 0;
      // "|q" is read in two rounds: the bar at 0 gives an empty value, then vp = 1 finds no
      // further bar and the rest, "q", is added before leaving.
      while (!vals.empty() && vp <= vals.size()) {
        const size_t bar = vals.find('|', vp);
        attrlist_add_value(&l, name.c_str(), vals.substr(vp, bar - vp).c_str());
        // Must leave here, since npos + 1 would put vp back to 0 and add the same values again.
        if (bar == std::string::npos) break;
        vp = bar + 1;
      }
    }
    return l;
  };
  struct Case {
    const char *a, *b;
    // Expected results of the six calls below, in the order they are made, with a as the query and
    // b as the target.
    int equal, subset, same_names, match, strict, empty;
  };
  // Equal and subset want the same values for an attribute, while the match calls are content with
  // a shared one: "x=A;" against "x=a|b;" matches but is no subset. Subset and match also need
  // every name of a in b, so "x=1;y=2;" fails both against "x=1;" although the other direction
  // passes.
  const Case cases[] = {
      {"x=1;y=2;", "X=1;Y=2;", 1, 1, 1, 1, 1, 1},
      {"x=1;", "x=1;y=2;", 0, 1, 0, 1, 1, 1},
      {"x=1;y=2;", "x=1;", 0, 0, 0, 0, 0, 0},
      {"x=A;", "x=a|b;", 0, 0, 1, 1, 1, 1},  // shares a value, lists differ
      {"x=c;", "x=a|b;", 0, 0, 1, 0, 0, 0},
      {"x=a;", "x=;", 0, 0, 1, 1, 0, 0},  // no target values: shares, not strictly
      {"x=;", "x=a;", 0, 0, 1, 1, 1, 1},
      {"z=;", "y=a;", 0, 0, 0, 0, 0, 1},  // absent, the target ends here
      {"x=;", "z=a;", 0, 0, 0, 0, 0, 0},  // absent, the target has values here
      {"x=;", "x=;", 1, 1, 1, 1, 1, 1},
      {"b=|q;", "c=1;", 0, 0, 0, 0, 0, 1},  // absent, query's first value empty
  };
  for (const Case &c : cases) {
    List a(mk(c.a)), b(mk(c.b));
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.equal, attrlist_equal(a, b));
    EXPECT_EQ(c.subset, attrlist_subset(a, b));
    EXPECT_EQ(c.same_names, attrlist_same_names(a, b));
    EXPECT_EQ(c.match, attrlist_match(a, b));
    EXPECT_EQ(c.strict, attrlist_match_strict(a, b));
    EXPECT_EQ(c.empty, attrlist_match_empty(a, b));
  }
}

// ---- merging and selecting -------------------------------------------------------------------

TEST(AttrlistTest, MergeTables) {
  // Source for all the blocks below, so none of the calls may change it; blocks that need to alter
  // a list work on a copy.
  List a(attrlist_build("k", "1", "2", nullptr, "only_a", "x", nullptr, "bare", nullptr, nullptr));
  {
    List b(attrlist_build("K", "2", "3", nullptr, "bare", "y", nullptr, "z", "9", nullptr, nullptr));
    // Adds to b what it lacks: 1 joins K after 2 and 3, the shared 2 is not repeated, and only_a
    // is new. Names already in b keep their spelling, hence "K".
    attrlist_merge(a, &b);
    EXPECT_EQ("bare=y;K=2|3|1;only_a=x;z=9;", dump(b));
  }
  {
    List b(attrlist_build("K", "old", nullptr, "z", "9", nullptr, nullptr));
    // Here a's attributes win outright: k brings its own spelling and values, and "bare" arrives
    // without values. Attributes only b has, like z, stay.
    attrlist_merge_replace(&a, &b);
    EXPECT_EQ("bare=;k=1|2;only_a=x;z=9;", dump(b));
    EXPECT_EQ("bare=;k=1|2;only_a=x;", dump(a));  // unchanged
  }
  {
    List b(attrlist_build("k", "0", nullptr, "bare", "y", nullptr, nullptr));
    // Appends values only to attributes b already has, so only_a does not appear. No attribute is
    // added, and b is passed by its head rather than by address.
    attrlist_append_existing(a, b);
    EXPECT_EQ("bare=y;k=0|1|2;", dump(b));
  }
  {
    List names(attrlist_build("BARE", nullptr, "only_a", nullptr, "nope", nullptr, nullptr));
    // Returns a separate list, freed by its own List. The names come out as a spells them, "bare"
    // and not "BARE", and a name a does not have is left out.
    List sel(attrlist_select(names, a));
    EXPECT_EQ("bare=;only_a=x;", dump(sel));
  }
  {
    List src(attrlist_copy(a));
    attrlist_t *p = attrlist_build("K", nullptr, "zzz", nullptr, nullptr);
    // p goes in naming what to take and comes back holding the attributes moved out of src, which
    // is why it gets its owner only after the call. "zzz" is not in src and vanishes from p.
    attrlist_extract(&p, &src);
    List took(p);
    EXPECT_EQ("k=1|2;", dump(took));
    EXPECT_EQ("bare=;only_a=x;", dump(src));
  }
  {
    List src(attrlist_copy(a));
    List keep(attrlist_build("only_a", nullptr, "k", nullptr, nullptr));
    attrlist_keep_named(&keep, &src);
    EXPECT_EQ("k=1|2;only_a=x;", dump(src));
    List none;
    // An empty list of names keeps nothing, so src ends up with a null head.
    attrlist_keep_named(&none, &src);
    EXPECT_EQ(nullptr, src.head);
  }
  {
    List src(attrlist_copy(a));
    attrlist_delete(&src, "ONLY_A");
    // Deleting a name that is not there leaves the list as it was.
    attrlist_delete(&src, "missing");
    EXPECT_EQ("bare=;k=1|2;", dump(src));
  }
}

TEST(AttrlistTest, ReorderAndSort) {
  List l(attrlist_build("a", nullptr, "b", nullptr, "c", nullptr, "d", nullptr, nullptr));
  vallist_t *order = vallist_of("C", "x", "a", nullptr);
  // Named attributes move to the front in the order given, matched without case. "x" matches
  // nothing and is ignored; b and d follow in their former order.
  attrlist_reorder(order, &l);
  vallist_free(order);
  EXPECT_EQ("c=;a=;b=;d=;", dump(l));
  attrlist_sort(&l);
  EXPECT_EQ("a=;b=;c=;d=;", dump(l));

  // b, A, a: only the first of two equal names moves forward.
  attrlist_t *b = attrlist_new("b", nullptr);
  // Linked by hand because the functions that add to a list would join "A" and "a" into one
  // attribute.
  b->next = attrlist_new("A", nullptr);
  b->next->next = attrlist_new("a", nullptr);
  List dup(b);
  attrlist_sort(&dup);
  EXPECT_EQ("A=;b=;a=;", dump(dup));
}

TEST(AttrlistTest, I18nCopyPopAndArray) {
  List l(attrlist_build("msg", "hello", "x y", nullptr, nullptr));
  EXPECT_EQ(nullptr, attrlist_make_i18n(&l, "missing", 0));
  // The last argument tells whether the source attribute goes: 0 keeps "msg" next to the converted
  // one, 1 below removes it. The result is named after the stored spelling, so asking for "MSG"
  // gives "msg_I18N".
  EXPECT_STREQ("msg_I18N", attrlist_make_i18n(&l, "MSG", 0));
  // The second number is the length of the text that follows, 5 for "hello" and 3 for "x y". It
  // lets the text contain blanks.
  EXPECT_EQ("msg=hello|x y;msg_I18N=0 5 hello|0 3 x y;", dump(l));
  // Rendered as structured text unless raw is asked for.
  EXPECT_EQ(pad("msg_I18N") + "hello, x y;\n", render(attrlist_find(l, "msg_I18N")));
  EXPECT_EQ(pad("msg_I18N") + "0 5 hello, 0 3 x y;\n", render(attrlist_find(l, "msg_I18N"), ATTRLIST_RAW_I18N));
  // "msg_I18N" already exists from the first conversion; its values are replaced, not doubled.
  EXPECT_STREQ("msg_I18N", attrlist_make_i18n(&l, "msg", 1));
  EXPECT_EQ("msg_I18N=0 5 hello|0 3 x y;", dump(l));

  // A 63-character name cannot grow: the attribute stays, now converted.
  const std::string longname(63, 'n');
  List m(attrlist_build(longname.c_str(), "v", nullptr, nullptr));
  EXPECT_EQ(longname, attrlist_make_i18n(&m, longname.c_str(), 1));
  EXPECT_EQ(longname + "=0 1 v;", dump(m));

  // Borrowed from l and used to the end of the test. Adding a value to an existing attribute
  // leaves this pointer good.
  attrlist_t *a = attrlist_find(l, "msg_i18n");
  // Takes the first value out of the attribute and hands its text to the caller, who frees it.
  char *first = attrlist_pop_value(a);
  EXPECT_STREQ("0 5 hello", first);
  free(first);
  attrlist_add_value(&l, "msg_I18N", "two");
  // Starts at -1 so the checks prove that the call writes the count.
  int count = -1;
  // Moves the values out: the attribute is left with none, and the caller frees each text and then
  // the array. With no values left the call returns null and sets the count to 0.
  char **arr = attrlist_values_array(&count, a);
  ASSERT_EQ(2, count);
  EXPECT_STREQ("0 3 x y", arr[0]);
  EXPECT_STREQ("two", arr[1]);
  EXPECT_EQ(nullptr, a->values);
  for (int i = 0; i < count; ++i) free(arr[i]);
  free(arr);
  EXPECT_EQ(nullptr, attrlist_values_array(&count, a));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, attrlist_pop_value(a));
}

// ---- quoting -----------------------------------------------------------------------------------

TEST(RestextTest, QuoteLine) {
  struct Case {
    const char *in;
    const char *out;
  };
  // A text is quoted when it is empty, has blanks at either end, or holds a character the syntax
  // uses; blanks inside alone do not need it. Within quotes, a quote or backslash gets a backslash
  // in front. The last row shows that one newline at the end is dropped while the inner one stays.
  const Case cases[] = {
      {"plain", "plain"},
      {"inner blanks ok", "inner blanks ok"},
      {"", "\"\""},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"a,b", "\"a,b\""},
      {"a:b", "\"a:b\""},
      {"a;b", "\"a;b\""},
      {"#x", "\"#x\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\n", "\"two\nlines\""},
  };
  for (const Case &c : cases) EXPECT_STREQ(c.out, restext_quote_line(c.in, 0)) << c.in;
  // The second argument forces quotes around a text that would do without them.
  EXPECT_STREQ("\"plain\"", restext_quote_line("plain", 1));
}

TEST(RestextTest, QuoteWrappedLongTexts) {
  // The boundary: 681 plain characters are returned bare, 682 are quoted although none of them is
  // special.
  EXPECT_EQ(std::string(681, 'a'), restext_quote_wrapped(std::string(681, 'a').c_str(), 0));
  const std::string q682 = restext_quote_wrapped(std::string(682, 'a').c_str(), 0);
  EXPECT_EQ("\"" + std::string(682, 'a') + "\"", q682);

  // Lines break after 2044 written characters, never inside an escape pair.
  std::string text(5000, 'b');
  // The opening quote takes position 0, so this character's escape pair would fall on 2043 and
  // 2044. A line holds positions 0 to 2043, so the pair would be split and the break has to come
  // one character early.
  text[2042] = '"';
  const std::string q = restext_quote_wrapped(text.c_str(), 0);
  const size_t first_break = q.find("\\\n");
  ASSERT_NE(std::string::npos, first_break);
  EXPECT_EQ(2043u, first_break);  // the pair at 2043-2044 moved to the next line
  EXPECT_EQ("\\\"", q.substr(first_break + 2, 2));
  size_t prev = first_break + 2;
  // The text itself has no newline, so each backslash-newline found is a break. b - prev is the
  // length of the line between two breaks, and adding 2 steps over the break.
  for (size_t b = q.find("\\\n", prev); b != std::string::npos; b = q.find("\\\n", prev)) {
    EXPECT_LE(b - prev, 2044u);
    prev = b + 2;
  }
  // Lexing has to undo both the breaks and the escape. The added ";" and newline end the statement
  // for the lexer, and token 0 is the word.
  EXPECT_EQ(text, lex_all(q + ";\n").at(0).text);
}

TEST(RestextTest, QuotingIsPerThread) {
  // Each thread quotes into its own buffer: results never mix.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while threads run. Failures are
    // counted in an atomic and checked once after the joins.
    threads.emplace_back([t, &bad] {
      // The comma at the end forces quoting, so each call has to write a new text. Letters and
      // lengths differ by thread (101, 151, 201 and 251 bytes), so a mix-up would show.
      const std::string value = std::string(100 + 50 * t, static_cast<char>('a' + t)) + ",";
      const std::string want = "\"" + value + "\"";
      for (int i = 0; i < 2000; ++i)
        if (want != restext_quote_line(value.c_str(), 0)) ++bad;
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(0, bad.load());
}

// ---- rendering ---------------------------------------------------------------------------------

TEST(RestextTest, RenderExact) {
  List l;
  attrlist_set(&l, "name", "value");
  EXPECT_EQ(pad("name") + "value;\n", render(l));
  EXPECT_EQ("name: value;\n", render(l, ATTRLIST_NOPADDING));
  EXPECT_EQ(pad("name") + "\"value\";\n", render(l, 0, 1));

  attrlist_t *bare = attrlist_new("bare", nullptr);
  // An attribute without values still gives a complete statement that ends in ";".
  EXPECT_EQ(pad("bare") + ";\n", render(bare));
  attrlist_free_attr(bare);

  // A name wider than the 28 columns is written whole, with no blanks in front.
  const std::string longname(40, 'L');
  attrlist_t *ln = attrlist_new(longname.c_str(), "v");
  EXPECT_EQ(longname + ": v;\n", render(ln));
  attrlist_free_attr(ln);

  // A name this long is refused: the length comes back as 0 even when only measuring.
  attrlist_t *huge = attrlist_new(std::string(8189, 'h').c_str(), "v");
  EXPECT_EQ(0, attrlist_render_attr(nullptr, 0, 80, huge, 0, 1, 0));
  attrlist_free_attr(huge);

  attrlist_t *empty_name = attrlist_new("", "v");
  // Filled beforehand to show that the refused call leaves an empty string instead of old
  // contents.
  char buf[16] = "junk";
  EXPECT_EQ(0, attrlist_render_attr(buf, sizeof buf, 80, empty_name, 0, 0, 0));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, attrlist_render_attr(buf, sizeof buf, 80, nullptr, 0, 0, 0));
  attrlist_free_attr(empty_name);

  // Short values stay on the line while column + w + 2 < 80, then continue
  // indented by 30; ten-column values: 30 + 4 * 12 = 78 columns fit four.
  List m;
  for (int i = 0; i < 6; ++i) attrlist_add_value(&m, "multi", ("value_" + std::to_string(1000 + i)).c_str());
  const std::string ind(30, ' ');
  // The blank after the comma is written before the newline too, so the expected line ends in ",
  // ". The fifth value would need 78 + 10 + 2 = 90 columns and moves to the next line.
  EXPECT_EQ(pad("multi") + "value_1000, value_1001, value_1002, value_1003, \n" + ind + "value_1004, value_1005;\n",
            render(m));

  // The boundary: column 52 + 25 + 2 < 80 stays, + 26 moves on.
  for (const int w2 : {25, 26}) {
    List b;
    // The 20 letters and ", " bring the column to 30 + 20 + 2 = 52. Then 25 more give 79 with the
    // reserve of 2, and 26 give 80, which is no longer below the limit.
    attrlist_add_value(&b, "edge", std::string(20, 'p').c_str());
    attrlist_add_value(&b, "edge", std::string(static_cast<size_t>(w2), 'q').c_str());
    const std::string sep = w2 == 25 ? ", " : ", \n" + ind;
    EXPECT_EQ(pad("edge") + std::string(20, 'p') + sep + std::string(static_cast<size_t>(w2), 'q') + ";\n", render(b));
  }

  // A value 48 columns wide starts after a backslash-newline; 47 does not.
  List w;
  // From column 30, 30 + 47 + 2 = 79 stays below 80 and 48 makes 80. The moved value starts at
  // column 0 without the indent, as blanks after a backslash-newline would become part of the
  // word.
  attrlist_set(&w, "w47", std::string(47, 'x').c_str());
  attrlist_set(&w, "w48", std::string(48, 'x').c_str());
  EXPECT_EQ(pad("w47") + std::string(47, 'x') + ";\n", render(attrlist_find(w, "w47")));
  EXPECT_EQ(pad("w48") + "\\\n" + std::string(48, 'x') + ";\n", render(attrlist_find(w, "w48")));

  // A long value is broken every 78 columns; a later long value starts after
  // a plain newline.
  List lv;
  // 100 columns split into 78 and 22. The 50 wide value would fit behind the rest (22 + 2 + 50 + 2
  // = 76) but starts its own line all the same, as a value of 48 columns or more does.
  attrlist_add_value(&lv, "long", std::string(100, 'y').c_str());
  attrlist_add_value(&lv, "long", std::string(50, 'z').c_str());
  EXPECT_EQ(pad("long") + "\\\n" + std::string(78, 'y') + "\\\n" + std::string(22, 'y') + ", \n" +
                std::string(50, 'z') + ";\n",
            render(lv));

  // Wide characters count two columns: 24 of them are 48 wide.
  std::string cjk;
  // Three bytes make one character here. 24 characters alone would stay below the 48 that force a
  // new line, so this passes only if columns are counted.
  for (int i = 0; i < 24; ++i) cjk += "\xe6\xbc\xa2";
  attrlist_t *wide = attrlist_new("wide", cjk.c_str());
  EXPECT_EQ(pad("wide") + "\\\n" + cjk + ";\n", render(wide));
  attrlist_free_attr(wide);
}

TEST(RestextTest, RenderIntoSmallBuffer) {
  List l(attrlist_build("key", "value", nullptr, nullptr));
  const int n = attrlist_render_attr(nullptr, 0, 80, l, 0, 1, 0);
  // 28 for the padded name, 2 for ": ", 5 for the value and 2 for ";" and the newline.
  EXPECT_EQ(37, n);
  // 34 bytes: the header (30) fits, "value" (5) does not, ";\n" does.
  char buf[34];
  // Parts that do not fit are left out whole: 30 + 5 does not go into the 33 usable bytes, 30 + 2
  // does. The return value is what was written, 32, and not the 37 needed.
  const int got = attrlist_render_attr(buf, sizeof buf, 80, l, 0, 0, 0);
  EXPECT_EQ(static_cast<int>(std::strlen(buf)), got);
  EXPECT_EQ(pad("key") + ";\n", std::string(buf));
}

TEST(RestextTest, WrapValue) {
  struct Case {
    std::string in;
    int width;
    std::string out;
  };
  // A line takes width - 2 columns, so width 6 breaks after four. A newline in the text starts the
  // count again, and a tab runs to column 8: with width 12 only "ab" fits after it.
  const Case cases[] = {
      {"abcdefgh", 6, "abcd\\\nefgh"},     {"abc\\\"efgh", 6, "abc\\\"\\\nefgh"},  // the escape pair stays together
      {"ab\ncdefgh", 6, "ab\ncdef\\\ngh"}, {"\tab", 12, "\tab"},
      {"\tabcd", 12, "\tab\\\ncd"},
  };
  for (const Case &c : cases) {
    // The wrapped text is a new allocation that the caller frees.
    char *r = attrlist_wrap_value(c.in.c_str(), c.width, 0);
    EXPECT_EQ(c.out, std::string(r)) << c.in;
    free(r);
  }
}

TEST(RestextTest, ToText) {
  List empty;
  size_t size = 0;
  EXPECT_EQ(0u, attrlist_to_text(empty, nullptr, &size));

  List l(attrlist_build("a", "1", nullptr, "b", "2", "3", nullptr, nullptr));
  size = 0;
  // A null buffer with size 0 asks for the length, which comes back both as the result and in
  // size, without the NUL.
  const size_t total = attrlist_to_text(l, nullptr, &size);
  const std::string want = pad("a") + "1;\n" + pad("b") + "2, 3;\n";
  EXPECT_EQ(want.size(), total);
  EXPECT_EQ(total, size);

  std::string buf(total + 1, '\0');
  // On the writing call size goes in as the room, terminator included, and comes back 0 on this
  // exact fit.
  size = buf.size();
  EXPECT_EQ(total, attrlist_to_text(l, buf.data(), &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(want, buf.c_str());

  // Bounded: a short buffer holds a cut text.
  char small[40] = "";
  size = sizeof small;
  // Unlike rendering a single attribute, this cuts in the middle: the first statement takes 33
  // bytes, so six blanks of the second one's padding follow before the NUL.
  EXPECT_EQ(39u, attrlist_to_text(l, small, &size));
  EXPECT_EQ(want.substr(0, 39), small);
  // A null buffer together with a size above 0 is neither measuring nor writing, and the call
  // returns 0.
  size = 10;
  EXPECT_EQ(0u, attrlist_to_text(l, nullptr, &size));
}

// ---- lexing ----------------------------------------------------------------------------------------

TEST(RestextTest, LexTokens) {
  // Quotes and the blanks around the comma are gone, and the newline after ";" gives no token of
  // its own.
  const std::vector<Tok> want = {{RESTEXT_WORD, "name"}, {RESTEXT_COLON, ""}, {RESTEXT_WORD, "a b"},
                                 {RESTEXT_COMMA, ""},    {RESTEXT_WORD, "w"}, {RESTEXT_SEMICOLON, ""}};
  const std::string line = "name: \"a b\" , w;\n";
  EXPECT_EQ(want, lex_all(line));
  // Split anywhere, the same tokens come out.
  for (size_t chunk = 1; chunk < line.size(); ++chunk) EXPECT_EQ(want, lex_all(line, chunk)) << chunk;

  struct Case {
    const char *in;
    std::vector<Tok> out;
  };
  // A comment takes its newline with it, while a newline that ends a bare word or stands alone is
  // a token. Blanks after a word are dropped unless quoted, a backslash-newline joins two halves
  // of a word, and the carriage return in "cr\r\n" disappears.
  const Case cases[] = {
      {"# only a comment\n", {}},
      {"\n", {{RESTEXT_NEWLINE, ""}}},
      {"w\"x y \"  ;\n", {{RESTEXT_WORD, "wx y "}, {RESTEXT_SEMICOLON, ""}}},  // blanks inside the last quotes stay
      {"two  words  \t;\n", {{RESTEXT_WORD, "two  words"}, {RESTEXT_SEMICOLON, ""}}},
      {"con\\\ntinued\n", {{RESTEXT_WORD, "continued"}, {RESTEXT_NEWLINE, ""}}},
      {"\"q\\\"uo\\\\te\"\n", {{RESTEXT_WORD, "q\"uo\\te"}, {RESTEXT_NEWLINE, ""}}},
      {"cr\r\n", {{RESTEXT_WORD, "cr"}, {RESTEXT_NEWLINE, ""}}},
      {"\"multi\nline\"\n", {{RESTEXT_WORD, "multi\nline"}, {RESTEXT_NEWLINE, ""}}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.out, lex_all(c.in)) << c.in;
}

TEST(RestextTest, LexLineColumnAndReset) {
  char buf[64];
  // Large enough for the words below, so the text stays in buf and allocated is still 0 at the
  // end.
  restext_token tok{0, sizeof buf, buf, 0};
  restext_lexer st{};
  int line = 1, column = 0;
  const char *text = "ab\ncd";
  const char *cur = text;
  size_t n = std::strlen(text);
  ASSERT_EQ(0, restext_lex(&cur, &n, &line, &column, &tok, &st));
  EXPECT_EQ(RESTEXT_WORD, tok.kind);
  EXPECT_EQ(2, column);  // the newline was given back
  ASSERT_EQ(0, restext_lex(&cur, &n, &line, &column, &tok, &st));
  EXPECT_EQ(RESTEXT_NEWLINE, tok.kind);
  EXPECT_EQ(2, line);
  EXPECT_EQ(0, column);
  // 1 means the input ran out inside a token. "cd" might go on in the next chunk, so it is kept in
  // tok and st.
  EXPECT_EQ(1, restext_lex(&cur, &n, &line, &column, &tok, &st));  // "cd" runs out
  EXPECT_EQ(0u, n);
  EXPECT_EQ(2, column);

  // A caller at another position starts fresh.
  const char *other = "zz;";
  size_t m = 3;
  int l2 = 9, c2 = 0;
  ASSERT_EQ(0, restext_lex(&other, &m, &l2, &c2, &tok, &st));
  EXPECT_STREQ("zz", tok.text);

  // A null cursor resets the lexer: nothing is read and st is no longer busy.
  EXPECT_EQ(0, restext_lex(nullptr, &m, &l2, &c2, &tok, &st));
  EXPECT_EQ(0, st.busy);
  EXPECT_EQ(0, tok.allocated);
}

TEST(RestextTest, LexGrowsCallerBufferOnHeap) {
  // A stack buffer of 4 bytes and no buffer at all both grow on the heap;
  // the stack buffer is never freed (ASan would catch it).
  const std::string word(5000, 'w');
  const std::string text = word + ";";
  char stackbuf[4];
  // Each round works on its own copy of the token. The allocated flag tells who owns the text: 0
  // for the caller's buffer, 1 once it has moved to the heap.
  for (restext_token tok : {restext_token{0, sizeof stackbuf, stackbuf, 0}, restext_token{0, 0, nullptr, 0}}) {
    restext_lexer st{};
    int line = 1, column = 0;
    const char *cur = text.c_str();
    size_t n = text.size();
    ASSERT_EQ(0, restext_lex(&cur, &n, &line, &column, &tok, &st));
    EXPECT_EQ(RESTEXT_WORD, tok.kind);
    EXPECT_EQ(word, tok.text);
    EXPECT_EQ(1, tok.allocated);
    // 5000 letters and the NUL.
    EXPECT_GE(tok.capacity, 5001u);
    // Freed here because the token reports it as allocated; without that flag the text would still
    // be the stack buffer.
    free(tok.text);
  }
}

TEST(RestextTest, RenderLexRoundTrip) {
  std::string cjk;
  for (int i = 0; i < 40; ++i) cjk += "\xe6\xbc\xa2";
  List l;
  attrlist_add_value(&l, "plain", "one");
  attrlist_add_value(&l, "plain", "two words");
  attrlist_add_value(&l, "plain", "");
  attrlist_add_value(&l, "special", "a,b:c;d#e");
  attrlist_add_value(&l, "special", "q\"uote\\back");
  attrlist_add_value(&l, "special", " padded ");
  attrlist_add_value(&l, "lines", "first\nsecond");
  attrlist_add_value(&l, "lines", "\nleading newline");
  attrlist_add_value(&l, "long", std::string(300, 'x').c_str());
  // Each of the 150 quotes is written as an escape pair, so wrapping has to find breaks between
  // pairs over several lines.
  attrlist_add_value(&l, "long", (std::string(150, 'y') + "\\" + std::string(150, '"')).c_str());
  attrlist_add_value(&l, "long", cjk.c_str());
  std::string mbts;  // bytes of the local code set carried in UTF-8
  for (int i = 0; i < 60; ++i) mbts += "\xef\xa3\xa9";
  attrlist_add_value(&l, "long", mbts.c_str());
  // Escapes whose local bytes read back as another UTF-8 character.
  attrlist_add_value(&l, "long", ("\xef\xa3\x8d\xef\xa2\x8c" + std::string(50, 'a')).c_str());
  attrlist_add_value(&l, "long", (std::string(70, 'b') + "\xef\xa3\x8d\xef\xa2\x8c" + std::string(50, 'a')).c_str());
  attrlist_add_value(&l, "novalues", nullptr);
  // Longer than the 28 columns, so its statement has no padding.
  attrlist_add_value(&l, std::string(35, 'N').c_str(), "after a long name");
  // The texts run from "v0" to "v10967", giving different widths at the points where lines wrap.
  for (int i = 0; i < 12; ++i) attrlist_add_value(&l, "many", ("v" + std::to_string(i * 997)).c_str());

  size_t size = 0;
  const size_t total = attrlist_to_text(l, nullptr, &size);
  std::string text(total + 1, '\0');
  size = text.size();
  attrlist_to_text(l, text.data(), &size);
  // Cuts off the NUL, which the lexer would otherwise read as part of the text.
  text.resize(total);

  List back(parse_restext(text));
  EXPECT_EQ(dump(l), dump(back)) << text;
  // Chunked lexing sees the same tokens.
  EXPECT_EQ(lex_all(text), lex_all(text, 7));
}

// ---- printing and masking --------------------------------------------------------------------------

class AttrlistPrintTest : public ::testing::Test {
 protected:
  // The switch outlives a single test, so it goes back on here even when a test stops early at a
  // failed assertion.
  void TearDown() override { attrlist_set_password_masking(1); }
};

TEST_F(AttrlistPrintTest, MaskingInEveryPrinter) {
  List l(attrlist_build("password", "s3cret", "other", nullptr, nullptr));
  // Each value becomes seven asterisks whatever its length, so the output does not tell how long
  // the secret is.
  const std::string masked = pad("password") + "*******, *******;\n";
  const std::string shown = pad("password") + "s3cret, other;\n";

  ChildOutput out = run_in_child([&] {
    attrlist_print(stdout, l);
    attrlist_print(stderr, l);
  });
  EXPECT_EQ(masked, out.out);
  EXPECT_EQ(masked, out.err);

  testsupport::TempDir dir;
  const std::string file = dir / "out.txt";
  FILE *fp = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, fp);
  attrlist_print(fp, l);
  attrlist_set_password_masking(0);
  attrlist_print(fp, l);
  // Closed before reading so that buffered output has reached the file.
  fclose(fp);
  EXPECT_EQ(masked + shown, testsupport::read_file(file));

  size_t size = 0;
  // With the switch off the measured length is that of the plain text, so measuring and writing
  // need the same setting.
  EXPECT_EQ(shown.size(), attrlist_to_text(l, nullptr, &size));
  attrlist_set_password_masking(1);
  EXPECT_EQ(masked, render(l));
  List x(attrlist_build("x", "v", nullptr, nullptr));
  // The flag masks the values of an attribute whose name gives no reason for it.
  EXPECT_EQ(pad("x") + "*******;\n", render(x, ATTRLIST_MASK_VALUES));
}

TEST_F(AttrlistPrintTest, SecretNamesAndEncryptionPhrases) {
  List l(attrlist_build("QDX_ENCRYPTION_PHRASES", "phrase", nullptr, "api_token", "t", nullptr, "db_passwd", "p",
                        nullptr, "QDX_ENCRYPTION_PHRASES_OLD", "old", nullptr, "Client_Secret", "c", nullptr, nullptr));
  // Kept in a list of its own: names are unique without regard to case, so in l it would join the
  // upper-case attribute.
  List lower(attrlist_build("qdx_encryption_phrases", "lower", nullptr, nullptr));
  // Printers mask these names even with the password switch off; the phrase
  // list only under its exact name. The text form masks none of them.
  attrlist_set_password_masking(0);
  testsupport::TempDir dir;
  const std::string file = dir / "out.txt";
  FILE *fp = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, fp);
  attrlist_print(fp, l);
  attrlist_print(fp, lower);
  fclose(fp);
  EXPECT_EQ(pad("api_token") + "*******;\n" + pad("Client_Secret") + "*******;\n" + pad("db_passwd") + "*******;\n" +
                pad("QDX_ENCRYPTION_PHRASES") + "*******;\n" + pad("QDX_ENCRYPTION_PHRASES_OLD") + "old;\n" +
                pad("qdx_encryption_phrases") + "lower;\n",
            testsupport::read_file(file));

  size_t size = 0;
  // The switch is still off here, so the phrase comes out in plain text and no asterisk appears.
  const size_t n = attrlist_to_text(l, nullptr, &size);
  std::string text(n + 1, '\0');
  size = text.size();
  attrlist_to_text(l, text.data(), &size);
  EXPECT_NE(std::string::npos, text.find("phrase;"));
  EXPECT_EQ(std::string::npos, text.find("*"));

  // With "password" in the name the text form masks it too (switch on).
  attrlist_set_password_masking(1);
  List p(attrlist_build("QDX_ENCRYPTION_PHRASES_PASSWORD", "v", nullptr, nullptr));
  // The name has 31 characters, more than the padding width, so the expected text is written out
  // without pad.
  EXPECT_EQ(std::string("QDX_ENCRYPTION_PHRASES_PASSWORD: *******;\n"), render(p));
}

TEST_F(AttrlistPrintTest, NopaddingAndDebugOutput) {
  List l(attrlist_build("nopadding", nullptr, "b", "2", nullptr, "secret", "x", nullptr, nullptr));
  // "nopadding" sorts after "b": put it first by hand.
  attrlist_t *np = attrlist_find(l, "nopadding");
  // link points at the pointer that leads to the current attribute, so the head needs no special
  // case when np is taken out.
  attrlist_t **link = &l.head;
  while (*link != np) link = &(*link)->next;
  *link = np->next;
  np->next = l.head;
  l.head = np;

  testsupport::TempDir dir;
  const std::string file = dir / "out.txt";
  FILE *fp = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, fp);
  attrlist_print(fp, l);
  fclose(fp);
  // "nopadding" in first place acts as a switch: it is not printed itself, and the attributes
  // after it lose their padding.
  EXPECT_EQ("b: 2;\nsecret: *******;\n", testsupport::read_file(file));

  // The debug dump goes to the thread's debug file, masked the same way.
  const std::string dbg = dir / "debug.txt";
  // The call returns the former setting, which is put back once the debug file is closed.
  const int stamp = dprintf_set_stamp(0);
  dfopen_thread_level(dbg.c_str());
  attrlist_debug("HEADER", l);
  attrlist_debug_attr("one: ", attrlist_find(l, "secret"), 0);
  dfclose_thread_level();
  dprintf_set_stamp(stamp);
  const std::string d = testsupport::read_file(dbg);
  EXPECT_NE(std::string::npos, d.find("HEADER\n"));
  EXPECT_NE(std::string::npos, d.find("b: 2;\n"));
  EXPECT_NE(std::string::npos, d.find("secret: *******;\n"));
  EXPECT_NE(std::string::npos, d.find("one: "));
  // The value of "secret" must not show up in either debug call.
  EXPECT_EQ(std::string::npos, d.find("x;"));
  EXPECT_EQ(std::string::npos, d.find("nopadding"));
}

TEST_F(AttrlistPrintTest, LongTextsToStandardOutput) {
  // Past the 160-byte local buffer the text is allocated; past 16383 bytes it
  // is written directly. Either way it comes out whole.
  for (int count : {50, 150, 800}) {
    // Two values fit on a line of about 75 bytes, so 50 and 150 values give roughly 1900 and 5600
    // bytes and take the allocated path; 800 values pass 16383.
    List l;
    for (int i = 0; i < count; ++i)
      attrlist_add_value(&l, "many", std::string(20, static_cast<char>('a' + i % 26)).c_str());
    // Built before the fork and used as the reference, so the printer has to agree byte for byte
    // with the renderer.
    const std::string want = render(l);
    ChildOutput out = run_in_child([&] { attrlist_print(stdout, l); });
    EXPECT_EQ(want, out.out) << count;
  }
}

// ---- sections ---------------------------------------------------------------------------------------

TEST(AttrlistSectionTest, ParseSections) {
  struct Case {
    const char *text;
    const char *list;      // dump of the result
    const char *reported;  // bad section named in the message, NULL: none
  };
  // A section without "=" is reported and skipped, and an empty one is named "?". Text that opens
  // with a quote ends at the closing quote. A repeated name keeps the last value, only the first
  // "=" splits, and blanks at the end are dropped.
  const Case cases[] = {
      {"a=1,b=two words,bare", "a=1;b=two words;", "bare"},
      {",a=1", "a=1;", "?"},
      {"  \"x=1,y=2\" ignored", "x=1;y=2;", nullptr},
      {"k=1,k=2,e=", "e=;k=2;", nullptr},
      {"name=a=b  \t", "name=a=b;", nullptr},
      {"", "", nullptr},
  };
  for (const Case &c : cases) {
    List l;
    // Run in a child to capture the message on standard error. The parsed list is lost with the
    // child, so it is sent back as a dump on standard output.
    ChildOutput out = run_in_child([&] {
      attrlist_parse_sections(c.text, &l);
      std::fputs(dump(l).c_str(), stdout);
    });
    EXPECT_EQ(c.list, out.out) << c.text;
    if (c.reported == nullptr) {
      EXPECT_EQ("", out.err) << c.text;
    } else {
      EXPECT_NE(std::string::npos, out.err.find(std::string("ignoring bad section \"") + c.reported + "\"\n"))
          << out.err;
      EXPECT_NE(std::string::npos, out.err.find("204936")) << out.err;
    }
  }
}
