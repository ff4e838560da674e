/*
 * Derives a profile key from the normalised origin and the token, and recomputes it later to
 * detect a principal whose fields no longer agree.
 */
#include "runtime/auth/principal.h"

#include "local-ipc/origin.h"
#include "local-ipc/sha256.h"

namespace brackwen::auth {

std::string profile_key_of(std::string_view origin, std::string_view token) {
  std::string keyed(origin);
  // The separator marks where the origin ends: without it, "ab" with "c" and "a" with "bc" would
  // hash the same bytes.
  keyed.push_back('\0');
  keyed.append(token);
  return ipc::sha256_hex(keyed);
}

std::optional<Principal> make_principal(std::string_view origin, std::string_view credential) {
  auto normalized = ipc::normalize_origin(origin);
  if (!normalized) return std::nullopt;
  auto kind = ipc::classify_token_kind(credential);
  if (!kind) return std::nullopt;
  Principal principal;
  // Must come before the origin is moved out of normalized on the next line.
  principal.profile_key = profile_key_of(*normalized, credential);
  principal.origin = std::move(*normalized);
  principal.token = std::string(credential);
  principal.kind = *kind;
  return principal;
}

bool has_valid_profile_key(const Principal& principal) {
  if (principal.kind != PrincipalKind::kHuman && principal.kind != PrincipalKind::kAgent) {
    return false;
  }
  return principal.profile_key == profile_key_of(principal.origin, principal.token);
}

}  // namespace brackwen::auth
