// The error of the local API: a code, the status it leaves with, and the Agent
// connection it concerns, if any. The status is chosen where the error is
// raised ("request_unconfirmed" leaves with 502 from the proxy and 503 at a
// stop); the table here fixes only each code's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "local-ipc/local_api.h"
#include "runtime/agents/agents_error.h"
#include "runtime/daemon/local_response.h"
#include "runtime/projection/store_error.h"

namespace brackwen::daemon {

using ipc::kErrorCodeHeader;
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kDefaultErrorMessage =
    "The local Daemon could not complete this request.";

struct LocalError {
  LocalError(std::string code, std::uint16_t status,
             std::optional<std::string> connection_id = std::nullopt)
      : code(std::move(code)), status(status), connection_id(std::move(connection_id)) {}
  // The Daemon's mapping of a store error (see projection_error_to_local).
  explicit LocalError(const projection::StoreError& error);

  std::string code;
  std::uint16_t status;
  std::optional<std::string> connection_id;

  bool operator==(const LocalError&) const = default;
};

// The fixed message of `code` (exact byte comparison), or the default message.
// "agent_credential_unavailable" has one message for an error that carries a
// connection identifier and another for one that does not.
std::string_view local_error_message(std::string_view code, bool has_connection_id);

// The answer for `error`: its status, the header "x-brackwen-error-code" and
// the body {"error":{"code":…,"connection_id":…,"message":…}} as
// "application/json", "connection_id" only when present. A connection
// identifier that is not UTF-8 cannot be encoded; the answer is then 500 with
// the encoder's message as plain text.
LocalResponse error_response(const LocalError& error);

// Total: every store error maps to one code and status, never with a
// connection identifier. A remote error passes through only as 401
// "unauthorized" or 403 "insufficient_scope" (status and code both matching);
// every other one becomes 502 "network_error".
LocalError projection_error_to_local(const projection::StoreError& error);

// An Agent management error with the status its code leaves with, and its
// connection identifier.
LocalError agents_error_to_local(agents::AgentsError error);

}  // namespace brackwen::daemon
