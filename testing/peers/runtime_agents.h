// What tests of runtime/agents reach for beyond its interface.
#pragma once

#include <string>

#include "local-ipc/base/mutex.h"
#include "runtime/agents/removed_connections.h"

namespace brackwen::agents {

class RemovedConnectionsTestPeer {
 public:
  // Whether a removal (rather than a revocation) of the connection is held,
  // pending or written.
  static bool has_removal(const RemovedConnections& removed, const std::string& api_base,
                          const std::string& connection_id) {
    ipc::MutexLock lock(removed.mutex_);
    for (const auto& [key, timestamp] : removed.entries_) {
      if (key.kind == RemovalKey::Kind::kRemoval && key.api_base == api_base &&
          key.connection_id == connection_id) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace brackwen::agents
