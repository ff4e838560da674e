/*
 * Lends one permit to one holder at a time and queues callbacks, first come first served, while it
 * is out. Each Hold shares ownership of the state, so the permit can outlive the SinglePermit that
 * gave it.
 */
#include "local-ipc/single_permit.h"

#include <deque>

#include "local-ipc/base/mutex.h"

namespace brackwen::ipc {

struct SinglePermit::State {
  Mutex mutex;
  bool held BRACKWEN_GUARDED_BY(mutex) = false;
  std::deque<std::function<void(Hold)>> waiters BRACKWEN_GUARDED_BY(mutex);
};

SinglePermit::SinglePermit() : state_(std::make_shared<State>()) {}

std::optional<SinglePermit::Hold> SinglePermit::try_acquire() const {
  MutexLock lock(state_->mutex);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Hold(state_);
}

bool SinglePermit::held() const {
  MutexLock lock(state_->mutex);
  return state_->held;
}

void SinglePermit::acquire(std::function<void(Hold)> on_acquired) const {
  {
    MutexLock lock(state_->mutex);
    if (state_->held) {
      state_->waiters.push_back(std::move(on_acquired));
      return;
    }
    state_->held = true;
  }
  // Runs on the caller's thread after the lock's scope has ended, so the callback may use the
  // permit again.
  on_acquired(Hold(state_));
}

SinglePermit::Hold& SinglePermit::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SinglePermit::Hold::release() {
  // Emptying state_ first makes a second release do nothing.
  std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  std::function<void(Hold)> next;
  {
    MutexLock lock(state->mutex);
    if (state->waiters.empty()) {
      state->held = false;
      return;
    }
    // The permit passes straight to the next waiter and never looks free.
    next = std::move(state->waiters.front());
    state->waiters.pop_front();
  }
  // Runs the waiter inside release, outside the lock.
  next(Hold(state));
}

}  // namespace brackwen::ipc
