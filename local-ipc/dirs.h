// Where the configuration and the Daemon's state live, and which API origin is
// in force. The environment is read afresh on every call; nothing is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::ipc {

inline constexpr char kConfigDirEnv[] = "BRACKWEN_CONFIG_DIR";
inline constexpr char kDaemonStateDirEnv[] = "BRACKWEN_DAEMON_STATE_DIR";
inline constexpr char kApiUrlEnv[] = "BRACKWEN_API_URL";

inline constexpr std::string_view kBaseDirName = "brackwen";
inline constexpr std::string_view kDaemonStateDirName = "runtime";

// "brackwen" below the local application-data root; none without a root.
std::optional<std::filesystem::path> default_base_dir();

// BRACKWEN_CONFIG_DIR when set and not empty (unchanged, not checked for
// being absolute), else default_base_dir().
std::optional<std::filesystem::path> config_dir();

// BRACKWEN_DAEMON_STATE_DIR when set and not empty (unchanged; the Daemon
// checks it), else "runtime" below default_base_dir().
std::optional<std::filesystem::path> daemon_state_dir();

// normalize_api_base of BRACKWEN_API_URL, or of the built-in origin when the
// variable is unset. An invalid value (including an empty one or one that is
// not UTF-8) gives none: it never falls back to the built-in origin.
std::optional<std::string> configured_api_origin();

}  // namespace brackwen::ipc
