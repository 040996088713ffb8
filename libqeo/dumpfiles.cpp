// One OIL file per object below the working directory, placed by the
// object's meta attributes "parent" (directory components) and "name".
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qe_oil.h"

namespace {

constexpr size_t PATH_AREA = 1024;

// Appends the directory pieces of one "parent" text; false for a "." or ".."
// piece, which could lead out of the working directory. Empty pieces are
// passed over.
bool append_pieces(std::string &path, std::string_view text) {
  while (!text.empty()) {
    const size_t slash = text.find('/');
    const std::string_view piece = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return false;
    path.append(piece);
    path += '/';
  }
  return true;
}

void add_separator(std::string &path) {
  if (path.empty() || path.back() != '/') path += '/';
}

// The directory of the object's file, or "" when the object does not name
// one that stays below cwd.
std::string directory_of(const qe_attr_t *parent, const std::string &cwd) {
  std::string path = cwd;
  bool first = true, saw_root = false;
  qe_iter_t it{};
  qe_val_t *v = nullptr;
  while (qe_attr_next_value(parent, &v, &it)) {
    if (v->type != QE_TYPE_STRING || !v->v.s) return "";
    std::string_view text = v->v.s;
    if (text == "/") {
      add_separator(path);
      saw_root = true;
      continue;
    }
    if (first) {
      const std::string_view prefix = saw_root ? "sapril" : "/sapril";
      if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
      first = false;
    }
    if (text == "/") {
      add_separator(path);
      continue;
    }
    add_separator(path);
    if (!append_pieces(path, text)) return "";
  }
  add_separator(path);
  return path;
}

// Opens the directory dir (a path below cwd, ending in "/") piece by piece
// from cwd, making missing pieces with `mode`; a symbolic link on the way is
// refused, so nothing is made or written outside cwd. The descriptor, or -1.
int open_dir_below(const std::string &dir, const std::string &cwd, mode_t mode) {
  int fd = open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string_view rest = std::string_view(dir).substr(cwd.size());
  while (fd >= 0 && !rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string piece(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (mkdirat(fd, piece.c_str(), mode) != 0 && errno != EEXIST) {
      close(fd);
      return -1;
    }
    const int next = openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

// Writes the object into the file `name` of the open directory dirfd;
// path names it in messages.
int write_file(int dirfd, const std::string &name, const std::string &path, qe_obj_t *obj) {
  const int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!fp) {
    perror(path.c_str());
    if (fd >= 0) close(fd);
    return 0;
  }
  qe_oil_sink_t *sink = qe_oil_sink_stdio(fp);
  const bool ok = qe_oil_write_obj(sink, 0, obj) && sink->write(sink, 0, ";") && sink->write(sink, 0, "\n");
  qe_oil_sink_free(sink);
  if (fclose(fp) != 0 || !ok) {
    unlinkat(dirfd, name.c_str(), 0);
    return 0;
  }
  return 1;
}

int dump_one(qe_obj_t *obj, const std::string &cwd) {
  qe_attr_t *name_attr = nullptr, *parent = nullptr;
  qe_val_t *name = nullptr, *first_parent = nullptr;
  if (!qe_obj_find_meta(obj, &name_attr, "name") || !qe_attr_first_value(name_attr, &name) || !name) return 0;
  if (!qe_obj_find_meta(obj, &parent, "parent") || !qe_attr_first_value(parent, &first_parent) || !first_parent)
    return 0;
  if (name->type != QE_TYPE_STRING || !name->v.s || strchr(name->v.s, '/')) return 0;
  const std::string dir = directory_of(parent, cwd);
  if (dir.empty() || dir.size() + strlen(name->v.s) + 4 >= PATH_AREA) return 0;
  const int dirfd = open_dir_below(dir, cwd, 0775);
  if (dirfd < 0) return 0;
  const std::string file = std::string(name->v.s) + ".oil";
  const int ok = write_file(dirfd, file, dir + file, obj);
  close(dirfd);
  return ok;
}

}  // namespace

int qe_objlist_dump_files(qe_objlist_t *list) {
  if (!list) return 0;
  char cwd_area[PATH_AREA];
  if (!getcwd(cwd_area, sizeof cwd_area)) return 0;
  char real[PATH_MAX];
  const std::string cwd = realpath(cwd_area, real) ? real : cwd_area;
  qe_iter_t it{};
  qe_obj_t *obj = nullptr;
  while (qe_objlist_next(list, &obj, &it))
    if (!dump_one(obj, cwd)) return 0;
  return 1;
}
