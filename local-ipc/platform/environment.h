// The process's environment as it stands, for a child that inherits it.
#pragma once

#include <string>
#include <vector>

namespace brackwen::ipc {

// Every entry, "NAME=value", in the process's own order.
std::vector<std::string> current_environment();

}  // namespace brackwen::ipc
