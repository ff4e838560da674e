// A plain mutex and its scoped hold, annotated for clang's lock checks
// (std::mutex carries no annotations, so a member guarded by one is not
// checked).
#pragma once

#include <mutex>

#include "local-ipc/thread_annotations.h"

namespace brackwen::ipc {

class BRACKWEN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() BRACKWEN_ACQUIRE() { mutex_.lock(); }
  void unlock() BRACKWEN_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex for its own lifetime.
class BRACKWEN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) BRACKWEN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() BRACKWEN_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace brackwen::ipc
