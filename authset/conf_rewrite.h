// Replacing davo.conf with new OIL text without ever leaving it empty or half
// written.
//
// The new text goes into a new file beside the file that is replaced (the
// link's target when davo.conf is a symbolic link), made with that file's
// mode and owner, flushed, synced and closed with every result checked, and
// read back with the OIL reader: only when it reads back equal to the objects
// (attributes and meta attributes) is it renamed over the old file. On any
// failure the new file is removed and the old one stays as it was.
#pragma once

#include <vector>

#include "qe_obj.h"

enum class ConfRewrite {
  kDone,
  kCannotOpen,    // the file cannot be opened for writing, or the new file cannot be made (19170)
  kWriteFailed,   // a write, flush, sync, close, read-back or rename failed (19171)
  kNoTerminator,  // the ";\n" after an object could not be written (19172)
};

// Writes the objects, in this order, each as OIL text followed by ";\n".
ConfRewrite conf_rewrite(const char *path, const std::vector<qe_obj_t *> &objects);
