// A signal that fires once and stays fired: a program's stop, a server's
// graceful shutdown, a task's cancel. Any number of
// coroutines may wait on it; a wait that starts after the signal fired
// completes at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "local-ipc/base/mutex.h"
#include "local-ipc/net/waker.h"

namespace brackwen::net {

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
  mutable ipc::Mutex mutex_;
  bool fired_ BRACKWEN_GUARDED_BY(mutex_) = false;
  std::vector<std::weak_ptr<Waker>> waiters_ BRACKWEN_GUARDED_BY(mutex_);
};

}  // namespace brackwen::net
