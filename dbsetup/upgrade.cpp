// Upgrade of an older cluster into a new one with pg_upgrade. For the time of
// the upgrade both clusters admit the database account as the cluster
// superuser over their Unix sockets (a peer line and its map); those lines
// are removed again on every path the run controls.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"

using dbsetup::join;

int dbsetup_run_pg_upgrade(const char *srcdata, const char *newdata, const char *oldbin, const char *newbin,
                           int oldport, int newport, int check, spawn_user_context_t *user) {
  char prog[DBSETUP_PATH_MAX];
  dbsetup_pg_program("pg_upgrade", prog, sizeof prog);
  char oldport_arg[80];
  char newport_arg[80];
  kb_snprintf(oldport_arg, sizeof oldport_arg, "-p %d", oldport);
  kb_snprintf(newport_arg, sizeof newport_arg, "-P %d", newport);
  const std::string super = dbsetup_superuser();
  const std::string src = srcdata, dst = newdata, ob = oldbin, nb = newbin;
  const char *argv[] = {
      prog,   "-U",        super.c_str(), "-b",        ob.c_str(),  "-B",        nb.c_str(),
      "-d",   src.c_str(), "-D",          dst.c_str(), oldport_arg, newport_arg, check ? "--check" : nullptr,
      nullptr};
  if (dbsetup_run_program(const_cast<char *const *>(argv), nullptr, user, DBSETUP_UPGRADE_WORKDIR) < 0) {
    msg_print(107558, SEV_ERROR, MSG_STDERR, "The binary '%s' did not launch or complete successfully\n", ARG_PATH,
              prog);
    return -1;
  }
  return 0;
}

namespace {

// ---- The backup copy's owners --------------------------------------------------------

std::string g_copy_src;  // nftw has no user argument
int g_copy_dst_fd = -1;
int g_copy_err;

// The entry's counterpart is reached through the copy's open directory, so a
// link that the database account puts at the copy's name (its parent may be
// the account's) hands nothing outside the copy to the account.
int own_like_source(const char *path, const struct stat *st, int, struct FTW *) {
  std::string rel = path + g_copy_src.size();
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  const int rc = rel.empty() ? fchown(g_copy_dst_fd, st->st_uid, st->st_gid)
                             : fchownat(g_copy_dst_fd, rel.c_str(), st->st_uid, st->st_gid, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    g_copy_err = errno;
    DPRINTF(1, "Unable to change owner of '%s': %s\n", rel.c_str(), kb_strerror(errno));
  }
  return 0;
}

}  // namespace

int dbsetup_copy_owners(const char *src, int dst_fd) {
  g_copy_src = kb_path_to_local(src);
  g_copy_dst_fd = dst_fd;
  g_copy_err = 0;
  const int r = nftw(g_copy_src.c_str(), own_like_source, 32, FTW_PHYS | FTW_DEPTH);
  g_copy_dst_fd = -1;
  return r == 0 && g_copy_err == 0 ? 0 : -1;
}

namespace {

// The copy just made, opened without following a link at its name: still a
// directory of this process's user, or -1.
int open_fresh_copy(const std::string &dir) {
  const int fd = open(kb_path_to_local(dir.c_str()), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid())) {
    close(fd);
    return -1;
  }
  return fd;
}

bool remove_dir(const std::string &dir) {
  DPRINTF(1, "Deleting directory: %s\n", dir.c_str());
  if (remove_tree(dir.c_str())) {
    msg_print(186988, SEV_ERROR, MSG_STDERR, "Unable to delete the directory: %s", ARG_PATH, dir.c_str());
    return false;
  }
  return true;
}

// -t and -T without trailing "/"; empty for an absent text or "/" itself.
std::string directory_text(const char *text) {
  if (!text) return std::string();
  std::string out = text;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// One run of the upgrade: its paths and what it has done so far.
struct Upgrade {
  std::string olddir, newdir;
  std::string olddata, newdata, backup, backupdata, srcdata;
  bool backup_mode = false, init = false, check = false;
  bool newdir_existed = false, newdata_existed = false;
  bool new_trusted = false, src_trusted = false;
  int oldport = 0, newport = 0;
  const char *oldbin = nullptr, *newbin = nullptr;
  spawn_user_context_t *user = nullptr;
  dbsetup::PinnedDir old_pin, new_pin, backup_pin;
};

// The temporary login of pg_upgrade (see add_upgrade_lines) leaves the data
// directory again; the rest of its files stays as it was.
void remove_trust(const std::string &datadir, const std::string &shown) {
  DPRINTF(1, "Removing trust mode in pg_hba.conf for database dir: %s\n", shown.c_str());
  if (dbsetup::remove_upgrade_lines(datadir.c_str()) != 0)
    msg_print(186997, SEV_ERROR, MSG_STDERR, "Unable to create %s without trust mode\n", ARG_PATH, "pg_hba.conf");
}

// The new cluster gets the product's client authentication block first.
bool add_trust(const std::string &datadir, bool product_block) {
  DPRINTF(1, "Creating pg_hba.conf with trust mode in database dir: %s\n", datadir.c_str());
  if ((!product_block || dbsetup_write_pg_hba(datadir.c_str(), 0) == 0) &&
      dbsetup::add_upgrade_lines(datadir.c_str()) == 0)
    return true;
  msg_print(107547, SEV_ERROR, MSG_STDERR, "Unable to create %s\n", ARG_PATH, "pg_hba.conf");
  return false;
}

// The cluster keeps data outside its directory: its WAL or a tablespace
// through a link, which a copy of the directory would share.
bool keeps_data_outside(const std::string &datadir) {
  struct stat st;
  for (const char *wal : {"pg_wal", "pg_xlog"}) {
    const std::string path = join(datadir.c_str(), wal);
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  const std::string tblspc = join(datadir.c_str(), "pg_tblspc");
  DIR *d = tblspc.empty() ? nullptr : opendir(tblspc.c_str());
  if (!d) return false;
  bool any = false;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) any = true;
  closedir(d);
  return any;
}

// The backup copy of -s. 0, or -1 after its message.
int make_backup(const Upgrade &u) {
  if (keeps_data_outside(u.olddata)) {
    msg_print(0, SEV_ERROR, MSG_STDERR,
              "The cluster in %s keeps its WAL or a tablespace outside its directory; a backup "
              "copy would share them with the original, so -s cannot be used\n",
              ARG_PATH, u.olddata.c_str());
    return -1;
  }
  DPRINTF(1, "Checking if backup dir exist\n");
  if (kb_access(u.backup.c_str(), F_OK) == 0 && remove_tree(u.backup.c_str())) {
    msg_print(186988, SEV_ERROR, MSG_STDERR, "Unable to delete the directory: %s", ARG_PATH, u.backup.c_str());
    return -1;
  }
  DPRINTF(1, "Making copy of directory: %s to %s\n", u.olddir.c_str(), u.backup.c_str());
  KBFd copy;
  if (kb_copy_dir(u.olddir.c_str(), u.backup.c_str()) != 0 || (copy.fd = open_fresh_copy(u.backup)) < 0 ||
      dbsetup_copy_owners(u.olddir.c_str(), copy.fd) != 0) {
    msg_print(186989, SEV_ERROR, MSG_STDERR, "Backing up of older version database directory failed.\n");
    return -1;
  }
  return 0;
}

// Something (also a link) is at the path.
bool entry_exists(const std::string &path) {
  struct stat st;
  return lstat(kb_path_to_local(path.c_str()), &st) == 0;
}

// Steps from the new cluster to pg_upgrade; false at the first failure.
bool run_steps(Upgrade &u) {
  if (u.init) {
    u.newdir_existed = entry_exists(u.newdir);
    u.newdata_existed = entry_exists(u.newdata);
    if (dbsetup_make_db_dir(u.newdir.c_str(), g_dbsetup.user) == 0) return false;
    DPRINTF(1, "Running initdb for Newer Version DB directory: %s\n", u.newdata.c_str());
    if (dbsetup_run_initdb(u.newdata.c_str(), u.user) < 0 || dbsetup::interrupted()) return false;
  }
  if (!u.new_pin.open(u.newdata)) return false;
  if (!add_trust(u.newdata, true)) return false;
  u.new_trusted = true;
  if (!add_trust(u.srcdata, false)) return false;
  u.src_trusted = true;
  if (dbsetup::interrupted()) return false;
  DPRINTF(1, "Creating %s in database dir: %s\n", DBSETUP_SERVER_CONF, u.newdata.c_str());
  if (dbsetup_write_server_conf(u.newdata.c_str(), u.newport) != 0) {
    msg_print(107547, SEV_ERROR, MSG_STDERR, "Unable to create %s\n", ARG_PATH, DBSETUP_SERVER_CONF);
    return false;
  }
  if (dbsetup_create_certificates(u.newdata.c_str()) != 0) {
    msg_print(186990, SEV_ERROR, MSG_STDERR,
              "Unable to create certificates in the higher version database directory\n");
    return false;
  }
  if (dbsetup::interrupted()) return false;
  if (u.check) {
    DPRINTF(1, "Running pg_upgrade --check\n");
    if (dbsetup_run_pg_upgrade(u.srcdata.c_str(), u.newdata.c_str(), u.oldbin, u.newbin, u.oldport, u.newport, 1,
                               u.user) != 0) {
      msg_print(186994, SEV_ERROR, MSG_STDERR, "pg_upgrade --check failed \n");
      return false;
    }
  }
  if (dbsetup::interrupted()) return false;
  DPRINTF(1, "Running pg_upgrade --check Succeeded, Now running pg_upgrade to start db upgrade\n");
  if (dbsetup_run_pg_upgrade(u.srcdata.c_str(), u.newdata.c_str(), u.oldbin, u.newbin, u.oldport, u.newport, 0,
                             u.user) != 0) {
    msg_print(186995, SEV_ERROR, MSG_STDERR, "pg_upgrade failed \n");
    return false;
  }
  return dbsetup::interrupted() == 0;
}

void success_path(const Upgrade &u) {
  DPRINTF(0, "pg_upgrade Succeeded\n");
  remove_trust(u.newdata, u.newdir);
  if (!u.backup_mode) remove_trust(u.olddata, u.olddir);
  if (u.backup_mode) remove_dir(u.backup);
}

void failure_path(const Upgrade &u) {
  dbsetup::stop_forwarding();
  if (int sig = dbsetup::interrupted()) {
    // A program ended by the signal may have left a server running with the
    // trust lines loaded.
    DPRINTF(1, "Upgrade interrupted by signal %d\n", sig);
    dbsetup_stop_server(u.newdata.c_str(), u.user);
    dbsetup_stop_server(u.srcdata.c_str(), u.user);
  }
  remove_trust(u.olddata, u.olddir);
  if (u.backup_mode && u.src_trusted) remove_trust(u.backupdata, u.backup);
  // With -i only what this run made goes; a new directory that stays loses
  // its trust line.
  bool new_removed = false;
  if (u.init && !u.newdir_existed)
    new_removed = remove_dir(u.newdir);
  else if (u.init && !u.newdata_existed)
    new_removed = remove_dir(u.newdata);
  if (u.new_trusted && !new_removed && kb_access(u.newdata.c_str(), F_OK) == 0) remove_trust(u.newdata, u.newdir);
}

}  // namespace

int dbsetup_upgrade(const char *olddir, const char *newdir, const char *oldbin, const char *newbin, int oldport,
                    int newport, int check, int init, int backup, spawn_user_context_t *user) {
  Upgrade u;
  u.olddir = directory_text(olddir);
  u.newdir = directory_text(newdir);
  if (u.olddir.empty() || u.newdir.empty() || !oldbin || !newbin || !*oldbin || !*newbin) {
    msg_print(186987, SEV_ERROR, MSG_STDERR, "Invalid input parameters\n");
    return -1;
  }
  u.olddata = join(u.olddir.c_str(), "pgdata");
  u.newdata = join(u.newdir.c_str(), "pgdata");
  u.backup = u.olddir + ".9.2";
  u.backupdata = join(u.backup.c_str(), "pgdata");
  if (u.olddata.empty() || u.newdata.empty() || u.backupdata.empty()) {
    msg_print(186987, SEV_ERROR, MSG_STDERR, "Invalid input parameters\n");
    return -1;
  }
  // The old cluster must be there before anything is made for the new one.
  if (kb_access(join(u.olddata.c_str(), "PG_VERSION").c_str(), F_OK) != 0) {
    msg_print(0, SEV_ERROR, MSG_STDERR, "Path %s does not contain database\n", ARG_PATH, u.olddir.c_str());
    return -1;
  }
  u.backup_mode = backup != 0;
  u.init = init != 0;
  u.check = check != 0;
  u.srcdata = u.backup_mode ? u.backupdata : u.olddata;
  u.oldport = oldport;
  u.newport = newport;
  u.oldbin = oldbin;
  u.newbin = newbin;
  u.user = user;

  if (!u.old_pin.open(u.olddata)) return -1;
  if (u.backup_mode && (make_backup(u) != 0 || !u.backup_pin.open(u.backupdata))) return -1;

  dbsetup::catch_interrupts(true);
  const bool ok = run_steps(u);
  dbsetup::stop_forwarding();
  if (ok)
    success_path(u);
  else
    failure_path(u);
  const int sig = dbsetup::interrupted();
  dbsetup::catch_interrupts(false);
  if (sig) DPRINTF(1, "Upgrade ended after signal %d\n", sig);
  return ok ? 0 : -1;
}
