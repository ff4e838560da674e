#include "runtime/daemon/client_presence.h"

#include <boost/asio/this_coro.hpp>

#include "local-ipc/net/clock_timer.h"
#include "local-ipc/platform/socket_options.h"

namespace brackwen::daemon {

bool ClientPresence::gone() const {
  ipc::MutexLock lock(mutex_);
  // Once gone, always gone: a descriptor is not asked again.
  if (!gone_) gone_ = fd_ < 0 || ipc::socket_peer_closed(fd_);
  return gone_;
}

boost::asio::awaitable<void> ClientPresence::wait_until_gone(const Clock& clock) const {
  namespace asio = boost::asio;
  while (!gone()) {
    co_await net::sleep_until(clock, clock.now_steady() + kClientPresencePoll);
    // A cancelled sleep ends like an expired one.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void ClientPresence::end() {
  ipc::MutexLock lock(mutex_);
  fd_ = -1;
}

}  // namespace brackwen::daemon
