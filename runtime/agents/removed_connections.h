// Revoked and removed Agent connections: held in memory from the moment they
// are recorded, and written to the store (roster_revocations for
// revocations, roster_tombstones for removals) so they hold across restarts.
// A key stays pending until its rows are committed; while any is pending the
// cache refuses to answer and the Daemon refuses a clean stop.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "local-ipc/base/mutex.h"
#include "local-ipc/base/result.h"
#include "local-ipc/base/thread_annotations.h"
#include "local-ipc/clock.h"
#include "runtime/agents/agents_error.h"
#include "runtime/projection/queries.h"

namespace brackwen::projection {
class ProjectionStore;
}

namespace brackwen::agents {

struct RemovalKey {
  enum class Kind { kRevocation, kRemoval };

  Kind kind = Kind::kRevocation;
  std::string api_base;
  std::string owner_id;  // empty for a revocation
  std::string connection_id;

  static RemovalKey revocation(std::string api_base, std::string connection_id) {
    return {Kind::kRevocation, std::move(api_base), {}, std::move(connection_id)};
  }
  static RemovalKey removal(std::string api_base, std::string owner_id, std::string connection_id) {
    return {Kind::kRemoval, std::move(api_base), std::move(owner_id), std::move(connection_id)};
  }

  auto operator<=>(const RemovalKey&) const = default;
  bool operator==(const RemovalKey&) const = default;
};

// The failure code of a key's writes: "agent_revocation_incomplete" or
// "agent_removal_incomplete" (500).
AgentsError write_failure(RemovalKey::Kind kind);

// The time a key was first recorded: RFC 3339 with the offset "+00:00" and a
// fraction only when not zero (3, 6 or 9 digits).
std::string pending_timestamp(std::chrono::system_clock::time_point now);

class RemovedConnections {
 public:
  explicit RemovedConnections(const Clock& clock) : clock_(clock) {}

  // Records the key (keeping the first time when it is already pending) and
  // writes its rows unless they were written before.
  Result<void, AgentsError> record(projection::ProjectionStore& store, const RemovalKey& key)
      BRACKWEN_EXCLUDES(mutex_);
  // Writes every pending key; success, or the last failure.
  Result<void, AgentsError> persist_pending(projection::ProjectionStore& store)
      BRACKWEN_EXCLUDES(mutex_);

  // Membership, by (API origin, connection id).
  bool contains(const std::string& api_base, const std::string& connection_id) const
      BRACKWEN_EXCLUDES(mutex_);
  bool has_revocation(const std::string& api_base, const std::string& connection_id) const
      BRACKWEN_EXCLUDES(mutex_);
  // True while some key is not yet confirmed in the store.
  bool unconfirmed() const BRACKWEN_EXCLUDES(mutex_);

 private:
  friend class RemovedConnectionsTestPeer;

  // Takes the store's connection lock and then, once it is given back, the
  // mutex: the two are never held together.
  Result<void, AgentsError> store_rows(projection::ProjectionStore& store, const RemovalKey& key,
                                       const std::string& timestamp) BRACKWEN_EXCLUDES(mutex_);
  template <class Match>
  bool any_key(Match&& match) const BRACKWEN_EXCLUDES(mutex_);

  const Clock& clock_;
  mutable ipc::Mutex mutex_;
  // value: pending timestamp
  std::map<RemovalKey, std::optional<std::string>> entries_ BRACKWEN_GUARDED_BY(mutex_);
};

// Store reads of the reconcile pass; failures are "cache_error".
Result<std::vector<projection::RosterTombstone>, AgentsError> read_roster_tombstones(
    projection::ProjectionStore& store);
Result<std::set<std::pair<std::string, std::string>>, AgentsError> read_legacy_revocations(
    projection::ProjectionStore& store);
// Marks a tombstone detached; false when the statement fails.
bool mark_tombstone_detached(projection::ProjectionStore& store,
                             const projection::RosterTombstone& row);

// True when the pair is recorded in memory, in roster_revocations or in
// roster_tombstones (detached or not).
Result<bool, AgentsError> is_connection_removed(const RemovedConnections& removed,
                                                projection::ProjectionStore& store,
                                                const std::string& api_base,
                                                const std::string& connection_id);

}  // namespace brackwen::agents
