// Black-box harness for the control daemon: runs the real pemoctld as root in
// a private mount namespace, with /qdx bound to a temporary tree, a temporary
// installation root holding a copy of the program, and passwd and group files
// that add the service user qdxpemo. The three services are shell stand-ins
// written at their fixed paths; each follows a plan and records what it sees
// (pid, session, user, working directory, descriptors, environment) so that
// the tests can check it afterwards.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "testsupport.h"

namespace scenario {

// The services in the daemon's start order.
inline const char *const kServices[] = {"pemoservice", "pemodb", "pemo_monitoring"};

// Their programs, relative to /qdx.
std::string service_program(const std::string &service);

// What one start of a stand-in does.
struct RunPlan {
  enum Kind {
    UntilTerm,  // run until SIGTERM (the TERM is recorded), then exit 0
    Exit,       // exit with exit_code after delay seconds
    SelfKill,   // kill itself with SIGKILL after delay seconds
  };
  Kind kind = UntilTerm;
  int exit_code = 0;
  int delay = 0;
  std::string out;  // written to standard output at start, byte for byte
  std::string err;  // written to standard error after `out`
};

// What the stand-in's stop command does (pemodb and pemo_monitoring only).
enum class StopPlan {
  Normal,  // sends SIGTERM to the running service and exits 0
  Fail,    // exits 1 and leaves the service running
  Hang,    // sleeps until it is killed
};

struct ServicePlan {
  std::vector<RunPlan> runs{RunPlan{}};  // run n uses runs[n-1]; the last repeats
  StopPlan stop = StopPlan::Normal;
};

// One raw log line of the daemon, parsed.
struct RawLine {
  int msgid = 0;
  long time = 0;
  int severity = 0;
  int area = 0;
  int number = 0;
  long pid = 0;
  std::string program;
  std::string format;             // with "\n" escapes turned back into newlines
  std::vector<std::string> args;  // argument values
  std::vector<int> descs;         // argument descriptors
  std::string text;               // format with the arguments filled in, without a final newline
  std::string stream;             // "stdout", "stderr" or "raw" (pemo.raw)
  int code() const { return area * 10000 + severity * 1000 + number; }
};

// Parses one raw line (without its newline); false when it is not one.
bool parse_raw_line(const std::string &line, RawLine *out);
// Every raw line of a text; other lines are skipped.
std::vector<RawLine> parse_raw_text(const std::string &text, const std::string &stream);

// What a stand-in recorded about one of its starts.
struct StartRecord {
  std::map<std::string, std::string> fields;  // pid ppid pgid sid uid user cwd args
  std::map<int, std::string> fds;             // descriptor -> link target
  std::vector<std::string> env;               // NAME=value entries
  std::string get(const std::string &k) const {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  }
  std::string getenv(const std::string &name) const;
};

class Harness {
 public:
  // program_dir: directory of the program under the installation root
  // ("bin" is where the product puts it).
  explicit Harness(const std::string &program_dir = "bin");
  ~Harness();
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  // Plans must be set before start(); unset services run until SIGTERM.
  void plan(const std::string &service, ServicePlan p);
  // Leaves qdxpemo out of the namespace's passwd and group files.
  void without_service_user() { with_user_ = false; }
  // The daemon's standard output and error go into one pipe, which the
  // harness copies into the stdout file at most bytes_per_second a second
  // (0: it reads nothing until the rate is changed). Set before start().
  void console_through_pipe(size_t bytes_per_second);
  void set_console_rate(size_t bytes_per_second) { console_rate_.store(bytes_per_second); }
  // Waits until the console pipe has ended (every writer gone) and all of it
  // is in the stdout file; false after timeout_s seconds.
  bool wait_console_closed(int timeout_s) const;

  // Starts pemoctld with the arguments in the namespace; standard output and
  // error go to files. Returns its pid (the daemon itself in the foreground
  // modes, the parent that forks in the detached mode).
  pid_t start(const std::vector<std::string> &args);
  // Waits for the started process; its wait status, or -1 when it did not end
  // within timeout_s seconds.
  int wait_exit(int timeout_s);
  pid_t pid() const { return pid_; }
  // The pid of the detached daemon (a process running the installed copy
  // other than the started one), 0 while none is found.
  pid_t find_detached_daemon() const;

  // Daemon output: raw lines of standard output and error, or of pemo.raw.
  std::vector<RawLine> console() const;
  std::vector<RawLine> raw_log() const;
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Polls (every 50 ms) until pred holds; false after timeout_s seconds.
  static bool wait_until(const std::function<bool()> &pred, int timeout_s);
  // Waits for a console line (or pemo.raw line with from_raw) with the id
  // whose text contains `contains`; how many such lines must be present.
  bool wait_message(int msgid, const std::string &contains, int timeout_s, size_t count = 1,
                    bool from_raw = false) const;

  // Lines the stand-ins and their stop commands appended, in order:
  // "start <svc> <run> <pid>", "term <svc> <run> <pid>", "exit <svc> <run> <pid> <code>",
  // "selfkill <svc> <run> <pid>", "stopcmd <svc> <pid> <user> <sid>",
  // "said <svc> <run> <pid>" (its planned output is written); each
  // ends with the time in seconds since the epoch.
  std::vector<std::string> events() const;
  // Events whose first words are the given prefix.
  std::vector<std::string> events_with(const std::string &prefix) const;
  // How many times a stand-in has started.
  int runs(const std::string &service) const;
  StartRecord record(const std::string &service, int run) const;
  // Waits until the service's nth start is recorded.
  bool wait_run(const std::string &service, int run, int timeout_s) const;

  // Paths outside the namespace.
  const std::string &root() const { return tmp_.path(); }
  std::string install_root() const { return tmp_ / "inst"; }
  std::string program_path() const { return install_root() + "/" + program_dir_ + "/pemoctld"; }
  std::string logs_dir() const { return install_root() + "/logs"; }
  std::string qdx_dir() const { return tmp_ / "qdx"; }
  uid_t service_uid() const { return service_uid_; }

  // Every live process of this run (daemon, services, stop commands and their
  // children), found by a variable that the daemon passes on to its children.
  std::vector<pid_t> live_processes() const;
  // Kills every process of this run.
  void kill_all();

 private:
  void write_stand_in(const std::string &service);
  void write_identity_files();

  testsupport::TempDir tmp_;
  std::string program_dir_;
  std::string tag_;
  std::map<std::string, ServicePlan> plans_;
  bool with_user_ = true;
  uid_t service_uid_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool console_pipe_ = false;
  std::atomic<size_t> console_rate_{0};
  std::atomic<bool> console_done_{false};
  std::atomic<bool> console_quit_{false};
  std::thread console_reader_;
};

// Text of the newest lines matching an id, for failure messages.
std::string describe(const std::vector<RawLine> &lines);

}  // namespace scenario
