// What the event loop's socket types leave to the system: TCP keep-alive
// timing, the address family of an open socket, whether an idle connection
// still stands, and whether a peer has gone.
#pragma once

#include <chrono>

namespace brackwen::ipc {

// Probes after `idle` without traffic, then every `interval`, giving up
// after `probes` unanswered ones. A setting the system refuses stays as it
// was.
void set_tcp_keepalive_timing(int fd, std::chrono::seconds idle, std::chrono::seconds interval,
                              int probes);

// Whether the socket's own address is an IPv6 one; false when the system
// cannot say.
bool is_ipv6_socket(int fd);

// True while nothing is waiting to be read on the socket and the peer has
// not closed it; a peer's FIN reads as zero bytes, an unsolicited byte or
// error also makes the connection unfit for the next request.
bool socket_idle_alive(int fd);

// True once the peer can no longer read what is sent to it: it has closed
// its end (both directions shut), or the connection failed. A peer that
// only ended its sending side still waits for the answer, and so does one
// that sent more bytes: neither counts. Reads nothing.
bool socket_peer_closed(int fd);

}  // namespace brackwen::ipc
