/*
 * Picks one candidate directory, from the environment or the default, and returns it only after a
 * purely textual check.
 */
#include "llm/config_dir.h"

#include <cstdlib>

#include "local-ipc/dirs.h"

namespace brackwen::llm {

std::optional<std::filesystem::path> resolve_llm_config_dir() {
  std::optional<std::filesystem::path> candidate;
  const char* value = std::getenv(ipc::kConfigDirEnv);
  if (value != nullptr && *value != '\0') {
    candidate = std::filesystem::path(value);
  } else {
    candidate = ipc::default_base_dir();
  }
  if (!candidate || !candidate->is_absolute()) return std::nullopt;
  // Whole components are compared, so /a/../b fails while /a..b passes.
  for (const auto& part : *candidate) {
    if (part == "..") return std::nullopt;
  }
  return candidate;
}

}  // namespace brackwen::llm
