// The model routes of the local API: the settings view and update, the
// connection test and the provider's model list, all for a signed-in Human
// whose saved session must stay the same while they run.
#pragma once

#include <chrono>

namespace brackwen::daemon {

// A PUT or catalog body must arrive whole this soon; its size is held to
// the route row's limit (route_table.cpp).
inline constexpr std::chrono::milliseconds kModelBodyDeadline = std::chrono::seconds(3);

// serve_model_route itself is declared with the other route handlers.

}  // namespace brackwen::daemon
