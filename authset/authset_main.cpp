// zorauthset: start-up, the command line and the order of the two jobs.
#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "authset.h"
#include "axclient.h"
#include "kbdirs.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "msgrec.h"
#include "msgrender.h"
#include "qe_product.h"

namespace {

constexpr int kUsageFlags = MSG_STDOUT | MSG_NOID;

void print_usage() {
  char prog[4096];
  kb_get_progname(prog, sizeof prog);
  msg_print(121810, SEV_WARNING, kUsageFlags, "Usage: %s  [-ct] -h hostname -p port\n", ARG_PROGRAM, prog);
  msg_print(121811, SEV_WARNING, kUsageFlags,
            "-c: Update configuration to use the specified authentication host and port number\n");
  msg_print(121812, SEV_WARNING, kUsageFlags, "-t: Validate the specified authentication host and port number\n");
  msg_print(121813, SEV_WARNING, kUsageFlags, "-h: Authentication server hostname\n");
  msg_print(121814, SEV_WARNING, kUsageFlags, "-p: Authentication server port number\n");
}

struct Options {
  bool update = false;
  bool check = false;
  std::string host;  // as given; checked once all options are read
  int port = 0;
};

// The getopt loop; false when "?" or an unknown letter asks for the usage.
bool parse_options(int argc, char **argv, Options *opts) {
  opterr = 0;  // every word of the tool goes through msg_print
  int c;
  while ((c = getopt(argc, argv, "cD:?th:p:")) != -1) {
    switch (c) {
      case 'c':
        opts->update = true;
        break;
      case 't':
        opts->check = true;
        break;
      case 'h':
        opts->host = optarg;
        break;
      case 'p':
        opts->port = atoi(optarg);
        break;
      case 'D':
        Debug.store(atoi(optarg), std::memory_order_relaxed);
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

int zorauthset_main(int argc, char **argv) {
  qe_keep_release_string();
  kb_catch_child_stdout();
  liblocal_init("zor", argc, argv);
  install_root_init(argv[0]);
  kb_set_progname(argv[0]);

  Options opts;
  if (!parse_options(argc, argv, &opts)) {
    print_usage();
    return 0;
  }
  // The host goes unescaped into request URLs and into davo.conf: the
  // library's check of a context's host decides what is taken.
  if (opts.host.empty() || opts.port == 0 || !axHostIsValid(opts.host.c_str())) {
    print_usage();
    return -1;
  }
  if (opts.port < 0) {
    msg_print(121815, SEV_ERROR, MSG_STDERR, "%d is not a valid port number.\n", ARG_INT, msgarg_int(opts.port));
    return -1;
  }
  if (opts.check) {
    if (check_authsvc(opts.host.c_str(), opts.port) != 0) return -1;
    msg_print(121816, SEV_ERROR, MSG_STDERR, "Authentication server on %s is online.\n", ARG_TEXT, opts.host.c_str());
  }
  int result = 0;
  if (opts.update) {
    result = update_authsvc_conf(opts.host.c_str(), opts.port);
    if (result == 0) msg_print(121817, SEV_ERROR, MSG_STDERR, "Configuration updated successfully.\n");
  }
  return result;
}
