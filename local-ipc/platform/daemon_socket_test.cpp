/*
 * Exercises the daemon's socket from both ends inside one test process, with a fresh temporary
 * state directory for most cases. The tests create a listener, tamper with its file or its owner,
 * and check which error the client, the server or the removal gives. Connecting needs no second
 * thread, because the kernel queues a connection until it is accepted. Where another user has to
 * take part, a forked child changes its uid, which needs root; those cases are skipped otherwise.
 * The last test takes the machine-wide lock itself.
 */
#include "local-ipc/platform/daemon_socket.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace brackwen::ipc {
namespace {

// Needs no account on the system, since changing owner or uid works with bare numbers.
constexpr uid_t kOtherUid = 12345;

using ::brackwen::testing::TempDir;

// Names the socket by its ordinary path, so the tests can inspect and change the file
// independently of the held directory descriptor.
std::string socket_path(const DaemonSocket& socket) {
  return socket.state_dir.path() + "/" + socket.name;
}

// Waits for a forked child and gives its exit code (-1 if it did not exit).
int wait_exit_code(pid_t pid) {
  int raw = 0;
  // A signal may interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The fixed width keeps the fields apart without separators: unpadded, device 1 with inode 0x23
// and device 0x12 with inode 3 could run together into the same digits.
TEST(DaemonSocketName, FixedWidthLowerCaseFields) {
  const CurrentUser user{1000, "1000"};
  struct Case {
    std::uint64_t dev;
    std::uint64_t ino;
    const char* expected;
  };
  // The inode is split into two halves: 0x00000001FEDCBA98 gives 00000001 and fedcba98, after the
  // device's eight digits.
  const Case cases[] = {
      {0, 0, "tolve-v1-1000-000000000000000000000000.sock"},
      {0x803, 0x2a, "tolve-v1-1000-00000803000000000000002a.sock"},
      {0xABCDEF01, 0x00000001FEDCBA98, "tolve-v1-1000-abcdef0100000001fedcba98.sock"},
      // Only the low 32 bits of the device number take part.
      {0x1234500000042, 0xFFFFFFFFFFFFFFFF, "tolve-v1-1000-00000042ffffffffffffffff.sock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daemon_socket_name(user, c.dev, c.ino), c.expected) << c.expected;
  }
  EXPECT_EQ(daemon_socket_name(CurrentUser{0, "0"}, 1, 2),
            "tolve-v1-0-000000010000000000000002.sock");
}

TEST(DaemonSocket, CreateAcceptConnectRoundTrip) {
  TempDir dir;
  auto server = create_daemon_socket(dir.path());
  ASSERT_TRUE(server.ok()) << server.error().describe();
  EXPECT_EQ(server->name, daemon_socket_name(current_user(), server->state_dir.device(),
                                             server->state_dir.inode()));

  struct stat st {};
  // `lstat` examines the entry itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(socket_path(*server).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask covers the set-id and sticky bits too, and the mode must be exact whatever umask the
  // test runs under.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_NE(::fcntl(server->listener.get(), F_GETFD) & FD_CLOEXEC, 0);

  // Succeeds before anyone accepts, since the connection waits in the listener's queue.
  auto client = connect_daemon_socket(dir.path());
  ASSERT_TRUE(client.ok()) << client.error().describe();
  // This process called `listen`, so the kernel reports its own pid as the server's.
  EXPECT_EQ(client->server_pid, ::getpid());
  // The connection is made on a non-blocking socket, so this checks that the flag was taken off
  // again before it was handed out.
  EXPECT_EQ(::fcntl(client->fd.get(), F_GETFL) & O_NONBLOCK, 0);

  UniqueFd accepted(::accept4(server->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  auto peer = check_peer_is_current_user(accepted.get(), server->state_dir.user());
  ASSERT_TRUE(peer.ok()) << peer.error().describe();
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());

  ASSERT_EQ(::write(client->fd.get(), "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(accepted.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST(DaemonSocket, LiveSocketIsNotTakenOverButStaleOneIsReplaced) {
  TempDir dir;
  auto first = create_daemon_socket(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().describe();

  // The name is taken, and a probing connection finds the first listener alive, so the file stays
  // and the call fails.
  auto second = create_daemon_socket(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, IoKind::kAddrInUse);
  EXPECT_TRUE(connect_daemon_socket(dir.path()).ok()) << "the live listener keeps its socket";

  // The listener goes away but its file stays behind, as after a crash.
  first->listener.reset();
  // The file still passes the client's checks of type, owner and mode; it is the connection that
  // is refused.
  auto refused = connect_daemon_socket(dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_error, ECONNREFUSED);

  // The directory is the same, so the name is too: the refused probe lets the old file be unlinked
  // and the second bind succeed.
  auto third = create_daemon_socket(dir.path());
  ASSERT_TRUE(third.ok()) << third.error().describe();
  EXPECT_TRUE(connect_daemon_socket(dir.path()).ok());
}

// At its stop the Daemon removes its own socket file, and only that: a file
// put in its place meanwhile (a socket another listener bound, a regular
// file) stays.
TEST(DaemonSocket, RemovingTakesOnlyTheFileThatWasBound) {
  // `replace` runs between creating and removing the socket. `removed` tells whether the removal
  // is expected to delete the file then found at the path.
  struct Case {
    const char* what;
    void (*replace)(const std::string& path);
    bool removed;
  };
  const Case cases[] = {
      {"still the bound socket", [](const std::string&) {}, true},
      {"already gone", [](const std::string& p) { ::unlink(p.c_str()); }, false},
      // The bound file is moved aside rather than removed, so that the new
      // one cannot be given its inode number.
      {"another socket",
       [](const std::string& p) {
         ::rename(p.c_str(), (p + ".aside").c_str());
         // The descriptor closes when the lambda returns, but the socket file stays, which is all
         // this case needs.
         UniqueFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // Copies at most one byte less than the field holds, so the zeroed last byte still ends
         // the path.
         std::memcpy(addr.sun_path, p.data(), std::min(p.size(), sizeof(addr.sun_path) - 1));
         ::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
       },
       false},
      {"a regular file",
       [](const std::string& p) {
         ::rename(p.c_str(), (p + ".aside").c_str());
         UniqueFd file(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto server = create_daemon_socket(dir.path());
    ASSERT_TRUE(server.ok()) << server.error().describe();
    const std::string path = socket_path(*server);
    c.replace(path);
    // Taken after the replacement, so a file that `replace` itself deleted is not counted as
    // removed by the call under test.
    const bool was_there = ::access(path.c_str(), F_OK) == 0;
    auto removed = remove_daemon_socket(*server);
    // Finding nothing, or a foreign file, is a success and not an error.
    ASSERT_TRUE(removed.ok()) << removed.error().describe();
    const bool is_there = ::access(path.c_str(), F_OK) == 0;
    // True only if the file disappeared during the call. For "another socket" it is there before
    // and after, which gives false as expected.
    EXPECT_EQ(was_there && !is_there, c.removed);
    if (!c.removed) {
      EXPECT_EQ(is_there, was_there);
    }
  }
}

// Binding fails for any kind of existing file, but only a socket may be treated as stale; a
// regular file must survive.
TEST(DaemonSocket, NameOccupiedByAnotherKindOfFileIsNotRemoved) {
  TempDir dir;
  auto opened = open_existing_private_dir(dir.path());
  ASSERT_TRUE(opened.ok());
  // The name depends on the directory's device and inode, so the directory has to be opened before
  // the name can be occupied.
  std::string name = daemon_socket_name(opened->user(), opened->device(), opened->inode());
  std::string path = dir.path() / name;
  UniqueFd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);

  auto server = create_daemon_socket(dir.path());
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().kind, IoKind::kAddrInUse);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  auto client = connect_daemon_socket(dir.path());
  ASSERT_FALSE(client.ok());
  // The client stops at the file type and does not try to connect.
  EXPECT_EQ(client.error(), IoError::unsafe());
}

TEST(DaemonSocket, ClientWithoutDaemonGetsNotFound) {
  TempDir dir;
  auto client = connect_daemon_socket(dir.path());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind, IoKind::kNotFound);

  // Here the error comes from opening the directory, before any socket is looked for; the caller
  // sees the same kind.
  auto missing_dir = connect_daemon_socket(dir.path() / "absent");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().kind, IoKind::kNotFound);
}

TEST(DaemonSocket, ClientRefusesSocketFileThatIsNotPrivate) {
  struct Case {
    const char* what;
    bool needs_root;
    void (*change)(const std::string& path);
    IoError expected;
  };
  // Each case breaks one rule only. 0660 adds group bits, 0604 one bit for others, and the change
  // of owner keeps the mode at 0600 and, through the -1, the group.
  const Case cases[] = {
      {"group bits", false, [](const std::string& p) { ::chmod(p.c_str(), 0660); },
       IoError::unsafe()},
      {"other bits", false, [](const std::string& p) { ::chmod(p.c_str(), 0604); },
       IoError::unsafe()},
      {"another owner", true, [](const std::string& p) { ::lchown(p.c_str(), kOtherUid, -1); },
       IoError::unexpected_owner()},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    auto server = create_daemon_socket(dir.path());
    ASSERT_TRUE(server.ok()) << server.error().describe();
    // The listener stays alive, so a refusal can only come from the state of its file.
    c.change(socket_path(*server));
    auto client = connect_daemon_socket(dir.path());
    ASSERT_FALSE(client.ok()) << c.what;
    EXPECT_EQ(client.error(), c.expected) << c.what;
  }
}

TEST(DaemonSocket, ClientRefusesListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir dir;
  auto opened = open_existing_private_dir(dir.path());
  ASSERT_TRUE(opened.ok());
  std::string path =
      dir.path() / daemon_socket_name(opened->user(), opened->device(), opened->inode());

  // The file is private to this user, but the process that listens on it is
  // not: the kernel records the credentials of the listen() call.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket is bound by its full path here, which must leave room for the terminating NUL.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The child shares the open socket, so its `listen` takes effect for the parent's descriptor
  // too, and the socket goes on listening after the child has ended.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The raw call changes the calling thread alone, which is enough as a forked child has just
    // one. The exit codes 2 and 3 tell which step failed.
    if (::syscall(SYS_setuid, kOtherUid) != 0) ::_exit(2);
    ::_exit(::listen(socket.get(), 8) == 0 ? 0 : 3);
  }
  // Waiting first makes sure that `listen` has happened; a connection before it would be refused
  // for the wrong reason.
  ASSERT_EQ(wait_exit_code(pid), 0);

  auto client = connect_daemon_socket(dir.path());
  ASSERT_FALSE(client.ok());
  // The recorded listener has ended by now as well, but the uid is compared before the pid is
  // probed, so the foreign user decides the result.
  EXPECT_EQ(client.error(), IoError::unsafe());
}

TEST(DaemonSocket, ServerRefusesPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // An abstract address, so that the other user needs no file permissions to
  // reach it; the check under test looks at the connection alone.
  std::string name = fmt::format("brackwen-peer-test-{}", ::getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying to offset 1 leaves the leading NUL that makes the name abstract. The pid in the name
  // keeps parallel runs apart.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length must be exact, because trailing zero bytes would count as part of an abstract name.
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);

  // The first round, with the test's own uid, shows that the setup works, so that the refusal in
  // the second is due to the uid.
  for (uid_t uid : {::geteuid(), kOtherUid}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The uid has to change before the connection is made, since that is when the kernel records
      // the credentials.
      if (::syscall(SYS_setuid, uid) != 0) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) ::_exit(3);
      char byte = 0;
      ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 4);  // until the server closes
    }
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto peer = check_peer_is_current_user(accepted.get(), current_user());
    if (uid == ::geteuid()) {
      ASSERT_TRUE(peer.ok()) << peer.error().describe();
      EXPECT_EQ(peer->pid, pid);
    } else {
      ASSERT_FALSE(peer.ok());
      EXPECT_EQ(peer.error(), IoError::unsafe());
    }
    // Closing gives the child the end-of-file it blocks on; waiting for it first would hang.
    accepted.reset();
    EXPECT_EQ(wait_exit_code(pid), 0);
  }
}

// Takes the real lock, so it fails while another process in the same network namespace holds it.
TEST(MachineLock, HeldUntilClosed) {
  auto first = acquire_machine_lock();
  ASSERT_TRUE(first.ok()) << first.error().describe();
  EXPECT_NE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, 0);

  // The lock belongs to the bound socket and not to the process, so even its holder cannot take it
  // twice.
  auto second = acquire_machine_lock();
  ASSERT_FALSE(second.ok());
  // The whole error is compared, including the zero that `acquire_machine_lock` puts in place of
  // an errno.
  EXPECT_EQ(second.error(), (IoError{IoKind::kAddrInUse, 0, {}}));

  // The name is free as soon as the last descriptor closes, so the next attempt needs no delay.
  first->reset();
  auto third = acquire_machine_lock();
  EXPECT_TRUE(third.ok()) << third.error().describe();
}

}  // namespace
}  // namespace brackwen::ipc
