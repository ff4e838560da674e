/*
 * Turns the raw arguments into a help text, a parsed command or a usage error. Leading words are
 * joined with spaces until they name a table row, and that row then decides which options, how
 * many positional arguments and whether --prompt are accepted. The output flags arrive already
 * read in `flags`, so their spellings are skipped here. Count, limit and --prompt checks follow
 * the option loop, so an unknown option is reported ahead of them.
 */
#include "cli/commands/parser.h"

#include "cli/commands/help.h"
#include "cli/output/whitespace.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/local_api.h"

namespace brackwen::cli {

namespace {

CliError unknown_command() { return invalid_usage_error("Unknown command. See 'tolve --help'."); }

CliError unknown_option() {
  return invalid_usage_error("Unknown or not yet migrated option. See the command's --help.");
}

// The limit of list reads: a positive 64-bit decimal, one leading "+"
// allowed.
std::optional<std::uint64_t> parse_limit(std::string_view text) {
  auto value = parse_plus_decimal(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// Kinds not listed here refuse --prompt, so a new kind has to be added to the switch before it can
// accept the flag.
bool row_accepts_prompt(const CommandRow& row) {
  switch (row.kind) {
    case CommandKind::kDoctor:
    case CommandKind::kHistory:
    case CommandKind::kApiRequest:
    case CommandKind::kSync:
      return true;
    case CommandKind::kApiGet:
      return row.route != "/v1/me/inbox" && row.route != ipc::kAgentsPath;
    default:
      return false;
  }
}

}  // namespace

Result<ParseOutcome, CliError> parse_command_line(const std::vector<std::string>& args,
                                                  OutputFlags& flags) {
  if (flags.json && flags.prompt) {
    return fail(invalid_usage_error("Use either --json or --prompt, not both."));
  }

  // Command words.
  std::string buffer;
  bool help = false;
  const CommandRow* row = nullptr;
  std::size_t next = 0;
  for (; next < args.size() && row == nullptr; ++next) {
    const std::string& arg = args[next];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      // Once help is set, a full name no longer ends the loop. "help agent create" reaches the end
      // and prints that row's help, while a further "--id" grows the buffer past the name and is
      // unknown.
      help = true;
      continue;
    }
    if (arg == "--json" || arg == "--prompt") continue;
    if (arg.empty() && buffer.empty()) continue;
    const std::string word = arg == "--version" && buffer.empty() ? "version" : arg;
    if (!buffer.empty()) buffer += ' ';
    buffer += word;
    const CommandRow* found = find_command(buffer);
    if (found != nullptr && !help) {
      row = found;
    } else if (found == nullptr && !is_command_prefix(buffer)) {
      return fail(unknown_command());
    }
  }
  ParseOutcome outcome;
  if (row == nullptr) {
    outcome.help = print_usage_help(buffer);
    return outcome;
  }

  if (row->kind == CommandKind::kApiRequest && !flags.prompt) flags.json = true;

  // Help after the command words, up to the first "--".
  for (std::size_t i = next; i < args.size() && args[i] != "--"; ++i) {
    // This scan runs before options are read, so -h wins even after a wrong option or in the place
    // of an option's value.
    if (args[i] == "--help" || args[i] == "-h") {
      outcome.help = print_usage_help(row->name);
      return outcome;
    }
  }

  // Options and positional arguments.
  ParsedCommand& command = outcome.command;
  command.row = row;
  bool positional_only = false;
  for (std::size_t i = next; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument counts as positional, so the count or blank check below refuses it.
    if (positional_only || arg.empty() || arg.front() != '-') {
      command.positional.push_back(arg);
      continue;
    }
    if (arg == "--json" || arg == "--prompt") continue;
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    if (!arg.starts_with("--")) return fail(unknown_option());
    const std::string body = arg.substr(2);
    const std::size_t equals = body.find('=');
    const std::string name = body.substr(0, equals);
    std::optional<std::string> value;
    // "--cursor=" yields an empty but present value, so the next argument is not consumed.
    if (equals != std::string::npos) value = body.substr(equals + 1);
    const auto option = find_option(*row, name);
    if (!option) return fail(unknown_option());
    if (!option->takes_value) {
      if (value) return fail(invalid_usage_error("Boolean options do not take a value."));
      value = "true";
    } else if (!value) {
      // A next argument that starts with "--", the bare "--" included, is not taken as the value,
      // but "-x" and "-1" are. A value with two dashes has to be written as "--cursor=--x".
      if (i + 1 >= args.size() || (args[i + 1].size() >= 2 && args[i + 1].starts_with("--"))) {
        return fail(invalid_usage_error("Missing option value."));
      }
      value = args[++i];
    }
    if (!command.options.emplace(name, std::move(*value)).second) {
      return fail(invalid_usage_error("Repeated option."));
    }
  }

  if (command.positional.size() != word_count(row->positional)) {
    return fail(invalid_usage_error(
        "Wrong number of arguments or empty argument. See the command's --help."));
  }
  for (const std::string& each : command.positional) {
    if (trim_whitespace(each).empty()) {
      return fail(invalid_usage_error(
          "Wrong number of arguments or empty argument. See the command's --help."));
    }
  }

  if (auto limit = command.options.find("limit"); limit != command.options.end()) {
    auto parsed = parse_limit(limit->second);
    if (!parsed) return fail(invalid_usage_error("--limit must be a positive integer."));
    // The options map keeps the text as typed, such as "+5", while this field holds the number 5.
    command.limit = *parsed;
  }

  if (flags.prompt && !row_accepts_prompt(*row)) {
    return fail(
        invalid_usage_error("This command does not support --prompt. Use --json or omit it."));
  }
  return outcome;
}

}  // namespace brackwen::cli
