/*
 * Sends HTTP requests over pooled or new connections and returns the answer whole or as a head
 * with a reader for its body. Each request gets an exchange state on its own strand:
 * start_exchange checks the URL, obtains a connection, arms the deadline, writes the request and
 * reads the head, and read_body goes on with the same parser and buffer. At the end finish may
 * give the connection back to the pool, while abandon drops it. The pool is shared by the
 * exchanges under a mutex; an exchange's own steps need no lock because they run on its strand.
 */
#include "local-ipc/net/http_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>
#include <exception>
#include <map>
#include <tuple>

#include "local-ipc/base/mutex.h"
#include "local-ipc/net/http_message.h"
#include "local-ipc/net/run_on.h"

namespace brackwen::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// What one read of an answer asks for: Beast sizes each read by the room
// left in the buffer, so the buffer starts with this much.
constexpr std::size_t kReadPiece = 64 * 1024;

std::string_view http_error_code(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::invalid_request:
      return "invalid_request";
    case HttpErrorKind::connect_failed:
      return "connect_failed";
    case HttpErrorKind::tls_failed:
      return "tls_failed";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::transport_failed:
      return "transport_failed";
    case HttpErrorKind::response_truncated:
      return "response_truncated";
    case HttpErrorKind::response_too_large:
      return "response_too_large";
    case HttpErrorKind::malformed_response:
      return "malformed_response";
    case HttpErrorKind::body_source_failed:
      return "body_source_failed";
  }
  // Reached only by a value that has no case above. Leaving out a default lets the compiler warn
  // about an enumerator without a case.
  return "transport_failed";
}

namespace {

// A connection is reused only for the same scheme, host and port, so a plain one never serves an
// https request. The host is compared as the URL spells it, so another letter case means another
// entry.
struct PoolKey {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  bool operator<(const PoolKey& other) const {
    return std::tie(scheme, host, port) < std::tie(other.scheme, other.host, other.port);
  }
};

// Destroying an entry destroys its timer and so cancels the wait. The id covers the case where the
// expiry was already queued by then.
struct IdleConnection {
  std::uint64_t id = 0;
  std::unique_ptr<ByteStream> stream;
  std::unique_ptr<asio::steady_timer> timer;
};

// Where the request goes and what its first line and Host header say.
struct Target {
  Endpoint endpoint;
  std::string host_header;
  std::string path_and_query;
};

// The two flags tell the caller how far the exchange got, and so whether the server may already
// have acted on the request.
HttpError error(HttpErrorKind kind, std::string message, bool request_sent = false,
                bool head_received = false) {
  return HttpError{kind, std::move(message), request_sent, head_received};
}

Result<Target, HttpError> parse_target(const std::string& url) {
  auto invalid = [&](std::string_view why) {
    return fail(
        error(HttpErrorKind::invalid_request, "cannot send to this URL: " + std::string(why)));
  };
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return invalid("not an absolute URL");
  const boost::urls::url_view& u = *parsed;
  Target target;
  // Schemes ignore case; the lowered form also keeps "HTTPS" and "https" under one pool key.
  const std::string scheme = lower(u.scheme());
  if (scheme != "http" && scheme != "https") return invalid("the scheme is not http or https");
  target.endpoint.scheme = scheme;
  if (u.has_userinfo()) return invalid("it carries user information");

  std::string host_text;
  switch (u.host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
      // The encoded text is used as the host below, so an escape would reach the resolver
      // undecoded.
      if (u.encoded_host().find('%') != boost::core::string_view::npos) {
        return invalid("the host is percent-encoded");
      }
      target.endpoint.host = std::string(u.encoded_host());
      host_text = target.endpoint.host;
      break;
    case boost::urls::host_type::ipv6:
      // The address goes to the endpoint without brackets, but the Host header needs them to set
      // the address apart from the port.
      target.endpoint.host = u.host_ipv6_address().to_string();
      host_text = "[" + target.endpoint.host + "]";
      break;
    // A URL without an authority, such as "http:/x", ends up here, as do address literals of other
    // kinds.
    default:
      return invalid("the host is not a name or an IP address");
  }
  if (target.endpoint.host.empty()) return invalid("the host is empty");

  // Boost.URL wraps ports above 65535, so the digits are read here.
  const std::uint16_t default_port = scheme == "https" ? 443 : 80;
  target.endpoint.port = default_port;
  const boost::core::string_view port_text = u.port();
  if (u.has_port() && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return invalid("the port is not a number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so `port` is at most 65535 before the next multiplication and
      // cannot overflow, however many digits follow.
      if (port > 65535) return invalid("the port is out of range");
    }
    if (port == 0) return invalid("the port is zero");
    target.endpoint.port = static_cast<std::uint16_t>(port);
  }
  target.host_header = host_text;
  // The default port is left out: https on 443 sends the bare host, while http on 443 sends
  // "host:443".
  if (target.endpoint.port != default_port) {
    target.host_header += ":" + std::to_string(target.endpoint.port);
  }

  target.path_and_query = std::string(u.encoded_path());
  if (target.path_and_query.empty()) target.path_and_query = "/";
  if (u.has_query()) {
    target.path_and_query += "?";
    target.path_and_query += std::string(u.encoded_query());
  }
  return target;
}

}  // namespace

// Held by the client and by each exchange, so a request under way keeps the pool and the TLS
// context alive after the client is gone. Idle timers hold it weakly.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::any_io_executor executor_in, HttpClientSettings settings_in,
       std::shared_ptr<const TlsContext> tls_in)
      : executor(std::move(executor_in)),
        settings(std::move(settings_in)),
        tls(std::move(tls_in)) {}

  // The most recently used connection that is still fit for a request.
  std::optional<ByteStream> take_idle(const PoolKey& key) {
    ipc::MutexLock lock(mutex);
    auto found = idle.find(key);
    if (found == idle.end()) return std::nullopt;
    std::optional<ByteStream> out;
    auto& list = found->second;
    while (!list.empty() && !out) {
      IdleConnection entry = std::move(list.back());
      list.pop_back();
      // A connection that fails the check is destroyed together with `entry`, and the loop tries
      // the next older one.
      if (entry.stream->idle_alive()) out.emplace(std::move(*entry.stream));
    }
    // `list` refers into the map, so the erase has to come after its last use. No empty list is
    // left behind in the map.
    if (list.empty()) idle.erase(found);
    return out;
  }

  void put_idle(const PoolKey& key, ByteStream stream) {
    ipc::MutexLock lock(mutex);
    IdleConnection entry;
    entry.id = next_id++;
    entry.stream = std::make_unique<ByteStream>(std::move(stream));
    entry.timer = std::make_unique<asio::steady_timer>(executor, settings.pool_idle_timeout);
    // A strong pointer here would form a cycle, with the pool owning the timer and the timer's
    // handler owning the pool. Asio never runs the handler inside async_wait, so drop_idle does
    // not meet the lock held here.
    entry.timer->async_wait([weak = weak_from_this(), key, id = entry.id](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->drop_idle(key, id);
    });
    idle[key].push_back(std::move(entry));
  }

  // Removes by id, not by position: take_idle may have taken the connection after its expiry was
  // queued, and a newer connection under the same key must stay.
  void drop_idle(const PoolKey& key, std::uint64_t id) {
    ipc::MutexLock lock(mutex);
    auto found = idle.find(key);
    if (found == idle.end()) return;
    std::erase_if(found->second, [id](const IdleConnection& entry) { return entry.id == id; });
    if (found->second.empty()) idle.erase(found);
  }

  asio::any_io_executor executor;
  HttpClientSettings settings;
  std::shared_ptr<const TlsContext> tls;
  ipc::Mutex mutex;
  std::map<PoolKey, std::vector<IdleConnection>> idle BRACKWEN_GUARDED_BY(mutex);
  std::uint64_t next_id BRACKWEN_GUARDED_BY(mutex) = 0;
};

// One exchange: its connection, shared with the deadline handler, which
// closes it to abort whatever read or write is under way, and, once the
// answer's head has arrived, what reading its body needs. Touched only on
// the exchange's strand.
struct HttpBodyReader::State {
  State(asio::any_io_executor strand_in, std::shared_ptr<HttpClient::Impl> impl_in)
      : strand(strand_in), timer(strand_in), impl(std::move(impl_in)) {}

  asio::any_io_executor strand;
  // Built on the strand, so the deadline handler runs there too.
  asio::steady_timer timer;
  // Empty until a connection is obtained, and again after finish or abandon.
  std::optional<ByteStream> stream;
  // Set just before the deadline handler closes the stream. The aborted operation then reports
  // some other error, so error paths look at this flag first.
  bool timed_out = false;

  std::shared_ptr<HttpClient::Impl> impl;
  PoolKey key;
  std::chrono::milliseconds total{0};
  bool keep_alive = false;  // the request let the connection carry another one
  // The limit of a body collected whole; none when it is handed on.
  std::optional<std::size_t> max_body;
  // Reading the head can bring in the first bytes of the body, so both phases must use this one
  // buffer.
  beast::flat_buffer buffer;
  std::optional<ResponseReader> parser;
  bool finished = false;  // the body has ended, or reading it failed
  bool failed = false;
  // Cleared only when a body that runs to the end of the connection ends without a close_notify.
  bool body_complete = true;
};

namespace {

using Exchange = HttpBodyReader::State;
using HeadOutcome = std::optional<Result<HttpResponse, HttpError>>;
using ChunkOutcome = std::optional<Result<std::optional<std::string>, HttpError>>;
using SourcePiece = std::optional<Result<std::optional<std::string>, Error>>;

HttpError timed_out_error(const Exchange& x, bool sent, bool head) {
  return error(HttpErrorKind::timeout,
               "the request timed out after " + std::to_string(x.total.count()) + " ms", sent,
               head);
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  // as_tuple turns a cancelled wait into a plain return, so losing the race in send_body throws
  // nothing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The connection ends here: back to the pool when this exchange ended
// exactly at a message boundary on both sides and neither side asked to
// close, closed otherwise. A server that answered "connection: close" may
// not have closed yet when the next request would take the connection.
void finish(Exchange& x) {
  // With need_eof the body ended by closing the connection, bytes left in the buffer would be lost
  // to the next exchange, and after a 101 the connection no longer speaks HTTP.
  const bool reusable = !x.timed_out && x.body_complete && x.parser->is_done() &&
                        !x.parser->need_eof() && x.parser->keep_alive() && x.keep_alive &&
                        x.buffer.size() == 0 && x.parser->status != 101 && x.stream &&
                        x.stream->is_open();
  x.timer.cancel();
  if (reusable) x.impl->put_idle(x.key, std::move(*x.stream));
  // The optional still holds a moved-from stream when the connection went to the pool. Emptying it
  // also means that a deadline already queued finds nothing to close.
  x.stream.reset();
  x.finished = true;
}

// Ends the exchange without offering the connection to the pool, for a body that failed or was not
// read to its end.
void abandon(Exchange& x) {
  x.timer.cancel();
  x.stream.reset();
  x.finished = true;
}

asio::awaitable<SourcePiece> next_piece(std::shared_ptr<BodySource> source) {
  // The coroutine's own pointer keeps the source alive for the whole read.
  co_return co_await source->next();
}

// Passes the body source on as its pieces come: as they are, to make up
// its announced length, or each as a chunk when there is none. A source
// that stalls is given up at the deadline like any other part of the
// request.
asio::awaitable<Result<void, HttpError>> send_body(std::shared_ptr<Exchange> x,
                                                   std::shared_ptr<BodySource> source,
                                                   std::optional<std::uint64_t> announced,
                                                   Clock::time_point deadline) {
  const bool chunked = !announced;
  const std::uint64_t length = announced.value_or(0);
  std::uint64_t sent = 0;
  for (;;) {
    // The deadline handler can only close the stream, which does not wake a stalled source, hence
    // the race. The operator cancels the loser and waits for it as well, so next() has to react to
    // cancellation for the deadline to take effect.
    auto race = next_piece(source) || sleep_until(deadline);
    auto raced = co_await std::move(race);
    // A piece can win the race although the deadline handler has already closed the stream, so the
    // flag is checked too.
    if (raced.index() == 1 || x->timed_out) co_return fail(timed_out_error(*x, true, false));
    SourcePiece& piece = std::get<0>(raced);
    if (!piece || !piece->ok()) {
      std::string why = "reading the request body failed";
      if (piece) why += ": " + piece->error().message;
      co_return fail(error(HttpErrorKind::body_source_failed, std::move(why), true));
    }
    std::optional<std::string>& bytes = **piece;
    // No bytes means the source has ended. With an announced length nothing more is written, and
    // the count must match exactly.
    if (!bytes && !chunked) {
      if (sent == length) co_return Result<void, HttpError>();
      co_return fail(error(HttpErrorKind::body_source_failed,
                           "the request body ended after " + std::to_string(sent) + " of its " +
                               std::to_string(length) + " bytes",
                           true));
    }
    // `sent` never passes `length`, so the subtraction cannot wrap. With a length of 10 and 8
    // sent, a piece of 3 bytes is refused before any of it is written.
    if (bytes && !chunked && bytes->size() > length - sent) {
      co_return fail(
          error(HttpErrorKind::body_source_failed,
                "the request body is longer than its " + std::to_string(length) + " bytes", true));
    }
    // An empty chunk would end the body.
    if (bytes && bytes->empty()) continue;
    error_code ec;
    if (!bytes) {
      // A chunked body ends with this zero-size chunk; without it the server would go on waiting.
      co_await asio::async_write(*x->stream, http::make_chunk_last(),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (chunked) {
      co_await asio::async_write(*x->stream, http::make_chunk(asio::buffer(*bytes)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(*x->stream, asio::buffer(*bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (x->timed_out) co_return fail(timed_out_error(*x, true, false));
      co_return fail(error(HttpErrorKind::transport_failed,
                           "sending the request failed: " + ec.message(), true));
    }
    if (!bytes) co_return Result<void, HttpError>();
    sent += bytes->size();
  }
}

// Connects (or takes a pooled connection), sends the request and reads the
// answer's status and headers; the body is left for `read_body`.
asio::awaitable<Result<HttpResponse, HttpError>> start_exchange(std::shared_ptr<Exchange> x,
                                                                HttpRequest request, bool whole) {
  const auto executor = co_await asio::this_coro::executor;
  HttpClient::Impl& impl = *x->impl;
  // The URL and the message are checked before a connection is taken, so a bad request costs no
  // pooled one.
  auto target = parse_target(request.url);
  if (!target) co_return fail(std::move(target).error());
  auto message = build_request(request, target->host_header, target->path_and_query);
  if (!message) co_return fail(std::move(message).error());
  // An answer to HEAD may announce a length but carries no body, so the parser has to know not to
  // wait for one.
  const bool is_head = message->method() == http::verb::head;
  const bool streamed = is_streamed(request);

  x->total = request.timeout.value_or(impl.settings.total_timeout);
  // One deadline covers connecting, sending and reading the body; time spent in one step is
  // missing from the next.
  const auto deadline = Clock::now() + x->total;
  x->key = PoolKey{target->endpoint.scheme, target->endpoint.host, target->endpoint.port};
  x->keep_alive = message->keep_alive();
  if (whole) x->max_body = request.max_response_body;
  x->buffer.reserve(kReadPiece);

  x->stream = impl.take_idle(x->key);
  if (!x->stream) {
    // The cast rounds towards zero, so less than a millisecond left counts as timed out.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) co_return fail(timed_out_error(*x, false, false));
    // Tells which limit a connect timeout hit. With 30 s in total and 5 s for connecting, silence
    // ends as connect_failed after 5 s; with 2 s in total it ends as a timeout.
    const bool total_bound = remaining <= impl.settings.connect_timeout;
    auto connected = co_await async_connect_stream(
        executor, target->endpoint, std::min(remaining, impl.settings.connect_timeout), impl.tls);
    if (!connected) {
      Error& e = connected.error();
      if (e.code == "connect_timeout" && total_bound) {
        co_return fail(timed_out_error(*x, false, false));
      }
      if (e.code == "tls_failed") co_return fail(error(HttpErrorKind::tls_failed, e.message));
      if (e.code == "invalid_endpoint") {
        co_return fail(error(HttpErrorKind::invalid_request, e.message));
      }
      co_return fail(error(HttpErrorKind::connect_failed, e.message));
    }
    x->stream.emplace(std::move(connected).value());
  }

  // Armed only now, because connecting has its own limit and there was no stream to close before.
  x->timer.expires_at(deadline);
  // Closing the stream makes the pending read or write complete with an error, which resumes the
  // exchange. The weak pointer keeps the timer from holding its own exchange alive.
  x->timer.async_wait([weak = std::weak_ptr<Exchange>(x)](const error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      s->timed_out = true;
      if (s->stream) s->stream->close();
    }
  });

  error_code ec;
  // Refers to `message`, which therefore has to stay in this frame until the write is done.
  http::request_serializer<http::string_body> serializer(*message);
  std::size_t written = 0;
  // Only the head goes out here; send_body writes and frames the body itself.
  if (streamed) {
    written = co_await http::async_write_header(*x->stream, serializer,
                                                asio::redirect_error(asio::use_awaitable, ec));
  } else {
    written = co_await http::async_write(*x->stream, serializer,
                                         asio::redirect_error(asio::use_awaitable, ec));
  }
  // The request counts as sent once any byte was written, since the server may have seen part of
  // it.
  if (ec) {
    if (x->timed_out) co_return fail(timed_out_error(*x, written > 0, false));
    co_return fail(error(HttpErrorKind::transport_failed,
                         "sending the request failed: " + ec.message(), written > 0));
  }
  if (streamed) {
    auto sent = co_await send_body(x, request.body_source, request.body_source_length, deadline);
    if (!sent.ok()) co_return fail(std::move(sent).error());
  }

  for (;;) {
    // A parser reads one message, so each answer gets a new one. The buffer stays, as it may
    // already hold the start of the next answer.
    x->parser.emplace(x->max_body, is_head);
    co_await http::async_read_header(*x->stream, x->buffer, *x->parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (x->timed_out) co_return fail(timed_out_error(*x, true, false));
      // Beast compares an announced length with the limit when the head ends, so this can come up
      // before any of the body is read.
      if (ec == http::error::body_limit) {
        co_return fail(error(HttpErrorKind::response_too_large,
                             "the response body is over " + std::to_string(*x->max_body) + " bytes",
                             true, true));
      }
      if (ec == http::error::header_limit) {
        co_return fail(
            error(HttpErrorKind::response_too_large, "the response head is over its limit", true));
      }
      // The two codes left out mean that the connection ended early, not that its bytes were
      // wrong, so they are reported as transport_failed below.
      if (is_parse_error(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        co_return fail(error(HttpErrorKind::malformed_response,
                             "the response is not valid HTTP: " + ec.message(), true));
      }
      co_return fail(error(HttpErrorKind::transport_failed,
                           "the connection failed before a response: " + ec.message(), true));
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (x->parser->status >= 100 && x->parser->status < 200 && x->parser->status != 101) continue;
    // A 101 leaves the loop too, since no further HTTP answer follows it.
    break;
  }

  HttpResponse head;
  head.status = x->parser->status;
  head.headers = std::move(x->parser->headers);
  // An answer without a body (to HEAD, 204, 304, an empty one) frees its
  // connection at once.
  if (x->parser->is_done()) finish(*x);
  co_return head;
}

// Reads the body on: the bytes of the next read (`whole`: the rest of the
// body), none at its end.
asio::awaitable<ChunkOutcome> read_body(std::shared_ptr<Exchange> x, bool whole) {
  // abandon sets `finished` as well, so without this check a call after a failure would look like
  // the normal end of the body.
  if (x->failed) {
    co_return fail(
        error(HttpErrorKind::response_truncated, "the response body already failed", true, true));
  }
  // Body bytes that came in with the head are returned without another read. One read may also
  // yield none, for example when only a chunk's size line arrived, so the loop goes on until there
  // are some.
  while (!x->finished && (whole || x->parser->body.empty())) {
    error_code ec;
    co_await http::async_read_some(*x->stream, x->buffer, *x->parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // With neither a length nor chunks, only the close marks the end of the body. With either of
      // them, an early close is a truncation.
      const bool eof_delimited = !x->parser->content_length() && !x->parser->chunked();
      std::optional<HttpError> failure;
      if (x->timed_out) {
        failure = timed_out_error(*x, true, true);
      } else if (ec == http::error::body_limit) {
        failure =
            error(HttpErrorKind::response_too_large,
                  "the response body is over " + std::to_string(x->max_body.value_or(0)) + " bytes",
                  true, true);
      } else if (ec == asio::ssl::error::stream_truncated && eof_delimited) {
        // The body runs until the connection closes and the peer closed it
        // without close_notify: keep what came, marked as unconfirmed.
        error_code eof_ec;
        // Tells the parser that the close ended the message. It then counts as done, and finish
        // below drops the connection because `body_complete` is false.
        x->parser->put_eof(eof_ec);
        if (eof_ec) {
          failure = error(HttpErrorKind::malformed_response,
                          "the response is not valid HTTP: " + eof_ec.message(), true, true);
        } else {
          x->body_complete = false;
        }
      } else if (is_parse_error(ec) && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        failure = error(HttpErrorKind::malformed_response,
                        "the response is not valid HTTP: " + ec.message(), true, true);
      } else {
        failure =
            error(HttpErrorKind::response_truncated,
                  "the connection failed during the response body: " + ec.message(), true, true);
      }
      if (failure) {
        x->failed = true;
        abandon(*x);
        co_return fail(std::move(*failure));
      }
    }
    // Done as soon as the last byte is parsed, so the connection is free even if the caller never
    // asks for the end.
    if (x->parser->is_done()) finish(*x);
  }
  std::string bytes = std::move(x->parser->body);
  // A moved-from string may hold anything, and the loop above relies on this being empty.
  x->parser->body.clear();
  // The loop stops with no bytes only at the body's end. When the last bytes arrive they are
  // returned first, and the next call reports the end.
  if (bytes.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(bytes));
}

asio::awaitable<HeadOutcome> send_whole(std::shared_ptr<Exchange> x, HttpRequest request) {
  auto head = co_await start_exchange(x, std::move(request), true);
  if (!head.ok()) co_return fail(std::move(head).error());
  ChunkOutcome body = co_await read_body(x, true);
  if (!body->ok()) co_return fail(std::move(*body).error());
  HttpResponse response = std::move(*head);
  // An empty body gives no bytes, and `response.body` is then left as it was.
  if (std::optional<std::string>& bytes = **body) response.body = std::move(*bytes);
  response.body_complete = x->body_complete;
  co_return response;
}

// Passing false leaves `max_body` unset, so a body handed on in pieces has no size limit here.
asio::awaitable<HeadOutcome> send_head(std::shared_ptr<Exchange> x, HttpRequest request) {
  co_return co_await start_exchange(std::move(x), std::move(request), false);
}

}  // namespace

HttpBodyReader::HttpBodyReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpBodyReader::HttpBodyReader(HttpBodyReader&&) noexcept = default;
HttpBodyReader& HttpBodyReader::operator=(HttpBodyReader&&) noexcept = default;

HttpBodyReader::~HttpBodyReader() {
  // A reader that was moved from has no exchange to end.
  if (!state_) return;
  // A body not read to its end leaves the connection mid-message: it is
  // closed, on the strand that owns it.
  auto x = std::move(state_);
  // Copied out first, because the same call to post moves `x` into the handler.
  auto strand = x->strand;
  asio::post(strand, [x = std::move(x)] {
    if (!x->finished) abandon(*x);
  });
}

asio::awaitable<Result<std::optional<std::string>, HttpError>> HttpBodyReader::next_chunk() {
  // This copy keeps the exchange alive if the reader is destroyed while the read is under way.
  auto x = state_;
  if (!x) {
    co_return fail(
        error(HttpErrorKind::response_truncated, "the response body was handed on", true, true));
  }
  try {
    ChunkOutcome outcome = co_await run_on(x->strand, read_body(x, false));
    co_return std::move(*outcome);
  } catch (const std::exception& e) {
    co_return fail(error(HttpErrorKind::response_truncated,
                         std::string("reading the response body failed: ") + e.what(), true, true));
  }
}

// True from the start, so it says something about the body only after next_chunk has reported the
// end.
bool HttpBodyReader::body_complete() const { return state_ && state_->body_complete; }

Result<HttpClient, Error> HttpClient::create(asio::any_io_executor executor,
                                             HttpClientSettings settings) {
  // Made once and shared by the client's connections, so a TLS setup problem shows here and not at
  // each request.
  auto tls = make_tls_context(settings.tls);
  if (!tls) return fail(std::move(tls).error());
  return HttpClient(
      std::make_shared<Impl>(std::move(executor), std::move(settings), std::move(tls).value()));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// The client itself is needed only until the exchange has been made, which happens when the
// coroutine starts; from then on the exchange holds the pool.
asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  // Each exchange runs on a strand of its own, so the deadline handler never
  // runs beside a step.
  auto x = std::make_shared<Exchange>(asio::make_strand(impl_->executor), impl_);
  try {
    HeadOutcome outcome = co_await run_on(x->strand, send_whole(x, std::move(request)));
    co_return std::move(*outcome);
  } catch (const std::exception& e) {
    // An exception does not tell how far the exchange got, so the request is reported as possibly
    // sent.
    co_return fail(error(HttpErrorKind::transport_failed,
                         std::string("the request failed: ") + e.what(), true));
  }
}

asio::awaitable<Result<HttpStreamedResponse, HttpError>> HttpClient::send_streaming(
    HttpRequest request) {
  auto x = std::make_shared<Exchange>(asio::make_strand(impl_->executor), impl_);
  try {
    HeadOutcome outcome = co_await run_on(x->strand, send_head(x, std::move(request)));
    if (!outcome->ok()) co_return fail(std::move(*outcome).error());
    HttpResponse& head = **outcome;
    // The reader takes over the exchange with its deadline still running, so the total timeout
    // also counts the time the caller spends between chunks. If the answer had no body, the
    // exchange has already finished and the first next_chunk reports the end.
    co_return HttpStreamedResponse{head.status, std::move(head.headers), HttpBodyReader(x)};
  } catch (const std::exception& e) {
    co_return fail(error(HttpErrorKind::transport_failed,
                         std::string("the request failed: ") + e.what(), true));
  }
}

}  // namespace brackwen::net
