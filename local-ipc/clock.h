// The one injectable clock: production code asks a Clock for the time, and
// waits on it through a ClockTimer, so that tests can move time instead of
// sleeping through the long waits.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "local-ipc/base/mutex.h"

namespace brackwen {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_utc() const = 0;
  virtual SteadyTime now_steady() const = 0;

  // For a clock that moves only when told to: calls `reached` (on the thread
  // that moves the clock) once now_steady() is at or past `when`, and
  // answers true. A real clock answers false; its waits use real timers.
  virtual bool call_when_reached(SteadyTime when, std::function<void()> reached) const {
    (void)when;
    (void)reached;
    return false;
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    return std::chrono::system_clock::now();
  }
  SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
  // The process-wide real clock; stateless, so sharing it is safe.
  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock that moves only when told to, for tests. It may be read and moved
// from any thread.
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
  void set_utc(std::chrono::system_clock::time_point t) {
    ipc::MutexLock lock(mutex_);
    utc_ = t;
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
