#include "local-ipc/platform/environment.h"

extern char** environ;

namespace brackwen::ipc {

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace brackwen::ipc
