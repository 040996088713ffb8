// The text of a chain of 1,000 console errors (qe_error_text), beside
// formatting the same lines with snprintf from a plain vector; once for
// errors that carry their message themselves and once for errors whose
// message a trace record has taken over.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgrec.h"
#include "qe_error.h"
#include "ratio.h"

namespace {

constexpr int kErrors = 1000;

struct Line {
  std::string file;
  int line;
  std::string text;
};

struct Chain {
  qe_obj_t *err = nullptr;
  std::vector<Line> lines;
  explicit Chain(bool traced) {
    for (int i = 0; i < kErrors; ++i) {
      const std::string n = std::to_string(i);
      qe_error_add(&err, QE_SEV_RECOVERABLE, 33, 9, "19001:disk %s is full", ARG_TEXT, n.c_str());
      qe_obj_set_string(err, "filename", "module.c");
      qe_obj_set_int(err, "line", i + 1);
      if (traced) qe_error_add_trace(&err, "caller.c", 40, "write_block", nullptr);
      lines.push_back({"module.c", i + 1, "disk " + n + " is full"});
    }
  }
};

Chain &plain_chain() {
  static Chain c(false);
  return c;
}
Chain &traced_chain() {
  static Chain c(true);
  return c;
}

benchratio::Batch error_text(Chain &(*chain)()) {
  return benchratio::each([chain] {
    char *text = qe_error_text(chain().err);
    if (!text) abort();
    free(text);
  });
}

// The same text from the vector: one snprintf a line into a growing buffer,
// oldest error first.
benchratio::Batch snprintf_lines(Chain &(*chain)()) {
  return benchratio::each([chain] {
    const std::vector<Line> &lines = chain().lines;
    std::string out;
    char line[256];
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      const int n = std::snprintf(line, sizeof line, "%s%s line %d : %s", out.empty() ? "" : "\n", it->file.c_str(),
                                  it->line, it->text.c_str());
      out.append(line, static_cast<size_t>(n));
    }
    char *text = strdup(out.c_str());
    free(text);
  });
}

const int registered = [] {
  benchratio::pair(
      {"qe_error_text 1000 errors / snprintf lines", "<= 2.0", error_text(plain_chain), snprintf_lines(plain_chain)});
  benchratio::pair({"qe_error_text 1000 traced errors / snprintf lines", "<= 2.0", error_text(traced_chain),
                    snprintf_lines(traced_chain)});
  return 0;
}();

}  // namespace
