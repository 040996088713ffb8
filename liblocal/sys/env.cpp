// Environment access.

#include "kbenv.h"

#include <stdlib.h>

const char *kb_getenv(const char *name) { return name ? getenv(name) : nullptr; }
