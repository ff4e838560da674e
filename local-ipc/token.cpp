#include "local-ipc/token.h"

#include <algorithm>

#include "build_config.h"

namespace brackwen::ipc {

namespace {

constexpr std::size_t kMinTokenLength = 6;
constexpr std::size_t kMaxTokenLength = 128;
constexpr std::size_t kPrefixLength = 5;

bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::optional<TokenKind> classify_token_kind(std::string_view token) {
  if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) return std::nullopt;
  const std::string_view prefix = token.substr(0, kPrefixLength);
  std::optional<TokenKind> kind;
  if (prefix == build::kHumanTokenPrefix) {
    kind = TokenKind::kHuman;
  } else if (prefix == build::kAgentTokenPrefix) {
    kind = TokenKind::kAgent;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = token.substr(kPrefixLength);
  if (!std::all_of(rest.begin(), rest.end(), is_token_byte)) return std::nullopt;
  return kind;
}

}  // namespace brackwen::ipc
