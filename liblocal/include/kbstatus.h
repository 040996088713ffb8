// Portable status codes, the per-thread last error and small hex helpers.
//
// A kb_status is a small integer that does not depend on the host's errno
// numbering: 0 is success, anything else a failure. Each thread keeps its
// last error (number and kind) in its kb_thread_slot; the slot also holds the
// thread's current KBThread object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iconv.h>
#include <sys/types.h>

typedef int32_t kb_status;

// Status values (constants rather than an enum, so that they mix with
// kb_status variables without conversion warnings). Names follow the errno
// each one stands for.
inline constexpr kb_status KB_OK = 0;
inline constexpr kb_status KB_EUNKNOWN = 1;  // any errno not listed, or an unknown kind
inline constexpr kb_status KB_EOTHER = 2;    // last errors of kinds 3 and 4 (no text here)
inline constexpr kb_status KB_E2BIG = 3;
inline constexpr kb_status KB_EACCES = 4;
inline constexpr kb_status KB_EADDRINUSE = 5;
inline constexpr kb_status KB_EADDRNOTAVAIL = 6;
inline constexpr kb_status KB_EAFNOSUPPORT = 7;
inline constexpr kb_status KB_EAGAIN = 8;
inline constexpr kb_status KB_EPENDING = 9;  // produced by no errno; gives back EINPROGRESS
inline constexpr kb_status KB_EBADF = 10;
inline constexpr kb_status KB_EBADMSG = 11;
inline constexpr kb_status KB_EBUSY = 12;
inline constexpr kb_status KB_EUNUSED13 = 13;
inline constexpr kb_status KB_ECHILD = 14;
inline constexpr kb_status KB_ECONNABORTED = 15;
inline constexpr kb_status KB_ECONNREFUSED = 16;
inline constexpr kb_status KB_ECONNRESET = 17;
inline constexpr kb_status KB_EDEADLK = 18;
inline constexpr kb_status KB_EDESTADDRREQ = 19;
inline constexpr kb_status KB_EDOM = 20;
inline constexpr kb_status KB_EDQUOT = 21;
inline constexpr kb_status KB_EEXIST = 22;
inline constexpr kb_status KB_EFAULT = 23;
inline constexpr kb_status KB_EFBIG = 24;
inline constexpr kb_status KB_EUNUSED25 = 25;
inline constexpr kb_status KB_EHOSTUNREACH = 26;
inline constexpr kb_status KB_EIDRM = 27;
inline constexpr kb_status KB_EILSEQ = 28;
inline constexpr kb_status KB_EINPROGRESS = 29;  // EALREADY and EINPROGRESS
inline constexpr kb_status KB_EINTR = 30;
inline constexpr kb_status KB_EINVAL = 31;
inline constexpr kb_status KB_EIO = 32;
inline constexpr kb_status KB_EISCONN = 33;
inline constexpr kb_status KB_EISDIR = 34;
inline constexpr kb_status KB_ELOOP = 35;
inline constexpr kb_status KB_EMFILE = 36;
inline constexpr kb_status KB_EMLINK = 37;
inline constexpr kb_status KB_EMSGSIZE = 38;
inline constexpr kb_status KB_EMULTIHOP = 39;
inline constexpr kb_status KB_ENAMETOOLONG = 40;
inline constexpr kb_status KB_ENETDOWN = 41;
inline constexpr kb_status KB_ENETRESET = 42;
inline constexpr kb_status KB_ENETUNREACH = 43;
inline constexpr kb_status KB_ENFILE = 44;
inline constexpr kb_status KB_EAIFAIL = 45;  // resolver EAI_FAIL
inline constexpr kb_status KB_ENOBUFS = 46;
inline constexpr kb_status KB_ENODATA = 47;
inline constexpr kb_status KB_ENODEV = 48;
inline constexpr kb_status KB_ENOENT = 49;
inline constexpr kb_status KB_ENOEXEC = 50;
inline constexpr kb_status KB_ENOLCK = 51;
inline constexpr kb_status KB_ENOLINK = 52;
inline constexpr kb_status KB_ENOMEM = 53;
inline constexpr kb_status KB_ENOMSG = 54;
inline constexpr kb_status KB_ENOPROTOOPT = 55;
inline constexpr kb_status KB_ENOSPC = 56;
inline constexpr kb_status KB_ENOSR = 57;
inline constexpr kb_status KB_ENOSTR = 58;
inline constexpr kb_status KB_ENOSYS = 59;
inline constexpr kb_status KB_ENOTCONN = 60;
inline constexpr kb_status KB_ENOTDIR = 61;
inline constexpr kb_status KB_ENOTEMPTY = 62;
inline constexpr kb_status KB_ENOTSOCK = 63;
inline constexpr kb_status KB_ENOTSUP = 64;
inline constexpr kb_status KB_ENOTTY = 65;
inline constexpr kb_status KB_ENXIO = 66;
inline constexpr kb_status KB_EUNUSED67 = 67;
inline constexpr kb_status KB_EOVERFLOW = 68;
inline constexpr kb_status KB_EPERM = 69;
inline constexpr kb_status KB_EPIPE = 70;
inline constexpr kb_status KB_EPROTO = 71;
inline constexpr kb_status KB_EPROTONOSUPPORT = 72;
inline constexpr kb_status KB_EPROTOTYPE = 73;
inline constexpr kb_status KB_ERANGE = 74;
inline constexpr kb_status KB_EROFS = 75;
inline constexpr kb_status KB_ESOCKTYPE = 76;  // resolver EAI_SOCKTYPE
inline constexpr kb_status KB_ESPIPE = 77;
inline constexpr kb_status KB_ESRCH = 78;
inline constexpr kb_status KB_ESTALE = 79;
inline constexpr kb_status KB_ETIME = 80;
inline constexpr kb_status KB_ETIMEDOUT = 81;
inline constexpr kb_status KB_ETXTBSY = 82;
inline constexpr kb_status KB_EUNUSED83 = 83;
inline constexpr kb_status KB_EXDEV = 84;
inline constexpr kb_status KB_EREMOTE = 85;
inline constexpr kb_status KB_STATUS_MAX = 85;

// Kinds of last error.
inline constexpr int KB_ERR_ERRNO = 1;  // an errno value
inline constexpr int KB_ERR_EAI = 2;    // a resolver (getaddrinfo EAI_*) code
inline constexpr int KB_ERR_OTHER = 3;  // codes of other origins, no text here
inline constexpr int KB_ERR_OTHER2 = 4;

// kb_strerror takes a value with this bit set as a kind-3 code.
constexpr int KB_STRERROR_OTHER_BIT = 0x10000000;

constexpr size_t KB_LASTERR_TEXT_SIZE = 1024;

// A thread's last error.
struct kb_lasterr {
  uint32_t kind;                    // KB_ERR_*, 1 when created
  int32_t number;                   // 0 when created
  char text[KB_LASTERR_TEXT_SIZE];  // the thread's error-text buffer
  iconv_t converter;                // locale code set -> UTF-8, (iconv_t)-1 if none
};

struct KBThread;

// Per-thread slot; made zeroed on the thread's first use of any call here.
struct kb_thread_slot {
  KBThread *current;    // the thread's KBThread (set by the thread layer)
  kb_lasterr *lasterr;  // NULL until first needed
};

// The calling thread's slot (never NULL: the process raises SIGTERM when a
// slot cannot be made).
kb_thread_slot *kb_thread_slot_get();
// Makes the process-wide thread key once (called by kb_thread_slot_get).
void kb_thread_slot_init();
// Thread-key destructor: closes the converter, frees the last error and the
// slot; the current KBThread is left to its owner.
void kb_thread_slot_free(void *slot);
// Exit clean-up: frees the calling thread's slot and re-arms the key.
void kb_thread_slot_atexit();

// Records (number, kind) as the thread's last error; kind 1 also sets errno.
// Returns the status of (number, kind).
kb_status kb_set_error(int number, int kind);
// The result of a runtime call given a NULL argument: records EINVAL as the
// last error and returns 2.
kb_status kb_null_arg();
// Status of the thread's last error; 0 when it never recorded one.
kb_status kb_get_error();
kb_status kb_error_status(int number, int kind);

kb_status kb_errno_to_status(int err);
int kb_status_to_errno(kb_status status);
kb_status kb_eai_to_status(int code);

// Text of the thread's last error in UTF-8 into buf (size bytes).
char *kb_errstr(char *buf, size_t size);
// Text of errnum in UTF-8 in the thread's error-text buffer (borrowed until
// the thread's next kb_strerror). Leaves errno and the last error unchanged.
char *kb_strerror(int errnum);

kb_lasterr *kb_lasterr_new();
// Converts a text of the locale's code set to UTF-8 into buf (size bytes).
char *kb_lasterr_text_to_utf8(char *buf, const char *text, size_t size);

// 0 and the value of a hex digit in *out, or -1.
int hex_digit_value(int c, int *out);
// Decodes hex pairs into out (at most size bytes stored); the number of pairs
// in the whole text, or -1 for a non-hex character or an odd last digit.
ssize_t hex_to_bytes(const char *text, unsigned char *out, size_t size);
// Writes 2 digits per byte into out (terminated, cut to size); 2 x length or -1.
ssize_t bytes_to_hex(const void *data, size_t length, char *out, size_t size);
ssize_t bytes_to_hex_upper(const void *data, size_t length, char *out, size_t size);
ssize_t bytes_to_hex_case(const void *data, size_t length, char *out, size_t size, int upper);
