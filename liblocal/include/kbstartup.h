// Start-up routine and the runtime's exit list.
#pragma once

// Inserts `fn` at the head of the exit list, which runs at process exit, most
// recently registered first. 0 on success.
int kb_atexit(void (*fn)(void));
