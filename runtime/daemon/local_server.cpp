#include "runtime/daemon/local_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "local-ipc/base/mutex.h"
#include "local-ipc/exception_text.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/http_server.h"
#include "local-ipc/platform/unique_fd.h"
#include "runtime/daemon/client_presence.h"
#include "runtime/daemon/dispatcher.h"
#include "runtime/daemon/local_error.h"
#include "runtime/daemon/value_control_bytes.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::seconds(1);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Counts running connection tasks so the server can wait for the last one.
class ConnectionGroup {
 public:
  void add() {
    ipc::MutexLock lock(mutex_);
    ++count_;
  }
  void remove() {
    ipc::MutexLock lock(mutex_);
    if (--count_ == 0 && closing_) empty_.fire();
  }
  asio::awaitable<void> close_and_wait() {
    {
      ipc::MutexLock lock(mutex_);
      closing_ = true;
      if (count_ == 0) co_return;
    }
    co_await empty_.wait();
  }

 private:
  ipc::Mutex mutex_;
  std::size_t count_ BRACKWEN_GUARDED_BY(mutex_) = 0;
  bool closing_ BRACKWEN_GUARDED_BY(mutex_) = false;
  net::StopSignal empty_;
};

// A connection ended by an exception is dropped with one line, not without a
// word.
void report_connection_exception(std::exception_ptr thrown) {
  std::fprintf(stderr, "Daemon connection ended by an exception: %s\n",
               ipc::exception_text(thrown).c_str());
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A request's view of its client, ended with the request: what still
// holds it never looks at the connection once it may have closed.
struct EndedWithRequest {
  std::shared_ptr<ClientPresence> presence;
  ~EndedWithRequest() { presence->end(); }
};

// The local API's side of a connection: its requests and answers in the
// dispatcher's terms, and the control bytes of header values hidden from the
// parser, which would refuse them, and given back to the handler.
class LocalConnection final : public net::HttpServerHandler {
 public:
  // `fd` is the connection's socket, open while a request is handled.
  LocalConnection(LocalHandler handler, int fd) : handler_(std::move(handler)), fd_(fd) {}

  void inspect_head(std::span<char> head) override { hidden_ = hide_value_control_bytes(head); }

  // A body the server cannot frame is refused as the dispatcher refuses a
  // request it cannot take.
  net::HttpServerResponse unframed_request_answer() override {
    LocalResponse answer = error_response(LocalError("invalid_request", 400));
    set_actor_header(answer, "anonymous");
    add_daemon_response_headers(answer);
    return net::HttpServerResponse{answer.status, std::move(answer.headers), std::move(answer.body),
                                   nullptr};
  }

  asio::awaitable<net::HttpServerResponse> handle(net::HttpServerRequest request) override {
    LocalRequest local = to_local_request(std::move(request));
    // However the handler ends, the connection may close after it.
    EndedWithRequest client{std::make_shared<ClientPresence>(fd_)};
    local.client = client.presence;
    LocalResponse answer = co_await handler_(std::move(local));
    co_return net::HttpServerResponse{answer.status, std::move(answer.headers),
                                      std::move(answer.body), std::move(answer.body_stream)};
  }

 private:
  LocalRequest to_local_request(net::HttpServerRequest served) const {
    LocalRequest request;
    request.method = std::move(served.method);
    request.target = std::move(served.target);
    request.headers = std::move(served.headers);
    restore_value_control_bytes(hidden_, request.headers);
    if (served.chunked) {
      request.body_lower = 0;
      request.body_upper.reset();
    } else if (served.content_length) {
      request.body_lower = *served.content_length;
      request.body_upper = *served.content_length;
    }
    request.body_stream = std::move(served.body);
    request.body_too_large = served.body_too_large;
    return request;
  }

  LocalHandler handler_;
  int fd_;
  HiddenControlBytes hidden_;
};

net::HttpServerSettings local_api_settings(const Clock& clock) {
  net::HttpServerSettings settings;
  settings.max_head = kHeaderLimit;
  settings.head_timeout = kIdleTimeout;
  settings.clock = &clock;
  settings.max_body = kMaxRequestBody;
  settings.send_continue = true;
  return settings;
}

}  // namespace

asio::awaitable<void> serve_local_connection(net::ByteStream stream, int connection_fd,
                                             LocalHandler handler,
                                             std::shared_ptr<net::StopSignal> stop,
                                             const Clock& clock) {
  co_await net::serve_http_connection(
      std::move(stream), local_api_settings(clock),
      std::make_unique<LocalConnection>(std::move(handler), connection_fd), std::move(stop));
}

asio::awaitable<void> run_local_server(ipc::DaemonSocket socket, LocalHandler handler,
                                       std::shared_ptr<net::StopSignal> graceful_shutdown,
                                       ConnectionThreads& threads, const Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor);
  acceptor.assign(asio::local::stream_protocol(), socket.listener.release());
  auto connections = std::make_shared<ConnectionGroup>();
  const ipc::CurrentUser user = socket.state_dir.user();

  for (;;) {
    auto accepted = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                              graceful_shutdown->wait());
    if (accepted.index() != 0) break;
    auto [ec, peer] = std::move(std::get<0>(accepted));
    if (ec) {
      std::fprintf(stderr, "Daemon pipe accept failed: %s (os error %d)\n", ec.message().c_str(),
                   ec.value());
      auto paused = co_await (sleep_for(kAcceptRetryDelay) || graceful_shutdown->wait());
      if (paused.index() != 0) break;
      continue;
    }
    // Only processes of this user may talk to the Daemon.
    if (!ipc::check_peer_is_current_user(peer.native_handle(), user).ok()) continue;

    // A loop has one thread, so it serialises the connection like a strand.
    auto loop = threads.next_executor();
    ipc::UniqueFd fd(peer.release());
    const int connection_fd = fd.get();
    std::optional<net::ByteStream> stream;
    try {
      stream.emplace(net::make_unix_stream(loop, fd.get()));
      fd.release();
    } catch (const boost::system::system_error&) {
      // The loop could not take the socket (no descriptor or watch left for
      // it): that client alone is dropped, the accept loop goes on.
      continue;
    }
    connections->add();
    asio::co_spawn(loop,
                   serve_local_connection(std::move(*stream), connection_fd, handler,
                                          graceful_shutdown, clock),
                   [connections](std::exception_ptr thrown) {
                     if (thrown) report_connection_exception(thrown);
                     connections->remove();
                   });
  }
  // The socket goes with the serving Daemon: a client that comes now finds
  // no socket rather than one that refuses it. A file that cannot be removed
  // is proved stale by the next start.
  (void)ipc::remove_daemon_socket(socket);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_await connections->close_and_wait();
}

}  // namespace brackwen::daemon
