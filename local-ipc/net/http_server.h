// The one HTTP/1.1 server connection of the system, over the shared byte
// stream: it reads each request's head whole, hands the request to a handler
// with its body readable as the handler asks, writes the answer, and keeps
// the connection for the next request while both sides allow it. The local
// API and the loopback model relay each serve their connections with it;
// each brings its own limits and deadlines as settings and its own checks in
// its handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "local-ipc/clock.h"
#include "local-ipc/net/body_source.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/net/stop_signal.h"

namespace brackwen::net {

struct HttpServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as received, undecoded
  // Names in lower case, in the order of their first line; the values of a
  // repeated name come together, in the order received.
  HttpHeaders headers;
  // The framing of the body: chunked, or a "content-length", or neither
  // (no body).
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  // The body, read from the connection only as it is asked for; none when
  // the framing says it is empty, or when it is over the server's limit.
  std::shared_ptr<BodySource> body;
  // The framing announced a body over the server's limit; it is not read.
  bool body_too_large = false;
};

struct HttpServerResponse {
  int status = 200;
  // Sent as given, in this order, names as written.
  HttpHeaders headers;
  // Sent with its "content-length", except in a 204 or 304, and in an answer
  // to HEAD that already names the length of the body it leaves out.
  std::string body;
  // When set, the body in place of `body`, written as it arrives: with the
  // one "content-length" among the headers, else chunked (or, to an
  // HTTP/1.0 client, up to the close). A stream that fails or comes out
  // another length ends the connection with the answer unfinished.
  std::shared_ptr<BodySource> body_stream;
};

struct HttpServerSettings {
  // Largest request head, from the request line to the empty line.
  std::uint32_t max_head = 16 * 1024;
  // The head of the next request must have arrived this long after the
  // connection began to wait for it, or the connection closes.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(5);
  // The clock of that deadline and of the drain below.
  const brackwen::Clock* clock = &SystemClock::instance();
  // A body whose framing announces more than this is not read at all, and
  // one sent in chunks fails once it has grown past it. None: the handler
  // sets its own limit as it reads.
  std::optional<std::uint64_t> max_body;
  // A client that sent "Expect: 100-continue" is told to go on when the
  // handler first reads the body.
  bool send_continue = false;
  // After an answer that left some of its request's body unread, how long
  // the connection still reads and drops what its client sends, so that the
  // client reads the answer instead of a reset. Zero: it closes at once.
  std::chrono::steady_clock::duration unread_body_drain{};
};

// One connection's handler; the connection calls it for one request at a
// time, on the connection's executor.
class HttpServerHandler {
 public:
  virtual ~HttpServerHandler() = default;
  // Sees each request head as read, from the request line to the empty line,
  // before the parser does, and may change its bytes in place.
  virtual void inspect_head(std::span<char> head) { (void)head; }
  // The answer to a request whose body cannot be framed: a
  // "transfer-encoding" whose last coding is not "chunked", or one beside a
  // "content-length". Such a request never reaches `handle`, nothing after
  // its head is read as another request, and the connection closes after
  // this answer, which is written with `body`. By default an empty 400.
  virtual HttpServerResponse unframed_request_answer() {
    return HttpServerResponse{400, {}, "", nullptr};
  }
  virtual boost::asio::awaitable<HttpServerResponse> handle(HttpServerRequest request) = 0;
};

// Serves `stream` until the client closes it, the head of a request is over
// its limit, late or not valid HTTP, a request's body cannot be framed, an
// answer ends the connection or fails, or `stop` fires: between requests
// that closes the connection at once; a request being answered still gets
// its answer, and the connection closes after it. Runs on the calling
// coroutine's executor, which must run one handler at a time and be the
// stream's. Ends with the stream closed.
boost::asio::awaitable<void> serve_http_connection(ByteStream stream, HttpServerSettings settings,
                                                   std::unique_ptr<HttpServerHandler> handler,
                                                   std::shared_ptr<StopSignal> stop);

}  // namespace brackwen::net
