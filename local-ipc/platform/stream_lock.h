// Holding a C stream's own lock, so that a write and its flush reach the
// stream whole, with no other thread's write in between.
#pragma once

#include <cstdio>

namespace brackwen::ipc {

class StreamLock {
 public:
  explicit StreamLock(std::FILE* stream);
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
  ~StreamLock();

 private:
  std::FILE* stream_;
};

}  // namespace brackwen::ipc
