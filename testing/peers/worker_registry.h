// What tests of worker/registry reach for beyond its interface.
#pragma once

#include <cstddef>

#include "worker/registry/credential_reads.h"

namespace brackwen::worker {

class CredentialReadsTestPeer {
 public:
  // The reads still in flight: started, and not yet both done and let go.
  static std::size_t in_flight(const CredentialReads& reads) { return reads.in_flight_count(); }
};

}  // namespace brackwen::worker
