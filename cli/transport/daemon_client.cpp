/*
 * Connects to the local daemon, checks who answers, and carries single requests over the
 * connection. connect_verified_daemon opens the socket, asks for the daemon's identity through
 * send_plan_request, and returns the connection only if that identity fits the process behind the
 * socket. send_plan_request judges a reply in two steps, first by its head and then, if still
 * undecided, by its body.
 */
#include "cli/transport/daemon_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "cli/transport/identity_check.h"
#include "local-ipc/local_api.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/platform/daemon_socket.h"

namespace brackwen::cli {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

CliError classify_connect_failure(const ipc::IoError& error) {
  return error.kind == ipc::IoKind::kPermissionDenied ? untrusted_peer_error()
                                                      : daemon_unavailable_error();
}

// A listener whose queue is full answers at once with "would block"; that
// one case is tried again for a short while.
asio::awaitable<Result<ipc::DaemonConnection, CliError>> open_daemon_socket(
    std::filesystem::path state_dir, ConnectTimings timings) {
  // Set once, so all tries share one window. The clock is checked after a try, so even a window of
  // zero allows one; with a window of 100 ms and a pause of 30 ms, quick tries start at about 0,
  // 30, 60, 90 and 120 ms.
  const auto deadline = SteadyClock::now() + timings.connect_window;
  for (;;) {
    auto connected = ipc::connect_daemon_socket(state_dir);
    if (connected) co_return std::move(connected).value();
    if (connected.error().kind != ipc::IoKind::kWouldBlock || SteadyClock::now() >= deadline) {
      co_return fail(classify_connect_failure(connected.error()));
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, timings.busy_retry_pause);
    // as_tuple hands back the timer's error as a value instead of throwing it.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<VerifiedConnection, CliError>> connect_verified_daemon(
    std::filesystem::path state_dir, ConnectTimings timings) {
  auto opening = open_daemon_socket(std::move(state_dir), timings);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(std::move(opened).error());
  // This process id comes with the socket and not from the reply, which gives the identity check
  // something independent to compare with.
  const ipc::ProcessId server_pid = opened->server_pid;

  const auto executor = co_await asio::this_coro::executor;
  VerifiedConnection connection;
  connection.sender =
      std::make_unique<net::HttpConnection>(net::make_unix_stream(executor, opened->fd.release()));

  RequestPlan plan = new_request_plan("GET", ipc::kInfoPath, ReadMode::kJson);
  // Stays empty without an overall deadline; send_plan_request then uses the plan's own limit.
  std::optional<std::chrono::milliseconds> limit;
  if (timings.deadline) {
    // Takes the smaller of the plan's limit and the time left. Rounding up keeps a last fraction
    // usable: 0.4 ms left becomes 1 ms, where truncation would give 0 and fail below.
    limit = std::min<std::chrono::milliseconds>(
        plan_time_limit(plan),
        std::chrono::ceil<std::chrono::milliseconds>(*timings.deadline - SteadyClock::now()));
    if (limit->count() <= 0) co_return fail(daemon_unavailable_error());
  }
  // The credential is null because the peer is not verified yet.
  auto sending = send_plan_request(*connection.sender, std::move(plan), nullptr, limit);
  auto reply = co_await std::move(sending);
  if (!reply) {
    // Once the overall deadline has passed, any failure counts as the daemon being unavailable;
    // before that, the exchange's own error is passed on.
    if (timings.deadline && SteadyClock::now() >= *timings.deadline) {
      co_return fail(daemon_unavailable_error());
    }
    co_return fail(std::move(reply).error());
  }
  CliError error;
  if (!expect_valid_reply(std::move(reply).value(), connection.identity, error)) {
    co_return fail(std::move(error));
  }
  auto checked = check_daemon_identity(connection.identity, server_pid);
  if (!checked) co_return fail(std::move(checked).error());
  co_return connection;
}

// sender and credential are used across suspension points, so both must outlive the awaitable. A
// call with a credential belongs after connect_verified_daemon has succeeded.
asio::awaitable<Result<DaemonReply, CliError>> send_plan_request(
    net::HttpConnection& sender, RequestPlan plan, const CliCredential* credential,
    std::optional<std::chrono::milliseconds> limit) {
  // Built once and used for judging both the head and the body, and for wording a failed exchange.
  const ReplyContext context = reply_context(plan, credential);
  const std::chrono::milliseconds time_limit = limit.value_or(plan_time_limit(plan));
  auto request = build_ipc_request(plan, credential);
  if (!request) co_return fail(std::move(request).error());
  if (!sender.is_open()) co_return fail(daemon_unavailable_error());

  // The clock starts after the request is built, so preparation does not use up the limit.
  const auto deadline = SteadyClock::now() + time_limit;
  auto sending = sender.send(std::move(request).value(), deadline);
  auto head = co_await std::move(sending);
  if (!head) co_return fail(failed_exchange_error(context.request));
  if (auto decided = judge_reply_head(context, *head)) {
    // The body is left unread, so the connection cannot carry another
    // request.
    sender.close();
    co_return std::move(*decided);
  }
  auto reading = sender.read_body();
  auto body = co_await std::move(reading);
  // Only a timeout ends here. Other read failures leave bytes unset, which judge_reply_body can
  // tell apart from a body that arrived empty.
  if (!body && body.error().kind == net::HttpErrorKind::timeout) {
    co_return fail(failed_exchange_error(context.request));
  }
  std::optional<std::string> bytes;
  if (body) bytes = std::move(body).value();
  co_return judge_reply_body(context, *head, std::move(bytes));
}

}  // namespace brackwen::cli
