#include "cli/commands/cli_main.h"

#include "cli/commands/runtime_info.h"
#include "cli/output/printer.h"

namespace brackwen::cli {

Result<DaemonReply, CliError> parse_and_dispatch_command(const std::vector<std::string>& args,
                                                         OutputFlags& flags) {
  if (flags.json && flags.prompt) {
    return fail(invalid_usage_error("Use either --json or --prompt, not both."));
  }
  // Until the command table exists, "runtime info" is the one command.
  std::vector<std::string> words;
  std::optional<std::string> state_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json" || arg == "--prompt") continue;
    if (arg == "--state-dir" || arg.starts_with("--state-dir=")) {
      if (state_dir) return fail(invalid_usage_error("Repeated option."));
      if (arg.size() > 11) {
        state_dir = arg.substr(12);
      } else if (i + 1 < args.size() &&
                 !(args[i + 1].size() >= 2 && args[i + 1].starts_with("--"))) {
        state_dir = args[++i];
      } else {
        return fail(invalid_usage_error("Missing option value."));
      }
      continue;
    }
    words.push_back(arg);
  }
  if (words != std::vector<std::string>{"runtime", "info"}) {
    return fail(invalid_usage_error("Unknown command. See 'tolve --help'."));
  }
  if (flags.prompt) {
    return fail(
        invalid_usage_error("This command does not support --prompt. Use --json or omit it."));
  }
  auto dir = choose_state_dir(state_dir);
  if (!dir) return fail(std::move(dir).error());
  return run_runtime_info(*dir);
}

int cli_main(const std::vector<std::string_view>& raw, std::FILE* out, std::FILE* err) {
  OutputFlags flags = scan_output_flags(raw);
  auto args = collect_utf8_arguments(raw);
  if (!args) {
    print_cli_error(args.error(), flags.json, flags.prompt, err);
    return args.error().exit_status;
  }
  auto result = parse_and_dispatch_command(*args, flags);
  if (result) {
    auto written = write_command_output(*result, flags.json, flags.prompt, out);
    if (written) return 0;
    print_cli_error(written.error(), flags.json, flags.prompt, err);
    return written.error().exit_status;
  }
  print_cli_error(result.error(), flags.json, flags.prompt, err);
  return result.error().exit_status;
}

}  // namespace brackwen::cli
