// The one injectable clock: production code asks a Clock for the time, and
// waits on it through a ClockTimer, so that tests can move time instead of
// sleeping through the long waits (ManualClock, testing/manual_clock.h).
#pragma once

#include <chrono>
#include <functional>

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

}  // namespace brackwen
