// The process-wide error-area table: area names, the text and default
// severity of each numbered condition, code composition and area lookup.

#include "errarea.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kbobject.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "msgrender.h"

namespace {

// One numbered condition of an area: catalogue message id, English text and
// default severity.
struct area_entry {
  int32_t id;
  const char *text;
  // Becomes the thousands digit of a composed code when the caller passes severity 0.
  int32_t sev;
};

// A condition's number is its index here, not its id, so inserting or reordering rows renumbers
// every later condition. "Timed out" is number 5 with severity 3, which area 2 composes as 23005.
constexpr area_entry rpc_table[] = {
    {340, "Success", 1},
    {80301, "Can't encode arguments", 5},
    {342, "Can't decode result", 5},
    {80795, "RPC send operation failed", 4},
    {80796, "RPC receive operation failed", 4},
    {345, "Timed out", 3},
    {346, "Incompatible versions of RPC", 4},
    {347, "Authentication error", 4},
    {348, "Program unavailable", 4},
    {349, "RPC program or version mismatch", 5},
    {350, "RPC server is unavailable", 5},
    {351, "Server can't decode arguments", 5},
    {352, "Remote system error", 4},
    {353, "Unknown host", 5},
    {354, "Port mapper failure", 4},
    {355, "Program not registered", 4},
    {356, "Failed (unspecified error)", 5},
    {357, "Unknown protocol", 5},
    {358, "Call interrupted", 4},
    {359, "Remote address unknown", 5},
    {360, "TLI error", 5},
    {361, "Broadcasting not supported", 5},
    {362, "Name to address translation failed", 5},
    {363, "Recv got uderr indication", 5},
    {80304, "Asynchronous RPC in progress", 3},
    {80305, "Stale asynchronous RPC handle", 5},
    {80306, "Couldn't make connection", 5},
    {80307, "Received disconnect from remote host", 5},
    {80308, "Can't push RPC module", 5},
    {80309, "Can't store request", 4},
};

// The last row is number 33 with severity 2, so area 3 composes it as 32033.
constexpr area_entry rap_table[] = {
    {307, "", 1},
    {308, "Operation not supported", 5},
    {309, "Bad getids arguments", 5},
    {310, "Bad create arguments", 5},
    {311, "Bad delete arguments", 5},
    {312, "Bad update arguments", 5},
    {313, "Bad retrieve arguments", 5},
    {314, "Bad or missing hostname", 5},
    {315, "Bad or missing version number", 5},
    {316, "Bad or missing program number", 5},
    {317, "Bad or missing attribute name", 5},
    {318, "No such type", 5},
    {319, "Resource does not exist", 5},
    {320, "Permission denied", 5},
    {321, "Create permission denied", 5},
    {322, "Unknown area", 5},
    {200956, "Unknown parent", 5},
    {324, "system error", 5},
    {325, "sequence number mismatch", 5},
    {326, "Resource already exists", 5},
    {327, "Resource database failure", 5},
    {328, "Resource parse error", 5},
    {329, "Illegal values selection", 5},
    {330, "Illegal numeric value", 5},
    {331, "Too many values", 5},
    {332, "Read-only attribute", 5},
    {333, "No such attribute in this type", 5},
    {334, "No type attribute specified", 5},
    {335, "No such host", 5},
    {336, "No such netgroup", 5},
    {337, "No such attribute", 5},
    {338, "Bad resource database pointer", 5},
    {339, "Resource database busy", 5},
    {84560, "Application ID is not recognized", 2},
};

constexpr area_entry jobs_table[] = {
    {307, "", 1},
    {368, "Invalid arguments", 4},
    {369, "Unable to find job record", 5},
    {370, "Invalid or NULL session channel", 4},
    {81353, "System error", 5},
};

constexpr area_entry gss_table[] = {
    {307, "", 1},
    {77500, "An unsupported mechanism was requested", 5},
    {77501, "An invalid name was supplied", 5},
    {77502, "A supplied name was of an unsupported type", 5},
    {77503, "Incorrect channel bindings were supplied", 5},
    {77504, "An invalid status code was supplied", 5},
    {77505, "A token had an invalid MIC", 5},
    {77506, "No credentials were supplied, or the credentials were unavailable or inaccessible", 5},
    {77507, "No context has been established", 5},
    {77508, "A token was invalid", 5},
    {77509, "A credential was invalid", 5},
    {77510, "The referenced credentials have expired", 3},
    {77511, "The context has expired", 3},
    {77512, "Miscellaneous failure", 5},
    {77513, "The quality-of-protection requested could not be provided", 5},
    {77514, "The operation is forbidden by local security policy", 5},
    {77515, "The operation or option is unavailable", 5},
    {77516, "The requested credential element already exists", 5},
    {77517, "The provided name was not a mechanism name", 5},
};

// Numbers 0 and 1 both mean success, so the first failure is number 2: a closed connection
// composes as 135002 in area 13.
constexpr area_entry ssl_table[] = {
    {79335, "The operation completed successfully", 1},
    {79335, "The operation completed successfully", 1},
    {79336, "The SSL connection has been closed.", 5},
    {79337, "The SSL read operation did not complete", 3},
    {79338, "The SSL write operation did not complete", 3},
    {79339, "The SSL connect operation did not complete", 3},
    {79340, "The SSL accept operation did not complete", 3},
    {79341, "The SSL X509 lookup operation did not complete", 3},
    {79342, "An I/O error occured", 5},
    {79343, "An error occurred as a result of an SSL protocol failure", 5},
};

constexpr area_entry kelvo_table[] = {
    {307, "", 1},
    {33720, "Unknown error.", 5},
    {142692, "The security context is invalid.", 4},
    {142693, "The security token had an invalid signature", 5},
    {142694, "The security token is invalid", 5},
    {142695, "Unable to determine the security token status", 5},
    {142696, "The security token had an invalid stauts", 5},
    {142697, "The security token is outside validity window", 5},
    {142698, "The security token has expired", 5},
    {142699, "The security token is not yet valid", 3},
};

constexpr area_entry msgbus_table[] = {
    {307, "", 1},
    {1435, "Unknown error", 5},
    {8120, "Out of memory", 3},
    {144518, "Decode error", 5},
    {144519, "Encode error", 5},
    {144520, "Database query error", 3},
};

// Highest valid number of a table: 29 for the 30 rows of rpc_table. A table needs at least two
// rows, because a last of 0 marks an area as undefined.
template <size_t N>
constexpr int last_of(const area_entry (&)[N]) {
  return static_cast<int>(N) - 1;
}

// Renders a message without a message id (so untranslated).
const char *render_plain(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const char *text = msg_vrender(0, nullptr, format, ap);
  va_end(ap);
  return text;
}

// Catalogued text of number n, or the untranslated unknown-number text.
template <size_t N>
const char *entry_text(const area_entry (&table)[N], unsigned n) {
  // The unsigned parameter lets one comparison reject negative numbers too: -1 arrives as a huge
  // value, fails the test, and is cast back to int for the message below.
  if (n < N) return msg_idtext(table[n].id, table[n].text);
  return render_plain("Unknown error code: %d", ARG_INT, msgarg_int(static_cast<int>(n)));
}

// Rows are indexed directly by area number, hence the extra one. Row 0 is never looked up, since
// readers accept areas from 1 up.
constexpr int kAreaRows = ERROR_AREA_MAX + 1;

// Static storage starts zeroed, and a row whose last is 0 counts as undefined, so areas nobody
// sets need no marking.
error_area g_areas[kAreaRows];
KBOnce g_areas_once;

// Heap copies of the texts; the rows point at these arrays.
char *g_system_texts[2];
// Shared by area 1 and all the plain areas. Area 1 has its row only to count as defined; its
// severities come from errno_severity.
int32_t g_system_sev[2] = {1, 5};

// One built area: its heap texts and default severities.
template <size_t N>
struct built_area {
  // Owned here and released by free_area; the rows in g_areas only borrow these arrays.
  char *texts[N];
  int32_t sev[N];
};
// Serves two areas, 2 and 16, but is freed once.
built_area<std::size(rpc_table)> g_rpc;
built_area<std::size(rap_table)> g_rap;
built_area<std::size(jobs_table)> g_jobs;
built_area<std::size(gss_table)> g_gss;
built_area<std::size(ssl_table)> g_ssl;
built_area<std::size(kelvo_table)> g_kelvo;
built_area<std::size(msgbus_table)> g_msgbus;

// N is deduced from both the table and the output, so pairing a table with storage of another size
// does not compile.
template <size_t N>
void build_area(int area, const char *name, const area_entry (&table)[N], built_area<N> &out,
                const char *(*text_fn)(unsigned)) {
  for (size_t i = 0; i < N; i++) {
    // The copy gives the area a heap string of its own, which free_area can release whatever
    // text_fn returned.
    out.texts[i] = xstrdup(text_fn(static_cast<unsigned>(i)));
    out.sev[i] = table[i].sev;
  }
  // The row is set only after the loop has filled both arrays. A message logged from inside the
  // build then finds the area either undefined or complete, never with NULL texts.
  error_area_set(area, last_of(table), name, out.texts, out.sev);
}

template <size_t N>
void free_area(built_area<N> &a) {
  for (char *&t : a.texts) {
    free(t);
    // Clearing the pointer makes a second pass without a rebuild harmless, as free does nothing on
    // NULL.
    t = nullptr;
  }
}

// Default severity of an errno in the SYSTEM area.
int errno_severity(int err) {
  // The interrupted and network conditions listed get 3, other failures 5. ETIMEDOUT thus composes
  // as 13110 in area 1, and errno 2 as 15002.
  switch (err) {
    case 0:
      return 1;
    case 4:    // EINTR
    case 100:  // ENETDOWN
    case 102:  // ENETRESET
    case 104:  // ECONNRESET
    case 110:  // ETIMEDOUT
      return 3;
    default:
      return 5;
  }
}

// Set once the table is complete, so that readers skip the once-control.
std::atomic<bool> g_built{false};
// Set while this thread builds the table: a message logged from inside the
// build (a debug line of the text helpers) composes its code against the
// rows built so far instead of waiting on the once-control it is inside.
thread_local bool t_building = false;

// Declared ahead because ensure_areas hands it to the once-control, while its body stands after
// error_area_set.
void build_areas();
inline void ensure_areas() {
  // The acquire load pairs with the release store at the end of build_areas: a thread that sees
  // true also sees every row and text written before it.
  if (g_built.load(std::memory_order_acquire) || t_building) return;
  kb_once(&g_areas_once, build_areas);
}

// The row of an area that exists, or NULL.
const error_area *row_of(int area) {
  // The range test must come before the row is indexed.
  if (area < 1 || area > ERROR_AREA_MAX) return nullptr;
  const error_area *row = &g_areas[area];
  return row->last != 0 ? row : nullptr;
}

// Default severity of (area, number): 0 for an unknown area or number.
int default_severity(int area, int number) {
  const error_area *row = row_of(area);
  if (row == nullptr) return 0;
  // Must precede the range test: row 1 has a last of 1, which would reject nearly every errno.
  if (area == 1) return errno_severity(number);
  if (number < 0 || number > row->last) return 0;
  return row->severities[number];
}

}  // namespace

// These lookups read the constant tables, not g_areas, and so do not call ensure_areas. build_area
// can therefore use them while the table is still being built.
const char *rpc_error_text(unsigned number) { return entry_text(rpc_table, number); }
const char *rap_error_text(unsigned number) { return entry_text(rap_table, number); }
const char *jobs_error_text(unsigned number) { return entry_text(jobs_table, number); }
const char *gss_error_text(unsigned number) { return entry_text(gss_table, number); }
const char *ssl_error_text(unsigned number) { return entry_text(ssl_table, number); }
const char *kelvo_error_text(unsigned number) { return entry_text(kelvo_table, number); }
const char *msgbus_error_text(unsigned number) { return entry_text(msgbus_table, number); }

// The name is copied, cut to the row's size, but texts and severities are kept as pointers. Both
// need last + 1 elements and must outlive the row. A last of 0 leaves the area undefined, and an
// area out of range is ignored.
void error_area_set(int area, int last, const char *name, char **texts, int32_t *severities) {
  if (area < 0 || area > ERROR_AREA_MAX) return;
  error_area &row = g_areas[area];
  row.last = last;
  kb_strlcpy(row.name, name != nullptr ? name : "", sizeof row.name);
  row.texts = texts;
  row.severities = severities;
}

namespace {

// Builds the table; run once through g_areas_once.
void build_areas() {
  // Set before the first helper call, since any of them may log and come back to ensure_areas on
  // this thread.
  t_building = true;
  g_system_texts[0] = xstrdup("Success");
  // Also the fallback text of error_area_lookup for unknown areas and numbers.
  g_system_texts[1] = xstrdup("Unknown error");
  error_area_set(1, 1, "SYSTEM", g_system_texts, g_system_sev);

  // The area numbers are the leading digits of every composed code, so changing one changes the
  // codes callers see.
  build_area(2, "RPC", rpc_table, g_rpc, rpc_error_text);
  build_area(3, "RAP", rap_table, g_rap, rap_error_text);
  build_area(9, "JOBS", jobs_table, g_jobs, jobs_error_text);
  build_area(12, "GSS", gss_table, g_gss, gss_error_text);
  build_area(13, "SSL", ssl_table, g_ssl, ssl_error_text);
  build_area(24, "KELVO", kelvo_table, g_kelvo, kelvo_error_text);
  build_area(25, "MSGBUS", msgbus_table, g_msgbus, msgbus_error_text);

  // Areas without tables of their own: two plain texts mark them defined.
  static constexpr struct {
    int area;
    const char *name;
  } plain_areas[] = {{14, "OpenSSL"}, {15, "TRUVA"},  {18, "SYSTEM"}, {19, "SYSTEM_VSS"},
                     {5, "QDX"},      {27, "SQLITE"}, {8, "MDB"}};
  // Only numbers 0 and 1 are known in these areas. Number 7 of area 27 gets severity 0 and
  // composes as 270007, while number 1 gives 275001.
  for (const auto &p : plain_areas) error_area_set(p.area, 1, p.name, g_system_texts, g_system_sev);

  // Borrows the RPC arrays, so it follows the build of area 2: number 5 composes as 163005 here.
  error_area_set(16, last_of(rpc_table), "SSNCHNL", g_rpc.texts, g_rpc.sev);
  // Has to stay behind the last row that is set, because other threads skip the once-control from
  // here on.
  g_built.store(true, std::memory_order_release);
  t_building = false;
}

}  // namespace

// Optional for callers: the readers below build the table on first use.
void error_areas_init(void) { ensure_areas(); }

// No other thread may be reading the table meanwhile, and texts taken from earlier lookups must no
// longer be used, as they can point at the strings freed here.
void error_areas_free(void) {
  g_built.store(false, std::memory_order_release);
  free(g_system_texts[0]);
  free(g_system_texts[1]);
  g_system_texts[0] = g_system_texts[1] = nullptr;
  free_area(g_rpc);
  free_area(g_rap);
  free_area(g_jobs);
  free_area(g_gss);
  free_area(g_ssl);
  free_area(g_kelvo);
  free_area(g_msgbus);
  // Forget the rows and re-arm the once-control, so that a later reader
  // builds the table again instead of reading freed texts.
  memset(g_areas, 0, sizeof g_areas);
  kb_once_reset(&g_areas_once);
}

// The result lives in the thread's own data, so the next lookup on the same thread overwrites it.
liblocal_area_lookup *error_area_lookup(int area, int number, const char *text) {
  liblocal_area_lookup *res = &liblocal_tsd_get()->area_lookup;
  res->catid = 0;
  ensure_areas();
  const char *found = g_system_texts[1];
  if (const error_area *row = row_of(area)) {
    if (area == 1) {
      found = kb_strerror(number);
    } else if (number >= 0 && number <= row->last) {
      found = row->texts[number];
      // atoi stops at the colon, so a text of the form "345:Timed out" yields 345, and one without
      // leading digits yields 0, the same as no id.
      if (strchr(found, ':') != nullptr) res->catid = atoi(found);
    }
  }
  // A caller's own text replaces only the text; code and catid still come from the table.
  res->code = error_code_compose(area, 0, number);
  res->text = text != nullptr ? text : found;
  return res;
}

// Severity 0 asks for the default: (2, 0, 5) gives 23005, while (2, 4, 5) gives 24005. A number of
// 1000 or more carries into the severity digit.
int error_code_compose(int area, int severity, int number) {
  ensure_areas();
  const int sev = severity != 0 ? severity : default_severity(area, number);
  // Computed in 64 bits: out-of-range parts wrap instead of overflowing.
  const int64_t code = static_cast<int64_t>(area) * 10000 + static_cast<int64_t>(sev) * 1000 + number;
  return static_cast<int>(static_cast<int32_t>(code));
}

// An undefined area also yields "QDX", the name of area 5, so the result cannot tell the two
// apart.
const char *error_area_name(int area) {
  ensure_areas();
  if (area >= 1 && area <= 35 && g_areas[area].last != 0) return g_areas[area].name;
  return "QDX";
}

// The index is the severity digit of a code, so 23005 reads as "error".
const char *msg_severity_name(int severity) {
  static constexpr const char *names[] = {"info", "notice", "warning", "error", "severe", "critical"};
  if (severity < 0 || severity > 5) return "info";
  return names[severity];
}
