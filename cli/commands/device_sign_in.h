// `tolve auth login`: the device-authorization sign-in of a Human, run on
// the command's one verified connection. The user approves in a browser;
// the new session is saved only when nobody changed the saved session since
// the command began.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <functional>
#include <string_view>

#include "cli/commands/arguments.h"
#include "cli/login/sign_in.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/net/http_connection.h"

namespace brackwen::cli {

// Bounds of a grant the sign-in accepts.
inline constexpr std::uint64_t kGrantMaxExpiresIn = 480;
inline constexpr std::size_t kVerificationUriLimit = 2048;

// What the sign-in does outside the connection; tests replace it.
struct SignInSeams {
  std::FILE* challenge_out = stderr;
  // Opens the verification page (text form only); whether it opened is not
  // looked at. Empty: the system's opener.
  std::function<bool(std::string_view)> open_browser;
  const Clock* clock = &SystemClock::instance();
};

// The device code and user code of their fixed forms, a verification page of
// visible ASCII without "%" that does not hold the device code and passes the
// origin rules, 1 <= expires_in <= 480 and 1 <= interval <= expires_in.
bool validate_device_grant(const Grant& grant);

// The challenge as shown on standard error: one sentence, or with `json` one
// JSON line {"challenge":{…}}.
std::string render_challenge(const Grant& grant, bool json);

// `plan` is POST /v1/auth/device; `credential` carries the API origin only.
// Succeeds with {"expires_at", "user"}.
boost::asio::awaitable<Result<DaemonReply, CliError>> run_device_sign_in(
    RequestPlan plan, net::HttpConnection& sender, const CliCredential& credential,
    OutputFlags flags, SignInSeams seams);

}  // namespace brackwen::cli
