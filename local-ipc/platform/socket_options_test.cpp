#include "local-ipc/platform/socket_options.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {
namespace {

// A connected pair of Unix stream sockets: ours, and the peer's, which each
// case treats its own way.
struct SocketPair {
  SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    peer = UniqueFd(fds[1]);
  }
  UniqueFd ours;
  UniqueFd peer;
};

void send_bytes(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TEST(SocketPeerClosed, OnlyAPeerThatCanNoLongerReadCounts) {
  struct Case {
    const char* name;
    std::function<void(SocketPair&)> peer_does;
    bool closed;
  };
  const Case cases[] = {
      {"waits", [](SocketPair&) {}, false},
      {"sends its next request", [](SocketPair& p) { send_bytes(p.peer.get(), "GET / HTTP/1.1"); },
       false},
      // Half-closed after its request: it still reads the answer.
      {"ends its sending side", [](SocketPair& p) { ::shutdown(p.peer.get(), SHUT_WR); }, false},
      {"closes", [](SocketPair& p) { p.peer.reset(); }, true},
      {"closes after sending",
       [](SocketPair& p) {
         send_bytes(p.peer.get(), "unread");
         p.peer.reset();
       },
       true},
      {"closes with an answer unread",
       [](SocketPair& p) {
         send_bytes(p.ours.get(), "answer");
         p.peer.reset();
       },
       true},
      {"shuts both sides", [](SocketPair& p) { ::shutdown(p.peer.get(), SHUT_RDWR); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    c.peer_does(pair);
    EXPECT_EQ(socket_peer_closed(pair.ours.get()), c.closed);
    // Asking reads nothing: what the peer sent is still there to read.
    char byte = 0;
    if (!c.closed && ::recv(pair.ours.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      EXPECT_EQ(byte, 'G');
    }
  }
}

}  // namespace
}  // namespace brackwen::ipc
