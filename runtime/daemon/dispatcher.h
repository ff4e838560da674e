// The local API's one handler: every request read from the Daemon's socket
// is matched to its row of the route table (route_table.h) and goes through
// that row's needs in one fixed order, ending in the row's handler or a
// refusal. The order is what clients see when a request breaks several
// rules, so each check runs only after those before it passed:
//   - the target (check_target_and_host): origin form, the local host name
//     and a canonical path, else 400 "invalid_request";
//   - the body policy (body_allowed): a row that takes no body refuses one
//     with 400 "invalid_request", and a row answered at once answers here;
//   - the query: a row that refuses one answers 400 "invalid_request";
//   - the local operator's routes refuse a credential (403), and a model GET
//     without one is served without an origin (below, 401 or 403);
//   - the caller (identify_caller): the API origin and the credential, else
//     400 "invalid_config" or 401;
//   - the expected actor (expected_actor_matches), else 403
//     "actor_mismatch";
//   - a credential where the row needs one (needs_principal), else 401
//     "unauthorized";
//   - a JSON body the server did not read for its size, 400;
//   - then the handler, handed the row's body limit: it reads or passes on
//     no more, at the point its own checks before the body have passed.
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

void add_daemon_response_headers(LocalResponse& response);
void set_actor_header(LocalResponse& response, std::string_view value);

}  // namespace brackwen::daemon
