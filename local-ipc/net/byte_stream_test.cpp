/*
 * Checks how ByteStream hands a list of buffers to its transport, first with a recording fake and
 * then over a real socket pair, and how connecting refuses unusable endpoints. The fake posts its
 * completions to the io_context, so a test starts an operation, calls run() and only then looks at
 * the results. In the socket test a second thread drains the peer end while the test's own thread
 * runs the writes.
 */
#include "local-ipc/net/byte_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local-ipc/platform/unique_fd.h"

namespace brackwen::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Records the sizes of the pieces of each write that reaches the transport,
// and takes the whole of every write.
class RecordingTransport final : public Transport {
 public:
  RecordingTransport(asio::any_io_executor executor, std::vector<std::vector<std::size_t>>& writes)
      : executor_(std::move(executor)), writes_(writes) {}

  asio::any_io_executor get_executor() override { return executor_; }
  void async_read_some(asio::mutable_buffer, ReadWriteHandler handler) override {
    // The handler is posted, not called here, because Asio callers expect no completion from
    // inside the initiating call.
    asio::post(executor_,
               [h = std::move(handler)]() mutable { std::move(h)(asio::error::eof, 0); });
  }
  void async_write_some(WriteBuffers buffers, ReadWriteHandler handler) override {
    std::vector<std::size_t>& pieces = writes_.emplace_back();
    for (const asio::const_buffer& piece : buffers) pieces.push_back(piece.size());
    // The byte count is taken in the capture, while the array of buffers still exists; by the time
    // the handler runs, start_write has returned and its array is gone.
    asio::post(executor_, [h = std::move(handler), n = asio::buffer_size(buffers)]() mutable {
      std::move(h)(error_code{}, n);
    });
  }
  void async_shutdown(ShutdownHandler handler) override {
    asio::post(executor_, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
  }
  void close() override {}
  bool is_open() const override { return true; }
  bool idle_alive() override { return true; }

 private:
  asio::any_io_executor executor_;
  // Owned by the test, which declares it before the stream so that it outlives this transport.
  std::vector<std::vector<std::size_t>>& writes_;
};

TEST(ByteStreamTest, HandsThePiecesOfAWriteOverTogether) {
  struct Case {
    std::string name;
    std::vector<std::size_t> parts;
    std::vector<std::size_t> written;  // the pieces of the one write
  };
  // The second case shows an empty part being dropped: 2, 0, 5 arrives as 2, 5. The last offers 70
  // one-byte parts, of which one write takes 64, so the reported total is 64 as well.
  const std::vector<Case> cases = {
      {"header and body", {40, 12}, {40, 12}},
      {"frame header, empty part, payload", {2, 0, 5}, {2, 5}},
      {"one buffer", {9}, {9}},
      {"more pieces than one write takes", std::vector<std::size_t>(70, 1),
       std::vector<std::size_t>(kMaxWriteBuffers, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<std::vector<std::size_t>> writes;
    ByteStream stream(std::make_unique<RecordingTransport>(io.get_executor(), writes));
    std::vector<std::string> storage;
    std::vector<asio::const_buffer> buffers;
    for (std::size_t size : c.parts) storage.emplace_back(size, 'x');
    // Buffers are taken only once the storage is full, since a growing vector moves its strings
    // and short ones keep their bytes inside the object.
    for (const auto& part : storage) buffers.push_back(asio::buffer(part));
    // Starts as an error, so a handler that never runs fails the test.
    error_code result = asio::error::would_block;
    std::size_t total = 0;
    stream.async_write_some(buffers, [&](error_code ec, std::size_t n) {
      result = ec;
      total = n;
    });
    io.run();
    EXPECT_FALSE(result);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], c.written);
    std::size_t expected = 0;
    for (std::size_t size : c.written) expected += size;
    EXPECT_EQ(total, expected);
  }
}

// Many pieces and one larger than the socket takes at once: the socket's
// gathered sends must deliver every byte in order, across the waits for room.
TEST(ByteStreamTest, GatheredWritesArriveWholeOverAUnixSocket) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ipc::UniqueFd peer(ends[1]);
  asio::io_context io;
  ByteStream stream = make_unix_stream(io.get_executor(), ends[0]);

  std::vector<std::string> storage;
  // Numbered pieces make a swap or a loss visible. The 151 buffers are also more than one write
  // takes, so async_write has to come back for the rest.
  for (int i = 0; i < 100; ++i) storage.push_back("piece " + std::to_string(i) + ";");
  storage.push_back(std::string(4 * 1024 * 1024, 'L'));
  for (int i = 100; i < 150; ++i) storage.push_back("piece " + std::to_string(i) + ";");
  std::string expected;
  std::vector<asio::const_buffer> buffers;
  for (const auto& part : storage) {
    expected += part;
    buffers.push_back(asio::buffer(part));
  }

  std::string received;
  // The reader has to run beside io.run(): the large piece does not fit in the socket's buffer,
  // and the writes finish only as the peer makes room.
  std::thread reader([&] {
    char chunk[65536];
    // Counts bytes instead of waiting for the end of the stream, because the writing end stays
    // open until after the join.
    while (received.size() < expected.size()) {
      const ssize_t n = ::read(peer.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  error_code result = asio::error::would_block;
  asio::async_write(stream, buffers, [&](error_code ec, std::size_t) { result = ec; });
  io.run();
  // Joined before `received` is compared, as the thread writes to it without a lock.
  reader.join();
  EXPECT_FALSE(result);
  // Compares to a bool so that a failure does not print two strings of four megabytes.
  EXPECT_TRUE(received == expected)
      << "received " << received.size() << " of " << expected.size() << " bytes, or out of order";
}

TEST(ByteStreamTest, RefusesEndpointsItCannotReach) {
  asio::io_context io;
  // Each endpoint has one fault: an unsupported scheme, an empty host, a zero port.
  for (const Endpoint& endpoint : {Endpoint{"ftp", "127.0.0.1", 21}, Endpoint{"http", "", 80},
                                   Endpoint{"https", "localhost", 0}}) {
    std::optional<Result<ByteStream, Error>> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          outcome.emplace(co_await async_connect_stream(io.get_executor(), endpoint));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // After run() has returned for lack of work the context counts as stopped, and the next round
    // would do nothing without this.
    io.restart();
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().code, "invalid_endpoint");
  }
}

}  // namespace
}  // namespace brackwen::net
