// The history step of a pass: the first bootstrap of a profile from the
// remote service's recent threads, and afterwards room by room: forward from
// the stored cursor, the latest page of a room without one, and backwards for
// a room whose history was reset.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>

#include "local-ipc/base/result.h"
#include "runtime/projection/history_target.h"
#include "runtime/projection/remote_fetch.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

// Messages asked for per history page.
inline constexpr std::uint64_t kHistoryPageLimit = 100;

// Seeds every target's history and records the bootstrap time; the number of
// messages written.
boost::asio::awaitable<Result<std::uint64_t, StoreError>> bootstrap_history(
    SyncScope scope, std::vector<HistoryTarget> targets);

// Brings one room of a bootstrapped profile up to date; the number of
// messages written. A reset room pages back no further than the later of
// `bootstrapped_at` and the start of the history window, and gathers at most
// the bootstrap budget of messages.
boost::asio::awaitable<Result<std::uint64_t, StoreError>> sync_room_history(
    SyncScope scope, HistoryTarget target, std::chrono::system_clock::time_point bootstrapped_at);

}  // namespace brackwen::projection
