// Cluster layer. Until cluster detection is built this host has no cluster:
// no name is a local virtual host.

#include "kbcluster.h"

int clu_is_localvirthost(const char *) { return 0; }
