// Error objects of an area, copies of log records, the thread's saved error
// record, error pairs and the connection hint.

#include "errarea.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kbprint.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "structext.h"

msgrec *msg_area_error(int area, int code) {
  const int severity = (code / 1000) % 10;
  const int number = code % 1000;
  const liblocal_area_lookup *res = error_area_lookup(area, number, nullptr);
  // A catalogued text is translated when the record is rendered.
  const int desc = res->catid != 0 ? ARG_CATTEXT : ARG_ERRTEXT;
  return msg_report(0, error_code_compose(area, severity, number), "%s", desc, res->text);
}

msgrec *msg_area_error_text(int area, int code, const char *text) {
  const int severity = (code / 1000) % 10;
  const int number = code % 1000;
  return msg_report(0, error_code_compose(area, severity, number), "%s", ARG_ERRTEXT, text);
}

void msgrec_print(msgrec *rec) { msg_write(MSG_STDERR, rec); }

void msgrec_release(msgrec *rec) {
  if (rec != nullptr) msgrec_clear(rec);
}

void msgrec_copy(const msgrec *src, msgrec *dst) {
  if (dst == nullptr) return;
  memset(dst, 0, sizeof *dst);
  if (src == nullptr) return;
  dst->code = src->code;
  dst->text = xstrdup(src->text);
  dst->time = src->time;
  dst->thread = src->thread;
  dst->pid = src->pid;
  dst->subid = src->subid;
  kb_strlcpy(dst->host, src->host, sizeof dst->host);
  dst->program = xstrdup(src->program);
  structext_copy(&src->message, &dst->message);
}

msgrec *msgrec_clone(const msgrec *rec) {
  // Copy first: the ring slot handed out next may be rec itself, and
  // msgrec_alloc clears a slot that is still in use.
  msgrec copy;
  msgrec_copy(rec, &copy);
  msgrec *out = msgrec_alloc();
  *out = copy;
  return out;
}

msgrec *msgrec_take(msgrec *rec) {
  if (rec == nullptr) return nullptr;
  msgrec *out = msgrec_clone(rec);
  if (out != rec) msgrec_clear(rec);
  return out;
}

msgrec *err_save(const msgrec *rec) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  if (tsd->saved_error == nullptr) tsd->saved_error = static_cast<msgrec *>(xcalloc(1, sizeof(msgrec)));
  msgrec *saved = tsd->saved_error;
  if (rec == saved) return saved;
  if (saved->text != nullptr) {
    DPRINTF(1, "err_save: overwriting old tmperr <%s>\n", saved->text);
  }
  // Release whatever the record still owns before it is overwritten.
  msgrec_release(saved);
  msgrec_copy(rec, saved);
  return saved;
}

void error_pair_copy(const error_pair *src, error_pair *dst) {
  if (dst == nullptr) return;
  dst->code = 0;
  dst->text = nullptr;
  if (src == nullptr) return;
  dst->code = src->code;
  dst->text = xstrdup(src->text);
}

msgrec *error_pair_to_msgrec(error_pair *pair) {
  if (pair == nullptr) return nullptr;
  msgrec *rec = msg_area_error_text(pair->code / 10000, pair->code, pair->text);
  free(pair->text);
  pair->text = nullptr;
  return rec;
}

void msg_connect_hint(int err, const char *host) {
  switch (err) {
    case ETIMEDOUT:
    case EHOSTUNREACH:
      msg_print(173678, msg_code(AREA_RPC, SEV_CRITICAL, err), MSG_STDERR,
                "Check whether the firewall is blocking the client ports on the host '%s'.\n", ARG_HOST, host);
      break;
    case ECONNREFUSED:
      msg_print(173677, msg_code(AREA_RPC, SEV_CRITICAL, 111), MSG_STDERR,
                "Check whether the client services are running on the host '%s'.\n", ARG_HOST, host);
      break;
    default:
      break;
  }
}
