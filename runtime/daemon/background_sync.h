// The background sync loop: follows the saved Human session and the managed
// Agents, keeps the live profiles' projections fresh (at most
// kRefreshSlots refreshes at a time, Humans first) and one realtime client
// per live profile (at most kRealtimeSlots).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/net/stop_signal.h"
#include "runtime/daemon/client_presence.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/local_error.h"

namespace brackwen::daemon {

inline constexpr auto kSyncCyclePeriod = std::chrono::seconds(12);
inline constexpr std::size_t kRefreshSlots = 4;
inline constexpr std::size_t kRealtimeSlots = 16;
inline constexpr char kBackgroundSyncFailed[] = "background projection sync failed";

// Where the saved Human session is read from; both parts or none.
struct HumanSessionSource {
  std::filesystem::path config_dir;
  std::string origin;
};

// Ends when `stop` fires; throws (a task failure) when a refresh panicked.
boost::asio::awaitable<void> run_background_sync(std::shared_ptr<DaemonState> state,
                                                 std::optional<HumanSessionSource> source,
                                                 std::shared_ptr<net::StopSignal> stop);

// One pass of one profile under the profile's sync permit; shared by the
// background refresh and POST /local/v1/sync. The result is the pass report.
// A request's pass that has not begun when its `client` is gone is dropped
// (client_gone_error).
boost::asio::awaitable<Result<std::string, LocalError>> sync_profile_guarded(
    std::shared_ptr<DaemonState> state, auth::Principal principal,
    std::shared_ptr<const ClientPresence> client = nullptr);

}  // namespace brackwen::daemon
