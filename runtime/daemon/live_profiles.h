// The live-profile registry: the principals used recently, kept fresh by the
// background sync. At most kMaxLiveProfiles entries, each forgotten
// kLiveProfileLifetime after its last registration.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "local-ipc/base/mutex.h"
#include "local-ipc/clock.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/notify.h"

namespace brackwen::agents {
class AgentsState;
}

namespace brackwen::daemon {

inline constexpr std::size_t kMaxLiveProfiles = 128;
inline constexpr std::chrono::seconds kLiveProfileLifetime{1800};

struct LiveProfile {
  auth::Principal principal;
  std::chrono::steady_clock::time_point due;
  std::chrono::steady_clock::time_point expires;
};

class LiveProfileRegistry {
 public:
  // Answers whether a new profile may not be registered: true when the store
  // reports it denied or cannot tell.
  using DeniedCheck = std::function<bool(const auth::Principal&)>;

  explicit LiveProfileRegistry(const Clock& clock) : clock_(clock) {}

  // Never fails; a full registry or a denied profile leaves the principal
  // unregistered. The denial check of a new profile runs without the
  // registry lock held: it may read the store, which no one does under this
  // lock.
  void register_live_profile(const auth::Principal& principal, bool wake,
                             const DeniedCheck& denied);
  // The part of a registration that needs no store: renews a live profile
  // (and wakes it when asked). False when the profile is not live and has
  // room, so that registering it needs the denial check.
  bool renew_live_profile(const auth::Principal& principal, bool wake);
  void mark_profile_due(const std::string& key);

  // Removes the profile and wakes the loop, then runs `reset` (the store
  // reset of the profile's cached rows) after the registry lock is given
  // back.
  template <class Reset>
  auto forget_live_profile(const auth::Principal& principal, Reset&& reset)
      BRACKWEN_EXCLUDES(mutex_) {
    {
      ipc::MutexLock lock(mutex_);
      profiles_.erase(principal.profile_key);
      wake_.notify();
    }
    return reset(principal);
  }

  // Runs `fn` with the map under the registry lock (for the sync loop).
  template <class Fn>
  auto with_profiles(Fn&& fn) BRACKWEN_EXCLUDES(mutex_) {
    ipc::MutexLock lock(mutex_);
    return fn(profiles_, clock_.now_steady());
  }

  Notify& wake_signal() { return wake_; }
  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  ipc::Mutex mutex_;
  std::map<std::string, LiveProfile> profiles_ BRACKWEN_GUARDED_BY(mutex_);
  Notify wake_;

  enum class Renewal { kRenewed, kFull, kAbsent };
  // Under the lock: sweeps expired entries, then renews the profile.
  Renewal renew_locked(const auth::Principal& principal, bool wake) BRACKWEN_REQUIRES(mutex_);
};

// The principals of the managed Agents in the last roster, in roster order:
// removed connections, entries without a valid Agent principal and repeated
// profile keys are left out. Empty before the first roster.
std::vector<auth::Principal> snapshot_agent_principals(const agents::AgentsState& agents);

}  // namespace brackwen::daemon
