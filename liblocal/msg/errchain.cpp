// The per-thread error chain: while a thread collects, each error string it
// adds wraps the previous chain, newest first: "new->(old)".

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errarea.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "kbtsd.h"
#include "msgrec.h"

namespace {

// Largest chain buffer; a string that would need more is dropped.
constexpr size_t kChainMax = 18432;

// Set while this thread is inside the chain code. Debug lines written from
// here (and from the logging calls made here) come back to err_chain_add
// through the debug printer; they are ignored instead of recursing.
thread_local bool t_in_chain = false;

struct chain_guard {
  bool was = t_in_chain;
  chain_guard() { t_in_chain = true; }
  ~chain_guard() { t_in_chain = was; }
  chain_guard(const chain_guard &) = delete;
  chain_guard &operator=(const chain_guard &) = delete;
};

}  // namespace

msgrec *err_chain_add(const char *text) {
  if (text == nullptr || t_in_chain) return nullptr;
  liblocal_tsd *tsd = liblocal_tsd_get();
  if (tsd->err_chain_collecting == 0) return nullptr;
  chain_guard guard;

  if (tsd->err_chain == nullptr) {
    tsd->err_chain = xstrdup(text);
    return nullptr;
  }
  const size_t need = strlen(tsd->err_chain) + strlen(text) + 9;
  if (need > kChainMax) {
    DPRINTF(9, "Dropping error string %s\n", text);
    return nullptr;
  }
  char *chain = static_cast<char *>(malloc(need));
  if (chain == nullptr) {
    const int err = errno;
    msg_print(84684, sys_code(SEV_CRITICAL, err), MSG_STDERR,
              "Unable to allocate memory for storing error string: %s.\n", ARG_ERRTEXT, kb_strerror(err));
    return nullptr;
  }
  snprintf(chain, need, "%s->(%s)", text, tsd->err_chain);
  free(tsd->err_chain);
  tsd->err_chain = chain;
  return nullptr;
}

msgrec *err_chain_collect(int take) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  tsd->err_chain_collecting = 1;
  if (tsd->err_chain == nullptr) return nullptr;
  msgrec *rec;
  {
    // The chain must not change while the record copies it.
    chain_guard guard;
    rec = msg_report(0, ERR_CHAIN_CODE, "%s", ARG_TEXT, tsd->err_chain);
  }
  if (take == 1) {
    free(tsd->err_chain);
    tsd->err_chain = nullptr;
  }
  return rec;
}
