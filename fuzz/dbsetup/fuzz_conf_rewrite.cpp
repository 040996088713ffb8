// The chunked rewrites of pg_hba.conf and of the main configuration file on
// arbitrary file contents: every chunk is copied, replaced or dropped, and the
// result is renamed into place.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbsetup.h"

namespace {

// A private directory for the two files, removed when the process ends.
struct WorkDir {
  std::string path;
  WorkDir() {
    char templ[] = "/tmp/fuzz-dbsetup.XXXXXX";
    const char *made = mkdtemp(templ);
    if (!made) abort();
    path = made;
  }
  ~WorkDir() {
    for (const char *name : {"/pg_hba.conf", "/postgresql.conf", "/pg_hba_tmp.conf", "/postgresql_tmp.conf"})
      unlink((path + name).c_str());
    rmdir(path.c_str());
  }
};

const std::string &work_dir() {
  static WorkDir dir;
  return dir.path;
}

void put(const std::string &path, const uint8_t *data, size_t size) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp) abort();
  fwrite(data, 1, size, fp);
  fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = work_dir();
  g_dbsetup.owner_uid = getuid();
  g_dbsetup.owner_gid = getgid();
  put(dir + "/pg_hba.conf", data, size);
  put(dir + "/postgresql.conf", data, size);
  if (dbsetup_write_pg_hba(dir.c_str(), size % 2) != 0) abort();
  if (dbsetup_write_server_conf(dir.c_str(), 5433) != 0) abort();
  if (access((dir + "/pg_hba_tmp.conf").c_str(), F_OK) == 0) abort();
  return 0;
}
