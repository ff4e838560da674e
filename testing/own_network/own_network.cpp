/*
 * Moves the calling thread into a new network namespace, then switches on its loopback device
 * through a short-lived datagram socket. The first system call that fails ends it with an IoError
 * made from errno.
 */
#include "testing/own_network/own_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "local-ipc/platform/unique_fd.h"

namespace brackwen::testing {

ipc::IoResult<void> enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return fail(ipc::IoError::from_errno(errno));
  // A new namespace has only a loopback device, and it starts down.
  ipc::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return fail(ipc::IoError::from_errno(errno));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0)
    return fail(ipc::IoError::from_errno(errno));
  // SIOCSIFFLAGS replaces the whole set of flags, so IFF_UP is added to the ones just read.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(probe.get(), SIOCSIFFLAGS, &request) != 0)
    return fail(ipc::IoError::from_errno(errno));
  return {};
}

}  // namespace brackwen::testing
