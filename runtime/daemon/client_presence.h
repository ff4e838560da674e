// Whether the client of a local request is still there to read its answer.
//
// A client that closes its connection while its request waits (a `tolve
// sync` cut short by its own time limit, say) leaves work behind that nobody
// will read. The waits before such work starts (for a profile's sync permit,
// for the store) ask this and give up; work that has started, above all a
// request already sent to the remote service, runs on as before.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "local-ipc/base/mutex.h"
#include "local-ipc/clock.h"
#include "runtime/daemon/local_error.h"

namespace brackwen::daemon {

// How often a wait looks whether its client has gone.
inline constexpr auto kClientPresencePoll = std::chrono::milliseconds(100);

class ClientPresence {
 public:
  // `connection_fd` is the request's connection, which must stay open until
  // end() is called.
  explicit ClientPresence(int connection_fd) : fd_(connection_fd) {}
  ClientPresence(const ClientPresence&) = delete;
  ClientPresence& operator=(const ClientPresence&) = delete;

  // True once the client has closed its connection, and after end(). Reads
  // nothing from the connection; callable from any thread.
  bool gone() const;
  // Completes once gone() holds, looking every kClientPresencePoll on
  // `clock`; cancellable.
  boost::asio::awaitable<void> wait_until_gone(const Clock& clock) const;
  // The request has been answered and its connection may close: the
  // descriptor is not looked at again.
  void end();

 private:
  mutable ipc::Mutex mutex_;
  int fd_ BRACKWEN_GUARDED_BY(mutex_);
  mutable bool gone_ BRACKWEN_GUARDED_BY(mutex_) = false;
};

// The answer of a request whose client has gone. Nobody reads it: the
// connection it would go out on is closed.
inline LocalError client_gone_error() { return LocalError("request_unconfirmed", 503); }

// gone() of a request that may have no connection (one the Daemon makes
// itself): such a request never loses its client.
inline bool client_gone(const std::shared_ptr<const ClientPresence>& client) {
  return client && client->gone();
}

}  // namespace brackwen::daemon
