// Run-time debug control. The SIGUSR2 handler reads one command from the debug
// command file, applies it and announces the change as one raw log line. All
// code reachable from the handler is async-signal-safe: no locks, no
// allocation, no formatted output and no locale-dependent character tests.

#include "kbdebugctl.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "kbdirs.h"
#include "kbenv.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbthread.h"
#include "msgrec.h"
#include "rawlog.h"

// Turns a short text command such as "Vflag=3" into a store on one of the atomic settings, and can
// hold a process in a loop until a debugger takes over. The command path must be set and the
// handler installed before a SIGUSR2 has any effect here. The handler then reads the file into a
// stack buffer and passes it to kb_debug_command, which splits name from value, picks a parser,
// writes a change notice and stores the result. The wait functions are separate from the command
// path and share only the Debug level with it.
std::atomic<int> FlushDnsCache{0};
std::atomic<int> PrintDnsCache{0};
std::atomic<int> PrintInactiveClients{0};
std::atomic<int> LogDnsThreshold{0};
std::atomic<int> Vflag{0};
std::atomic<int> PrintDevInfo{0};
std::atomic<int> PrintQdxAuthInfo{0};
std::atomic<int> JukeboxThrottle{0};
std::atomic<int> DriveStealExclusion{30};
std::atomic<int> PatchDebug{0};
std::atomic<int> PrintDeviceSelection{0};
std::atomic<int> JobsdbFullPurge{0};

// A request is consumed by the next kb_debug_wait_check, which turns it into the waiting state;
// kb_debug_wait loops on the waiting state alone.
std::atomic<int> kb_debug_wait_request{0};
std::atomic<int> kb_debug_waiting{0};

namespace {

constexpr size_t kPathSize = 12288;
constexpr size_t kCommandSize = 1024;
constexpr size_t kTextSize = 512;
constexpr size_t kLineSize = 1024;

char g_command_path[kPathSize];
std::atomic<int> g_command_path_set{0};

std::atomic<int> g_installed{0};
std::atomic<unsigned> g_disabled{0};

// Relaxed order is enough for the settings because each is a single independent value and no other
// data is published through it. The command path flag does guard other data, so it uses release
// and acquire.
constexpr auto kRelaxed = std::memory_order_relaxed;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Value of a hex, decimal, octal or binary digit, or -1.
int digit_value(char c, unsigned base) {
  int v;
  if (hex_digit_value(static_cast<unsigned char>(c), &v) != 0) return -1;
  return static_cast<unsigned>(v) < base ? v : -1;
}

// Appends len bytes of text (bounded like kb_strlcat).
void append_n(char *buf, size_t size, const char *text, size_t len) {
  // With strnlen a buffer that lacks a terminator counts as full, so nothing is appended rather
  // than read past its end.
  size_t used = strnlen(buf, size);
  if (used + 1 >= size) return;
  const size_t room = size - 1 - used;
  if (len > room) len = room;
  memcpy(buf + used, text, len);
  buf[used + len] = '\0';
}

void invalid_value(const char *value, std::string_view name) {
  char line[kTextSize];
  line[0] = '\0';
  kb_strlcat(line, value, sizeof line);
  kb_strlcat(line, " is an invalid value for ", sizeof line);
  append_n(line, sizeof line, name.data(), name.size());
  kb_strlcat(line, "\n", sizeof line);
  ssize_t ignored = write(STDERR_FILENO, line, strlen(line));
  (void)ignored;
}

// Notice first, then store (the common order of the command table).
void notice_and_store(std::atomic<int> &setting, int shown, int stored, const char *label) {
  // The old value has to be loaded for the notice before the store replaces it. The shown and
  // stored values may differ: JukeboxThrottle=-3 announces -3 and stores 0.
  kb_debug_change_notice(setting.load(kRelaxed), shown, label);
  setting.store(stored, kRelaxed);
}

void set_signal_blocked(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void kb_debug_set_command_path(const char *path) {
  // A null or overlong path is ignored and the earlier path stays in force.
  if (!path || strlen(path) >= kPathSize) return;
  g_command_path_set.store(0, std::memory_order_release);
  memcpy(g_command_path, path, strlen(path) + 1);
  // Pairs with the acquire load in kb_debug_command_path, so a reader that sees this 1 also sees
  // the copied path.
  g_command_path_set.store(1, std::memory_order_release);
}

const char *kb_debug_command_path(void) {
  return g_command_path_set.load(std::memory_order_acquire) ? g_command_path : nullptr;
}

// ---- Signal handling -------------------------------------------------------------

void kb_sigaction(int sig, struct sigaction *act) {
  if (!act) return;
  static const int kBlocked[] = {SIGHUP,  SIGINT,  SIGPIPE, SIGALRM, SIGTERM,
                                 SIGUSR1, SIGUSR2, SIGCHLD, SIGXFSZ, SIGXCPU};
  // Whatever mask the caller put in act is replaced: the signal itself and the listed ones stay
  // blocked while its handler runs.
  sigemptyset(&act->sa_mask);
  sigaddset(&act->sa_mask, sig);
  for (int s : kBlocked) sigaddset(&act->sa_mask, s);
  sigaction(sig, act, nullptr);
}

void kb_debug_signal_install(void) {
  // Installs at most once, and not at all while disabled. Disabling later only affects future
  // calls here; it does not remove a handler already in place.
  if (g_installed.load(kRelaxed) || g_disabled.load(kRelaxed)) return;
  g_installed.store(1, kRelaxed);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = kb_debug_signal_handler;
  // Without SA_RESTART, a blocking system call interrupted by this signal can fail with EINTR.
  sa.sa_flags = 0;
  kb_sigaction(SIGUSR2, &sa);
}

unsigned kb_debug_signal_disable(unsigned on) {
  g_disabled.store(on, kRelaxed);
  return on;
}

void kb_debug_signal_handler(int sig) {
  if (sig != SIGUSR2) return;
  // The system calls below may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  set_signal_blocked(true);
  const char *path = kb_debug_command_path();
  // The file is trusted only when it is a regular file of root or of this
  // process's effective user that nobody else may write; O_NOFOLLOW refuses a
  // symbolic link and O_NONBLOCK keeps a FIFO from hanging the handler.
  const int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd >= 0) {
    struct stat st;
    // fstat examines the open descriptor rather than the path, so the file checked is the file
    // read even if the path is replaced in between.
    const bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (trusted) {
      char command[kCommandSize];
      const ssize_t n = read(fd, command, sizeof command);
      if (n > 0) {
        // The last byte read becomes the terminator, so the command needs a trailing newline:
        // "Debug=5\n" turns into "Debug=5". This also keeps a full 1024-byte read inside the
        // buffer.
        command[n - 1] = '\0';
        kb_debug_command(command);
      }
    }
    close(fd);
    // Removing the file makes a command one-shot; otherwise the next signal would apply it again.
    // A file that failed the checks is left in place.
    if (trusted) unlink(path);
  }
  set_signal_blocked(false);
  errno = saved_errno;
}

// ---- Commands -----------------------------------------------------------------------

void kb_debug_command(char *text) {
  // Edits the text in place, so the buffer must be writable. Names match without regard to case,
  // and an unknown name changes nothing.
  if (!text) return;
  char *p = text;
  while (is_blank(*p)) ++p;
  char *name_start = p;
  while (is_letter(*p)) ++p;
  const std::string_view name(name_start, static_cast<size_t>(p - name_start));
  if (*p) {
    while (is_blank(*p)) *p++ = '\0';
  }

  // A bare name means value 0, so "Debug" alone sets the level to 0, while "Debug=" with nothing
  // after it is reported as invalid.
  int value = 0;
  if (*p) {
    if (*p != '=') return;
    ++p;
    while (is_blank(*p)) ++p;
    const char *value_text = p;
    bool ok = false;
    if (*p) {
      // Trace takes a list of bit numbers, not a plain number: "Trace=1,3" gives mask 5.
      if (same_word(name, "Trace"))
        ok = kb_debug_parse_bits(p, &value) != 0;
      else
        ok = kb_debug_parse_int(p, &value) != 0;
    }
    if (!ok) {
      invalid_value(value_text, name);
      return;
    }
  }

  if (same_word(name, "Debug")) {
    kb_debug_change_notice(Debug.load(kRelaxed), value, "Debug level");
    // Only the upper end is limited: 20 is stored as 15, though the notice shows 20. Negative
    // levels are kept, and they silence the message in kb_debug_wait.
    Debug.store(value > 15 ? 15 : value, kRelaxed);
  } else if (same_word(name, "Trace")) {
    kb_debug_change_notice(static_cast<int>(Trace.load(kRelaxed)), value, "Trace level");
    Trace.store(static_cast<uint32_t>(value), kRelaxed);
  } else if (same_word(name, "Vflag")) {
    notice_and_store(Vflag, value, value, "Vflag level");
  } else if (same_word(name, "MsgID")) {
    kb_debug_change_notice(MsgID.load(kRelaxed), value, "msgID print state");
    MsgID.store(value != 0 ? 1 : 0, kRelaxed);
  } else if (same_word(name, "PrintDevInfo")) {
    // Acts as a switch-on command; any valid value is ignored, so "PrintDevInfo=0" also stores 1.
    notice_and_store(PrintDevInfo, 1, 1, "PrintDevInfo");
  } else if (same_word(name, "PrintQdxAuthInfo")) {
    notice_and_store(PrintQdxAuthInfo, 1, 1, "PrintQdxAuthInfo");
  } else if (same_word(name, "FlushDnsCache")) {
    notice_and_store(FlushDnsCache, 1, 1, "FlushDnsCache");
  } else if (same_word(name, "PrintDnsCache")) {
    notice_and_store(PrintDnsCache, 1, 1, "PrintDnsCache");
  } else if (same_word(name, "PrintInactiveClients")) {
    notice_and_store(PrintInactiveClients, 1, 1, "PrintInactiveClientsCache");
  } else if (same_word(name, "LogDnsThreshold")) {
    const int old = LogDnsThreshold.load(kRelaxed);
    // Zero is kept, and anything else below 5 is raised to 5, negatives included: 3 becomes 5. The
    // notice here reports the stored value.
    const int stored = value == 0 ? 0 : (value < 5 ? 5 : value);
    LogDnsThreshold.store(stored, kRelaxed);
    kb_debug_change_notice(old, stored, "LogDnsThreshold");
  } else if (same_word(name, "JukeboxThrottle")) {
    notice_and_store(JukeboxThrottle, value, value < 0 ? 0 : value, "Jukebox Throttle");
  } else if (same_word(name, "DriveStealExclusion")) {
    // A negative value restores 30, the initial setting.
    notice_and_store(DriveStealExclusion, value, value < 0 ? 30 : value, "Drive Steal Exclusion");
  } else if (same_word(name, "PatchDebug")) {
    notice_and_store(PatchDebug, value, value, "Patch Debug");
  } else if (same_word(name, "PrintDeviceSelection")) {
    // Each command toggles between 0 and 1, whatever value was given.
    const int flipped = PrintDeviceSelection.load(kRelaxed) ^ 1;
    notice_and_store(PrintDeviceSelection, flipped, flipped, "Print Device Selection");
  } else if (same_word(name, "JobsdbFullPurge")) {
    notice_and_store(JobsdbFullPurge, 1, 1, "JobsdbFullPurge");
  }
}

// Returns 1 on success and 0 without touching out when no digit is found. Parsing stops at the
// first non-digit, so "5abc" yields 5.
int kb_debug_parse_int(const char *text, int *out) {
  if (!text) return 0;
  const char *p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  unsigned base = 10;
  if (*p == '-') {
    negative = true;
    ++p;
  } else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'b' || p[1] == 'o')) {
    // Prefixes are lowercase and not combined with a minus sign: "0x1f" is 31, "0b101" is 5 and
    // "0o17" is 15.
    base = p[1] == 'x' ? 16 : (p[1] == 'b' ? 2 : 8);
    p += 2;
  }
  uint32_t v = 0;
  int digits = 0;
  // Unsigned arithmetic wraps modulo 2^32 instead of overflowing, so "4294967295" comes out as -1.
  for (int d; (d = digit_value(*p, base)) >= 0; ++p, ++digits) v = v * base + static_cast<uint32_t>(d);
  if (digits == 0 || !out) return 0;
  if (negative) v = 0u - v;
  *out = static_cast<int>(v);
  return 1;
}

int kb_debug_parse_bits(char *text, int *out) {
  if (!text || !*text) return 0;
  uint32_t mask = 0;
  char *item = text;
  for (;;) {
    char *comma = strchr(item, ',');
    // The comma is cut only while the item is parsed and then put back, so that the caller can
    // still print the whole list when an item is invalid.
    if (comma) *comma = '\0';
    int n = 0;
    const bool ok = *item && kb_debug_parse_int(item, &n);
    if (comma) *comma = ',';
    if (!ok) return 0;
    // Bit numbers start at 1: "2,4" sets bits 1 and 3, giving 10. Zero and negative items are
    // accepted but add nothing, and 33 wraps round to the same bit as 1.
    if (n > 0) mask |= 1u << ((static_cast<unsigned>(n) - 1u) & 31u);
    if (!comma) break;
    item = comma + 1;
  }
  if (!out) return 0;
  *out = static_cast<int>(mask);
  return 1;
}

// Fills the buffer from its end and returns a pointer to the first character, which is usually not
// buf itself. If the buffer is too small, the leading digits are lost; 12 bytes hold any 32-bit
// value.
char *kb_debug_itoa(int value, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  char *p = buf + size - 1;
  *p = '\0';
  // Negating as unsigned also handles the smallest int, whose magnitude does not fit in an int.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    if (p == buf) return p;
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0 && p != buf) *--p = '-';
  return p;
}

ssize_t kb_debug_change_notice(int old_value, int new_value, const char *label) {
  char number[16];
  char text[kTextSize];
  text[0] = '\0';
  kb_strlcat(text, " Changing ", sizeof text);
  kb_strlcat(text, label ? label : "", sizeof text);
  kb_strlcat(text, " from ", sizeof text);
  kb_strlcat(text, kb_debug_itoa(old_value, number, sizeof number), sizeof text);
  kb_strlcat(text, " to ", sizeof text);
  kb_strlcat(text, kb_debug_itoa(new_value, number, sizeof number), sizeof text);

  char line[kLineSize];
  msg_signal_header(line, sizeof line);
  kb_strlcat(line, " ", sizeof line);
  const size_t text_len = strlen(text);
  // The length excludes the text's leading space, which serves as separator: " Changing Vflag
  // level from 0 to 3" is 33 characters and is announced as 32.
  kb_strlcat(line, kb_debug_itoa(static_cast<int>(text_len - 1), number, sizeof number), sizeof line);
  kb_strlcat(line, text, sizeof line);
  kb_strlcat(line, " 0\n", sizeof line);
  return write(STDERR_FILENO, line, strlen(line));
}

// ---- Waiting for a debugger -------------------------------------------------------------

void kb_debug_wait_check(const char *argv0) {
  if (!argv0) return;
  char name[4096];
  if (path_basename(argv0, name, sizeof name) != 0) return;
  // Drops the last extension and lowercases the rest, so "/bin/Jobd.exe" is looked up as "jobd".
  if (char *dot = strrchr(name, '.')) *dot = '\0';
  kb_strlower(name);

  if (kb_debug_wait_request.load(kRelaxed)) {
    kb_debug_wait_request.store(0, kRelaxed);
    kb_debug_waiting.store(1, kRelaxed);
    kb_debug_wait(name);
    return;
  }
  if (!kb_debug_waiting.load(kRelaxed)) return;
  const char *procs = kb_getenv("QDX_DEBUGPROCS");
  if (!procs) return;
  const size_t name_len = strlen(name);
  std::string_view rest(procs);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // The program name only has to be a prefix of a list item, ignoring case: "jobd" matches
    // "JOBD2", but "jobd2" does not match "jobd".
    if (item.size() >= name_len && same_word(item.substr(0, name_len), name)) {
      kb_debug_wait(name);
      return;
    }
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

void kb_debug_wait(const char *name) {
  // The flag is read again after each ten-second sleep, so the process may take that long to
  // continue once it is cleared.
  while (kb_debug_waiting.load(kRelaxed)) {
    if (Debug.load(kRelaxed) >= 0)
      DPRINTF(0, "%s (%d) waiting to be debugged\n", name ? name : "", static_cast<int>(getpid()));
    kb_sleep_ms(10000);
  }
}
