/*
 * Resolves a path with realpath, which allocates the result when given a null buffer; it is freed
 * after copying.
 */
#include "local-ipc/platform/real_path.h"

#include <cstdlib>
#include <memory>

namespace brackwen::ipc {

std::optional<std::string> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace brackwen::ipc
