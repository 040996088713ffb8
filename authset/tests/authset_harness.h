// Black-box harness for zorauthset: a temporary installation root holding a
// copy of the program in bin/ (the program finds its root from its own
// place), etc/ and logs/, and runs of the real program. Runs that need the
// system's name and trust settings happen as root in private mount and UTS
// namespaces with a hosts file (localhost, authsvc.test with the alias
// authsvc, other.test and the namespace's own host name), an nsswitch.conf that asks only that file, and a CA
// bundle bind-mounted over the system's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport.h"

namespace authset_test {

// What the runtime prints on standard error when the product "zor" starts
// without /opt/qdx/configcat.
extern const char kCatalogNotice[];
// The five usage lines on standard output.
extern const char kUsage[];

class Installation {
 public:
  Installation();
  const std::string &root() const { return dir_.path(); }
  std::string program() const { return root() + "/bin/zorauthset"; }
  std::string etc() const { return root() + "/etc"; }
  std::string conf() const { return root() + "/etc/davo.conf"; }
  std::string marker() const { return root() + "/logs/add_admin_grp"; }
  void write_conf(const std::string &text) const { testsupport::write_file(conf(), text); }
  std::string read_conf() const { return testsupport::read_file(conf()); }
  // Names in etc/ other than davo.conf (left-over new files).
  std::vector<std::string> etc_extras() const;

 private:
  testsupport::TempDir dir_;
};

struct Result {
  int status = -1;      // exit status as the shell sees it
  std::string out;      // standard output
  std::string err;      // standard error without the catalog notice
  bool notice = false;  // the catalog notice came first on standard error
};

struct RunOptions {
  bool isolated = true;   // private mount namespace (needs root)
  std::string ca_bundle;  // bound over the system's bundle; empty: the test CA
  // Run inside the namespace before and after the program (false: the run
  // fails with status 121).
  std::function<bool()> before, after;
  uid_t uid = 0;  // with gid, the user the program runs as (0: as is)
  gid_t gid = 0;
};

// Runs the installation's program with the arguments.
Result run(const Installation &inst, const std::vector<std::string> &args, const RunOptions &opts = {});

// A CA bundle with a CA that signed none of the stand-in's certificates.
const std::string &foreign_ca_bundle();

// 1 when a socket can be bound to ::1.
bool have_ipv6_loopback();

// Mounts a read-only bind of dir over itself (inside the namespace).
bool remount_read_only(const std::string &dir);
// Mounts a tmpfs of `size` bytes over dir (inside the namespace).
bool mount_small_tmpfs(const std::string &dir, size_t size);
// Fills the file system of dir with a filler file until it is full.
bool fill_file_system(const std::string &dir);

}  // namespace authset_test
