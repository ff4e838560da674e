#include "local-ipc/platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace brackwen::ipc {

void set_tcp_keepalive_timing(int fd, std::chrono::seconds idle, std::chrono::seconds interval,
                              int probes) {
  const int idle_seconds = static_cast<int>(idle.count());
  const int interval_seconds = static_cast<int>(interval.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool is_ipv6_socket(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6;
}

bool socket_idle_alive(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool socket_peer_closed(int fd) {
  // The system reports a hang-up only when both directions are shut, which
  // is what tells a closed peer from one that half-closed after its request.
  pollfd watched{fd, 0, 0};
  if (::poll(&watched, 1, 0) <= 0) return false;
  return (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace brackwen::ipc
