// Awaiting a one-permit semaphore (a profile's sync permit, the Agents lock)
// from a coroutine. The wait is cancellable: a cancelled waiter gets nothing,
// and a permit that reaches it later is handed straight back.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/projection/sync_permit.h"

namespace brackwen::daemon {

using PermitHold = projection::ProfileSyncPermit::Hold;

// The permit, or none when the wait was cancelled.
boost::asio::awaitable<std::optional<PermitHold>> acquire_permit(
    projection::ProfileSyncPermit permit);

}  // namespace brackwen::daemon
