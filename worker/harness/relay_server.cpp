#include "worker/harness/relay_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <set>

#include "local-ipc/net/byte_stream.h"

namespace brackwen::worker::harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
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

struct Connection {
  std::shared_ptr<net::ByteStream> stream;
  std::shared_ptr<Answering> answering;
};

// What the handler's body reader needs; shared so that an abandoned handler
// still finds it whole while the connection has moved on.
struct BodyState {
  std::shared_ptr<net::ByteStream> stream;
  std::shared_ptr<beast::flat_buffer> buffer;
  std::shared_ptr<http::request_parser<http::empty_body>> head;
  bool consumed = false;
  bool failed = false;
};

asio::awaitable<Result<std::string, BodyReadFailure>> read_request_body(
    std::shared_ptr<BodyState> body, std::size_t limit) {
  if (body->consumed) co_return fail(BodyReadFailure::kFailed);
  body->consumed = true;
  http::request_parser<http::string_body> parser(std::move(*body->head));
  if (parser.content_length().value_or(0) > limit) {
    body->failed = true;
    co_return fail(BodyReadFailure::kTooLarge);
  }
  parser.body_limit(limit);
  auto [ec, read] = co_await http::async_read(*body->stream, *body->buffer, parser, kRelayAsTuple);
  (void)read;
  if (ec) {
    body->failed = true;
    co_return fail(ec == http::error::body_limit ? BodyReadFailure::kTooLarge
                                                 : BodyReadFailure::kFailed);
  }
  co_return std::move(parser.get().body());
}

asio::awaitable<RelayResponse> call_handler(RelayHandler handler, RelayRequest request) {
  co_return co_await handler(std::move(request));
}

RelayRequest to_relay_request(const http::request_parser<http::empty_body>& parser,
                              ipc::Ipv4Endpoint peer) {
  const auto& message = parser.get();
  RelayRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  request.peer = peer;
  return request;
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
  bool stopped = false;

  void stop_now() {
    stopped = true;
    error_code ignored;
    acceptor.close(ignored);
    slot_free.cancel();
    for (const auto& connection : connections) {
      if (connection->answering) {
        connection->answering->wake.cancel();
      } else {
        connection->stream->close();
      }
    }
  }
};

namespace {

using State = RelayServer::State;

asio::awaitable<void> write_answer(net::ByteStream& stream, const RelayResponse& answer,
                                   unsigned version, bool keep_alive, bool& written) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(answer.status));
  if (!answer.content_type.empty()) out.set(http::field::content_type, answer.content_type);
  out.body() = answer.body;
  out.content_length(answer.body.size());
  out.keep_alive(keep_alive);
  auto [ec, sent] = co_await http::async_write(stream, out, kRelayAsTuple);
  (void)sent;
  written = !ec;
}

// Closing a socket while its client is still sending makes the system
// answer with a reset, which can destroy the answer before the client has
// read it. So the relay ends its own side first, then reads and drops what
// still comes until the client closes or the drain time is up.
asio::awaitable<void> drain_unread_body(std::shared_ptr<State> state,
                                        std::shared_ptr<net::ByteStream> stream) {
  auto [shutdown_error] = co_await stream->async_shutdown(kRelayAsTuple);
  if (shutdown_error || state->stopped) co_return;
  asio::steady_timer deadline(state->strand, kUnreadBodyDrainTime);
  deadline.async_wait([stream](error_code ec) {
    if (!ec) stream->close();
  });
  std::array<char, 16 * 1024> dropped;
  for (;;) {
    auto [ec, read] = co_await stream->async_read_some(asio::buffer(dropped), kRelayAsTuple);
    (void)read;
    if (ec) break;
  }
  deadline.cancel();
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::shared_ptr<Connection> connection,
                                       ipc::Ipv4Endpoint peer) {
  auto buffer = std::make_shared<beast::flat_buffer>();
  net::ByteStream& stream = *connection->stream;
  for (;;) {
    auto head = std::make_shared<http::request_parser<http::empty_body>>();
    head->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // The body's limit is the handler's: with one here, Beast would refuse a
    // longer declared length while reading the head, and the client would
    // get no answer.
    head->body_limit(boost::none);
    // A client that does not finish its head in time loses the connection.
    asio::steady_timer deadline(state->strand, state->head_timeout);
    deadline.async_wait([stream = connection->stream](error_code ec) {
      if (!ec) stream->close();
    });
    auto [ec, read] = co_await http::async_read_header(stream, *buffer, *head, kRelayAsTuple);
    (void)read;
    deadline.cancel();
    if (ec || state->stopped) break;

    const unsigned version = head->get().version();
    bool keep_alive = head->keep_alive();
    const bool bodiless = head->is_done();
    RelayRequest request = to_relay_request(*head, peer);
    auto body = std::make_shared<BodyState>(BodyState{connection->stream, buffer, head});
    request.read_body = [body](std::size_t limit) { return read_request_body(body, limit); };

    auto answering = std::make_shared<Answering>(state->strand);
    connection->answering = answering;
    asio::co_spawn(
        state->strand, call_handler(state->handler, std::move(request)),
        asio::bind_cancellation_slot(
            answering->cancel.slot(),
            [answering](std::exception_ptr thrown, RelayResponse response) {
              answering->response = thrown ? RelayResponse{500, "", ""} : std::move(response);
              answering->wake.cancel();
            }));
    if (!answering->response && !state->stopped) {
      co_await answering->wake.async_wait(kRelayAsTuple);
    }
    connection->answering.reset();

    RelayResponse answer;
    if (answering->response) {
      answer = std::move(*answering->response);
    } else {
      // The relay stopped first: the handler's work is dropped.
      answering->cancel.emit(asio::cancellation_type::terminal);
      answer.status = 503;
    }
    const bool unread = body->failed || (!bodiless && !body->consumed);
    if (state->stopped || unread) keep_alive = false;
    bool written = false;
    co_await write_answer(stream, answer, version, keep_alive, written);
    if (written && unread) co_await drain_unread_body(state, connection->stream);
    if (!written || !keep_alive) break;
  }
  connection->stream->close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  while (!state->stopped) {
    if (state->connections.size() >= kMaxConnections) {
      state->slot_free.expires_at(asio::steady_timer::time_point::max());
      co_await state->slot_free.async_wait(kRelayAsTuple);
      continue;
    }
    auto [ec, socket] = co_await state->acceptor.async_accept(kRelayAsTuple);
    if (ec || state->stopped) break;
    error_code peer_error;
    const tcp::endpoint remote = socket.remote_endpoint(peer_error);
    if (peer_error || !remote.address().is_v4()) continue;
    const ipc::Ipv4Endpoint peer{remote.address().to_v4().to_uint(), remote.port()};
    const int fd = socket.release(peer_error);
    if (peer_error) continue;
    auto connection = std::make_shared<Connection>();
    connection->stream = std::make_shared<net::ByteStream>(net::make_tcp_stream(state->strand, fd));
    state->connections.insert(connection);
    asio::co_spawn(state->strand, serve_connection(state, connection, peer),
                   [state, connection](std::exception_ptr) {
                     connection->stream->close();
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
  if (ec) {
    state_->stopped = true;
  } else {
    listener.release();
  }
}

RelayServer::~RelayServer() { stop(); }

asio::awaitable<void> RelayServer::run() {
  co_await asio::co_spawn(state_->strand, accept_loop(state_), asio::use_awaitable);
}

void RelayServer::stop() {
  asio::post(state_->strand, [state = state_] { state->stop_now(); });
}

}  // namespace brackwen::worker::harness
