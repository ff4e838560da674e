// The relay's HTTP/1.1 server on a loopback TCP listener. It only frames
// requests: every request, whatever its method and target, goes to one
// handler together with its connection's peer address, and the handler
// decides (the guard lives there). Because 127.0.0.1 is open to every local
// user, the server bounds what a client can hold before the handler sees a
// request: the head must arrive within kHeadReadTimeout and kMaxHeadBytes, and
// at most kMaxConnections connections are served at once (more wait in the
// listen queue).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "local-ipc/base/io_error.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/platform/tcp_owner.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::worker::harness {

inline constexpr std::chrono::milliseconds kHeadReadTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxConnections = 16;
// How long a connection whose request body was left unread (refused, or over
// its limit) keeps reading and dropping what its client still sends after
// the answer, so that the client reads the answer instead of a reset.
inline constexpr std::chrono::milliseconds kUnreadBodyDrainTime = std::chrono::seconds(2);

enum class BodyReadFailure { kTooLarge, kFailed };

struct RelayRequest {
  std::string method;
  std::string target;
  // Names in lower case, in the order received.
  net::HttpHeaders headers;
  ipc::Ipv4Endpoint peer;
  // Reads the body whole, at most `limit` bytes; a declared length above it
  // fails at once, without reading. Not called: the body stays unread and
  // the connection closes after the answer.
  std::function<boost::asio::awaitable<Result<std::string, BodyReadFailure>>(std::size_t limit)>
      read_body;
};

// An answer; an empty content type sends none. Every answer carries its
// length.
struct RelayResponse {
  int status = 0;
  std::string content_type;
  std::string body;
};

using RelayHandler = std::function<boost::asio::awaitable<RelayResponse>(RelayRequest)>;

class RelayServer {
 public:
  // Serves on `listener` (taken) with `handler`, on a strand of `executor`.
  RelayServer(boost::asio::any_io_executor executor, ipc::UniqueFd listener, RelayHandler handler,
              std::chrono::milliseconds head_timeout = kHeadReadTimeout);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Serves until stop() or until the listener fails; then completes. Call
  // once.
  boost::asio::awaitable<void> run();

  // Safe from any thread, more than once. No new connection is taken, idle
  // connections close, and every request still being answered gets 503
  // with an empty body while its handler is abandoned.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brackwen::worker::harness
