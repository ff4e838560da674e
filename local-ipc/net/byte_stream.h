// One type-erased asynchronous byte stream. Beast's HTTP and WebSocket code is
// instantiated over this one type only; the transports (Unix socket, plain
// TCP, TLS over TCP) live behind a small interface in byte_stream.cpp, which
// keeps the expensive stream templates out of every other translation unit.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "local-ipc/base/result.h"

namespace brackwen::net {

using ReadWriteHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using ShutdownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// The pieces of one write: an HTTP header's lines and its body, a WebSocket
// frame's header and payload. A write takes at most kMaxWriteBuffers of them,
// as many as one system call does, and the caller writes the rest after.
inline constexpr std::size_t kMaxWriteBuffers = 64;
using WriteBuffers = std::span<const boost::asio::const_buffer>;

// What a transport provides. Implementations live in byte_stream.cpp.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual void async_read_some(boost::asio::mutable_buffer buffer, ReadWriteHandler handler) = 0;
  // Writes some of the bytes of `buffers`, in order, as one write. The array
  // of buffers may end with the call; the bytes they point to live until
  // the handler runs.
  virtual void async_write_some(WriteBuffers buffers, ReadWriteHandler handler) = 0;
  // Orderly end of the stream: TLS close_notify where there is one, then a
  // send shutdown.
  virtual void async_shutdown(ShutdownHandler handler) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // For a connection that sits idle between requests: true while nothing has
  // arrived on it and the peer has not closed it, so that it may carry the
  // next request.
  virtual bool idle_alive() = 0;
};

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit ByteStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;

  executor_type get_executor() { return transport_->get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          transport_->async_read_some(first_non_empty(bufs), std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          start_write(bufs, std::move(handler));
        },
        token, buffers);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { transport_->async_shutdown(std::move(handler)); }, token);
  }

  void close() { transport_->close(); }
  bool is_open() const { return transport_ && transport_->is_open(); }
  bool idle_alive() { return transport_ && transport_->idle_alive(); }

 private:
  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer first_non_empty(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  // The pieces go to the transport together: each transport writes them as
  // one write (one TLS record, one TCP segment where they fit), never as
  // several small ones that delayed ACKs would stall.
  template <class ConstBufferSequence>
  void start_write(const ConstBufferSequence& buffers, ReadWriteHandler handler) {
    std::array<boost::asio::const_buffer, kMaxWriteBuffers> pieces;
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) pieces[count++] = b;
    }
    transport_->async_write_some(WriteBuffers(pieces.data(), count), std::move(handler));
  }

  std::unique_ptr<Transport> transport_;
};

// A connected Unix stream socket (already open, non-blocking not required).
ByteStream make_unix_stream(const boost::asio::any_io_executor& executor, int fd);

// A connected TCP socket, such as one a loopback server accepted; the stream
// takes the descriptor and sets TCP_NODELAY on it.
ByteStream make_tcp_stream(const boost::asio::any_io_executor& executor, int fd);

// Where an outgoing connection goes: scheme "http" (plain TCP) or "https"
// (TLS over TCP), a DNS name or an IP literal (IPv6 without brackets), a port.
struct Endpoint {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(5);
// TCP keep-alive of outgoing connections: the first probe after this much
// silence, then one each interval, and the connection is dropped after the
// last unanswered probe.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 3;

struct TlsSettings {
#ifdef BRACKWEN_TEST_TLS_ROOTS
  // Test builds only: one more trusted root certificate (PEM) beside the
  // system store, for servers that tests start with a throw-away CA.
  std::string extra_test_root_pem;
#endif
};

// Client TLS configuration shared by many connections: TLS 1.2 and 1.3 only,
// the peer's chain verified against the system store, the host name checked.
struct TlsContext;

// Errors have the code "tls_failed".
Result<std::shared_ptr<const TlsContext>, Error> make_tls_context(const TlsSettings& settings = {});

// Resolves the host, connects to the first address that answers and, for
// "https", completes the TLS handshake, all within `timeout`. `tls` may be
// null, in which case a context with default settings is made for this one
// connection. Error codes: "invalid_endpoint", "connect_failed" (resolving or
// connecting failed), "connect_timeout", "tls_failed" (handshake or
// verification failed).
boost::asio::awaitable<Result<ByteStream, Error>> async_connect_stream(
    boost::asio::any_io_executor executor, Endpoint endpoint,
    std::chrono::milliseconds timeout = kDefaultConnectTimeout,
    std::shared_ptr<const TlsContext> tls = nullptr);

// Hooks that Beast's WebSocket stream finds by argument-dependent lookup.
// Teardown ends the stream in an orderly way (TLS close_notify, send
// shutdown, then waiting for the peer to close); a peer that simply closes
// counts as a clean end.
void teardown(boost::beast::role_type role, ByteStream& stream, boost::system::error_code& ec);
void async_teardown_erased(boost::beast::role_type role, ByteStream& stream,
                           ShutdownHandler handler);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, TeardownHandler&& handler) {
  async_teardown_erased(role, stream, ShutdownHandler(std::forward<TeardownHandler>(handler)));
}
// Used by Beast's timeouts to abort a stalled WebSocket.
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

}  // namespace brackwen::net
