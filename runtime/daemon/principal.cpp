/*
 * Builds a principal from an origin and a credential, or none when the origin does not normalise
 * or the token's kind is not recognised.
 */
#include "runtime/daemon/principal.h"

#include <string>

#include "local-ipc/origin.h"
#include "local-ipc/sha256.h"
#include "local-ipc/token.h"

namespace brackwen::daemon {

std::optional<Principal> make_principal(std::string_view origin, std::string_view credential) {
  auto normalized = ipc::normalize_origin(origin);
  if (!normalized) return std::nullopt;
  auto kind = ipc::classify_token_kind(credential);
  if (!kind) return std::nullopt;
  std::string keyed = *normalized;
  // The zero byte marks where the origin ends, keeping the two parts distinct in the hash.
  keyed.push_back('\0');
  keyed.append(credential);
  Principal principal;
  principal.origin = std::move(*normalized);
  principal.token = std::string(credential);
  principal.profile_key = ipc::sha256_hex(keyed);
  principal.kind = *kind;
  return principal;
}

}  // namespace brackwen::daemon
