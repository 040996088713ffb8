// Test subject for the start-up routine: runs liblocal_init like a program's
// main and reports what it found on standard output.
//
//   startup_probe info <word>       names, roots, origin, command path, ids
//   startup_probe noname            the program name before start-up
//   startup_probe exit <word> <how> exit-list order; how: return, kbexit,
//                                   disabled, disabled-kbexit
//   startup_probe privs <word>      ids before and after set_privileged
//   startup_probe signal <word>     raises SIGUSR2, then prints Debug and Trace
//   startup_probe exec <path> <n>   execs path with an argv[0] of n bytes
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "liblocal.h"

namespace {

void say(const char *text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

void run_a() { say("A\n"); }
void run_b() { say("B\n"); }
void run_e() { say("E\n"); }
void run_c() {
  say("C\n");
  kb_atexit(run_e);
}
void run_x() { say("X\n"); }

void print_ids(const char *tag) {
  uid_t r, e, s;
  getresuid(&r, &e, &s);
  printf("%s %d %d %d\n", tag, static_cast<int>(r), static_cast<int>(e), static_cast<int>(s));
}

const char *or_null(const char *text) { return text ? text : "(null)"; }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "noname") {
    char name[256];
    printf("progname=%s\n", kb_get_progname(name, sizeof name));
    return 0;
  }
  if (mode == "exec") {
    if (argc < 4) return 2;
    std::string long_name(static_cast<size_t>(atoi(argv[3])), 'x');
    char *args[] = {long_name.data(), const_cast<char *>("info"), const_cast<char *>("pemo"), nullptr};
    execv(argv[2], args);
    return 3;
  }
  if (argc < 3) return 2;
  liblocal_init(argv[2], argc, argv);

  if (mode == "info") {
    char name[256];
    int32_t ruid, euid;
    kb_get_saved_uids(&ruid, &euid);
    printf("progname=%s\n", kb_get_progname(name, sizeof name));
    printf("product=%s\n", or_null(liblocal_product()));
    printf("root=%s\n", or_null(product_root(nullptr)));
    printf("origin=%s\n", or_null(kb_origin(nullptr)));
    printf("cmdpath=%s\n", or_null(kb_debug_command_path()));
    printf("saved=%d %d\n", static_cast<int>(ruid), static_cast<int>(euid));
    print_ids("ids");
    return 0;
  }
  if (mode == "exit") {
    const std::string how = argc > 3 ? argv[3] : "return";
    kb_atexit(run_a);
    kb_atexit(run_b);
    kb_atexit(run_c);
    kb_atexit(run_x);
    kb_atexit_remove(run_x);
    fflush(stdout);
    if (how == "kbexit") kb_exit(7);
    if (how == "disabled") {
      kb_atexit_disable();
      exit(0);
    }
    if (how == "disabled-kbexit") {
      kb_atexit_disable();
      kb_exit(5);
    }
    return 0;
  }
  if (mode == "privs") {
    print_ids("start");
    set_privileged();
    print_ids("privileged");
    set_nonprivileged();
    print_ids("nonprivileged");
    return 0;
  }
  if (mode == "signal") {
    raise(SIGUSR2);
    printf("Debug=%d Trace=%u\n", Debug.load(), static_cast<unsigned>(Trace.load()));
    return 0;
  }
  return 2;
}
