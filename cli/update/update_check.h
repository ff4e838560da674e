// "tolve update --check": whether a newer release has been published, read
// from the release pin with the system curl. Changes nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

inline constexpr char kSystemCurl[] = "/usr/bin/curl";

// Compares the pinned version text (a valid release version) with this
// program's: the check result object with `json`, else its message line.
DaemonReply release_check_output(std::string_view pinned, bool json);

// Fetches the pin with the curl at `curl` (which must be an absolute path
// naming a regular file), checks it and reports as release_check_output.
Result<DaemonReply, CliError> run_update_check(bool json, const std::filesystem::path& curl);

}  // namespace brackwen::cli
