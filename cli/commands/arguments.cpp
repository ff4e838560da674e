/*
 * Makes two independent passes over the raw arguments: a flag scan that cannot fail, then an
 * all-or-nothing UTF-8 check that copies them into owned strings.
 */
#include "cli/commands/arguments.h"

#include "local-ipc/utf8.h"

namespace brackwen::cli {

OutputFlags scan_output_flags(const std::vector<std::string_view>& raw) {
  OutputFlags flags;
  for (std::string_view argument : raw) {
    // What follows is an operand: "-- --json" leaves both flags false.
    if (argument == "--") break;
    if (argument == "--json") flags.json = true;
    if (argument == "--prompt") flags.prompt = true;
  }
  return flags;
}

Result<std::vector<std::string>, CliError> collect_utf8_arguments(
    const std::vector<std::string_view>& raw) {
  std::vector<std::string> texts;
  texts.reserve(raw.size());
  for (std::string_view argument : raw) {
    if (!ipc::is_valid_utf8(argument)) {
      return fail(invalid_usage_error("Arguments must be UTF-8."));
    }
    texts.emplace_back(argument);
  }
  return texts;
}

}  // namespace brackwen::cli
