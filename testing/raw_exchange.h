// Test support: one raw exchange with a server over a connected socket, for
// tests that must see the exact bytes of every answer, and where the
// connection closes.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <thread>

#include "local-ipc/platform/unique_fd.h"

namespace brackwen::testing {

// Sends `bytes` from a thread of its own (a server may answer, and close,
// before it has read them all), then ends the sending side; gives back
// everything the server sent until it closed the connection. Each socket
// wait is bounded, so a server that never closes fails the test rather than
// hanging it.
inline std::string exchange_until_closed(ipc::UniqueFd fd, const std::string& bytes) {
  const timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
  });
  std::string raw;
  char buffer[16 * 1024];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  return raw;
}

}  // namespace brackwen::testing
