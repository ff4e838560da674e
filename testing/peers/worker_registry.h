// What tests of worker/registry reach for beyond its interface.
#pragma once

#include <cstddef>

#include "local-ipc/base/mutex.h"
#include "worker/registry/credential_reads.h"
#include "worker/registry/credential_reads_shared.h"

namespace brackwen::worker {

class CredentialReadsTestPeer {
 public:
  // The reads still in flight: started, and not yet both done and let go.
  static std::size_t in_flight(const CredentialReads& reads) {
    ipc::MutexLock lock(reads.shared_->mutex);
    return reads.shared_->in_flight.size();
  }
};

}  // namespace brackwen::worker
