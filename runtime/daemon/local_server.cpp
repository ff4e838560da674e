#include "runtime/daemon/local_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "local-ipc/event_loop_thread.h"
#include "local-ipc/exception_text.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/clock_timer.h"
#include "local-ipc/net/run_on.h"
#include "local-ipc/platform/unique_fd.h"
#include "runtime/daemon/value_control_bytes.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::seconds(1);
// A shutdown that finds a connection between two reads of a header tries
// again after this pause.
constexpr auto kShutdownCancelRetry = std::chrono::milliseconds(20);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Largest piece of a request head read at once.
constexpr std::size_t kHeadPiece = 4 * 1024;
// Largest piece of a request body read at once: what a body of known length
// holds in memory while it is passed on.
constexpr std::size_t kBodyPiece = 64 * 1024;

// Counts running connection tasks so the server can wait for the last one.
class ConnectionGroup {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0 && closing_) empty_.fire();
  }
  asio::awaitable<void> close_and_wait() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      if (count_ == 0) co_return;
    }
    co_await empty_.wait();
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  bool closing_ = false;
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

// Reads one request head into `buffer` and parses it. The whole head is
// read before the parser sees it, so that the control bytes of its values
// can be hidden from the parser, which would refuse them.
asio::awaitable<error_code> read_request_head(net::ByteStream& stream,
                                              boost::beast::flat_buffer& buffer,
                                              http::request_parser<http::empty_body>& parser,
                                              asio::cancellation_slot cancel,
                                              HiddenControlBytes& hidden) {
  static constexpr std::string_view kHeadEnd = "\r\n\r\n";
  std::size_t searched = 0;
  std::size_t head_size = 0;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (const auto end = data.find(kHeadEnd, searched); end != std::string_view::npos) {
      head_size = end + kHeadEnd.size();
      break;
    }
    if (data.size() >= kHeaderLimit) co_return http::error::header_limit;
    searched = data.size() < kHeadEnd.size() ? 0 : data.size() - (kHeadEnd.size() - 1);
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(kHeadPiece),
        asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return ec;
    buffer.commit(n);
  }
  char* head = static_cast<char*>(buffer.data().data());
  hidden = hide_value_control_bytes(std::span<char>(head, head_size));
  error_code ec;
  const std::size_t used = parser.put(asio::const_buffer(head, head_size), ec);
  buffer.consume(used);
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  co_return ec;
}

LocalRequest to_local_request(const http::request_parser<http::empty_body>& header_parser,
                              const HiddenControlBytes& hidden) {
  const auto& message = header_parser.get();
  LocalRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  restore_value_control_bytes(hidden, request.headers);
  if (header_parser.chunked()) {
    request.body_lower = 0;
    request.body_upper.reset();
  } else if (auto length = header_parser.content_length()) {
    request.body_lower = *length;
    request.body_upper = *length;
  }
  return request;
}

http::response<http::string_body> to_http_response(LocalResponse response, bool head,
                                                   unsigned version, bool keep_alive) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  for (auto& [name, value] : response.headers) out.insert(name, value);
  const std::size_t length = response.body.size();
  // A proxied answer to HEAD has no body but names the length of the one
  // left out; that length stands.
  const bool announced =
      std::any_of(response.headers.begin(), response.headers.end(),
                  [](const auto& header) { return header.first == "content-length"; });
  out.body() = std::move(response.body);
  // 204 and 304 carry no body and no length; HEAD keeps the length it would
  // have had.
  if (response.status != 204 && response.status != 304 && !(head && announced)) {
    out.content_length(length);
  }
  if (head) out.body().clear();
  out.keep_alive(keep_alive);
  return out;
}

// The length a streamed answer announces: its one "content-length", when
// that is a plain number.
std::optional<std::uint64_t> announced_length(const LocalResponse& response) {
  std::optional<std::uint64_t> length;
  int count = 0;
  for (const auto& [name, value] : response.headers) {
    if (name != "content-length") continue;
    ++count;
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    length = n;
  }
  if (count != 1) return std::nullopt;
  return length;
}

// Writes the head of an answer whose body is a stream, then the body as it
// comes: with its announced length, else chunked (or, to an HTTP/1.0
// client, up to the close). True when the connection may carry another
// request; a failed write, or a body that failed or came out another length
// than announced, leaves the answer unfinished and the connection to close.
asio::awaitable<bool> write_streamed_answer(net::ByteStream& stream, LocalResponse answer,
                                            unsigned version, bool keep_alive) {
  http::response<http::empty_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(answer.status));
  const std::optional<std::uint64_t> length = announced_length(answer);
  for (auto& [name, value] : answer.headers) {
    if (name == "content-length" && !length) continue;
    out.insert(name, value);
  }
  const bool chunked = !length && version >= 11;
  if (!length && !chunked) keep_alive = false;
  if (chunked) out.chunked(true);
  out.keep_alive(keep_alive);

  http::response_serializer<http::empty_body> serializer(out);
  auto [head_error, head_written] =
      co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  (void)head_written;
  if (head_error) co_return false;

  std::shared_ptr<net::BodySource> body = std::move(answer.body_stream);
  std::uint64_t sent = 0;
  for (;;) {
    auto piece = co_await body->next();
    if (!piece.ok()) co_return false;
    if (!*piece) break;
    const std::string& bytes = **piece;
    if (bytes.empty()) continue;
    if (length && bytes.size() > *length - sent) co_return false;
    error_code ec;
    if (chunked) {
      auto chunk = http::make_chunk(asio::buffer(bytes));
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream, chunk, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(bytes),
                                                             asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return false;
    sent += bytes.size();
  }
  if (length && sent != *length) co_return false;
  if (chunked) {
    auto last = http::make_chunk_last();
    auto [ec, n] = co_await asio::async_write(stream, last, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }
  co_return keep_alive;
}

// A request body of known length as the handler reads it. It shares the
// connection's stream and buffer with the connection's coroutine, which waits
// in the handler meanwhile; once the handler has returned, the body is cut
// off from them. Touched only on the connection's loop.
struct RequestBody {
  net::ByteStream* stream = nullptr;
  boost::beast::flat_buffer* buffer = nullptr;
  std::uint64_t remaining = 0;
  // A chunked body is read through its own parser, which knows its end.
  std::unique_ptr<http::request_parser<http::buffer_body>> chunked;
  std::uint64_t chunked_read = 0;
  bool send_continue = false;  // the client waits for "100 Continue"
  unsigned version = 11;
  bool failed = false;
  bool detached = false;

  bool consumed() const { return (chunked ? chunked->is_done() : remaining == 0) && !failed; }
};

using BodyPiece = std::optional<Result<std::optional<std::string>, Error>>;

Error body_error(std::string message) {
  return Error{"body_read_failed", "reading the request body failed: " + std::move(message)};
}

asio::awaitable<BodyPiece> read_body_piece(std::shared_ptr<RequestBody> body) {
  if (body->detached || body->failed) co_return fail(body_error("it is no longer readable"));
  if (body->consumed()) co_return std::optional<std::string>();
  if (body->send_continue) {
    body->send_continue = false;
    http::response<http::empty_body> proceed{http::status::continue_, body->version};
    auto [ec, n] =
        co_await http::async_write(*body->stream, proceed, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      body->failed = true;
      co_return fail(body_error(ec.message()));
    }
  }
  boost::beast::flat_buffer& buffer = *body->buffer;
  if (body->chunked) {
    http::request_parser<http::buffer_body>& parser = *body->chunked;
    std::string bytes;
    while (bytes.empty() && !parser.is_done()) {
      bytes.resize(kBodyPiece);
      parser.get().body().data = bytes.data();
      parser.get().body().size = bytes.size();
      auto [ec, n] = co_await http::async_read_some(*body->stream, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      bytes.resize(kBodyPiece - parser.get().body().size);
      body->chunked_read += bytes.size();
      if (!ec && body->chunked_read > kMaxRequestBody) ec = http::error::body_limit;
      if (ec) {
        body->failed = true;
        co_return fail(body_error(ec.message()));
      }
    }
    if (bytes.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(bytes));
  }
  if (buffer.size() == 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(body->remaining, static_cast<std::uint64_t>(kBodyPiece)));
    auto [ec, n] = co_await body->stream->async_read_some(buffer.prepare(want),
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      body->failed = true;
      co_return fail(body_error(ec.message()));
    }
    buffer.commit(n);
  }
  const auto take = static_cast<std::size_t>(
      std::min<std::uint64_t>(body->remaining, static_cast<std::uint64_t>(buffer.size())));
  std::string bytes(static_cast<const char*>(buffer.data().data()), take);
  buffer.consume(take);
  body->remaining -= take;
  co_return std::optional<std::string>(std::move(bytes));
}

class ConnectionBody final : public net::BodySource {
 public:
  ConnectionBody(asio::any_io_executor loop, std::shared_ptr<RequestBody> body)
      : loop_(std::move(loop)), body_(std::move(body)) {}

  // The caller may run anywhere; the reading runs on the connection's loop.
  asio::awaitable<Result<std::optional<std::string>, Error>> next() override {
    auto body = body_;
    try {
      BodyPiece piece = co_await net::run_on(loop_, read_body_piece(std::move(body)));
      co_return std::move(*piece);
    } catch (const std::exception& e) {
      co_return fail(body_error(e.what()));
    }
  }

 private:
  asio::any_io_executor loop_;
  std::shared_ptr<RequestBody> body_;
};

// What a connection's coroutine shares with the two watchers that may end
// its wait for the next request: the idle timer and the graceful shutdown.
// Both watchers live as long as the connection, so a request costs neither
// a timer nor a race of coroutines. Touched only on the connection's loop.
struct ConnectionWatch {
  ConnectionWatch(const asio::any_io_executor& loop, const Clock& time)
      : clock(time), idle_timer(loop, time) {}

  const Clock& clock;
  net::ClockTimer idle_timer;
  std::chrono::steady_clock::time_point idle_deadline;
  bool idle_timer_armed = false;
  bool reading = false;  // waiting for the next request's header
  asio::cancellation_signal cancel_read;
  asio::cancellation_signal stop_watching;
};

// The timer is re-armed only when it expires: a request just moves the
// deadline, which the expired timer then chases.
void arm_idle_timer(const std::shared_ptr<ConnectionWatch>& watch) {
  watch->idle_timer_armed = true;
  watch->idle_timer.expires_at(watch->idle_deadline);
  watch->idle_timer.async_wait([watch](error_code) {
    watch->idle_timer_armed = false;
    if (!watch->reading) return;  // the next read arms it again
    if (watch->clock.now_steady() < watch->idle_deadline) return arm_idle_timer(watch);
    watch->cancel_read.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> watch_graceful_shutdown(std::shared_ptr<ConnectionWatch> watch,
                                              std::shared_ptr<net::StopSignal> graceful_shutdown) {
  co_await graceful_shutdown->wait();
  if (!graceful_shutdown->fired()) co_return;
  // A cancellation that lands between two reads of the header (the parser
  // asking for more bytes) finds no operation to cancel, so it is repeated
  // until the connection has left its wait.
  while (watch->reading) {
    watch->cancel_read.emit(asio::cancellation_type::terminal);
    asio::steady_timer pause(watch->idle_timer.get_executor(), kShutdownCancelRetry);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> serve_connection(net::ByteStream stream, LocalHandler handler,
                                       std::shared_ptr<net::StopSignal> graceful_shutdown,
                                       const Clock& clock) {
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto watch = std::make_shared<ConnectionWatch>(loop, clock);
  asio::co_spawn(
      watch->idle_timer.get_executor(), watch_graceful_shutdown(watch, graceful_shutdown),
      asio::bind_cancellation_slot(watch->stop_watching.slot(), [](std::exception_ptr e) {
        if (e) std::fprintf(stderr, "Daemon connection watcher failed\n");
      }));
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(kHeaderLimit);
    // No body limit on the header: Beast would refuse a longer announced
    // length while reading the header and the client would get no answer.
    // The length is judged below, where it becomes "body_too_large".
    header_parser.body_limit(boost::none);

    // Between requests the graceful shutdown closes the connection at once,
    // and so does a client that sends nothing for kIdleTimeout.
    if (graceful_shutdown->fired()) break;
    watch->reading = true;
    watch->idle_deadline = clock.now_steady() + kIdleTimeout;
    if (!watch->idle_timer_armed) arm_idle_timer(watch);
    HiddenControlBytes hidden;
    const error_code read_error = co_await read_request_head(stream, buffer, header_parser,
                                                             watch->cancel_read.slot(), hidden);
    watch->reading = false;
    if (read_error) break;

    LocalRequest request = to_local_request(header_parser, hidden);
    const bool head = header_parser.get().method() == http::verb::head;
    const unsigned version = header_parser.get().version();
    bool keep_alive = header_parser.get().keep_alive();

    const bool has_body = header_parser.chunked() || header_parser.content_length().value_or(0) > 0;
    std::shared_ptr<RequestBody> body;
    if (has_body && request.body_upper.value_or(0) > kMaxRequestBody) {
      request.body_too_large = true;
      keep_alive = false;
    } else if (has_body && header_parser.chunked()) {
      // A body of unknown length is read only as the handler asks for it,
      // like one of known length.
      body = std::make_shared<RequestBody>();
      body->stream = &stream;
      body->buffer = &buffer;
      body->send_continue =
          boost::beast::iequals(header_parser.get()[http::field::expect], "100-continue");
      body->version = version;
      body->chunked =
          std::make_unique<http::request_parser<http::buffer_body>>(std::move(header_parser));
      body->chunked->body_limit(boost::none);  // held to kMaxRequestBody as it is read
      request.body_stream = std::make_shared<ConnectionBody>(loop, body);
    } else if (has_body) {
      body = std::make_shared<RequestBody>();
      body->stream = &stream;
      body->buffer = &buffer;
      body->remaining = *request.body_upper;
      body->send_continue =
          boost::beast::iequals(header_parser.get()[http::field::expect], "100-continue");
      body->version = version;
      request.body_stream = std::make_shared<ConnectionBody>(loop, body);
    }

    LocalResponse answer = co_await handler(std::move(request));
    if (body) {
      body->detached = true;
      // Whatever the handler left unread stands between this answer and the
      // next request.
      if (!body->consumed()) keep_alive = false;
    }
    // A request being served when the shutdown began still gets its answer,
    // then the connection closes.
    if (graceful_shutdown->fired()) keep_alive = false;
    if (answer.body_stream && !head && answer.status != 204 && answer.status != 304) {
      if (!co_await write_streamed_answer(stream, std::move(answer), version, keep_alive)) break;
      ipc::stay_awake_for_next_request();
      continue;
    }
    auto response = to_http_response(std::move(answer), head, version, keep_alive);
    auto [write_error, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error || !keep_alive) break;
    ipc::stay_awake_for_next_request();
  }
  watch->idle_timer.cancel();
  watch->stop_watching.emit(asio::cancellation_type::terminal);
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  stream.close();
}

}  // namespace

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
    asio::co_spawn(loop, serve_connection(std::move(*stream), handler, graceful_shutdown, clock),
                   [connections](std::exception_ptr thrown) {
                     if (thrown) report_connection_exception(thrown);
                     connections->remove();
                   });
  }
  // Closing the listener (and unlinking nothing: the socket file stays until
  // the next start proves it stale) stops new clients from connecting.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_await connections->close_and_wait();
}

}  // namespace brackwen::daemon
