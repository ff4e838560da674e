/*
 * Grants one exclusive hold at a time and queues callbacks for those who must wait, served in
 * order of arrival. The flag and the queue change only under the mutex, while callbacks run after
 * it is unlocked, on the thread that acquires or releases, so that a callback may use the permit
 * again without deadlock.
 */
#include "runtime/projection/sync_permit.h"

#include <deque>
#include <mutex>

namespace brackwen::projection {

// Shared by the permit and its holds, so a hold can still release after the permit object is gone.
struct ProfileSyncPermit::State {
  std::mutex mutex;
  bool held = false;
  std::deque<std::function<void(Hold)>> waiters;
};

ProfileSyncPermit::ProfileSyncPermit() : state_(std::make_shared<State>()) {}

std::optional<ProfileSyncPermit::Hold> ProfileSyncPermit::try_acquire() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Hold(state_);
}

void ProfileSyncPermit::acquire(std::function<void(Hold)> on_acquired) const {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->held) {
      state_->waiters.push_back(std::move(on_acquired));
      return;
    }
    state_->held = true;
  }
  on_acquired(Hold(state_));
}

ProfileSyncPermit::Hold& ProfileSyncPermit::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The hold being overwritten is given up first; otherwise its permit would stay taken for
    // good.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ProfileSyncPermit::Hold::release() {
  // Emptying the member first makes a second release do nothing.
  std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  std::function<void(Hold)> next;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->waiters.empty()) {
      state->held = false;
      return;
    }
    // The permit passes straight to the next waiter and never looks free.
    next = std::move(state->waiters.front());
    state->waiters.pop_front();
  }
  next(Hold(state));
}

}  // namespace brackwen::projection
