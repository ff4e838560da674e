// The principal of a request or a background profile: the API origin, the
// bearer credential, the profile key that names its cached rows and its
// kind. Built by make_principal alone, which checks all four together.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/token.h"

namespace brackwen::auth {

using PrincipalKind = ipc::TokenKind;

struct Principal {
  std::string origin;       // normalised API origin, no trailing slash
  std::string token;        // bearer token
  std::string profile_key;  // profile_key_of(origin, token)
  PrincipalKind kind = PrincipalKind::kHuman;
};

// The lower-case hex SHA-256 of the origin, one NUL byte and the token.
std::string profile_key_of(std::string_view origin, std::string_view token);

// The principal for a bearer credential under an API origin: the origin
// normalised, the profile key, and the kind read from the token's prefix.
// None when either is refused.
std::optional<Principal> make_principal(std::string_view origin, std::string_view credential);

// Whether the kind is a known one and the profile key is the one of the
// origin and token (a principal that did not come from make_principal, or
// was changed since, fails).
bool has_valid_profile_key(const Principal& principal);

inline bool is_human(const Principal& principal) { return principal.kind == PrincipalKind::kHuman; }
inline bool is_agent(const Principal& principal) { return principal.kind == PrincipalKind::kAgent; }
// "human" or "agent", as the actor headers name it.
inline std::string_view kind_name(const Principal& principal) {
  return ipc::token_kind_name(principal.kind);
}

}  // namespace brackwen::auth
