#include "local-ipc/platform/daemon_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace brackwen::ipc {

namespace {

constexpr std::string_view kMachineLockName = "TOLVE-Local-Runtime-Singleton-v1";

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};

// The state directory's path may be too long for sun_path (108 bytes), so the
// socket is always named through the held directory descriptor.
IoResult<SocketAddress> address_in_dir(int dir_fd, const std::string& name) {
  std::string path = fmt::format("/proc/self/fd/{}/{}", dir_fd, name);
  SocketAddress result;
  result.addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(result.addr.sun_path)) return fail(IoError::from_errno(ENAMETOOLONG));
  std::memcpy(result.addr.sun_path, path.data(), path.size());
  result.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return result;
}

const sockaddr* as_sockaddr(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(&address.addr);
}

UniqueFd new_stream_socket(int extra_flags) {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0));
}

// A socket file is left behind when a Daemon ends without removing it. It is
// removed only when a connection attempt is refused, that is when nobody
// listens on it; a live listener (even one with a full queue) keeps it.
IoResult<void> remove_stale_socket(int dir_fd, const std::string& name,
                                   const SocketAddress& address) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(IoError::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return fail(IoError::from_errno(EADDRINUSE));

  UniqueFd probe = new_stream_socket(SOCK_NONBLOCK);
  if (!probe) return fail(IoError::from_errno(errno));
  if (::connect(probe.get(), as_sockaddr(address), address.size) == 0 || errno == EAGAIN) {
    return fail(IoError::from_errno(EADDRINUSE));
  }
  if (errno != ECONNREFUSED) return fail(IoError::from_errno(errno));
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::string daemon_socket_name(const CurrentUser& user, std::uint64_t dev, std::uint64_t ino) {
  return fmt::format("tolve-v1-{}-{:08x}{:08x}{:08x}.sock", user.sid,
                     static_cast<std::uint32_t>(dev), static_cast<std::uint32_t>(ino >> 32),
                     static_cast<std::uint32_t>(ino));
}

IoResult<DaemonSocket> create_daemon_socket(const std::filesystem::path& state_dir) {
  auto dir = open_existing_private_dir(state_dir);
  if (!dir) return fail(std::move(dir).error());
  std::string name = daemon_socket_name(dir->user(), dir->device(), dir->inode());
  auto address = address_in_dir(dir->fd(), name);
  if (!address) return fail(std::move(address).error());

  UniqueFd listener = new_stream_socket(0);
  if (!listener) return fail(IoError::from_errno(errno));
  if (::bind(listener.get(), as_sockaddr(*address), address->size) != 0) {
    if (errno != EADDRINUSE) return fail(IoError::from_errno(errno));
    BRACKWEN_TRY(remove_stale_socket(dir->fd(), name, *address));
    if (::bind(listener.get(), as_sockaddr(*address), address->size) != 0) {
      return fail(IoError::from_errno(errno));
    }
  }
  // bind() applies the umask; the directory is private to the user, so the
  // moment before the mode is narrowed exposes nothing.
  struct stat bound {};
  if (::fchmodat(dir->fd(), name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(dir->fd(), name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlinkat(dir->fd(), name.c_str(), 0);
    return fail(IoError::from_errno(err));
  }
  return DaemonSocket{std::move(*dir), std::move(listener), std::move(name), bound.st_ino};
}

IoResult<void> remove_daemon_socket(const DaemonSocket& socket) {
  struct stat st {};
  if (::fstatat(socket.state_dir.fd(), socket.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(IoError::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_ino != socket.file_inode) return {};
  if (::unlinkat(socket.state_dir.fd(), socket.name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(IoError::from_errno(errno));
  }
  return {};
}

IoResult<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return fail(IoError::from_errno(errno));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

IoResult<PeerCredentials> check_peer_is_current_user(int fd, const CurrentUser& user) {
  auto peer = peer_credentials(fd);
  if (!peer) return fail(std::move(peer).error());
  if (peer->uid != user.uid) return fail(IoError::unsafe());
  return peer;
}

IoResult<DaemonConnection> connect_daemon_socket(const std::filesystem::path& state_dir) {
  auto dir = open_existing_private_dir(state_dir);
  if (!dir) return fail(std::move(dir).error());
  const CurrentUser& user = dir->user();
  std::string name = daemon_socket_name(user, dir->device(), dir->inode());

  struct stat st {};
  if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(IoError::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return fail(IoError::unsafe());
  if (st.st_uid != user.uid) return fail(IoError::unexpected_owner());
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return fail(IoError::unsafe());

  auto address = address_in_dir(dir->fd(), name);
  if (!address) return fail(std::move(address).error());
  // Non-blocking so that a listener with a full queue gives EAGAIN at once
  // instead of holding the caller; the connection itself is handed back
  // blocking.
  UniqueFd fd = new_stream_socket(SOCK_NONBLOCK);
  if (!fd) return fail(IoError::from_errno(errno));
  if (::connect(fd.get(), as_sockaddr(*address), address->size) != 0) {
    return fail(IoError::from_errno(errno));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(IoError::from_errno(errno));
  }

  auto server = check_peer_is_current_user(fd.get(), user);
  if (!server) return fail(std::move(server).error());
  if (server->pid <= 0) return fail(IoError::unsafe());
  if (::kill(server->pid, 0) != 0 && errno == ESRCH) return fail(IoError::unsafe());
  return DaemonConnection{std::move(fd), server->pid};
}

IoResult<UniqueFd> acquire_machine_lock() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name (leading NUL): it has no file, cannot be left behind and
  // vanishes with the last descriptor, that is when the holder ends.
  std::memcpy(addr.sun_path + 1, kMachineLockName.data(), kMachineLockName.size());
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kMachineLockName.size());

  UniqueFd lock = new_stream_socket(0);
  if (!lock) return fail(IoError::from_errno(errno));
  if (::bind(lock.get(), reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
    if (errno == EADDRINUSE) return fail(IoError{IoKind::kAddrInUse, 0, {}});
    return fail(IoError::from_errno(errno));
  }
  return lock;
}

}  // namespace brackwen::ipc
