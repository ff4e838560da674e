/*
 * Tells human from agent tokens by comparing the first bytes with two prefixes from the build
 * configuration, then checks the alphabet of the rest.
 */
#include "local-ipc/token.h"

#include <algorithm>

#include "build_config.h"

namespace brackwen::ipc {
namespace {

constexpr size_t kPrefixLength = 5;
constexpr size_t kMinTokenLength = kPrefixLength + 1;
constexpr size_t kMaxTokenLength = 128;

constexpr std::string_view kHumanPrefix = build::kHumanTokenPrefix;
constexpr std::string_view kAgentPrefix = build::kAgentTokenPrefix;
// The five-byte comparison in classify_token_kind can match only a prefix of exactly this length,
// and equal prefixes would make every agent token read as human.
static_assert(kHumanPrefix.size() == kPrefixLength && kAgentPrefix.size() == kPrefixLength);
static_assert(kHumanPrefix != kAgentPrefix);

bool is_token_body_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::optional<TokenKind> classify_token_kind(std::string_view token) {
  // Requires at least one body byte, since all_of accepts an empty range; it also keeps the later
  // substr within the token.
  if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) return std::nullopt;
  const std::string_view prefix = token.substr(0, kPrefixLength);
  std::optional<TokenKind> kind;
  if (prefix == kHumanPrefix) {
    kind = TokenKind::kHuman;
  } else if (prefix == kAgentPrefix) {
    kind = TokenKind::kAgent;
  } else {
    return std::nullopt;
  }
  const std::string_view body = token.substr(kPrefixLength);
  if (!std::all_of(body.begin(), body.end(), is_token_body_byte)) return std::nullopt;
  return kind;
}

std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::kHuman:
      return "human";
    case TokenKind::kAgent:
      return "agent";
  }
  return "human";
}

}  // namespace brackwen::ipc
