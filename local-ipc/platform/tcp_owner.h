// Which process holds one end of a loopback TCP connection. A loopback
// server that must serve a single local process (and no other process or
// user on the machine) asks the kernel's connection table for the socket of
// the client's end and looks for that socket among the descriptors of the
// process it expects. Every doubt answers "not owned".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brackwen::ipc {

// An IPv4 address (host byte order, 127.0.0.1 is 0x7f000001) and a port.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  bool operator==(const Ipv4Endpoint&) const = default;
};

inline constexpr std::uint32_t kLoopbackAddress = 0x7f000001;

// The connection table is read whole on every check; a larger one counts as
// a connection of someone else.
inline constexpr std::size_t kMaxConnectionTable = 1024 * 1024;
// At most this many descriptors of the expected process are looked at.
inline constexpr std::size_t kMaxOwnerDescriptors = 65536;

// In the text of the kernel's IPv4 connection table (the form of
// /proc/net/tcp), the socket inode of the established connection whose local
// end is `client` and whose remote end is `server`, both on 127.0.0.1, held
// by `uid`. None when no row matches, when more than one does, or when the
// text does not read as the table.
std::optional<ino_t> find_loopback_client_socket(std::string_view table, Ipv4Endpoint client,
                                                 Ipv4Endpoint server, uid_t uid);

// A socket as the kernel's socket lookup reports it.
struct SocketOwner {
  ino_t inode = 0;
  uid_t uid = 0;

  bool operator==(const SocketOwner&) const = default;
};

// Asks the kernel (a sock_diag netlink query of this network namespace) for
// the established IPv4 connection whose local end is `client` and whose
// remote end is `server`. Unlike the connection table, which the kernel
// prints a page per read and resumes by position, the answer cannot skip or
// repeat the row when other connections come and go meanwhile. None when
// there is no such connection or the kernel cannot be asked.
std::optional<SocketOwner> query_established_socket(Ipv4Endpoint client, Ipv4Endpoint server);

// Whether one of the open descriptors of process `pid` is the socket `inode`.
bool process_holds_socket(pid_t pid, ino_t inode);

// True only when `pid` is not 0, both ends are 127.0.0.1, and the
// established connection from `client` to `server` belongs to this user and
// to a socket that process `pid` holds open. Asks the kernel for the
// connection (query_established_socket); without an answer it reads this
// network namespace's table instead, where unreadable, over
// kMaxConnectionTable or unparsable gives false.
bool loopback_client_owned_by(pid_t pid, Ipv4Endpoint client, Ipv4Endpoint server);

}  // namespace brackwen::ipc
