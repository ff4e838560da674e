// The path a name resolves to once every link, "." and ".." in it is
// followed (realpath).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brackwen::ipc {

// Nothing when a component is missing or cannot be searched.
std::optional<std::string> real_path(const std::filesystem::path& path);

}  // namespace brackwen::ipc
