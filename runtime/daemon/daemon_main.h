// The entry of brackwen-runtime: command line, state directory, machine lock,
// and the serve lifecycle on a multi-threaded runtime.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/result.h"

namespace brackwen::daemon {

// A failure of the entry or the lifecycle, ready for the one "Error: " line.
struct DaemonFailure {
  std::string description;  // already in its debug form

  // A plain message, written as a quoted string literal.
  static DaemonFailure message(std::string_view text);
};

// Writes `text` as a quoted string literal: double quotes around it, a
// backslash before every quote and backslash, control characters escaped.
std::string quote_message(std::string_view text);

// Runs the program with the words after its name; returns the exit status.
int daemon_main(const std::vector<std::string>& words);

Result<void, DaemonFailure> serve_daemon(const std::filesystem::path& state_dir);

}  // namespace brackwen::daemon
