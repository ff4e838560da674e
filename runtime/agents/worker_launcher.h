// Finding the worker program and building its command line and environment.
//
// The worker is the file "brackwen-worker" beside the Daemon's own executable;
// when it cannot be found the Daemon still starts, and every worker command
// then fails with "runtime_unavailable".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/unique_fd.h"
#include "local-ipc/worker_protocol.h"
#include "runtime/agents/agents_error.h"

namespace brackwen::agents {

inline constexpr char kWorkerProgramName[] = "brackwen-worker";
// The whole PATH a worker gets, whatever the Daemon's is.
inline constexpr char kWorkerPath[] = "/usr/bin:/bin";

class WorkerLauncher {
 public:
  // `worker_path` is none when the Daemon's own path is unknown.
  WorkerLauncher(std::optional<std::filesystem::path> worker_path, std::filesystem::path state_dir)
      : worker_path_(std::move(worker_path)), state_dir_(std::move(state_dir)) {}

  const std::optional<std::filesystem::path>& worker_path() const { return worker_path_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }

 private:
  std::optional<std::filesystem::path> worker_path_;
  std::filesystem::path state_dir_;
};

// The worker beside the running executable (/proc/self/exe).
WorkerLauncher locate_worker_executable(std::filesystem::path state_dir);

// A command ready to start: the checked program file stays open until the
// child runs it, so the file that was checked is the file that runs.
struct WorkerCommand {
  ipc::ChildCommand command;
  ipc::UniqueFd program;
};

// The command for the worker with `args` (the command word first) after the
// state directory: cleared environment (see worker_environment), working
// directory = the worker's directory, standard error discarded, standard
// input and output left to the caller. The worker file and its directory
// must be reached without symbolic links, owned by the user or root and
// writable by no one else. Every failure is "runtime_unavailable".
Result<WorkerCommand, AgentsError> build_worker_command(const WorkerLauncher& launcher,
                                                        const std::vector<std::string>& args);

// The worker's arguments after the state directory: the word of `command`,
// then `operands`.
std::vector<std::string> worker_arguments(ipc::WorkerCommand command,
                                          std::vector<std::string> operands = {});

// The environment a worker gets: PATH fixed, the user's directories copied
// when set and, for `run` and `manage` only, the model settings; nothing else.
// Sorted by name.
std::vector<std::string> worker_environment(const std::vector<std::string>& args);

}  // namespace brackwen::agents
