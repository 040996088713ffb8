// The value-list parser and file reader on outside text. Parsed items are
// non-empty, carry no surrounding blanks and no comma, and parse back from
// their joined form; what the reader took is written and read back alike.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kbcodeset.h"
#include "kbvallist.h"
#include "msgrec.h"

namespace {

std::vector<std::string> texts(const vallist_t *list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) out.emplace_back(list->text);
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One file per process, reused by every input.
const std::string &scratch_path() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz_vallist.XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    std::atexit([] { unlink(scratch_path().c_str()); });
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string raw(reinterpret_cast<const char *>(data), size);
  const std::string text = raw.c_str();

  vallist_t *list = vallist_parse(text.c_str());
  for (const std::string &v : texts(list))
    if (v.empty() || blank(v.front()) || blank(v.back()) || v.find(',') != std::string::npos) std::abort();
  if (list != nullptr) {
    char *joined = vallist_join(list, 0);
    vallist_t *again = vallist_parse(joined);
    if (texts(again) != texts(list)) std::abort();
    vallist_free(again);
    std::free(joined);
  }
  vallist_free(list);

  FILE *fp = std::fopen(scratch_path().c_str(), "w");
  if (fp == nullptr) return 0;
  std::fwrite(raw.data(), 1, raw.size(), fp);
  std::fclose(fp);
  vallist_t *read = nullptr;
  // Error records live in the thread's ring: nothing to free.
  if (vallist_read_file(&read, scratch_path().c_str()) != nullptr) return 0;
  // Values without line ends of their own come back unchanged, unless they
  // carry MBTS escapes (written as the local bytes they stand for).
  bool plain = true;
  for (const std::string &v : texts(read))
    plain = plain && v.find_first_of("\r\n") == std::string::npos && kb_is_utf8(v.c_str()) && !kb_has_mbts(v.c_str());
  if (plain && read != nullptr) {
    if (vallist_write_file(read, scratch_path().c_str()) == nullptr) {
      vallist_t *back = nullptr;
      if (vallist_read_file(&back, scratch_path().c_str()) != nullptr || texts(back) != texts(read)) std::abort();
      vallist_free(back);
    }
  }
  vallist_free(read);
  return 0;
}
