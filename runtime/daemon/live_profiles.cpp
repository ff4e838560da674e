#include "runtime/daemon/live_profiles.h"

#include <iterator>
#include <set>

#include "local-ipc/token.h"
#include "runtime/agents/agents_state.h"

namespace brackwen::daemon {

void LiveProfileRegistry::register_live_profile(const Principal& principal, bool wake,
                                                const DeniedCheck& denied) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now_steady();
  std::erase_if(profiles_, [now](const auto& entry) { return entry.second.expires <= now; });

  auto it = profiles_.find(principal.profile_key);
  const bool is_new = it == profiles_.end();
  if (is_new) {
    if (profiles_.size() >= kMaxLiveProfiles) return;
    if (denied(principal)) return;
    it = profiles_.emplace(principal.profile_key, LiveProfile{principal, now, now}).first;
  }
  it->second.expires = now + kLiveProfileLifetime;
  if (wake) {
    it->second.due = now;
    wake_.notify();
  } else if (is_new) {
    wake_.notify();
  }
}

void LiveProfileRegistry::mark_profile_due(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now_steady();
  auto it = profiles_.find(key);
  if (it == profiles_.end() || it->second.expires <= now) return;
  it->second.due = now;
  wake_.notify();
}

std::vector<Principal> snapshot_agent_principals(const agents::AgentsState& agents) {
  return agents.with_roster([&](const std::optional<records::Inventory>& roster) {
    std::vector<Principal> principals;
    if (!roster) return principals;
    std::set<std::string> taken;
    for (const records::WorkerEntry& entry : roster->entries) {
      if (agents.removed_connection_set_contains(entry.base, entry.id)) continue;
      auto principal = make_principal(entry.base, entry.token);
      if (!principal || principal->kind != ipc::TokenKind::kAgent) continue;
      if (!taken.insert(principal->profile_key).second) continue;
      principals.push_back(std::move(*principal));
    }
    return principals;
  });
}

}  // namespace brackwen::daemon
