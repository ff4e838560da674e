// Identifiers of the remote service, shared by the Daemon and the worker: a
// kind prefix followed by exactly 32 lower-case hexadecimal digits.
#pragma once

#include <string_view>

namespace brackwen::ipc {

inline constexpr std::string_view kUserPrefix = "usr_";
inline constexpr std::string_view kAgentConnectionPrefix = "agtc_";
inline constexpr std::string_view kDevicePrefix = "dev_";
inline constexpr std::string_view kTopicPrefix = "topic_";
inline constexpr std::string_view kConversationPrefix = "conv_";
inline constexpr std::string_view kMessagePrefix = "msg_";

// Number of hexadecimal digits after the prefix.
inline constexpr std::size_t kIdDigits = 32;

// True when `text` is `prefix` followed by exactly 32 digits "0"-"9" or
// "a"-"f". Upper-case digits are refused.
bool is_prefixed_hex_id(std::string_view text, std::string_view prefix) noexcept;

}  // namespace brackwen::ipc
