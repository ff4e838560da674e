// What a running sync pass hands to each of its guarded store operations.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/projection/principal.h"
#include "runtime/projection/store.h"
#include "runtime/records/identity.h"

namespace brackwen::projection {

struct SyncContext {
  // Already normalised for the principal.
  records::Actor actor;
  std::shared_ptr<ProjectionStore> store;
  Principal principal;
  // The profile's generation when the pass started; every guarded operation
  // is refused as superseded once the profile's generation has moved on.
  std::uint64_t pass_generation = 0;
};

}  // namespace brackwen::projection
