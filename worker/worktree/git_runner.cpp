/*
 * Runs Git as a child process and gives back its output, or an error when it cannot start, is
 * cancelled, takes too long or writes too much. The command is built in layers: the first Git that
 * can be pinned, then the fixed environment and options, then the caller's words. A single loop
 * then reads both output pipes, checking the cancel flag and the time limit on each round. It
 * returns a result only after both streams have ended and the process has exited. The two public
 * run forms share all of this and differ only in how they treat a non-zero exit code.
 */
#include "worker/worktree/git_runner.h"

#include <array>
#include <optional>

#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/readiness.h"

namespace brackwen::worktree {

namespace {

using std::chrono::steady_clock;

// Git's hooks directory becomes the Git file itself: a regular file, so no
// hook script can be found under it. The hook switches and the rest keep the
// project's configuration from starting anything.
constexpr std::array<std::string_view, 37> kFixedOptions = {
    "-c",
    "hook.reference-transaction.enabled=false",
    "-c",
    "hook.post-index-change.enabled=false",
    "-c",
    "hook.post-merge.enabled=false",
    "-c",
    "hook.post-checkout.enabled=false",
    "--no-pager",
    "--no-optional-locks",
    "--no-replace-objects",
    "-c",
    "core.attributesFile=/dev/null",
    "-c",
    "core.fsmonitor=false",
    "-c",
    "core.protectHFS=true",
    "-c",
    "core.protectNTFS=true",
    "-c",
    "core.fileMode=true",
    "-c",
    "core.ignoreStat=false",
    "-c",
    "core.untrackedCache=false",
    "-c",
    "core.sparseCheckout=false",
    "-c",
    "gc.auto=0",
    "-c",
    "maintenance.auto=false",
    "-c",
    "submodule.recurse=false",
    "-c",
    "protocol.allow=never",
    "-c",
    "worktree.useRelativePaths=false",
};

// Added after kBasePath. With system and global configuration shut out here, the repository's own
// configuration remains, and the "-c" options above override that, since Git ranks the command
// line higher.
constexpr std::array<std::string_view, 9> kGitVariables = {
    "LC_ALL=C",
    "GIT_CONFIG_NOSYSTEM=1",
    "GIT_CONFIG_GLOBAL=/dev/null",
    "GIT_ATTR_NOSYSTEM=1",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM=1",
    "GIT_NO_LAZY_FETCH=1",
    "GIT_GRAFT_FILE=/dev/null",
    "GIT_ALLOW_PROTOCOL=",
    "GIT_TERMINAL_PROMPT=0",
};

constexpr std::string_view kBasePath = "PATH=/usr/bin:/bin";

// One error for a cancel before the start and during the run, so callers cannot tell the two
// apart.
WorktreeError run_cancelled() {
  return WorktreeError{ipc::IoKind::kInterrupted, std::string(kCancelled), {}};
}

// A null flag means the run cannot be cancelled. Relaxed order is enough because the flag is just
// a request to stop and no other data is read on the strength of it.
bool is_cancelled(const GitRunContext& context) {
  return context.cancel != nullptr && context.cancel->load(std::memory_order_relaxed);
}

// One output stream of the child and what was read from it.
struct Stream {
  // Empty once the stream has ended; the read loop skips such a stream.
  ipc::UniqueFd fd;
  std::string bytes;
  // bytes.size() stays at or below this, so the subtraction in read_once cannot wrap.
  std::size_t limit = 0;
};

enum class ReadOutcome { kData, kNothing, kEnded, kOverflow, kFailed };

// Takes at most one chunk, so the caller gets back to its cancel and time checks even while Git
// writes without pause.
ReadOutcome read_once(Stream& stream) {
  std::array<char, kGitReadChunk> buffer;
  auto got = ipc::read_available(stream.fd.get(), buffer);
  if (!got) return ReadOutcome::kFailed;
  if (!*got) return ReadOutcome::kNothing;
  // A read of zero bytes is the end of the stream, unlike an empty optional, which means no data
  // yet.
  if (**got == 0) {
    stream.fd.reset();
    return ReadOutcome::kEnded;
  }
  const std::size_t count = **got;
  // Exactly the limit is allowed. With a limit of 1048576 and 1048570 bytes held, 6 more fit and 7
  // overflow; the chunk that overflows is not stored.
  if (stream.limit - stream.bytes.size() < count) return ReadOutcome::kOverflow;
  stream.bytes.append(buffer.data(), count);
  return ReadOutcome::kData;
}

}  // namespace

GitResult<GitCommand> find_system_git(const GitRunContext& context, std::string_view directory) {
  std::optional<PinnedFile> git;
  std::string git_path;
  for (std::string_view candidate : context.git_candidates) {
    auto pinned = open_pinned_file(candidate);
    if (pinned) {
      git.emplace(std::move(pinned).value());
      git_path = std::string(candidate);
      break;
    }
    // Only a missing candidate lets the search go on. Any other failure ends it, so a Git that
    // exists but is refused is not silently replaced by a later one.
    if (pinned.error().kind != ipc::IoKind::kNotFound) return fail(std::move(pinned).error());
  }
  if (!git) return fail(WorktreeError{ipc::IoKind::kNotFound, std::string(kGitNotFound), {}});

  auto git_form = to_git_path(git_path);
  if (!git_form) return fail(std::move(git_form).error());
  auto directory_form = to_git_path(directory);
  if (!directory_form) return fail(std::move(directory_form).error());

  GitCommand command(std::move(*git));
  command.program_ = git_path;
  command.env_.emplace_back(kBasePath);
  // These are global options, which Git accepts only before the subcommand; the fixed options and
  // the caller's words are appended behind them.
  command.args_ = {"-C", std::move(directory_form).value(), "-c",
                   "core.hooksPath=" + std::move(git_form).value()};
  return command;
}

GitResult<GitCommand> run_managed_git(const GitRunContext& context, std::string_view directory) {
  auto command = find_system_git(context, directory);
  if (!command) return fail(std::move(command).error());
  for (std::string_view variable : kGitVariables) command->env_.emplace_back(variable);
  for (std::string_view option : kFixedOptions) command->args_.emplace_back(option);
  return command;
}

GitResult<GitOutput> spawn_git_process(const GitRunContext& context, GitCommand& command,
                                       std::size_t stdout_limit) {
  if (is_cancelled(context)) return fail(run_cancelled());
  // Taken before the spawn, so starting the process counts against the limit too.
  const auto start = steady_clock::now();

  ipc::ChildCommand child_command;
  child_command.program = command.program();
  child_command.program_fd = command.program_fd();
  child_command.args = command.args();
  child_command.env = command.env();
  // Git reaches the requested directory through the leading "-C", not through the child's starting
  // directory.
  child_command.cwd = "/";
  child_command.stdin_mode = ipc::ChildCommand::Stdio::kNull;
  child_command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
  child_command.stderr_mode = ipc::ChildCommand::Stdio::kPipe;
  // Destroying `child` on any early return kills Git's whole group.
  auto child = ipc::spawn_child_in_job(child_command);
  if (!child) return fail(blocked("system Git could not run"));
  if (!child->stdout_pipe() || !child->stderr_pipe()) {
    return fail(blocked("cannot capture local Git output"));
  }
  std::array<Stream, 2> streams;
  streams[0] = Stream{std::move(child->stdout_pipe()), {}, stdout_limit};
  streams[1] = Stream{std::move(child->stderr_pipe()), {}, kGitStderrLimit};

  for (;;) {
    if (is_cancelled(context)) return fail(run_cancelled());
    const auto elapsed = steady_clock::now() - start;
    if (elapsed >= context.time_limit) {
      return fail(WorktreeError{ipc::IoKind::kTimedOut, std::string(kTimedOut), {}});
    }
    // Rounded up so that a remainder below a millisecond does not become a zero wait that spins:
    // 0.4 ms left waits 1 ms, while 3 s left waits the 10 ms pause.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(context.time_limit - elapsed);
    const auto wait = std::min<std::chrono::milliseconds>(left, kGitPollPause);

    // Once both streams have ended, the process's own descriptor tells when
    // it exits; polling it keeps the cancel flag looked at every 10 ms.
    std::array<ipc::WatchedFd, 2> watched{};
    // Maps a slot in `watched` back to its stream. Ended streams take no slot, so after stdout
    // ends slot 0 is stderr.
    std::array<Stream*, 2> owners{};
    std::size_t count = 0;
    for (Stream& stream : streams) {
      if (!stream.fd) continue;
      watched[count] = ipc::WatchedFd{stream.fd.get()};
      owners[count] = &stream;
      ++count;
    }
    // Exit is looked at only after both pipes end, so no output is lost. A descendant that keeps a
    // pipe open therefore holds the run until the time limit.
    if (count == 0) {
      auto status = child->try_wait();
      if (!status) return fail(blocked("cannot wait for local Git"));
      if (*status) {
        GitOutput output;
        output.stdout_bytes = std::move(streams[0].bytes);
        output.stderr_bytes = std::move(streams[1].bytes);
        // A status without an exit code counts as 1, so run_git_checked treats it as a failure.
        output.exit_code = static_cast<std::uint32_t>((*status)->code.value_or(1));
        return output;
      }
      // The wait's result is dropped because try_wait in the next round decides.
      watched[0] = ipc::WatchedFd{child->pidfd()};
      (void)ipc::wait_readable(std::span(watched).first(1), wait);
      continue;
    }
    if (!ipc::wait_readable(std::span(watched).first(count), wait)) {
      return fail(blocked("cannot read local Git output"));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!watched[i].ready) continue;
      switch (read_once(*owners[i])) {
        case ReadOutcome::kOverflow:
          return fail(WorktreeError{ipc::IoKind::kInvalidData, std::string(kOutputLimit), {}});
        case ReadOutcome::kFailed:
          return fail(blocked("cannot read local Git output"));
        case ReadOutcome::kData:
        case ReadOutcome::kNothing:
        case ReadOutcome::kEnded:
          break;
      }
    }
  }
}

GitResult<std::string> run_git_checked(const GitRunContext& context, GitCommand& command) {
  auto output = spawn_git_process(context, command, kGitStdoutLimit);
  if (!output) return fail(std::move(output).error());
  // Git's own error text is discarded here; a caller that needs it uses run_git_output.
  if (output->exit_code != 0) return fail(blocked(kGitFailed));
  return std::move(output->stdout_bytes);
}

GitResult<std::string> run_git_with_cancel(const GitRunContext& context, std::string_view directory,
                                           const std::vector<std::string>& args) {
  // Checked before Git is looked up, to spare opening files for a run already cancelled;
  // spawn_git_process checks again.
  if (is_cancelled(context)) return fail(run_cancelled());
  auto command = run_managed_git(context, directory);
  if (!command) return fail(std::move(command).error());
  for (const std::string& arg : args) command->append(arg);
  return run_git_checked(context, *command);
}

GitResult<GitOutput> run_git_output(const GitRunContext& context, std::string_view directory,
                                    const std::vector<std::string>& args) {
  if (is_cancelled(context)) return fail(run_cancelled());
  auto command = run_managed_git(context, directory);
  if (!command) return fail(std::move(command).error());
  for (const std::string& arg : args) command->append(arg);
  return spawn_git_process(context, *command, kGitStdoutLimit);
}

}  // namespace brackwen::worktree
