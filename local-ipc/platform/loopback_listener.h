// A TCP listener on 127.0.0.1, for a server that only processes of this
// machine may reach.
#pragma once

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/tcp_owner.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

// A listener bound to 127.0.0.1 on a port the system picked.
struct LoopbackListener {
  UniqueFd fd;
  Ipv4Endpoint address;
};

// Bound and listening, blocking until the caller changes it. A socket the
// system bound to anything but an IPv4 address is refused as unsafe.
IoResult<LoopbackListener> bind_loopback_listener();

}  // namespace brackwen::ipc
