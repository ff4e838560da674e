/*
 * Runs one command from raw arguments to exit status, scanning the output flags first so that bad
 * UTF-8, a failed command and a failed write are all reported in the chosen form.
 */
#include "cli/commands/cli_main.h"

#include "cli/commands/dispatcher.h"
#include "cli/output/printer.h"

namespace brackwen::cli {

int cli_main(const std::vector<std::string_view>& raw, std::FILE* out, std::FILE* err) {
  OutputFlags flags = scan_output_flags(raw);
  auto args = collect_utf8_arguments(raw);
  if (!args) {
    print_cli_error(args.error(), flags.json, flags.prompt, err);
    return args.error().exit_status;
  }
  SignInSeams seams;
  // Keeps the sign-in challenge out of standard output, which carries only the result.
  seams.challenge_out = err;
  auto result = parse_and_dispatch_command(*args, flags, seams);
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
