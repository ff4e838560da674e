#include "cli/git/git_runner.h"

#include <optional>

#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/readiness.h"

namespace brackwen::cli {

namespace {

using std::chrono::steady_clock;

// Hooks, file-system monitors, every transport and background maintenance
// stay off whatever a repository's own configuration says.
constexpr std::array<std::string_view, 11> kFixedArguments = {
    "--git-dir=.git",           "--work-tree=.",
    "--no-replace-objects",     "-c",
    "core.hooksPath=/dev/null", "-c",
    "core.fsmonitor=false",     "-c",
    "protocol.allow=never",     "-c",
    "maintenance.auto=false",
};

constexpr std::array<std::string_view, 5> kEnvironment = {
    "PATH=/usr/bin:/bin",    "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
    "GIT_TERMINAL_PROMPT=0", "GIT_NO_LAZY_FETCH=1",
};

constexpr std::size_t kReadChunk = 4096;

std::optional<std::string> find_git(std::span<const std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    const std::string path(candidate);
    std::error_code error;
    if (path.starts_with('/') && std::filesystem::is_regular_file(path, error)) return path;
  }
  return std::nullopt;
}

// Reads what the pipe holds now; false once it ended or failed. Only whether
// anything came matters, so nothing is kept.
bool drain(int fd, bool& printed) {
  char buffer[kReadChunk];
  auto got = ipc::read_available(fd, buffer);
  if (!got) return false;
  if (!*got) return true;  // nothing yet
  if (**got == 0) return false;
  printed = true;
  return true;
}

int exit_code_of(const ipc::ExitStatus& status) {
  if (status.code) return *status.code;
  return 128 + status.signal.value_or(0);
}

}  // namespace

CliError workspace_git_unavailable_error() {
  return new_cli_error(kExitFailure, "workspace_git_unavailable",
                       "TOLVE needs Git to prepare a separate workspace. Install Git or repair the "
                       "TOLVE setup, then try again.");
}

Result<void, CliError> run_workspace_git(const std::filesystem::path& folder,
                                         const std::vector<std::string>& arguments,
                                         const std::function<CliError()>& failure,
                                         const WorkspaceGit& git) {
  const auto program = find_git(git.candidates);
  if (!program) return fail(workspace_git_unavailable_error());

  ipc::ChildCommand command;
  command.program = *program;
  command.args.assign(kFixedArguments.begin(), kFixedArguments.end());
  command.args.insert(command.args.end(), arguments.begin(), arguments.end());
  command.env.assign(kEnvironment.begin(), kEnvironment.end());
  command.cwd = folder;
  command.stdin_mode = ipc::ChildCommand::Stdio::kNull;
  command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
  command.stderr_mode = ipc::ChildCommand::Stdio::kNull;
  // Leaving this function by any road destroys the child, which kills its
  // whole group.
  auto child = ipc::spawn_child_in_job(command);
  if (!child || !child->stdout_pipe()) return fail(workspace_git_unavailable_error());
  ipc::UniqueFd out = std::move(child->stdout_pipe());

  const auto end = steady_clock::now() + git.deadline;
  bool printed = false;
  std::optional<ipc::ExitStatus> status;
  while (!status) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - steady_clock::now());
    if (left.count() <= 0) {
      (void)child->kill_group();
      return fail(failure());
    }
    ipc::WatchedFd watched[2] = {{child->pidfd()}, {out.get()}};
    const std::size_t count = out ? 2 : 1;
    if (!ipc::wait_readable(std::span(watched, count), left)) {
      (void)child->kill_group();
      return fail(failure());
    }
    if (out && watched[1].ready && !drain(out.get(), printed)) out.reset();
    if (watched[0].ready) {
      auto ended = child->try_wait();
      if (!ended) return fail(failure());
      status = *ended;
    }
  }
  // What Git wrote just before it ended is still in the pipe; a process it
  // left behind holding the pipe open is not waited for.
  while (out) {
    ipc::WatchedFd watched{out.get()};
    if (!ipc::wait_readable(std::span(&watched, 1), std::chrono::milliseconds(0)) ||
        !watched.ready || !drain(out.get(), printed)) {
      break;
    }
  }
  if (exit_code_of(*status) != 0 || printed) return fail(failure());
  return {};
}

}  // namespace brackwen::cli
