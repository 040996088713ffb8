// The database directory, initdb, the rewrites of pg_hba.conf and of the main
// configuration file, and the server's certificate and key.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbsetup.h"
#include "dbsetup_internal.h"
#include "liblocal.h"
#include "safefile.h"
#include "vesl.h"

namespace dbsetup {

std::string join(const char *dir, const char *name) {
  std::string out = std::string(dir) + "/" + name;
  if (out.size() >= DBSETUP_PATH_MAX) out.clear();
  return out;
}

}  // namespace dbsetup

using dbsetup::join;

namespace {

constexpr int kChunk = 80;  // one read: at most 79 characters of a line

// Reports a failed write of a rewritten or created file.
void write_failed(const std::string &path, int err) {
  msg_print(0, SEV_ERROR, MSG_STDERR, "Unable to write %s: %s\n", ARG_PATH, path.c_str(), ARG_ERRTEXT,
            kb_strerror(err));
}

}  // namespace

// ---- The database directory ---------------------------------------------------------

namespace {

// Reports a directory operand that is refused.
void refuse_dir(const char *dir, int err) {
  msg_print(107560, sys_code(SEV_CRITICAL, err), MSG_STDERR, "Unable to create directory %s: %s\n", ARG_PATH, dir,
            ARG_ERRTEXT, kb_strerror(err));
}

}  // namespace

int dbsetup_make_db_dir(const char *dir, const char *user) {
  // The account first: nothing is made for one that does not exist.
  struct passwd *pw = kb_getpwnam(user);
  if (!pw) {
    msg_print(107562, SEV_ERROR, MSG_STDERR, "Unable to get uid and gid of user %s\n", ARG_TEXT, user);
    return 0;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // The directory's parent may be the account's to write: the name is
  // never followed (a link there is refused), and owner and mode are set
  // through the descriptor of what was opened.
  if (kb_mkdir(dir, 0700) != 0 && errno != EEXIST) {
    refuse_dir(dir, errno);
    return 0;
  }
  const int fd = open(kb_path_to_local(dir), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    refuse_dir(dir, errno == ELOOP ? ENOTDIR : errno);
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != uid)) {
    msg_print(0, SEV_ERROR, MSG_STDERR, "The directory %s belongs to another account than root or %s\n", ARG_PATH, dir,
              ARG_TEXT, user);
    close(fd);
    return 0;
  }
  if (fchown(fd, uid, gid) != 0) {
    msg_print(0, SEV_WARNING, MSG_STDERR, "Could not change owner of %s to %s : %s\n", ARG_PATH, dir, ARG_COREFILE,
              user, ARG_ERRTEXT, kb_strerror(errno));
    close(fd);
    return 0;
  }
  if (fchmod(fd, 0700) != 0) {
    const int err = errno;
    msg_print(107563, sys_code(SEV_CRITICAL, err), MSG_STDERR, "Unable to change mode of directory %s: %s\n", ARG_PATH,
              dir, ARG_ERRTEXT, kb_strerror(err));
    close(fd);
    return 0;
  }
  close(fd);
  return 1;
}

// ---- initdb -----------------------------------------------------------------------------

namespace {

// What initdb wrote to its standard output: into db_output.log of the new
// data directory (where the server's log follows), or after a failure onto
// the tool's standard error.
void keep_initdb_output(int fd, const char *datadir, bool ok, uid_t uid, gid_t gid) {
  std::string text;
  char buf[4096];
  if (lseek(fd, 0, SEEK_SET) == 0)
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  if (!ok) {
    if (!text.empty()) kb_write_all(2, text.data(), text.size());
    return;
  }
  const std::string log = join(datadir, "db_output.log");
  const int out = log.empty() ? -1 : kb_create_fresh(dbsetup::local(log).c_str(), 0600, uid, gid);
  if (out < 0) return;
  kb_write_all(out, text.data(), text.size());
  close(out);
}

}  // namespace

int dbsetup_run_initdb(const char *datadir, spawn_user_context_t *user) {
  // The password file exists only for initdb, readable by the database
  // account alone, in a directory of this run that only root and that
  // account can use.
  const uid_t uid = user && user->pw ? user->pw->pw_uid : static_cast<uid_t>(-1);
  const gid_t gid = user && user->pw ? user->pw->pw_gid : static_cast<gid_t>(-1);
  dbsetup::RunDir dir;
  std::string line = std::string(g_dbsetup.password) + "\n";
  // Both files exist before the account gets the directory: nothing it
  // plants there can take their names.
  int outfd = -1;
  const bool made = dir.create("pemodbsetup") &&
                    dir.add_file(DBSETUP_PWFILE_NAME, line.data(), line.size(), uid, gid) &&
                    (outfd = dir.open_new("initdb.out")) >= 0 && dir.give_to(uid, gid);
  OPENSSL_cleanse(line.data(), line.size());
  const std::string pwfile = dir.path().empty() ? DBSETUP_PWFILE_NAME : dir.file(DBSETUP_PWFILE_NAME);
  if (!made) {
    if (outfd >= 0) close(outfd);
    msg_print(107557, SEV_ERROR, MSG_STDERR, "Unable to open file %s: %s\n", ARG_PATH, pwfile.c_str(), ARG_ERRTEXT,
              kb_strerror(errno));
    return -1;
  }
  char pwarg[DBSETUP_PATH_MAX + 16];
  kb_snprintf(pwarg, sizeof pwarg, "--pwfile=%s", pwfile.c_str());

  char prog[DBSETUP_PATH_MAX];
  dbsetup_pg_program("initdb", prog, sizeof prog);
  std::string super = dbsetup_superuser();
  std::string data = datadir;
  const char *argv[] = {prog, "-E",  "SQL_ASCII", "--no-locale", "-U",   super.c_str(),
                        "-A", "md5", pwarg,       data.c_str(),  nullptr};
  const int stdfds[3] = {0, outfd >= 0 ? outfd : 1, 2};
  int r = dbsetup_run_program(const_cast<char *const *>(argv), stdfds, user, "/");
  dir.remove_file(DBSETUP_PWFILE_NAME);
  // initdb ran as the database account, which could have put a link in the
  // cluster's place.
  dbsetup::PinnedDir pin;
  if (r >= 0 && !pin.open(data)) {
    if (outfd >= 0) close(outfd);
    return -1;
  }
  if (outfd >= 0) {
    keep_initdb_output(outfd, datadir, r >= 0, uid, gid);
    close(outfd);
  }
  if (r < 0) {
    msg_print(107558, SEV_ERROR, MSG_STDERR, "The binary '%s' did not launch or complete successfully\n", ARG_PATH,
              prog);
    return -1;
  }
  return 0;
}

// ---- Configuration ------------------------------------------------------------------------

int dbsetup_configure(const char *datadir, int port) {
  DPRINTF(1, "Creating pg_hba.conf\n");
  if (int r = dbsetup_write_pg_hba(datadir, 0); r != 0) {
    msg_print(107547, SEV_ERROR, MSG_STDERR, "Unable to create %s\n", ARG_PATH, "pg_hba.conf");
    return r;
  }
  DPRINTF(1, "Creating %s\n", DBSETUP_SERVER_CONF);
  if (int r = dbsetup_write_server_conf(datadir, port); r != 0) {
    msg_print(107547, SEV_ERROR, MSG_STDERR, "Unable to create %s\n", ARG_PATH, DBSETUP_SERVER_CONF);
    return r;
  }
  DPRINTF(1, "Creating certificate files\n");
  if (int r = dbsetup_create_certificates(datadir); r != 0) {
    msg_print(107548, SEV_ERROR, MSG_STDERR, "Unable to create certificates\n");
    return r;
  }
  return 0;
}

namespace {

// The block that replaces everything from the first chunk holding "# TYPE".
// Line 4 (index 3) is written only in trust mode.
const char *const kHbaBlock[] = {
    "# TYPE\tDATABASE\tUSER\t\tADDRESS\t\tMETHOD\n",
    "#local\tall\t\tpemouser\t\t127.0.0.1/32\tmd5\n",
    "# IPv4 local connections:\n",
    "local\tall\t\tall\t\t\t\t\ttrust\n",
    "host\tall\t\tpemouser\t\t127.0.0.1/32\tmd5\n",
    "host\tall\t\tpemouser\t\tsamehost\tmd5\n",
    "host\treplication\tpemouser\t\t127.0.0.1/32\tmd5\n",
    "host\treplication\tpemouser\t\tsamehost\tmd5\n",
    "hostssl\tpemo\tpemoreaduser\tall\t\tmd5\n",
    "# IPv6 local connections:\n",
    "host\tall\t\tpemouser\t\t::1/128\t\tmd5\n",
    "host\treplication\tpemouser\t\t::1/128\t\tmd5\n",
    "host\tall\t\tpemoreaduser\t::1/128\t\tmd5\n",
};
constexpr size_t kTrustLine = 3;

// Copies `in` chunk by chunk into `out`, handing each chunk to `edit`, which
// writes it (or what replaces it) and returns false to stop reading; it is
// told whether the chunk starts a line.
template <typename Edit>
void copy_chunks(FILE *in, KBSafeFile &out, Edit edit) {
  char chunk[kChunk];
  bool line_start = true;
  while (kb_fgets(chunk, sizeof chunk, in)) {
    if (!edit(chunk, out, line_start)) break;
    const size_t n = strlen(chunk);
    line_start = n > 0 && chunk[n - 1] == '\n';
  }
}

// Rewrites the configuration file `path` through the temporary file `tmp`:
// `first` is written, then the old file is read chunk by chunk and handed to
// `edit` (see copy_chunks); the copy keeps the old file's mode and gets the
// recorded owner (taken from the old file first when take_owner is set),
// then replaces it. A failure to read the old file is reported with `code`;
// 0 or -1 after the message.
template <typename Edit>
int rewrite_conf(const std::string &path, const std::string &tmp, int code, bool take_owner, const std::string &first,
                 Edit edit) {
  struct stat st;
  FILE *in = dbsetup::open_for_reading(dbsetup::local(path), &st);
  if (!in) {
    msg_print(107549, code, MSG_STDERR, "Could not open file %s for reading: %s\n", ARG_PATH, path.c_str(), ARG_ERRTEXT,
              kb_strerror(errno));
    return -1;
  }
  if (take_owner) {
    g_dbsetup.owner_uid = st.st_uid;
    g_dbsetup.owner_gid = st.st_gid;
  }
  KBSafeFile out;
  if (!out.create(dbsetup::local(tmp), st.st_mode & 0777, g_dbsetup.owner_uid, g_dbsetup.owner_gid)) {
    msg_print(107551, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Could not open file %s for writing: %s\n", ARG_PATH,
              tmp.c_str(), ARG_ERRTEXT, kb_strerror(errno));
    kb_fclose(in);
    return -1;
  }
  if (!first.empty()) out.note(kb_fprintf(out.stream(), "%s", first.c_str()));
  copy_chunks(in, out, edit);
  const bool read_error = ferror(in) != 0;
  kb_fclose(in);
  if (read_error) {
    msg_print(107549, code, MSG_STDERR, "Could not open file %s for reading: %s\n", ARG_PATH, path.c_str(), ARG_ERRTEXT,
              kb_strerror(EIO));
    return -1;
  }
  if (out.commit(dbsetup::local(path))) return 0;
  write_failed(path, errno);
  return -1;
}

// The upgrade's temporary lines. The pg_hba.conf line names no operating-
// system account (the map does), so every run recognises a left-over one.
constexpr const char *kUpgradeMap = "pemodbsetup";

std::string upgrade_hba_line(void) {
  return std::string("local\tall\t\t") + dbsetup_superuser() + "\t\t\t\t\tpeer map=" + kUpgradeMap + "\n";
}

std::string upgrade_ident_line(void) {
  return std::string(kUpgradeMap) + "\t" + g_dbsetup.user + "\t" + dbsetup_superuser() + "\n";
}

// The chunk is (the start of) a line of the upgrade's own.
bool is_upgrade_hba_line(const char *chunk, bool line_start) { return line_start && upgrade_hba_line() == chunk; }

bool is_upgrade_ident_line(const char *chunk, bool line_start) {
  const size_t n = strlen(kUpgradeMap);
  return line_start && strncmp(chunk, kUpgradeMap, n) == 0 && (chunk[n] == '\t' || chunk[n] == ' ');
}

// Puts `first` before the file's lines (nothing when empty) and drops the
// lines `ours` recognises (with the chunks that continue them).
template <typename Ours>
int edit_own_lines(const std::string &path, const std::string &tmp, const std::string &first, Ours ours) {
  bool dropping = false;
  return rewrite_conf(path, tmp, 3, true, first, [&](const char *chunk, KBSafeFile &o, bool line_start) {
    if (line_start) dropping = ours(chunk, line_start);
    if (!dropping) o.note(kb_fprintf(o.stream(), "%s", chunk));
    return true;
  });
}

}  // namespace

namespace dbsetup {

int add_upgrade_lines(const char *datadir) {
  if (edit_own_lines(join(datadir, "pg_ident.conf"), join(datadir, "pg_ident_tmp.conf"), upgrade_ident_line(),
                     is_upgrade_ident_line) != 0)
    return -1;
  return edit_own_lines(join(datadir, "pg_hba.conf"), join(datadir, "pg_hba_tmp.conf"), upgrade_hba_line(),
                        is_upgrade_hba_line);
}

int remove_upgrade_lines(const char *datadir) {
  const int hba =
      edit_own_lines(join(datadir, "pg_hba.conf"), join(datadir, "pg_hba_tmp.conf"), "", is_upgrade_hba_line);
  const int ident =
      edit_own_lines(join(datadir, "pg_ident.conf"), join(datadir, "pg_ident_tmp.conf"), "", is_upgrade_ident_line);
  return hba == 0 && ident == 0 ? 0 : -1;
}

}  // namespace dbsetup

int dbsetup_write_pg_hba(const char *datadir, int trust) {
  // A line an interrupted upgrade left goes too.
  bool dropping = false;
  return rewrite_conf(join(datadir, "pg_hba.conf"), join(datadir, "pg_hba_tmp.conf"), 3, true, "",
                      [trust, &dropping](const char *chunk, KBSafeFile &o, bool line_start) {
                        if (line_start) dropping = is_upgrade_hba_line(chunk, line_start);
                        if (dropping) return true;
                        if (!strstr(chunk, "# TYPE")) {
                          o.note(kb_fprintf(o.stream(), "%s", chunk));
                          return true;
                        }
                        for (size_t i = 0; i < sizeof kHbaBlock / sizeof kHbaBlock[0]; i++)
                          if (i != kTrustLine || trust == 1) o.note(kb_fprintf(o.stream(), "%s", kHbaBlock[i]));
                        return false;
                      });
}

namespace {

struct ConfLine {
  const char *key;
  const char *line;  // a format; the port line takes the port
};

const ConfLine kConfLines[] = {
    {"listen_addresses", "listen_addresses = '127.0.0.1,::1'\t\t\t# what IP address(es) to listen on;\n"},
    {"port =", "port = %d\t\t\t\t# (change requires restart)\n"},
    {"#ssl = off", "ssl = on\t\t# (change requires restart)\n"},
    {"#ssl_ciphers =",
     "ssl_ciphers = 'TLSv1.2:HIGH:!SSLv3:!NULL:!ADH:!MEDIUM:!LOW:!EXP:!MD5:!RC4:!3DES:@STRENGTH' "
     "#allowed SSL ciphers\n"},
    {"#ssl_cert_file", "ssl_cert_file = 'server.crt'\t\t# (change requires restart)\n"},
    {"#ssl_key_file", "ssl_key_file = 'server.key'\t\t# (change requires restart)\n"},
    {"#log_destination", "log_destination = 'stderr'\t\t# Valid values are combinations of\n"},
    {"#logging_collector", "logging_collector = on\t\t# Enable capturing of stderr and csvlog\n"},
    {"#log_directory", "log_directory = 'pg_log'\t\t# directory where log files are written,\n"},
    {"#log_filename", "log_filename = 'postgresql-%%a.log'\t\t# log file name pattern,\n"},
    {"#log_truncate_on_rotation", "log_truncate_on_rotation = on\t\t#  If on, an existing log file with the\n"},
    {"#log_rotation_age", "log_rotation_age = 1440\t\t#  Automatic rotation of logfiles will\n"},
    {"#wal_level", "wal_level = archive\t\t# minimal, archive, or hot_standby\n"},
    {"#max_wal_senders", "max_wal_senders = 2\t\t# max number of walsender processes\n"},
};
constexpr size_t kPortLine = 1;

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
int dbsetup_write_server_conf(const char *datadir, int port) {
  return rewrite_conf(join(datadir, DBSETUP_SERVER_CONF), join(datadir, DBSETUP_SERVER_CONF_TMP), 10022, false, "",
                      [port](const char *chunk, KBSafeFile &o, bool) {
                        for (size_t i = 0; i < sizeof kConfLines / sizeof kConfLines[0]; i++) {
                          if (!strstr(chunk, kConfLines[i].key)) continue;
                          // The lines are fixed texts of this program; only the port line has
                          // a conversion.
                          if (i == kPortLine)
                            o.note(kb_fprintf(o.stream(), kConfLines[i].line, port));
                          else
                            o.note(kb_fprintf(o.stream(), kConfLines[i].line));
                          return true;
                        }
                        o.note(kb_fprintf(o.stream(), "%s", chunk));
                        return true;
                      });
}
#pragma GCC diagnostic pop

// ---- Certificate and key ------------------------------------------------------------------

namespace {

// One PEM file of the pair: written in full under its temporary name, mode
// 0600 and the recorded owner from creation on. 0, or -1 after the message.
int write_pem(KBSafeFile &out, const std::string &path, const std::string &tmp, const char *pem, bool is_key) {
  if (!out.create(dbsetup::local(tmp), 0600, g_dbsetup.owner_uid, g_dbsetup.owner_gid)) {
    msg_print(107551, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Could not open file %s for writing: %s\n", ARG_PATH,
              tmp.c_str(), ARG_ERRTEXT, kb_strerror(errno));
    return -1;
  }
  if (out.write(pem, strlen(pem)) && out.finish()) return 0;
  const int err = errno;
  out.discard();
  if (is_key)
    msg_print(107555, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Could not write private key to file: %s\n", ARG_PATH,
              path.c_str());
  else
    msg_print(107554, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Could not write certificate to file %s: %s\n",
              ARG_PATH, path.c_str(), ARG_ERRTEXT, kb_strerror(err));
  return -1;
}

// Both files are complete before either replaces its old one, so that a
// failure never leaves a certificate beside a key it does not belong to.
int write_pair(const char *datadir, const char *cert, const char *key) {
  const std::string crt_path = join(datadir, "server.crt"), key_path = join(datadir, "server.key");
  KBSafeFile crt, k;
  if (write_pem(crt, crt_path, join(datadir, "server_tmp.crt"), cert, false) != 0 ||
      write_pem(k, key_path, join(datadir, "server_tmp.key"), key, true) != 0)
    return -1;
  if (!k.rename_to(dbsetup::local(key_path))) {
    write_failed(key_path, errno);
    return -1;
  }
  if (!crt.rename_to(dbsetup::local(crt_path))) {
    write_failed(crt_path, errno);
    return -1;
  }
  return 0;
}

void free_pem(char *pem) {
  if (!pem) return;
  OPENSSL_cleanse(pem, strlen(pem));
  free(pem);
}

}  // namespace

int dbsetup_create_certificates(const char *datadir) {
  vesl_init();
  char *key = nullptr;
  char *cert = nullptr;
  if (msgrec *err = vesl_create_key_cert("pemodb", &key, &cert, 2048, 1020)) {
    msg_print(107553, sys_code(SEV_DEFAULT, EINVAL), MSG_STDERR, "Unable to create certificate and key: %s\n", ARG_TEXT,
              err->text ? err->text : "");
    return -1;
  }
  const int r = write_pair(datadir, cert, key);
  free_pem(key);
  free(cert);
  return r;
}
