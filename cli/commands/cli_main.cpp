#include "cli/commands/cli_main.h"

#include "build_config.h"
#include "cli/commands/parser.h"
#include "cli/commands/runtime_info.h"
#include "cli/output/printer.h"

namespace brackwen::cli {

Result<DaemonReply, CliError> parse_and_dispatch_command(const std::vector<std::string>& args,
                                                         OutputFlags& flags) {
  auto parsed = parse_command_line(args, flags);
  if (!parsed) return fail(std::move(parsed).error());
  if (parsed->help) return DaemonReply(ReplyText{std::move(*parsed->help)});
  const ParsedCommand& command = parsed->command;
  switch (command.row->kind) {
    case CommandKind::kVersion: {
      Json version = Json::object();
      version["version"] = build::kVersion;
      return DaemonReply(std::move(version));
    }
    case CommandKind::kRuntimeInfo: {
      std::optional<std::string> option;
      if (auto found = command.options.find("state-dir"); found != command.options.end()) {
        option = found->second;
      }
      auto dir = choose_state_dir(option);
      if (!dir) return fail(std::move(dir).error());
      return run_runtime_info(*dir);
    }
    default:
      return fail(new_cli_error(kExitFailure, "command_unavailable",
                                "This command is not part of this build yet."));
  }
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
