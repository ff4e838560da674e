// The local API's one handler: every request read from the Daemon's socket
// goes through the checks here, in a fixed order, and ends in a local route,
// a cached read, the proxy, or a refusal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "local-ipc/base/result.h"
#include "local-ipc/net/stop_signal.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/local_error.h"
#include "runtime/daemon/local_request.h"
#include "runtime/daemon/local_response.h"

namespace brackwen::daemon {

// Races the request against the stop signal; never fails.
boost::asio::awaitable<LocalResponse> handle_local_request(std::shared_ptr<DaemonState> state,
                                                           std::shared_ptr<net::StopSignal> stop,
                                                           LocalRequest request);

// The checks and routing, without the stop race and the final headers.
boost::asio::awaitable<Result<LocalResponse, LocalError>> dispatch_local_request(
    std::shared_ptr<DaemonState> state, LocalRequest request);

void add_daemon_response_headers(LocalResponse& response);
void set_actor_header(LocalResponse& response, std::string_view value);

}  // namespace brackwen::daemon
