#include "local-ipc/net/byte_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Records the size of each write that reaches the transport.
class RecordingTransport final : public Transport {
 public:
  RecordingTransport(asio::any_io_executor executor, std::vector<std::size_t>& writes)
      : executor_(std::move(executor)), writes_(writes) {}

  asio::any_io_executor get_executor() override { return executor_; }
  void async_read_some(asio::mutable_buffer, ReadWriteHandler handler) override {
    asio::post(executor_,
               [h = std::move(handler)]() mutable { std::move(h)(asio::error::eof, 0); });
  }
  void async_write_some(asio::const_buffer buffer, std::vector<char> owned,
                        ReadWriteHandler handler) override {
    writes_.push_back(buffer.size());
    owned_ = std::move(owned);
    asio::post(executor_, [h = std::move(handler), n = buffer.size()]() mutable {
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
  std::vector<std::size_t>& writes_;
  std::vector<char> owned_;
};

TEST(ByteStreamTest, CoalescesSmallGatheredWrites) {
  struct Case {
    std::string name;
    std::vector<std::size_t> parts;
    std::vector<std::size_t> writes;
  };
  const std::vector<Case> cases = {
      {"header and body", {40, 12}, {52}},
      {"frame header, empty part, payload", {2, 0, 5}, {7}},
      {"one buffer", {9}, {9}},
      {"large first part goes alone", {64 * 1024, 8}, {64 * 1024, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<std::size_t> writes;
    ByteStream stream(std::make_unique<RecordingTransport>(io.get_executor(), writes));
    std::vector<std::string> storage;
    std::vector<asio::const_buffer> buffers;
    for (std::size_t size : c.parts) storage.emplace_back(size, 'x');
    for (const auto& part : storage) buffers.push_back(asio::buffer(part));
    error_code result = asio::error::would_block;
    std::size_t total = 0;
    asio::async_write(stream, buffers, [&](error_code ec, std::size_t n) {
      result = ec;
      total = n;
    });
    io.run();
    EXPECT_FALSE(result);
    EXPECT_EQ(writes, c.writes);
    std::size_t expected = 0;
    for (std::size_t size : c.parts) expected += size;
    EXPECT_EQ(total, expected);
  }
}

TEST(ByteStreamTest, RefusesEndpointsItCannotReach) {
  asio::io_context io;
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
    io.restart();
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().code, "invalid_endpoint");
  }
}

}  // namespace
}  // namespace brackwen::net
