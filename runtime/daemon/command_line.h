// The Daemon's command line: exactly `serve`, `serve --state-dir PATH` or
// `--version`, compared byte for byte.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brackwen::daemon {

inline constexpr char kUsage[] = "usage: brackwen-runtime serve [--state-dir absolute-path] | --version";

struct ServeCommand {
  // The option's path, unchanged; absent when the default applies.
  std::optional<std::string> state_dir;
};
struct VersionCommand {};
struct UsageError {};

using Command = std::variant<ServeCommand, VersionCommand, UsageError>;

Command parse_command_line(const std::vector<std::string>& words);

}  // namespace brackwen::daemon
