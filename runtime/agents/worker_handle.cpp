/*
 * Starts the long-lived worker and lets a coroutine await its end. start_worker_run sets a piped
 * standard input on the checked command and spawns it; the handle then holds that pipe apart from
 * the child, so it can be closed alone. The wait races the process's pidfd against a clock timer,
 * and has_exited is asked both before the race and after the pidfd wins.
 */
#include "runtime/agents/worker_handle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local-ipc/net/clock_timer.h"

namespace brackwen::agents {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// child_ is declared before stdin_, so the pipe is taken from the member already in place, not
// from the emptied parameter.
WorkerHandle::WorkerHandle(ipc::ChildInJob child)
    : child_(std::move(child)), stdin_(std::move(child_.stdin_pipe())) {}

std::optional<bool> WorkerHandle::has_exited() {
  auto status = child_.try_wait();
  if (!status.ok()) return std::nullopt;
  return status->has_value();
}

namespace {

asio::awaitable<bool> await_exit(int pidfd) {
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, pidfd);
  auto [error] = co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

}  // namespace

asio::awaitable<bool> WorkerHandle::wait_until(const Clock& clock, Clock::SteadyTime deadline) {
  if (has_exited() == true) co_return true;
  // The stream descriptor in await_exit closes what it is given, so it gets a duplicate and child_
  // keeps its own pidfd.
  ipc::UniqueFd pidfd = ipc::duplicate_fd(child_.pidfd());
  if (!pidfd) co_return false;
  auto exit = await_exit(pidfd.release());
  auto timer = net::sleep_until(clock, deadline);
  auto race = std::move(exit) || std::move(timer);
  auto raced = co_await std::move(race);
  // Index 1 means the timer finished first.
  if (raced.index() == 1) co_return false;
  if (!std::get<0>(raced)) co_return false;
  co_return has_exited() == true;
}

Result<WorkerHandle, AgentsError> start_worker_run(const WorkerLauncher& launcher,
                                                   const std::string& api_origin,
                                                   const std::string& connection_id) {
  auto built = build_worker_command(
      launcher, worker_arguments(ipc::WorkerCommand::kRun, {api_origin, connection_id}));
  if (!built.ok()) return fail(std::move(built).error());
  built->command.stdin_mode = ipc::ChildCommand::Stdio::kPipe;
  built->command.stdout_mode = ipc::ChildCommand::Stdio::kNull;
  auto child = ipc::spawn_child_in_job(built->command);
  if (!child.ok()) return fail(runtime_unavailable());
  return WorkerHandle(std::move(*child));
}

}  // namespace brackwen::agents
