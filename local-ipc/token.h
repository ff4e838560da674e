// Kinds of bearer token, told apart by their fixed prefixes.
#pragma once

#include <optional>
#include <string_view>

namespace brackwen::ipc {

enum class TokenKind { kHuman, kAgent };

// The kind named by the token's five-byte prefix, or none when the token is
// shorter than 6 or longer than 128 bytes, has neither prefix, or holds
// anything but ASCII letters, digits, "_" and "-" after the prefix.
std::optional<TokenKind> classify_token_kind(std::string_view token);

}  // namespace brackwen::ipc
