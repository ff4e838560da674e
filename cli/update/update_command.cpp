/*
 * Carries out both forms of the update command: the check, which is handed on whole, and the
 * update itself, which runs the installer script with Node.js. run_installer first settles the
 * folders, that the running program is the installed copy, the script and node, in that order, and
 * returns the first failure before any child is started. Then it captures the installer's output,
 * waits for it to end and leaves the meaning of the exit code and output to map_installer_result.
 */
#include "cli/update/update_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "cli/update/installer_discovery.h"
#include "cli/update/installer_result.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/environment.h"
#include "local-ipc/platform/output_capture.h"
#include "local-ipc/platform/real_path.h"
#include "local-ipc/platform/user_dirs.h"

namespace brackwen::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgressLine =
    "Refreshing TOLVE Skills and checking the installed Agent Kit\u2026\n";

// Inherited settings that would change what the installer runs or reports.
constexpr std::array<std::string_view, 4> kDroppedVariables = {
    "TOLVE_SKILL_REFRESHED", "TOLVE_SKILL_REFRESH_DETAIL", "BASH_ENV", "NODE_OPTIONS"};
constexpr std::string_view kUpdateMarker = "TOLVE_CLI_UPDATE";

CliError home_missing(std::string_view what) {
  return new_cli_error(kExitFailure, "update_home_missing",
                       fmt::format("Could not locate the local user's {} folder.", what));
}

std::vector<std::string> installer_environment() {
  std::vector<std::string> env;
  for (const std::string& entry : ipc::current_environment()) {
    const std::string_view item(entry);
    // The name is the text before the first "=". An entry without one is taken whole, because
    // substr stops at the end of the string.
    const std::string_view name = item.substr(0, item.find('='));
    // Whole names are compared, so a longer name that merely begins like a dropped one is kept. An
    // inherited marker is dropped as well, which leaves the "=1" added below as its single entry.
    if (name == kUpdateMarker || std::find(kDroppedVariables.begin(), kDroppedVariables.end(),
                                           name) != kDroppedVariables.end()) {
      continue;
    }
    env.emplace_back(item);
  }
  env.push_back(std::string(kUpdateMarker) + "=1");
  return env;
}

Result<DaemonReply, CliError> run_installer(bool json, std::FILE* progress) {
  auto home = ipc::home_dir();
  if (!home) return fail(home_missing("home"));
  auto app_data = ipc::local_app_data_dir();
  if (!app_data) return fail(home_missing("~/.local/share"));
  const fs::path install_root = *app_data / "Programs" / "TOLVE";
  const fs::path installed = install_root / "bin" / "tolve";
  const fs::path build_record = install_root / kBuildRecordName;

  // On Linux this is a link to the program now running. Both paths are resolved before they are
  // compared, so a start through a link to the installed file passes while a copy elsewhere does
  // not. A path that cannot be resolved counts as a mismatch.
  const auto running = ipc::real_path("/proc/self/exe");
  const auto installed_copy = ipc::real_path(installed);
  if (!running || !installed_copy || *running != *installed_copy) {
    return fail(new_cli_error(kExitFailure, "update_cli_mismatch",
                              "Run 'tolve update' using the installed CLI at "
                              "~/.local/share/Programs/TOLVE/bin/tolve, not a separate "
                              "copy. Nothing was changed."));
  }

  auto script = find_init_skill_dir(build_record, *home);
  if (!script) {
    return fail(new_cli_error(
        kExitFailure, "updater_missing",
        fmt::format("Could not find the installed TOLVE updater. Restore the tolve-init Skill "
                    "with 'npx skills add {} -g', then run 'tolve update' again.",
                    build::kSkillRepository)));
  }
  const char* path_value = std::getenv("PATH");
  // getenv gives null when PATH is unset, and a string must not be built from null, so an empty
  // one is passed.
  auto node = find_node(path_value ? path_value : "");
  if (!node) {
    return fail(new_cli_error(kExitFailure, "node_missing",
                              "Install native Node.js with npm and make node available on "
                              "PATH."));
  }

  // Written only once all the conditions hold, and flushed so that it shows while the installer is
  // still running. With json nothing is written.
  if (!json) {
    std::fwrite(kProgressLine.data(), 1, kProgressLine.size(), progress);
    std::fflush(progress);
  }
  ipc::ChildCommand command;
  command.program = node->string();
  // The script is an argument to node, so it needs no execute permission of its own.
  command.args = {script->string(), "--update"};
  command.env = installer_environment();
  // The installer starts in the home folder whatever folder the command was typed in.
  command.cwd = *home;
  command.stdin_mode = ipc::ChildCommand::Stdio::kNull;
  command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
  command.stderr_mode = ipc::ChildCommand::Stdio::kPipe;
  auto child = ipc::spawn_plain_child(command);
  // Shared by three failures: starting the installer, reading its output and waiting for it.
  auto unavailable = [](const ipc::IoError& error) {
    return new_cli_error(kExitFailure, "updater_unavailable",
                         fmt::format("Could not start the TOLVE updater: {}.", error.describe()));
  };
  if (!child) return fail(unavailable(child.error()));
  // Both pipes are moved out of the child here and cannot be read from it afterwards. The limit is
  // 1 << 20, or 1048576 bytes.
  auto output =
      ipc::capture_output(std::move(child->stdout_pipe()), std::move(child->stderr_pipe()),
                          child->pidfd(), kMaxInstallerOutput);
  // Waited for even when reading failed: the installer is never left behind
  // unreaped while it may still be replacing the suite.
  auto status = child->wait();
  // If both reading and waiting failed, the read error is the one reported.
  if (!output) return fail(unavailable(output.error()));
  if (!status) return fail(unavailable(status.error()));
  // A non-zero exit code is not treated as an error here; it is passed on together with both
  // streams.
  return map_installer_result(status->shell_code(), output->out, output->err, json);
}

}  // namespace

Result<DaemonReply, CliError> run_update(bool check, bool json, const UpdateSeams& seams) {
  // The check uses just the curl path, the update just the progress stream.
  if (check) return run_update_check(json, seams.curl);
  return run_installer(json, seams.progress);
}

}  // namespace brackwen::cli
