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
  msg_print(0, 3, MSG_STDERR, "Unable to write %s: %s\n", ARG_PATH, path.c_str(), ARG_ERRTEXT,
            kb_strerror(err));
}

}  // namespace

// ---- The database directory ---------------------------------------------------------

int dbsetup_make_db_dir(const char *dir, const char *user) {
  if (kb_access(dir, F_OK) != 0 && kb_mkdir(dir, 0700) != 0) {
    const int err = errno;
    msg_print(107560, 15000 + err, MSG_STDERR, "Unable to create directory %s: %s\n", ARG_PATH, dir,
              ARG_ERRTEXT, kb_strerror(err));
    return 0;
  }
  struct passwd *pw = kb_getpwnam(user);
  if (!pw) {
    msg_print(107562, 3, MSG_STDERR, "Unable to get uid and gid of user %s\n", ARG_TEXT, user);
    return 0;
  }
  if (kb_chown(dir, pw->pw_uid, pw->pw_gid) != 0) {
    msg_print(0, 2, MSG_STDERR, "Could not change owner of %s to %s : %s\n", ARG_PATH, dir,
              ARG_COREFILE, user, ARG_ERRTEXT, kb_strerror(errno));
    return 0;
  }
  if (kb_chmod(dir, 0700) != 0) {
    const int err = errno;
    msg_print(107563, 15000 + err, MSG_STDERR, "Unable to change mode of directory %s: %s\n",
              ARG_PATH, dir, ARG_ERRTEXT, kb_strerror(err));
    return 0;
  }
  return 1;
}

// ---- initdb -----------------------------------------------------------------------------

int dbsetup_run_initdb(const char *datadir, spawn_user_context_t *user) {
  char bindir[DBSETUP_PATH_MAX];
  const std::string pwfile = join(dbsetup_tool_bin_dir(bindir, sizeof bindir), DBSETUP_PWFILE_NAME);
  char pwarg[DBSETUP_PATH_MAX + 16];
  kb_snprintf(pwarg, sizeof pwarg, "--pwfile=%s", pwfile.c_str());

  // The password file exists only for initdb, readable by the database
  // account alone.
  const uid_t uid = user && user->pw ? user->pw->pw_uid : static_cast<uid_t>(-1);
  const gid_t gid = user && user->pw ? user->pw->pw_gid : static_cast<gid_t>(-1);
  std::string line = std::string(g_dbsetup.password) + "\n";
  const bool made = dbsetup::create_new_file(pwfile, line.data(), line.size(), 0600, uid, gid);
  OPENSSL_cleanse(line.data(), line.size());
  if (!made) {
    msg_print(107557, 3, MSG_STDERR, "Unable to open file %s: %s\n", ARG_PATH, pwfile.c_str(),
              ARG_ERRTEXT, kb_strerror(errno));
    return -1;
  }

  char prog[DBSETUP_PATH_MAX];
  dbsetup_pg_program("initdb", prog, sizeof prog);
  std::string super = dbsetup_superuser();
  std::string data = datadir;
  const char *argv[] = {prog,  "-E", "SQL_ASCII", "--no-locale", "-U",        super.c_str(),
                        "-A",  "md5", pwarg,      data.c_str(),  nullptr};
  const int stdfds[3] = {0, 1, 2};
  const int r = dbsetup_run_program(const_cast<char *const *>(argv), stdfds, user, "/");
  kb_remove(pwfile.c_str());
  if (r < 0) {
    msg_print(107558, 3, MSG_STDERR, "The binary '%s' did not launch or complete successfully\n",
              ARG_PATH, prog);
    return -1;
  }
  return 0;
}

// ---- Configuration ------------------------------------------------------------------------

int dbsetup_configure(const char *datadir, int port) {
  DPRINTF(1, "Creating pg_hba.conf\n");
  if (int r = dbsetup_write_pg_hba(datadir, 0); r != 0) {
    msg_print(107547, 3, MSG_STDERR, "Unable to create %s\n", ARG_PATH, "pg_hba.conf");
    return r;
  }
  DPRINTF(1, "Creating %s\n", DBSETUP_SERVER_CONF);
  if (int r = dbsetup_write_server_conf(datadir, port); r != 0) {
    msg_print(107547, 3, MSG_STDERR, "Unable to create %s\n", ARG_PATH, DBSETUP_SERVER_CONF);
    return r;
  }
  DPRINTF(1, "Creating certificate files\n");
  if (int r = dbsetup_create_certificates(datadir); r != 0) {
    msg_print(107548, 3, MSG_STDERR, "Unable to create certificates\n");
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
// writes it (or what replaces it) and returns false to stop reading.
template <typename Edit>
void copy_chunks(FILE *in, KBSafeFile &out, Edit edit) {
  char chunk[kChunk];
  while (kb_fgets(chunk, sizeof chunk, in))
    if (!edit(chunk, out)) break;
}

// Rewrites the configuration file `path` through the temporary file `tmp`:
// the old file is read chunk by chunk and handed to `edit` (see copy_chunks),
// the copy keeps the old file's mode and gets the recorded owner (taken from
// the old file first when take_owner is set), then replaces it. A failure
// to read the old file is reported with `code`; 0 or -1 after the message.
template <typename Edit>
int rewrite_conf(const std::string &path, const std::string &tmp, int code, bool take_owner,
                 Edit edit) {
  struct stat st;
  FILE *in = dbsetup::open_for_reading(path, &st);
  if (!in) {
    msg_print(107549, code, MSG_STDERR, "Could not open file %s for reading: %s\n", ARG_PATH,
              path.c_str(), ARG_ERRTEXT, kb_strerror(errno));
    return -1;
  }
  if (take_owner) {
    g_dbsetup.owner_uid = st.st_uid;
    g_dbsetup.owner_gid = st.st_gid;
  }
  KBSafeFile out;
  if (!out.create(tmp, st.st_mode & 0777, g_dbsetup.owner_uid, g_dbsetup.owner_gid)) {
    msg_print(107551, 10022, MSG_STDERR, "Could not open file %s for writing: %s\n", ARG_PATH,
              tmp.c_str(), ARG_ERRTEXT, kb_strerror(errno));
    kb_fclose(in);
    return -1;
  }
  copy_chunks(in, out, edit);
  const bool read_error = ferror(in) != 0;
  kb_fclose(in);
  if (read_error) {
    msg_print(107549, code, MSG_STDERR, "Could not open file %s for reading: %s\n", ARG_PATH,
              path.c_str(), ARG_ERRTEXT, kb_strerror(EIO));
    return -1;
  }
  if (out.commit(path)) return 0;
  write_failed(path, errno);
  return -1;
}

}  // namespace

int dbsetup_write_pg_hba(const char *datadir, int trust) {
  return rewrite_conf(join(datadir, "pg_hba.conf"), join(datadir, "pg_hba_tmp.conf"), 3, true,
                      [trust](const char *chunk, KBSafeFile &o) {
                        if (!strstr(chunk, "# TYPE")) {
                          o.note(kb_fprintf(o.stream(), "%s", chunk));
                          return true;
                        }
                        for (size_t i = 0; i < sizeof kHbaBlock / sizeof kHbaBlock[0]; i++)
                          if (i != kTrustLine || trust == 1)
                            o.note(kb_fprintf(o.stream(), "%s", kHbaBlock[i]));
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
    {"#log_truncate_on_rotation",
     "log_truncate_on_rotation = on\t\t#  If on, an existing log file with the\n"},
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
  return rewrite_conf(
      join(datadir, DBSETUP_SERVER_CONF), join(datadir, DBSETUP_SERVER_CONF_TMP), 10022, false,
      [port](const char *chunk, KBSafeFile &o) {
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
int write_pem(KBSafeFile &out, const std::string &path, const std::string &tmp, const char *pem,
              bool is_key) {
  if (!out.create(tmp, 0600, g_dbsetup.owner_uid, g_dbsetup.owner_gid)) {
    msg_print(107551, 10022, MSG_STDERR, "Could not open file %s for writing: %s\n", ARG_PATH,
              tmp.c_str(), ARG_ERRTEXT, kb_strerror(errno));
    return -1;
  }
  if (out.write(pem, strlen(pem)) && out.finish()) return 0;
  const int err = errno;
  out.discard();
  if (is_key)
    msg_print(107555, 10022, MSG_STDERR, "Could not write private key to file: %s\n", ARG_PATH,
              path.c_str());
  else
    msg_print(107554, 10022, MSG_STDERR, "Could not write certificate to file %s: %s\n", ARG_PATH,
              path.c_str(), ARG_ERRTEXT, kb_strerror(err));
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
  if (!k.rename_to(key_path)) {
    write_failed(key_path, errno);
    return -1;
  }
  if (!crt.rename_to(crt_path)) {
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
    msg_print(107553, 10022, MSG_STDERR, "Unable to create certificate and key: %s\n", ARG_TEXT,
              err->text ? err->text : "");
    return -1;
  }
  const int r = write_pair(datadir, cert, key);
  free_pem(key);
  free(cert);
  return r;
}
