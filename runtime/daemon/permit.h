// Awaiting a one-permit semaphore (a profile's sync permit, the Agents lock)
// from a coroutine. The wait is cancellable: a cancelled waiter gets nothing,
// and a permit that reaches it later is handed straight back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "local-ipc/clock.h"
#include "local-ipc/single_permit.h"
#include "runtime/daemon/client_presence.h"

namespace brackwen::daemon {

using PermitHold = ipc::SinglePermit::Hold;

// The permit, or none when the wait was cancelled.
boost::asio::awaitable<std::optional<PermitHold>> acquire_permit(ipc::SinglePermit permit);

// For a request: the permit, or none when the wait was cancelled or the
// request's client (when it has one) is gone, checked first and then every
// kClientPresencePoll while the wait lasts.
boost::asio::awaitable<std::optional<PermitHold>> acquire_permit_for(
    ipc::SinglePermit permit, std::shared_ptr<const ClientPresence> client, const Clock& clock);

// The permit, or none when `deadline` passed first; a permit that is free
// when first tried is taken even past the deadline.
boost::asio::awaitable<std::optional<PermitHold>> acquire_before(ipc::SinglePermit lock,
                                                                 Clock::SteadyTime deadline,
                                                                 const Clock& clock);

}  // namespace brackwen::daemon
