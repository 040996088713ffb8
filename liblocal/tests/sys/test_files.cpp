// File wrappers on UTF-8 paths, kb_statbuf, byte-order marks and removal.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kbdirs.h"
#include "kbcores.h"
#include "kbfiles.h"
#include "kbtee.h"
#include "kbtsd.h"
#include "rawlog.h"
#include "kbprint.h"
#include "testsupport.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The three UTF-8 bytes of U+FEFF. An opener that finds and skips them leaves the offset 3 further
// on, which is where the expected offsets of 3 and 5 in the tables below come from.
const std::string kBom = "\xEF\xBB\xBF";

// Streams and descriptors closed through the runtime, so their UTF-8 marks
// leave the excepted list with them.
struct Stream {
  // May be null: a test that closes the stream itself sets this to null, so the destructor does
  // not close it a second time.
  FILE *fp;
  // Takes ownership of the stream. A null from a failed open is accepted, so the test can check
  // for it after construction.
  explicit Stream(FILE *f) : fp(f) {}
  ~Stream() {
    if (fp != nullptr) kb_fclose(fp);
  }
};
// Seeks by zero bytes from the current position, which returns the offset without moving it. On a
// pipe it returns -1.
off_t offset_of(int fd) { return lseek(fd, 0, SEEK_CUR); }

// Lists the names as raw bytes from readdir, with no conversion by the runtime, so a test sees
// what is really on disk. The set removes any dependence on directory order. A directory that
// cannot be opened gives an empty set, the same as one without entries.
std::set<std::string> dir_names(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

// ---- Paths outside ASCII ---------------------------------------------------------

TEST(FilesTest, NonAsciiPathsReachTheLocalName) {
  TempDir dir;
  // U+F8E9 is the MBTS form of the local byte 0xE9 in any locale.
  const std::string mbts = dir / "caf\xEF\xA3\xA9";
  // The same name spelled with the single byte 0xE9. The plain system calls use this spelling and
  // the wrappers use the three-byte one, so both must meet at one file.
  const std::string raw = dir / "caf\xE9";

  const int fd = kb_open(mbts.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "data", 4), 4);
  kb_closefd(fd);
  struct stat st;
  ASSERT_EQ(stat(raw.c_str(), &st), 0) << "file not created under its local name";
  // Comparing the whole listing also shows that no second file appeared under the three-byte
  // spelling.
  EXPECT_EQ(dir_names(dir.path()), std::set<std::string>{"caf\xE9"});

  kb_statbuf sb;
  ASSERT_EQ(kb_stat(mbts.c_str(), &sb), 0);
  EXPECT_EQ(sb.size64, 4);
  ASSERT_EQ(kb_chmod(mbts.c_str(), 0640), 0);
  ASSERT_EQ(stat(raw.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  {
    Stream s(kb_fopen(mbts.c_str(), "r", 0));
    ASSERT_NE(s.fp, nullptr);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof line, s.fp), nullptr);
    EXPECT_STREQ(line, "data");
  }
  EXPECT_EQ(kb_unlink(mbts.c_str()), 0);
  EXPECT_TRUE(dir_names(dir.path()).empty());

  // A UTF-8 name lands under whatever the locale's code set makes of it and is
  // found again through the wrappers.
  const std::string utf8 = dir / "\xC3\xA9t\xC3\xA9";
  const std::string local = kb_path_to_local(utf8.c_str());
  const int cfd = kb_creat(utf8.c_str(), 0644);
  ASSERT_GE(cfd, 0) << strerror(errno);
  close(cfd);
  // The plain stat on the converted name ties the two together: kb_creat must have used the same
  // local name that kb_path_to_local gives.
  EXPECT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_EQ(kb_lstat(utf8.c_str(), &sb), 0);
  EXPECT_EQ(kb_remove(utf8.c_str()), 0);
  EXPECT_TRUE(dir_names(dir.path()).empty());
}

TEST(FilesTest, FailuresKeepTheSystemErrno) {
  TempDir dir;
  const std::string missing = dir / "missing";
  kb_statbuf sb;
  kb_statvfsbuf vfs;
  // errno is cleared before most calls here because several in a row expect ENOENT; without the
  // reset, a value left by one call could satisfy the check of the next.
  errno = 0;
  // With the skip flag set, a failed open must still report its own ENOENT and not some error from
  // looking for a mark.
  EXPECT_EQ(kb_open(missing.c_str(), O_RDONLY, 0, KB_BOM_SKIP), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(kb_fopen(missing.c_str(), "r", KB_BOM_SKIP | KB_BOM_CONV_NOMARK), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(kb_stat(missing.c_str(), &sb), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(kb_statvfs(missing.c_str(), &vfs), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(kb_fstat(-1, &sb), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(kb_chmod(missing.c_str(), 0600), -1);
  EXPECT_EQ(errno, ENOENT);
  // No reset is needed here: the call before left ENOENT, so EINVAL can only have been set by this
  // one.
  EXPECT_EQ(kb_stat(nullptr, &sb), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Every wrapped system call is announced at debug level 10, and not below it.
TEST(FilesTest, TraceLineBeforeEachSystemCall) {
  TempDir dir;
  const std::string f = dir / "f";
  write_file(f, "x");
  const std::string log = dir / "debug.log";
  // Debug is shared by the whole process, so the level is saved here and put back once the logged
  // calls are done.
  const int saved_debug = Debug.load();
  kb_statbuf sb;
  kb_statvfsbuf vfs;
  const int fd = open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  Debug.store(9);
  dfopen(log.c_str());
  kb_stat(f.c_str(), &sb);
  dfclose();
  Debug.store(10);
  dfopen(log.c_str());
  // The result matters only as something to close; what is tested is the line that the call leaves
  // in the log.
  close(kb_open(f.c_str(), O_RDONLY, 0, 0));
  close(kb_creat((dir / "g").c_str(), 0600));
  kb_stat(f.c_str(), &sb);
  kb_lstat(f.c_str(), &sb);
  kb_fstat(fd, &sb);
  kb_statvfs(f.c_str(), &vfs);
  kb_fstatvfs(fd, &vfs);
  dfclose();
  // Restored before the log is checked: a failed ASSERT in the loop below leaves the test at once,
  // and the level would otherwise stay at 10 for later tests.
  Debug.store(saved_debug);
  close(fd);

  const std::string text = read_file(log);
  // Each search starts where the previous line was found, so the lines must appear in the order of
  // the calls. The kb_ prefix in the patterns keeps the stat line from matching inside the lstat
  // or fstat one.
  size_t at = 0;
  for (const char *line :
       {"kb_open(): Calling open().\n", "kb_creat(): Calling creat().\n", "kb_stat(): Calling stat().\n",
        "kb_lstat(): Calling lstat().\n", "kb_fstat(): Calling fstat().\n", "kb_statvfs(): Calling statvfs().\n",
        "kb_fstatvfs(): Calling fstatvfs().\n"}) {
    const size_t pos = text.find(line, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "in:\n" << text;
    at = pos;
  }
  // The level-9 run wrote no stat trace line: there is exactly one.
  const std::string stat_line = "kb_stat(): Calling stat().";
  // The first and last occurrence coincide when there is just one. Both would also be npos if
  // there were none, but the loop above has already found the line.
  EXPECT_EQ(text.find(stat_line), text.rfind(stat_line));
}

// ---- kb_statbuf and file-system statistics -----------------------------------

TEST(FilesTest, StatCopiesHoldFullSixtyFourBitValues) {
  TempDir dir;
  const std::string big = dir / "big";
  const std::string link = dir / "link";
  // 5 * 2^30 + 7 is 5368709127. A copy cut to 32 bits would give 1073741831 instead, so the size
  // checks catch a narrow field. The off_t operand makes the shift happen in the wide type.
  const off_t size = (off_t{5} << 30) + 7;  // above 4 GiB
  {
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate leaves a hole, so the file has its full size without taking that
    // much disk space. The one byte written at 4096 then gives it some allocated storage, which
    // the check that blocks64 is above zero relies on.
    ASSERT_EQ(ftruncate(fd, size), 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, "z", 1, 4096), 1);  // one real block
    close(fd);
  }
  // The target is relative to the link's own directory, so it resolves wherever the temporary
  // directory lies. Its three characters are also the size that lstat reports for the link.
  ASSERT_EQ(symlink("big", link.c_str()), 0);
  struct stat sys;
  ASSERT_EQ(stat(big.c_str(), &sys), 0);

  kb_statbuf sb;
  // The fill pattern makes a field that the wrapper fails to set stand out. With the record left
  // as it was, a value from an earlier call on the same file could pass for a fresh one.
  memset(&sb, 0xA5, sizeof sb);
  ASSERT_EQ(kb_stat(big.c_str(), &sb), 0);
  EXPECT_EQ(sb.size64, int64_t{size});
  EXPECT_EQ(sb.ino64, uint64_t{sys.st_ino});
  EXPECT_EQ(sb.blocks64, int64_t{sys.st_blocks});
  EXPECT_GT(sb.blocks64, 0);

  memset(&sb, 0xA5, sizeof sb);
  ASSERT_EQ(kb_stat(link.c_str(), &sb), 0);  // through the link
  EXPECT_EQ(sb.size64, int64_t{size});

  memset(&sb, 0xA5, sizeof sb);
  ASSERT_EQ(kb_lstat(link.c_str(), &sb), 0);  // the link itself
  EXPECT_TRUE(S_ISLNK(sb.st.st_mode));
  EXPECT_EQ(sb.size64, 3);  // strlen("big")
  EXPECT_NE(sb.ino64, uint64_t{sys.st_ino});

  const int fd = open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  memset(&sb, 0xA5, sizeof sb);
  ASSERT_EQ(kb_fstat(fd, &sb), 0);
  close(fd);
  EXPECT_EQ(sb.size64, int64_t{size});
  EXPECT_EQ(sb.ino64, uint64_t{sys.st_ino});

  // The copy helper works on any record filled elsewhere.
  memset(&sb, 0, sizeof sb);
  // The record was zeroed and only its system part is filled, so the 64-bit values checked next
  // can come only from the helper. The call also shows that a null first argument is accepted.
  sb.st = sys;
  kb_statbuf_set64(nullptr, &sb);
  EXPECT_EQ(sb.size64, int64_t{size});
  EXPECT_EQ(sb.blocks64, int64_t{sys.st_blocks});
}

TEST(FilesTest, StatvfsFieldsMatchTheSystem) {
  TempDir dir;
  struct statvfs sys;
  ASSERT_EQ(statvfs(dir.path().c_str(), &sys), 0);
  kb_statvfsbuf v;
  memset(&v, 0xA5, sizeof v);
  ASSERT_EQ(kb_statvfs(dir.path().c_str(), &v), 0);
  // The counts of free blocks and free inodes are not compared, because other processes can change
  // them between the two calls.
  EXPECT_EQ(v.f_bsize, sys.f_bsize);
  EXPECT_EQ(v.f_frsize, sys.f_frsize);
  EXPECT_EQ(v.f_blocks, sys.f_blocks);
  EXPECT_EQ(v.f_files, sys.f_files);
  EXPECT_EQ(v.f_fsid, sys.f_fsid);

  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Refilling the record gives the f_fsid check below its meaning: a zero there must have been
  // written by the call, since an untouched field would still hold the pattern.
  memset(&v, 0xA5, sizeof v);
  ASSERT_EQ(kb_fstatvfs(fd, &v), 0);
  close(fd);
  EXPECT_EQ(v.f_bsize, sys.f_bsize);
  EXPECT_EQ(v.f_blocks, sys.f_blocks);
  EXPECT_EQ(v.f_files, sys.f_files);
  EXPECT_EQ(v.f_fsid, 0u);  // the descriptor form leaves the id out
}

// ---- Byte-order marks -------------------------------------------------------------

TEST(FilesTest, FopenSkipsMarkOnlyWhenAsked) {
  TempDir dir;
  const std::string marked = dir / "marked";
  write_file(marked, kBom + "h\xC3\xA9llo\nsecond\n");

  {
    Stream s(kb_fopen(marked.c_str(), "r", KB_BOM_SKIP));
    ASSERT_NE(s.fp, nullptr);
    EXPECT_EQ(kb_stream_is_converted(s.fp), 0);
    char line[64];
    // Read through the converting reader: the text comes back unconverted.
    ASSERT_NE(kb_fgets(line, sizeof line, s.fp), nullptr);
    EXPECT_STREQ(line, "h\xC3\xA9llo\n");
  }
  {
    Stream s(kb_fopen(marked.c_str(), "r", 0));
    ASSERT_NE(s.fp, nullptr);
    EXPECT_EQ(kb_stream_is_converted(s.fp), 1);
    char line[64];
    // The plain fgets returns the bytes as they are in the file, so an unskipped mark shows up at
    // the front of the line.
    ASSERT_NE(fgets(line, sizeof line, s.fp), nullptr);
    EXPECT_EQ(std::string(line), kBom + "h\xC3\xA9llo\n");
  }
  {
    // "a+" reads from the start: the mark is found and skipped.
    Stream s(kb_fopen(marked.c_str(), "a+", KB_BOM_SKIP));
    ASSERT_NE(s.fp, nullptr);
    EXPECT_EQ(kb_stream_is_converted(s.fp), 0);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, s.fp), nullptr);
    EXPECT_STREQ(line, "h\xC3\xA9llo\n");
  }
  {
    // A write-only mode is not checked, even with the skip flag.
    Stream s(kb_fopen(marked.c_str(), "a", KB_BOM_SKIP));
    ASSERT_NE(s.fp, nullptr);
    EXPECT_EQ(kb_stream_is_converted(s.fp), 1);
  }
  // Two of the opens above were in append modes; the unchanged content shows that neither added
  // anything, a second mark included.
  EXPECT_EQ(read_file(marked), kBom + "h\xC3\xA9llo\nsecond\n");
}

TEST(FilesTest, FopenWithoutMarkReadsFromTheStartAndCanRestoreConversion) {
  TempDir dir;
  const std::string plain = dir / "plain";
  const std::string other = dir / "other";
  write_file(plain, "abcdef\n");
  write_file(other, "");

  // Leave a stale UTF-8 mark on a descriptor number (a plain fclose does not
  // clear it), so the next open that reuses the number inherits it.
  FILE *stale = fopen(other.c_str(), "r");
  ASSERT_NE(stale, nullptr);
  // The number must be taken before the fclose, as fileno may not be used on a closed stream.
  const int num = fileno(stale);
  kb_fd_noconv(num);
  fclose(stale);

  {
    Stream s(kb_fopen(plain.c_str(), "r", KB_BOM_SKIP));
    ASSERT_NE(s.fp, nullptr);
    // An open gets the lowest free descriptor number, here the one just closed. If another number
    // came back, the stale mark would not apply to this stream and the next check would prove
    // nothing.
    ASSERT_EQ(fileno(s.fp), num);
    EXPECT_EQ(kb_stream_is_converted(s.fp), 0) << "flag 1 alone leaves the treatment as it was";
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, s.fp), nullptr);
    EXPECT_STREQ(line, "abcdef\n");
    fclose(s.fp);  // keep the stale mark for the next case
    s.fp = nullptr;
  }
  {
    Stream s(kb_fopen(plain.c_str(), "r", KB_BOM_SKIP | KB_BOM_CONV_NOMARK));
    ASSERT_NE(s.fp, nullptr);
    ASSERT_EQ(fileno(s.fp), num);
    // The file holds no mark, so the second flag turns conversion back on and the inherited 0
    // becomes 1. This is the one difference from the block above.
    EXPECT_EQ(kb_stream_is_converted(s.fp), 1);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, s.fp), nullptr);
    EXPECT_STREQ(line, "abcdef\n");
  }
  // The mark belongs to the descriptor number, which later opens in this process will reuse, so
  // the test does not end with it set.
  kb_fd_conv(num);
}

TEST(FilesTest, FopenMarksNewOrEmptiedFilesWithoutWritingAMark) {
  TempDir dir;
  struct Case {
    const char *mode;
    bool exists;
    int converted;
  };
  // The expected value depends on whether this open leaves an empty file to write to. "a" on a
  // missing file and "w" on any file give 0; "a" or "r" on a file that already has text gives 1,
  // since that text may be in the local code set.
  const Case cases[] = {
      {"a", false, 0}, {"a", true, 1}, {"w", false, 0}, {"w", true, 0}, {"r", true, 1}, {"a+", false, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string path = dir / ("f" + std::to_string(n++));
    if (c.exists) write_file(path, "old\n");
    Stream s(kb_fopen(path.c_str(), c.mode, KB_BOM_MARK_NEW));
    ASSERT_NE(s.fp, nullptr) << c.mode;
    EXPECT_EQ(kb_stream_is_converted(s.fp), c.converted) << c.mode << (c.exists ? " existing" : " new");
    // Closed before the file is read back, so that anything still buffered in the stream would be
    // on disk and show up in the comparison.
    kb_fclose(s.fp);
    s.fp = nullptr;
    // Old text survives in every mode here except "w". For new and emptied files the expected
    // content is empty, which shows that the UTF-8 state was set without writing the three bytes.
    const std::string want = c.exists && c.mode[0] != 'w' ? "old\n" : "";
    EXPECT_EQ(read_file(path), want) << c.mode;
  }
  // The skip flag takes precedence: a new file gets no UTF-8 mark.
  const std::string fresh = dir / "fresh";
  // "w+" allows reading as well as writing, so both flags have a claim on this stream.
  Stream s(kb_fopen(fresh.c_str(), "w+", KB_BOM_SKIP | KB_BOM_MARK_NEW));
  ASSERT_NE(s.fp, nullptr);
  EXPECT_EQ(kb_stream_is_converted(s.fp), 1);
}

// The descriptor form of the same rules. The offset tells whether a mark was skipped and the
// conversion state tells how the descriptor is treated; each row fixes both, since either could go
// wrong alone.
TEST(FilesTest, OpenSkipsMarkAndMarksNewFiles) {
  TempDir dir;
  const std::string marked = dir / "marked";
  write_file(marked, kBom + "text");
  struct Case {
    int flags;
    unsigned bom;
    bool pre_exists;
    off_t offset;
    int converted;
  };
  const Case cases[] = {
      {O_RDONLY, KB_BOM_SKIP, true, 3, 0},
      {O_RDWR, KB_BOM_SKIP, true, 3, 0},
      {O_WRONLY, KB_BOM_SKIP, true, 0, 1},  // write-only: the file is not read
      {O_RDONLY, 0, true, 0, 1},
      {O_WRONLY | O_CREAT, KB_BOM_MARK_NEW, false, 0, 0},
      {O_WRONLY | O_CREAT, KB_BOM_MARK_NEW, true, 0, 1},
      {O_RDWR | O_TRUNC, KB_BOM_MARK_NEW, true, 0, 0},
      {O_RDONLY | O_CREAT, KB_BOM_MARK_NEW, false, 0, 1},  // not opened for writing
      {O_RDWR | O_CREAT, KB_BOM_SKIP | KB_BOM_MARK_NEW, false, 0, 1},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string path = marked;
    // Rows that create or truncate, or that need a missing file, get a path of their own (n0, n1
    // and so on). The shared file thus keeps its mark for the rows that expect to find it.
    if (!c.pre_exists || (c.flags & (O_CREAT | O_TRUNC))) {
      path = dir / ("n" + std::to_string(n++));
      if (c.pre_exists) write_file(path, kBom + "text");
    }
    KBFd fd(kb_open(path.c_str(), c.flags, 0600, c.bom));
    ASSERT_GE(fd.fd, 0) << strerror(errno);
    // For new and emptied files, offset 0 also shows that no mark was written through the
    // descriptor, as that would have moved it to 3.
    EXPECT_EQ(offset_of(fd.fd), c.offset) << "flags " << c.flags << " bom " << c.bom;
    EXPECT_EQ(kb_fd_is_converted(fd.fd), c.converted) << "flags " << c.flags << " bom " << c.bom;
  }
}

TEST(FilesTest, CheckForUtf8FdKeepsOffsetUnlessMarkFound) {
  TempDir dir;
  struct Case {
    std::string content;
    off_t start;
    off_t offset;
    int converted;
  };
  // The short contents cover a read that returns fewer than three bytes, including the first two
  // bytes of a mark. In the row starting at 2 the mark spans bytes 2 to 4, so the offset ends at 2
  // + 3 = 5. In the last row the check starts inside the mark, finds no match and must go back to
  // 1.
  const Case cases[] = {
      {"", 0, 0, 1},         {"ab", 0, 0, 1},
      {"\xEF\xBB", 0, 0, 1}, {"abcdef", 0, 0, 1},
      {kBom + "x", 0, 3, 0}, {"xx" + kBom + "y", 2, 5, 0},  // the mark is looked for at the current offset
      {kBom + "x", 1, 1, 1},
  };
  const std::string path = dir / "f";
  for (const Case &c : cases) {
    write_file(path, c.content);
    KBFd fd(open(path.c_str(), O_RDONLY));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(lseek(fd.fd, c.start, SEEK_SET), c.start);
    // The result is 0 whether or not a mark was found; the offset and the conversion state carry
    // the answer.
    EXPECT_EQ(check_for_utf8_fd(fd.fd), 0);
    EXPECT_EQ(offset_of(fd.fd), c.offset) << "content of " << c.content.size() << " bytes";
    EXPECT_EQ(kb_fd_is_converted(fd.fd), c.converted);
  }

  // A pipe is not a regular file: nothing is read from it.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Three bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
  // They are read back below to show that all of them are still there.
  ASSERT_EQ(write(p[1], kBom.data(), 3), 3);
  EXPECT_EQ(check_for_utf8_fd(p[0]), 0);
  EXPECT_EQ(kb_fd_is_converted(p[0]), 1);
  char got[4] = {};
  EXPECT_EQ(read(p[0], got, 3), 3);
  EXPECT_EQ(std::string(got, 3), kBom);
  close(p[0]);
  close(p[1]);

  // The error number is the return value itself, not -1 with errno set.
  EXPECT_EQ(check_for_utf8_fd(-1), EBADF);
}

// Unlike the descriptor form, which returns 0 for a pipe, the stream form returns ESPIPE. In both
// cases the data must stay unread and the conversion state unchanged.
TEST(FilesTest, CheckForUtf8FileReportsUnseekableStreams) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], kBom.data(), 3), 3);
  // From here the stream owns the read end, so kb_fclose closes it and only the write end is
  // closed by hand.
  FILE *fp = fdopen(p[0], "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(check_for_utf8_file(fp, 1), ESPIPE);
  EXPECT_EQ(kb_stream_is_converted(fp), 1);
  char got[4] = {};
  EXPECT_EQ(fread(got, 1, 3, fp), 3u);  // nothing was consumed
  EXPECT_EQ(std::string(got, 3), kBom);
  kb_fclose(fp);
  close(p[1]);
}

TEST(FilesTest, WriteBomWritesThreeBytes) {
  TempDir dir;
  const std::string a = dir / "a";
  const std::string b = dir / "b";
  FILE *fp = fopen(a.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(kb_write_bom_file(fp), 0);
  fputs("x", fp);
  fclose(fp);
  EXPECT_EQ(read_file(a), kBom + "x");

  const int fd = open(b.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kb_write_bom_fd(fd), 0);
  close(fd);
  EXPECT_EQ(read_file(b), kBom);

  const int ro = open(b.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  // Writing to a read-only descriptor fails, and the error number comes back as the result, as
  // with check_for_utf8_fd.
  EXPECT_EQ(kb_write_bom_fd(ro), EBADF);
  close(ro);
}

// ---- Removal ------------------------------------------------------------------------

TEST(FilesTest, RemoveHandlesEachKindOfEntry) {
  TempDir dir;
  const std::string target = dir / "target";
  // The unusual mode and the content act as a witness: removing the link must change neither, and
  // both are compared at the end.
  write_file(target, "keep", 0640);

  const std::string file = dir / "file";
  const std::string ro = dir / "readonly";
  const std::string empty = dir / "empty";
  const std::string link = dir / "link";
  const std::string dangling = dir / "dangling";
  const std::string dirlink = dir / "dirlink";
  write_file(file, "x");
  // Removing a name depends on the permissions of its directory, not on those of the file, so a
  // read-only file must go like any other.
  write_file(ro, "x", 0444);
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  ASSERT_EQ(symlink(empty.c_str(), dirlink.c_str()), 0);

  struct Case {
    const std::string *path;
    mode_t type;
  };
  // The link to a directory goes before the directory: it is unlinked, never
  // taken for the directory.
  const Case cases[] = {{&file, S_IFREG},     {&ro, S_IFREG},      {&link, S_IFLNK},
                        {&dangling, S_IFLNK}, {&dirlink, S_IFLNK}, {&empty, S_IFDIR}};
  for (const Case &c : cases) {
    struct stat st;
    ASSERT_EQ(lstat(c.path->c_str(), &st), 0) << *c.path;
    kb_statbuf sb;
    EXPECT_EQ(kb_remove_ex(c.path->c_str(), &sb, 0), 0) << *c.path << ": " << strerror(errno);
    // The record must describe the entry itself. For "link" the type has to be S_IFLNK, although
    // following it would show a regular file.
    EXPECT_EQ(sb.st.st_mode & S_IFMT, c.type) << *c.path;
    // lstat is needed here: stat fails on a dangling link even while the link is still in place,
    // and would report it as removed.
    EXPECT_NE(lstat(c.path->c_str(), &st), 0) << *c.path << " still there";
  }
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "link target touched";
  EXPECT_EQ(read_file(target), "keep");
}

TEST(FilesTest, RemoveFailuresAndMissingPaths) {
  TempDir dir;
  const std::string full = dir / "full";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  write_file(full + "/inner", "x");
  errno = 0;
  EXPECT_EQ(kb_remove(full.c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  struct stat st;
  // Removal is not recursive: a directory with something in it is refused and its content stays.
  EXPECT_EQ(stat((full + "/inner").c_str(), &st), 0);

  const std::string missing = dir / "missing";
  EXPECT_EQ(kb_remove(missing.c_str()), -1);
  kb_statbuf sb;
  memset(&sb, 0xA5, sizeof sb);
  // With the last argument set to 1, a missing path counts as success and the record is zeroed, so
  // no part of the 0xA5 pattern remains in the fields checked.
  EXPECT_EQ(kb_remove_ex(missing.c_str(), &sb, 1), 0);
  EXPECT_EQ(sb.size64, 0);
  EXPECT_EQ(sb.st.st_mode, 0u);
  // Any lstat failure counts as nothing to remove with the flag.
  const std::string under_file = dir / "full/inner/x";
  EXPECT_EQ(kb_remove_ex(under_file.c_str(), &sb, 1), 0);
  EXPECT_EQ(kb_remove_ex(under_file.c_str(), &sb, 0), -1);
  // There is no result to check; the call just has to return for a path that does not exist.
  kb_remove_quiet(missing.c_str());
}

// An unprivileged process whose unlink fails (the directory is not writable to
// it): a file it owns gets its mode back, and a link's target is never opened
// up.
TEST(FilesRootTest, FailedRemoveRestoresModeAndLeavesLinkTargets) {
  SKIP_UNLESS_ROOT();
  const struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  TempDir dir;
  // The child runs as another user and must be able to search this directory to reach the entries
  // inside it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir / "locked";
  // Owned by root and not writable to others, so the child can look up the entries but its unlink
  // calls fail with EACCES.
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const std::string owned = locked + "/owned";
  const std::string target = dir / "target";
  const std::string link = locked + "/link";
  write_file(owned, "x", 0640);
  write_file(target, "t", 0600);
  // Both files belong to the child's user, so a chmod by the child would succeed. That gives the
  // mode checks their force: chmod follows links, and one applied to the link would alter the
  // target.
  ASSERT_EQ(chown(owned.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(chown(target.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  // The user change cannot be undone once made, so it happens in a child and the test process
  // stays root.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it. Exit code 10 cannot be confused with the result bits, which reach 3 at most.
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(10);
    kb_statbuf sb;
    // One bit for each expected refusal, so the exit status tells which one failed: 1 + 2 = 3
    // means both removals ended with EACCES.
    int bits = 0;
    if (kb_remove_ex(owned.c_str(), &sb, 0) == -1 && errno == EACCES) bits |= 1;
    if (kb_remove_ex(link.c_str(), &sb, 0) == -1 && errno == EACCES) bits |= 2;
    _exit(bits);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  struct stat st;
  ASSERT_EQ(stat(owned.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace

// ---- The safe opener and the openers of root-written files ---------------------------

namespace safe_open {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// What is planted where a root process means to write.
enum class Plant { kSymlink, kFifo, kHardLink };

static const char *plant_name(Plant p) {
  return p == Plant::kSymlink ? "symlink" : p == Plant::kFifo ? "fifo" : "hard link";
}

// Plants `what` at path; a link points at (or is another name of) target.
static void plant(Plant what, const std::string &path, const std::string &target) {
  // Written for the FIFO too, although nothing points at it there, so callers can check the target
  // the same way for each plant.
  write_file(target, "precious\n");
  switch (what) {
    case Plant::kSymlink:
      ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
      break;
    case Plant::kFifo:
      ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
      break;
    case Plant::kHardLink:
      ASSERT_EQ(0, link(target.c_str(), path.c_str()));
      break;
  }
}

TEST(SafeOpenTest, CreatesOpensAndRefuses) {
  TempDir dir;
  const std::string fresh = dir / "fresh", plain = dir / "plain";
  // Starts at a value that is neither 0 nor 1, so the checks show that the opener really set it.
  int created = -1;
  KBFd a(kb_open_safe(fresh.c_str(), O_WRONLY | O_APPEND, 0640, &created));
  ASSERT_GE(a.fd, 0);
  EXPECT_EQ(1, created);
  struct stat st;
  ASSERT_EQ(0, fstat(a.fd, &st));
  // Picks out permission bits that were asked for but are missing. A mode of 0600 would leave 040
  // here, while additional bits would pass.
  EXPECT_EQ(0640u & ~st.st_mode & 0777, 0u);
  // The ENXIO expected for a FIFO below is what a non-blocking open for writing gives when there
  // is no reader. That flag must not remain on the descriptor handed to the caller.
  EXPECT_EQ(0, fcntl(a.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_NE(0, fcntl(a.fd, F_GETFD) & FD_CLOEXEC);

  write_file(plain, "old text\n");
  KBFd b(kb_open_safe(plain.c_str(), O_WRONLY | O_TRUNC, 0644, &created));
  ASSERT_GE(b.fd, 0);
  EXPECT_EQ(0, created);
  EXPECT_EQ("", read_file(plain));
  EXPECT_EQ(-1, kb_open_safe((dir / "missing").c_str(), O_RDONLY, 0, nullptr));  // reading creates nothing
  EXPECT_EQ(ENOENT, errno);

  // A FIFO opened for reading and writing does not wait for a peer, so its refusal has to come
  // from looking at the file type. A hard link opens like any regular file and shows only in its
  // link count of 2. The O_TRUNC row requires that check to come before the file is emptied.
  const struct {
    Plant what;
    int access;
    int err;
  } rows[] = {
      {Plant::kSymlink, O_WRONLY | O_APPEND, ELOOP},
      {Plant::kFifo, O_WRONLY | O_APPEND, ENXIO},  // no reader: refused, not waited for
      {Plant::kFifo, O_RDWR | O_APPEND, EINVAL},
      {Plant::kFifo, O_RDONLY, EINVAL},
      {Plant::kHardLink, O_WRONLY | O_APPEND, EMLINK},
      {Plant::kHardLink, O_WRONLY | O_TRUNC, EMLINK},
  };
  int i = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(plant_name(r.what));
    const std::string path = dir / ("p" + std::to_string(i)), target = dir / ("t" + std::to_string(i));
    ++i;
    plant(r.what, path, target);
    errno = 0;
    EXPECT_EQ(-1, kb_open_safe(path.c_str(), r.access, 0644, &created));
    EXPECT_EQ(r.err, errno);
    EXPECT_EQ("precious\n", read_file(target));  // never emptied through a link
  }
}

// Each opener of a file that root writes in a shared place, tried on each
// plant in a child (a hang on a FIFO ends it by alarm): it refuses the file,
// and the link's target is never written.
TEST(SafeOpenTest, RootWrittenFilesRefusePlantedLinksAndFifos) {
  struct Opener {
    const char *name;
    std::function<bool(const std::string &)> refuses;  // in the child
  };
  const std::vector<Opener> openers = {
      {"redirect_stdio",
       [](const std::string &p) {
         const bool refused = redirect_stdio(p.c_str()) != 0;
         // Written even after a refusal: had the redirection gone through the plant, this text
         // would land in the target, where the parent looks for it. The flush pushes it out while
         // the redirection is still in force.
         std::printf("written\n");
         std::fflush(stdout);
         return refused;
       }},
      {"tee",
       [](const std::string &p) {
         const bool refused = setup_stdfds_tee(p.c_str()) != 0;
         std::printf("written\n");
         std::fflush(stdout);
         // Called after the flush, so the text has already been handed to the tee, if there is
         // one, when it is taken down.
         terminate_stdfds_tee();
         return refused;
       }},
      {"render log",
       [](const std::string &p) {
         msg_open_render_log(p.c_str());
         // The refusal is read from the resulting state: no log stream may be open after the call.
         return log_context_get()->render_log == nullptr;
       }},
      {"extra log",
       [](const std::string &p) {
         msg_open_extra_log(p.c_str());
         return msg_extra_log_closed() == 1;
       }},
      {"debug file",
       [](const std::string &p) {
         dfopen(p.c_str());
         dfopen_thread_level(p.c_str());
         // Both forms are tried on the same path, and the plant counts as refused only if neither
         // ended up with a handle.
         const bool refused = dfhandle() == nullptr && dfhandle_thread_level() == nullptr;
         dfclose();
         dfclose_thread_level();
         return refused;
       }},
  };
  for (const Opener &o : openers) {
    for (Plant what : {Plant::kSymlink, Plant::kFifo, Plant::kHardLink}) {
      SCOPED_TRACE(std::string(o.name) + ", " + plant_name(what));
      TempDir dir;
      const std::string path = dir / "log", target = dir / "target";
      plant(what, path, target);
      // These openers change standard output and logs of the whole process, so each combination
      // runs in a child of its own and nothing carries over to the next.
      const auto r = testsupport::capture_child([&] {
        alarm(20);
        return o.refuses(path) ? 0 : 1;
      });
      EXPECT_EQ(0, r.status) << r.err;
      // Checked from the parent as well, because an opener could report a refusal after it had
      // already written or truncated.
      EXPECT_EQ("precious\n", read_file(target));
    }
  }
}

// The previous core list planted as a FIFO, link or second name: the scan
// neither hangs nor writes through it, and a fresh list replaces it.
TEST(SafeOpenTest, CoreListIsNotReadThroughPlants) {
  for (Plant what : {Plant::kSymlink, Plant::kFifo, Plant::kHardLink}) {
    SCOPED_TRACE(plant_name(what));
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "svc").c_str(), 0755));
    // The single core file in the tree, which is why the update below is expected to return 1.
    write_file(dir / "svc/core.1", "x");
    plant(what, dir / ".qdxcorelist.txt", dir / "target");
    const auto r = testsupport::capture_child([&] {
      alarm(20);
      return core_list_update(dir.path().c_str(), nullptr) == 1 ? 0 : 1;
    });
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("precious\n", read_file(dir / "target"));
    struct stat st;
    // lstat, so that a symlink left in place is seen as a link and not as the regular file behind
    // it.
    ASSERT_EQ(0, lstat((dir / ".qdxcorelist.txt").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A list still sharing its file with the target would have a link count of 2; 1 shows that the
    // name now belongs to a file of its own.
    EXPECT_EQ(1u, st.st_nlink);
  }
}

}  // namespace safe_open

namespace write_all {

using testsupport::read_file;
using testsupport::TempDir;

TEST(FilesWriteAllTest, WritesEverythingOrReportsTheFailure) {
  TempDir dir;
  const std::string path = dir / "out";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // 3 * 65536 + 17 is 196625 bytes, large and not a round multiple, so a lost or repeated tail
  // would show in the comparison.
  const std::string big(3 * 65536 + 17, 'x');
  EXPECT_EQ(kb_write_all(fd, big.data(), big.size()), 0);
  // A zero length succeeds and adds nothing, as the comparison with the big block alone confirms.
  EXPECT_EQ(kb_write_all(fd, "", 0), 0);
  close(fd);
  EXPECT_EQ(read_file(path), big);

  errno = 0;
  EXPECT_EQ(kb_write_all(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);

  // A pipe whose reader has gone: EPIPE once SIGPIPE is ignored.
  const int rc = testsupport::run_in_child([] {
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    if (pipe(p) != 0) return 10;
    close(p[0]);
    return kb_write_all(p[1], "data", 4) == -1 && errno == EPIPE ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace write_all
