/*
 * Resolves the directories and the API origin from environment variables, with built-in fallbacks.
 * The directory overrides treat an empty value as unset; the origin does not, so an empty value
 * goes to normalize_api_base instead of selecting the default.
 */
#include "local-ipc/dirs.h"

#include <cstdlib>

#include "build_config.h"
#include "local-ipc/origin.h"
#include "local-ipc/platform/user_dirs.h"
#include "local-ipc/utf8.h"

namespace brackwen::ipc {
namespace {

std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> default_base_dir() {
  auto root = local_app_data_dir();
  if (!root) return std::nullopt;
  return *root / kBaseDirName;
}

std::optional<std::filesystem::path> config_dir() {
  if (auto dir = non_empty_env(kConfigDirEnv)) return dir;
  return default_base_dir();
}

std::optional<std::filesystem::path> daemon_state_dir() {
  if (auto dir = non_empty_env(kDaemonStateDirEnv)) return dir;
  // Built on default_base_dir, not config_dir, so overriding the configuration directory does not
  // move the Daemon's state.
  auto base = default_base_dir();
  if (!base) return std::nullopt;
  return *base / kDaemonStateDirName;
}

std::optional<std::string> configured_api_origin() {
  const char* value = std::getenv(kApiUrlEnv);
  if (value == nullptr) return normalize_api_base(build::kDefaultApiOrigin);
  // normalize_api_base sees the variable's value only once it has passed as UTF-8.
  if (!is_valid_utf8(value)) return std::nullopt;
  return normalize_api_base(value);
}

}  // namespace brackwen::ipc
