// Environment access.
#pragma once

// The value of the environment variable `name` as UTF-8 text, or NULL when it
// is not set. The text is borrowed.
const char *kb_getenv(const char *name);
