/*
 * Runs one short worker command from start to exit and turns its outcome into a result or a local
 * error. The start happens on the blocking pool; the caller's loop then writes the input, drains
 * the output and awaits the exit, racing a timer. The group is killed after the race whichever
 * side won, and only then is the outcome looked at. The manage path adds a second stage that reads
 * the exit code first and the output second, and folds failures of the run itself into
 * "management_unconfirmed".
 */
#include "runtime/agents/worker_runner.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "local-ipc/json_strict.h"
#include "local-ipc/run_blocking.h"
#include "runtime/records/management_errors.h"

namespace brackwen::agents {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Fed = Result<WorkerOutput, AgentsError>;

// The local error code of each reason the worker may name on exit 2. A
// reason without a code does not compile.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
AgentsErrorCode code_of_reason(records::ManageErrorKind reason) {
  using R = records::ManageErrorKind;
  using C = AgentsErrorCode;
  // There is no default label on purpose: with one, -Wswitch would stop reporting an enumerator
  // that has no case.
  switch (reason) {
    case R::kWorkspaceInvalid:
      return C::kAgentWorkspaceInvalid;
    case R::kWorkspaceConflict:
      return C::kAgentWorkspaceConflict;
    case R::kRuntimeLocationUnsafe:
      return C::kAgentRuntimeLocationUnsafe;
    case R::kWorktreeUnavailable:
      return C::kAgentWorktreeUnavailable;
    case R::kWorkspaceReadUnsupported:
      return C::kWorkspaceReadUnsupported;
    case R::kWorkspaceFullUnsupported:
      return C::kWorkspaceFullUnsupported;
    case R::kRepoNotPrimary:
      return C::kAgentRepoNotPrimary;
    case R::kRepoUnsupported:
      return C::kAgentRepoUnsupported;
    case R::kBaselineInvalid:
      return C::kAgentBaselineInvalid;
    case R::kBaselineNoCommit:
      return C::kAgentBaselineNoCommit;
    case R::kInvalidName:
      return C::kInvalidAgentName;
    case R::kInvalidDescription:
      return C::kInvalidAgentDescription;
    case R::kHarnessUnsupported:
      return C::kAgentHarnessUnsupported;
    case R::kInvalidHarness:
      return C::kInvalidAgentHarness;
    case R::kInvalidCodexEnvFile:
      return C::kInvalidCodexEnvFile;
    case R::kIdConflict:
      return C::kAgentIdConflict;
    case R::kNameMismatch:
      return C::kAgentNameMismatch;
    case R::kDescriptionMismatch:
      return C::kAgentDescriptionMismatch;
    case R::kTopicMismatch:
      return C::kAgentTopicMismatch;
    case R::kProjectMismatch:
      return C::kAgentProjectMismatch;
    case R::kBaselineMismatch:
      return C::kAgentBaselineMismatch;
    case R::kHarnessMismatch:
      return C::kAgentHarnessMismatch;
    case R::kAccessMismatch:
      return C::kAgentAccessMismatch;
    case R::kLimitReached:
      return C::kAgentLimitReached;
    case R::kCredentialUnavailable:
      return C::kAgentCredentialUnavailable;
    case R::kGrantMismatch:
      return C::kAgentGrantMismatch;
    case R::kAuthorizationDenied:
      return C::kAgentAuthorizationDenied;
    case R::kTopicNotOpen:
      return C::kTopicNotOpenForAgent;
    case R::kSubscriptionConflict:
      return C::kSubscriptionConflict;
  }
  // Reached only by a value that is none of the enumerators, which the switch cannot rule out at
  // run time.
  return C::kAgentManagementRejected;
}
#pragma GCC diagnostic pop

AgentsError manage_rejected() { return AgentsError(AgentsErrorCode::kAgentManagementRejected); }

// Takes both pipes out of the child, so it can run once per child, and the child must outlive the
// coroutine. The input is a by-value parameter and so lives in the coroutine's frame, where the
// write's buffer stays valid across suspensions. The order is write, close, read to the end, then
// await the exit.
asio::awaitable<Fed> feed_and_collect(ipc::ChildInJob* child, std::optional<std::string> input) {
  auto executor = co_await asio::this_coro::executor;
  if (input && child->stdin_pipe()) {
    // release() passes ownership to the stream descriptor, which closes the pipe on every way out
    // of this block, a cancellation included.
    asio::posix::stream_descriptor in(executor, child->stdin_pipe().release());
    auto [error, written] =
        co_await asio::async_write(in, asio::buffer(*input), asio::as_tuple(asio::use_awaitable));
    (void)written;
    boost::system::error_code ignored;
    // Closing gives the worker its end of input. It must come before the read loop: a worker that
    // reads to the end before answering would otherwise wait for us while we wait for its output.
    in.close(ignored);
    if (error) co_return fail(runtime_unavailable());
  }
  WorkerOutput result;
  if (child->stdout_pipe()) {
    asio::posix::stream_descriptor out(executor, child->stdout_pipe().release());
    std::array<char, 65536> chunk;
    for (;;) {
      auto [error, got] =
          co_await out.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // End of file arrives only when every holder of the pipe's write end has closed it, so a
      // grandchild that inherited standard output keeps this loop going until the deadline.
      if (error == asio::error::eof) break;
      if (error) co_return fail(runtime_unavailable());
      // Checked before the append, so the collected output never exceeds the limit. Output of
      // exactly the limit passes: the sum then equals it, and the next read reports the end.
      if (result.output.size() + got > kWorkerOutputLimit) {
        co_return fail(runtime_unavailable());  // the child is not the worker
      }
      result.output.append(chunk.data(), got);
    }
  }
  // The stream descriptor closes its copy when this coroutine ends; the child keeps its own pidfd
  // for try_wait and whatever follows.
  ipc::UniqueFd pidfd = ipc::duplicate_fd(child->pidfd());
  if (!pidfd) co_return fail(runtime_unavailable());
  asio::posix::stream_descriptor exited(executor, pidfd.release());
  auto [wait_error] = co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
  if (wait_error) co_return fail(runtime_unavailable());
  auto status = child->try_wait();
  // A readable pidfd says the process has ended, but the exit status comes from try_wait; an empty
  // status here counts as a failed wait, not as an exit code.
  if (!status.ok() || !*status) co_return fail(runtime_unavailable());
  const ipc::ExitStatus& ended = **status;
  if (!ended.code) co_return fail(runtime_unavailable());  // ended by a signal
  result.exit_code = static_cast<std::uint32_t>(*ended.code);
  co_return result;
}

// as_tuple turns a cancelled wait into an error value that is dropped, so losing the race ends
// this coroutine without an exception.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Lets a started worker go on the pool, never on the caller's loop: its
// destructor ends what is left of its group and reaps it. A coroutine that a
// cancellation unwinds lets go of its worker this way too, without waiting.
struct LetGoOnPool {
  asio::thread_pool* pool;
  // The job's body is empty: the child dies when the lambda that owns it is destroyed after
  // running on a pool thread. The pool must therefore outlive every OwnedChild that points to it.
  void operator()(ipc::ChildInJob* child) const {
    asio::post(*pool, [owned = std::unique_ptr<ipc::ChildInJob>(child)] {});
  }
};
using OwnedChild = std::unique_ptr<ipc::ChildInJob, LetGoOnPool>;
using Started = Result<OwnedChild, AgentsError>;

asio::awaitable<Started> start_short_command(asio::thread_pool& blocking,
                                             const WorkerLauncher& launcher,
                                             const std::vector<std::string>& args, bool has_input) {
  auto starting = ipc::run_blocking(blocking, [&]() -> Started {
    // `built` holds the descriptor of the checked program file and must stay in scope until the
    // spawn below has returned.
    auto built = build_worker_command(launcher, args);
    if (!built.ok()) return fail(std::move(built).error());
    // Without input the worker gets the null device, where its first read reports the end at once.
    built->command.stdin_mode =
        has_input ? ipc::ChildCommand::Stdio::kPipe : ipc::ChildCommand::Stdio::kNull;
    built->command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
    auto child = ipc::spawn_child_in_job(built->command);
    if (!child.ok()) return fail(runtime_unavailable());
    // The child gets its pool-bound deleter while still on the pool, so a result dropped on any
    // later path never destroys it on the loop.
    return OwnedChild(new ipc::ChildInJob(std::move(*child)), LetGoOnPool{&blocking});
  });
  Started started = co_await std::move(starting);
  co_return started;
}

}  // namespace

// The deadline runs from the race, not from the spawn: sleep_for is lazy and builds its timer when
// first resumed. The time the kill takes comes on top. `child` must stay alive until this returns.
asio::awaitable<Result<WorkerOutput, AgentsError>> feed_worker_and_wait(
    asio::thread_pool& blocking, ipc::ChildInJob& child, std::optional<std::string> input,
    std::chrono::steady_clock::duration deadline) {
  ipc::ChildInJob* target = &child;
  auto work = feed_and_collect(target, std::move(input));
  auto timer = sleep_for(deadline);
  auto race = std::move(work) || std::move(timer);
  // Resumes only when the loser has been cancelled and has finished too, so no feeding coroutine
  // still uses the child when its group is killed.
  auto raced = co_await std::move(race);
  // Whatever the outcome, nothing the worker started outlives the command.
  auto ending = ipc::run_blocking(blocking, [&child] { return child.kill_group().ok(); });
  (void)co_await std::move(ending);
  if (raced.index() == 1) co_return fail(runtime_unavailable());
  Fed fed = std::move(std::get<0>(raced));
  co_return fed;
}

asio::awaitable<Result<WorkerOutput, AgentsError>> run_worker_command(
    asio::thread_pool& blocking, const WorkerLauncher& launcher, std::vector<std::string> args,
    std::optional<std::string> input, std::chrono::steady_clock::duration deadline) {
  // The owner stays in this frame while the feeding works on a plain reference to the child.
  auto child = co_await start_short_command(blocking, launcher, args, input.has_value());
  if (!child.ok()) co_return fail(std::move(child).error());
  auto fed = co_await feed_worker_and_wait(blocking, **child, std::move(input), deadline);
  co_return fed;
}

// Reads the output only for a refusal. For example, status 2 with "topic_not_open" as a JSON
// string gives kTopicNotOpenForAgent, status 2 with an unknown name gives
// kAgentManagementRejected, and status 9 gives the unconfirmed error whatever was printed.
std::optional<AgentsError> manage_exit_error(std::uint32_t exit_code, std::string_view output) {
  const auto meaning = ipc::worker_exit_from_status(exit_code);
  if (!meaning) return management_unconfirmed();  // 8 and above
  switch (*meaning) {
    case ipc::WorkerExit::kSuccess:
      return std::nullopt;
    case ipc::WorkerExit::kFailure:
      return management_unconfirmed();
    case ipc::WorkerExit::kRejected: {
      auto parsed = ipc::parse_json_strict(output);
      if (!parsed.ok() || !parsed->is_string()) return manage_rejected();
      auto kind = records::manage_error_kind_from_name(parsed->get_ref<const std::string&>());
      if (!kind.ok()) return manage_rejected();
      return AgentsError(code_of_reason(*kind));
    }
    case ipc::WorkerExit::kConnectionNotFound:
      return AgentsError(AgentsErrorCode::kConnectionNotFound);
    case ipc::WorkerExit::kSessionChanged:
      return AgentsError(AgentsErrorCode::kSessionChanged);
    case ipc::WorkerExit::kJcodeModelSettingsRequired:
      return AgentsError(AgentsErrorCode::kJcodeModelSettingsRequired);
    case ipc::WorkerExit::kInvalidJcodeEnvFile:
      return AgentsError(AgentsErrorCode::kInvalidJcodeEnvFile);
    case ipc::WorkerExit::kSettingsChanged:
      return AgentsError(AgentsErrorCode::kSettingsChanged);
  }
  return management_unconfirmed();
}

asio::awaitable<Result<json::JsonValue, AgentsError>> run_worker_manage(
    asio::thread_pool& blocking, const WorkerLauncher& launcher, std::string api_origin,
    std::string owner_id, std::string request, std::chrono::steady_clock::duration deadline) {
  const std::vector<std::string> args =
      worker_arguments(ipc::WorkerCommand::kManage, {std::move(api_origin), std::move(owner_id)});
  auto child = co_await start_short_command(blocking, launcher, args, true);
  // Even a worker that never started is reported as unconfirmed; the original
  // "runtime_unavailable" is dropped.
  if (!child.ok()) co_return fail(management_unconfirmed());
  auto fed = co_await feed_worker_and_wait(blocking, **child, std::move(request), deadline);
  if (!fed.ok()) co_return fail(management_unconfirmed());
  // The exit code must be judged before the output is taken as an answer: a refusal also prints
  // valid JSON, a string, which would otherwise be returned as a success.
  if (auto error = manage_exit_error(fed->exit_code, fed->output)) co_return fail(*error);
  auto parsed = ipc::parse_json_strict(fed->output);
  if (!parsed.ok()) co_return fail(management_unconfirmed());
  json::JsonValue value(std::move(*parsed));
  co_return value;
}

}  // namespace brackwen::agents
