// Output sinks of the OIL writer: stream, caller buffer, growing buffer and
// the log (one message per flushed piece of text).
#include <cstdlib>
#include <cstring>

#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "qe_oil.h"

namespace {

// Each state keeps the length written so far, so appending stays linear.
struct BufferState {
  // Borrowed from the caller; freeing the sink releases this struct but not the buffer.
  char *buffer;
  // Bytes left, counting the terminator's place, so used + room equals the size given at creation.
  int room;
  size_t used;
};

struct GrowState {
  // Address of the caller's pointer rather than a copy, so that a block moved by realloc is seen
  // by the caller at once.
  char **text;
  int room;
  size_t used;
};

struct MsgState {
  // Text held back until should_flush accepts it. It starts zeroed, which makes it a valid empty
  // string for the first append.
  char area[QE_OIL_MSG_AREA];
};

// The zeroed allocation leaves mask_secrets at 0 unless a creator sets it afterwards.
qe_oil_sink_t *make_sink(qe_oil_write_fn write, void *state) {
  auto *sink = static_cast<qe_oil_sink_t *>(xcalloc(1, sizeof(qe_oil_sink_t)));
  sink->write = write;
  sink->state = state;
  return sink;
}

int stdio_write(qe_oil_sink_t *sink, int indent, const char *text) {
  auto *fp = static_cast<FILE *>(sink->state);
  if (indent > 0) {
    char area[QE_OIL_INDENT_AREA];
    if (fputs(qe_oil_indent(indent, area), fp) < 0) return 0;
  }
  return fputs(text, fp) >= 0;
}

int buffer_piece(BufferState *s, const char *piece) {
  const size_t n = strlen(piece);
  // Uses >= to keep a byte for the terminator: with room 4, "abc" fits and leaves room 1, while
  // "abcd" is refused with nothing copied.
  if (n >= static_cast<size_t>(s->room)) return 0;
  memcpy(s->buffer + s->used, piece, n + 1);
  s->used += n;
  s->room -= static_cast<int>(n);
  return 1;
}

int buffer_write(qe_oil_sink_t *sink, int indent, const char *text) {
  auto *s = static_cast<BufferState *>(sink->state);
  if (indent > 0) {
    char area[QE_OIL_INDENT_AREA];
    // Indent and text are separate pieces, so an indent that fitted stays in the buffer even if
    // the text after it is refused.
    if (!buffer_piece(s, qe_oil_indent(indent, area))) return 0;
  }
  return buffer_piece(s, text);
}

int grow_piece(GrowState *s, const char *piece) {
  const size_t n = strlen(piece);
  const size_t used = s->used;
  if (n >= static_cast<size_t>(s->room)) {
    // The result goes to a separate pointer first, because a failed realloc leaves the old block
    // valid and *text must keep pointing to it.
    char *bigger = static_cast<char *>(realloc(*s->text, used + 1 + n + QE_OIL_GROWBUF_STEP));
    if (!bigger) {
      msg_print(19288, SEV_WARNING, MSG_STDERR, "Realloc failed\n");
      return 0;
    }
    *s->text = bigger;
    // One less than the space really free. With used 10 and n 5 the block is 16 +
    // QE_OIL_GROWBUF_STEP bytes and room becomes 5 + QE_OIL_GROWBUF_STEP, or just the step after
    // the copy.
    s->room = static_cast<int>(n + QE_OIL_GROWBUF_STEP);
  }
  memcpy(*s->text + used, piece, n + 1);
  s->used += n;
  s->room -= static_cast<int>(n);
  return 1;
}

int grow_write(qe_oil_sink_t *sink, int indent, const char *text) {
  auto *s = static_cast<GrowState *>(sink->state);
  if (indent > 0) {
    char area[QE_OIL_INDENT_AREA];
    if (!grow_piece(s, qe_oil_indent(indent, area))) return 0;
  }
  return grow_piece(s, text);
}

// Flush rule: "{" always; "}" when written at indent 0; ";" unless it is the
// whole text held.
bool should_flush(const char *area, int indent) {
  const size_t n = strlen(area);
  if (n == 0) return false;
  switch (area[n - 1]) {
    case '{':
      return true;
    case '}':
      // The indent is that of the current write, so a "}" written at indent 4 stays held and goes
      // out together with later text.
      return indent == 0;
    case ';':
      return n != 1;
    default:
      return false;
  }
}

int msg_write(qe_oil_sink_t *sink, int indent, const char *text) {
  auto *s = static_cast<MsgState *>(sink->state);
  if (indent > 0) {
    char area[QE_OIL_INDENT_AREA];
    kb_strlcat(s->area, qe_oil_indent(indent, area), sizeof s->area);
  }
  kb_strlcat(s->area, text, sizeof s->area);
  if (should_flush(s->area, indent)) {
    // The text is passed as an argument, not as the format, so a percent sign in it is not read as
    // a directive.
    msg_print(0, SEV_INFO, MSG_STDERR, "%s", ARG_TEXT, s->area);
    // Empties the area so that the next message does not repeat this one.
    s->area[0] = '\0';
  }
  return 1;
}

}  // namespace

// Fills area, which must have QE_OIL_INDENT_AREA bytes, with tabs of 8 columns and then spaces: 20
// columns give two tabs and four spaces. Wider indents are cut off, and the zeroed last byte keeps
// the string terminated.
char *qe_oil_indent(int columns, char *area) {
  memset(area, 0, QE_OIL_INDENT_AREA);
  if (columns <= 0) return area;
  int pos = 0;
  for (int tabs = columns / 8; tabs > 0 && pos < QE_OIL_INDENT_AREA - 1; tabs--) area[pos++] = '\t';
  for (int spaces = columns % 8; spaces > 0 && pos < QE_OIL_INDENT_AREA - 1; spaces--) area[pos++] = ' ';
  return area;
}

qe_oil_sink_t *qe_oil_sink_stdio(FILE *stream) { return stream ? make_sink(stdio_write, stream) : nullptr; }

qe_oil_sink_t *qe_oil_sink_buffer(char *buffer, int size) {
  if (!buffer || size <= 0) return nullptr;
  buffer[0] = '\0';
  auto *s = static_cast<BufferState *>(xcalloc(1, sizeof(BufferState)));
  s->buffer = buffer;
  s->room = size;
  return make_sink(buffer_write, s);
}

qe_oil_sink_t *qe_oil_sink_growbuf(char **text) {
  // Refusing a non-null *text keeps an existing block from being overwritten and lost.
  if (!text || *text) return nullptr;
  *text = static_cast<char *>(xcalloc(1, QE_OIL_GROWBUF_STEP));
  auto *s = static_cast<GrowState *>(xcalloc(1, sizeof(GrowState)));
  s->text = text;
  s->room = QE_OIL_GROWBUF_STEP;
  return make_sink(grow_write, s);
}

qe_oil_sink_t *qe_oil_sink_msg(void) {
  qe_oil_sink_t *sink = make_sink(msg_write, xcalloc(1, sizeof(MsgState)));
  sink->mask_secrets = 1;
  return sink;
}

void qe_oil_sink_free(qe_oil_sink_t *sink) {
  if (!sink) return;
  // For a stdio sink the state is the caller's FILE, which must not be passed to free. The other
  // sinks own a state struct made with xcalloc.
  if (sink->write != stdio_write) free(sink->state);
  free(sink);
}
