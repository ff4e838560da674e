// The Daemon core builds principals with the runtime's one factory.
#pragma once

#include "runtime/auth/principal.h"

namespace brackwen::daemon {

using auth::make_principal;
using auth::Principal;

}  // namespace brackwen::daemon
