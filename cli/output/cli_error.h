// The one error value of every tolve command: a stable code, an English
// message, optional details that help the user act on it, and the exit status
// of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::cli {

using Json = nlohmann::ordered_json;

// Exit statuses of the process; 0 is success.
enum ExitStatus : std::uint8_t {
  kExitFailure = 1,       // any other failure, an unusable answer
  kExitUsage = 2,         // invalid usage or request
  kExitUnauthorized = 3,  // not signed in, or the saved session changed
  kExitForbidden = 4,     // not permitted, or not the expected peer or actor
  kExitNotFound = 5,
  kExitConflict = 6,     // conflict or failed precondition
  kExitUnavailable = 7,  // unavailable, rate-limited, or a write not confirmed
  kExitApproval = 8,     // a confirmation or a new approval is needed
  kExitCursorExpired = 9,
};

struct ErrorDetails {
  std::optional<std::string> request_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> idempotency_key;
  std::optional<Json> diagnostic;
};

struct CliError {
  // Whole seconds of the Retry-After header of a failed device sign-in
  // exchange.
  std::optional<std::uint64_t> retry_after;
  std::string code;
  std::string message;
  // The text body of an error reply read in Prompt mode; printed in place of
  // the code line.
  std::optional<std::string> prompt_text;
  std::optional<ErrorDetails> details;
  std::uint16_t http_status = 0;
  std::uint8_t exit_status = kExitFailure;

  ErrorDetails& ensure_details() {
    if (!details) details.emplace();
    return *details;
  }
};

CliError new_cli_error(std::uint8_t exit_status, std::string_view code, std::string_view message);

// The error of a non-success Daemon reply. `header_code` and
// `header_request_id` are the reply's header values; `snapshot` is set for a
// cached read, whose header code wins over the body's.
CliError build_api_error(std::uint16_t status, std::optional<std::string_view> header_code,
                         std::optional<std::string_view> header_request_id, std::string_view body,
                         bool snapshot);

// Stores a present, non-empty request id.
void attach_request_id(CliError& error, std::optional<std::string_view> request_id);
// Stores the Agent connection id of an error reply body when it is "agtc_"
// and 32 lower-case hex digits.
void attach_connection_id(CliError& error, std::string_view body);
// Offers the key for an identical retry, only on an error of exit status 7.
void attach_unconfirmed_idempotency_key(CliError& error, std::optional<std::string> key);

// The errors that several layers raise with fixed wording.
CliError daemon_unavailable_error();
CliError untrusted_peer_error();
CliError daemon_incompatible_error();
CliError invalid_response_error();
CliError request_unconfirmed_error();
CliError network_error();
CliError actor_mismatch_error();
CliError session_changed_error();
CliError output_error();
CliError invalid_usage_error(std::string_view message);

}  // namespace brackwen::cli
