// Environment access.
//
// kb_getenv runs while a thread's first per-thread block is being built, so
// this module keeps its own cache (no runtime objects, no last-error records,
// no logging on the read path). Only values holding bytes above 0x7F are
// converted and cached. Readers walk the cache without a lock: nodes are
// linked in with release stores and, once unlinked, kept (never freed), so a
// reader standing on a dropped node still finds a valid chain behind it.
// Writers (append, drop, clean-up) serialise on a mutex. The environment
// itself is read and changed under a lock of its own (kb_getenv_raw,
// kb_putenv_raw).
#include "kbenv.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <climits>
#include <new>
#include <string_view>

#include "kbcodeset.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"

namespace {

// A cached conversion. Dropped nodes move, whole, to the retired chain.
struct CacheNode {
  std::atomic<CacheNode *> next;
  CacheNode *retired_next;
  char *name;
  char *value;  // handed out
};

// One interned environment entry of kb_setenv; the text lives inline.
struct InternNode {
  InternNode *next;
  char text[1];
};

pthread_mutex_t g_cache_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<CacheNode *> g_cache{nullptr};  // oldest first
CacheNode *g_retired = nullptr;             // newest first, under g_cache_lock
KBOnce g_cache_once = KB_ONCE_INIT;

pthread_mutex_t g_intern_lock = PTHREAD_MUTEX_INITIALIZER;
InternNode *g_interned = nullptr;  // newest first

// Texts this module gave to putenv (converted or copied entries). The
// environment may drop one when the variable changes while another thread
// still reads it, so they are never freed; the chain keeps them reachable.
InternNode *g_kept = nullptr;  // newest first, under g_intern_lock

// Serialises getenv and putenv. A plain mutex (not a reader-writer lock) so
// that the child of a fork may release it: the look-up it guards is short.
pthread_mutex_t g_environ_lock = PTHREAD_MUTEX_INITIALIZER;

// A child forked while another thread held one of the locks must not find it
// held: take them all around fork.
void fork_prepare() {
  pthread_mutex_lock(&g_intern_lock);
  pthread_mutex_lock(&g_cache_lock);
  pthread_mutex_lock(&g_environ_lock);
}
void fork_release() {
  pthread_mutex_unlock(&g_environ_lock);
  pthread_mutex_unlock(&g_cache_lock);
  pthread_mutex_unlock(&g_intern_lock);
}
[[maybe_unused]] const int g_atfork_registered = pthread_atfork(fork_prepare, fork_release, fork_release);

class LockGuard {
 public:
  explicit LockGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~LockGuard() { pthread_mutex_unlock(m_); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  pthread_mutex_t *m_;
};

bool is_ascii(const char *text) {
  const size_t length = strlen(text);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, text + i, sizeof word);
    if (word & 0x8080808080808080u) return false;
  }
  for (; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// Length of the name of an entry "NAME=value" (the whole text without "=").
size_t entry_name_length(const char *text) {
  const char *eq = strchr(text, '=');
  return eq ? static_cast<size_t>(eq - text) : strlen(text);
}

bool name_matches(const char *stored, const char *name, size_t length) {
  return strncmp(stored, name, length) == 0 && stored[length] == '\0';
}

// Unlinks `node` (behind *link) and keeps it on the retired chain. Called
// with the cache lock held.
void retire_node(std::atomic<CacheNode *> *link, CacheNode *node) {
  link->store(node->next.load(std::memory_order_relaxed), std::memory_order_release);
  node->retired_next = g_retired;
  g_retired = node;
}

// Drops every cached conversion of the variable `name` (length bytes).
void cache_drop(const char *name, size_t length) {
  if (g_cache.load(std::memory_order_acquire) == nullptr) return;
  LockGuard lock(&g_cache_lock);
  std::atomic<CacheNode *> *link = &g_cache;
  while (CacheNode *node = link->load(std::memory_order_relaxed)) {
    if (name_matches(node->name, name, length))
      retire_node(link, node);
    else
      link = &node->next;
  }
}

void report_no_memory() {
  errno = ENOMEM;
  msg_print(84735, sys_code(SEV_CRITICAL, ENOMEM), MSG_STDERR,
            "Unable to allocate memory for setting environment variable value: %s.\n", ARG_ERRTEXT,
            kb_strerror(ENOMEM));
  errno = ENOMEM;
}

// A copy of `text` (length bytes) on the kept chain; NULL (reported) when
// memory runs out.
InternNode *keep_text(const char *text, size_t length) {
  auto *node = static_cast<InternNode *>(malloc(sizeof(InternNode) + length));
  if (!node) {
    report_no_memory();
    return nullptr;
  }
  memcpy(node->text, text, length);
  node->text[length] = '\0';
  LockGuard lock(&g_intern_lock);
  node->next = g_kept;
  g_kept = node;
  return node;
}

// Brings the log context's snapshot in step with an entry just given to
// putenv: replaces the entry of its name, or puts a copy in front; a text
// without "=" removes the name's entries.
void snapshot_update(const char *text) {
  const size_t n = entry_name_length(text);
  const bool removal = text[n] != '=';
  log_context *context = log_context_get();
  KBMutexGuard lock(context->lock);
  char **env = context->environment;
  bool placed = removal;
  if (env) {
    size_t out = 0;
    for (size_t i = 0; env[i]; ++i) {
      char *entry = env[i];
      const bool same = strncmp(entry, text, n) == 0 && entry[n] == '=';
      if (!same) {
        env[out++] = entry;
      } else if (!placed) {
        char *copy = strdup(text);
        if (!copy) {  // keep the old entry rather than lose the variable
          env[out++] = entry;
          placed = true;
          continue;
        }
        free(entry);
        env[out++] = copy;
        placed = true;
      } else {
        free(entry);  // a later duplicate of the name
      }
    }
    env[out] = nullptr;
  }
  if (placed) return;
  char *copy = strdup(text);
  if (!copy) return;
  char **grown = env_array_prepend(env, copy);
  if (!grown) {
    free(copy);
    return;
  }
  free(env);
  context->environment = grown;
}

// Puts `env_text` (the caller's text, or its local form in a buffer this
// module owns) into the environment and brings snapshot and cache in step.
// The snapshot takes the form the environment holds: children started from
// it must see the same bytes as children that inherit the environment.
int put_entry(const char *text, char *env_text) {
  const int rc = kb_putenv_raw(env_text);
  if (rc != 0) return rc;
  snapshot_update(env_text);
  cache_drop(text, entry_name_length(text));
  return 0;
}

// atol without its undefined overflow: saturates at LONG_MIN / LONG_MAX.
long parse_long(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned long magnitude = 0;
  const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<long>(magnitude);
  return magnitude == static_cast<unsigned long>(LONG_MAX) + 1 ? LONG_MIN : -static_cast<long>(magnitude);
}

uint64_t spec_number(std::string_view text) { return static_cast<uint64_t>(parse_long(text)); }

constexpr size_t kSpecPartMax = 127;

[[noreturn]] void spec_malformed(const char *spec) {
  msg_print(0, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR,
            "Unable to get the value of environment variable '%s': the string is improperly "
            "formatted.\n",
            ARG_TEXT, spec);
  abort();
}

// Takes one part of the setting text up to `separator` (consumed) or the
// end; false when the part is longer than 127 characters.
bool env_spec_field(std::string_view &rest, char separator, std::string_view &part, bool &found) {
  const size_t at = rest.find(separator);
  found = at != std::string_view::npos;
  part = rest.substr(0, found ? at : rest.size());
  rest.remove_prefix(found ? at + 1 : rest.size());
  return part.size() <= kSpecPartMax;
}

struct EnvSpec {
  char name[kSpecPartMax + 1];
  std::string_view dflt, min, max;  // min and max empty when absent
};

void env_spec_parse(const char *spec, EnvSpec &out) {
  std::string_view rest(spec);
  std::string_view name;
  bool found;
  if (!env_spec_field(rest, '=', name, found) || !env_spec_field(rest, ',', out.dflt, found) ||
      !env_spec_field(rest, ':', out.min, found) || rest.size() > kSpecPartMax)
    spec_malformed(spec);
  out.max = rest;
  if (name.empty() || out.dflt.empty()) spec_malformed(spec);
  memcpy(out.name, name.data(), name.size());
  out.name[name.size()] = '\0';
}

}  // namespace

void getenv_cache_cleanup(void) {
  {
    LockGuard lock(&g_cache_lock);
    while (CacheNode *node = g_cache.load(std::memory_order_relaxed)) retire_node(&g_cache, node);
  }
  kb_once_reset(&g_cache_once);
}

static void getenv_cache_register(void) { kb_atexit(getenv_cache_cleanup); }

void getenv_cache_init(void) {
  // The cache itself is static; what is made once is the exit clean-up.
  kb_once(&g_cache_once, getenv_cache_register);
}

const char *kb_getenv_raw(const char *name) {
  LockGuard lock(&g_environ_lock);
  return getenv(name);
}

int kb_putenv_raw(char *text) {
  LockGuard lock(&g_environ_lock);
  return putenv(text);
}

const char *kb_getenv(const char *name) {
  if (!name) return nullptr;
  for (CacheNode *node = g_cache.load(std::memory_order_acquire); node;
       node = node->next.load(std::memory_order_acquire))
    if (strcmp(node->name, name) == 0) return node->value;
  const char *value = kb_getenv_raw(name);
  if (!value || is_ascii(value)) return value;

  const size_t length = strlen(value);
  char *converted = static_cast<char *>(malloc(length * 6 + 1));
  if (!converted) return nullptr;
  if (kb_local_to_utf8(converted, value, length * 6 + 1, nullptr) != 0) {
    free(converted);
    return nullptr;
  }
  char *name_copy = strdup(name);
  auto *node = static_cast<CacheNode *>(malloc(sizeof(CacheNode)));
  if (!name_copy || !node) {
    free(name_copy);
    free(node);
    free(converted);
    return nullptr;
  }
  new (&node->next) std::atomic<CacheNode *>(nullptr);
  node->retired_next = nullptr;
  node->name = name_copy;
  node->value = converted;
  getenv_cache_init();
  LockGuard lock(&g_cache_lock);
  if (kb_getenv_raw(name) != value) {
    // kb_putenv changed the variable meanwhile (and found nothing to drop):
    // hand out this conversion but do not cache it.
    node->retired_next = g_retired;
    g_retired = node;
    return converted;
  }
  std::atomic<CacheNode *> *link = &g_cache;
  while (CacheNode *next = link->load(std::memory_order_relaxed)) link = &next->next;
  link->store(node, std::memory_order_release);
  return converted;
}

int kb_putenv(const char *text) {
  if (!text) return 0;
  if (entry_name_length(text) == 0) {
    // putenv would keep a nameless entry that no lookup can reach.
    errno = EINVAL;
    return -1;
  }
  getenv_cache_init();
  if (is_ascii(text)) return put_entry(text, const_cast<char *>(text));

  char *local = static_cast<char *>(calloc(1, LIBLOCAL_TEXTBUF_SIZE));
  if (!local) {
    report_no_memory();
    return -1;
  }
  size_t written = 0;
  const kb_status st = kb_utf8_to_local(local, text, LIBLOCAL_TEXTBUF_SIZE, &written);
  if (st != 0 || written + 1 >= LIBLOCAL_TEXTBUF_SIZE) {
    // Not convertible, or cut: never put a different value than asked for.
    free(local);
    errno = EILSEQ;
    return -1;
  }
  InternNode *node = keep_text(local, written);
  free(local);
  if (!node) return -1;
  return put_entry(text, node->text);
}

int kb_putenv_copy(const char *text) {
  if (!text || !is_ascii(text)) return kb_putenv(text);
  if (entry_name_length(text) == 0) return kb_putenv(text);
  InternNode *node = keep_text(text, strlen(text));
  if (!node) return -1;
  return kb_putenv(node->text);
}

int kb_setenv(const char *name, const char *value, int append) {
  if (!name || !value) return 0;
  const char *old = append ? kb_getenv(name) : nullptr;
  const int need =
      old ? snprintf(nullptr, 0, "%s=%s:%s", name, value, old) : snprintf(nullptr, 0, "%s=%s", name, value);
  if (need < 0) return 0;
  char *text = static_cast<char *>(malloc(static_cast<size_t>(need) + 1));
  if (!text) return 0;
  if (old)
    snprintf(text, static_cast<size_t>(need) + 1, "%s=%s:%s", name, value, old);
  else
    snprintf(text, static_cast<size_t>(need) + 1, "%s=%s", name, value);

  const char *interned = nullptr;
  {
    LockGuard lock(&g_intern_lock);
    for (InternNode *node = g_interned; node; node = node->next)
      if (strcmp(node->text, text) == 0) {
        interned = node->text;
        break;
      }
    if (!interned) {
      auto *node = static_cast<InternNode *>(malloc(sizeof(InternNode) + static_cast<size_t>(need)));
      if (node) {
        memcpy(node->text, text, static_cast<size_t>(need) + 1);
        node->next = g_interned;
        g_interned = node;
        interned = node->text;
      }
    }
  }
  free(text);
  if (!interned) return 0;
  return kb_putenv(interned) == 0 ? 1 : 0;
}

char **env_array_prepend(char **array, const char *text) {
  size_t count = 0;
  if (array)
    while (array[count]) ++count;
  auto **grown = static_cast<char **>(malloc((count + 2) * sizeof(char *)));
  if (!grown) {
    errno = ENOMEM;
    return nullptr;
  }
  grown[0] = const_cast<char *>(text);
  for (size_t i = 0; i < count; ++i) grown[i + 1] = array[i];
  grown[count + 1] = nullptr;
  return grown;
}

uint64_t getenv_ulong(const char *spec, uint64_t value) {
  if (!spec) spec_malformed("(null)");
  EnvSpec parsed;
  env_spec_parse(spec, parsed);

  const char *env = kb_getenv(parsed.name);
  const std::string_view text = env ? std::string_view(env) : parsed.dflt;
  uint64_t result;
  const std::string_view number = text.empty() ? text : text.substr(1);
  switch (text.empty() ? '\0' : text[0]) {
    case '%': {
      // x * v / 100 in 128 bits, so that large values do not wrap.
      const unsigned __int128 scaled = static_cast<unsigned __int128>(value) * spec_number(number) / 100;
      result = scaled > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(scaled);
      break;
    }
    case '<': {
      const uint64_t v = spec_number(number);
      result = value < v ? value : v;
      break;
    }
    case '>': {
      const uint64_t v = spec_number(number);
      result = value > v ? value : v;
      break;
    }
    case '=':
      result = spec_number(number);
      break;
    case 'D':
      result = value;
      break;
    default:
      result = spec_number(text);
      break;
  }

  const bool has_min = !parsed.min.empty() && parsed.min != "*";
  const uint64_t min = has_min ? spec_number(parsed.min) : 0;
  const uint64_t max = !parsed.max.empty() && parsed.max != "*" ? spec_number(parsed.max) : 4294967295u;
  if (has_min && result < min)
    result = min;
  else if (result > max)
    result = max;

  DPRINTF(2, "getenv_ulong(%s, %lu) returning %lu\n", spec, static_cast<unsigned long>(value),
          static_cast<unsigned long>(result));
  return result;
}
