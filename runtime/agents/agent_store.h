// The store reads and writes of the Agents routes and of enrollment, each
// under the store's connection lock for one statement or one transaction.
// All of them block: run them through the store's gateway.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "local-ipc/base/result.h"
#include "runtime/agents/agents_error.h"
#include "runtime/auth/principal.h"
#include "runtime/records/identity.h"

namespace brackwen::projection {
class ProjectionStore;
}

namespace brackwen::agents {

// The actor's identifier when it is a Human user: type "human", a "usr_"
// identifier and no Topic.
std::optional<std::string> human_actor_id(const records::IdentityActor& actor);

// The owner named by the principal's cached "/v1/agent/status": the cached
// read's own error, or "unauthorized" when it names no Human user.
Result<std::string, AgentsError> cached_human_owner_id(projection::ProjectionStore& store,
                                                       const auth::Principal& principal);

// Identifiers of the principal's cached grants that no detached tombstone of
// (origin, owner) covers.
Result<std::set<std::string>, AgentsError> read_cached_grant_ids(projection::ProjectionStore& store,
                                                                 const auth::Principal& principal,
                                                                 const std::string& owner_id);

// The cached grant; none without a row. A body that is not a grant is a
// cache error.
Result<std::optional<records::Grant>, AgentsError> read_cached_grant(
    projection::ProjectionStore& store, const auth::Principal& principal,
    const std::string& connection_id);

// Records that the Human hid a revoked connection; hiding twice keeps one
// row. The table is made by the first hide.
Result<void, AgentsError> hide_agent_connection(projection::ProjectionStore& store,
                                                const std::string& api_base,
                                                const std::string& owner_id,
                                                const std::string& connection_id);

// True when a tombstone of any owner names the pair.
Result<bool, AgentsError> connection_tombstoned(projection::ProjectionStore& store,
                                                const std::string& api_base,
                                                const std::string& connection_id);

// Marks the removal's tombstone detached; "agent_removal_incomplete" when it
// cannot.
Result<void, AgentsError> mark_removal_detached(projection::ProjectionStore& store,
                                                const std::string& api_base,
                                                const std::string& owner_id,
                                                const std::string& connection_id);

// The directory of the database file, resolved ("realpath"): the Daemon's
// state directory as the worker must report it. "runtime_unavailable" when
// the file has no usable name or the directory cannot be resolved.
Result<std::filesystem::path, AgentsError> store_state_dir(projection::ProjectionStore& store);

}  // namespace brackwen::agents
