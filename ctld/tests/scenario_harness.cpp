/*
 * Runs the real pemoctld binary against shell scripts that play its services, and reads back what
 * both left in files. The constructor lays out a temporary tree; start() writes the account files
 * and scripts into it, then forks a child that bind-mounts them over the fixed system paths in its
 * own mount namespace and executes the daemon. The scripts note their starts, stops and exits
 * under rec/, while the daemon's output lands under out/. Tests poll those files through the wait
 * and query methods. Plans and the console mode are read by start(), so they have to be set before
 * it. An environment tag inherited from the daemon lets the destructor find and kill what is left.
 */
#include "scenario_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef PEMOCTLD_PATH
// An empty path keeps this file compiling without the daemon; the Harness constructor then throws.
#define PEMOCTLD_PATH ""
#endif

namespace scenario {

using testsupport::read_file;
using testsupport::write_file;

namespace {

// start() puts this variable into the daemon's environment, from where child processes inherit it;
// live_processes() searches for it.
constexpr const char *kTagVar = "PEMO_SCENARIO_TAG";

// Seconds a stand-in or a hanging stop command runs at most, far beyond any
// scenario, so that nothing outlives a test process that crashed for long.
constexpr int kLongest = 900;

// Treats the path as absolute even without a leading slash. Existing directories are accepted and
// keep their mode; for new ones the umask still applies.
void make_dirs(const std::string &path, mode_t mode) {
  std::string cur;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + cur + ": " + strerror(errno));
  }
}

// Single-quoted shell word.
std::string sh_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// An empty source counts as unreadable, so this cannot copy an empty file.
void copy_file(const std::string &from, const std::string &to, mode_t mode) {
  const std::string data = read_file(from);
  if (data.empty()) throw std::runtime_error("cannot read " + from);
  write_file(to, data, static_cast<int>(mode));
}

// Reads a decimal number with an optional minus at *pos and stops at the first other character. On
// failure neither *pos nor *out changes; leading blanks are not skipped.
bool read_int(const std::string &s, size_t *pos, long *out) {
  size_t p = *pos;
  bool neg = false;
  if (p < s.size() && s[p] == '-') {
    neg = true;
    ++p;
  }
  if (p >= s.size() || s[p] < '0' || s[p] > '9') return false;
  long v = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') v = v * 10 + (s[p++] - '0');
  *out = neg ? -v : v;
  *pos = p;
  return true;
}

bool expect_space(const std::string &s, size_t *pos) {
  if (*pos >= s.size() || s[*pos] != ' ') return false;
  ++*pos;
  return true;
}

// The format with each argument put in place of its conversion.
std::string render(const std::string &format, const std::vector<std::string> &args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // A doubled percent sign yields one and takes no argument.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Skips flags, width, precision and length, so j stops at the conversion letter. The arguments
    // are text already, so the layout is dropped: "%-5s: %d" with "a" and "7" gives "a: 7".
    size_t j = i + 1;
    while (j < format.size() && strchr("-+ #0123456789.lhzjt", format[j])) ++j;
    if (j < format.size()) {
      // A visible marker instead of a failure when the record holds fewer arguments than its
      // format asks for.
      out += next < args.size() ? args[next] : std::string("(missing)");
      ++next;
    }
    i = j;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

constexpr int kArgStrtxt = 49, kArgMsgrec = 52;

// "<id> <format length> <format> <argc> (<desc> <len> <value>)..." rendered;
// the text itself when it is not of that form.
std::string render_structured(const std::string &st) {
  // For example "7 6 %s: %s 2 49 1 a 49 1 b" has a format of 6 bytes, "%s: %s", and two arguments
  // of one byte each, and renders as "a: b".
  size_t pos = 0;
  long id = 0, flen = 0, argc = 0;
  if (!read_int(st, &pos, &id) || !expect_space(st, &pos) || !read_int(st, &pos, &flen) || !expect_space(st, &pos) ||
      flen < 0 || pos + static_cast<size_t>(flen) > st.size())
    return st;
  // Cut by its length, not at a blank, because the format may contain blanks itself.
  const std::string format = st.substr(pos, static_cast<size_t>(flen));
  pos += static_cast<size_t>(flen);
  if (!expect_space(st, &pos) || !read_int(st, &pos, &argc)) return st;
  std::vector<std::string> args;
  for (long i = 0; i < argc; ++i) {
    long desc = 0, len = 0;
    if (!expect_space(st, &pos) || !read_int(st, &pos, &desc) || !expect_space(st, &pos) || !read_int(st, &pos, &len) ||
        len < 0 || !expect_space(st, &pos))
      return st;
    args.push_back(st.substr(pos, static_cast<size_t>(len)));
    // A last value that is cut short still renders with what is there. If an earlier one is cut
    // short, the next expect_space fails and the text comes back unchanged.
    pos += static_cast<size_t>(len);
  }
  return render(format, args);
}

// A final newline adds no empty line, and a last line without a newline is still returned.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

// The path as the daemon sees it. Callers drop its first four characters, "/qdx", to find the same
// file below qdx_dir(), so a new entry has to start with that prefix too.
std::string service_program(const std::string &service) {
  if (service == "pemoservice") return "/qdx/pemo/bin/pemoservice";
  if (service == "pemodb") return "/qdx/pemo/monitoring/pemodb/bin/pemodb";
  if (service == "pemo_monitoring") return "/qdx/pemo/monitoring/app/bin/pemo_monitoring";
  throw std::runtime_error("no such service " + service);
}

// ---- Raw lines ----------------------------------------------------------------

bool parse_raw_line(const std::string &line, RawLine *out) {
  // Fields 1 to 12 and the format length are separated by single blanks;
  // the host and area name may be empty.
  std::vector<std::string> f;
  size_t pos = 0;
  for (int i = 0; i < 13; ++i) {
    // Searching for the next single blank keeps an empty field as an empty string; splitting on
    // runs of blanks would shift the fields after it.
    const size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) return false;
    f.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  RawLine r;
  auto num = [](const std::string &s, long *v) {
    size_t p = 0;
    return read_int(s, &p, v) && p == s.size();
  };
  long v[8];
  // Maps v to the fields that must be numeric. Field 5 is checked but not kept; v[6] is the pid
  // and v[7], from field 12, the format length.
  const int idx[8] = {0, 1, 2, 3, 4, 5, 6, 12};
  for (int i = 0; i < 8; ++i)
    if (!num(f[idx[i]], &v[i])) return false;
  r.msgid = static_cast<int>(v[0]);
  r.time = v[1];
  r.severity = static_cast<int>(v[2]);
  r.area = static_cast<int>(v[3]);
  r.number = static_cast<int>(v[4]);
  r.pid = v[6];
  r.program = f[9];
  const long flen = v[7];
  // A line that ends inside its format is rejected, whereas one that ends inside its arguments is
  // accepted below.
  if (flen < 0 || pos + static_cast<size_t>(flen) > line.size()) return false;
  const std::string escaped = line.substr(pos, static_cast<size_t>(flen));
  pos += static_cast<size_t>(flen);
  // A newline in the format is stored as backslash and n, which keeps the record on one line. The
  // length counts the stored form: %s\n takes 4 characters there and 3 once decoded.
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == 'n') {
      r.format += '\n';
      ++i;
    } else {
      r.format += escaped[i];
    }
  }
  long argc = 0;
  if (!expect_space(line, &pos) || !read_int(line, &pos, &argc) || argc < 0) return false;
  // A record cut off in its arguments keeps those read so far, and render() marks the rest as
  // "(missing)".
  for (long i = 0; i < argc; ++i) {
    long desc = 0, len = 0;
    if (!expect_space(line, &pos) || !read_int(line, &pos, &desc)) break;
    if (!expect_space(line, &pos) || !read_int(line, &pos, &len) || len < 0) break;
    if (!expect_space(line, &pos)) break;
    // expect_space has just succeeded, so pos is at most line.size() and the subtraction cannot
    // wrap.
    const size_t n = std::min(static_cast<size_t>(len), line.size() - pos);
    r.descs.push_back(static_cast<int>(desc));
    r.args.push_back(line.substr(pos, n));
    pos += n;
  }
  // A nested record (ARG_MSGREC, ARG_STRTXT) is carried as its structured text; show it
  // rendered, as a reader of the log would.
  std::vector<std::string> shown = r.args;
  // Works on a copy: r.args keeps the structured text while r.text shows it rendered.
  for (size_t i = 0; i < shown.size(); ++i)
    if (r.descs[i] == kArgStrtxt || r.descs[i] == kArgMsgrec) shown[i] = render_structured(shown[i]);
  r.text = render(r.format, shown);
  *out = std::move(r);
  return true;
}

// Lines that do not parse are dropped silently, so plain text among the records does not disturb a
// test, but does not show up here either.
std::vector<RawLine> parse_raw_text(const std::string &text, const std::string &stream) {
  std::vector<RawLine> lines;
  for (const std::string &l : split_lines(text)) {
    RawLine r;
    if (parse_raw_line(l, &r)) {
      r.stream = stream;
      lines.push_back(std::move(r));
    }
  }
  return lines;
}

std::string describe(const std::vector<RawLine> &lines) {
  std::string s;
  for (const RawLine &l : lines) s += l.stream + " " + std::to_string(l.msgid) + " " + l.text.substr(0, 160) + "\n";
  return s;
}

// An unset variable and an empty one both give "". The "=" in the prefix keeps HOME from matching
// HOMEDIR.
std::string StartRecord::getenv(const std::string &name) const {
  const std::string prefix = name + "=";
  for (const std::string &e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
  return std::string();
}

// ---- Harness ------------------------------------------------------------------

Harness::Harness(const std::string &program_dir) : program_dir_(program_dir) {
  if (!*PEMOCTLD_PATH) throw std::runtime_error("pemoctld was not built");
  // The directory's path doubles as the tag, so harnesses with different directories do not kill
  // each other's processes.
  tag_ = tmp_.path();
  // Lets other accounts, such as the service user, pass through to the scripts and to rec/.
  chmod(tmp_.path().c_str(), 0755);
  // Only a mount point on the real file system: start() mounts the temporary tree over it where
  // just the daemon and its children see it.
  if (mkdir("/qdx", 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot create /qdx");
  for (const char *svc : kServices) {
    // "/qdx/pemo/bin/pemoservice" becomes "/pemo/bin/pemoservice", and the part before the last
    // slash is the directory to create.
    const std::string rel = service_program(svc).substr(4);  // below /qdx
    make_dirs(qdx_dir() + rel.substr(0, rel.rfind('/')), 0755);
  }
  make_dirs(tmp_ / "etc", 0755);
  make_dirs(install_root() + "/" + program_dir_, 0755);
  copy_file(PEMOCTLD_PATH, program_path(), 0755);
  make_dirs(tmp_ / "rec", 0777);
  // Repeats the mode because mkdir lets the umask cut it, and scripts running under the service
  // account must create files here.
  chmod((tmp_ / "rec").c_str(), 0777);
  // Exists before the first script runs, so that it does not end up owned by, and writable for,
  // just the account that happens to append first.
  write_file(tmp_ / "rec/events", "", 0666);
  make_dirs(tmp_ / "out", 0755);
}

// Killing comes first, as it closes the write ends of a piped console. The reader thread uses this
// object and must be joined before its members go; destroying a joinable std::thread would end the
// process.
Harness::~Harness() {
  kill_all();
  console_quit_.store(true);
  if (console_reader_.joinable()) console_reader_.join();
}

// Must precede start(). Both output streams then go through one pipe into out/stdout, and
// out/stderr stays empty. The reader takes a tenth of the rate per turn, so a rate below 10 reads
// nothing and lets the pipe fill up.
void Harness::console_through_pipe(size_t bytes_per_second) {
  console_pipe_ = true;
  console_rate_.store(bytes_per_second);
}

// Becomes true when the reader thread ends, normally at end of file, which needs every holder of
// the pipe's write end to be gone. Without a piped console it just times out.
bool Harness::wait_console_closed(int timeout_s) const {
  return wait_until([&] { return console_done_.load(); }, timeout_s);
}

// Takes effect at the next start(), which writes the scripts anew; an earlier plan for the service
// is replaced.
void Harness::plan(const std::string &service, ServicePlan p) { plans_[service] = std::move(p); }

void Harness::write_identity_files() {
  std::string passwd = read_file("/etc/passwd");
  std::string group = read_file("/etc/group");
  // Without a final newline the appended account would run into the last existing line.
  if (!passwd.empty() && passwd.back() != '\n') passwd += '\n';
  if (!group.empty() && group.back() != '\n') group += '\n';
  // A uid and gid that neither file uses.
  std::set<long> used;
  for (const std::string *text : {&passwd, &group})
    for (const std::string &l : split_lines(*text)) {
      // The third field is the uid in passwd and the gid in group. Both go into one set because
      // the account uses the same number for both.
      std::stringstream in(l);
      std::string name, pw, id;
      if (std::getline(in, name, ':') && std::getline(in, pw, ':') && std::getline(in, id, ':'))
        used.insert(atol(id.c_str()));
    }
  long id = 4242;
  while (used.count(id)) ++id;
  service_uid_ = static_cast<uid_t>(id);
  // Without the account the files are plain copies, yet service_uid_ still holds a number that
  // neither of them uses.
  if (with_user_) {
    passwd += "qdxpemo:x:" + std::to_string(id) + ":" + std::to_string(id) + ":pemo services:/nonexistent:/bin/sh\n";
    group += "qdxpemo:x:" + std::to_string(id) + ":\n";
  }
  write_file(tmp_ / "etc/passwd", passwd, 0644);
  write_file(tmp_ / "etc/group", group, 0644);
}

void Harness::write_stand_in(const std::string &service) {
  // A service without a plan gets the default one, so each service has a script to run.
  const ServicePlan p = plans_.count(service) ? plans_[service] : ServicePlan{};
  const std::string rec = tmp_ / "rec";
  std::string s = "#!/bin/sh\n";
  s += "svc=" + service + "\nrec=" + sh_quote(rec) + "\n";
  // Splitting /proc/$$/stat into positional parameters makes $4 the parent, $5 the process group
  // and $6 the session. It overwrites the script's own arguments, so $1 has to be tested before.
  s += "if [ \"$1\" = stop ]; then\n"
       "  set -- $(cat /proc/$$/stat)\n"
       "  echo \"stopcmd $svc $$ $(id -un) $6\" $(date +%s) >> \"$rec/events\"\n";
  switch (p.stop) {
    case StopPlan::Normal:
      // Signals the pid that the latest start recorded; the service's own TERM trap then does the
      // stopping.
      s += "  kill -TERM $(cat \"$rec/$svc.pid\")\n  exit 0\n";
      break;
    case StopPlan::Fail:
      s += "  exit 1\n";
      break;
    case StopPlan::Hang:
      s += "  sleep " + std::to_string(kLongest) + "\n  exit 0\n";
      break;
  }
  // The stop branches each exit, so what follows runs for starts only. The arguments are saved
  // before set -- replaces them, and the rename at the end keeps wait_run() from seeing a
  // half-written record.
  s += "fi\n";
  // Record this start; the info file appears last, complete.
  s += "args=\"$*\"\n"
       "n=$(( $(cat \"$rec/$svc.runs\" 2>/dev/null || echo 0) + 1 ))\n"
       "echo $n > \"$rec/$svc.runs\"\n"
       "echo $$ > \"$rec/$svc.pid\"\n"
       "info=\"$rec/$svc.$n\"\n"
       // Listed by a child shell so that no redirection of this one shows up.
       "sh -c 'ls -l /proc/$1/fd > \"$2\"' sh $$ \"$info.fds\"\n"
       "cat /proc/$$/environ > \"$info.env\"\n"
       "set -- $(cat /proc/$$/stat)\n"
       "printf 'pid %s\\nppid %s\\npgid %s\\nsid %s\\nuid %s\\nuser %s\\ncwd %s\\nargs %s\\n' "
       "$$ $4 $5 $6 \"$(id -u)\" \"$(id -un)\" \"$(readlink /proc/$$/cwd)\" \"$args\" > \"$info.tmp\"\n"
       "mv \"$info.tmp\" \"$info\"\n"
       "echo \"start $svc $n $$\" $(date +%s) >> \"$rec/events\"\n";
  s += "case $n in\n";
  for (size_t i = 0; i < p.runs.size(); ++i) {
    const RunPlan &r = p.runs[i];
    // The last plan gets the label "*" and so serves later runs too: with two plans, run 1 takes
    // the first, and runs 2, 3 and on take the second.
    s += i + 1 == p.runs.size() ? "*)\n" : std::to_string(i + 1) + ")\n";
    // Going through '%s' leaves percent signs and backslashes in the text alone, and no newline is
    // added, so a plan can produce an unfinished line.
    if (!r.out.empty()) s += "  printf '%s' " + sh_quote(r.out) + "\n";
    if (!r.err.empty()) s += "  printf '%s' " + sh_quote(r.err) + " >&2\n";
    // Written after the output, so a test that sees this event knows that the text has left the
    // script.
    s += "  echo \"said $svc $n $$\" $(date +%s) >> \"$rec/events\"\n";
    switch (r.kind) {
      case RunPlan::UntilTerm:
        // The sleep runs in the background because a shell delays a trap until a foreground
        // command ends, whereas wait is interrupted at once. The single quotes put off expanding
        // $child until the trap runs, when it is set, and the kill keeps the sleep from outliving
        // the script.
        s += "  trap 'echo \"term $svc $n $$\" $(date +%s) >> \"$rec/events\"; kill $child 2>/dev/null; exit 0' TERM\n"
             "  sleep " +
             std::to_string(kLongest) +
             " &\n"
             "  child=$!\n"
             "  wait $child\n"
             "  echo \"exit $svc $n $$ 0\" $(date +%s) >> \"$rec/events\"\n"
             "  exit 0\n";
        break;
      case RunPlan::Exit:
        if (r.delay > 0) s += "  sleep " + std::to_string(r.delay) + "\n";
        s += "  echo \"exit $svc $n $$ " + std::to_string(r.exit_code) + "\" $(date +%s) >> \"$rec/events\"\n";
        s += "  exit " + std::to_string(r.exit_code) + "\n";
        break;
      case RunPlan::SelfKill:
        if (r.delay > 0) s += "  sleep " + std::to_string(r.delay) + "\n";
        // KILL cannot be trapped, so the parent sees a death by signal instead of an exit code;
        // the event has to be written before it.
        s += "  echo \"selfkill $svc $n $$\" $(date +%s) >> \"$rec/events\"\n  kill -KILL $$\n";
        break;
    }
    s += "  ;;\n";
  }
  s += "esac\n";
  write_file(qdx_dir() + service_program(service).substr(4), s, 0755);
}

pid_t Harness::start(const std::vector<std::string> &args) {
  write_identity_files();
  for (const char *svc : kServices) write_stand_in(svc);

  const std::string qdx = qdx_dir(), passwd = tmp_ / "etc/passwd", group = tmp_ / "etc/group";
  const std::string out = tmp_ / "out/stdout", err = tmp_ / "out/stderr";
  const std::string prog = program_path();
  const std::string tagenv = std::string(kTagVar) + "=" + tag_;
  std::vector<std::string> argv_s{prog};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers lead into argv_s, which must not change or go away before execv.
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int console[2] = {-1, -1};
  // Close-on-exec drops the original pipe ends at execv; the copies that dup2 makes on 1 and 2 do
  // not inherit the flag and stay open.
  if (console_pipe_ && pipe2(console, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies does not leave a foreground daemon behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Each setup step that fails has its own exit code, 120 to 126, which wait_exit() returns
    // inside the wait status.
    if (unshare(CLONE_NEWNS) != 0) _exit(120);
    // A new namespace may still share mount events with the old one. Without this the bind mounts
    // below could spread to the whole system, so it has to come before them.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
    if (mount(qdx.c_str(), "/qdx", nullptr, MS_BIND, nullptr) != 0) _exit(122);
    if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) _exit(123);
    if (mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) _exit(124);
    const int in = open("/dev/null", O_RDONLY);
    // Opened for appending, so a second start() by the same harness adds to the earlier output,
    // and queries see both.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(125);
    dup2(in, 0);
    dup2(console_pipe_ ? console[1] : o, 1);
    dup2(console_pipe_ ? console[1] : e, 2);
    // putenv keeps the pointer instead of a copy; tagenv lives until execv, which is long enough.
    putenv(const_cast<char *>(tagenv.c_str()));
    // Signals the test runner may have blocked or ignored must not leak in.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
    execv(prog.c_str(), argv.data());
    _exit(126);
  }
  reaped_ = false;
  if (console_pipe_) {
    // The parent must give up its write end, or the reader would never reach end of file.
    close(console[1]);
    console_reader_ = std::thread([this, fd = console[0], out] {
      // Each tenth of a second at most a tenth of the rate.
      const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      std::vector<char> buf(1 << 20);
      while (!console_quit_.load()) {
        // At a rate of 100000 this allows 10000 bytes per turn; the buffer caps a turn at 1 MiB
        // whatever the rate.
        const size_t budget = std::min(buf.size(), console_rate_.load() / 10);
        if (budget > 0) {
          pollfd p{fd, POLLIN, 0};
          // The timeout returns control to the loop condition, so a silent console cannot keep the
          // destructor waiting in join.
          if (poll(&p, 1, 100) <= 0) continue;
          const ssize_t n = read(fd, buf.data(), budget);
          if (n == 0) break;
          if (n > 0 && write(file, buf.data(), static_cast<size_t>(n)) != n) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      close(file);
      close(fd);
      console_done_.store(true);
    });
  }
  return pid_;
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like, or -1 after a timeout or
// when nothing was started. A child that is already reaped (ECHILD) counts as done but also gives
// -1. After a timeout the call may be repeated.
int Harness::wait_exit(int timeout_s) {
  if (pid_ <= 0) return -1;
  int status = -1;
  const bool done = wait_until(
      [&] {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        return r == pid_ || (r < 0 && errno == ECHILD);
      },
      timeout_s);
  if (!done) return -1;
  reaped_ = true;
  return status;
}

// Looks for another process running this harness's own copy of the program, skipping the one that
// start() forked. 0 when there is none.
pid_t Harness::find_detached_daemon() const {
  DIR *d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent *e = readdir(d)) {
    const pid_t p = static_cast<pid_t>(atol(e->d_name));
    // Entries of /proc that are not process numbers turn into 0 and are skipped here.
    if (p <= 0 || p == pid_) continue;
    char link[4096];
    const ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    // readlink does not terminate its result, hence the byte kept free above.
    link[n] = '\0';
    if (program_path() == link) {
      found = p;
      break;
    }
  }
  closedir(d);
  return found;
}

std::vector<pid_t> Harness::live_processes() const {
  std::vector<pid_t> pids;
  const std::string needle = std::string(kTagVar) + "=" + tag_;
  DIR *d = opendir("/proc");
  if (!d) return pids;
  while (dirent *e = readdir(d)) {
    const pid_t p = static_cast<pid_t>(atol(e->d_name));
    if (p <= 0 || p == getpid()) continue;
    const std::string env = read_file("/proc/" + std::string(e->d_name) + "/environ");
    // The tag must fill a whole environment entry, bounded by NUL bytes or the ends of the block;
    // otherwise the tag /tmp/a would also match a process tagged /tmp/ab.
    for (size_t at = env.find(needle); at != std::string::npos; at = env.find(needle, at + 1)) {
      const bool starts = at == 0 || env[at - 1] == '\0';
      const size_t end = at + needle.size();
      if (starts && (end == env.size() || env[end] == '\0')) {
        pids.push_back(p);
        break;
      }
    }
  }
  closedir(d);
  return pids;
}

void Harness::kill_all() {
  // One pass is not enough, since a process may fork between the listing and its kill. The rounds
  // are limited to 100 with 20 ms between them, about two seconds of waiting.
  for (int round = 0; round < 100; ++round) {
    const std::vector<pid_t> pids = live_processes();
    if (pids.empty()) break;
    for (pid_t p : pids) kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The direct child is handled by pid as well: before its execv the tag does not show in /proc,
  // and it has to be reaped in either case.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

std::string Harness::stdout_text() const { return read_file(tmp_ / "out/stdout"); }
std::string Harness::stderr_text() const { return read_file(tmp_ / "out/stderr"); }

// Records from stdout come first, then those from stderr, so positions in the result say nothing
// about the order between the two streams.
std::vector<RawLine> Harness::console() const {
  std::vector<RawLine> lines = parse_raw_text(stdout_text(), "stdout");
  std::vector<RawLine> err = parse_raw_text(stderr_text(), "stderr");
  lines.insert(lines.end(), err.begin(), err.end());
  return lines;
}

std::vector<RawLine> Harness::raw_log() const { return parse_raw_text(read_file(logs_dir() + "/pemo.raw"), "raw"); }

// Tests the condition before the deadline, so it runs at least once even with a timeout of 0. The
// steady clock keeps changes of the system time out of it.
bool Harness::wait_until(const std::function<bool()> &pred, int timeout_s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Counts matches from the beginning of the output, not from the moment of the call: to wait for a
// second occurrence, pass a count of 2.
bool Harness::wait_message(int msgid, const std::string &contains, int timeout_s, size_t count, bool from_raw) const {
  return wait_until(
      [&] {
        size_t n = 0;
        for (const RawLine &l : from_raw ? raw_log() : console())
          if (l.msgid == msgid && l.text.find(contains) != std::string::npos) ++n;
        return n >= count;
      },
      timeout_s);
}

std::vector<std::string> Harness::events() const { return split_lines(read_file(tmp_ / "rec/events")); }

// The prefix must end at a blank or at the end of the line, so "start pemodb 1" does not pick up
// run 12.
std::vector<std::string> Harness::events_with(const std::string &prefix) const {
  std::vector<std::string> out;
  for (const std::string &e : events())
    if (e.compare(0, prefix.size(), prefix) == 0 && (e.size() == prefix.size() || e[prefix.size()] == ' '))
      out.push_back(e);
  return out;
}

int Harness::runs(const std::string &service) const {
  return atoi(read_file(tmp_ / ("rec/" + service + ".runs")).c_str());
}

// Run numbers start at 1. Call wait_run() first, since a record that does not exist yet just gives
// empty fields.
StartRecord Harness::record(const std::string &service, int run) const {
  StartRecord r;
  const std::string base = tmp_ / ("rec/" + service + "." + std::to_string(run));
  for (const std::string &l : split_lines(read_file(base))) {
    // Splits at the first blank only, so arguments or a directory that contain blanks stay whole.
    const size_t sp = l.find(' ');
    if (sp != std::string::npos) r.fields[l.substr(0, sp)] = l.substr(sp + 1);
  }
  for (const std::string &l : split_lines(read_file(base + ".fds"))) {
    const size_t arrow = l.find(" -> ");
    if (arrow == std::string::npos) continue;
    // In a listing line ending in "2 -> pipe:[77]" the word before the arrow is the descriptor, so
    // fds[2] becomes "pipe:[77]". Lines without an arrow, such as the total, are passed over.
    const size_t sp = l.rfind(' ', arrow - 1);
    r.fds[atoi(l.substr(sp + 1, arrow - sp - 1).c_str())] = l.substr(arrow + 4);
  }
  const std::string env = read_file(base + ".env");
  size_t at = 0;
  while (at < env.size()) {
    // Entries are separated by NUL bytes; the last one is taken even if its terminator is absent,
    // and empty ones are left out.
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (end > at) r.env.push_back(env.substr(at, end - at));
    at = end + 1;
  }
  return r;
}

bool Harness::wait_run(const std::string &service, int run, int timeout_s) const {
  const std::string path = tmp_ / ("rec/" + service + "." + std::to_string(run));
  // Existence is enough of a test, because the script renames the finished record into place.
  return wait_until([&] { return access(path.c_str(), F_OK) == 0; }, timeout_s);
}

}  // namespace scenario
