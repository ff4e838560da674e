// tolve's one way to the Daemon: a connection to the Daemon's socket that is
// proven to lead to the user's own live Daemon, and the exchange of one
// request plan on it at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_connection.h"

namespace brackwen::cli {

// How long a busy socket (a listener whose queue is full) is tried again,
// from the first attempt, and the pause between attempts.
inline constexpr std::chrono::milliseconds kConnectWindow{250};
inline constexpr std::chrono::milliseconds kBusyRetryPause{15};
// The command runner's bound on connecting and the identity check.
inline constexpr std::chrono::seconds kConnectLimit{5};

struct ConnectTimings {
  std::chrono::milliseconds connect_window = kConnectWindow;
  std::chrono::milliseconds busy_retry_pause = kBusyRetryPause;
  // The caller's bound on the whole verification. The identity request
  // waits no longer than it, and a failure once it has passed is
  // "daemon_unavailable".
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct VerifiedConnection {
  std::unique_ptr<net::HttpConnection> sender;
  // The answer to GET /local/v1/info, as received.
  Json identity;
};

// Connects to the Daemon that serves `state_dir` and verifies it: the
// socket's owner and mode, the server's uid and live pid, then its identity.
// Never starts a Daemon. Runs on the caller's executor.
boost::asio::awaitable<Result<VerifiedConnection, CliError>> connect_verified_daemon(
    std::filesystem::path state_dir, ConnectTimings timings = {});

// Sends one plan and applies the reply rules. `credential` may be null (no
// credential headers); it must outlive the call. `limit` replaces the plan's
// own time limit (tests).
boost::asio::awaitable<Result<DaemonReply, CliError>> send_plan_request(
    net::HttpConnection& sender, RequestPlan plan, const CliCredential* credential,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace brackwen::cli
