// Translation of message formats.
//
// No message catalog is installed yet: every lookup gives the English
// default. The locale rules that decide whether a lookup is made at all are
// already in force, and a translated format is only ever used when its
// arguments match the English format's, so that catalog text can never make
// the formatter read an argument as the wrong type.
#include <strings.h>

#include <cstring>

#include "msgrender.h"

namespace {

// Locales whose messages are the built-in English formats.
bool locale_is_english(const char *locale) {
  static const char *const english[] = {"C", "en_US", "en_US.UTF-8", "en_US.utf8"};
  for (const char *e : english)
    if (strcasecmp(locale, e) == 0) return true;
  return std::strstr(locale, "English") != nullptr;
}

// The catalog's text for msgid in locale, or `text` when it has none.
const char *catalog_lookup(const char *, int, const char *text) { return text; }

}  // namespace

const char *msg_translate(int msgid, const char *locale, const char *text) {
  if (text == nullptr || msgid <= 0) return text;
  // A NULL locale means the process's current catalog locale; there is none
  // until a catalog has been opened.
  if (locale == nullptr || locale_is_english(locale)) return text;
  const char *translated = catalog_lookup(locale, msgid, text);
  if (translated == nullptr || translated == text) return text;
  return format_same_args(text, translated) ? translated : text;
}
