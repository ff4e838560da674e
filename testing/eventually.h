// Test support: waits for something that another thread or process brings
// about, by looking again and again until it holds or a limit has passed.
//
// The limit is a bound on a wait that ends long before it in an honest run,
// never a measure of speed: pick it so that a loaded machine stays far
// inside, and test timing through the injected clock instead.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace brackwen::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit{10000};
inline constexpr std::chrono::microseconds kEventuallyPause{10000};

// True as soon as `condition` holds; false when it still does not once
// `limit` has passed. It is asked once more after the limit, so a condition
// met just then is not missed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kEventuallyLimit,
                       std::chrono::microseconds pause = kEventuallyPause) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
  }
  return condition();
}

}  // namespace brackwen::testing
