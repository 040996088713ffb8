// Test subject for the message catalog: starts like a program's main with
// liblocal_init(<word>), then answers each command with one line
// "<command>=<result>" on standard output (newlines in results as "\n";
// "\n" in command texts stands for a newline).
//
//   current, canonical, process, dir, file     locale state and paths
//   tr:<id>:<text>                             msg_translate in the current locale
//   lookup:<locale>:<id>:<text>                msgcat_lookup
//   yes:<text>, no:, quit:, retry:             the answer matchers
//   letters                                    the N, R and Y letters
//   row:<name>                                 catalog of a directory name
//   print:<id>:<format>:<text>                 msg_print on standard output
//   locfile:<locale>:<file>                    msgcat_locale_file
//   codeset                                    the local code set after iconv_to_local
//   select:<module>, disable, enable, reinit   switches
#include <langinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "liblocal.h"

namespace {

std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(const char *s) {
  if (s == nullptr) return "(null)";
  std::string out;
  for (; *s; ++s) {
    if (*s == '\n')
      out += "\\n";
    else
      out += *s;
  }
  return out;
}

// Field n (0-based) of a ":"-separated command; the last field takes the rest.
std::string field(const std::string &cmd, int n, int fields) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    start = cmd.find(':', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  if (n == fields - 1) return cmd.substr(start);
  const size_t end = cmd.find(':', start);
  return cmd.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void answer(const std::string &cmd, const std::string &result) {
  printf("%s=%s\n", cmd.c_str(), result.c_str());
  fflush(stdout);
}

void run(const std::string &cmd) {
  const std::string op = cmd.substr(0, cmd.find(':'));
  if (cmd == "current") return answer(cmd, escape(msg_current_locale()));
  if (cmd == "canonical") return answer(cmd, escape(msgcat_canonical()));
  if (cmd == "process") return answer(cmd, escape(msgcat_process_locale()));
  if (cmd == "dir") return answer(cmd, escape(msgcat_dir()));
  if (cmd == "file") return answer(cmd, escape(msgcat_file_name()));
  if (cmd == "disable") return catalog_disable();
  if (cmd == "enable") return catalog_enable();
  if (cmd == "reinit") return answer(cmd, std::to_string(liblocal_reinit()));
  if (cmd == "letters") {
    std::string s = answer_letter_no();
    s += answer_letter_retry();
    s += answer_letter_yes();
    return answer(cmd, escape(s.c_str()));
  }
  if (cmd == "codeset") {
    iconv_to_local();
    return answer(cmd, std::string(nl_langinfo(CODESET)) + " " + std::to_string(kb_conversion_needed()));
  }
  const std::string a1 = unescape(field(cmd, 1, 2));
  if (op == "select") return catalog_select_module(a1.c_str());
  if (op == "yes") return answer(cmd, std::to_string(answer_is_yes(a1.c_str())));
  if (op == "no") return answer(cmd, std::to_string(answer_is_no(a1.c_str())));
  if (op == "quit") return answer(cmd, std::to_string(answer_is_quit(a1.c_str())));
  if (op == "retry") return answer(cmd, std::to_string(answer_is_retry(a1.c_str())));
  if (op == "row") {
    const nl_catd catd = msgcat_catd_by_name(a1.c_str());
    std::string s = catd == MSGCAT_NO_CATD ? "nocat" : "cat " + std::to_string(msgcat_catd_setcount(catd));
    s += std::string(" ") + escape(msgcat_yolgmt_by_name(a1.c_str()));
    s += std::string(" ") + escape(msgcat_version_by_name(a1.c_str()));
    return answer(cmd, s);
  }
  if (op == "tr") {
    const int id = atoi(field(cmd, 1, 3).c_str());
    const std::string text = unescape(field(cmd, 2, 3));
    return answer(cmd, escape(msg_translate(id, nullptr, text.c_str())));
  }
  if (op == "lookup") {
    const std::string locale = field(cmd, 1, 4);
    const int id = atoi(field(cmd, 2, 4).c_str());
    const std::string text = unescape(field(cmd, 3, 4));
    return answer(cmd, escape(msgcat_lookup(locale.c_str(), id, text.c_str())));
  }
  if (op == "locfile") {
    const std::string locale = field(cmd, 1, 3);
    const std::string file = field(cmd, 2, 3);
    return answer(cmd, escape(msgcat_locale_file(locale.c_str(), file.c_str())));
  }
  if (op == "print") {
    const int id = atoi(field(cmd, 1, 4).c_str());
    const std::string format = unescape(field(cmd, 2, 4));
    const std::string text = unescape(field(cmd, 3, 4));
    fflush(stdout);
    msg_print(id, SEV_INFO, MSG_STDOUT, format.c_str(), ARG_TEXT, text.c_str());
    fflush(stdout);
    return;
  }
  answer(cmd, "unknown command");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: catalog_probe <word> <command>...\n");
    return 2;
  }
  char *args[] = {const_cast<char *>("catalog_probe"), nullptr};
  liblocal_init(argv[1], 1, args);
  for (int i = 2; i < argc; ++i) run(argv[i]);
  return 0;
}
