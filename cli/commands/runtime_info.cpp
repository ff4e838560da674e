/*
 * Picks the state directory of the Daemon and then asks that Daemon for its identity. The chosen
 * path feeds a coroutine that runs on an event loop made for this one call, so the caller gets a
 * plain blocking result. The coroutine leaves its reply or error in a shared optional, which is
 * read after the loop has stopped.
 */
#include "cli/commands/runtime_info.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "cli/output/whitespace.h"
#include "cli/transport/daemon_client.h"
#include "local-ipc/dirs.h"

namespace brackwen::cli {

namespace asio = boost::asio;

Result<std::filesystem::path, CliError> choose_state_dir(const std::optional<std::string>& option) {
  if (option) {
    // A blank value is refused instead of falling back to the environment; otherwise the untrimmed
    // text becomes the path.
    if (trim_whitespace(*option).empty()) {
      return fail(invalid_usage_error("--state-dir must not be empty."));
    }
    return std::filesystem::path(*option);
  }
  if (auto dir = ipc::daemon_state_dir()) return *dir;
  return fail(new_cli_error(
      kExitUsage, "invalid_config",
      "Set BRACKWEN_DAEMON_STATE_DIR, or set HOME on Unix or LOCALAPPDATA on Windows."));
}

Result<DaemonReply, CliError> run_runtime_info(const std::filesystem::path& state_dir) {
  // Outside the try block, so that it outlives the context whose handlers refer to it.
  std::optional<Result<DaemonReply, CliError>> outcome;
  try {
    // One thread: the command runs on the main thread, inside this context.
    asio::io_context context(1);
    ConnectTimings timings;
    timings.deadline = std::chrono::steady_clock::now() + kConnectLimit;
    asio::co_spawn(
        context,
        [state_dir, timings, &outcome]() -> asio::awaitable<void> {
          auto connecting = connect_verified_daemon(state_dir, timings);
          auto connected = co_await std::move(connecting);
          if (!connected) {
            outcome.emplace(fail(std::move(connected).error()));
          } else {
            outcome.emplace(DaemonReply(std::move(connected->identity)));
          }
        },
        [&outcome](std::exception_ptr failure) {
          // An exception that leaves the coroutine arrives here; an outcome already stored is
          // kept.
          if (failure && !outcome) outcome.emplace(fail(daemon_unavailable_error()));
        });
    context.run();
  } catch (const std::exception&) {
    return fail(new_cli_error(kExitFailure, "runtime_error",
                              "Could not initialize the local Daemon client."));
  }
  if (!outcome) return fail(daemon_unavailable_error());
  return std::move(*outcome);
}

}  // namespace brackwen::cli
