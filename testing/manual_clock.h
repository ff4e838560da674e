// A clock that moves only when a test tells it to, behind the one clock
// interface that production code takes (local-ipc/clock.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "local-ipc/base/mutex.h"
#include "local-ipc/clock.h"

namespace brackwen {

// It may be read and moved from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : utc_(start) {}
  std::chrono::system_clock::time_point now_utc() const override {
    ipc::MutexLock lock(mutex_);
    return utc_;
  }
  SteadyTime now_steady() const override {
    ipc::MutexLock lock(mutex_);
    return steady_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::vector<std::function<void()>> due;
    {
      ipc::MutexLock lock(mutex_);
      utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
      steady_ += by;
      take_due(due);
    }
    for (auto& reached : due) reached();
  }
  bool call_when_reached(SteadyTime when, std::function<void()> reached) const override {
    {
      ipc::MutexLock lock(mutex_);
      if (when > steady_) {
        waiters_.emplace(when, std::move(reached));
        return true;
      }
    }
    reached();
    return true;
  }
  // How many waits are registered and not yet reached; lets a test wait
  // until the code under test has started its wait before moving time.
  std::size_t pending_waits() const {
    ipc::MutexLock lock(mutex_);
    return waiters_.size();
  }

 private:
  void take_due(std::vector<std::function<void()>>& due) const BRACKWEN_REQUIRES(mutex_) {
    auto end = waiters_.upper_bound(steady_);
    for (auto it = waiters_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    waiters_.erase(waiters_.begin(), end);
  }

  mutable ipc::Mutex mutex_;
  std::chrono::system_clock::time_point utc_ BRACKWEN_GUARDED_BY(mutex_);
  SteadyTime steady_ BRACKWEN_GUARDED_BY(mutex_){};
  mutable std::multimap<SteadyTime, std::function<void()>> waiters_ BRACKWEN_GUARDED_BY(mutex_);
};

}  // namespace brackwen
