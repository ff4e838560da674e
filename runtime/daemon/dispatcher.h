// The local API's one handler: every request read from the Daemon's socket
// is matched to its row of the route table (route_table.h) and goes through
// that row's needs in one fixed order, ending in the row's handler or a
// refusal:
//   1. an origin-form target with the local host name and a canonical path
//      (400 "invalid_request");
//   2. the body policy, where the body must be empty (400
//      "invalid_request"); a row answered at once answers here;
//   3. a refused query (400 "invalid_request");
//   4. the local operator's routes refuse a credential (403), and a model
//      GET without one is served without an origin (below, 401 or 403);
//   5. the API origin and the credential (400 "invalid_config", 401);
//   6. the expected actor (403 "actor_mismatch");
//   7. a credential where the row needs one (401 "unauthorized");
//   8. a JSON body the server did not read for its size (400);
//   9. the handler.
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

// Races the request against the stop signal where its row says so; never
// fails.
boost::asio::awaitable<LocalResponse> handle_local_request(std::shared_ptr<DaemonState> state,
                                                           std::shared_ptr<net::StopSignal> stop,
                                                           LocalRequest request);

// The checks and routing, without the stop race and the final headers.
boost::asio::awaitable<Result<LocalResponse, LocalError>> dispatch_local_request(
    std::shared_ptr<DaemonState> state, LocalRequest request);

void add_daemon_response_headers(LocalResponse& response);
void set_actor_header(LocalResponse& response, std::string_view value);

}  // namespace brackwen::daemon
