// zorauthset: see authset.h.
#include "authset.h"

int main(int argc, char **argv) { return zorauthset_main(argc, argv); }
