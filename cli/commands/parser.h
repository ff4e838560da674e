// The command line matched against the command table: the command's row,
// its options and positional arguments, or a help request, with the checks
// that hold for every command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/arguments.h"
#include "cli/commands/command_table.h"
#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// Option names as the row spells them (without "--"), in byte order; a
// boolean option holds "true".
using OptionMap = std::map<std::string, std::string>;

struct ParsedCommand {
  const CommandRow* row = nullptr;
  OptionMap options;
  std::vector<std::string> positional;  // untrimmed
  std::uint64_t limit = 50;
};

// Either a help text to print or a parsed command.
struct ParseOutcome {
  std::optional<std::string> help;
  ParsedCommand command;
};

// The default limit of list reads.
inline constexpr std::uint64_t kDefaultLimit = 50;

// Matches the words, answers help requests and parses the options and
// positional arguments; `flags.json` is set for "api request" unless
// --prompt was given. Refuses --prompt for commands that do not take it.
Result<ParseOutcome, CliError> parse_command_line(const std::vector<std::string>& args,
                                                  OutputFlags& flags);

}  // namespace brackwen::cli
