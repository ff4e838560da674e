// The current user's directories as this platform names them.
#pragma once

#include <filesystem>
#include <optional>

namespace brackwen::ipc {

// The user's home folder: HOME when it is an absolute path, else the home
// directory of the effective uid's passwd entry when that is absolute.
std::optional<std::filesystem::path> home_dir();

// The per-user local application-data root: LOCALAPPDATA when it is an
// absolute path, else XDG_DATA_HOME when absolute, else $HOME/.local/share
// when HOME is absolute, else none. Never the passwd entry: the root names
// the state directory and with it the Daemon a command reaches, so a root
// the environment did not give would reach a Daemon the user did not name.
// Read afresh on every call.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace brackwen::ipc
