// qdxssltrust: see trust.h.
#include "trust.h"

int main(int argc, char **argv) { return qdxssltrust_main(argc, argv); }
