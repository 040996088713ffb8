// pemoctld: the control daemon of the pemo services; see startup.h.
#include "startup.h"

int main(int argc, char **argv) { return pemoctld_main(argc, argv); }
