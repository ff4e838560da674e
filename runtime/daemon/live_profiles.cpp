/*
 * Renews and adds profiles in a bounded, expiring map, and turns the Agent roster into principals.
 * A registration tries a renewal under the lock, runs the denial check with the lock released,
 * then tries the renewal again before it inserts. Steps that make a profile due also notify the
 * wake signal.
 */
#include "runtime/daemon/live_profiles.h"

#include <iterator>
#include <set>

#include "runtime/agents/agents_state.h"
#include "runtime/auth/principal.h"

namespace brackwen::daemon {

LiveProfileRegistry::Renewal LiveProfileRegistry::renew_locked(const auth::Principal& principal,
                                                               bool wake) {
  const auto now = clock_.now_steady();
  // Sweeping before the lookup makes an expired profile count as absent and frees its place before
  // the size test.
  std::erase_if(profiles_, [now](const auto& entry) { return entry.second.expires <= now; });
  auto it = profiles_.find(principal.profile_key);
  if (it == profiles_.end()) {
    // Only an unknown profile can meet a full map; callers treat kFull as finished, so the denial
    // check is skipped.
    return profiles_.size() >= kMaxLiveProfiles ? Renewal::kFull : Renewal::kAbsent;
  }
  it->second.expires = now + kLiveProfileLifetime;
  if (wake) {
    it->second.due = now;
    wake_.notify();
  }
  return Renewal::kRenewed;
}

bool LiveProfileRegistry::renew_live_profile(const auth::Principal& principal, bool wake) {
  ipc::MutexLock lock(mutex_);
  return renew_locked(principal, wake) != Renewal::kAbsent;
}

void LiveProfileRegistry::register_live_profile(const auth::Principal& principal, bool wake,
                                                const DeniedCheck& denied) {
  if (renew_live_profile(principal, wake)) return;
  if (denied(principal)) return;
  ipc::MutexLock lock(mutex_);
  // Another registration may have added the profile, or filled the last
  // place, while the check ran.
  if (renew_locked(principal, wake) != Renewal::kAbsent) return;
  const auto now = clock_.now_steady();
  // The key is absent under this same lock, so emplace always inserts.
  auto& added =
      profiles_.emplace(principal.profile_key, LiveProfile{principal, now, now}).first->second;
  added.expires = now + kLiveProfileLifetime;
  // A new profile is due at once, so the loop is woken whether asked or not.
  wake_.notify();
}

void LiveProfileRegistry::mark_profile_due(const std::string& key) {
  ipc::MutexLock lock(mutex_);
  const auto now = clock_.now_steady();
  auto it = profiles_.find(key);
  // An expired entry may still be here unswept; it counts as missing.
  if (it == profiles_.end() || it->second.expires <= now) return;
  it->second.due = now;
  wake_.notify();
}

std::vector<auth::Principal> snapshot_agent_principals(const agents::AgentsState& agents) {
  return agents.with_roster([&](const std::optional<records::Inventory>& roster) {
    std::vector<auth::Principal> principals;
    if (!roster) return principals;
    std::set<std::string> taken;
    for (const records::WorkerEntry& entry : roster->entries) {
      if (agents.removed_connection_set_contains(entry.base, entry.id)) continue;
      auto principal = auth::make_principal(entry.base, entry.token);
      if (!principal || !auth::is_agent(*principal)) continue;
      // Keys are claimed only after the other filters, so a rejected entry cannot displace a later
      // valid one.
      if (!taken.insert(principal->profile_key).second) continue;
      principals.push_back(std::move(*principal));
    }
    return principals;
  });
}

}  // namespace brackwen::daemon
