// The short local identifier of the worker's roster: the first 32 hex digits
// of the SHA-256 of four texts joined by NUL characters.
#pragma once

#include <string>
#include <string_view>

namespace brackwen::ipc {

std::string derive_local_id(std::string_view a, std::string_view b, std::string_view c,
                            std::string_view d);

}  // namespace brackwen::ipc
