// The Daemon's HTTP/1.1 server on its Unix socket: accepts clients, checks
// that each peer runs as this user, and serves each connection on a task of
// its own until the graceful shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "local-ipc/clock.h"
#include "local-ipc/local_api.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/stop_signal.h"
#include "local-ipc/platform/daemon_socket.h"
#include "runtime/daemon/connection_threads.h"
#include "runtime/daemon/local_request.h"
#include "runtime/daemon/local_response.h"

namespace brackwen::daemon {

using LocalHandler = std::function<boost::asio::awaitable<LocalResponse>(LocalRequest)>;

// Largest request body the server reads; larger ones are flagged, not read.
inline constexpr std::uint64_t kMaxRequestBody = ipc::kRequestBodyLimit;
// A client that holds a connection open without sending a request is
// dropped after this long; the header limit bounds what one request may
// make the Daemon hold in memory before its body.
inline constexpr auto kIdleTimeout = std::chrono::seconds(120);

// Serves one accepted connection as the local API serves each of its
// connections (its header and body limits, the idle timeout on `clock`, the
// control bytes of header values hidden from the parser and given back),
// handing each request to `handler`, until the connection ends or `stop`
// fires; ends with the stream closed. `connection_fd` is the socket under
// `stream`, which each request's client presence watches; -1 for a stream
// with none, whose clients count as gone.
boost::asio::awaitable<void> serve_local_connection(net::ByteStream stream, int connection_fd,
                                                    LocalHandler handler,
                                                    std::shared_ptr<net::StopSignal> stop,
                                                    const Clock& clock);

// Runs until `graceful_shutdown` fires and every connection has ended. Each
// connection is served on a loop of `threads`, which must outlive the server.
// The idle timeout runs on `clock`.
boost::asio::awaitable<void> run_local_server(ipc::DaemonSocket socket, LocalHandler handler,
                                              std::shared_ptr<net::StopSignal> graceful_shutdown,
                                              ConnectionThreads& threads,
                                              const Clock& clock = SystemClock::instance());

}  // namespace brackwen::daemon
