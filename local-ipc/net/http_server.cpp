#include "local-ipc/net/http_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <tuple>

#include "local-ipc/event_loop_thread.h"
#include "local-ipc/net/clock_timer.h"
#include "local-ipc/net/run_on.h"

namespace brackwen::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A stop that finds a connection between two reads of a header tries again
// after this pause.
constexpr auto kStopCancelRetry = std::chrono::milliseconds(20);
// Largest piece of a request head read at once.
constexpr std::size_t kHeadPiece = 4 * 1024;
// Largest piece of a request body read at once: what a body of known length
// holds in memory while it is passed on.
constexpr std::size_t kBodyPiece = 64 * 1024;
// Largest piece of an unread body dropped at once.
constexpr std::size_t kDrainPiece = 16 * 1024;

// The stream and its read buffer, shared with the body a handler reads, so
// that a handler abandoned in the middle of a read still finds both whole.
struct ConnectionIo {
  explicit ConnectionIo(ByteStream s) : stream(std::move(s)) {}
  ByteStream stream;
  boost::beast::flat_buffer buffer;
};

// Reads one request head into the buffer and parses it. The whole head is
// read before the parser sees it, so that the handler may inspect it first.
asio::awaitable<error_code> read_request_head(ConnectionIo& io, std::uint32_t max_head,
                                              http::request_parser<http::empty_body>& parser,
                                              asio::cancellation_slot cancel,
                                              HttpServerHandler& handler) {
  static constexpr std::string_view kHeadEnd = "\r\n\r\n";
  boost::beast::flat_buffer& buffer = io.buffer;
  std::size_t searched = 0;
  std::size_t head_size = 0;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (const auto end = data.find(kHeadEnd, searched); end != std::string_view::npos) {
      head_size = end + kHeadEnd.size();
      break;
    }
    if (data.size() >= max_head) co_return http::error::header_limit;
    searched = data.size() < kHeadEnd.size() ? 0 : data.size() - (kHeadEnd.size() - 1);
    auto [ec, n] = co_await io.stream.async_read_some(
        buffer.prepare(kHeadPiece), asio::bind_cancellation_slot(cancel, kAsTuple));
    if (ec) co_return ec;
    buffer.commit(n);
  }
  char* head = static_cast<char*>(buffer.data().data());
  handler.inspect_head(std::span<char>(head, head_size));
  error_code ec;
  const std::size_t used = parser.put(asio::const_buffer(head, head_size), ec);
  buffer.consume(used);
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  co_return ec;
}

// Whether the head frames its body in a way the server cannot trust (RFC
// 9112, section 6.3): a "transfer-encoding" whose last coding is not
// "chunked", or one beside a "content-length". Beast refuses some of these
// while parsing (a coding after a length or after "chunked", a length after
// "chunked") and reads the others as having no coding at all, so a body sent
// with one would be read as the next request. The fields parsed before the
// one Beast refused are kept, which tells a length beside a coding from a
// length that is merely not valid; that one stays a head that is not HTTP.
bool is_unframed(const http::request_parser<http::empty_body>& parser, const error_code& parsed) {
  if (parsed == http::error::bad_transfer_encoding) return true;
  const bool coded = parser.chunked() || parser.get().count(http::field::transfer_encoding) > 0;
  if (parsed == http::error::bad_content_length || parsed == http::error::multiple_content_length) {
    return coded;
  }
  if (parsed) return false;
  // Beast takes "chunked" only as the last coding, and never beside a length.
  return coded && !parser.chunked();
}

HttpServerRequest to_server_request(const http::request_parser<http::empty_body>& parser) {
  const auto& message = parser.get();
  HttpServerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  request.chunked = parser.chunked();
  if (!request.chunked) {
    if (auto length = parser.content_length()) request.content_length = *length;
  }
  return request;
}

http::response<http::string_body> to_http_response(HttpServerResponse response, bool head,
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
std::optional<std::uint64_t> announced_length(const HttpServerResponse& response) {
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

// How an answer went out.
struct Written {
  bool whole = false;
  bool keep_alive = false;  // the connection may carry another request
};

// Writes the head of an answer whose body is a stream, then the body as it
// comes: with its announced length, else chunked (or, to an HTTP/1.0
// client, up to the close). A failed write, or a body that failed or came
// out another length than announced, leaves the answer unfinished.
asio::awaitable<Written> write_streamed_answer(ByteStream& stream, HttpServerResponse answer,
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
  auto [head_error, head_written] = co_await http::async_write_header(stream, serializer, kAsTuple);
  (void)head_written;
  if (head_error) co_return Written{};

  std::shared_ptr<BodySource> body = std::move(answer.body_stream);
  std::uint64_t sent = 0;
  for (;;) {
    auto piece = co_await body->next();
    if (!piece.ok()) co_return Written{};
    if (!*piece) break;
    const std::string& bytes = **piece;
    if (bytes.empty()) continue;
    if (length && bytes.size() > *length - sent) co_return Written{};
    error_code ec;
    if (chunked) {
      auto chunk = http::make_chunk(asio::buffer(bytes));
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, chunk, kAsTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(bytes), kAsTuple);
    }
    if (ec) co_return Written{};
    sent += bytes.size();
  }
  if (length && sent != *length) co_return Written{};
  if (chunked) {
    auto last = http::make_chunk_last();
    auto [ec, n] = co_await asio::async_write(stream, last, kAsTuple);
    (void)n;
    if (ec) co_return Written{};
  }
  co_return Written{true, keep_alive};
}

// A request body as the handler reads it. It shares the connection's stream
// and buffer with the connection's coroutine, which waits in the handler
// meanwhile; once the handler has returned, the body is cut off from them.
// Touched only on the connection's executor.
struct RequestBody {
  std::shared_ptr<ConnectionIo> io;
  std::uint64_t remaining = 0;
  // A chunked body is read through its own parser, which knows its end.
  std::unique_ptr<http::request_parser<http::buffer_body>> chunked;
  std::uint64_t chunked_read = 0;
  std::optional<std::uint64_t> max_chunked;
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
  ByteStream& stream = body->io->stream;
  if (body->send_continue) {
    body->send_continue = false;
    http::response<http::empty_body> proceed{http::status::continue_, body->version};
    auto [ec, n] = co_await http::async_write(stream, proceed, kAsTuple);
    (void)n;
    if (ec) {
      body->failed = true;
      co_return fail(body_error(ec.message()));
    }
  }
  boost::beast::flat_buffer& buffer = body->io->buffer;
  if (body->chunked) {
    http::request_parser<http::buffer_body>& parser = *body->chunked;
    // Beast reads as much as the buffer has room for, and the buffer was
    // sized for heads: without the room, a long body would come in pieces
    // of a few KiB, each paying its way through the handler.
    buffer.reserve(kBodyPiece);
    std::string bytes;
    while (bytes.empty() && !parser.is_done()) {
      bytes.resize(kBodyPiece);
      parser.get().body().data = bytes.data();
      parser.get().body().size = bytes.size();
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kAsTuple);
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      bytes.resize(kBodyPiece - parser.get().body().size);
      body->chunked_read += bytes.size();
      if (!ec && body->max_chunked && body->chunked_read > *body->max_chunked) {
        ec = http::error::body_limit;
      }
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
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), kAsTuple);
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

class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(asio::any_io_executor loop, std::shared_ptr<RequestBody> body)
      : loop_(std::move(loop)), body_(std::move(body)) {}

  // The caller may run anywhere; the reading runs on the connection's
  // executor.
  asio::awaitable<Result<std::optional<std::string>, Error>> next() override {
    auto body = body_;
    try {
      BodyPiece piece = co_await run_on(loop_, read_body_piece(std::move(body)));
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
// its wait for the next request (or for the end of an unread body): its
// deadline and the stop. Both watchers live as long as the connection, so a
// request costs neither a timer nor a race of coroutines. Touched only on
// the connection's executor.
struct ConnectionWatch {
  ConnectionWatch(const asio::any_io_executor& loop, const brackwen::Clock& time)
      : clock(time), idle_timer(loop, time) {}

  const brackwen::Clock& clock;
  ClockTimer idle_timer;
  std::chrono::steady_clock::time_point idle_deadline;
  bool idle_timer_armed = false;
  bool reading = false;  // waiting for the next request's head, or draining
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

// Starts a read that the deadline `after` from now, or the stop, ends.
void start_watched_read(const std::shared_ptr<ConnectionWatch>& watch,
                        std::chrono::steady_clock::duration after) {
  watch->reading = true;
  watch->idle_deadline = watch->clock.now_steady() + after;
  if (!watch->idle_timer_armed) arm_idle_timer(watch);
}

asio::awaitable<void> watch_stop(std::shared_ptr<ConnectionWatch> watch,
                                 std::shared_ptr<StopSignal> stop) {
  co_await stop->wait();
  if (!stop->fired()) co_return;
  // A cancellation that lands between two reads of the header (the parser
  // asking for more bytes) finds no operation to cancel, so it is repeated
  // until the connection has left its wait.
  while (watch->reading) {
    watch->cancel_read.emit(asio::cancellation_type::terminal);
    asio::steady_timer pause(watch->idle_timer.get_executor(), kStopCancelRetry);
    co_await pause.async_wait(kAsTuple);
  }
}

// Closing a socket while its client is still sending makes the system
// answer with a reset, which can destroy the answer before the client has
// read it. So the server ends its own side first, then reads and drops what
// still comes until the client closes, the drain time is up or the stop
// fires.
asio::awaitable<void> drain_unread_body(ByteStream& stream, std::shared_ptr<ConnectionWatch> watch,
                                        const HttpServerSettings& settings,
                                        const StopSignal& stop) {
  auto [shutdown_error] = co_await stream.async_shutdown(kAsTuple);
  if (shutdown_error || stop.fired()) co_return;
  start_watched_read(watch, settings.unread_body_drain);
  std::array<char, kDrainPiece> dropped;
  for (;;) {
    auto [ec, read] = co_await stream.async_read_some(
        asio::buffer(dropped), asio::bind_cancellation_slot(watch->cancel_read.slot(), kAsTuple));
    (void)read;
    if (ec) break;
  }
  watch->reading = false;
}

asio::awaitable<void> serve(std::shared_ptr<ConnectionIo> io, const HttpServerSettings& settings,
                            HttpServerHandler& handler, const std::shared_ptr<StopSignal>& stop,
                            const std::shared_ptr<ConnectionWatch>& watch) {
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  ByteStream& stream = io->stream;
  for (;;) {
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(settings.max_head);
    // No body limit on the header: Beast would refuse a longer announced
    // length while reading the header and the client would get no answer.
    // The length is judged below, or by the handler.
    header_parser.body_limit(boost::none);

    // Between requests the stop closes the connection at once, and so does
    // a client that does not send a whole head in time.
    if (stop->fired()) break;
    start_watched_read(watch, settings.head_timeout);
    const error_code read_error = co_await read_request_head(*io, settings.max_head, header_parser,
                                                             watch->cancel_read.slot(), handler);
    watch->reading = false;
    if (is_unframed(header_parser, read_error)) {
      // Without the body's end there is no telling where a next request
      // would begin: the answer ends the connection, and what the client
      // still sends is dropped as an unread body is.
      const bool head = header_parser.get().method() == http::verb::head;
      auto response = to_http_response(handler.unframed_request_answer(), head,
                                       header_parser.get().version(), false);
      auto [write_error, sent] = co_await http::async_write(stream, response, kAsTuple);
      (void)sent;
      if (!write_error &&
          settings.unread_body_drain > std::chrono::steady_clock::duration::zero()) {
        co_await drain_unread_body(stream, watch, settings, *stop);
      }
      break;
    }
    if (read_error) break;

    HttpServerRequest request = to_server_request(header_parser);
    const bool head = header_parser.get().method() == http::verb::head;
    const unsigned version = header_parser.get().version();
    bool keep_alive = header_parser.get().keep_alive();

    const bool has_body = request.chunked || request.content_length.value_or(0) > 0;
    std::shared_ptr<RequestBody> body;
    if (has_body && !request.chunked && settings.max_body &&
        *request.content_length > *settings.max_body) {
      request.body_too_large = true;
      keep_alive = false;
    } else if (has_body) {
      // A body is read only as the handler asks for it, whatever its
      // framing.
      body = std::make_shared<RequestBody>();
      body->io = io;
      body->send_continue =
          settings.send_continue &&
          boost::beast::iequals(header_parser.get()[http::field::expect], "100-continue");
      body->version = version;
      if (request.chunked) {
        body->chunked =
            std::make_unique<http::request_parser<http::buffer_body>>(std::move(header_parser));
        body->chunked->body_limit(boost::none);  // held to max_body as it is read
        body->max_chunked = settings.max_body;
      } else {
        body->remaining = *request.content_length;
      }
      request.body = std::make_shared<ConnectionBody>(loop, body);
    }

    HttpServerResponse answer = co_await handler.handle(std::move(request));
    // Whatever the handler left unread stands between this answer and the
    // next request.
    const bool unread = has_body && (!body || !body->consumed());
    if (body) body->detached = true;
    if (unread) keep_alive = false;
    // A request being served when the stop came still gets its answer, then
    // the connection closes.
    if (stop->fired()) keep_alive = false;
    if (answer.body_stream && !head && answer.status != 204 && answer.status != 304) {
      const Written written =
          co_await write_streamed_answer(stream, std::move(answer), version, keep_alive);
      if (!written.whole) break;
      keep_alive = written.keep_alive;
    } else {
      auto response = to_http_response(std::move(answer), head, version, keep_alive);
      auto [write_error, sent] = co_await http::async_write(stream, response, kAsTuple);
      (void)sent;
      if (write_error) break;
    }
    if (unread && settings.unread_body_drain > std::chrono::steady_clock::duration::zero()) {
      co_await drain_unread_body(stream, watch, settings, *stop);
    }
    if (!keep_alive) break;
    ipc::stay_awake_for_next_request();
  }
}

}  // namespace

asio::awaitable<void> serve_http_connection(ByteStream stream, HttpServerSettings settings,
                                            std::unique_ptr<HttpServerHandler> handler,
                                            std::shared_ptr<StopSignal> stop) {
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto io = std::make_shared<ConnectionIo>(std::move(stream));
  auto watch = std::make_shared<ConnectionWatch>(loop, *settings.clock);
  asio::co_spawn(
      loop, watch_stop(watch, stop),
      asio::bind_cancellation_slot(watch->stop_watching.slot(), [](std::exception_ptr e) {
        if (e) std::fprintf(stderr, "HTTP connection watcher failed\n");
      }));
  // However the connection ends, its watchers end with it and its stream
  // closes, even while a body that a handler kept still refers to it.
  std::exception_ptr thrown;
  try {
    co_await serve(io, settings, *handler, stop, watch);
  } catch (...) {
    thrown = std::current_exception();
  }
  watch->reading = false;
  watch->idle_timer.cancel();
  watch->stop_watching.emit(asio::cancellation_type::terminal);
  if (!thrown) co_await io->stream.async_shutdown(kAsTuple);
  io->stream.close();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace brackwen::net
