#include "worker/entry/run_command.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <variant>

#include "local-ipc/platform/fd_io.h"
#include "worker/registry/entry_origin.h"

namespace brackwen::worker {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<RunResult<void>> run_managed_agent(std::string root_path, std::string origin,
                                                   std::string connection_id, net::StopSignal& stop,
                                                   RunSeams seams) {
  auto loaded = load_local_enrollment(root_path, origin, connection_id);
  if (!loaded) co_return fail(loaded.error());
  // Dropping the context releases the worker lock, on every path.
  auto context = std::make_unique<RunContext>(std::move(loaded).value());
  auto checked = check_entry_for_run(*context);
  if (!checked) co_return fail(checked.error());

  if (stop.fired()) co_return RunResult<void>{};
  auto check = seams.check_status(*context);
  auto stopped = stop.wait();
  auto raced = co_await (std::move(check) || std::move(stopped));
  if (raced.index() == 1 || stop.fired()) co_return RunResult<void>{};
  RunResult<void> status = std::get<0>(std::move(raced));
  if (!status) co_return fail(status.error());

  const ManagedConfig& entry = context->entry.config;
  if (entry.id.empty()) co_return fail(RunError(kIncompleteEnrollment));
  auto ids = check_enrollment_ids(entry.sender_id, context->connection_id, entry.topic_id, entry.id,
                                  context->checkout_path);
  if (!ids) co_return fail(RunError(kInvalidEnrollment));
  RunLoopState state;
  auto loop = seams.loop(*context, *ids, stop, state);
  auto looped = co_await std::move(loop);

  // The closing step gets a short bound: the Daemon is waiting for the
  // worker to exit, and what the step leaves undone the next run takes up.
  auto finish = seams.finish(*context, state);
  asio::steady_timer deadline(co_await asio::this_coro::executor, kFinishRunDeadline);
  boost::system::error_code ignored;
  auto expired = deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await (std::move(finish) || std::move(expired));
  co_return looped;
}

RunResult<void> run_worker(const std::string& root_path, std::string_view origin,
                           std::string_view connection_id, const RunSeams& seams) {
  if (!validate_worker_api_origin(origin)) return fail(RunError(kInvalidOrigin));
  asio::io_context io(1);
  auto stop = std::make_shared<net::StopSignal>();
  try {
    // Nobody joins the watcher: it ends when standard input does, or with
    // the process.
    std::thread([stop] {
      ipc::discard_until_end(ipc::kStandardInput);
      stop->fire();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(RunError(e.code().message()));
  }
  std::optional<RunResult<void>> outcome;
  auto body =
      run_managed_agent(root_path, std::string(origin), std::string(connection_id), *stop, seams);
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr error, RunResult<void> result) {
    if (error) {
      outcome = fail(RunError("other error"));
    } else {
      outcome = std::move(result);
    }
    // Idle pooled connections and an abandoned closing request keep timers
    // of their own; none of them may hold the process once the run is over.
    io.stop();
  });
  io.run();
  if (!outcome) return fail(RunError("other error"));
  return std::move(*outcome);
}

}  // namespace brackwen::worker
