// One sync pass of a profile's projection against the remote service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/store.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

// Runs one pass with the store's remote client; every fetch and write first
// checks that the profile's generation still equals `pass_generation`.
// Store work runs on `blocking`; the time is read on `clock`, which outlives
// the pass. The result is the pass report as compact JSON ("actor",
// "conversations", "topics", "messages_fetched", "removed_threads",
// "synced_at").
boost::asio::awaitable<Result<std::string, StoreError>> sync_profile_projection(
    std::shared_ptr<ProjectionStore> store, auth::Principal principal,
    std::uint64_t pass_generation, boost::asio::thread_pool& blocking, const Clock& clock);

// True for the unauthorized kind and for a remote 401 whose code is
// "unauthorized": the failures that invalidate a profile.
bool is_unauthorized_error(const StoreError& error);

}  // namespace brackwen::projection
