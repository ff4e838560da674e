// The relay's checks of its one model exchange: the chat request the harness
// sends (tool-free, one streamed choice of the turn's model, no credential)
// and the whole event stream that comes back before any of it is passed on.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/harness/relay_progress.h"

namespace brackwen::worker::harness {

// The secrets the checks look for: the turn's provider key.
using CredentialList = std::vector<std::string>;

// True when `text` holds an entry of `credentials` (an empty entry matches
// everything) or a run shaped like one of the service's credential tokens.
bool contains_credential(std::string_view text, const CredentialList& credentials);

// True when an object key or a string anywhere in `value`, at any depth,
// holds a credential.
bool holds_credential(const nlohmann::json& value, const CredentialList& credentials);
bool holds_credential(const nlohmann::ordered_json& value, const CredentialList& credentials);

// True when "tool_calls", "function_call", "audio" and "tool_call_id" are
// each absent or null (a value that is not an object has none).
bool is_tool_free(const nlohmann::json& value);

// True when the request asks for no tools and every message is a system,
// developer, user or assistant message of text only, without tool members.
bool validate_chat_messages(const nlohmann::json& request);

// Accepts the turn's one chat request: the turn's model, streamed, one
// choice, not stored, tool-free and free of credentials. Moves `progress`
// from armed to in flight; a refusal (none) leaves it as it was.
std::optional<std::string> parse_chat_request(RelayProgress& progress, std::string_view body,
                                              std::string_view model,
                                              const CredentialList& credentials);

// Accepts the whole reply stream: "data:" lines of one choice at index 0,
// tool-free, finished with "stop", ended by "[DONE]", holding no credential
// even across chunks. Moves `progress` from in flight to complete, or to
// failed when the reply is refused (none).
std::optional<std::string> check_chat_reply(RelayProgress& progress, std::string_view stream,
                                            const CredentialList& credentials);

}  // namespace brackwen::worker::harness
