// Run files: one file per process in the run directory (qdx_run_dir), named
// "<program>.<pid>", listing the programs this one depends on, one name a
// line; a program also adds its own name to the run files of the programs
// that depend on it. The directory holds the marker ".qdx" ("skip: *").
// Every failure is reported as a debug line only; none stops the caller.
#pragma once

// Creates this process's run file (emptied when a leftover of a reused pid
// is there) with one line per name of `prerequisites`, then appends the
// program's name to each run file "<dependant>.<pid>" of every name of
// `dependants` that does not list it yet. Both are blank-separated name lists
// or NULL. Makes the run directory (0755) and the marker when missing. -1 only
// when the process's own run file cannot be created, else 0.
int runfile_create(const char *prerequisites, const char *dependants);

// Removes this process's run file. 0 when it is gone (or never existed), -1
// when it could not be removed.
int runfile_remove(void);

// Removes every entry of the run directory that does not begin with "." and
// is not a directory, whatever process it names.
void runfile_remove_stale(void);
