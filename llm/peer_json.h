// JSON exchanged with model peers and their clients: chat bodies, Messages
// replies, tool-call arguments and event-stream payloads.
//
// Unlike the strict reading of local files, a member named twice keeps its
// last value, as the chat-completions and Messages dialects expect of a
// generic parse. Numbers keep their kind (unsigned, negative, float).
// Objects are `nlohmann::json` maps, so everything written comes out compact
// with its keys in ascending byte order.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::llm {

// Deepest nesting of arrays and objects accepted in a chat body, a Messages
// reply, a tool call's arguments or one stream payload. Bounding every parse,
// not only the body's, keeps copying and writing the values off deep
// recursion.
inline constexpr std::size_t kMaxPeerJsonDepth = 128;

// True when `text` opens more than `limit` arrays or objects inside one
// another. Brackets inside strings do not count; the text need not be valid
// JSON (the parse that follows judges that).
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

// Exactly one JSON value, blanks around it allowed, nested at most
// kMaxPeerJsonDepth levels; none for anything else.
std::optional<nlohmann::json> parse_peer_json(std::string_view text);

// The compact text of `value` in the system's one JSON writing form; none
// when a string in it is not UTF-8 (which only a caller's own string can be:
// parsed strings are checked).
std::optional<std::string> write_peer_json(const nlohmann::json& value);

}  // namespace brackwen::llm
