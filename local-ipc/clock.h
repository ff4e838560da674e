// The one injectable clock: production code asks a Clock for the time so that
// tests can move time instead of sleeping through the long waits.
#pragma once

#include <chrono>

namespace brackwen {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_utc() const = 0;
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point now_steady() const override {
    return std::chrono::steady_clock::now();
  }
  // The process-wide real clock; stateless, so sharing it is safe.
  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock that moves only when told to, for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : utc_(start) {}
  std::chrono::system_clock::time_point now_utc() const override { return utc_; }
  std::chrono::steady_clock::time_point now_steady() const override { return steady_; }
  void advance(std::chrono::nanoseconds by) {
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += by;
  }
  void set_utc(std::chrono::system_clock::time_point t) { utc_ = t; }

 private:
  std::chrono::system_clock::time_point utc_;
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace brackwen
