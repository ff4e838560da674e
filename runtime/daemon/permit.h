// Awaiting a one-permit semaphore (a profile's sync permit, the Agents lock)
// from a coroutine. The wait is cancellable: a cancelled waiter gets nothing,
// and a permit that reaches it later is handed straight back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "local-ipc/single_permit.h"

namespace brackwen::daemon {

using PermitHold = ipc::SinglePermit::Hold;

// The permit, or none when the wait was cancelled.
boost::asio::awaitable<std::optional<PermitHold>> acquire_permit(ipc::SinglePermit permit);

}  // namespace brackwen::daemon
