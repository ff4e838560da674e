// Test support: a Daemon in the test process. A thread answers on a socket
// named as the real Daemon names it, so that the peer credentials name the
// test's own process; each request is recorded and answered as the test
// programs it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local-ipc/platform/daemon_socket.h"
#include "testing/temp_dir.h"

namespace brackwen::cli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct StandInReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"x-brackwen-daemon-protocol", "1"}};
  std::string body;
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection once the request arrived
};

inline std::string identity_body(const std::string& pid) {
  return R"({"instance":"inst-1","managed_enrollment":true,"pid":)" + pid +
         R"(,"protocol":1,"version":"0.2.67"})";
}

inline StandInReply identity_reply(const std::string& body) {
  StandInReply reply;
  reply.headers.emplace_back("content-type", "application/json");
  reply.body = body;
  return reply;
}

// A Daemon in the test process: a thread answering on a socket named as the
// real Daemon names it, so that the peer credentials name this process. Each
// request's head is recorded; `answer` gives the reply to the request with
// the given index on its connection.
class StandInDaemon {
 public:
  using Answer = std::function<StandInReply(std::size_t index, const std::string& head)>;

  explicit StandInDaemon(Answer answer) : answer_(std::move(answer)) {
    auto socket = ipc::create_daemon_socket(dir_.path());
    if (!socket) throw std::runtime_error("stand-in socket: " + socket.error().describe());
    socket_path_ = dir_.path() / socket->name;
    listener_ = std::move(socket->listener);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInDaemon() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  const std::filesystem::path& state_dir() const { return dir_.path(); }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ipc::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      serve_connection(conn.get());
    }
  }

  void serve_connection(int fd) {
    std::string pending;
    for (std::size_t index = 0; !stop_; ++index) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(fd, pending)) return;
      }
      std::string head = pending.substr(0, end + 4);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      while (pending.size() < end + 4 + length) {
        if (!receive(fd, pending)) return;
      }
      std::string request = pending.substr(0, end + 4 + length);
      pending.erase(0, end + 4 + length);
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(request);
      }
      StandInReply reply = answer_(index, request);
      if (reply.delay.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      }
      if (reply.drop || stop_) return;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  bool receive(int fd, std::string& pending) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      int ready = ::poll(&p, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  testing::TempDir dir_;
  std::filesystem::path socket_path_;
  ipc::UniqueFd listener_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

inline const std::string kStandInPid = std::to_string(::getpid());

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context context(1);
  std::optional<T> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto op = std::move(work);
        result.emplace(co_await std::move(op));
      },
      asio::detached);
  context.run();
  return std::move(*result);
}

}  // namespace brackwen::cli
