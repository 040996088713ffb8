// The runtime's exit list: clean-up functions run at process exit, most
// recently registered first.

#include "kbstartup.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include "kbobject.h"
#include "kbstatus.h"

namespace {

struct exit_entry {
  void (*fn)(void);
  exit_entry *next;
};

pthread_mutex_t g_exit_lock = PTHREAD_MUTEX_INITIALIZER;
exit_entry *g_exit_list = nullptr;
bool g_handler_registered = false;

exit_entry *pop_first() {
  pthread_mutex_lock(&g_exit_lock);
  exit_entry *e = g_exit_list;
  if (e) g_exit_list = e->next;
  pthread_mutex_unlock(&g_exit_lock);
  return e;
}

// A clean-up that registers another one gets it run in the same pass.
void kb_exit_handler() {
  while (exit_entry *e = pop_first()) {
    void (*fn)(void) = e->fn;
    free(e);
    fn();
  }
  kb_handle_registry_free();
}

}  // namespace

int kb_atexit(void (*fn)(void)) {
  if (!fn) return kb_set_error(EINVAL, KB_ERR_ERRNO);
  auto *e = static_cast<exit_entry *>(malloc(sizeof(exit_entry)));
  if (!e) return kb_set_error(ENOMEM, KB_ERR_ERRNO);
  pthread_mutex_lock(&g_exit_lock);
  e->fn = fn;
  e->next = g_exit_list;
  g_exit_list = e;
  if (!g_handler_registered) g_handler_registered = atexit(kb_exit_handler) == 0;
  pthread_mutex_unlock(&g_exit_lock);
  return 0;
}
