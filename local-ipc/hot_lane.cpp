#include "local-ipc/hot_lane.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace brackwen::ipc {

boost::asio::execution_context::id HotLane::id;

void relax_cpu() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

HotLane::HotLane(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

HotLane::~HotLane() {
  // The pool's threads have ended; a task can only be left here if its
  // worker never came back, and it is dropped like a queued handler.
  const std::uintptr_t left = slot_.exchange(kAsleep);
  if (left != kAsleep && left != kAwake) delete reinterpret_cast<TaskBase*>(left);
}

void HotLane::shutdown() { shut_down_.store(true, std::memory_order_relaxed); }

bool HotLane::try_hand(TaskBase* task) {
  std::uintptr_t expected = kAwake;
  return slot_.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(task),
                                       std::memory_order_acq_rel, std::memory_order_relaxed);
}

HotLane::TaskBase* HotLane::wait_for_task() {
  AwakeWait wait;
  auto now = std::chrono::steady_clock::now();
  const auto deadline = now + kHotWorkerWindow;
  for (;;) {
    std::uintptr_t seen = slot_.load(std::memory_order_acquire);
    if (seen != kAwake) {
      // Only this worker takes what was handed to it.
      slot_.store(kAsleep, std::memory_order_relaxed);
      return reinterpret_cast<TaskBase*>(seen);
    }
    const bool kept = wait.keeps_processor(now);
    if (!kept) {
      contended_until_.store((now + kContendedPause).time_since_epoch().count(),
                             std::memory_order_relaxed);
    }
    if (!kept || shut_down_.load(std::memory_order_relaxed) || now >= deadline) {
      // A task handed in the last instant wins over going to sleep.
      if (slot_.compare_exchange_strong(seen, kAsleep, std::memory_order_acq_rel)) return nullptr;
      slot_.store(kAsleep, std::memory_order_relaxed);
      return reinterpret_cast<TaskBase*>(seen);
    }
    relax_cpu();
  }
}

void HotLane::stay_awake() {
  for (;;) {
    if (std::chrono::steady_clock::now().time_since_epoch().count() <
        contended_until_.load(std::memory_order_relaxed)) {
      return;
    }
    std::uintptr_t expected = kAsleep;
    if (!slot_.compare_exchange_strong(expected, kAwake, std::memory_order_acq_rel)) return;
    std::unique_ptr<TaskBase> task(wait_for_task());
    if (!task) return;
    task->run();
  }
}

}  // namespace brackwen::ipc
