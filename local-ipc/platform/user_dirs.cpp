/*
 * Finds the user's home and per-user data directories from the environment, taking only absolute
 * paths. home_dir() falls back to the password database; local_app_data_dir() does not, so without
 * any of its variables it gives none.
 */
#include "local-ipc/platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace brackwen::ipc {
namespace {

// Absolute means rooted at "/"; an unset or empty variable is not.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !std::string_view(value).starts_with('/')) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> passwd_home() {
  std::vector<char> buffer(1024);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 1 KiB up to 1 MiB; an entry too large even for that gives none.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr ||
        !std::string_view(entry.pw_dir).starts_with('/')) {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, so the path must copy it before returning.
    return std::filesystem::path(entry.pw_dir);
  }
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  return passwd_home();
}

std::optional<std::filesystem::path> local_app_data_dir() {
  // The first absolute value wins; a relative one is passed over like an unset one.
  if (auto dir = absolute_env("LOCALAPPDATA")) return dir;
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace brackwen::ipc
