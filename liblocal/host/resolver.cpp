// Resolver wrappers, slow-lookup timing, the DNS simulation file and the
// socket-address operations that need no resolver.
//
// kb_inet_getaddrinfo and kb_inet_getnameinfo are the only callers of the
// system resolver in the runtime. Both trace at debug level 7 and obey the
// simulation lines loaded from /qdx/debug/rdlr.
#include "kbresolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kbdebugctl.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "msgrec.h"
#include "msgrender.h"

namespace {

// Relaxed order is enough for the values loaded with it, since each stands alone and no other
// memory is published through it. The record count is the exception and uses acquire and release.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
// Lower limit in seconds that effective_threshold() applies to a non-zero setting.
constexpr int kSlowThresholdMin = 5;

// Simulation lines: written once (under the level-I once-control), read
// afterwards without a lock. The count is published after the records.
kb_rdlr_line *g_rdlr_lines = nullptr;
// Doubles as the publication flag: a reader that sees a non-zero count through lines_loaded() also
// sees g_rdlr_lines and the finished records.
std::atomic<int> g_rdlr_count{0};
// Set by the first load attempt and left set even when no usable file was found, so the file is
// not looked for again until rdlr_reset() clears it.
std::atomic<int> g_rdlr_loaded{0};

// Replacement time source for the slow-lookup timing; null means the system's time().
std::atomic<kb_resolver_internal::clock_fn> g_clock{nullptr};

time_t now_seconds() {
  kb_resolver_internal::clock_fn fn = g_clock.load(kRelaxed);
  return fn != nullptr ? fn(nullptr) : time(nullptr);
}

// Replaces a null pointer and nothing else, so an empty host or service still shows as empty in
// the message.
const char *or_text(const char *text, const char *fallback) { return text != nullptr ? text : fallback; }
// Unlike or_text(), also turns an empty string into "null", so that a trace field is not left
// blank.
const char *or_empty_null(const char *text) { return (text == nullptr || *text == '\0') ? "null" : text; }

void set_einval() { kb_set_error(EINVAL, KB_ERR_ERRNO); }

// These four helpers just cast and check nothing. The caller must have tested sa_family, because
// the IPv6 view reads past the end of a plain sockaddr_in.
const sockaddr_in *as_in(const sockaddr *sa) { return reinterpret_cast<const sockaddr_in *>(sa); }
const sockaddr_in6 *as_in6(const sockaddr *sa) { return reinterpret_cast<const sockaddr_in6 *>(sa); }
sockaddr_in *as_in(sockaddr *sa) { return reinterpret_cast<sockaddr_in *>(sa); }
sockaddr_in6 *as_in6(sockaddr *sa) { return reinterpret_cast<sockaddr_in6 *>(sa); }

// The family is tested first because the macro reads all 16 address bytes, which an IPv4 record
// does not hold in that form.
bool is_mapped(const sockaddr *sa) { return sa->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&as_in6(sa)->sin6_addr); }

// Numeric text of an IPv4 or IPv6 address; empty for other families.
void addr_text(const sockaddr *sa, char *buf, size_t size) {
  // Terminating the buffer first gives null and unsupported addresses an empty string. It also
  // means size must be at least 1; callers pass INET6_ADDRSTRLEN, which fits either family.
  buf[0] = '\0';
  if (sa == nullptr) return;
  if (sa->sa_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &as_in6(sa)->sin6_addr, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
  } else if (sa->sa_family == AF_INET) {
    if (inet_ntop(AF_INET, &as_in(sa)->sin_addr, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
  }
}

// Accepts a null buffer or zero size because getnameinfo() callers may leave out the host or the
// service part.
void copy_out(char *buf, size_t size, const char *text) {
  if (buf != nullptr && size > 0) kb_strlcpy(buf, text, size);
}

// Widens an IPv4 or IPv6 address to 16 bytes (IPv4 as ::ffff:a.b.c.d).
bool widen_addr(const sockaddr *sa, unsigned char out[16]) {
  if (sa->sa_family == AF_INET6) {
    memcpy(out, &as_in6(sa)->sin6_addr, 16);
    return true;
  }
  if (sa->sa_family == AF_INET) {
    memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    memcpy(out + 12, &as_in(sa)->sin_addr, 4);
    return true;
  }
  return false;
}

// The kind strings are literals and must not be freed. A record with a failed copy may be passed
// in too, since the array is zeroed at allocation and free() ignores null.
void free_lines(kb_rdlr_line *lines, int count) {
  if (lines == nullptr) return;
  for (int i = 0; i < count; ++i) {
    free(lines[i].subject);
    free(lines[i].result);
  }
  free(lines);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at white space into at most four fields; returns the number found
// (4 means "four or more").
int split_fields(std::string_view line, std::string_view fields[4]) {
  // The fields are views into the caller's line, not copies, so they last only as long as that
  // buffer stays unchanged. For "dnslu h1 sim_error # a note" the result is 4, with "#" as the
  // last field and the rest of the note unread.
  int n = 0;
  size_t i = 0;
  while (n < 4) {
    while (i < line.size() && is_blank(line[i])) ++i;
    // Trailing blanks end the scan here, so no empty field is ever stored and a caller may read
    // the first character of any field counted.
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    fields[n++] = line.substr(start, i - start);
  }
  return n;
}

bool equal_nocase(std::string_view a, const char *b) {
  size_t n = strlen(b);
  // The length test comes first: strncasecmp() over n characters would otherwise accept a longer
  // word that merely starts with b, and could read beyond a shorter view, which has no terminator.
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Opens the simulation file when it is a regular file owned by root or the
// effective user and not writable by group or others; a stream or NULL.
// System calls are used directly: this runs inside the level-I
// initialisation, which other modules' start-up paths may be entering.
FILE *open_rdlr_file(const char *path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_NONBLOCK
  // keeps a FIFO at this path from stalling start-up while it waits for a writer.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): open file error ... ignoring file\n");
    return nullptr;
  }
  struct stat st;
  // The test uses the open descriptor rather than the path, so it describes the very file that
  // will be read even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): unsafe file %s ... ignoring file\n", path);
    close(fd);
    return nullptr;
  }
  // Back to blocking reads for the stream.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE *fp = fdopen(fd, "r");
  if (fp == nullptr) {
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): open file error ... ignoring file\n");
    // After a successful fdopen() the stream owns the descriptor and closing the stream closes it;
    // on failure it still belongs to this function.
    close(fd);
  }
  return fp;
}

// Reads the simulation lines of `path` and publishes them.
void rdlr_load(const char *path) {
  DPRINTF(7, "kb_inet_rdlr_load_config_file(): ENTER\n");
  struct stat st;
  // A missing file is the ordinary case and leaves the count at zero, so lookups go straight to
  // the system resolver.
  if (lstat(path, &st) != 0) {
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): EXIT\n");
    return;
  }
  DPRINTF(7, "kb_inet_rdlr_load_config_file(): detected %s\n", path);
  FILE *fp = open_rdlr_file(path);
  if (fp == nullptr) {
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): EXIT\n");
    return;
  }

  // The file is read twice: this pass counts newlines to size the array, and the second pass
  // parses.
  long newlines = 0;
  {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0)
      for (size_t i = 0; i < got; ++i)
        if (chunk[i] == '\n') ++newlines;
  }
  // The extra one covers a last line without a newline, and keeps the allocation from being
  // zero-sized for an empty file. Three newlines followed by more text give 4.
  long estimate = newlines + 1;
  DPRINTF(7, "kb_inet_rdlr_load_config_file(): fc_est_cnt number lines = %ld\n", estimate);
  // The comparison is made in long, before the cast, so a huge file cannot overflow the int
  // capacity.
  const int capacity = estimate > KB_RDLR_MAX_LINES ? KB_RDLR_MAX_LINES : static_cast<int>(estimate);
  // Zeroed memory matters: free_lines() relies on unset subject and result pointers being null.
  auto *lines = static_cast<kb_rdlr_line *>(calloc(static_cast<size_t>(capacity), sizeof(kb_rdlr_line)));
  if (lines == nullptr) {
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): calloc error ... ignoring file\n");
    kb_fclose(fp);
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): EXIT\n");
    return;
  }
  // Moves back to the start and clears the end-of-file state left by the counting pass.
  rewind(fp);

  int stored = 0;
  bool dropped = false;
  char buf[KB_RDLR_LINE_MAX + 1];
  while (!dropped && kb_fgets(buf, sizeof buf, fp) != nullptr) {
    size_t len = strlen(buf);
    if (len == 0 || buf[len - 1] != '\n') {
      DPRINTF(7,
              "kb_inet_rdlr_load_config_file(): line '%s...' exceeds max %d characters ... "
              "ignoring excess characters\n",
              buf, KB_RDLR_LINE_MAX);
      // Discards input up to the next newline so that the following read starts on a fresh line.
      // The part already in buf is still parsed as a line.
      int c;
      while ((c = fgetc(fp)) != EOF && c != '\n') {
      }
    } else {
      // Text and length shrink together because the split below works from len, not from the
      // terminator.
      buf[--len] = '\0';
    }
    // The '#' is recognised here just in the first column. An indented comment or a line of blanks
    // goes on and is dropped below, as its first field is not a known keyword.
    if (buf[0] == '#' || len == 0) continue;  // comment or empty line

    std::string_view fields[4];
    const int n = split_fields(std::string_view(buf, len), fields);
    const bool is_kind = n >= 1 && (equal_nocase(fields[0], "rdnslu") || equal_nocase(fields[0], "dnslu"));
    // A fourth field is accepted only as the start of a comment: "dnslu h1 sim_error # note" is
    // kept, while "dnslu h1 sim_error extra" is ignored whole.
    const bool shape_ok = n == 3 || (n == 4 && fields[3][0] == '#');
    if (!is_kind || !shape_ok) {
      DPRINTF(7, "kb_inet_rdlr_load_config_file(): non-configuration line ... ignoring '%s'\n", buf);
      continue;
    }
    // Reached when the maximum capped the array or the file grew between the two passes. Reading
    // goes on so that each surplus line is traced.
    if (stored >= capacity) {
      DPRINTF(7,
              "kb_inet_rdlr_load_config_file(): line is above maximum number cached lines %d "
              "allocated ... ignoring '%s'\n",
              capacity, buf);
      continue;
    }
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): Caching line field1='%.*s' field2='%.*s' field3='%.*s'\n",
            static_cast<int>(fields[0].size()), fields[0].data(), static_cast<int>(fields[1].size()), fields[1].data(),
            static_cast<int>(fields[2].size()), fields[2].data());
    kb_rdlr_line &rec = lines[stored];
    // Storing a lower-case literal lets the lookups compare the kind with plain strcmp() however
    // the file spelled it.
    rec.kind = equal_nocase(fields[0], "dnslu") ? "dnslu" : "rdnslu";
    // Copies are needed because the views have no terminator and point into buf, which the next
    // read overwrites.
    rec.subject = strndup(fields[1].data(), fields[1].size());
    rec.result = strndup(fields[2].data(), fields[2].size());
    if (rec.subject == nullptr || rec.result == nullptr) {
      DPRINTF(7, "kb_inet_rdlr_load_config_file(): str2/str3 strdup() error ... ignoring file\n");
      dropped = true;
    }
    // Counted even when a copy failed, so that free_lines() also releases the half-filled record.
    // One failed copy discards the whole file rather than leaving a partial set of rules.
    ++stored;
  }

  if (dropped || stored == 0) {
    free_lines(lines, stored);
    stored = 0;
  } else {
    // The pointer must be stored before the count. In the other order a reader could see a
    // non-zero count and still use a null array.
    g_rdlr_lines = lines;
    g_rdlr_count.store(stored, std::memory_order_release);
    DPRINTF(7, "kb_inet_rdlr_load_config_file(): cache dump:\n");
    for (int i = 0; i < stored; ++i)
      DPRINTF(7, "\tfc[%d]: f1='%s' f2='%s' f3='%s'\n", i, lines[i].kind, lines[i].subject, lines[i].result);
  }
  kb_fclose(fp);
  DPRINTF(7, "kb_inet_rdlr_load_config_file(): EXIT\n");
}

// The acquire load pairs with the release store in rdlr_load(). Call this before touching
// g_rdlr_lines and use the returned number as the loop limit.
int lines_loaded() { return g_rdlr_count.load(std::memory_order_acquire); }

}  // namespace

// ---- Simulation file ---------------------------------------------------------

void kb_inet_rdlr_load_config_file(void) {
  // Loaded once per process; a later call (a re-initialised level-I module)
  // keeps what the first one found.
  if (g_rdlr_loaded.exchange(1) != 0) return;
  rdlr_load(KB_RDLR_PATH);
}

int kb_inet_rdlr_count(void) { return lines_loaded(); }
// The array stays owned by this module and is valid until rdlr_reset(); callers must neither free
// nor change it.
const kb_rdlr_line *kb_inet_rdlr_lines(void) { return lines_loaded() > 0 ? g_rdlr_lines : nullptr; }

// No lookup may be running during this call. Clearing the count turns away new readers, but one
// already walking the array would be left with freed records.
void kb_resolver_internal::rdlr_reset() {
  const int n = g_rdlr_count.exchange(0);
  free_lines(g_rdlr_lines, n);
  g_rdlr_lines = nullptr;
  g_rdlr_loaded.store(0);
}

// Marks the load as done before reading, so a later kb_inet_rdlr_load_config_file() keeps these
// lines instead of the default file's. A null path therefore gives an empty rule set that stays
// empty.
void kb_resolver_internal::rdlr_load_path(const char *path) {
  rdlr_reset();
  g_rdlr_loaded.store(1);
  if (path != nullptr) rdlr_load(path);
}

// Returns the previous clock so the caller can put it back; passing null returns to time().
kb_resolver_internal::clock_fn kb_resolver_internal::set_clock(clock_fn fn) { return g_clock.exchange(fn); }

void kb_inet_getaddrinfo_rdlr(const char *host, int *code, int *matched) {
  *matched = 0;
  // On this and every other path without a match, *code keeps the caller's value and *matched
  // stays 0.
  if (host == nullptr) return;
  const int n = lines_loaded();
  for (int i = 0; i < n; ++i) {
    const kb_rdlr_line &l = g_rdlr_lines[i];
    // Host names compare without regard to case, so "dnslu db1 sim_error" also makes a lookup of
    // DB1 fail with EAI_FAIL.
    if (strcmp(l.kind, "dnslu") != 0 || strcasecmp(l.subject, host) != 0) continue;
    if (strcasecmp(l.result, "sim_error") == 0) {
      DPRINTF(7, "kb_inet_getaddrinfo_rdlr(): matched %s %s %s - NL_RE NI configured to bypass libc\n", l.kind,
              l.subject, l.result);
      *code = EAI_FAIL;
      *matched = 1;
    }
    // The first "dnslu" line for the host decides. If its result is something other than
    // sim_error, the search still ends and the real resolver is used.
    return;
  }
}

void kb_inet_getnameinfo_rdlr(const char *addr, char *host, size_t hostlen, char *serv, size_t servlen, int flags,
                              int *code, int *matched) {
  *matched = 0;
  if (addr == nullptr) return;
  const int n = lines_loaded();
  for (int i = 0; i < n; ++i) {
    const kb_rdlr_line &l = g_rdlr_lines[i];
    if (strcmp(l.kind, "rdnslu") != 0) continue;
    // The first fitting line wins, so file order matters: a "*" line hides every "rdnslu" line
    // after it. An address must be written as inet_ntop() prints it, apart from letter case.
    if (strcmp(l.subject, "*") != 0 && strcasecmp(l.subject, addr) != 0) continue;
    if (strcasecmp(l.result, "sim_error") == 0) {
      // A simulated failure applies just to callers that insist on a name. Without NI_NAMEREQD the
      // line has no effect and the search ends unmatched, so the system resolver is asked.
      if ((flags & NI_NAMEREQD) != 0) {
        DPRINTF(7,
                "kb_inet_getnameinfo_rdlr(): matched %s %s %s - NL_RE NI_NAMEREQD EAI_NONAME "
                "configured to bypass libc\n",
                l.kind, l.subject, l.result);
        *code = EAI_NONAME;
        *matched = 1;
      }
      return;
    }
    // The address text itself becomes the host name, as if no name were registered; any other
    // result word is returned as the name.
    if (strcasecmp(l.result, "same_ip") == 0) {
      DPRINTF(7, "kb_inet_getnameinfo_rdlr(): matched %s %s %s - NL_RI configured to bypass libc\n", l.kind, l.subject,
              l.result);
      copy_out(host, hostlen, addr);
    } else {
      DPRINTF(7, "kb_inet_getnameinfo_rdlr(): matched %s %s %s - hostname configured to bypass libc\n", l.kind,
              l.subject, l.result);
      copy_out(host, hostlen, l.result);
    }
    // A simulated name comes with an empty service string, whatever port was passed. *code is not
    // written, so success depends on the caller having set it to 0.
    copy_out(serv, servlen, "");
    *matched = 1;
    return;
  }
}

// ---- Resolver wrappers ---------------------------------------------------------

int kb_inet_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints, struct addrinfo **result) {
  // The level is tested before the text is built, so normal runs skip the formatting.
  if (dprintf_on(7)) {
    char buf[1024];
    kb_snprintf(buf, sizeof buf, "kb_inet_getaddrinfo(): ENTER input host=%s\tinput service=%s\n",
                or_text(host, "NULL"), or_text(service, "NULL"));
    if (hints != nullptr) {
      const int f = hints->ai_flags;
      DPRINTF(7,
              "%s\tinput hints-flags=0x%04x AI_PASSIVE=%d AI_NUMERICHOST=%d AI_NUMERICSERV=%d "
              "AI_CANONNAME=%d\n",
              buf, static_cast<unsigned>(f), (f & 0x1) != 0, (f & 0x4) != 0, (f & 0x400) != 0, (f & 0x2) != 0);
    } else {
      DPRINTF(7, "%s\thints-flags= NULL\n", buf);
    }
  }

  int rc = 0;
  int matched = 0;
  // With no lines loaded the simulation costs one atomic load.
  if (lines_loaded() > 0) kb_inet_getaddrinfo_rdlr(host, &rc, &matched);
  if (matched) {
    // A simulated failure has no address list; clearing the pointer keeps the caller from using or
    // freeing an old one.
    if (result != nullptr) *result = nullptr;
  } else {
    DPRINTF(7, "kb_inet_getaddrinfo(): pass-through ... calling external libc getaddrinfo() ...\n");
    // On success the list comes from the system resolver and belongs to the caller, who releases
    // it with freeaddrinfo().
    rc = getaddrinfo(host, service, hints, result);
  }

  if (dprintf_on(7)) {
    char addr[INET6_ADDRSTRLEN] = "";
    const char *canon = "null";
    // The error case is taken first because *result is not dependable after a failed lookup. On
    // success the trace shows only the first entry of the list.
    if (rc != 0) {
      kb_strlcpy(addr, "retval error", sizeof addr);
    } else if (result != nullptr && *result != nullptr) {
      const addrinfo *ai = *result;
      if (ai->ai_canonname != nullptr && ai->ai_canonname[0] != '\0') canon = ai->ai_canonname;
      if (ai->ai_addr != nullptr && (ai->ai_addr->sa_family == AF_INET || ai->ai_addr->sa_family == AF_INET6))
        addr_text(ai->ai_addr, addr, sizeof addr);
      else
        kb_strlcpy(addr, "unexpected AF_xxx", sizeof addr);
    }
    DPRINTF(7, "kb_inet_getaddrinfo(): EXIT rc=%d\toutput cannonname = %s\toutput addr = %s\n", rc, canon,
            or_empty_null(addr));
  }
  return rc;
}

int kb_inet_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                        size_t servlen, int flags) {
  char addr[INET6_ADDRSTRLEN] = "";
  // The length is checked along with the family, so a record too short for its claimed family is
  // not read as one. Such input still reaches getnameinfo(), which produces the error code.
  const bool inet = sa != nullptr && ((sa->sa_family == AF_INET && salen >= sizeof(sockaddr_in)) ||
                                      (sa->sa_family == AF_INET6 && salen >= sizeof(sockaddr_in6)));
  if (inet)
    addr_text(sa, addr, sizeof addr);
  else
    DPRINTF(7, "kb_inet_getnameinfo(): unexpected AF_xxx\n");

  if (dprintf_on(7)) {
    char buf[1024];
    kb_snprintf(buf, sizeof buf,
                "kb_inet_getnameinfo(): ENTER\tinput sa=%s\tinput host buff=%p hostlen=%d\tinput "
                "service buff=%p servicelen=%d\tinput flags=0x%04x NI_NAMEREQD=%d NI_NUMERICHOST=%d "
                "NI_NUMERICSERV=%d NI_NOFQDN=%d\n",
                addr, static_cast<void *>(host), static_cast<int>(hostlen), static_cast<void *>(serv),
                static_cast<int>(servlen), static_cast<unsigned>(flags), (flags & 0x8) != 0, (flags & 0x1) != 0,
                (flags & 0x2) != 0, (flags & 0x4) != 0);
    DPRINTF(7, "%s\n", buf);
  }

  int rc = 0;
  int matched = 0;
  // The inet test must come first, since the loopback check reads the address bytes without
  // knowing salen.
  const bool loopback = inet && kb_sockaddr_is_loopback(sa);
  // Simulation is limited to real reverse lookups: numeric output needs no name, and loopback and
  // wildcard addresses are exempt so that a "*" line cannot rename them.
  if (lines_loaded() > 0 && (flags & NI_NUMERICHOST) == 0 && inet && !loopback && !kb_sockaddr_is_any(sa))
    kb_inet_getnameinfo_rdlr(addr, host, hostlen, serv, servlen, flags, &rc, &matched);
  if (!matched) {
    if (loopback && (flags & (NI_NAMEREQD | NI_NOFQDN)) != 0) {
      copy_out(host, hostlen, sa->sa_family == AF_INET ? "localhost" : "localhost6");
      copy_out(serv, servlen, "");
      rc = 0;
    } else {
      rc = getnameinfo(sa, salen, host, static_cast<socklen_t>(hostlen), serv, static_cast<socklen_t>(servlen), flags);
    }
  }

  if (dprintf_on(7)) {
    // The output buffers are read only after success, as a failed call may leave them
    // uninitialised.
    const char *h = (rc == 0 && host != nullptr && hostlen > 0) ? or_empty_null(host) : "null";
    const char *s = (rc == 0 && serv != nullptr && servlen > 0) ? or_empty_null(serv) : "null";
    char buf[1024];
    kb_snprintf(buf, sizeof buf, "kb_inet_getnameinfo(): EXIT rc=%d\t host str=%s\tservice str=%s\n", rc, h, s);
    DPRINTF(7, "%s\n", buf);
  }
  return rc;
}

namespace {

// Zero turns timing off. Other values are raised to the minimum where needed: 2 becomes 5, a
// negative value also becomes 5, and 10 stays 10.
int effective_threshold() {
  const int t = LogDnsThreshold.load(kRelaxed);
  if (t == 0) return 0;
  return t < kSlowThresholdMin ? kSlowThresholdMin : t;
}

}  // namespace

int kb_inet_getaddrinfo_timed(const char *host, const char *service, const struct addrinfo *hints,
                              struct addrinfo **result) {
  const int threshold = effective_threshold();
  // With timing off the clock is not read at all.
  if (threshold == 0) return kb_inet_getaddrinfo(host, service, hints, result);

  const time_t before = now_seconds();
  const int rc = kb_inet_getaddrinfo(host, service, hints, result);
  const long long took = static_cast<long long>(now_seconds() - before);
  // Strictly greater: with a threshold of 5, a lookup measured at 5 seconds is silent and one at 6
  // is reported. If the clock was set back during the call, the difference is negative and nothing
  // is reported.
  if (took > threshold) {
    const char *outcome = rc == 0 ? "Successful" : "Failed";
    const int secs = static_cast<int>(took);
    if (hints != nullptr) {
      // Each value is preceded by its type tag, and the pairs follow the order of the conversions
      // in the text; change both together.
      msg_print(175835, sys_code(SEV_WARNING, 0), MSG_STDERR,
                "%s forward DNS lookup of host %s, service %s with hints ai_flags %04x, ai_family "
                "%d, ai_socktype %d, ai_protocol %d took %d seconds\n",
                ARG_TEXT, outcome, ARG_HOST, or_text(host, "null"), ARG_HOST, or_text(service, "null"), ARG_INT,
                msgarg_int(hints->ai_flags), ARG_INT, msgarg_int(hints->ai_family), ARG_INT,
                msgarg_int(hints->ai_socktype), ARG_INT, msgarg_int(hints->ai_protocol), ARG_INT, msgarg_int(secs));
    } else {
      msg_print(175836, sys_code(SEV_WARNING, 0), MSG_STDERR,
                "%s forward DNS lookup of host %s, service %s with no hints took %d seconds\n", ARG_TEXT, outcome,
                ARG_HOST, or_text(host, "null"), ARG_HOST, or_text(service, "null"), ARG_INT, msgarg_int(secs));
    }
  }
  // The lookup's own code is returned unchanged; slowness is reported but does not turn success
  // into failure.
  return rc;
}

int kb_inet_getnameinfo_timed(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                              size_t servlen, int flags) {
  const int threshold = effective_threshold();
  // Same scheme as the forward variant, including the strict comparison below. Simulated and
  // locally answered names pass through the timed call too.
  if (threshold == 0) return kb_inet_getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);

  const time_t before = now_seconds();
  const int rc = kb_inet_getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
  const long long took = static_cast<long long>(now_seconds() - before);
  if (took > threshold) {
    char addr[INET6_ADDRSTRLEN] = "";
    // For other families the address stays an empty string in the message.
    if (sa != nullptr && kb_sockaddr_is_inet(sa)) addr_text(sa, addr, sizeof addr);
    msg_print(0, sys_code(SEV_WARNING, 0), MSG_STDERR, "%s DNS lookup of address %s with flags %04x took %d seconds\n",
              ARG_TEXT, rc == 0 ? "Successful" : "Failed", ARG_ADDR, addr, ARG_INT, msgarg_int(flags), ARG_INT,
              msgarg_int(static_cast<int>(took)));
  }
  return rc;
}

// ---- Socket-address operations ---------------------------------------------------

int kb_sockaddr_is_loopback(const struct sockaddr *sa) {
  if (sa == nullptr) return 0;
  if (sa->sa_family == AF_INET) return (ntohl(as_in(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6) {
    const in6_addr &a = as_in6(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return 1;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return 0;
}

int kb_sockaddr_is_any(const struct sockaddr *sa) {
  if (sa == nullptr) return 0;
  if (sa->sa_family == AF_INET) return as_in(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (sa->sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&as_in6(sa)->sin6_addr);
  return 0;
}

int kb_sockaddr_is_inet(const struct sockaddr *sa) {
  return sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
}

void kb_sockaddr_unmap(const struct sockaddr_in6 *mapped, struct sockaddr_in *out) {
  // Nothing checks that the source really is a mapped address: the last four bytes are taken as
  // they are, so callers test is_mapped() first.
  if (mapped == nullptr || out == nullptr) return;
  // The output is wiped before the source is read, so the two records must not overlap.
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = mapped->sin6_port;
  memcpy(&out->sin_addr, mapped->sin6_addr.s6_addr + 12, 4);
}

int kb_sockaddr_cmp(const struct sockaddr *a, const struct sockaddr *b) {
  // Zero means equal. The value -1 covers both "different" and bad input, so the result cannot be
  // used for sorting. Ports take no part in the comparison.
  if (a == nullptr || b == nullptr || a->sa_family == 0 || b->sa_family == 0) {
    set_einval();
    return -1;
  }
  // These hold the unmapped forms that a and b may point to below, so they must live until the
  // function returns.
  sockaddr_in ua, ub;
  if (is_mapped(a)) {
    kb_sockaddr_unmap(as_in6(a), &ua);
    a = reinterpret_cast<const sockaddr *>(&ua);
  }
  if (is_mapped(b)) {
    kb_sockaddr_unmap(as_in6(b), &ub);
    b = reinterpret_cast<const sockaddr *>(&ub);
  }
  if (a->sa_family != b->sa_family) return -1;
  if (a->sa_family == AF_INET) return memcmp(&as_in(a)->sin_addr, &as_in(b)->sin_addr, 4) == 0 ? 0 : -1;
  if (a->sa_family == AF_INET6) return memcmp(&as_in6(a)->sin6_addr, &as_in6(b)->sin6_addr, 16) == 0 ? 0 : -1;
  return -1;
}

int kb_sockaddr_same_net(const struct sockaddr *a, const struct sockaddr *b, const struct sockaddr *mask) {
  if (a == nullptr || b == nullptr || mask == nullptr || a->sa_family == 0 || b->sa_family == 0 ||
      mask->sa_family == 0) {
    set_einval();
    return -1;
  }
  // An all-zero mask leaves nothing to compare, so any two addresses match, even ones that cannot
  // be widened.
  if (kb_sockaddr_is_any(mask)) return 0;
  unsigned char wa[16], wb[16], wm[16];
  if (!widen_addr(a, wa) || !widen_addr(b, wb)) {
    set_einval();
    return -1;
  }
  if (mask->sa_family == AF_INET) {
    memset(wm, 0, 12);
    memcpy(wm + 12, &as_in(mask)->sin_addr, 4);
  } else if (mask->sa_family == AF_INET6) {
    memcpy(wm, &as_in6(mask)->sin6_addr, 16);
  } else {
    set_einval();
    return -1;
  }
  for (int i = 0; i < 16; ++i) {
    wa[i] &= wm[i];
    wb[i] &= wm[i];
  }
  const int r = memcmp(wa, wb, 16);
  // Reduces memcmp() to -1, 0 or 1, ordered by network number. Since -1 is also the error value, a
  // caller that only needs membership should test for 0.
  return (r > 0) - (r < 0);
}

int kb_sockaddr_same_net_prefix(const struct sockaddr *a, const struct sockaddr *b, int prefix) {
  if (a == nullptr || b == nullptr) {
    set_einval();
    return -1;
  }
  // A pair of IPv4 (or IPv4-mapped) addresses takes an IPv4 mask; any real
  // IPv6 address needs the IPv6 mask of the prefix, since an IPv4 mask would
  // only cover the last 32 bits.
  const bool v4 = (a->sa_family == AF_INET || is_mapped(a)) && (b->sa_family == AF_INET || is_mapped(b));
  // An IPv6 record is large enough to hold either kind of mask.
  sockaddr_in6 mask;
  memset(&mask, 0, sizeof mask);
  // The error is already set by the callee. A prefix of 33 is refused for a pair of IPv4 addresses
  // but accepted when either one is real IPv6.
  if (kb_prefix_to_netmask(v4 ? AF_INET : AF_INET6, prefix, reinterpret_cast<sockaddr *>(&mask)) != 0) return -1;
  return kb_sockaddr_same_net(a, b, reinterpret_cast<const sockaddr *>(&mask));
}

// The port is returned in network byte order, as stored. A result of 0 may be an unset port or an
// unsupported family; the latter also sets the error.
uint16_t kb_sockaddr_get_port(const struct sockaddr *sa) {
  if (sa != nullptr && sa->sa_family == AF_INET) return as_in(sa)->sin_port;
  if (sa != nullptr && sa->sa_family == AF_INET6) return as_in6(sa)->sin6_port;
  set_einval();
  return 0;
}

// The port must already be in network byte order, matching what kb_sockaddr_get_port() returns.
void kb_sockaddr_set_port(struct sockaddr *sa, uint16_t port) {
  if (sa != nullptr && sa->sa_family == AF_INET)
    as_in(sa)->sin_port = port;
  else if (sa != nullptr && sa->sa_family == AF_INET6)
    as_in6(sa)->sin6_port = port;
  else
    set_einval();
}

socklen_t kb_sockaddr_len(const struct sockaddr *sa) {
  if (sa != nullptr) {
    switch (sa->sa_family) {
      case AF_UNIX: {
        const auto *un = reinterpret_cast<const sockaddr_un *>(sa);
        // Counts the used path bytes without a terminator, and strnlen() stops at the array's end
        // if the path fills it. On Linux the path starts at offset 2, so "/tmp/s" gives 6 + 2 = 8.
        return static_cast<socklen_t>(strnlen(un->sun_path, sizeof un->sun_path) + offsetof(sockaddr_un, sun_path));
      }
      case AF_INET:
        return sizeof(sockaddr_in);
      case AF_INET6:
        return sizeof(sockaddr_in6);
      case AF_NETLINK:
        return 12;
      default:
        break;
    }
  }
  set_einval();
  // The fallback is a plausible length rather than zero, so the size alone does not reveal a null
  // or unknown address; the error status does.
  return sizeof(sockaddr_in);
}

int kb_sockaddr_get_addr(const struct sockaddr *sa, void *buf, size_t length) {
  if (sa != nullptr && buf != nullptr) {
    if (sa->sa_family == AF_INET) {
      // A short buffer receives the leading bytes and still counts as success. A longer one keeps
      // its old contents past the address, so the caller must know the family to know how much is
      // valid.
      memcpy(buf, &as_in(sa)->sin_addr, length < 4 ? length : 4);
      return 0;
    }
    if (sa->sa_family == AF_INET6) {
      memcpy(buf, &as_in6(sa)->sin6_addr, length < 16 ? length : 16);
      return 0;
    }
  }
  set_einval();
  // Failure is reported through errno as well as through the library's own error status.
  errno = kb_status_to_errno(kb_get_error());
  return -1;
}

int kb_prefix_to_netmask(int family, int prefix, struct sockaddr *out) {
  // An IPv4 mask has at most 32 bits: longer prefixes are refused for AF_INET.
  if (out == nullptr || prefix < 0 || prefix > 128 || (family == AF_INET && prefix > 32)) {
    set_einval();
    return -1;
  }
  if (family == AF_INET) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 20, the
    // shift by 12 gives 0xfffff000, which is 255.255.240.0.
    const uint32_t m = prefix == 0 ? 0u : 0xffffffffu << (32 - prefix);
    as_in(out)->sin_addr.s_addr = htonl(m);
    out->sa_family = AF_INET;
  } else if (family == AF_INET6) {
    unsigned char *bytes = as_in6(out)->sin6_addr.s6_addr;
    for (int i = 0; i < 16; ++i) {
      // Number of mask bits left for this byte. For prefix 20 the values run 20, 12, 4, -4, giving
      // ff, ff, f0 and then zeros; the cast drops the bits shifted above the byte.
      const int bits = prefix - 8 * i;
      bytes[i] = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - bits));
    }
    out->sa_family = AF_INET6;
  }
  return 0;
}

// The inverse of kb_prefix_to_netmask() for valid masks. A null pointer or another family gives 0,
// the same as an all-zero mask.
int kb_netmask_to_prefix(const struct sockaddr *mask) {
  const unsigned char *bytes;
  int n;
  if (mask != nullptr && mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char *>(&as_in(mask)->sin_addr);
    n = 4;
  } else if (mask != nullptr && mask->sa_family == AF_INET6) {
    bytes = as_in6(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return 0;
  }
  int prefix = 0;
  for (int i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (((bytes[i] >> bit) & 1) == 0) return prefix;
      ++prefix;
    }
  }
  return prefix;
}

int kb_addr_text_family(const char *text) {
  if (text == nullptr) return 0;
  if (strchr(text, ':') != nullptr) return AF_INET6;
  if (strchr(text, '.') != nullptr) return AF_INET;
  return 0;
}

namespace {

// An address of neither inet family takes the family this host prefers; the
// record is cleared first, since its old contents belong to another layout.
void ensure_inet_family(sockaddr *sa) {
  // An address already in an inet family is left as it is, so its port survives the setters below;
  // a converted one ends up with port 0.
  if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) return;
  if (kb_inet_ipv6_flag.load(kRelaxed) == 1) {
    // The caller's storage must have room for a sockaddr_in6, since the host's preference and not
    // the caller decides which layout is written.
    memset(sa, 0, sizeof(sockaddr_in6));
    sa->sa_family = AF_INET6;
  } else {
    memset(sa, 0, sizeof(sockaddr_in));
    sa->sa_family = AF_INET;
  }
}

}  // namespace

void kb_sockaddr_set_loopback(struct sockaddr *sa) {
  if (sa == nullptr) return;
  // After this call the family is one of the two inet families, so the plain else below can assume
  // IPv6.
  ensure_inet_family(sa);
  if (sa->sa_family == AF_INET)
    as_in(sa)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  else
    as_in6(sa)->sin6_addr = in6addr_loopback;
}

void kb_sockaddr_set_any(struct sockaddr *sa) {
  if (sa == nullptr) return;
  ensure_inet_family(sa);
  if (sa->sa_family == AF_INET)
    as_in(sa)->sin_addr.s_addr = htonl(INADDR_ANY);
  else
    as_in6(sa)->sin6_addr = in6addr_any;
}

int kb_sockaddr_set_unix(struct sockaddr *out, const char *path) {
  if (out == nullptr || path == nullptr) {
    set_einval();
    return -1;
  }
  auto *un = reinterpret_cast<sockaddr_un *>(out);
  // The comparison is >= because the terminator needs a byte too: with Linux's 108-byte sun_path,
  // the longest accepted path is 107 characters. The check precedes any write, so a refused path
  // leaves the record unchanged.
  if (strlen(path) >= sizeof un->sun_path) {
    kb_set_error(EOVERFLOW, KB_ERR_ERRNO);
    return -1;
  }
  un->sun_family = AF_UNIX;
  kb_strlcpy(un->sun_path, path, sizeof un->sun_path);
  return 0;
}

char *kb_sockaddr_to_hex(const struct sockaddr *sa, char *buf, size_t size) {
  if (sa == nullptr || buf == nullptr || size == 0) return buf;
  if (sa->sa_family == AF_INET) {
    kb_snprintf(buf, size, "%.8x", static_cast<unsigned>(ntohl(as_in(sa)->sin_addr.s_addr)));
  } else if (sa->sa_family == AF_INET6) {
    uint32_t w[4];
    memcpy(w, as_in6(sa)->sin6_addr.s6_addr, 16);
    kb_snprintf(buf, size, "%x%x%x%x", static_cast<unsigned>(ntohl(w[0])), static_cast<unsigned>(ntohl(w[1])),
                static_cast<unsigned>(ntohl(w[2])), static_cast<unsigned>(ntohl(w[3])));
  }
  return buf;
}
