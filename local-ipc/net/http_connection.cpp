/*
 * Carries HTTP request and response exchanges over an already open byte stream, in two steps: send
 * writes the request and returns the response head, then read_body collects the body. Both run as
 * coroutines on one shared State, which holds the read buffer and parser between the calls. A
 * single deadline, armed while sending, also covers the body and is cancelled once the body is
 * complete. A stream failure or a passed deadline closes the stream and marks the state broken,
 * after which send refuses further requests.
 */
#include "local-ipc/net/http_connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "local-ipc/net/http_message.h"

namespace brackwen::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

struct HttpConnection::State {
  explicit State(ByteStream stream_in)
      : stream(std::move(stream_in)), timer(stream.get_executor()) {}

  ByteStream stream;
  asio::steady_timer timer;
  // Outlives a single read because reading the head can also pull in body bytes, which read_body
  // must consume first.
  beast::flat_buffer buffer;
  // Filled while a response head is read and kept for the body; empty means read_body has nothing
  // to read.
  std::optional<ResponseReader> parser;
  std::size_t max_body = kDefaultMaxResponseBody;
  bool keep_alive = false;
  // Closing the stream on expiry surfaces as an ordinary I/O error, so this flag is what lets
  // failure_of report a timeout.
  bool timed_out = false;
  // A failed or unfinished exchange leaves the stream mid-message.
  bool broken = false;

  void fail_stream() {
    broken = true;
    timer.cancel();
    stream.close();
  }
};

namespace {

// sent says request bytes may have gone out; head says the final response head had already
// arrived.
HttpError connection_error(HttpErrorKind kind, std::string message, bool sent, bool head) {
  return HttpError{kind, std::move(message), sent, head};
}

// The order of tests matters: the deadline outranks whatever error the closed stream produced, and
// the size limits are picked out before the general parse errors.
HttpError failure_of(const HttpConnection::State& s, const error_code& ec, bool sent, bool head) {
  if (s.timed_out)
    return connection_error(HttpErrorKind::timeout, "the request deadline passed", sent, head);
  if (ec == http::error::body_limit) {
    return connection_error(HttpErrorKind::response_too_large,
                            "the response body is over its limit", sent, head);
  }
  if (ec == http::error::header_limit) {
    return connection_error(HttpErrorKind::response_too_large,
                            "the response head is over its limit", sent, head);
  }
  // These two codes mean the peer stopped early rather than sent bad syntax. A partial_message
  // thus becomes response_truncated when head is true and transport_failed when it is false.
  if (is_parse_error(ec) && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return connection_error(HttpErrorKind::malformed_response,
                            "the response is not valid HTTP: " + ec.message(), sent, head);
  }
  if (head) {
    return connection_error(HttpErrorKind::response_truncated,
                            "the connection failed during the response body: " + ec.message(), sent,
                            head);
  }
  return connection_error(HttpErrorKind::transport_failed, "the connection failed: " + ec.message(),
                          sent, head);
}

// Finishes once the final head is parsed, leaving the parser, any buffered body bytes and the
// running timer for collect_body.
asio::awaitable<Result<HttpResponseHead, HttpError>> exchange(
    std::shared_ptr<HttpConnection::State> s, HttpRequest request,
    std::chrono::steady_clock::time_point deadline) {
  if (s->broken || !s->stream.is_open()) {
    co_return fail(connection_error(HttpErrorKind::transport_failed, "the connection is closed",
                                    false, false));
  }
  const std::string target = request.url;
  auto message = build_request(request, "", target);
  // Nothing has been written or armed yet, so a request that cannot be built leaves the connection
  // usable.
  if (!message) co_return fail(std::move(message).error());
  s->keep_alive = message->keep_alive();
  s->max_body = request.max_response_body;
  // A response to HEAD may announce a length but carries no body, so the parser has to be told.
  const bool is_head = message->method() == http::verb::head;

  s->timed_out = false;
  s->timer.expires_at(deadline);
  // The weak pointer keeps a pending wait from prolonging the life of the state that owns the
  // timer.
  s->timer.async_wait([weak = std::weak_ptr<HttpConnection::State>(s)](const error_code& ec) {
    // A cancelled or re-armed timer arrives here with an error and must not close the stream.
    if (ec) return;
    if (auto state = weak.lock()) {
      state->timed_out = true;
      state->broken = true;
      state->stream.close();
    }
  });

  error_code ec;
  http::request_serializer<http::string_body> serializer(*message);
  const std::size_t written = co_await http::async_write(
      s->stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A write that fails with 0 bytes out is reported as not sent; a single byte is enough to
    // count as sent.
    HttpError e = failure_of(*s, ec, written > 0, false);
    s->fail_stream();
    co_return fail(std::move(e));
  }
  for (;;) {
    // Each head needs a fresh parser, while the buffer is kept since it may already hold the next
    // head. A 103 followed by a 200 goes round twice and returns the 200.
    s->parser.emplace(s->max_body, is_head);
    co_await http::async_read_header(s->stream, s->buffer, *s->parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      HttpError e = failure_of(*s, ec, true, false);
      s->fail_stream();
      co_return fail(std::move(e));
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (s->parser->status >= 100 && s->parser->status < 200) continue;
    break;
  }
  co_return HttpResponseHead{s->parser->status, std::move(s->parser->headers)};
}

asio::awaitable<Result<std::string, HttpError>> collect_body(
    std::shared_ptr<HttpConnection::State> s) {
  if (!s->parser) {
    co_return fail(
        connection_error(HttpErrorKind::response_truncated, "no answer is being read", true, true));
  }
  while (!s->parser->is_done()) {
    // The deadline can pass, or close can be called, between send and read_body, when no read is
    // pending to report it.
    if (s->broken) {
      co_return fail(connection_error(
          s->timed_out ? HttpErrorKind::timeout : HttpErrorKind::response_truncated,
          "the connection was closed during the response body", true, true));
    }
    error_code ec;
    co_await http::async_read_some(s->stream, s->buffer, *s->parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      HttpError e = failure_of(*s, ec, true, true);
      s->fail_stream();
      co_return fail(std::move(e));
    }
  }
  s->timer.cancel();
  std::string body = std::move(s->parser->body);
  // Only an answer that ended exactly at a message boundary leaves the
  // connection fit for another request.
  if (!s->keep_alive || s->parser->need_eof() || s->buffer.size() != 0) s->fail_stream();
  // A second read_body without a new send now fails with "no answer is being read" instead of
  // returning an empty body.
  s->parser.reset();
  co_return body;
}

}  // namespace

HttpConnection::HttpConnection(ByteStream stream)
    : state_(std::make_shared<State>(std::move(stream))) {}
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

// A moved-from connection has no state. A coroutine still running holds its own reference, so here
// the stream is closed under it and the memory stays valid.
HttpConnection::~HttpConnection() {
  if (state_) state_->fail_stream();
}

bool HttpConnection::is_open() const {
  return state_ && !state_->broken && state_->stream.is_open();
}

void HttpConnection::close() {
  if (state_) state_->fail_stream();
}

asio::awaitable<Result<HttpResponseHead, HttpError>> HttpConnection::send(
    HttpRequest request, std::chrono::steady_clock::time_point deadline) {
  // This local copy keeps the state alive across suspensions even if the connection object is
  // moved or destroyed.
  auto s = state_;
  try {
    auto op = exchange(s, std::move(request), deadline);
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    // An exception does not tell how far the exchange got, so the stream is given up and the
    // request is reported as possibly sent.
    s->fail_stream();
    co_return fail(connection_error(HttpErrorKind::transport_failed,
                                    std::string("the request failed: ") + e.what(), true, false));
  }
}

asio::awaitable<Result<std::string, HttpError>> HttpConnection::read_body() {
  auto s = state_;
  try {
    auto op = collect_body(s);
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    s->fail_stream();
    co_return fail(connection_error(HttpErrorKind::response_truncated,
                                    std::string("reading the response failed: ") + e.what(), true,
                                    true));
  }
}

}  // namespace brackwen::net
