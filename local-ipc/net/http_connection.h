// One HTTP/1.1 client connection over a byte stream that is already open
// (the Daemon's socket): requests go one at a time, each answer read whole
// before the next request. Nothing is retried and nothing reconnects; once a
// request fails or runs past its deadline the connection is closed for good.
//
// Not safe for concurrent use: call it from one thread or strand, the one
// that runs the stream's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/http_client.h"

namespace brackwen::net {

struct HttpResponseHead {
  int status = 0;
  // Names in lower case; order and repeated names kept as received.
  HttpHeaders headers;
};

class HttpConnection {
 public:
  explicit HttpConnection(ByteStream stream);
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
  ~HttpConnection();

  // True while the connection can carry a request.
  bool is_open() const;

  // Sends `request` and reads the answer's status and headers. `request.url`
  // is the target in origin form ("/path?query"); the headers go out in the
  // order given, "host" among them (none is added), "accept: */*" unless an
  // "accept" is given, the body framed by this client. `deadline` bounds the
  // whole exchange, the body included: when it passes, the stream is closed
  // and the pending step fails with the kind timeout. `request.timeout` and
  // `request.body_source` are not used; `request.max_response_body` bounds
  // the body that `read_body` collects.
  boost::asio::awaitable<Result<HttpResponseHead, HttpError>> send(
      HttpRequest request, std::chrono::steady_clock::time_point deadline);

  // The rest of the answer to the last `send`.
  boost::asio::awaitable<Result<std::string, HttpError>> read_body();

  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brackwen::net
