// Cluster layer: which names are virtual hosts of a cluster active on this
// node.
//
// The level-II host-name caches (kbhostnames.h) call clu_is_localvirthost
// with their table lock held; the lock order is written in hostcache.cpp:
// table lock, then the inactive-client lock, then the cluster lock. Code that
// holds the cluster lock must never call into those caches.
#pragma once

// 1 when the name is a virtual host of a cluster active on this node; 0
// otherwise and on a host without a cluster.
int clu_is_localvirthost(const char *name);
