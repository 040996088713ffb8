// Run files: one file per process in the run directory, named after the
// program and its process id.
#pragma once

// Removes this process's run file. 0 when it is gone (or never existed), -1
// when it could not be removed.
int runfile_remove(void);
