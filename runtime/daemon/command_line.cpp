/*
 * Each form is matched by exact word count, so a missing path or an extra word ends as UsageError;
 * words excludes the program name.
 */
#include "runtime/daemon/command_line.h"

namespace brackwen::daemon {

Command parse_command_line(const std::vector<std::string>& words) {
  if (words.size() == 3 && words[0] == "serve" && words[1] == "--state-dir") {
    return ServeCommand{words[2]};
  }
  if (words.size() == 1 && words[0] == "serve") return ServeCommand{};
  if (words.size() == 1 && words[0] == "--version") return VersionCommand{};
  return UsageError{};
}

}  // namespace brackwen::daemon
