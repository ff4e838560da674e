// The identity of one local request as the store sees it. The Daemon core
// makes it from the request's bearer token; the store only checks it.
#pragma once

#include <string>
#include <string_view>

namespace brackwen::projection {

enum class PrincipalKind { kHuman, kAgent };

struct Principal {
  std::string origin;       // normalised API origin, no trailing slash
  std::string token;        // bearer token
  std::string profile_key;  // lower-case hex SHA-256 of origin, NUL, token
  PrincipalKind kind = PrincipalKind::kHuman;
};

// "human" or "agent": the word sent as x-brackwen-expect-actor; empty for a
// value outside the enumeration.
constexpr std::string_view principal_kind_word(PrincipalKind kind) {
  switch (kind) {
    case PrincipalKind::kHuman:
      return "human";
    case PrincipalKind::kAgent:
      return "agent";
  }
  return {};
}

}  // namespace brackwen::projection
