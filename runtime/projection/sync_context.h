// What a running sync pass hands to each of its guarded store operations.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/auth/principal.h"
#include "runtime/projection/store.h"
#include "runtime/records/identity.h"

namespace boost::asio {
class thread_pool;
}

namespace brackwen::projection {

struct SyncContext {
  // Already normalised for the principal.
  records::Actor actor;
  std::shared_ptr<ProjectionStore> store;
  auth::Principal principal;
  // The profile's generation when the pass started; every guarded operation
  // is refused as superseded once the profile's generation has moved on.
  std::uint64_t pass_generation = 0;
  // The pool the pass's store work runs on; checks made between its remote
  // calls go there too. None in tests that drive the store directly.
  boost::asio::thread_pool* blocking = nullptr;
};

}  // namespace brackwen::projection
