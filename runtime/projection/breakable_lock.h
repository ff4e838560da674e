// A mutex around a value that stays broken once a holder unwound through an
// exception: the store's data may be half-changed then, so every later
// holder is refused instead of reading it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "local-ipc/event_loop_thread.h"

namespace brackwen::projection {

template <class T>
class BreakableLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          held_(std::move(other.held_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Gives the lock back before the guard goes out of scope.
    void release() {
      if (owner_ == nullptr) return;
      // The mark must be set before the mutex is released, so that the next
      // holder already sees it.
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
      owner_ = nullptr;
      held_.unlock();
    }

   private:
    friend class BreakableLock;
    Guard(BreakableLock* owner, std::unique_lock<std::mutex> held)
        : owner_(owner), held_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}

    BreakableLock* owner_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };

  template <class... Args>
  explicit BreakableLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  // Waits for the mutex; nothing when the lock is broken (the mutex is given
  // back before returning).
  std::optional<Guard> lock() {
    ipc::assert_may_block();
    std::unique_lock<std::mutex> held(mutex_);
    if (broken_.load()) return std::nullopt;
    return Guard(this, std::move(held));
  }

  bool broken() const { return broken_.load(); }
  // For a holder that failed abnormally without an exception.
  void mark_broken() { broken_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace brackwen::projection
