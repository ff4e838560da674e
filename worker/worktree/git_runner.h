// The one way the managed checkouts run Git: a pinned system Git, started
// from its opened file with a fixed environment and fixed leading options
// that switch off hooks, outside configuration, protocols, maintenance,
// pagers and prompts; bounded in time and output, cancellable, and killed
// with everything it started when the run is abandoned.
//
// Runs block the calling thread; callers use threads that may block.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/platform/system_git.h"
#include "worker/worktree/checked_path.h"
#include "worker/worktree/worktree_error.h"

namespace brackwen::worktree {

using ipc::kSystemGitCandidates;
inline constexpr std::chrono::seconds kGitTimeLimit{5};
inline constexpr std::size_t kGitStdoutLimit = 33554432;
inline constexpr std::size_t kGitStderrLimit = 1048576;
inline constexpr std::size_t kGitReadChunk = 16384;
inline constexpr std::chrono::milliseconds kGitPollPause{10};

struct GitRunContext {
  // Not owned; when set and true, the run is abandoned.
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::nanoseconds time_limit = kGitTimeLimit;
  std::span<const std::string_view> git_candidates = kSystemGitCandidates;
};

inline constexpr GitRunContext kDefaultGitContext{};

struct GitOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::uint32_t exit_code = 0;
};

// A Git process ready to start; holds the pinned Git file (and every
// directory above it) open until it is destroyed.
class GitCommand {
 public:
  void append(std::string arg) { args_.push_back(std::move(arg)); }
  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::string>& env() const { return env_; }
  int program_fd() const { return git_.file.get(); }

 private:
  friend GitResult<GitCommand> find_system_git(const GitRunContext& context,
                                               std::string_view directory);
  friend GitResult<GitCommand> run_managed_git(const GitRunContext& context,
                                               std::string_view directory);
  explicit GitCommand(PinnedFile git) : git_(std::move(git)) {}

  PinnedFile git_;
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
};

// The pinned Git, the base environment, "-C" with the directory and the
// hooks option.
GitResult<GitCommand> find_system_git(const GitRunContext& context, std::string_view directory);
// find_system_git completed with the Git variables and the fixed options.
GitResult<GitCommand> run_managed_git(const GitRunContext& context, std::string_view directory);

// Any exit code is a result; stdout is bounded by `stdout_limit`.
GitResult<GitOutput> spawn_git_process(const GitRunContext& context, GitCommand& command,
                                       std::size_t stdout_limit);
// Standard output of a run that exited 0.
GitResult<std::string> run_git_checked(const GitRunContext& context, GitCommand& command);
GitResult<std::string> run_git_with_cancel(const GitRunContext& context, std::string_view directory,
                                           const std::vector<std::string>& args);
GitResult<GitOutput> run_git_output(const GitRunContext& context, std::string_view directory,
                                    const std::vector<std::string>& args);

}  // namespace brackwen::worktree
