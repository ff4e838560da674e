// Beast's WebSocket stream over the erased byte stream: it must find the
// teardown hooks, and a handshake, a message each way and a close must work.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "local-ipc/net/byte_stream.h"

namespace brackwen::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Completion handler for both coroutines: an exception that escapes one leaves through
// io.run_one() and fails the test, where a handler that ignored it would leave the loop waiting
// for a flag.
void rethrow_escaped(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

TEST(WebSocketOverByteStreamTest, HandshakesExchangesAndCloses) {
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor listens from here on, so the client can
  // connect even before the server coroutine reaches its accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::string server_got;
  error_code server_end;
  bool server_done = false;
  std::string client_got;
  error_code client_close;
  bool client_done = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        // The release takes the descriptor out of the socket, whose destructor would otherwise
        // close it under the stream.
        websocket::stream<ByteStream> ws(make_tcp_stream(io.get_executor(), socket.release()));
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        server_got = beast::buffers_to_string(buffer.data());
        buffer.clear();
        ws.text(true);
        // Named because asio::buffer only points at the bytes, which must outlive the write.
        const std::string reply = "echo: " + server_got;
        co_await ws.async_write(asio::buffer(reply), asio::use_awaitable);
        // This read takes in the client's close frame, and Beast answers it from within the read.
        // Without a read pending here, the client's async_close would wait for that answer.
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, server_end));
        server_done = true;
      },
      rethrow_escaped);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // g++ 12 mishandles a braced temporary inside co_await.
        const Endpoint endpoint{"http", "127.0.0.1", port};
        auto connected = co_await async_connect_stream(io.get_executor(), endpoint);
        if (!connected) throw std::runtime_error(connected.error().message);
        websocket::stream<ByteStream> ws(std::move(connected).value());
        co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        ws.text(true);
        const std::string hello = "hello";
        co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        client_got = beast::buffers_to_string(buffer.data());
        const websocket::close_reason reason(websocket::close_code::normal);
        co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, client_close));
        client_done = true;
      },
      rethrow_escaped);

  // A hang stops io after 20 s and fails the flag check below. The loop runs one handler at a time
  // and ends with both flags set, so a finished exchange does not wait for this timer.
  asio::steady_timer guard(io, std::chrono::seconds(20));
  guard.async_wait([&](const error_code& ec) {
    // Cancelling the timer also calls this handler, with an error; only a real expiry stops io.
    if (!ec) io.stop();
  });
  while (!(server_done && client_done) && !io.stopped()) io.run_one();
  guard.cancel();

  ASSERT_TRUE(server_done && client_done);
  EXPECT_EQ(server_got, "hello");
  EXPECT_EQ(client_got, "echo: hello");
  // The two ends see the same close differently: the side that began it completes without an
  // error, while the side that was reading gets error::closed.
  EXPECT_FALSE(client_close) << client_close.message();
  EXPECT_EQ(server_end, websocket::error::closed);
}

}  // namespace
}  // namespace brackwen::net
