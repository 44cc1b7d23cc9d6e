#pragma once
// Host checks of the agent set-up: whether the computer is a cluster node.
// Stateless; the engine's thread.
#include "platform/types.h"

namespace velmoran::setup {

// 1 on a cluster node, 0 when opening the cluster answers 1060 (no cluster
// service) or 1753 (no endpoint); `name` null or empty: the local cluster.
int isCluster(const char* name);

}  // namespace velmoran::setup
