/*
 * Builds the error values that commands report, either from a Daemon reply or with fixed wording.
 * For a reply, build_api_error reads the JSON body, chooses between body and header values, and
 * derives the exit status from the chosen code and the HTTP status. The attach functions add to an
 * existing error afterwards, and create its details only when they have something to store. Absent
 * details therefore mean that none of them had anything to add.
 */
#include "cli/output/cli_error.h"

#include <fmt/format.h>

#include <utility>

#include "local-ipc/identifiers.h"
#include "local-ipc/json_strict.h"

namespace brackwen::cli {

namespace {

// The members of an error reply body that count: `error`'s string members.
struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> request_id;
  // May be empty, unlike the other three; attach_connection_id checks its form before use.
  std::optional<std::string> connection_id;
};

// Never fails: a body that is not strict JSON, or has no "error" object, gives a result with all
// members unset, and the callers fall back. A member of the wrong type is unset without affecting
// the others.
ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  auto parsed = ipc::parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return out;
  const auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return out;
  // An empty code, message or request id counts as missing, so that a header value or the default
  // text can take its place.
  auto text = [&](const char* name, bool non_empty) -> std::optional<std::string> {
    const auto member = error->find(name);
    if (member == error->end() || !member->is_string()) return std::nullopt;
    std::string value = member->get<std::string>();
    if (non_empty && value.empty()) return std::nullopt;
    return value;
  };
  out.code = text("code", true);
  out.message = text("message", true);
  out.request_id = text("request_id", true);
  out.connection_id = text("connection_id", false);
  return out;
}

// The code is looked at before the status: a 409 with cursor_expired exits with 9, not with the 6
// of other conflicts.
std::uint8_t exit_status_for(std::string_view code, std::uint16_t status) {
  if (code == "cursor_expired") return kExitCursorExpired;
  if (code == "confirmation_required" || code == "approval_required") return kExitApproval;
  switch (status) {
    case 400:
    case 422:
      return kExitUsage;
    case 401:
      return kExitUnauthorized;
    case 403:
      return kExitForbidden;
    case 404:
      return kExitNotFound;
    case 409:
    case 412:
      return kExitConflict;
    case 429:
      return kExitUnavailable;
    default:
      break;
  }
  if (status >= 500 && status <= 599) return kExitUnavailable;
  // Also reached by statuses outside the error ranges, such as 302 or 600, and by client errors
  // not listed above, such as 418.
  return kExitFailure;
}

}  // namespace

CliError new_cli_error(std::uint8_t exit_status, std::string_view code, std::string_view message) {
  CliError error;
  error.code = std::string(code);
  error.message = std::string(message);
  error.exit_status = exit_status;
  return error;
}

CliError build_api_error(std::uint16_t status, std::optional<std::string_view> header_code,
                         std::optional<std::string_view> header_request_id, std::string_view body,
                         bool snapshot) {
  ErrorBody parsed = read_error_body(body);
  std::string code;
  // A cached read without a header code still falls through to the body's code.
  if (snapshot && header_code) {
    code = std::string(*header_code);
  } else if (parsed.code) {
    code = std::move(*parsed.code);
  } else if (header_code) {
    code = std::string(*header_code);
  } else {
    code = "http_error";
  }
  std::string message = parsed.message ? std::move(*parsed.message)
                                       : fmt::format("The Daemon returned HTTP {}.", status);
  // The exit status follows the code that won, so on a cached read the header code can decide it.
  CliError error = new_cli_error(exit_status_for(code, status), code, message);
  // The body's request id wins over the header's; it is non-empty whenever it is set.
  if (parsed.request_id) {
    attach_request_id(error, *parsed.request_id);
  } else {
    attach_request_id(error, header_request_id);
  }
  error.http_status = status;
  return error;
}

void attach_request_id(CliError& error, std::optional<std::string_view> request_id) {
  // Returns before ensure_details, so an error without a request id gets no empty details.
  if (!request_id || request_id->empty()) return;
  error.ensure_details().request_id = std::string(*request_id);
}

// Parses the body again, because build_api_error does not carry the connection id into the error.
void attach_connection_id(CliError& error, std::string_view body) {
  ErrorBody parsed = read_error_body(body);
  // An id of another form is dropped silently and the error stays as it was.
  if (!parsed.connection_id ||
      !ipc::is_prefixed_hex_id(*parsed.connection_id, ipc::kAgentConnectionPrefix))
    return;
  error.ensure_details().connection_id = std::move(parsed.connection_id);
}

void attach_unconfirmed_idempotency_key(CliError& error, std::optional<std::string> key) {
  // Exit status 7 also covers 429 and 5xx replies, so the key is offered for those too. With any
  // other status it is dropped.
  if (error.exit_status != kExitUnavailable || !key) return;
  error.ensure_details().idempotency_key = std::move(key);
}

CliError daemon_unavailable_error() {
  return new_cli_error(
      kExitUnavailable, "daemon_unavailable",
      "Could not connect to the private local Daemon. This command does not start the Daemon.");
}

CliError untrusted_peer_error() {
  return new_cli_error(kExitForbidden, "untrusted_daemon_peer",
                       "The local Daemon endpoint could not be verified as private to the current "
                       "user.");
}

CliError daemon_incompatible_error() {
  return new_cli_error(kExitFailure, "daemon_incompatible",
                       "The local Daemon did not confirm IPC protocol 1.");
}

// Exits with 1, so attach_unconfirmed_idempotency_key adds no key to this error.
CliError invalid_response_error() {
  return new_cli_error(kExitFailure, "invalid_response",
                       "The Daemon returned an invalid response.");
}

// Exits with 7, which lets attach_unconfirmed_idempotency_key add the key for the retry.
CliError request_unconfirmed_error() {
  return new_cli_error(kExitUnavailable, "request_unconfirmed",
                       "The API write could not be confirmed. Check its result before retrying.");
}

CliError network_error() {
  return new_cli_error(kExitUnavailable, "network_error",
                       "The request did not complete through the local Brackwen Daemon.");
}

CliError actor_mismatch_error() {
  return new_cli_error(kExitForbidden, "actor_mismatch",
                       "The Daemon did not confirm the expected actor.");
}

CliError session_changed_error() {
  return new_cli_error(kExitUnauthorized, "session_changed",
                       "The saved human session changed. Run the command again.");
}

CliError output_error() {
  return new_cli_error(kExitFailure, "output_error", "Could not write command output.");
}

// The code and exit status are fixed; the wording comes from the caller.
CliError invalid_usage_error(std::string_view message) {
  return new_cli_error(kExitUsage, "invalid_usage", message);
}

}  // namespace brackwen::cli
