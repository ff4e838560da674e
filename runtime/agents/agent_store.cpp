/*
 * Reads and writes the cached identity, grants, hidden connections and tombstones that Agent
 * management relies on. The functions that touch the connection directly take a ConnectionGuard,
 * check it before using it, and hold it until their statements are done. Lower-level failures are
 * folded into a few AgentsError codes, so callers see a cache or removal error and not SQL detail.
 * The owner id read from the cached identity is what a caller passes on to select grants.
 */
#include "runtime/agents/agent_store.h"

#include "local-ipc/identifiers.h"
#include "local-ipc/platform/real_path.h"
#include "local-ipc/utf8.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/queries.h"
#include "runtime/projection/snapshot.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"

namespace brackwen::agents {

namespace {

// The key spans all three columns, so the same connection can be hidden separately for different
// owners or origins.
constexpr char kCreateHidden[] =
    "CREATE TABLE IF NOT EXISTS roster_hidden (api_base TEXT NOT NULL, owner_id TEXT NOT NULL,\n"
    "         connection_id TEXT NOT NULL, PRIMARY KEY(api_base, owner_id, connection_id)) "
    "STRICT;";
// The values are bound by position and must follow the column order of the table above. The
// conflict clause turns a repeated hide into a successful no-op.
constexpr char kInsertHidden[] = "INSERT INTO roster_hidden VALUES (?,?,?) ON CONFLICT DO NOTHING";
// Setting the flag again leaves the row as it was, so the mark can be repeated.
constexpr char kMarkDetached[] =
    "UPDATE roster_tombstones SET detached=1 WHERE api_base=? AND owner_id=? AND connection_id=?";

using projection::Param;

}  // namespace

std::optional<std::string> human_actor_id(const records::IdentityActor& actor) {
  if (actor.type != "human" || !ipc::is_prefixed_hex_id(actor.id, "usr_") ||
      !actor.topic_id.empty()) {
    return std::nullopt;
  }
  return actor.id;
}

Result<std::string, AgentsError> cached_human_owner_id(projection::ProjectionStore& store,
                                                       const auth::Principal& principal) {
  auto text =
      projection::read_local_snapshot(store, principal, projection::IdentityRead{}, std::nullopt);
  // The store's code passes through unchanged: a cache miss stays kCacheMiss, while the two
  // failures below, an unreadable identity and a non-Human actor, become kUnauthorized.
  if (!text.ok()) return fail(AgentsError(text.error()));
  auto identity = records::read_identity(*text);
  if (!identity.ok()) return fail(AgentsError(AgentsErrorCode::kUnauthorized));
  auto owner = human_actor_id(identity->actor);
  if (!owner) return fail(AgentsError(AgentsErrorCode::kUnauthorized));
  return std::move(*owner);
}

Result<std::set<std::string>, AgentsError> read_cached_grant_ids(projection::ProjectionStore& store,
                                                                 const auth::Principal& principal,
                                                                 const std::string& owner_id) {
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return fail(cache_error());
  auto ids = projection::collect_cached_grant_ids(*guard, principal.profile_key, principal.origin,
                                                  owner_id);
  if (!ids.ok()) return fail(cache_error());
  return std::move(*ids);
}

Result<std::optional<records::Grant>, AgentsError> read_cached_grant(
    projection::ProjectionStore& store, const auth::Principal& principal,
    const std::string& connection_id) {
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return fail(cache_error());
  // Three outcomes are kept apart: a failed query is an error, a missing row is an empty optional,
  // and a row whose body does not parse is an error again.
  auto body = projection::query_cached_grant(*guard, principal.profile_key, connection_id);
  if (!body.ok()) return fail(cache_error());
  if (!*body) return std::optional<records::Grant>();
  auto grant = records::read_grant(**body);
  if (!grant.ok()) return fail(cache_error());
  return std::optional<records::Grant>(std::move(*grant));
}

Result<void, AgentsError> hide_agent_connection(projection::ProjectionStore& store,
                                                const std::string& api_base,
                                                const std::string& owner_id,
                                                const std::string& connection_id) {
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return fail(cache_error());
  const projection::Connection& db = *guard;
  // Declared after the guard and so destroyed before it: on an early return the rollback runs
  // while the connection is still held.
  auto transaction = projection::Transaction::begin(db);
  if (!transaction.ok()) return fail(cache_error());
  // Leaving without a commit rolls the transaction back.
  if (!db.execute_batch(kCreateHidden).ok()) return fail(cache_error());
  // The table is created in this same transaction, so if the insert fails, a table made just now
  // is rolled back too.
  if (!projection::execute(db, kInsertHidden,
                           {Param(api_base), Param(owner_id), Param(connection_id)})
           .ok()) {
    return fail(cache_error());
  }
  if (!transaction->commit().ok()) return fail(cache_error());
  return {};
}

Result<bool, AgentsError> connection_tombstoned(projection::ProjectionStore& store,
                                                const std::string& api_base,
                                                const std::string& connection_id) {
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return fail(cache_error());
  auto found = projection::connection_is_tombstoned(*guard, api_base, connection_id);
  if (!found.ok()) return fail(cache_error());
  return *found;
}

Result<void, AgentsError> mark_removal_detached(projection::ProjectionStore& store,
                                                const std::string& api_base,
                                                const std::string& owner_id,
                                                const std::string& connection_id) {
  // Failures here, even that of taking the connection, carry the removal code and not kCacheError,
  // because this step ends a removal that has already begun.
  const AgentsError incomplete(AgentsErrorCode::kAgentRemovalIncomplete);
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return fail(incomplete);
  if (!projection::execute(*guard, kMarkDetached,
                           {Param(api_base), Param(owner_id), Param(connection_id)})
           .ok()) {
    return fail(incomplete);
  }
  return {};
}

Result<std::filesystem::path, AgentsError> store_state_dir(projection::ProjectionStore& store) {
  // The name is copied out in its own scope, which releases the connection before the file system
  // is consulted to resolve the path.
  std::string file;
  {
    projection::ConnectionGuard guard(store);
    if (!guard.ok()) return fail(cache_error());
    file = (*guard).file_name();
  }
  const AgentsError unavailable = runtime_unavailable();
  // SQLite gives an empty name for a database without a file, such as one in memory. A relative
  // name is refused too, as its directory would depend on the working directory.
  if (file.empty() || !ipc::is_valid_utf8(file) || file.front() != '/') return fail(unavailable);
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  // For "/data/a/store.db" the parent is "/data/a"; for "/store.db" it is "/", which is not empty
  // and passes.
  if (parent.empty()) return fail(unavailable);
  const auto resolved = ipc::real_path(parent);
  if (!resolved) return fail(unavailable);
  return std::filesystem::path(*resolved);
}

}  // namespace brackwen::agents
