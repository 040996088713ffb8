// Host identity: the local host's canonical name, worked out once per
// process, and the interface list loaded with it.

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kbhostcache.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbsocket.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"

namespace {

// Resolves the machine's name through the system resolver on first use and then serves it from
// static storage. The accessors first go through host_identity_ensure, so callers need no setup
// call of their own. Cleanup drops the interface list and re-arms the once guard, so a later
// accessor would load everything again.
KBOnce host_once = KB_ONCE_INIT;
char host_name[256];
kb_netif *host_netifs = nullptr;

}  // namespace

void host_identity_init(void) {
  char prog[256];
  kb_get_progname(prog, sizeof prog);

  if (gethostname(host_name, sizeof host_name) != 0) {
    kb_strlcpy(host_name, "localhost", sizeof host_name);
  } else {
    // gethostname need not terminate a name it had to truncate.
    host_name[sizeof host_name - 1] = '\0';
    kb_strlower(host_name);
    addrinfo hints = kb_canonical_hints();
    addrinfo *answer = nullptr;
    if (kb_getaddrinfo(host_name, nullptr, &hints, &answer) != 0) {
      kb_fprintf(stderr,
                 "%s: Failed to resolve hostname %s to an internet address. Please verify a "
                 "mapping for %s exists in the %s file or DNS.\n",
                 prog, host_name, host_name, "/etc/hosts");
      // An unresolvable name ends the whole process, so the first accessor call may not return.
      exit(1);
    }
    // Without a canonical name in the answer, the lower-cased gethostname result stays.
    if (answer->ai_canonname && answer->ai_canonname[0]) {
      kb_strlcpy(host_name, answer->ai_canonname, sizeof host_name);
      kb_strlower(host_name);
    }
    kb_freeaddrinfo(answer);
  }

  kb_netif *list = nullptr;
  // A failure here is tolerated: the list stays null, and host_identity_netifs then returns null.
  if (kb_getnetifs(&list) == 0) host_netifs = list;
  kb_atexit(host_identity_cleanup);
}

// Pointers handed out by host_identity_netifs dangle after this.
void host_identity_cleanup(void) {
  kb_freenetifs(host_netifs);
  host_netifs = nullptr;
  kb_once_reset(&host_once);
}

void host_identity_ensure(void) { kb_once(&host_once, host_identity_init); }

const kb_netif *host_identity_netifs(void) {
  host_identity_ensure();
  return host_netifs;
}

char *kb_getlocalhost(char *buf, size_t size) {
  host_identity_ensure();
  // A short buffer gets a cut name with no error, unlike the domain functions below, which fail
  // with ERANGE.
  if (buf && size > 0) kb_strlcpy(buf, host_name, size);
  return buf;
}

int kb_gethostname(char *buf, size_t size) {
  host_identity_ensure();
  if (!buf || size == 0) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  // Asks the system again, so the result is neither lower-cased nor canonical.
  if (gethostname(buf, size) != 0) {
    kb_set_error(errno, KB_ERR_ERRNO);
    return -1;
  }
  buf[size - 1] = '\0';
  return 0;
}

int kb_getlocaldomain(char *buf, size_t size) {
  host_identity_ensure();
  if (!buf || size == 0) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  // "a.example.org" gives "example.org"; a name without a dot gives an empty domain and still
  // succeeds.
  const char *dot = strchr(host_name, '.');
  const char *domain = dot ? dot + 1 : "";
  // The terminator needs room too: an 11-character domain requires size 12.
  if (strlen(domain) >= size) {
    kb_set_error(ERANGE, KB_ERR_ERRNO);
    return -1;
  }
  kb_strlcpy(buf, domain, size);
  return 0;
}

int kb_getdomainname(char *buf, size_t size) {
  host_identity_ensure();
  char domain[256];
  // This is the system's configured domain name, independent of the one cut from host_name.
  if (getdomainname(domain, sizeof domain) != 0) {
    kb_set_error(errno, KB_ERR_ERRNO);
    return -1;
  }
  domain[sizeof domain - 1] = '\0';
  if (!buf || strlen(domain) >= size) {
    kb_set_error(buf ? ERANGE : EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  kb_strlcpy(buf, domain, size);
  kb_strlower(buf);
  return 0;
}
