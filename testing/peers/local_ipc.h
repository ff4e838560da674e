// What tests of local-ipc reach for beyond its interface.
#pragma once

#include "local-ipc/single_permit.h"

namespace brackwen::ipc {

class SinglePermitTestPeer {
 public:
  // True when both handles share one semaphore.
  static bool same_semaphore(const SinglePermit& a, const SinglePermit& b) {
    return a.state_ == b.state_;
  }
};

}  // namespace brackwen::ipc
