// Requests made as a Human or an Agent. Around each request the saved Human
// session must be the one the command started with; a confirmed sign-out
// removes the saved session; no error leaves with the bearer token in it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/login/records.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/net/http_connection.h"

namespace brackwen::cli {

// Passes without a token or a saved session; otherwise the session file
// must still have the command's fingerprint and hold a live Human session,
// else "session_changed".
Result<void, CliError> recheck_saved_human_session(const CliCredential& credential,
                                                   const Clock& clock = SystemClock::instance());

// `credential` and `clock` must outlive the call.
boost::asio::awaitable<Result<DaemonReply, CliError>> send_with_credentials(
    net::HttpConnection& sender, RequestPlan plan, const CliCredential& credential,
    const Clock& clock = SystemClock::instance());

// GET /v1/me: the credential must act as a Human user ("usr_" and 32 hex
// digits).
boost::asio::awaitable<Result<Actor, CliError>> confirm_reply_actor(
    net::HttpConnection& sender, const CliCredential& credential);

}  // namespace brackwen::cli
