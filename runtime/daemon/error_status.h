// The HTTP status each error code of the store and of Agent management
// leaves the Daemon with. Those modules answer with codes alone; which status
// a code leaves with is the Daemon's choice, made here, for every code of
// theirs: a code without a status does not compile.
#pragma once

#include <cstdint>

#include "runtime/agents/agents_error_code.h"
#include "runtime/projection/store_error.h"

namespace brackwen::daemon {

std::uint16_t store_error_status(const projection::StoreError& error);

// Of an Agent management code, the store's codes among them (Agent
// management passes a store error on with its code).
std::uint16_t agents_error_status(agents::AgentsErrorCode code);

}  // namespace brackwen::daemon
