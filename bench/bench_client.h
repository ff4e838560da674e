// The benchmarks' HTTP/1.1 client: one keep-alive Unix-socket connection that
// sends raw request bytes and reads each answer whole, by its content-length.
// Kept minimal so that the client adds as little as possible to what is
// measured. It waits for an answer by readiness, as the command-line client's
// event loop does, not blocked in recv: the kernel wakes a reader blocked
// there each time the Daemon consumes one of its requests (freed send space
// wakes every blocked caller on the socket, where a wait for readability is
// not woken), which would add that wake-up to the Daemon's side of every round
// trip. Also the start and stop of the Daemon they measure.
#pragma once

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/platform/unique_fd.h"
#include "testing/daemon_process.h"

namespace brackwen::bench {

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline ipc::UniqueFd connect_unix(const std::filesystem::path& path) {
  ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd || path.native().size() >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

// Where the header block ends plus the length its content-length gives.
inline std::optional<std::size_t> answer_size(std::string_view head) {
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t line = head.find("\r\n") + 2; line < end;) {
    const std::size_t next = head.find("\r\n", line);
    const std::string_view field = head.substr(line, next - line);
    constexpr std::string_view kName = "content-length:";
    if (field.size() > kName.size() &&
        ::strncasecmp(field.data(), kName.data(), kName.size()) == 0) {
      length = std::stoul(std::string(field.substr(kName.size())));
    }
    line = next + 2;
  }
  return end + 4 + length;
}

class Client {
 public:
  explicit Client(const std::filesystem::path& socket) : fd_(connect_unix(socket)) {}
  bool connected() const { return fd_.valid(); }

  // True when a whole answer arrived.
  bool round_trip(std::string_view request, std::string& answer) {
    if (!send_all(fd_.get(), request)) return false;
    answer.clear();
    std::optional<std::size_t> size;
    while (!size || answer.size() < *size) {
      char buffer[65536];
      pollfd readable{fd_.get(), POLLIN, 0};
      if (::poll(&readable, 1, -1) != 1) return false;
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) return false;
      answer.append(buffer, static_cast<std::size_t>(n));
      if (!size) size = answer_size(answer);
    }
    return answer.size() == *size;
  }

 private:
  ipc::UniqueFd fd_;
};

// The directory of this program.
inline std::filesystem::path own_directory() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}

// The programs a benchmark starts are the ones built beside it.
inline void use_programs_beside_self() {
  ::setenv("BRACKWEN_TEST_BIN_DIR", own_directory().c_str(), 1);
}

// False, after saying why on stderr, when the Daemon did not start.
inline bool daemon_started(const testing::DaemonProcess& daemon) {
  if (daemon.started()) return true;
  std::fprintf(stderr, "The Daemon did not start (%s):\n%s\n", testing::runtime_program().c_str(),
               daemon.stderr_so_far().c_str());
  return false;
}

// Stops the Daemon as a user would; false, after saying why on stderr, when
// it did not end cleanly.
inline bool stop_daemon_cleanly(testing::DaemonProcess& daemon) {
  auto stopped = daemon.stop(SIGTERM);
  if (stopped.exit_code == 0) return true;
  std::fprintf(stderr, "The Daemon did not stop cleanly:\n%s\n", stopped.err.c_str());
  return false;
}

}  // namespace brackwen::bench
