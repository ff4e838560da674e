#include "runtime/daemon/serve.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include "local-ipc/dirs.h"
#include "local-ipc/event_loop_thread.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/platform/daemon_socket.h"
#include "local-ipc/run_blocking.h"
#include "runtime/daemon/background_sync.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/dispatcher.h"
#include "runtime/daemon/local_server.h"
#include "runtime/daemon/task.h"
#include "runtime/projection/open_db.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/schema.h"
#include "runtime/projection/store.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Outcome = Result<void, DaemonFailure>;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::size_t kBlockingThreads = 4;

DaemonFailure io_failure(const ipc::IoError& error) {
  return DaemonFailure{fmt::format("IoError {{ kind: {}, message: {} }}", error.code(),
                                   quote_message(error.describe()))};
}

template <class E>
DaemonFailure store_failure(const E& error) {
  return DaemonFailure{
      fmt::format("DatabaseError {{ message: {} }}", quote_message(error.describe()))};
}

asio::awaitable<void> sleep_until(SteadyTime when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reconcile passes every period, the first at once; a long pass skips the
// ticks it missed instead of running several in a row.
asio::awaitable<void> run_agent_reconcile_loop(std::shared_ptr<DaemonState> state) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await sleep_until(next);
    (void)state;  // Agent management runs its pass here.
    const auto now = std::chrono::steady_clock::now();
    next += kReconcilePeriod;
    while (next <= now) next += kReconcilePeriod;
  }
}

asio::awaitable<Outcome> drain_local_server(std::shared_ptr<Task> server, SteadyTime stop_instant,
                                            std::shared_ptr<StopSignal> stop,
                                            bool ended_before_stop) {
  if (ended_before_stop) {
    stop->fire();
    if (server->panic()) co_return fail(DaemonFailure::message(server->panic_description()));
    co_return fail(DaemonFailure::message(kServerExited));
  }
  auto waited = co_await (server->wait() || sleep_until(stop_instant + kDrainGrace));
  if (waited.index() == 0) {
    if (server->panic()) {
      stop->fire();
      co_return fail(DaemonFailure::message(server->panic_description()));
    }
    co_return Outcome{};
  }
  // Requests still running are answered 503 at once so the server can end.
  stop->fire();
  co_await server->wait();
  co_return fail(DaemonFailure::message(kShutdownNotDrained));
}

asio::awaitable<Outcome> wait_sync_task(std::shared_ptr<Task> sync) {
  co_await sync->wait();
  if (sync->panic()) co_return fail(DaemonFailure::message(sync->panic_description()));
  co_return Outcome{};
}

// Waits for the cancelled reconcile task, then stops the Agents' workers.
asio::awaitable<Outcome> shutdown_agents_supervisor(std::shared_ptr<Task> reconcile,
                                                    std::shared_ptr<DaemonState> state) {
  co_await reconcile->wait();
  (void)state;  // No worker runs until Agent management starts them.
  co_return Outcome{};
}

struct Started {
  std::shared_ptr<DaemonState> state;
  std::shared_ptr<projection::ProjectionStore> store;
};

asio::awaitable<Outcome> lifecycle(std::filesystem::path state_dir, asio::io_context& io,
                                   asio::thread_pool& blocking,
                                   ConnectionThreads& connection_threads) {
  auto executor = co_await asio::this_coro::executor;
  // 1. SIGINT and SIGTERM both mean "stop"; a second one during the
  // shutdown is taken here and changes nothing.
  asio::signal_set signals(executor);
  boost::system::error_code signal_error;
  signals.add(SIGINT, signal_error);
  if (!signal_error) signals.add(SIGTERM, signal_error);
  if (signal_error) {
    co_return fail(DaemonFailure{
        fmt::format("SignalError {{ message: {} }}", quote_message(signal_error.message()))});
  }

  // 2. The socket, listening from here on.
  auto socket = ipc::create_daemon_socket(state_dir);
  if (!socket.ok()) co_return fail(io_failure(socket.error()));

  // 3. The client for the remote service.
  auto client = net::HttpClient::create(executor);
  if (!client.ok()) {
    co_return fail(DaemonFailure{
        fmt::format("HttpClientError {{ message: {} }}", quote_message(client.error().message))});
  }
  auto http = std::make_shared<net::HttpClient>(std::move(*client));

  // 4-5. The cache: opened, migrated, marked open.
  auto opening = ipc::run_blocking(
      blocking, [&]() -> Result<std::shared_ptr<projection::ProjectionStore>, DaemonFailure> {
        auto connection = projection::open_projection_db(state_dir);
        if (!connection.ok()) return fail(store_failure(connection.error()));
        auto migrated = projection::migrate_projection_store(std::move(*connection), http);
        if (!migrated.ok()) return fail(store_failure(migrated.error()));
        return std::move(*migrated);
      });
  auto store = co_await std::move(opening);
  if (!store.ok()) co_return fail(std::move(store).error());

  // 6-9. The shared state.
  auto state = std::make_shared<DaemonState>(agents::locate_worker_executable(), state_dir,
                                             make_daemon_identity(), *store, http, blocking,
                                             SystemClock::instance());

  // 10-12. The stop signal and the local server.
  auto stop = std::make_shared<StopSignal>();
  auto server_stop = std::make_shared<StopSignal>();
  LocalHandler handler = [state, stop](LocalRequest request) {
    return handle_local_request(state, stop, std::move(request));
  };
  auto server =
      Task::spawn(asio::make_strand(io),
                  run_local_server(std::move(*socket), handler, server_stop, connection_threads));
  // 13-14. Background sync and reconcile.
  auto sync_stop = std::make_shared<StopSignal>();
  std::optional<HumanSessionSource> human_source;
  {
    auto config = ipc::config_dir();
    auto origin = ipc::configured_api_origin();
    if (config && origin) human_source = HumanSessionSource{*config, *origin};
  }
  auto sync = Task::spawn(asio::make_strand(io),
                          run_background_sync(state, std::move(human_source), sync_stop));
  auto reconcile = Task::spawn(asio::make_strand(io), run_agent_reconcile_loop(state));

  // 15. Serve until a stop signal or the server's end.
  auto first = co_await (signals.async_wait(asio::as_tuple(asio::use_awaitable)) || server->wait());
  const bool server_ended = first.index() == 1;
  // Keep taking further signals until the lifecycle ends.
  signals.async_wait([](auto, auto) {});

  // 16-19. Signals only; nothing waits here.
  const SteadyTime stop_instant = std::chrono::steady_clock::now();
  const SteadyTime deadline = stop_instant + kShutdownDeadline;
  sync_stop->fire();
  reconcile->cancel();
  server_stop->fire();

  // 20. The three waits, together, under the one deadline.
  auto joined = co_await ((drain_local_server(server, stop_instant, stop, server_ended) &&
                           wait_sync_task(sync) && shutdown_agents_supervisor(reconcile, state)) ||
                          sleep_until(deadline));
  // 21. The deadline came first.
  if (joined.index() == 1) {
    stop->fire();
    server->cancel();
    sync->cancel();
    signals.cancel();
    co_return fail(DaemonFailure::message(kDeadlineElapsed));
  }
  signals.cancel();
  auto& [drained, synced, supervised] = std::get<0>(joined);
  // 22. The first rule that applies decides.
  if (!drained.ok()) co_return drained;
  if (!synced.ok()) co_return synced;
  if (!supervised.ok()) co_return supervised;
  if (state->agents.revocations_unconfirmed()) {
    co_return fail(DaemonFailure::message(kRevocationsUnconfirmed));
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    co_return fail(DaemonFailure::message(kDeadlineElapsed));
  }
  auto closing = ipc::run_blocking(blocking, [&]() -> Outcome {
    auto closed = projection::close_projection_store(*state->store.shared_store());
    if (!closed.ok()) return fail(store_failure(closed.error()));
    return {};
  });
  auto closed = co_await std::move(closing);
  co_return closed;
}

}  // namespace

Outcome run_daemon(const std::filesystem::path& state_dir) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::thread_pool blocking(kBlockingThreads);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  // Declared after `io`: connections still queued on these loops at the end
  // are dropped before the main loop that their remote calls run on.
  ConnectionThreads connection_threads(threads);

  std::promise<Outcome> promise;
  auto future = promise.get_future();
  asio::co_spawn(asio::make_strand(io), lifecycle(state_dir, io, blocking, connection_threads),
                 [&promise](std::exception_ptr panic, Outcome outcome) {
                   if (panic) {
                     std::string what = "lifecycle panicked";
                     try {
                       std::rethrow_exception(panic);
                     } catch (const std::exception& e) {
                       what += std::string(": ") + e.what();
                     } catch (...) {
                     }
                     promise.set_value(fail(DaemonFailure::message(what)));
                     return;
                   }
                   promise.set_value(std::move(outcome));
                 });

  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&io] {
      ipc::mark_event_loop_thread();
      io.run();
    });
  }
  Outcome outcome = future.get();
  // Whatever still runs is cancelled with the runtime.
  work.reset();
  io.stop();
  for (auto& worker : workers) worker.join();
  blocking.stop();
  blocking.join();
  return outcome;
}

}  // namespace brackwen::daemon
