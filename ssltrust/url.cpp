// The URL split of qdxssltrust.
#include <cstdlib>
#include <cstring>

#include "kbstring.h"
#include "trust.h"

namespace {

constexpr size_t kSchemeLength = 8;  // "https://"
constexpr size_t kPortTextSize = 32;

// Removes the brackets of "[address]": the first character is the '[' and
// the first ']' is the last character.
void strip_brackets(char *host) {
  const size_t length = strlen(host);
  const char *close = strchr(host, ']');
  if (length < 2 || host[0] != '[' || close != host + length - 1) return;
  memmove(host, host + 1, length - 2);
  host[length - 2] = '\0';
}

}  // namespace

void trust_split_url(const char *url, char *host, size_t host_size, int *port) {
  *port = 443;
  if (host_size == 0) return;
  host[0] = '\0';
  if (strlen(url) < kSchemeLength) return;
  kb_strlcpy(host, url + kSchemeLength, host_size);
  if (char *colon = strrchr(host, ':')) {
    char port_text[kPortTextSize] = {};
    kb_strlcpy(port_text, colon + 1, sizeof port_text);
    *colon = '\0';
    if (char *slash = strchr(port_text, '/')) *slash = '\0';
    *port = atoi(port_text);
  }
  if (strchr(host, '[') != nullptr && strchr(host, ']') != nullptr) strip_brackets(host);
}
