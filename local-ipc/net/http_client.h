// The HTTP/1.1 client for the remote service and other outside servers: one
// request, one answer, over the shared byte stream, either collected whole or
// handed back as it arrives. It follows no redirect, repeats no request, uses
// no proxy and sets no user agent; idle connections are kept per origin for a
// while and reused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/net/body_source.h"
#include "local-ipc/net/byte_stream.h"

namespace brackwen::net {

inline constexpr std::chrono::milliseconds kDefaultTotalTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds kDefaultPoolIdleTimeout = std::chrono::seconds(90);
inline constexpr std::size_t kDefaultMaxResponseBody = 100'000'000;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  // Absolute "http" or "https" URL; the path and query are sent exactly as
  // written, the fragment is not sent.
  std::string url;
  // Sent in this order. "host" is added unless given, "accept: */*" unless an
  // "accept" is given; "content-length" and "transfer-encoding" are replaced
  // by the client's own framing of `body`.
  HttpHeaders headers;
  std::string body;
  // A body read piece by piece in place of `body`, so that it is never held
  // whole: with a length, sent with it as its "content-length", and the
  // request fails when the source fails or gives more or fewer bytes;
  // without one, sent in chunks as its pieces come, and the request fails
  // when the source fails. A length of 0 leaves the source unread.
  std::shared_ptr<BodySource> body_source;
  std::optional<std::uint64_t> body_source_length;
  // Replaces the client's total timeout for this request (connecting,
  // sending and the whole answer, however it is read).
  std::optional<std::chrono::milliseconds> timeout;
  // Largest answer body that `send` collects; a streamed answer has no limit.
  std::size_t max_response_body = kDefaultMaxResponseBody;
};

struct HttpResponse {
  int status = 0;
  // Names in lower case; order and repeated names kept as received.
  HttpHeaders headers;
  std::string body;
  // False only for a body that ran until the connection closed and that TLS
  // could not confirm as whole (the peer closed without close_notify). A body
  // whose length was announced is never returned short: that is an error.
  bool body_complete = true;
};

enum class HttpErrorKind {
  invalid_request,     // the URL, method or a header cannot be sent
  connect_failed,      // resolving or connecting failed, or took over the connect timeout
  tls_failed,          // handshake failed or the certificate or host name did not verify
  timeout,             // the total timeout ran out
  transport_failed,    // the connection failed before the answer's status and headers arrived
  response_truncated,  // the connection failed after the status and headers had arrived
  response_too_large,  // the answer's head or body is over its limit
  malformed_response,  // the answer is not valid HTTP/1.1
  body_source_failed,  // the request's body source failed or gave more or fewer bytes than
                       // announced
};

// Stable snake_case code of each kind ("connect_failed", "timeout", ...).
std::string_view http_error_code(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport_failed;
  // Never holds header values or the body, so it is safe to print.
  std::string message;
  // Some of the request may have reached the server, which may have acted on it.
  bool request_sent = false;
  // The status and headers of the answer had arrived.
  bool head_received = false;

  std::string_view code() const { return http_error_code(kind); }
};

// The body of an answer as it arrives. It owns the connection: the
// connection goes back to the pool only after the whole body has been read,
// and a reader dropped before that closes it. The total timeout of the
// request still runs while the body is read.
class HttpBodyReader {
 public:
  HttpBodyReader(HttpBodyReader&&) noexcept;
  HttpBodyReader& operator=(HttpBodyReader&&) noexcept;
  ~HttpBodyReader();

  // The next bytes as they arrive (never empty), undecoded apart from the
  // chunked framing; none at the body's end. Errors have the kinds of the
  // answer's body (timeout, response_truncated, malformed_response). Not to
  // be called again after the end or an error.
  boost::asio::awaitable<Result<std::optional<std::string>, HttpError>> next_chunk();

  // After the end: false only for a body that ran until the connection
  // closed and that TLS could not confirm as whole.
  bool body_complete() const;

  struct State;
  explicit HttpBodyReader(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

struct HttpStreamedResponse {
  int status = 0;
  // Names in lower case; order and repeated names kept as received.
  HttpHeaders headers;
  HttpBodyReader body;
};

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds total_timeout = kDefaultTotalTimeout;
  // An idle pooled connection is closed after this long.
  std::chrono::milliseconds pool_idle_timeout = kDefaultPoolIdleTimeout;
  TlsSettings tls;
};

class HttpClient {
 public:
  // Fails (code "tls_failed") when the TLS configuration cannot be built.
  static Result<HttpClient, Error> create(boost::asio::any_io_executor executor,
                                          HttpClientSettings settings = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Safe to call from several coroutines and threads at once.
  boost::asio::awaitable<Result<HttpResponse, HttpError>> send(HttpRequest request);
  // The same exchange, returned once the answer's status and headers have
  // arrived; the body follows through the reader.
  boost::asio::awaitable<Result<HttpStreamedResponse, HttpError>> send_streaming(
      HttpRequest request);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace brackwen::net
