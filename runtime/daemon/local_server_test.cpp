#include "runtime/daemon/local_server.h"

#include <gtest/gtest.h>
#include <poll.h>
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

#include "runtime/daemon/request_checks.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace brackwen::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using ::brackwen::testing::TempDir;

// Sends `bytes` on a fresh connection and reads until the server closes it.
std::string send_and_read(const std::filesystem::path& socket, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return raw;
}

// One request on a fresh connection; the status line of the answer.
std::string request(const std::filesystem::path& socket, const std::string& target) {
  const std::string raw = send_and_read(
      socket, "GET " + target + " HTTP/1.1\r\nhost: tolve.local\r\nconnection: close\r\n\r\n");
  return raw.substr(0, raw.find("\r\n"));
}

// The server on its own socket, run by `io_threads` threads with
// `connection_loops` connection loops, until stop() or the end of the test.
class RunningServer {
 public:
  RunningServer(LocalHandler handler, std::size_t connection_loops, int io_threads,
                const Clock& clock = SystemClock::instance())
      : connection_threads_(connection_loops) {
    const auto state = dir_.path() / "state";
    EXPECT_TRUE(ipc::create_private_dir(state).ok());
    auto socket = ipc::create_daemon_socket(state);
    EXPECT_TRUE(socket.ok());
    if (!socket.ok()) return;
    socket_path_ = state / socket->name;
    asio::co_spawn(
        asio::make_strand(io_),
        run_local_server(std::move(*socket), std::move(handler), stop_, connection_threads_, clock),
        [this](std::exception_ptr) { server_ended_.set_value(); });
    for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RunningServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // Fires the graceful shutdown; true when the server ended in time.
  bool stop() {
    stop_->fire();
    return server_ended_.get_future().wait_for(5s) == std::future_status::ready;
  }

 private:
  TempDir dir_;
  std::filesystem::path socket_path_;
  asio::io_context io_;
  ConnectionThreads connection_threads_;
  std::shared_ptr<net::StopSignal> stop_ = std::make_shared<net::StopSignal>();
  std::promise<void> server_ended_;
  std::vector<std::thread> threads_;
};

// Requests on different connections do not wait for each other: a handler
// that is busy (here: blocking its thread until another request has been
// handled) leaves the other connections served.
TEST(LocalServer, ConnectionsAreServedInParallel) {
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

  RunningServer server(handler, 2, 4);
  const auto& socket_path = server.socket_path();

  auto first = std::async(std::launch::async, [&] { return request(socket_path, "/first"); });
  EXPECT_EQ(first_entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(request(socket_path, "/second"), "HTTP/1.1 200 OK");
  EXPECT_EQ(first.get(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(first_saw_second);
  EXPECT_TRUE(server.stop());
}

// A body of known length reaches the handler as it reads it, exactly to its
// end, so that a request sent right behind it is read next; a body the
// handler leaves unread ends the connection after the answer.
TEST(LocalServer, AKnownLengthBodyIsReadOnlyAsTheHandlerAsks) {
  for (const bool read_body : {true, false}) {
    SCOPED_TRACE(read_body ? "read" : "left unread");
    std::string body_seen;
    LocalHandler handler = [&](LocalRequest r) -> asio::awaitable<LocalResponse> {
      while (read_body && r.body_stream) {
        auto piece = co_await r.body_stream->next();
        if (!piece.ok() || !*piece) break;
        body_seen += **piece;
      }
      co_return LocalResponse{200, {}, r.target};
    };
    RunningServer server(handler, 1, 1);
    const std::string raw =
        send_and_read(server.socket_path(),
                      "POST /first HTTP/1.1\r\nhost: tolve.local\r\ncontent-length: 5\r\n\r\nhello"
                      "GET /second HTTP/1.1\r\nhost: tolve.local\r\nconnection: close\r\n\r\n");

    EXPECT_EQ(body_seen, read_body ? "hello" : "");
    EXPECT_NE(raw.find("/first"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("/second") != std::string::npos, read_body) << raw;
    EXPECT_TRUE(server.stop());
  }
}

// A header value holding a control byte reaches the handler as sent, as a
// header that is present without text, so the route answers it with its own
// refusal; the connection is not dropped. NUL, CR and LF inside a value stay
// refused by the parser: they are how a message is framed.
TEST(LocalServer, ControlBytesInHeaderValuesReachTheHandlerAsSent) {
  std::string every_high_byte;
  for (int b = 0x80; b <= 0xFF; ++b) every_high_byte.push_back(static_cast<char>(b));
  struct Case {
    const char* what;
    std::string lines;  // header lines as sent, each ending in CRLF
    bool answered;
    // What the handler sees of "x-probe" (and "x-other", when it is sent).
    std::string probe;
    std::string other = {};
  };
  const Case cases[] = {
      {"0x01 inside", "x-probe: a\x01z\r\n", true, "a\x01z"},
      {"0x1F at the end", "x-probe: az\x1F\r\n", true, "az\x1F"},
      {"0x7F at the start",
       "x-probe: \x7F"
       "az\r\n",
       true,
       "\x7F"
       "az"},
      {"escape and tab", "x-probe: \x1B[0m\tz\r\n", true, "\x1B[0m\tz"},
      {"in a continuation line", "x-probe: a\r\n \x02z\r\n", true, "a \x02z"},
      {"beside bytes above 0x7E", "x-other: \xFF\x01\xFE\r\nx-probe: \x0B\x0C\r\n", true,
       "\x0B\x0C", "\xFF\x01\xFE"},
      {"beside every byte above 0x7E", "x-other: " + every_high_byte + "\r\nx-probe: a\x01z\r\n",
       true, "a\xFFz", every_high_byte},
      {"NUL", std::string("x-probe: a\0z\r\n", 14), false, ""},
      {"bare CR", "x-probe: a\rz\r\n", false, ""},
      {"bare LF", "x-probe: a\nz\r\n", false, ""},
      {"in a name",
       "x-pro\x01"
       "be: az\r\n",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<LocalRequest> seen;
    LocalHandler handler = [&](LocalRequest r) -> asio::awaitable<LocalResponse> {
      seen = std::move(r);
      co_return LocalResponse{403, {}, {}};
    };
    RunningServer server(handler, 1, 1);
    const std::string raw =
        send_and_read(server.socket_path(), "GET /x HTTP/1.1\r\nhost: tolve.local\r\n" + c.lines +
                                                "connection: close\r\n\r\n");
    EXPECT_TRUE(server.stop());
    if (!c.answered) {
      EXPECT_EQ(raw, "");
      EXPECT_FALSE(seen);
      continue;
    }
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 403 Forbidden");
    ASSERT_TRUE(seen);
    std::vector<std::pair<std::string, std::string>> expected = {{"host", "tolve.local"}};
    if (!c.other.empty()) expected.emplace_back("x-other", c.other);
    expected.emplace_back("x-probe", c.probe);
    expected.emplace_back("connection", "close");
    EXPECT_EQ(seen->headers, expected);
    EXPECT_TRUE(seen->has_header("x-probe"));
    EXPECT_EQ(header_text(*seen, "x-probe"), std::nullopt);
    EXPECT_EQ(header_text(*seen, "host"), "tolve.local");
  }
}

// The parser gives the values of a name sent twice one after the other,
// ahead of a line sent between them; each value still gets back the control
// bytes it was sent with, a continuation line's with the line it continues.
TEST(LocalServer, ControlBytesGoBackToTheValuesTheyWereSentIn) {
  std::optional<LocalRequest> seen;
  LocalHandler handler = [&](LocalRequest r) -> asio::awaitable<LocalResponse> {
    seen = std::move(r);
    co_return LocalResponse{403, {}, {}};
  };
  RunningServer server(handler, 1, 1);
  const std::string raw =
      send_and_read(server.socket_path(),
                    "GET /x HTTP/1.1\r\nhost: tolve.local\r\nx-probe: a\x01\r\nx-other: b\x02\r\n "
                    "\x04\r\nX-Probe: c\x03\r\nconnection: close\r\n\r\n");
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 403 Forbidden");
  ASSERT_TRUE(seen);
  const std::vector<std::pair<std::string, std::string>> expected = {{"host", "tolve.local"},
                                                                     {"x-probe", "a\x01"},
                                                                     {"x-probe", "c\x03"},
                                                                     {"x-other", "b\x02 \x04"},
                                                                     {"connection", "close"}};
  EXPECT_EQ(seen->headers, expected);
}

// A connection that sends nothing is closed once the idle timeout has passed
// on the Daemon's clock; each request starts the timeout again.
TEST(LocalServer, AnIdleConnectionClosesAfterTheIdleTimeout) {
  ManualClock clock;
  LocalHandler handler = [](LocalRequest r) -> asio::awaitable<LocalResponse> {
    co_return LocalResponse{200, {}, r.target};
  };
  RunningServer server(handler, 1, 1, clock);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, server.socket_path().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A server that never closes fails the test instead of hanging it.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // One request and its whole answer (the body is the target, two bytes).
  auto round_trip = [&](const std::string& target) {
    const std::string bytes = "GET " + target + " HTTP/1.1\r\nhost: tolve.local\r\n\r\n";
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return std::string();
    std::string raw;
    char buf[1024];
    while (raw.find("\r\n\r\n" + target) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    return raw.substr(0, raw.find("\r\n"));
  };
  // The connection's idle wait has started once the clock holds a waiter.
  ::brackwen::testing::eventually([&] { return clock.pending_waits() != 0; }, 5s, 1ms);
  ASSERT_EQ(clock.pending_waits(), 1u);

  clock.advance(kIdleTimeout - 1s);
  EXPECT_EQ(round_trip("/a"), "HTTP/1.1 200 OK");
  // The first deadline passes, but the request has moved it on.
  clock.advance(1s);
  EXPECT_EQ(round_trip("/b"), "HTTP/1.1 200 OK");

  // The server starts its next wait only after the answer has gone out, so
  // the clock is moved until the close comes (the first move usually does).
  bool closed = false;
  for (int round = 0; round < 20 && !closed; ++round) {
    clock.advance(kIdleTimeout);
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 200) == 1) {
      char byte;
      closed = ::recv(fd, &byte, 1, 0) == 0;
    }
  }
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace brackwen::daemon
