// Path resolution: the absolute path of a file as the kernel sees it.
//
// fullpath changes into the file's directory, asks getcwd and appends the
// leaf, so "." and ".." and linked directories are folded by the kernel. It
// changes the process-wide working directory for the duration of the call:
// do not run it while another thread resolves relative paths. fullpath2 first
// tries a fast path that needs no directory change (an absolute path whose
// ancestors are all real directories is used as it stands).
#pragma once

// Size of the working copy, the saved directory and the scratch buffer.
constexpr long FULLPATH_BUFSIZE = 12288;

// Stat through symbolic links and resolve a linked leaf with follow_path.
constexpr int FULLPATH_FOLLOW_LINKS = 0x1;
// Never take the fast path; a directory's result ends in "/" (except "/").
constexpr int FULLPATH_DIR_SLASH = 0x2;

// out holding the absolute path, or NULL (out's content unspecified).
char *fullpath2(const char *path, char *out, long outsize, int flags);
// work: caller scratch of at least FULLPATH_BUFSIZE bytes.
char *fullpath(const char *path, char *out, char *work, long outsize, int flags);
// Resolves a chain of symbolic links on the leaf in place, at most 20 hops.
// 1: path names a file that is not a link; 0: failure with errno set (ELOOP,
// ENAMETOOLONG or the failing call's), path possibly partly rewritten.
int follow_path(char *path, int size);
// fullpath2 (path, a process-wide 12288-byte buffer, 12288, 0). Not safe for
// concurrent use.
char *fullpath_static(const char *path);
