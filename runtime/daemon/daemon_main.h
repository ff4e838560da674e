// The entry of brackwen-runtime: command line, state directory, machine lock,
// and the serve lifecycle on a multi-threaded runtime.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/io_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::daemon {

// A failure of the entry or the lifecycle is an Error whose message is
// ready for the one "Error: " line (already in its debug form). This one
// carries a plain message, written as a quoted string literal.
Error daemon_failure(std::string_view text);
// The same for a failed file or socket operation.
Error io_failure(const ipc::IoError& error);

// Writes `text` as a quoted string literal: double quotes around it, a
// backslash before every quote and backslash, control characters escaped.
std::string quote_message(std::string_view text);

// Runs the program with the words after its name; returns the exit status.
int daemon_main(const std::vector<std::string>& words);

Result<void> serve_daemon(const std::filesystem::path& state_dir);

}  // namespace brackwen::daemon
