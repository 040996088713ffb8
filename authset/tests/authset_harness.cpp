/*
 * Runs a copy of the real program from a temporary root and hands back its status and output. run
 * forks a child that, for isolated runs, first mounts the prepared hosts, nsswitch and CA files;
 * the child calls the before hook, forks once more to exec the program, then calls the after hook.
 * Statuses 120 to 124 and 127 stand for a failed step of the harness itself. The mount and fill
 * helpers at the end are meant for those hooks.
 */
#include "authset_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "https_stub.h"
#include "pki.h"

namespace authset_test {

const char kCatalogNotice[] =
    "\n\n!!! File open failed: /opt/qdx/configcat\n!!! UI would not display correctly in Locale for VL "
    "resources.\n\n";

const char kUsage[] =
    "Usage: zorauthset  [-ct] -h hostname -p port\n"
    "-c: Update configuration to use the specified authentication host and port number\n"
    "-t: Validate the specified authentication host and port number\n"
    "-h: Authentication server hostname\n"
    "-p: Authentication server port number\n";

namespace {

// The host name inside the namespace (the runtime resolves its own name).
const char kHostName[] = "quelt-host";

// Files shared by every run of the test process.
struct SystemFiles {
  // Must stay the first member: the paths below are built from it in declaration order.
  testsupport::TempDir dir;
  std::string hosts = dir / "hosts";
  std::string nsswitch = dir / "nsswitch.conf";
  std::string foreign_ca = dir / "foreign-ca.pem";
  SystemFiles() {
    testsupport::write_file(hosts,
                            "127.0.0.1\tlocalhost\n"
                            "::1\tlocalhost ip6-localhost\n"
                            "127.0.0.2\tauthsvc.test authsvc\n"
                            "127.0.0.3\tother.test\n"
                            "127.0.1.1\tquelt-host\n");
    // With files as the only source, a name missing from hosts fails without asking a DNS server.
    testsupport::write_file(nsswitch, "hosts: files\n");
    auto r = testpki::make_ca(dir.path(), "foreign-ca", "'/CN=Foreign CA'", testpki::Key::ec_p256, 2);
    if (r.status != 0) throw std::runtime_error("openssl: " + r.out);
  }
};

SystemFiles &system_files() {
  static SystemFiles files;
  return files;
}

// Mode 0755 lets a run under another uid execute the copy.
void copy_program(const std::string &to) {
  auto r = testsupport::run_shell("cp '" ZORAUTHSET_PATH "' '" + to + "' && chmod 0755 '" + to + "'");
  if (r.status != 0) throw std::runtime_error("copying the program: " + r.err);
}

// Runs the program in the current process's child and waits for it.
int exec_and_wait(const Installation &inst, const std::vector<std::string> &args, const RunOptions &opts) {
  std::vector<std::string> words{inst.program()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char locale_env[] = "LC_ALL=C";
  char *envp[] = {path_env, locale_env, nullptr};
  // exec replaces its process, so a second child runs the program and this one survives to call
  // the after hook.
  const pid_t pid = fork();
  if (pid < 0) return 122;
  if (pid == 0) {
    // Groups and gid go first: once setuid has given up root, the kernel would refuse both.
    if (opts.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(opts.gid) != 0 || setuid(opts.uid) != 0)) _exit(123);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 124;
  // A death by signal becomes 128 plus its number, so signal 11 gives 139; the program's -1
  // arrives as 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Installation::Installation() {
  for (const char *d : {"bin", "etc", "logs"})
    if (mkdir((dir_ / d).c_str(), 0755) != 0) throw std::runtime_error("mkdir");
  chmod(root().c_str(), 0755);  // other users' runs reach the program
  copy_program(program());
}

std::vector<std::string> Installation::etc_extras() const {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(etc().c_str()), closedir);
  if (!d) return names;
  while (dirent *e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "davo.conf") names.push_back(name);
  }
  return names;
}

Result run(const Installation &inst, const std::vector<std::string> &args, const RunOptions &opts) {
  // Called here in the parent so that the files are made once; first called in the child, they
  // would be made anew for each run.
  SystemFiles &files = system_files();
  const std::string bundle = opts.ca_bundle.empty() ? axtest::pki().ca : opts.ca_bundle;
  testsupport::RunResult r = testsupport::capture_child([&]() -> int {
    if (opts.isolated && !testsupport::enter_private_mounts({{files.hosts, "/etc/hosts"},
                                                             {files.nsswitch, "/etc/nsswitch.conf"},
                                                             {bundle, "/etc/ssl/certs/ca-certificates.crt"}},
                                                            kHostName))
      return 120;
    // A false before hook skips the program; a false after hook replaces the program's status with
    // 121.
    if (opts.before && !opts.before()) return 121;
    const int status = exec_and_wait(inst, args, opts);
    if (opts.after && !opts.after()) return 121;
    return status;
  });
  Result out{r.status, r.out, r.err, false};
  const std::string notice = kCatalogNotice;
  if (out.err.compare(0, notice.size(), notice) == 0) {
    out.err.erase(0, notice.size());
    out.notice = true;
  }
  return out;
}

const std::string &foreign_ca_bundle() { return system_files().foreign_ca; }

bool have_ipv6_loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The port stays 0, so the kernel picks a free one and a busy port cannot pass for missing IPv6.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool remount_read_only(const std::string &dir) {
  // Linux ignores MS_RDONLY while making a bind mount, so a second call is needed; its MS_BIND
  // limits the change to this mount point.
  return mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool mount_small_tmpfs(const std::string &dir, size_t size) {
  // The new mount hides what dir held, so files needed there must be written after it.
  const std::string opts = "size=" + std::to_string(size) + ",mode=0755";
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

bool fill_file_system(const std::string &dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char block[512];
  memset(block, 'x', sizeof block);
  while (write(fd, block, sizeof block) > 0) {
  }
  // Also the last bytes that a partial write left.
  while (write(fd, block, 1) == 1) {
  }
  // errno still belongs to the failed one-byte write; close could change it, so it is read first.
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

}  // namespace authset_test
