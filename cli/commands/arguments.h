// The command line as tolve reads it before any command runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

struct OutputFlags {
  bool json = false;
  bool prompt = false;
};

// "--json" and "--prompt" as whole arguments before the first "--", read on
// the raw bytes so that they decide the form of every error, including that
// of an argument that is not UTF-8.
OutputFlags scan_output_flags(const std::vector<std::string_view>& raw);

// The arguments as text; the first that is not valid UTF-8 fails with
// "invalid_usage" "Arguments must be UTF-8.".
Result<std::vector<std::string>, CliError> collect_utf8_arguments(
    const std::vector<std::string_view>& raw);

}  // namespace brackwen::cli
