/*
 * Tests the ownership check at three levels: the table parser on made-up text, the netlink lookup
 * on a real connection, and the whole decision against real processes. The parser cases need no
 * sockets, since row() prints lines in the kernel's form. The other tests share connect_pair(),
 * which opens a listener, a client and an accepted socket in this process, so both ends' inodes
 * can be read directly and compared.
 */
#include "local-ipc/platform/tcp_owner.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {
namespace {

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One row as the kernel prints it: the address word as stored in memory.
std::string row(std::uint32_t local, std::uint16_t local_port, std::uint32_t remote,
                std::uint16_t remote_port, unsigned state, uid_t uid, ino_t inode) {
  return fmt::format(
      "   0: {:08X}:{:04X} {:08X}:{:04X} {:02X} 00000000:00000000 00:00000000 00000000 {:>5} "
      "       0 {} 1 0000000000000000 20 4 30 10 -1\n",
      htonl(local), local_port, htonl(remote), remote_port, state, uid, inode);
}

TEST(FindLoopbackClientSocket, ReadsTheEstablishedRowOfThePair) {
  const Ipv4Endpoint client{kLoopbackAddress, 40000};
  const Ipv4Endpoint server{kLoopbackAddress, 8080};
  // Inodes 11, 42 and 43 differ, so picking the listener or the server's end instead of the
  // client's would show in the result.
  const std::string listening = row(kLoopbackAddress, 8080, 0, 0, 0x0A, 1000, 11);
  const std::string wanted = row(kLoopbackAddress, 40000, kLoopbackAddress, 8080, 1, 1000, 42);
  const std::string server_side = row(kLoopbackAddress, 8080, kLoopbackAddress, 40000, 1, 1000, 43);
  struct Case {
    const char* name;
    std::string table;
    uid_t uid;
    std::optional<ino_t> expected;
  };
  // Most cases change one thing about the matching table. The cut-off one loses only its final
  // newline: the row would still parse, but a line without an end is refused. In the damaged one a
  // good match follows the bad row and must not rescue it.
  const Case cases[] = {
      {.name = "match",
       .table = kHeader + listening + server_side + wanted,
       .uid = 1000,
       .expected = 42},
      {.name = "another user's socket",
       .table = kHeader + wanted,
       .uid = 1001,
       .expected = std::nullopt},
      {.name = "only the server's end",
       .table = kHeader + listening + server_side,
       .uid = 1000,
       .expected = std::nullopt},
      {.name = "not established (TIME_WAIT)",
       .table = kHeader + row(kLoopbackAddress, 40000, kLoopbackAddress, 8080, 6, 1000, 42),
       .uid = 1000,
       .expected = std::nullopt},
      {.name = "other address",
       .table = kHeader + row(0x7f000002, 40000, kLoopbackAddress, 8080, 1, 1000, 42),
       .uid = 1000,
       .expected = std::nullopt},
      {.name = "orphaned socket (inode 0)",
       .table = kHeader + row(kLoopbackAddress, 40000, kLoopbackAddress, 8080, 1, 1000, 0),
       .uid = 1000,
       .expected = std::nullopt},
      {.name = "the pair twice",
       .table = kHeader + wanted + wanted,
       .uid = 1000,
       .expected = std::nullopt},
      {.name = "no header", .table = wanted, .uid = 1000, .expected = std::nullopt},
      {.name = "empty", .table = "", .uid = 1000, .expected = std::nullopt},
      {.name = "cut-off last row",
       .table = kHeader + wanted.substr(0, wanted.size() - 1),
       .uid = 1000,
       .expected = std::nullopt},
      {.name = "damaged row before the match",
       .table = kHeader + "   1: zz\n" + wanted,
       .uid = 1000,
       .expected = std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_loopback_client_socket(c.table, client, server, c.uid), c.expected) << c.name;
  }
}

// A connected pair on 127.0.0.1: the client's descriptor and both ends.
struct LoopbackPair {
  // The listener stays open with the pair; closing any of the three is left to UniqueFd.
  UniqueFd listener, client, accepted;
  Ipv4Endpoint client_end, server_end;
};

// Converts to host order, as Ipv4Endpoint requires.
Ipv4Endpoint local_end(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// The order matters: the port is known only after bind, and the client's own end only after
// connect.
LoopbackPair connect_pair() {
  LoopbackPair pair;
  pair.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopbackAddress);
  // Port 0 lets the system pick a free one, so parallel runs do not collide; local_end() reads it
  // back below.
  EXPECT_EQ(::bind(pair.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(pair.listener.get(), 4), 0);
  pair.server_end = local_end(pair.listener.get());
  address.sin_port = htons(pair.server_end.port);
  pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A blocking connect returns once the listener's backlog has taken the connection, so one thread
  // can connect first and accept afterwards.
  EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
            0);
  pair.accepted.reset(::accept4(pair.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  pair.client_end = local_end(pair.client.get());
  return pair;
}

// For a socket, fstat gives the same inode number that its /proc descriptor link shows.
ino_t inode_of(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return status.st_ino;
}

// The kernel's answer names the socket of the end asked for, each way round,
// and nothing for a pair of ends that is not connected.
TEST(QueryEstablishedSocket, FindsTheSocketOfEachEnd) {
  LoopbackPair pair = connect_pair();
  ASSERT_TRUE(pair.accepted.valid());
  const SocketOwner client{inode_of(pair.client.get()), ::geteuid()};
  const SocketOwner accepted{inode_of(pair.accepted.get()), ::geteuid()};
  EXPECT_EQ(query_established_socket(pair.client_end, pair.server_end), client);
  // Swapping the ends asks for the other socket of the same connection, so the accepted side's
  // inode must come back.
  EXPECT_EQ(query_established_socket(pair.server_end, pair.client_end), accepted);
  Ipv4Endpoint other_port = pair.client_end;
  // Flipping the lowest bit always gives a different port: 40000 becomes 40001, and 40001 becomes
  // 40000.
  other_port.port = static_cast<std::uint16_t>(pair.client_end.port ^ 1);
  EXPECT_EQ(query_established_socket(other_port, pair.server_end), std::nullopt);
}

TEST(LoopbackClientOwnedBy, OnlyTheProcessHoldingTheClientEnd) {
  LoopbackPair pair = connect_pair();
  ASSERT_TRUE(pair.accepted.valid());
  EXPECT_TRUE(loopback_client_owned_by(::getpid(), pair.client_end, pair.server_end));

  // Another process of the same user, which holds no descriptor of it.
  ChildCommand sleeper;
  // Sleeps far longer than the check takes, so the refusal comes from a live process without the
  // socket, not from a missing one.
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto child = spawn_child_in_job(sleeper);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(loopback_client_owned_by(child->pid(), pair.client_end, pair.server_end));

  // Pid 0 and a non-loopback address: refused.
  EXPECT_FALSE(loopback_client_owned_by(0, pair.client_end, pair.server_end));
  Ipv4Endpoint elsewhere = pair.client_end;
  elsewhere.address = 0x7f000002;
  EXPECT_FALSE(loopback_client_owned_by(::getpid(), elsewhere, pair.server_end));

  // Once the client closed its end, nobody owns the connection any more.
  pair.client.reset();
  // This process still holds the accepted end, which must not count as holding the client's.
  EXPECT_FALSE(loopback_client_owned_by(::getpid(), pair.client_end, pair.server_end));
}

}  // namespace
}  // namespace brackwen::ipc
