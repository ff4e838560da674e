// Building the principal of a request or a background profile.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/projection/principal.h"

namespace brackwen::daemon {

using projection::Principal;

// The principal for a bearer credential under an API origin: the origin
// normalised, the profile key sha256(origin NUL token), and the kind read from
// the token's prefix. None when either is refused.
std::optional<Principal> make_principal(std::string_view origin, std::string_view credential);

}  // namespace brackwen::daemon
