/*
 * Creates a TCP socket, binds it, listens, and then asks the kernel which address it got. The port
 * is known only after the bind, so getsockname has to follow it.
 */
#include "local-ipc/platform/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace brackwen::ipc {

IoResult<LoopbackListener> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(IoError::from_errno(errno));
  // sin_port stays 0, which asks the kernel to pick a free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopbackAddress);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(IoError::from_errno(errno));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail(IoError::from_errno(errno));
  }
  if (bound.ss_family != AF_INET) return fail(IoError::unsafe());
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
  // The endpoint is in host byte order, unlike the sockaddr fields it is read from.
  return LoopbackListener{std::move(fd),
                          Ipv4Endpoint{ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port)}};
}

}  // namespace brackwen::ipc
