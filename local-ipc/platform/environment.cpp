/*
 * Copies each string of environ, up to its terminating null pointer, into an owned vector.
 */
#include "local-ipc/platform/environment.h"

#include <unistd.h>  // environ

namespace brackwen::ipc {

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace brackwen::ipc
