// "tolve update": hands the update of the installed suite to the installer of
// the installed tolve-init Skill and reports its verified result; with
// --check, only compares the published release with this program. Never
// contacts the Daemon.
#pragma once

#include <cstdio>
#include <filesystem>

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/update/update_check.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// Largest part of each installer output stream that is kept.
inline constexpr std::size_t kMaxInstallerOutput = 1 << 20;

struct UpdateSeams {
  std::filesystem::path curl = kSystemCurl;
  std::FILE* progress = stderr;  // where the progress line goes without --json
};

Result<DaemonReply, CliError> run_update(bool check, bool json, const UpdateSeams& seams = {});

}  // namespace brackwen::cli
