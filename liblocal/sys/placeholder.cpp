// Defines one function that takes no arguments and returns 0.
int liblocal_placeholder_() { return 0; }
