#include "local-ipc/net/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local-ipc/platform/unique_fd.h"

namespace brackwen::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Handle = std::function<asio::awaitable<HttpServerResponse>(HttpServerRequest)>;

class FunctionHandler final : public HttpServerHandler {
 public:
  explicit FunctionHandler(Handle handle) : handle_(std::move(handle)) {}
  asio::awaitable<HttpServerResponse> handle(HttpServerRequest request) override {
    return handle_(std::move(request));
  }

 private:
  Handle handle_;
};

// Server connections on one thread, each on one end of a socket pair whose
// other end the test holds, all ended by one stop.
class Server {
 public:
  Server() : thread_([this] { io_.run(); }) {}
  ~Server() {
    work_.reset();
    stop->fire();
    thread_.join();
  }

  ipc::UniqueFd connect(HttpServerSettings settings, Handle handle) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return ipc::UniqueFd();
    ipc::UniqueFd client(fds[0]);
    // A server that never answers fails the test instead of hanging it.
    const timeval limit{10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    asio::co_spawn(
        io_,
        serve_http_connection(make_unix_stream(io_.get_executor(), fds[1]), settings,
                              std::make_unique<FunctionHandler>(std::move(handle)), stop),
        [](std::exception_ptr thrown) { EXPECT_FALSE(thrown); });
    return client;
  }

  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

bool send_all(const ipc::UniqueFd& fd, const std::string& bytes) {
  return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Everything the server sends until it closes the connection.
std::string read_to_close(const ipc::UniqueFd& fd) {
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return raw;
}

// The body as the handler finds it, read whole when there is one.
asio::awaitable<std::string> read_body(const HttpServerRequest& request) {
  if (request.body_too_large) co_return "too large";
  if (!request.body) co_return "none";
  std::string body;
  for (;;) {
    auto piece = co_await request.body->next();
    if (!piece.ok()) co_return "failed";
    if (!*piece) co_return body;
    body += **piece;
  }
}

// Each server's limit on bodies and its answer to "Expect: 100-continue"
// decide how a body reaches the handler and whether the connection can
// carry the request sent right behind it.
TEST(HttpServer, BodiesReachTheHandlerUnderTheServersSettings) {
  const std::string next = "GET /next HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  const std::string declared = "POST /a HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello";
  const std::string chunked =
      "POST /a HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string expecting =
      "POST /a HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> max_body;
    bool send_continue;
    std::string request;
    std::vector<std::string> seen;  // target and body of each request handled
    bool told_to_continue = false;
  };
  const Case cases[] = {
      {"declared, within the limit", 5, false, declared, {"/a hello", "/next none"}},
      {"declared, over the limit: not read", 4, false, declared, {"/a too large"}},
      {"declared, no limit", std::nullopt, false, declared, {"/a hello", "/next none"}},
      {"chunked, within the limit", 5, false, chunked, {"/a hello", "/next none"}},
      {"chunked, grown past the limit", 4, false, chunked, {"/a failed"}},
      {"expecting, told to continue", 5, true, expecting, {"/a hello", "/next none"}, true},
      {"expecting, not told", 5, false, expecting, {"/a hello", "/next none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    HttpServerSettings settings;
    settings.max_body = c.max_body;
    settings.send_continue = c.send_continue;
    std::string raw;
    {
      Server server;
      ipc::UniqueFd client = server.connect(
          settings, [&seen](HttpServerRequest request) -> asio::awaitable<HttpServerResponse> {
            const std::string body = co_await read_body(request);
            seen.push_back(request.target + " " + body);
            co_return HttpServerResponse{200, {{"content-type", "text/plain"}}, body, nullptr};
          });
      ASSERT_TRUE(send_all(client, c.request + next));
      raw = read_to_close(client);
    }
    EXPECT_EQ(seen, c.seen) << raw;
    EXPECT_EQ(raw.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"),
              c.told_to_continue)
        << raw;
  }
}

// The stop closes a connection that waits for a request at once, without an
// answer; a request being answered still gets its answer, which closes the
// connection.
TEST(HttpServer, AStopClosesIdleConnectionsAndLetsAnAnswerFinish) {
  Server server;
  std::promise<void> entered;
  StopSignal release;
  ipc::UniqueFd busy =
      server.connect({}, [&](HttpServerRequest) -> asio::awaitable<HttpServerResponse> {
        entered.set_value();
        co_await release.wait();
        co_return HttpServerResponse{200, {}, "done", nullptr};
      });
  ipc::UniqueFd idle =
      server.connect({}, [](HttpServerRequest) -> asio::awaitable<HttpServerResponse> {
        ADD_FAILURE() << "no request was sent";
        co_return HttpServerResponse{};
      });
  ASSERT_TRUE(send_all(busy, "GET /slow HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  server.stop->fire();
  EXPECT_EQ(read_to_close(idle), "");
  release.fire();
  EXPECT_EQ(read_to_close(busy),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
}

}  // namespace
}  // namespace brackwen::net
