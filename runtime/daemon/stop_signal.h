// A signal that fires once and stays fired: the Daemon's stop signal, the
// server's graceful-shutdown signal and the sync task's stop. Any number of
// coroutines may wait on it; a wait that starts after the signal fired
// completes at once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/daemon/waker.h"

namespace brackwen::daemon {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void fire();
  bool fired() const;
  // Completes when the signal has fired. Cancellable (e.g. by the losing
  // side of a `||` race).
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::weak_ptr<Waker>> waiters_;
};

}  // namespace brackwen::daemon
