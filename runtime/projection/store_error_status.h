// The HTTP status each store error leaves the Daemon with, for the layers
// that answer store errors themselves (the local API, Agent management).
#pragma once

#include <cstdint>

#include "runtime/projection/store_error.h"

namespace brackwen::projection {

std::uint16_t store_error_status(const StoreError& error);

}  // namespace brackwen::projection
