// Once-only set-up of the layer: OpenSSL's strings and configuration file,
// the FIPS provider when the marker file asks for it, the lock table and the
// entropy check; also the connection data index and the set-up flag.
//
// The layer never feeds OpenSSL's generator from predictable input (time,
// process ids, host name): when OpenSSL reports too little entropy the set-up
// fails, so that no key or password is made from guessable bytes.
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "internal.h"
#include "kbdirs.h"
#include "kbenv.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "vesl_init.h"

namespace {

std::atomic<int> g_initialised{0};
KBOnce g_once = KB_ONCE_INIT;
KBMutex **g_locks = nullptr;
int g_lock_count = 0;
OSSL_PROVIDER *g_fips = nullptr;
std::atomic<int> g_fips_skip{0};
std::atomic<int> g_rng_verbose{0};

std::once_flag g_index_once;
int g_index = -1;

constexpr const char *kConfigDir = "/opt/qdx";

// Prints the failure of one set-up step with the step's message.
void print_step_failure(int msgid, const char *format, msgrec *rec) {
  msg_print(msgid, rec->code, MSG_STDERR, format, ARG_ERRTEXT, rec->text);
}

// FIPS mode when <base>/debug/fipsenable exists.
msgrec *fips_mode() {
  const char *base = vesl_internal::secure_process() ? nullptr : kb_getenv("QDX_DIR_PATH");
  if (base == nullptr) base = product_root("qdx");
  char *dir = path_join(base, "debug");
  char marker[KB_PATH_MAX];
  kb_snprintf(marker, sizeof marker, "%s%c%s", dir, '/', "fipsenable");
  free(dir);
  if (kb_access(marker, F_OK) != 0) return nullptr;
  if (!vesl_internal::secure_process() && purify_is_running()) {
    msg_print(170619, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR,
              "Running as a purified binary; Bypassing fips mode set...\n");
    return nullptr;
  }
  if (EVP_default_properties_is_fips_enabled(nullptr)) {
    DPRINTF(5, "FIPS mode is already initialized, skipping fips mode reinit\n");
    return nullptr;
  }
  if (g_fips == nullptr) {
    g_fips = OSSL_PROVIDER_load(nullptr, "fips");
    if (g_fips == nullptr) {
      msg_print(209440, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR, "Failed to load FIPS provider\n");
      // The error object is taken before the queue is printed (and emptied).
      msgrec *rec = vesl_openssl_error();
      ERR_print_errors_fp(stderr);
      return rec;
    }
  }
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    msgrec *rec = vesl_openssl_error();
    OSSL_PROVIDER_unload(g_fips);
    g_fips = nullptr;
    return rec;
  }
  return nullptr;
}

msgrec *load_config() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  char path[KB_PATH_MAX];
  kb_snprintf(path, sizeof path, "%s%cssl%c%s", kConfigDir, '/', '/', "openssl.cnf");
  if (kb_access(path, F_OK) == 0 &&
      CONF_modules_load_file(path, nullptr, CONF_MFLAGS_IGNORE_MISSING_FILE | CONF_MFLAGS_DEFAULT_SECTION) <= 0) {
    msg_print(209439, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR, "Error loading OpenSSL config file\n");
    msgrec *rec = vesl_openssl_error();
    ERR_print_errors_fp(stderr);
    return rec;
  }
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  if (g_fips_skip.load(std::memory_order_relaxed) != 0) return nullptr;
  return fips_mode();
}

void free_locks(int count) {
  for (int i = 0; i < count; ++i) kb_mutex_free(g_locks[i]);
  free(g_locks);
  g_locks = nullptr;
  g_lock_count = 0;
}

// One KBMutex per OpenSSL lock. OpenSSL 3 locks for itself and gets no
// callbacks, so nothing else uses the table.
msgrec *make_lock_table() {
  const int count = CRYPTO_num_locks();
  if (count <= 0) return nullptr;
  g_locks = static_cast<KBMutex **>(calloc(static_cast<size_t>(count), sizeof *g_locks));
  if (g_locks == nullptr) return vesl_internal::sys_error(errno);
  for (int i = 0; i < count; ++i) {
    g_locks[i] = kb_mutex_create();
    if (g_locks[i] == nullptr) {
      const int err = errno;
      free_locks(i);
      return msg_report(89628, sys_code(SEV_CRITICAL, err), "Failed to create mutex for OpenSSL lock table");
    }
  }
  g_lock_count = count;
  return nullptr;
}

// OpenSSL seeds itself from the operating system; too little entropy is a
// failure, never made up for with guessable input.
msgrec *vesl_rng_seed() {
  if (vesl_rand_status() == 1) return nullptr;
  return msg_report(0, msg_code(AREA_OPENSSL, SEV_CRITICAL, 0), "%s", ARG_ERRTEXT,
                    "PRNG used by OpenSSL was not seeded with enough data");
}

void init_body() {
  if (!vesl_internal::secure_process() && kb_getenv("VESL_NOOP") != nullptr) {
    g_initialised = 1;
    return;
  }
  if (msgrec *rec = load_config()) {
    print_step_failure(89613, "Unable to initialize SSL library: %s\n", rec);
    return;
  }
  if (msgrec *rec = make_lock_table()) {
    print_step_failure(89614, "Unable to initialize SSL locking framework: %s\n", rec);
    return;
  }
  if (msgrec *rec = vesl_rng_seed()) {
    print_step_failure(89615, "Unable to initialize RNG framework: %s\n", rec);
    return;
  }
  vesl_internal::app_data_index();
  g_initialised = 1;
}

}  // namespace

namespace vesl_internal {

int initialised() { return g_initialised.load(); }

msgrec *need_init() { return initialised() == 1 ? nullptr : sys_error(ENOSYS); }

int app_data_index() {
  std::call_once(g_index_once, [] {
    g_index = SSL_get_ex_new_index(0, const_cast<char *>("app certstore index"), nullptr, nullptr, nullptr);
  });
  return g_index;
}

bool secure_process() { return getauxval(AT_SECURE) != 0; }

}  // namespace vesl_internal

vesl_result vesl_init(void) {
  kb_once(&g_once, init_body);
  if (g_initialised.load() == 1) return nullptr;
  return msg_report(89616, sys_code(SEV_CRITICAL, EINVAL),
                    "An error was encountered while initializing the VeslCore library\n");
}

void vesl_reset(void) {
  g_initialised = 0;
  kb_once_reset(&g_once);
}

vesl_result vesl_cleanup(void) {
  if (g_locks != nullptr) free_locks(g_lock_count);
  return nullptr;
}

void vesl_disable_fips(void) { g_fips_skip = 1; }

void vesl_set_rng_verbose(int on) { g_rng_verbose = on; }

namespace {
int result_errtext(msgrec *rec, char *buf, size_t size) {
  if (rec == nullptr) return 0;
  kb_strlcpy(buf, rec->text, size);
  msgrec_release(rec);
  return 1;
}
}  // namespace

int vesl_init_errtext(char *buf, size_t size) { return result_errtext(vesl_init(), buf, size); }

int vesl_cleanup_errtext(char *buf, size_t size) { return result_errtext(vesl_cleanup(), buf, size); }

int vesl_rand_status(void) {
  const int status = RAND_status();
  if (status == 0) DPRINTF(1, "PRNG used by OpenSSL was not seeded with enough data\n");
  return status;
}

vesl_result vesl_rand_seed(const void *data, int length) {
  VESL_REQUIRE(data);
  RAND_seed(data, length);
  return nullptr;
}
