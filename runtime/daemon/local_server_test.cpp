#include "runtime/daemon/local_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace brackwen::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using ::brackwen::testing::TempDir;

// One request on a fresh connection; the status line of the answer.
std::string request(const std::filesystem::path& socket, const std::string& target) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string bytes =
        "GET " + target + " HTTP/1.1\r\nhost: tolve.local\r\nconnection: close\r\n\r\n";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return raw.substr(0, raw.find("\r\n"));
}

// Requests on different connections do not wait for each other: a handler
// that is busy (here: blocking its thread until another request has been
// handled) leaves the other connections served.
TEST(LocalServer, ConnectionsAreServedInParallel) {
  TempDir dir;
  const auto state = dir.path() / "state";
  ASSERT_TRUE(ipc::create_private_dir(state).ok());
  auto socket = ipc::create_daemon_socket(state);
  ASSERT_TRUE(socket.ok());
  const auto socket_path = state / socket->name;

  std::promise<void> first_entered;
  std::promise<void> second_handled;
  auto second_seen = second_handled.get_future();
  std::atomic<bool> first_saw_second = false;
  LocalHandler handler = [&](LocalRequest r) -> asio::awaitable<LocalResponse> {
    if (r.target == "/first") {
      first_entered.set_value();
      first_saw_second = second_seen.wait_for(3s) == std::future_status::ready;
    } else {
      second_handled.set_value();
    }
    co_return LocalResponse{200, {}, {}};
  };

  asio::io_context io;
  ConnectionThreads connection_threads(2);
  auto stop = std::make_shared<StopSignal>();
  std::promise<void> server_ended;
  asio::co_spawn(asio::make_strand(io),
                 run_local_server(std::move(*socket), handler, stop, connection_threads),
                 [&](std::exception_ptr) { server_ended.set_value(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  auto first = std::async(std::launch::async, [&] { return request(socket_path, "/first"); });
  EXPECT_EQ(first_entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(request(socket_path, "/second"), "HTTP/1.1 200 OK");
  EXPECT_EQ(first.get(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(first_saw_second);

  stop->fire();
  EXPECT_EQ(server_ended.get_future().wait_for(5s), std::future_status::ready);
  io.stop();
  for (auto& thread : threads) thread.join();
}

// A body of known length reaches the handler as it reads it, exactly to its
// end, so that a request sent right behind it is read next; a body the
// handler leaves unread ends the connection after the answer.
TEST(LocalServer, AKnownLengthBodyIsReadOnlyAsTheHandlerAsks) {
  for (const bool read_body : {true, false}) {
    SCOPED_TRACE(read_body ? "read" : "left unread");
    TempDir dir;
    const auto state = dir.path() / "state";
    ASSERT_TRUE(ipc::create_private_dir(state).ok());
    auto socket = ipc::create_daemon_socket(state);
    ASSERT_TRUE(socket.ok());
    const auto socket_path = state / socket->name;

    std::string body_seen;
    LocalHandler handler = [&](LocalRequest r) -> asio::awaitable<LocalResponse> {
      while (read_body && r.body_stream) {
        auto piece = co_await r.body_stream->next();
        if (!piece.ok() || !*piece) break;
        body_seen += **piece;
      }
      co_return LocalResponse{200, {}, r.target};
    };
    asio::io_context io;
    ConnectionThreads connection_threads(1);
    auto stop = std::make_shared<StopSignal>();
    std::promise<void> server_ended;
    asio::co_spawn(asio::make_strand(io),
                   run_local_server(std::move(*socket), handler, stop, connection_threads),
                   [&](std::exception_ptr) { server_ended.set_value(); });
    std::thread runner([&io] { io.run(); });

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string bytes =
        "POST /first HTTP/1.1\r\nhost: tolve.local\r\ncontent-length: 5\r\n\r\nhello"
        "GET /second HTTP/1.1\r\nhost: tolve.local\r\nconnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
      raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    EXPECT_EQ(body_seen, read_body ? "hello" : "");
    EXPECT_NE(raw.find("/first"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("/second") != std::string::npos, read_body) << raw;

    stop->fire();
    EXPECT_EQ(server_ended.get_future().wait_for(5s), std::future_status::ready);
    io.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace brackwen::daemon
