// A semaphore with a single permit, held across waits: a profile's sync
// permit (passes of one profile never overlap), the Agents lock. Copies
// share the one semaphore. Waiting is by callback, so the
// permit can be awaited from any asynchronous runtime without holding a
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "local-ipc/base/thread_annotations.h"

namespace brackwen::ipc {

// A lock to clang's lock checks, which cannot follow a hold handed to a
// callback: a function that needs the permit held asserts it instead.
class BRACKWEN_CAPABILITY("permit") SinglePermit {
 public:
  struct State;

  // Ownership of the permit; gives it back (to the next waiter, if any) when
  // destroyed.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    void release();

   private:
    friend class SinglePermit;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A fresh semaphore whose permit is free.
  SinglePermit();

  // The permit when it is free now; nothing otherwise.
  std::optional<Hold> try_acquire() const;

  // True while someone holds the permit (for assertions: the permit does not
  // know who).
  bool held() const;

  // Hands the permit to `on_acquired` once it is free, waiters in arrival
  // order: at once on the calling thread when it is free now, else on the
  // thread whose release frees it. The callback runs without any lock held
  // and should only pass the hold on to its own executor.
  void acquire(std::function<void(Hold)> on_acquired) const;

 private:
  friend class SinglePermitTestPeer;

  std::shared_ptr<State> state_;
};

}  // namespace brackwen::ipc
