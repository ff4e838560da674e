/*
 * Downloads the release pin with a given curl and tells how its version relates to the one built
 * in. run_update_check tests the curl path, starts curl with fixed arguments, reads the body from
 * a pipe and waits for the exit status. Only after a successful exit do the bytes go to
 * read_release_pin, and the version it returns goes to release_check_output. A step that fails
 * returns its error at once, so the later steps can rely on the earlier ones.
 */
#include "cli/update/update_check.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/update/release_pin.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/environment.h"
#include "local-ipc/platform/fd_io.h"

namespace brackwen::cli {

namespace {

// Also used when waiting for curl fails, not just when it cannot be started.
CliError start_failure(const ipc::IoError& error) {
  return new_cli_error(kExitFailure, "update_check_failed",
                       fmt::format("Could not start curl: {}.", error.describe()));
}

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code form makes a path that cannot be examined count as false instead of throwing.
  // Links are followed, so a link to a regular file passes.
  return path.is_absolute() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

DaemonReply release_check_output(std::string_view pinned, bool json) {
  // Dereferenced without a test, so the caller must pass text that parse_release_version accepts.
  const ReleaseVersion pin = *parse_release_version(pinned);
  const ReleaseVersion own = *parse_release_version(build::kVersion);
  std::string status;
  std::string message;
  if (pin == own) {
    status = "already-current";
    message = fmt::format("TOLVE CLI {} matches the published release.", build::kVersion);
  } else if (pin > own) {
    status = "update-available";
    message = fmt::format("TOLVE {} is available (CLI {}). Run 'tolve update' to install it.",
                          pinned, build::kVersion);
  } else {
    status = "installed-newer";
    message = fmt::format("TOLVE CLI {} is newer than the published release {}.", build::kVersion,
                          pinned);
  }
  if (!json) return ReplyText{message + "\n"};
  Json result = Json::object();
  result["pinned_version"] = std::string(pinned);
  result["status"] = status;
  result["version"] = build::kVersion;
  return result;
}

Result<DaemonReply, CliError> run_update_check(bool json, const std::filesystem::path& curl) {
  // A regular file that cannot be executed gets past this test and fails later, when it is
  // started, with a different code.
  if (!names_regular_file(curl)) {
    return fail(new_cli_error(kExitFailure, "curl_missing",
                              "Could not find the system curl to check for updates."));
  }
  ipc::ChildCommand command;
  command.program = curl.string();
  // "-q" has to come first for curl to ignore the user's curl config file. "--fail" turns an HTTP
  // error into a non-zero exit, "=https" allows that protocol alone, and "--" ends the options
  // before the address.
  command.args = {"-q",
                  "--fail",
                  "--silent",
                  "--proto",
                  "=https",
                  "--connect-timeout",
                  "15",
                  "--max-time",
                  "30",
                  "--max-filesize",
                  std::to_string(kMaxPinBytes),
                  "--",
                  build::kReleasePinUrl};
  command.env = ipc::current_environment();
  command.stdin_mode = ipc::ChildCommand::Stdio::kNull;
  command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
  command.stderr_mode = ipc::ChildCommand::Stdio::kNull;
  auto child = ipc::spawn_child_in_job(command);
  if (!child) return fail(start_failure(child.error()));

  // curl skips its size limit for a body of unknown length, so the limit is
  // kept here: one byte more than allowed is enough to refuse the pin, and
  // dropping `child` then ends curl.
  auto body = ipc::read_up_to(child->stdout_pipe().get(), kMaxPinBytes + 1);
  // A failed read is reported like an oversized body, without asking for curl's exit status.
  if (!body || body->size() > kMaxPinBytes) {
    return fail(invalid_pin_error());
  }
  auto status = child->wait();
  if (!status) return fail(start_failure(status.error()));
  // Tested before the body is parsed, so a download cut off halfway is reported as a failed
  // download and not as an invalid pin.
  if (!status->success()) {
    return fail(new_cli_error(
        kExitUnavailable, "update_check_failed",
        fmt::format("Could not read TOLVE's published release pin from GitHub (curl {}). Check "
                    "your connection. Nothing was changed.",
                    describe_exit_code(status->shell_code()))));
  }
  auto pinned = read_release_pin(*body, kPinPlatformKey);
  if (!pinned) return fail(std::move(pinned).error());
  return release_check_output(*pinned, json);
}

}  // namespace brackwen::cli
