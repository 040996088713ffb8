// pemodbsetup: sets up, configures or upgrades the pemo database cluster.
#include <cstdlib>

#include "dbsetup.h"

int main(int argc, char **argv) { exit(dbsetup_main(argc, argv)); }
