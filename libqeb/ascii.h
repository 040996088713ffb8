// ASCII case folding for attribute names: independent of the locale, so that
// a name is found the same way whatever LC_CTYPE says.
#pragma once

inline int qe_ascii_casecmp(const char *a, const char *b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (;; a++, b++) {
    const int ca = fold(static_cast<unsigned char>(*a)), cb = fold(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}
