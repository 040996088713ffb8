// What the two cluster flavours supply to the cluster layer, and the helpers
// they share. Internal to liblocal: only cluster.cpp, cluster_sg.cpp,
// cluster_wk.cpp, their tests and fuzz targets include it.
//
// Every flavour operation is called by the layer with clu_lock held as the
// layer's tables say (detection under the write lock, queries under the read
// lock); a flavour never calls back into a layer operation that takes
// clu_lock. State a query changes (temporary map builds, cursors, result
// buffers) is guarded by the flavour's own mutex.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kbfilelock.h"

// ---- Shared helpers (cluster.cpp) ---------------------------------------------

// kb_getenv, or NULL in a set-user-id (secure-execution) process.
const char *clu_getenv(const char *name);
// 1 once detection found NO_CLU_QUERY=TRUE: no flavour code may run then.
int clu_detection_off(void);
// Expands a map path in place (a buffer of size bytes): links followed, a
// relative path that cannot be expanded made absolute against the working
// directory; then trailing "/" removed, keeping a lone "/" when keep_root.
void clu_expand_fspath(char *path, size_t size, bool keep_root);

// A mount-table reader with its own buffers: records stay valid until the
// next read from the same reader. Entries come with the mount point in MBTS
// form, as kb_getmntent gives them.
class ClusterMountReader {
 public:
  ClusterMountReader() = default;
  ~ClusterMountReader() { close(); }
  ClusterMountReader(const ClusterMountReader &) = delete;
  ClusterMountReader &operator=(const ClusterMountReader &) = delete;
  bool open(const char *path);
  kb_mntent *next();
  void close();

 private:
  FILE *fp_ = nullptr;
  char buf_[8192];
  char dir_[4096];
  kb_mntent out_{};
};

// Runs argv (absolute program path first) with standard input from
// /dev/null, standard error on /dev/null when quiet_stderr, extra
// environment entries env (NULL-terminated, may be NULL), and its standard
// output on the returned stream; NULL when it cannot be started.
// cluster_command_close closes the stream and reaps the child.
FILE *cluster_command_open(const char *const argv[], const char *const env[], bool quiet_stderr, int *pid);
void cluster_command_close(FILE *fp, int pid);

// ---- Serviceguard flavour (cluster_sg.cpp) ------------------------------------

void clu_init_hp(void);
int clu_is_cluster_host_hp(void);
char *get_vhost_by_path_hp(const char *path, char *out, size_t size);
int clu_is_localvirthost_hp(const char *name);
kb_mntent *clu_get_vhost_mntent_hp(void **cursor);
const char *list_vhost_hp(int restart);

// The map-file line reader: "#" ends the text, backslash-newline joins lines,
// empty and one-character lines are skipped, the rest of an overlong line is
// dropped. The buffer, or NULL at the end with nothing read.
char *get_line(FILE *fp, char *buf, int size);
// Finds key in line (at its start or after white space or ";") and copies its
// value into value (4096 bytes); rest and index may be NULL.
char *find_keyword_value(const char *key, const char *line, char *value, const char **keypos, const char **rest,
                         int *index);

// One data line of the map file split into its fields.
struct sg_map_line {
  std::string pkgname;
  std::string address;
  std::vector<std::string> paths;
};
// Splits a line (its newline already removed) with delimiter delim. false when
// the line is skipped (with its trace line).
bool sg_split_map_line(std::string_view line, char delim, sg_map_line *out);

// ---- WK flavour (cluster_wk.cpp) ----------------------------------------------

void clu_init_wk(void);
int clu_is_cluster_host_wk(void);
int clu_is_localvirthost_wk(const char *host);
int clu_pathl_getvhosts_wk(const char *path, char **hosts, size_t size);
char *get_vhost_by_path_wk(const char *path, char *out, size_t size);
int match_host_by_path_wk(const char *path, char *host, size_t size);
kb_mntent *clu_get_vhost_mntent_wk(void **cursor);
char *kb_getlocalhost_wk(char *buf, size_t size);
const char *clu_dflt_name_wk(void);
int clu_has_cfs_wk(void);
void clu_pathl_getmounts_wk(const char *host, char ***out);
const char *clu_get_local_vhost_wk(int restart);
void clu_set_local_vhost_wk(const char *host);
int clu_build_cache_wk(void);
void dump_map_wk(void);
void wkmap_cache_path(char *buf);
int wkmap_remove_cache(void);
int wkmap_line_size(void);

// The attribute reader over one line: *pos moves past what was read. The name
// or value lives in a buffer of the caller's (value: 12288 bytes).
const char *get_attr_name(char **pos);
const char *get_attr_val(char **pos, char *value);
// Reads one line without its newline; its length, or -1 at the end of input.
int wkmap_read_line(FILE *fp, char *buf, int size);
