// A mutex around a value that stays broken once a holder unwound through an
// exception: the store's data may be half-changed then, so every later
// holder is refused instead of reading it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "local-ipc/base/thread_annotations.h"
#include "local-ipc/event_loop_thread.h"

namespace brackwen::projection {

template <class T>
class BRACKWEN_CAPABILITY("mutex") BreakableLock {
 public:
  // Waits for the mutex and holds it until destroyed or released, also when
  // the lock is broken: such a hold refuses its value (it tests false and
  // must not be dereferenced), so that what clang's lock checks take as held
  // is held. A hold stays in the scope that took it, so that the checks can
  // follow it.
  class BRACKWEN_SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(BreakableLock& lock) BRACKWEN_ACQUIRE(lock)
        : owner_(&lock), exceptions_(std::uncaught_exceptions()) {
      ipc::assert_may_block();
      owner_->mutex_.lock();
      usable_ = !owner_->broken_.load();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() BRACKWEN_RELEASE() { release(); }

    explicit operator bool() const { return owner_ != nullptr && usable_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Gives the lock back before the hold goes out of scope.
    void release() BRACKWEN_RELEASE() {
      if (owner_ == nullptr) return;
      // The mark must be set before the mutex is released, so that the next
      // holder already sees it.
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
      std::exchange(owner_, nullptr)->mutex_.unlock();
    }

   private:
    BreakableLock* owner_;
    int exceptions_;
    bool usable_ = false;
  };

  template <class... Args>
  explicit BreakableLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

 private:
  friend class BreakableLockTestPeer;

  // Plain: the lock checks see the BreakableLock itself as the lock.
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace brackwen::projection
