// Per-service control files. A daemon record with CTLD_CONTROL_FILE runs
// only while its empty marker file <qdx_tmp_dir>/qdxctld_<name> exists.
#pragma once

#include <cstddef>
#include <cstdint>

struct msgrec;
struct ctld_daemon;

// The control file path of the daemon into buf. NULL, or the error object
// of message 144350 when it does not fit.
msgrec *ctld_control_file_name(char *buf, size_t size, const char *name);

// *exists = 1 when the daemon's control file exists, else 0. NULL, or an
// error object (the name did not fit, or a stat failure other than ENOENT).
msgrec *ctld_control_file_exists(const char *name, int *exists);

// create != 0: creates the control file (mode 0644; an existing regular
// file is fine). create == 0: deletes it; a missing file is no error.
// Symbolic links are never followed. NULL, or an error object.
msgrec *ctld_control_file_set(const char *name, int create);

// Deletes the control file of every live record with CTLD_CONTROL_FILE;
// failures are written to standard error and the next record follows.
void ctld_clear_control_files(void);

// Tests the record's control file and stores the result in its enabled
// field; *previous gets the field's earlier value. Records without
// CTLD_CONTROL_FILE are always enabled (and *previous is 1). A failed test
// keeps the earlier state and is written to standard error.
uint32_t ctld_update_enabled(ctld_daemon *record, uint32_t *previous);
