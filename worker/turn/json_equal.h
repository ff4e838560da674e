// Equality of JSON values as the management commands compare entries and
// settings. The library's own operator== holds 0 and 0.0 equal; here an
// integer never equals a floating-point number, so a stored 0.0 is a change.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace brackwen::worker {

// Same type and value; objects by key set regardless of order; arrays element
// by element; strings byte by byte; numbers only integer with integer (signed
// or unsigned, by value) or floating point with floating point.
bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace brackwen::worker
