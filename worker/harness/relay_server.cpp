/*
 * Serves HTTP connections from a listening socket and hands each request to one handler, with a
 * bound on open connections and a stop that answers waiting requests. The accept loop, the
 * connections and the handler calls are spawned on one strand, which is why their shared state has
 * no lock. Timers that never expire serve as wake-up signals: cancelling one resumes whoever waits
 * on it. The tasks hold the state by shared pointer, so it outlives the server object while they
 * still run.
 */
#include "worker/harness/relay_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/http_server.h"
#include "local-ipc/net/stop_signal.h"

namespace brackwen::worker::harness {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kRelayAsTuple = asio::as_tuple(asio::use_awaitable);

// The request being answered on one connection: the handler's answer once it
// has one, and the timer the connection sleeps on until then (or until the
// relay stops).
struct Answering {
  explicit Answering(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}
  std::optional<RelayResponse> response;
  asio::steady_timer wake;
  asio::cancellation_signal cancel;
};

// `answering` is set only while a request waits for its handler; a stop skips connections where it
// is null.
struct Connection {
  std::shared_ptr<Answering> answering;
};

// What the handler's body reader needs; shared so that an abandoned handler
// still finds it whole while the connection has moved on.
struct BodyState {
  std::shared_ptr<net::BodySource> source;
  std::optional<std::uint64_t> declared;
  bool consumed = false;
};

asio::awaitable<Result<std::string, BodyReadFailure>> read_request_body(
    std::shared_ptr<BodyState> body, std::size_t limit) {
  // The body can be read once; a second call fails, even after a first that was refused for size.
  if (body->consumed) co_return fail(BodyReadFailure::kFailed);
  body->consumed = true;
  // A declared length over the limit is refused before a byte is read. An undeclared one counts as
  // 0 here and is caught piece by piece below.
  if (body->declared.value_or(0) > limit) co_return fail(BodyReadFailure::kTooLarge);
  std::string whole;
  while (body->source) {
    auto piece = co_await body->source->next();
    if (!piece.ok()) co_return fail(BodyReadFailure::kFailed);
    if (!*piece) break;
    // `whole` never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a piece of 3 is refused because 3 > 2.
    if ((*piece)->size() > limit - whole.size()) co_return fail(BodyReadFailure::kTooLarge);
    whole += **piece;
  }
  co_return whole;
}

// Taking both by value keeps the handler and the request alive in this coroutine's frame for the
// whole call, even after the connection has moved on.
asio::awaitable<RelayResponse> call_handler(RelayHandler handler, RelayRequest request) {
  co_return co_await handler(std::move(request));
}

}  // namespace

struct RelayServer::State {
  State(asio::any_io_executor executor, RelayHandler relay_handler,
        std::chrono::milliseconds head_read_timeout)
      : strand(asio::make_strand(executor)),
        acceptor(strand),
        handler(std::move(relay_handler)),
        head_timeout(head_read_timeout),
        slot_free(strand, asio::steady_timer::time_point::max()) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  RelayHandler handler;
  std::chrono::milliseconds head_timeout;
  asio::steady_timer slot_free;
  std::set<std::shared_ptr<Connection>> connections;
  // Ends the connections' waits for a head and their drains.
  std::shared_ptr<net::StopSignal> stop = std::make_shared<net::StopSignal>();
  bool stopped = false;

  // Must run on the strand. The flag is set first, so whatever the cancellations wake finds it
  // set. Closing the acceptor ends a pending accept with an error. Cancelling a timer queues its
  // waiter instead of running it here, so the waiters cannot change the set during the loop.
  void stop_now() {
    stopped = true;
    stop->fire();
    error_code ignored;
    acceptor.close(ignored);
    slot_free.cancel();
    for (const auto& connection : connections) {
      if (connection->answering) connection->answering->wake.cancel();
    }
  }
};

namespace {

using State = RelayServer::State;

// The relay's side of one connection: each request goes to the relay's
// handler with the connection's peer, on a task of its own, so that a stop
// can answer 503 while the handler's work is dropped.
class RelayConnection final : public net::HttpServerHandler {
 public:
  RelayConnection(std::shared_ptr<State> state, std::shared_ptr<Connection> connection,
                  ipc::Ipv4Endpoint peer)
      : state_(std::move(state)), connection_(std::move(connection)), peer_(peer) {}

  asio::awaitable<net::HttpServerResponse> handle(net::HttpServerRequest served) override {
    RelayRequest request;
    request.method = std::move(served.method);
    request.target = std::move(served.target);
    request.headers = std::move(served.headers);
    request.peer = peer_;
    auto body = std::make_shared<BodyState>(
        BodyState{std::move(served.body), served.content_length, false});
    request.read_body = [body](std::size_t limit) { return read_request_body(body, limit); };

    auto answering = std::make_shared<Answering>(state_->strand);
    // Published before the handler starts, so that a stop can find this request and wake it.
    connection_->answering = answering;
    asio::co_spawn(
        state_->strand, call_handler(state_->handler, std::move(request)),
        asio::bind_cancellation_slot(
            answering->cancel.slot(),
            [answering](std::exception_ptr thrown, RelayResponse response) {
              // An exception from the handler becomes a plain 500. The response is stored before
              // the wake-up, since the woken side looks at it first.
              answering->response = thrown ? RelayResponse{500, "", ""} : std::move(response);
              answering->wake.cancel();
            }));
    // Cancelling a timer that nobody waits on has no lasting effect. If the answer or the stop
    // came earlier, waiting now would never end.
    if (!answering->response && !state_->stopped) {
      co_await answering->wake.async_wait(kRelayAsTuple);
    }
    connection_->answering.reset();

    RelayResponse answer;
    // An answer that is already there is sent even if the relay has stopped meanwhile.
    if (answering->response) {
      answer = std::move(*answering->response);
    } else {
      // The relay stopped first: the handler's work is dropped.
      answering->cancel.emit(asio::cancellation_type::terminal);
      // The completion handler holds its own reference to `answering`, so the cancellation slot
      // lives on until the dropped work has ended.
      answer.status = 503;
    }
    net::HttpServerResponse response;
    response.status = answer.status;
    if (!answer.content_type.empty()) {
      response.headers.emplace_back("Content-Type", std::move(answer.content_type));
    }
    response.body = std::move(answer.body);
    co_return response;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Connection> connection_;
  ipc::Ipv4Endpoint peer_;
};

net::HttpServerSettings relay_settings(const State& state) {
  net::HttpServerSettings settings;
  settings.max_head = static_cast<std::uint32_t>(kMaxHeadBytes);
  settings.head_timeout = state.head_timeout;
  // The body's limit is the handler's, set as it reads.
  settings.max_body = std::nullopt;
  settings.unread_body_drain = kUnreadBodyDrainTime;
  return settings;
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  while (!state->stopped) {
    // At the limit the loop sleeps until a connection ends or the relay stops, then checks both
    // conditions anew.
    if (state->connections.size() >= kMaxConnections) {
      state->slot_free.expires_at(asio::steady_timer::time_point::max());
      co_await state->slot_free.async_wait(kRelayAsTuple);
      continue;
    }
    auto [ec, socket] = co_await state->acceptor.async_accept(kRelayAsTuple);
    if (ec || state->stopped) break;
    error_code peer_error;
    const tcp::endpoint remote = socket.remote_endpoint(peer_error);
    // The socket closes as it goes out of scope, and the loop goes on with the next client.
    if (peer_error || !remote.address().is_v4()) continue;
    const ipc::Ipv4Endpoint peer{remote.address().to_v4().to_uint(), remote.port()};
    // The descriptor leaves the socket here, so that the stream made from it does not share it
    // with a second owner.
    const int fd = socket.release(peer_error);
    if (peer_error) continue;
    net::ByteStream stream = net::make_tcp_stream(state->strand, fd);
    auto connection = std::make_shared<Connection>();
    // Counted before its task starts, so the next pass of the loop already sees the slot as taken.
    state->connections.insert(connection);
    asio::co_spawn(state->strand,
                   net::serve_http_connection(
                       std::move(stream), relay_settings(*state),
                       std::make_unique<RelayConnection>(state, connection, peer), state->stop),
                   [state, connection](std::exception_ptr) {
                     // Runs when the connection ends, with or without an exception, so a failed
                     // connection gives its slot back and does not end the accept loop.
                     state->connections.erase(connection);
                     state->slot_free.cancel();
                   });
  }
}

}  // namespace

RelayServer::RelayServer(asio::any_io_executor executor, ipc::UniqueFd listener,
                         RelayHandler handler, std::chrono::milliseconds head_timeout)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler), head_timeout)) {
  error_code ec;
  state_->acceptor.assign(tcp::v4(), listener.get(), ec);
  // On failure the listener keeps its descriptor, and the flag makes run() return at once. On
  // success the acceptor owns the descriptor, so the listener must let go of it.
  if (ec) {
    state_->stopped = true;
  } else {
    listener.release();
  }
}

RelayServer::~RelayServer() { stop(); }

asio::awaitable<void> RelayServer::run() {
  // Finishes when the accept loop does; connections accepted before may still be running then.
  co_await asio::co_spawn(state_->strand, accept_loop(state_), asio::use_awaitable);
}

void RelayServer::stop() {
  // Only posts, so it may be called from another thread and returns before the stop has happened.
  // The captured state keeps the work valid after the destructor, but the executor must still run
  // for it to take effect.
  asio::post(state_->strand, [state = state_] { state->stop_now(); });
}

}  // namespace brackwen::worker::harness
