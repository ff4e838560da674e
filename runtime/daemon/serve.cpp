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
#include <system_error>
#include <thread>
#include <vector>

#include "local-ipc/dirs.h"
#include "local-ipc/event_loop_thread.h"
#include "local-ipc/exception_text.h"
#include "local-ipc/net/clock_timer.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/platform/daemon_socket.h"
#include "local-ipc/run_blocking.h"
#include "local-ipc/try.h"
#include "runtime/agents/reconcile.h"
#include "runtime/daemon/background_sync.h"
#include "runtime/daemon/daemon_main.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/dispatcher.h"
#include "runtime/daemon/local_server.h"
#include "runtime/daemon/permit.h"
#include "runtime/daemon/shutdown.h"
#include "runtime/daemon/task.h"
#include "runtime/projection/open_db.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/schema.h"
#include "runtime/projection/store.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Outcome = Result<void>;
using StorePtr = std::shared_ptr<projection::ProjectionStore>;

namespace {

constexpr std::size_t kBlockingThreads = 4;

template <class E>
Error store_failure(const E& error) {
  return Error{"database_error",
               fmt::format("DatabaseError {{ message: {} }}", quote_message(error.describe()))};
}

// Reconcile passes every period, the first at once; a long pass skips the
// ticks it missed instead of running several in a row.
asio::awaitable<void> run_agent_reconcile_loop(std::shared_ptr<DaemonState> state) {
  const Clock& clock = state->clock;
  auto next = clock.now_steady();
  for (;;) {
    co_await net::sleep_until(clock, next);
    {
      // A pass holds the Agents lock for its whole run; its outcome is not
      // reported anywhere.
      auto hold = co_await acquire_permit(state->agents->agents_lock());
      if (!hold) co_return;
      agents::ReconcileTools tools{state->store};
      auto outcome = co_await agents::reconcile_agent_workers(state->agents, tools);
      (void)outcome;
    }
    const auto now = clock.now_steady();
    next += kReconcilePeriod;
    while (next <= now) next += kReconcilePeriod;
  }
}

// SIGINT and SIGTERM both mean "stop"; a second one during the shutdown is
// taken too and changes nothing.
Outcome listen_for_stop_signals(asio::signal_set& signals) {
  boost::system::error_code error;
  signals.add(SIGINT, error);
  if (!error) signals.add(SIGTERM, error);
  if (!error) return {};
  return fail(Error{"signal_error",
                    fmt::format("SignalError {{ message: {} }}", quote_message(error.message()))});
}

Result<ipc::DaemonSocket> open_daemon_socket(const std::filesystem::path& state_dir) {
  auto socket = ipc::create_daemon_socket(state_dir);
  if (!socket.ok()) return fail(io_failure(socket.error()));
  return std::move(*socket);
}

Result<std::shared_ptr<net::HttpClient>> create_remote_client(
    const asio::any_io_executor& executor) {
  auto client = net::HttpClient::create(executor);
  if (!client.ok()) {
    return fail(Error{"http_client_error", fmt::format("HttpClientError {{ message: {} }}",
                                                       quote_message(client.error().message))});
  }
  return std::make_shared<net::HttpClient>(std::move(*client));
}

// Opens the cache, migrates it and marks it open, on the blocking pool.
asio::awaitable<Result<StorePtr>> open_cache(std::filesystem::path state_dir,
                                             std::shared_ptr<net::HttpClient> http,
                                             asio::thread_pool& blocking) {
  auto opening = ipc::run_blocking(blocking, [&]() -> Result<StorePtr> {
    auto connection = projection::open_projection_db(state_dir);
    if (!connection.ok()) return fail(store_failure(connection.error()));
    auto migrated = projection::migrate_projection_store(std::move(*connection), http);
    if (!migrated.ok()) return fail(store_failure(migrated.error()));
    return std::move(*migrated);
  });
  auto store = co_await std::move(opening);
  co_return store;
}

// The saved Human session is followed only when both the configuration
// directory and the API origin are known.
std::optional<HumanSessionSource> locate_human_session() {
  auto config = ipc::config_dir();
  auto origin = ipc::configured_api_origin();
  if (!config || !origin) return std::nullopt;
  return HumanSessionSource{*config, *origin};
}

LifecycleTasks start_tasks(asio::io_context& io, std::shared_ptr<DaemonState> state,
                           ipc::DaemonSocket socket, ConnectionThreads& connection_threads) {
  LifecycleTasks tasks;
  tasks.stop = std::make_shared<net::StopSignal>();
  tasks.server_stop = std::make_shared<net::StopSignal>();
  tasks.sync_stop = std::make_shared<net::StopSignal>();
  LocalHandler handler = [state, stop = tasks.stop](LocalRequest request) {
    return handle_local_request(state, stop, std::move(request));
  };
  tasks.server = Task::spawn(asio::make_strand(io),
                             run_local_server(std::move(socket), handler, tasks.server_stop,
                                              connection_threads, state->clock));
  tasks.sync = Task::spawn(asio::make_strand(io),
                           run_background_sync(state, locate_human_session(), tasks.sync_stop));
  tasks.reconcile = Task::spawn(asio::make_strand(io), run_agent_reconcile_loop(state));
  return tasks;
}

// Serves until a stop signal or the server's own end; true for the latter.
asio::awaitable<bool> serve_until_stopped(asio::signal_set& signals, std::shared_ptr<Task> server) {
  auto first = co_await (signals.async_wait(asio::as_tuple(asio::use_awaitable)) || server->wait());
  // Further signals are taken until the lifecycle ends.
  signals.async_wait([](auto, auto) {});
  co_return first.index() == 1;
}

asio::awaitable<Outcome> close_cache(StorePtr store, asio::thread_pool& blocking) {
  auto closing = ipc::run_blocking(blocking, [&]() -> Outcome {
    auto closed = projection::close_projection_store(*store);
    if (!closed.ok()) return fail(store_failure(closed.error()));
    return {};
  });
  auto closed = co_await std::move(closing);
  co_return closed;
}

asio::awaitable<Outcome> lifecycle(std::filesystem::path state_dir, asio::io_context& io,
                                   asio::thread_pool& blocking,
                                   ConnectionThreads& connection_threads) {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor);
  BRACKWEN_CO_TRY(listen_for_stop_signals(signals));
  // Nothing else runs on the loops before the server starts: the socket's
  // directory and the remote client's certificate store are read here, on
  // the main loop, without keeping any client waiting.
  BRACKWEN_CO_ASSIGN_OR_RETURN(auto socket, open_daemon_socket(state_dir));
  BRACKWEN_CO_ASSIGN_OR_RETURN(auto http, create_remote_client(executor));
  BRACKWEN_CO_ASSIGN_OR_RETURN(StorePtr store, co_await open_cache(state_dir, http, blocking));

  auto state = std::make_shared<DaemonState>(agents::locate_worker_executable(state_dir),
                                             make_daemon_identity(), store, http, blocking,
                                             SystemClock::instance());
  LifecycleTasks tasks = start_tasks(io, state, std::move(socket), connection_threads);
  const bool server_ended = co_await serve_until_stopped(signals, tasks.server);

  auto stopped = co_await shut_down_tasks(tasks, state, server_ended, state->clock);
  co_await agents::release_agent_workers(state->agents);
  signals.cancel();
  if (!stopped.ok()) co_return stopped;
  co_return co_await close_cache(store, blocking);
}

// The asynchronous runtime: the main loop and its threads, the blocking
// pool and the connection loops. Each part asks the system for descriptors
// or threads as it is made, and throws what the system refuses (too low a
// limit of open files, say); build_runtime makes that one start failure
// like any other, before any task exists.
class Runtime {
 public:
  // Throws what the system refuses.
  explicit Runtime(unsigned threads) : connection_threads_(threads) {
    // The main loop's reactor and the signal service's descriptors would
    // otherwise be opened by the lifecycle's first timer or signal set, where
    // a refusal could only end the lifecycle as a panic.
    asio::steady_timer open_reactor(io_);
    asio::signal_set open_signal_service(io_);
  }
  // Stops the loops and joins every thread; what was still queued is dropped.
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& thread : loop_threads_) thread.join();
    blocking_.stop();
    blocking_.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Throws what the system refuses; the threads started so far are joined
  // by the destructor.
  void start_loop_threads(unsigned threads) {
    loop_threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      loop_threads_.emplace_back([this] {
        ipc::mark_event_loop_thread();
        io_.run();
      });
    }
  }

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  ConnectionThreads& connection_threads() { return connection_threads_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool blocking_{kBlockingThreads};
  // Declared after `io_`: connections still queued on these loops at the
  // end are dropped before the main loop that their remote calls run on.
  ConnectionThreads connection_threads_;
  std::vector<std::thread> loop_threads_;
};

// A refusal of the system, as the platform error it carries.
Error runtime_failure(bool os_error, int value, const char* what) {
  if (os_error) return io_failure(ipc::IoError::from_errno(value));
  return io_failure(ipc::IoError::fixed(ipc::IoKind::kOther, what));
}

Result<std::unique_ptr<Runtime>> build_runtime(unsigned threads) {
  try {
    auto runtime = std::make_unique<Runtime>(threads);
    runtime->start_loop_threads(threads);
    return runtime;
  } catch (const boost::system::system_error& e) {
    const auto& category = e.code().category();
    return fail(runtime_failure(category == boost::system::system_category() ||
                                    category == boost::system::generic_category(),
                                e.code().value(), e.what()));
  } catch (const std::system_error& e) {
    const auto& category = e.code().category();
    return fail(
        runtime_failure(category == std::system_category() || category == std::generic_category(),
                        e.code().value(), e.what()));
  }
}

std::string describe_panic(std::exception_ptr panic) {
  const std::string what = ipc::exception_text(panic);
  return what.empty() ? "lifecycle panicked" : "lifecycle panicked: " + what;
}

}  // namespace

Outcome run_daemon(const std::filesystem::path& state_dir) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  auto built = build_runtime(threads);
  if (!built.ok()) return fail(std::move(built).error());
  Runtime& runtime = **built;

  std::promise<Outcome> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      asio::make_strand(runtime.io()),
      lifecycle(state_dir, runtime.io(), runtime.blocking(), runtime.connection_threads()),
      [&promise](std::exception_ptr panic, Outcome outcome) {
        if (panic) {
          promise.set_value(fail(daemon_failure(describe_panic(panic))));
          return;
        }
        promise.set_value(std::move(outcome));
      });
  // Whatever still runs when the lifecycle has ended is cancelled with the
  // runtime.
  return future.get();
}

}  // namespace brackwen::daemon
