// Test support: moves this process into a network namespace of its own, so
// that the tests which start a Daemon run side by side: the machine-wide
// Daemon lock (an abstract Unix socket) and loopback exist once per
// namespace.
#pragma once

#include "local-ipc/base/io_error.h"

namespace brackwen::testing {

// Unshares the network namespace and brings its loopback up. It needs the
// right to make namespaces (root, as CI runs) and must run before this
// process starts a thread: only the calling thread moves, and the threads and
// children started after it follow.
ipc::IoResult<void> enter_own_network();

// The name ctest sets (to "1") on a test that must run in a network of its
// own: the build found it can make one and dropped the lock that kept such
// tests one at a time.
inline constexpr const char* kOwnNetworkVariable = "BRACKWEN_TEST_OWN_NETWORK";

}  // namespace brackwen::testing
