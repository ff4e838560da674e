#include "runtime/agents/agents_state.h"

#include <system_error>

namespace brackwen::agents {

AgentsState::AgentsState(std::optional<std::filesystem::path> worker_program,
                         std::filesystem::path state_dir)
    : worker_program_(std::move(worker_program)), state_dir_(std::move(state_dir)) {}

bool AgentsState::revocations_unconfirmed() const {
  std::lock_guard lock(removed_mutex_);
  for (const auto& [key, entry] : removed_) {
    if (entry.unwritten_revocation) return true;
  }
  return false;
}

void AgentsState::record_connection_revocation(const std::string& origin,
                                               const std::string& connection_id) {
  std::lock_guard lock(removed_mutex_);
  removed_.try_emplace({origin, connection_id});
}

bool AgentsState::removed_connection_set_contains(const std::string& origin,
                                                  const std::string& connection_id) const {
  std::lock_guard lock(removed_mutex_);
  return removed_.contains({origin, connection_id});
}

void AgentsState::record_roster(std::vector<records::WorkerEntry> entries) {
  std::lock_guard lock(roster_mutex_);
  roster_ = std::move(entries);
}

std::optional<std::filesystem::path> locate_worker_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path() / "brackwen-worker";
}

}  // namespace brackwen::agents
