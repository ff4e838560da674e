/*
 * Decides whether a profile may use the store and whether a sync pass may go on. A pass calls
 * note_sync_pass, waits for the permit with no lock held, then calls begin_sync_pass; its guarded
 * steps later compare the returned generation through check_pass_current. Denial is looked up in
 * the in-memory state first and in the database second, with the sessions lock taken before the
 * connection lock.
 */
#include "runtime/projection/store.h"

#include "runtime/projection/queries.h"
#include "runtime/projection/reset.h"

namespace brackwen::projection {

ProjectionStore::ProjectionStore(Connection connection, std::shared_ptr<RemoteClient> remote_client)
    : remote_client_(std::move(remote_client)), connection_(std::move(connection)) {}

SessionsGuard::SessionsGuard(ProjectionStore& store) : hold_(store.sessions()) {
  // A broken lock gives an empty hold, so closed is read only after the hold is tested; closed_
  // then stays false and ok() fails on the hold itself.
  closed_ = hold_ && hold_->closed;
}

// The reference survives later insertions, since unordered_map does not move its elements, but not
// the removal of this entry.
ProfileSyncState& sync_state_for(ProjectionSessions& sessions, const std::string& profile_key) {
  return sessions.sync_states.try_emplace(profile_key).first->second;
}

Result<void, StoreError> check_profile_key(const auth::Principal& principal) {
  if (!auth::has_valid_profile_key(principal)) return fail(StoreError::unauthorized());
  return {};
}

Result<bool, StoreError> profile_is_denied(ProjectionStore& store, const std::string& profile_key,
                                           const ProfileSyncState* state) {
  if (state != nullptr && state->denied) return true;
  // Taken here, so a caller already holding the connection lock would deadlock or fail.
  ConnectionGuard connection(store);
  if (!connection) return fail(connection.error());
  auto denied = query_profile_denied(*connection, profile_key);
  if (!denied) return fail(StoreError::cache_error());
  return *denied;
}

Result<bool, StoreError> check_profile_not_denied(ProjectionStore& store,
                                                  const auth::Principal& principal) {
  BRACKWEN_TRY(check_profile_key(principal));
  SessionsGuard sessions(store);
  if (!sessions) return fail(sessions.error());
  auto& states = sessions->sync_states;
  // Uses find rather than sync_state_for, so a mere check creates no state for the profile.
  auto found = states.find(principal.profile_key);
  return profile_is_denied(store, principal.profile_key,
                           found != states.end() ? &found->second : nullptr);
}

Result<void, StoreError> principal_is_tombstoned(const Connection& connection,
                                                 const auth::Principal& principal,
                                                 std::string_view actor_type,
                                                 std::string_view actor_id) {
  // Every type other than "human" is checked, not just "agent".
  if (actor_type == "human") return {};
  std::string id(actor_id);
  auto tombstoned = connection_is_tombstoned(connection, principal.origin, id);
  if (!tombstoned) return fail(StoreError::cache_error());
  if (*tombstoned) return fail(StoreError::unauthorized());
  auto revoked = read_legacy_revocation(connection, principal.origin, id);
  if (!revoked) return fail(StoreError::cache_error());
  if (revoked->has_value()) return fail(StoreError::unauthorized());
  return {};
}

Result<SyncPassTicket, StoreError> note_sync_pass(ProjectionStore& store,
                                                  const auth::Principal& principal) {
  SessionsGuard sessions(store);
  if (!sessions) return fail(sessions.error());
  ProfileSyncState& state = sync_state_for(*sessions, principal.profile_key);
  return SyncPassTicket{state.sync_permit, state.generation};
}

Result<std::uint64_t, StoreError> begin_sync_pass(ProjectionStore& store,
                                                  const auth::Principal& principal,
                                                  std::uint64_t noted_generation) {
  SessionsGuard sessions(store);
  if (!sessions) return fail(sessions.error());
  auto& states = sessions->sync_states;
  auto found = states.find(principal.profile_key);
  // Example: generation 4 was noted, a reset during the wait raised it to 5, and this pass ends as
  // superseded.
  if (found == states.end() || found->second.generation != noted_generation) {
    return fail(StoreError::superseded());
  }
  ProfileSyncState& state = found->second;
  // The reset comes before the generation is returned, because it raises it: a pass that noted 4
  // continues with the new value, not with 4.
  if (state.stale) {
    BRACKWEN_TRY(reset_profile_rows(store, principal.profile_key, state, std::nullopt, false));
  }
  auto denied = profile_is_denied(store, principal.profile_key, &state);
  if (!denied) return fail(std::move(denied).error());
  if (*denied) return fail(StoreError::unauthorized());
  state.target_generations.clear();
  return state.generation;
}

// The answer holds only while the caller keeps the sessions lock. Stale is tested separately
// because a failed guarded write can set it without changing the generation.
Result<void, StoreError> check_pass_current(const ProjectionSessions& sessions,
                                            const std::string& profile_key,
                                            std::uint64_t pass_generation) {
  auto found = sessions.sync_states.find(profile_key);
  if (found == sessions.sync_states.end() || found->second.generation != pass_generation ||
      found->second.stale) {
    return fail(StoreError::superseded());
  }
  return {};
}

}  // namespace brackwen::projection
