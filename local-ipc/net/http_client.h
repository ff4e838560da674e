// The HTTP/1.1 client for the remote service and other outside servers: one
// request, one complete answer, over the shared byte stream. It follows no
// redirect, repeats no request, uses no proxy and sets no user agent; idle
// connections are kept per origin for a while and reused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/net/byte_stream.h"
#include "local-ipc/result.h"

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
  // Replaces the client's total timeout for this request (connecting,
  // sending and the whole answer).
  std::optional<std::chrono::milliseconds> timeout;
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

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace brackwen::net
