// The run-time debug command reader on text from the command file: any text
// is taken or refused without harm, and every setting stays in its range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbdebugctl.h"
#include "kbprint.h"
#include "msgrec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The signal handler hands over at most one read of the file, cut at its
  // last byte.
  std::string text(reinterpret_cast<const char *>(data), size > 4096 ? 4096 : size);
  text = text.c_str();
  kb_debug_command(text.data());
  if (Debug.load() > 15) std::abort();
  if (MsgID.load() != 0 && MsgID.load() != 1) std::abort();
  if (LogDnsThreshold.load() != 0 && LogDnsThreshold.load() < 5) std::abort();
  if (JukeboxThrottle.load() < 0) std::abort();

  std::string copy = text;
  int value = 0;
  (void)kb_debug_parse_int(copy.c_str(), &value);
  (void)kb_debug_parse_bits(copy.data(), &value);

  // Settings back to quiet, so that later inputs are not slowed by output.
  Debug.store(0);
  Trace.store(0);
  MsgID.store(0);
  return 0;
}
