// The machine's name as the system reports it (gethostname).
#pragma once

#include <optional>
#include <string>

namespace brackwen::ipc {

// The name, cut at the system's longest host name; nothing when the system
// cannot say.
std::optional<std::string> host_name();

}  // namespace brackwen::ipc
