/*
 * Checks the two halves of one chat exchange, which are tied together by a shared RelayProgress:
 * an accepted request puts it in flight, and only then can a reply be judged. Both halves search
 * the raw bytes and the parsed JSON for credentials, because JSON escapes can spell out a text
 * that the raw bytes do not show. An accepted body or stream is returned byte for byte, so what is
 * passed on is what was checked. A refusal is a bare none without a reason.
 */
#include "worker/harness/chat_checks.h"

#include <nlohmann/json.hpp>

#include "llm/chat_stream_check.h"
#include "llm/json_access.h"
#include "llm/peer_json.h"
#include "local-ipc/credential_shape.h"
#include "local-ipc/utf8.h"

namespace brackwen::worker::harness {

namespace {

using Json = nlohmann::json;
using llm::find_member;
using llm::is_absent_or_null;

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

// Walks the value depth first and stops at the first hit; numbers, booleans and null are skipped.
// Each string is tested by itself, which is why the reply check also joins the text of its chunks.
// A template, because json and ordered_json are distinct types.
template <class AnyJson>
bool any_text_holds_credential(const AnyJson& value, const CredentialList& credentials) {
  if (value.is_string()) {
    return contains_credential(value.template get_ref<const std::string&>(), credentials);
  }
  if (value.is_array()) {
    for (const AnyJson& item : value) {
      if (any_text_holds_credential(item, credentials)) return true;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (contains_credential(key, credentials)) return true;
      if (any_text_holds_credential(item, credentials)) return true;
    }
  }
  return false;
}

// Absent, null and [] all count as asking for nothing.
bool is_null_or_empty_array(const Json* value) {
  return is_absent_or_null(value) || (value->is_array() && value->empty());
}

bool is_null_or_none(const Json* value) {
  return is_absent_or_null(value) || llm::is_string_equal(value, "none");
}

// Absent or null content is refused, also for an assistant message. An empty array passes, since
// it has no part that could fail; a single part of another type refuses the whole message.
bool is_text_content(const Json* content) {
  if (content == nullptr) return false;
  if (content->is_string()) return true;
  if (!content->is_array()) return false;
  for (const Json& part : *content) {
    if (!llm::is_string_equal(find_member(part, "type"), "text")) return false;
    if (llm::as_string(find_member(part, "text")) == nullptr) return false;
  }
  return true;
}

// Strips spaces and tabs at the front only, so " [DONE]" is the end marker and "[DONE] " is not. A
// text of nothing but blanks becomes empty.
std::string_view trim_leading_white_space(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// What the chunks so far add up to.
struct ReplyState {
  // Set by the "[DONE]" line, after which no further line is allowed.
  bool done = false;
  // Set by finish_reason "stop", after which no further choice is allowed.
  bool finished = false;
  // The text of the deltas joined in order of arrival, so that a credential split over two chunks
  // becomes whole.
  std::string text;
};

bool append_if_string(const Json* value, std::string& out) {
  if (const std::string* text = llm::as_string(value)) out += *text;
  return true;
}

bool accept_chunk(const Json& chunk, const CredentialList& credentials, ReplyState& state) {
  if (any_text_holds_credential(chunk, credentials)) return false;
  // The member's presence is enough to refuse: "error": null fails too.
  if (find_member(chunk, "error") != nullptr) return false;
  const Json* choices = find_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  // A chunk without choices adds nothing, and since the finished test comes later it may also
  // follow the finish.
  if (choices->empty()) return true;
  if (choices->size() > 1) return false;
  const Json& choice = choices->front();
  const Json* index = find_member(choice, "index");
  // The integer test refuses 0.0 and comes before get, so only a real integer is read.
  if (index == nullptr || !index->is_number_integer() || index->get<std::int64_t>() != 0) {
    return false;
  }
  if (state.finished) return false;
  const Json* delta = find_member(choice, "delta");
  // Stands in for a missing delta, so that is_tool_free has a value to look at and finds no
  // members in it.
  static const Json kNull;
  if (!is_tool_free(delta == nullptr ? kNull : *delta)) return false;
  if (!is_absent_or_null(find_member(choice, "message"))) return false;
  if (delta != nullptr) {
    append_if_string(find_member(*delta, "content"), state.text);
    append_if_string(find_member(*delta, "reasoning_content"), state.text);
    if (const Json* calls = find_member(*delta, "tool_calls");
        calls != nullptr && calls->is_array()) {
      for (const Json& call : *calls) {
        if (const Json* function = find_member(call, "function")) {
          append_if_string(find_member(*function, "arguments"), state.text);
        }
      }
    }
  }
  const Json* finish = find_member(choice, "finish_reason");
  // No finish reason yet means that more chunks follow. Any reason other than "stop", such as
  // "length", refuses the reply.
  if (is_absent_or_null(finish)) return true;
  if (!llm::is_string_equal(finish, "stop")) return false;
  state.finished = true;
  return true;
}

bool accept_stream(std::string_view stream, const CredentialList& credentials) {
  // The empty test must come first, as back() on an empty view is undefined. The final line feed
  // shows that the last line is complete.
  if (stream.empty() || stream.back() != '\n' || !ipc::is_valid_utf8(stream)) return false;
  if (contains_credential(stream, credentials)) return false;
  ReplyState state;
  llm::EventStreamLines lines(stream);
  while (const std::optional<std::string_view> line = lines.next()) {
    // Reached by any line after the marker, a second "[DONE]" included.
    if (state.done) return false;
    if (!line->starts_with(kDataField)) return false;
    const std::string_view payload = trim_leading_white_space(line->substr(kDataField.size()));
    if (payload == kDoneMarker) {
      state.done = true;
      continue;
    }
    const std::optional<Json> chunk = llm::parse_peer_json(payload);
    if (!chunk || !accept_chunk(*chunk, credentials, state)) return false;
  }
  // Both ends are required: "[DONE]" without a "stop" fails, and so does the reverse. The joined
  // text can be searched only now, when no more can be added.
  return state.done && state.finished && !contains_credential(state.text, credentials);
}

}  // namespace

bool contains_credential(std::string_view text, const CredentialList& credentials) {
  for (const std::string& credential : credentials) {
    // An empty entry counts as a hit, so a key that was left blank refuses every text instead of
    // switching the search off.
    if (credential.empty() || text.find(credential) != std::string_view::npos) return true;
  }
  return ipc::contains_credential_shaped_run(text);
}

bool holds_credential(const nlohmann::json& value, const CredentialList& credentials) {
  return any_text_holds_credential(value, credentials);
}

bool holds_credential(const nlohmann::ordered_json& value, const CredentialList& credentials) {
  return any_text_holds_credential(value, credentials);
}

// Only null counts as absent here: an empty "tool_calls" array is refused, unlike an empty "tools"
// in the request.
bool is_tool_free(const Json& value) {
  for (const char* name : {"tool_calls", "function_call", "audio", "tool_call_id"}) {
    if (!is_absent_or_null(find_member(value, name))) return false;
  }
  return true;
}

// An empty message list passes this check; parse_chat_request refuses it separately.
bool validate_chat_messages(const Json& request) {
  if (!is_null_or_empty_array(find_member(request, "tools"))) return false;
  if (!is_null_or_empty_array(find_member(request, "functions"))) return false;
  if (!is_null_or_none(find_member(request, "tool_choice"))) return false;
  if (!is_null_or_none(find_member(request, "function_call"))) return false;
  if (!is_absent_or_null(find_member(request, "web_search_options"))) return false;
  const Json* messages = find_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return false;
  for (const Json& message : *messages) {
    if (!message.is_object()) return false;
    const std::string* role = llm::as_string(find_member(message, "role"));
    if (role == nullptr ||
        (*role != "system" && *role != "developer" && *role != "user" && *role != "assistant")) {
      return false;
    }
    if (!is_tool_free(message)) return false;
    if (!is_text_content(find_member(message, "content"))) return false;
  }
  return true;
}

std::optional<std::string> parse_chat_request(RelayProgress& progress, std::string_view body,
                                              std::string_view model,
                                              const CredentialList& credentials) {
  const std::optional<Json> request = llm::parse_peer_json(body);
  if (!request || !request->is_object()) return std::nullopt;
  if (!llm::is_string_equal(find_member(*request, "model"), model)) return std::nullopt;
  const Json* stream = find_member(*request, "stream");
  if (stream == nullptr || !stream->is_boolean() || !stream->get<bool>()) return std::nullopt;
  // "n" may be missing, but if present it must be the unsigned integer 1: null, 1.0 and 2 are all
  // refused.
  if (const Json* n = find_member(*request, "n")) {
    if (!n->is_number_unsigned() || n->get<std::uint64_t>() != 1) return std::nullopt;
  }
  // Only a literal true refuses; false, null or a value of another type passes.
  if (const Json* store = find_member(*request, "store");
      store != nullptr && store->is_boolean() && store->get<bool>()) {
    return std::nullopt;
  }
  const Json* messages = find_member(*request, "messages");
  if (messages == nullptr || !messages->is_array() || messages->empty()) return std::nullopt;
  if (!validate_chat_messages(*request)) return std::nullopt;
  // Sees strings with their escapes resolved; the next check sees the bytes as sent.
  if (any_text_holds_credential(*request, credentials)) return std::nullopt;
  if (!ipc::is_valid_utf8(body) || contains_credential(body, credentials)) return std::nullopt;
  // Must stay the last check, so that a refused request leaves the exchange armed. Once it
  // succeeds, a second request finds the state in flight and is refused.
  if (!progress.advance(ExchangeState::kArmed, ExchangeState::kInFlight)) return std::nullopt;
  return std::string(body);
}

std::optional<std::string> check_chat_reply(RelayProgress& progress, std::string_view stream,
                                            const CredentialList& credentials) {
  // Marks the exchange failed before the stream is looked at, so every later early return leaves
  // it failed. When it was not in flight, the advance is refused and the state stays as it was.
  if (!progress.advance(ExchangeState::kInFlight, ExchangeState::kFailed)) return std::nullopt;
  if (!accept_stream(stream, credentials)) return std::nullopt;
  if (!progress.advance(ExchangeState::kFailed, ExchangeState::kComplete)) return std::nullopt;
  return std::string(stream);
}

}  // namespace brackwen::worker::harness
