// The store names the runtime's principal; it only checks it.
#pragma once

#include "runtime/auth/principal.h"

namespace brackwen::projection {

using auth::Principal;

}  // namespace brackwen::projection
