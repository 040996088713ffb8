// Run-time debug control: on SIGUSR2 the process reads one command from the
// debug command file kbdbg.tmp, applies it to a setting, announces the change
// as one raw log line on standard error and deletes the file. Also the
// runtime's sigaction wrapper and the start-up wait for a debugger.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

// Settings changed by debug commands (Debug and Trace live in kbprint.h,
// MsgID in msgrec.h). The request switches stay 1 until their reader clears
// them.
extern std::atomic<int> FlushDnsCache;
extern std::atomic<int> PrintDnsCache;
extern std::atomic<int> PrintInactiveClients;
extern std::atomic<int> LogDnsThreshold;  // slow-lookup threshold in seconds; 0 = off
extern std::atomic<int> Vflag;
extern std::atomic<int> PrintDevInfo;
extern std::atomic<int> PrintQdxAuthInfo;
extern std::atomic<int> JukeboxThrottle;
extern std::atomic<int> DriveStealExclusion;  // 30 at start
extern std::atomic<int> PatchDebug;
extern std::atomic<int> PrintDeviceSelection;
extern std::atomic<int> JobsdbFullPurge;

// Debugger-wait flags; nothing in the runtime sets them, a debugger may.
extern std::atomic<int> kb_debug_wait_request;
extern std::atomic<int> kb_debug_waiting;

// Path of the debug command file (set once by liblocal_init; bounded copy).
void kb_debug_set_command_path(const char *path);
// The path, or NULL before it was set.
const char *kb_debug_command_path(void);

// Installs the SIGUSR2 handler once per process, unless disabled.
void kb_debug_signal_install(void);
// Sets the disable switch; returns it.
unsigned kb_debug_signal_disable(unsigned on);
// sigaction(sig, act, NULL) with act's mask replaced by sig plus SIGHUP,
// SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGXFSZ and
// SIGXCPU.
void kb_sigaction(int sig, struct sigaction *act);
// The SIGUSR2 handler (async-signal-safe).
void kb_debug_signal_handler(int sig);

// Parses and applies one command ("Name" or "Name = value"); text is modified.
void kb_debug_command(char *text);
// Integer in decimal (optional '-'), "0x", "0b" or "0o" form; 1 parsed, else 0.
int kb_debug_parse_int(const char *text, int *out);
// Comma-separated bit numbers into a mask (n > 0 sets bit (n-1) mod 32); the
// commas are restored. 1 parsed, else 0 and *out unchanged.
int kb_debug_parse_bits(char *text, int *out);
// Writes " Changing <label> from <old> to <new>" as one raw log line on
// standard error; the result of write.
ssize_t kb_debug_change_notice(int old_value, int new_value, const char *label);
// Decimal text of value written at the end of buf; returns its first char.
char *kb_debug_itoa(int value, char *buf, size_t size);

// Start-up check: waits for a debugger when the wait was requested, or when
// waiting is armed and QDX_DEBUGPROCS names the program.
void kb_debug_wait_check(const char *argv0);
// Sleeps in 10 s steps while kb_debug_waiting is set.
void kb_debug_wait(const char *name);
