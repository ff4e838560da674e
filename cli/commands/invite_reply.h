// What `topic invite create` prints once its one request was sent. The link
// in the answer is a secret the service shows only once, so the answer is
// accepted only when it matches the request in every detail and holds
// nothing unexpected, and every outcome that is not plainly a refusal is an
// unconfirmed write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The printed invitation: a pass without its recipient and code, or an
// Agent invitation with its link composed on the built-in web origin.
// "request_unconfirmed" when the answer does not confirm the request made
// from `options`.
Result<Json, CliError> finish_topic_invite(const Json& reply, std::string_view api_origin,
                                           std::string_view topic_id, const OptionMap& options);

// `created_at` and `expires_at` are UTC times exactly `hours` apart; for 0
// hours `expires_at` is present and null.
bool pass_expiry_matches(const Json& reply, std::uint8_t hours);

// The pass link is "<web origin>/invite?code=<code>" on an acceptable web
// origin: the built-in one under the built-in API origin, else a plain
// origin (http only on a loopback host).
bool is_valid_pass_link(std::string_view api_origin, std::string_view url, std::string_view code);

// The invitation's own wording for an error of the send or of the answer.
// Only an unconfirmed outcome keeps `retry_key`.
CliError map_invite_error(const CliError& error, std::optional<std::string> retry_key);

}  // namespace brackwen::cli
