// A notification with a single stored permit: a notify while nobody waits is
// kept and completes the next wait at once; several collapse into one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "local-ipc/base/mutex.h"
#include "local-ipc/net/waker.h"

namespace brackwen::daemon {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  // Completes when a permit is available, consuming it. Cancellable.
  boost::asio::awaitable<void> notified();
  // Consumes a stored permit without waiting; true when there was one.
  bool try_take();

 private:
  ipc::Mutex mutex_;
  bool permit_ BRACKWEN_GUARDED_BY(mutex_) = false;
  std::shared_ptr<net::Waker> waiter_ BRACKWEN_GUARDED_BY(mutex_);
};

}  // namespace brackwen::daemon
