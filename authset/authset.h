// zorauthset: points the Quelt console server at an authentication service.
//
// `-t` checks that the service answers at a host and port (it asks for the
// service's supported API versions over HTTPS, trusting the system's default
// store); `-c` writes the host and port into the console server's davo.conf
// and, when the host changed, leaves the marker add_admin_grp that makes the
// console server bootstrap its roles at its next start. Every step reports
// through msg_print and returns 0 or -1.
#pragma once

#include <string>

// The whole program: start-up, the command line, the check and the update;
// main's result: 0, or -1 (status 255) on any failure; the usage gives 0.
int zorauthset_main(int argc, char **argv);

// The library's trace threshold for a debug level: off up to 0, fatal, error
// and warning lines up to 6, info lines from 7.
unsigned authset_trace_threshold(int debug);

// Service text (an error message from the service, libcurl's text) with
// every control character (C1 controls in UTF-8 too) and every byte that
// is no printable UTF-8 character shown as a C escape ("\x1b", "\xc2\x9b",
// "\r", "\n"), so that it cannot move the cursor, ring or forge lines on a
// terminal. The line breaks that the library puts before each
// "Server Message : " stay.
std::string authset_printable(const char *text);

// Asks the service at host:port for its supported versions; 0 when it
// answered, else -1 after message 134344, 129355 or 129356.
int check_authsvc(const char *host, int port);

// Sets authsvc_hostname and authsvc_port in davo.conf (the last object of the
// file; the others are written back unchanged) and leaves the marker when the
// host changed; 0, or -1 after its message.
int update_authsvc_conf(const char *host, int port);
