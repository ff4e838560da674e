#include "local-ipc/net/byte_stream.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

namespace brackwen::net {

namespace asio = boost::asio;

namespace {

// Any Asio socket-like stream (Unix or TCP socket) as a Transport.
template <class Socket>
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(Socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  void async_read_some(asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }

  void async_write_some(asio::const_buffer buffer, std::vector<char> owned,
                        ReadWriteHandler handler) override {
    // At most one write is outstanding on a stream, so the coalesced bytes can
    // live here; wrapping the handler instead would hide its associated
    // executor and cancellation slot.
    pending_write_ = std::move(owned);
    socket_.async_write_some(buffer, std::move(handler));
  }

  void async_shutdown(ShutdownHandler handler) override {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    asio::post(socket_.get_executor(),
               [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  bool is_open() const override { return socket_.is_open(); }

 private:
  Socket socket_;
  std::vector<char> pending_write_;
};

}  // namespace

ByteStream make_unix_stream(const asio::any_io_executor& executor, int fd) {
  asio::local::stream_protocol::socket socket(executor);
  socket.assign(asio::local::stream_protocol(), fd);
  return ByteStream(
      std::make_unique<SocketTransport<asio::local::stream_protocol::socket>>(std::move(socket)));
}

}  // namespace brackwen::net
