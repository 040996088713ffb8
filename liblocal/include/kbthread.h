// Threads, thread keys and synchronisation.
//
// KBThread is the runtime's thread object: a 64-bit id of (pid << 32 |
// sequence), a state machine that lets a running thread be freed (it then
// frees itself when its routine returns), join, try-join and cancel.
// KBThreadKey is a thread-specific data key, kb_counter a locked 32-bit
// integer, KBRWLock a read-write lock; all four are runtime objects held in
// the handle registry. kb_recmutex_t is a recursive mutex that records its
// owner and depth, with condition variables that wait on it (these return 1
// for success and 0 for failure). The varp registry runs clean-ups that take
// an argument when the process exits.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "kbstatus.h"

struct KBThread;
struct KBThreadKey;
struct KBRWLock;
struct kb_counter;
struct kb_recmutex_t;
struct kb_cond_t;
struct KBMutex;

// KBThread states.
enum : uint32_t {
  KB_THREAD_NEW = 0,
  KB_THREAD_START_REQUESTED = 1,
  KB_THREAD_RUNNING = 2,
  KB_THREAD_FREE_REQUESTED = 3,
  KB_THREAD_CANCEL_REQUESTED = 4,
  KB_THREAD_FINISHED = 5,
  KB_THREAD_JOINED = 6,
};

// Threads get at least this much stack.
constexpr size_t KB_THREAD_MIN_STACK = 2097152;

typedef int64_t (*kb_thread_start_fn)(void *arg);

// ---- Threads ---------------------------------------------------------------

// A new thread object in state KB_THREAD_NEW, or NULL (error recorded).
KBThread *kb_thread_create(kb_thread_start_fn start, void *arg);
// 0; 2 for NULL; 18 when called by that thread; 12 unless new or joined;
// the status of a pthread_create failure (state back to new).
kb_status kb_thread_start(KBThread *thread);
// 0; 2; 78 unless started, running, cancel requested or finished; 18 when
// called by that thread. *exit_value (may be NULL) gets the routine's result,
// 1 when the thread was cancelled, 2 when pthread_join failed.
kb_status kb_thread_join(KBThread *thread, int64_t *exit_value);
// As kb_thread_join without waiting: 12 while start requested or running (or
// asked to cancel and not yet ended), 78 unless cancel requested or finished.
kb_status kb_thread_tryjoin(KBThread *thread, int64_t *exit_value);
// 0; 78 unless running; the status of a pthread_cancel failure.
kb_status kb_thread_cancel(KBThread *thread);
// 0; 2; 18 when called by that thread. A running thread frees its own object
// when its routine returns; the caller must not use it afterwards.
kb_status kb_thread_free(KBThread *thread);
// The calling thread's object (adopted on first use), or NULL.
KBThread *kb_thread_self();
// The thread's id; 0 with EINVAL recorded for NULL.
uint64_t kb_thread_id(const KBThread *thread);
// 1 when both name the same system thread, else 0.
int kb_thread_equal(const KBThread *a, const KBThread *b);
kb_status kb_thread_cancel_disable();
kb_status kb_thread_cancel_enable();
void kb_thread_testcancel();
kb_status kb_thread_yield();
kb_status kb_thread_kill(KBThread *thread, int sig);
// 0 and the stack size; 31 for NULL arguments (no error recorded).
kb_status kb_thread_get_stacksize(const KBThread *thread, size_t *size);
// 0; 31 for NULL, a size of KB_THREAD_MIN_STACK or less, or a refusal.
kb_status kb_thread_set_stacksize(KBThread *thread, size_t size);
// The thread's state (KB_THREAD_*); KB_THREAD_NEW for NULL.
uint32_t kb_thread_state(KBThread *thread);

// Registry destroy callback of KBThread: kb_thread_free.
long kb_thread_destroy_cb(void *object);

// One nanosleep of ms milliseconds; 0, or the status of errno (30 when a
// signal interrupted it; the rest is not slept).
kb_status kb_sleep_ms(uint32_t ms);
// Test seam: the counter that numbers created threads.
kb_counter *kb_thread_id_counter();

// ---- Signals (calling thread) ---------------------------------------------

typedef void (*kb_signal_handler)(int sig, siginfo_t *info, void *context);

kb_status kb_signal_block(int sig);
kb_status kb_signal_unblock(int sig);
int kb_signal_is_blocked(int sig);
int kb_signal_is_pending(int sig);
// Installs handler with SA_SIGINFO and an empty mask; 2 for a NULL handler.
kb_status kb_signal_set_handler(int sig, kb_signal_handler handler);

// ---- Thread keys ------------------------------------------------------------

// destructor (may be NULL) is called with a thread's non-NULL value when that
// thread ends.
KBThreadKey *kb_key_create(void (*destructor)(void *));
void *kb_key_get(KBThreadKey *key);
kb_status kb_key_set(KBThreadKey *key, const void *value);
kb_status kb_key_free(KBThreadKey *key);
long kb_key_destroy_cb(void *object);

// ---- Locked counter ----------------------------------------------------------

kb_counter *kb_counter_create(int32_t value);
int32_t kb_counter_increment(kb_counter *counter);           // new value
int32_t kb_counter_decrement(kb_counter *counter);           // new value
int32_t kb_counter_set(kb_counter *counter, int32_t value);  // old value
int32_t kb_counter_add(kb_counter *counter, int32_t delta);  // old value
// Stores value and returns 1 only when the counter equals expected; else 0.
int kb_counter_compare_set(kb_counter *counter, int32_t value, int32_t expected);
// 0 (destroyed, or references remain); 2 for NULL; 49 for a stale handle.
kb_status kb_counter_free(kb_counter *counter);
long kb_counter_destroy_cb(void *object);

// ---- Recursive mutex and condition variables (1 success, 0 failure) ---------

// Relative timeout of kb_cond_timedwait; microseconds below 1000000.
struct kb_timeout {
  uint64_t seconds;
  uint64_t microseconds;
};

// Initialises the process-wide guard of owner and depth (liblocal_init calls
// it; the other calls make sure of it too).
void kb_recmutex_guard_init();
int kb_recmutex_create(kb_recmutex_t **out);
int kb_recmutex_destroy(kb_recmutex_t *mutex);
int kb_recmutex_lock(kb_recmutex_t *mutex);
int kb_recmutex_trylock(kb_recmutex_t *mutex);
// 0 when the caller does not hold the mutex.
int kb_recmutex_unlock(kb_recmutex_t *mutex);
// How many times the calling thread holds the mutex (0 when it does not).
int kb_recmutex_depth(kb_recmutex_t *mutex);

int kb_cond_create(kb_cond_t **out);
int kb_cond_destroy(kb_cond_t *cond);
int kb_cond_signal(kb_cond_t *cond);
int kb_cond_wait(kb_cond_t *cond, kb_recmutex_t *mutex);
// 1 when woken; 0 on timeout or failure. The caller holds mutex (at any
// depth); it is released completely for the wait and restored afterwards.
int kb_cond_timedwait(kb_cond_t *cond, kb_recmutex_t *mutex, const kb_timeout *timeout);

// ---- Read-write lock -----------------------------------------------------------

KBRWLock *kb_rwlock_create();
kb_status kb_rwlock_rdlock(KBRWLock *lock);
kb_status kb_rwlock_tryrdlock(KBRWLock *lock);
kb_status kb_rwlock_wrlock(KBRWLock *lock);
kb_status kb_rwlock_trywrlock(KBRWLock *lock);
kb_status kb_rwlock_unlock(KBRWLock *lock);
kb_status kb_rwlock_destroy(KBRWLock *lock);
long kb_rwlock_destroy_cb(void *object);

// ---- Process flag ----------------------------------------------------------------

int kb_process_flag_set();
int kb_process_flag_get();

// ---- varp: exit clean-ups with an argument -------------------------------------

// Lock order: the registry's lock is the innermost lock of the runtime.
// varp_register may be called with any module lock held (a host-table
// lookup that detects the cluster holds the table lock while the first
// kb_setenv creates the log context, which registers here), so the registry
// never calls out while holding its lock: varp_cleanup takes the list under
// the lock and runs the clean-ups, which take their modules' locks, after
// releasing it.
void varp_register(void *data, void (*cleanup)(void *));
// 1 once the exit clean-up has run, else 0.
int varp_exiting();
// The exit clean-up (registered with kb_atexit): runs every registered
// function, newest first, and empties the registry; a clean-up registered
// while they run is run too.
void varp_cleanup();

// ---- Cached-time lock ------------------------------------------------------------

// Makes the mutex that guards the cached current time (once; SIGTERM when it
// cannot be made).
void time_cache_init();
void time_cache_cleanup();
// The cached-time mutex, made on first use.
KBMutex *time_cache_mutex();
