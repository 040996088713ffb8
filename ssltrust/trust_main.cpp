// qdxssltrust's options, flow and messages.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errarea.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "trust.h"
#include "vesl_chain.h"
#include "vesl_init.h"

namespace {

// Turns the command line into one of two runs and its exit status: print the certificates of an
// existing file, or fetch a server's chain, show it, ask, and store it. Paths and mode travel in
// Options, while the verbose and silent switches are set by the parser and read later through the
// two globals here. Error records from the helpers are printed where they are received and become
// exit status 1.
std::atomic<int> g_verbose{0};
std::atomic<int> g_silent{0};

// Both texts start empty, and qdxssltrust_main takes an empty text to mean that the option was not
// given.
struct Options {
  char cert_file[TRUST_TEXT_MAX] = {};
  char url[TRUST_TEXT_MAX] = {};
  bool print = false;
};

// 0 when the options are usable, else the usage text was printed.
bool parse_options(int argc, char **argv, Options &opt) {
  int c;
  while ((c = getopt(argc, argv, "u:c:h:D:bvq")) != -1) {
    switch (c) {
      case 'u':
        // The copy is bounded by the buffer, and a repeated option replaces the earlier value.
        kb_strlcpy(opt.url, optarg, sizeof opt.url);
        break;
      case 'c':
        kb_strlcpy(opt.cert_file, optarg, sizeof opt.cert_file);
        break;
      case 'b':
        opt.print = true;
        break;
      case 'v':
        g_verbose = 1;
        break;
      case 'q':
        g_silent = 1;
        break;
      case 'D':
        // atoi gives 0 for text that does not start with a number.
        Debug = atoi(optarg);
        break;
      default:
        trust_usage();
        return false;  // -h in any form, and unknown options
    }
  }
  return true;
}

// Without arg the format is passed with no argument list, so a format containing %s must come with
// a non-null arg.
void error_msg(int msgid, const char *format, const char *arg = nullptr) {
  if (arg != nullptr)
    msg_print(msgid, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR, format, ARG_TEXT, arg);
  else
    msg_print(msgid, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR, format);
}

// Same rule for arg as error_msg, but the text goes to standard output at information severity.
void info_msg(int msgid, const char *format, const char *arg = nullptr) {
  if (arg != nullptr)
    msg_print(msgid, SEV_INFO, MSG_STDOUT, format, ARG_TEXT, arg);
  else
    msg_print(msgid, SEV_INFO, MSG_STDOUT, format);
}

int print_file(const char *path) {
  char *text = trust_read_file(path);
  if (text == nullptr) {
    // trust_read_file may already have printed the reason on standard output; this adds the
    // failure on standard error.
    error_msg(163836, "Could not load certificate data from the cacert file %s.\n", path);
    return 1;
  }
  msgrec *rec = trust_print_chain(text);
  // The text is released before the result is examined, so neither exit below has to free it.
  free(text);
  if (rec != nullptr) {
    msgrec_print(rec);
    return 1;
  }
  return 0;
}

// Silent mode accepts without prompting or reading standard input. Otherwise one line is read, and
// end of input counts as a refusal.
bool user_accepts() {
  if (g_silent != 0) return true;
  info_msg(127037, "\nDo you trust this certificate(s) entity based on above information? [yes]/[no]:\n");
  // Buffered output could otherwise hold the question back while the program waits for the answer.
  fflush(stdout);
  char answer[32] = {};
  if (kb_fgets(answer, sizeof answer, stdin) == nullptr) return false;
  // The newline is part of the match: "Yes", "yes " and a "yes" cut off by end of input all
  // refuse.
  return strcmp(answer, "yes\n") == 0;
}

// Fetch, list, ask and store.
int fetch_and_store(const Options &opt) {
  if (g_verbose != 0) {
    info_msg(127030, "Connecting to https url [%s]\n", opt.url);
    info_msg(127031, "File path to store CAcert/servercert [%s]\n", opt.cert_file);
    if (g_silent != 0) info_msg(133687, "Silent mode is on, received certificates will be automatically accepted!\n");
  }
  // As large as the URL buffer, so the host part of any stored URL fits uncut.
  char host[TRUST_TEXT_MAX];
  int port = 443;
  trust_split_url(opt.url, host, sizeof host, &port);
  info_msg(127034, "Fetching server's CA certificate chain / server certificate (if CA is not available)...\n");
  char *pem = nullptr;
  if (msgrec *rec = vesl_pull_cacerts(host, static_cast<uint16_t>(port), &pem)) {
    msgrec_print(rec);
    return 1;
  }
  info_msg(141605, "\nInformation of the cert chain received from SSL server:\n\n");
  // The chain is listed before the question, since the user decides from this output; a chain that
  // cannot be parsed is never offered or stored.
  if (msgrec *rec = trust_print_chain(pem)) {
    msgrec_print(rec);
    free(pem);
    return 1;
  }
  // Refusing is a normal outcome with status 0; past this point only a failed write gives 1.
  int status = 0;
  if (user_accepts()) {
    if (msgrec *rec = trust_write_file(opt.cert_file, pem)) {
      msgrec_print(rec);
      status = 1;
    } else {
      info_msg(127038, "Https certificate is saved into certfile [%s].\n", opt.cert_file);
    }
  } else {
    info_msg(127039, "Trust relationship is cancelled.\n");
  }
  // The chain text belongs to this function after a successful fetch and is released whether it
  // was stored or refused.
  free(pem);
  return status;
}

}  // namespace

void trust_usage(void) {
  char name[256];
  kb_get_progname(name, sizeof name);
  kb_fprintf(stderr,
             "\nSynopsis: Pull https server's CA(certificate authority) certificate or server's certificate (if CA - "
             "Certificate authority is absent)\n");
  kb_fprintf(stderr, "\nUsage: %s [options]\n", name);
  kb_fprintf(stderr, "\nOptions:\n");
  kb_fprintf(stderr, "\t-b to print detail of the cert passed by -c path\n");
  kb_fprintf(stderr, "\t-c <CA cert file>\t file path to store CA cert/server cert file (to be created)\n");
  kb_fprintf(stderr, "\t-u <target http(s) url in https://url:port[/index.html] format>\n");
  kb_fprintf(stderr, "\t-v turn on verbose mode\n");
  kb_fprintf(stderr, "\t-D debug mode\n");
  kb_fprintf(stderr,
             "\t-q silent mode, certificates are always trusted(use this for development and test purposes only).\n");
  kb_fprintf(stderr, "\t-h \tfor help\n");
  kb_fprintf(stderr, "\nExample: The following command will pull url through https:\n");
  kb_fprintf(stderr, "\n\t%s -c ./cacert.txt -u https://www.example.com:443\n", name);
}

int qdxssltrust_main(int argc, char **argv) {
  liblocal_init("qdxssltrust", argc, argv);
  vesl_init();
  // Set before the options are parsed, because trust_usage reads the name back; argc may be 0,
  // leaving no argv[0] to use.
  if (argc > 0) kb_set_progname(argv[0]);
  static Options opt;  // 24 KB of buffers: kept off the stack
  if (!parse_options(argc, argv, opt)) return 1;
  // Checked ahead of the mode because both need the path: -b reads the file, a fetch writes it.
  if (opt.cert_file[0] == '\0') {
    error_msg(127029, "Must provide a certificate file path (to be created).\n");
    return 1;
  }
  // Printing needs no URL, so it branches off before the URL checks and ignores any -u.
  if (opt.print) return print_file(opt.cert_file);
  if (opt.url[0] == '\0') {
    error_msg(127027, "Must specify a https url to pull CA certificate/server's certificate.\n");
    return 1;
  }
  if (strncasecmp(opt.url, "https://", 8) != 0) {
    error_msg(127028, "Must specify a https url with https:// prefix.\n");
    return 1;
  }
  return fetch_and_store(opt);
}
