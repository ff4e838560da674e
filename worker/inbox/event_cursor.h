// The Agent Inbox's cursors and the small identifier rules of its events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::worker::inbox {

inline constexpr std::size_t kMaxEventCursorBytes = 128;

// The sequence a cursor carries when it is URL-safe Base64 (no padding) of
// "<connection id>:<canonical decimal>" for `connection_id`; else none.
std::optional<std::int64_t> decode_event_cursor(std::string_view cursor,
                                                std::string_view connection_id);

// The text when it is a Topic identifier.
std::optional<std::string> keep_topic_id(std::optional<std::string> text);

// 36 characters, "-" at 8, 13, 18 and 23, lower-case hex elsewhere.
bool is_lowercase_uuid(std::string_view text);

}  // namespace brackwen::worker::inbox
