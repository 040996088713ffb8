// Standard-output redirect and tee.
#pragma once

// Undoes the tee and stops its thread; 0, or -1 when the thread had to be
// cancelled or a lock step failed.
int terminate_stdfds_tee(void);
// While the discard flag is set, the tee thread drops what it reads.
void tee_discard_on(void);
void tee_discard_off(void);
