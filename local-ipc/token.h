// The kind of principal a bearer token belongs to, read from its fixed prefix.
#pragma once

#include <optional>
#include <string_view>

namespace brackwen::ipc {

enum class TokenKind { kHuman, kAgent };

// The kind named by the token's five-byte prefix, when the token is 6 to 128
// bytes long and every byte after the prefix is an ASCII letter, digit, "_" or
// "-". Nothing else (checksum, expiry) is checked.
std::optional<TokenKind> classify_token_kind(std::string_view token);

// "human" or "agent".
std::string_view token_kind_name(TokenKind kind);

}  // namespace brackwen::ipc
