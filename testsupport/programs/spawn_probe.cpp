// Child program for the spawner's tests: reports how it was started.
//
//   spawn_probe report <file>   writes argv, the environment (in order), ids,
//                               groups, working directory, session, process
//                               group, signal mask and open descriptors
//   spawn_probe exit <n>        exits with status n
//   spawn_probe signal <n>      kills itself with signal n
//   spawn_probe write <text>    writes "out:text" to descriptor 1 and
//                               "err:text" to 2, then copies descriptor 0 to 1
//   spawn_probe spawn <flags> <user> <file>
//                               runs liblocal_init("pemo") and spawns itself
//                               ("report <file>") as <user> ("-": none) with
//                               the flags (hex); prints the spawn's result
//                               and the child's wait status
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblocal.h"

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "exit") return atoi(argv[2]);
  if (mode == "signal") {
    signal(atoi(argv[2]), SIG_DFL);
    raise(atoi(argv[2]));
    return 3;
  }
  if (mode == "write") {
    std::string out = std::string("out:") + argv[2] + "\n";
    std::string err = std::string("err:") + argv[2] + "\n";
    if (write(1, out.data(), out.size()) < 0 || write(2, err.data(), err.size()) < 0) return 4;
    char buf[256];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      if (write(1, buf, static_cast<size_t>(n)) < 0) return 4;
    return 0;
  }
  if (mode == "spawn" && argc >= 5) {
    liblocal_init("pemo", argc, argv);
    const uint32_t flags = static_cast<uint32_t>(strtoul(argv[2], nullptr, 16));
    spawn_user_context_t *user = nullptr;
    if (strcmp(argv[3], "-") != 0) {
      user = spawn_user_context_create_initgroups(argv[3], 0);
      if (!user) return 7;
    }
    char self[] = "spawn_probe", report[] = "report";
    char *args[] = {self, report, argv[4], nullptr};
    pid_t pid = kb_spawn_as_user(flags, args, nullptr, 0, nullptr, nullptr, user, nullptr, 0);
    int status = -1;
    if (pid > 0 && !(flags & SPAWN_WAIT)) waitchild(pid, &status, 0);
    printf("spawned %d status %d\n", pid > 0 ? 1 : 0, status);
    spawn_user_context_free(user);
    return 0;
  }
  if (mode != "report") return 2;

  // Descriptors first, before this program opens any of its own.
  std::string fds;
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl(fd, F_GETFD) != -1) fds += " " + std::to_string(fd);

  FILE *out = fopen(argv[2], "w");
  if (!out) return 5;
  for (int i = 0; i < argc; i++) fprintf(out, "arg %s\n", argv[i]);
  for (char **e = environ; *e; e++) fprintf(out, "env %s\n", *e);
  fprintf(out, "uid %d %d\n", static_cast<int>(getuid()), static_cast<int>(geteuid()));
  fprintf(out, "gid %d %d\n", static_cast<int>(getgid()), static_cast<int>(getegid()));
  gid_t groups[256];
  int n = getgroups(256, groups);
  fprintf(out, "groups");
  for (int i = 0; i < n; i++) fprintf(out, " %d", static_cast<int>(groups[i]));
  fprintf(out, "\n");
  char cwd[4096];
  fprintf(out, "cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  fprintf(out, "pid %d\n", static_cast<int>(getpid()));
  fprintf(out, "sid %d\n", static_cast<int>(getsid(0)));
  fprintf(out, "pgid %d\n", static_cast<int>(getpgrp()));
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  int blocked = 0;
  for (int s = 1; s < NSIG; s++)
    if (sigismember(&mask, s) == 1) blocked++;
  fprintf(out, "blocked %d\n", blocked);
  struct sigaction sa;
  sigaction(SIGTERM, nullptr, &sa);
  fprintf(out, "sigterm %s\n", sa.sa_handler == SIG_DFL ? "default" : "other");
  sigaction(SIGHUP, nullptr, &sa);
  fprintf(out, "sighup %s\n", sa.sa_handler == SIG_IGN ? "ignored" : "other");
  fprintf(out, "fds%s\n", fds.c_str());
  return fclose(out) == 0 ? 0 : 6;
}
