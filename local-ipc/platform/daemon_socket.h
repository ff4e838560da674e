// The Daemon's listening socket and the machine-wide single-instance lock.
//
// The Daemon is reached through one Unix stream socket per user and state
// directory. It lives inside the private state directory and its name is
// derived from the user and from the identity (device and inode) of that
// directory, so a client that knows the state directory finds exactly the
// Daemon that serves it, and a recreated state directory gets a new name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

// "tolve-v1-<uid>-" followed by the low 32 bits of `dev`, the high and the low
// 32 bits of `ino`, each as exactly eight lower-case hex digits, and ".sock".
std::string daemon_socket_name(const CurrentUser& user, std::uint64_t dev, std::uint64_t ino);

// The Daemon's listening socket. The state directory stays open so that every
// later path operation goes through its descriptor.
struct DaemonSocket {
  PrivateDir state_dir;
  UniqueFd listener;             // bound and listening; blocking until the caller changes it
  std::string name;              // file name inside the state directory
  std::uint64_t file_inode = 0;  // of the socket file as bound
};

// Opens the state directory as an existing private directory (it is not
// created here), binds the socket with mode 0600 and listens. A socket file
// of that name whose listener is alive gives kAddrInUse; one that refuses
// connections is left over from an earlier Daemon and is replaced.
IoResult<DaemonSocket> create_daemon_socket(const std::filesystem::path& state_dir);

// Removes the socket file as the Daemon stops serving, so that the socket
// goes with the Daemon; a file that is no longer the one bound by `socket`
// stays. The listener itself is not closed here.
IoResult<void> remove_daemon_socket(const DaemonSocket& socket);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials of the other end of a connected Unix socket, as the kernel
// recorded them when the connection (or, for a listener, listen()) was made.
IoResult<PeerCredentials> peer_credentials(int fd);

// The server's check of every accepted connection: the peer must run as
// `user`, otherwise "unsafe local IPC state or peer". Gives the peer's
// credentials.
IoResult<PeerCredentials> check_peer_is_current_user(int fd, const CurrentUser& user);

// A client connection to the Daemon. `server_pid` is the pid of the process
// that listens; the caller compares it with the pid the Daemon reports about
// itself.
struct DaemonConnection {
  UniqueFd fd;  // connected, blocking
  pid_t server_pid = 0;
};

// Opens the state directory as an existing private directory, checks that the
// socket file is a socket owned by the user without group or other bits
// ("unexpected local file or pipe owner" for another owner, "unsafe local IPC
// state or peer" otherwise), connects, and requires the listening process to
// run as the user with a known pid and still be alive ("unsafe local IPC
// state or peer"). A missing socket gives kNotFound, a socket nobody listens
// on the system's "connection refused", and a listener whose queue is full
// kWouldBlock, which the caller may retry.
IoResult<DaemonConnection> connect_daemon_socket(const std::filesystem::path& state_dir);

// The single-instance lock of the machine: an abstract Unix socket that
// exists while the descriptor is open (the descriptor is close-on-exec, so
// children never hold it). A second acquire anywhere on the machine gives
// kAddrInUse until the holder closes it or ends.
IoResult<UniqueFd> acquire_machine_lock();

}  // namespace brackwen::ipc
