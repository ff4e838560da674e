// The projection store: the one SQLite connection to the cache, behind the
// connection lock, and the sync state of every profile, behind the sessions
// lock. Lock order: the sessions lock before the connection lock; nothing
// takes the sessions lock while holding the connection lock, and neither is
// held across a suspension point. clang's lock checks prove the order and
// the functions' lock contracts below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "local-ipc/base/result.h"
#include "local-ipc/base/thread_annotations.h"
#include "local-ipc/single_permit.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/breakable_lock.h"
#include "runtime/projection/parse_memo.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store_error.h"

namespace brackwen::net {
class HttpClient;
}

namespace brackwen::projection {

// Held by a running sync pass for its whole run.
using ProfileSyncPermit = ipc::SinglePermit;

// The shared HTTP client of the remote service; the store only carries it to
// the sync.
using RemoteClient = net::HttpClient;

// One room of a profile: kind "topics" or "conversations" and its identifier.
struct RoomTarget {
  std::string kind;
  std::string id;
};

struct ProfileSyncState {
  // Raised by every reset of the profile's rows.
  std::uint64_t generation = 0;
  // The generation of the latest whole-profile reset.
  std::uint64_t reset_generation = 0;
  // Room identifier to the generation of that room's latest reset.
  std::unordered_map<std::string, std::uint64_t> target_generations;
  ProfileSyncPermit sync_permit;
  // A reset is under way or failed, or a guarded write failed: running passes
  // are superseded and the next pass starts with a whole-profile reset.
  bool stale = false;
  // The remote service refused the credential; never cleared while running.
  bool denied = false;
};

struct ProjectionSessions {
  std::unordered_map<std::string, ProfileSyncState> sync_states;
  bool closed = false;
};

class ProjectionStore {
 public:
  using SessionsLock = BreakableLock<ProjectionSessions>;
  using ConnectionLock = BreakableLock<Connection>;

  ProjectionStore(Connection connection, std::shared_ptr<RemoteClient> remote_client);
  ProjectionStore(const ProjectionStore&) = delete;
  ProjectionStore& operator=(const ProjectionStore&) = delete;

  const std::shared_ptr<RemoteClient>& remote_client() const { return remote_client_; }
  SessionsLock& sessions() BRACKWEN_RETURN_CAPABILITY(sessions_) { return sessions_; }
  ConnectionLock& connection() BRACKWEN_RETURN_CAPABILITY(connection_) { return connection_; }
  SnapshotMemo& snapshot_memo() BRACKWEN_REQUIRES(connection_) { return snapshot_memo_; }

 private:
  std::shared_ptr<RemoteClient> remote_client_;
  SessionsLock sessions_;
  ConnectionLock connection_ BRACKWEN_ACQUIRED_AFTER(sessions_);
  SnapshotMemo snapshot_memo_ BRACKWEN_GUARDED_BY(connection_);
};

// The sessions lock, held until destroyed or released, also when the lock
// is broken or the store is closed: the guard then refuses the sessions
// (tested in that order), and the caller answers error().
class BRACKWEN_SCOPED_CAPABILITY SessionsGuard {
 public:
  explicit SessionsGuard(ProjectionStore& store) BRACKWEN_ACQUIRE(store.sessions());
  SessionsGuard(const SessionsGuard&) = delete;
  SessionsGuard& operator=(const SessionsGuard&) = delete;
  ~SessionsGuard() BRACKWEN_RELEASE() {}

  bool ok() const { return static_cast<bool>(hold_) && !closed_; }
  explicit operator bool() const { return ok(); }
  StoreError error() const { return StoreError::cache_error(); }
  ProjectionSessions& operator*() const { return *hold_; }
  ProjectionSessions* operator->() const { return &*hold_; }
  void release() BRACKWEN_RELEASE() { hold_.release(); }

 private:
  ProjectionStore::SessionsLock::Hold hold_;
  bool closed_ = false;
};

// The connection lock, held until destroyed or released, also when the lock
// is broken: the guard then refuses the connection, and the caller answers
// error(). The Agents code takes it alone; everything else takes the
// sessions lock first.
class BRACKWEN_SCOPED_CAPABILITY ConnectionGuard {
 public:
  explicit ConnectionGuard(ProjectionStore& store) BRACKWEN_ACQUIRE(store.connection())
      : hold_(store.connection()) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() BRACKWEN_RELEASE() {}

  bool ok() const { return static_cast<bool>(hold_); }
  explicit operator bool() const { return ok(); }
  StoreError error() const { return StoreError::cache_error(); }
  Connection& operator*() const { return *hold_; }
  Connection* operator->() const { return &*hold_; }
  void release() BRACKWEN_RELEASE() { hold_.release(); }

 private:
  ProjectionStore::ConnectionLock::Hold hold_;
};

// The profile's state, created with its initial values and a fresh permit
// when the map has none.
ProfileSyncState& sync_state_for(ProjectionSessions& sessions, const std::string& profile_key);

// Unauthorized unless the kind is human or agent and the profile key is the
// lower-case hex SHA-256 of the origin, one NUL byte and the token.
Result<void, StoreError> check_profile_key(const auth::Principal& principal);

// Whether the profile is denied: at once when `state` says so, else by its
// row (`denied` 2; a cleared row with 1 does not count).
Result<bool, StoreError> profile_is_denied(ProjectionStore& store, const std::string& profile_key,
                                           const ProfileSyncState* state)
    BRACKWEN_REQUIRES(store.sessions()) BRACKWEN_EXCLUDES(store.connection());

// check_profile_key, then the denied check under the sessions lock.
Result<bool, StoreError> check_profile_not_denied(ProjectionStore& store,
                                                  const auth::Principal& principal)
    BRACKWEN_EXCLUDES(store.sessions(), store.connection());

// Unauthorized when an Agent actor's connection is tombstoned for the
// principal's origin (any owner) or has a legacy revocation; a Human actor is
// never checked. The caller holds the connection lock.
Result<void, StoreError> principal_is_tombstoned(const Connection& connection,
                                                 const auth::Principal& principal,
                                                 std::string_view actor_type,
                                                 std::string_view actor_id);

// Starting a sync pass, in two halves around the wait for the permit, which
// happens without any store lock held.
struct SyncPassTicket {
  ProfileSyncPermit permit;            // a second handle to the profile's permit
  std::uint64_t noted_generation = 0;  // the generation before the wait
};
// Finds or creates the profile's state and notes its generation.
Result<SyncPassTicket, StoreError> note_sync_pass(ProjectionStore& store,
                                                  const auth::Principal& principal)
    BRACKWEN_EXCLUDES(store.sessions());
// Once the permit is held: superseded when the state is gone or its
// generation moved; runs the whole-profile reset a stale profile needs;
// unauthorized when denied. Empties the room marks and returns the pass
// generation.
Result<std::uint64_t, StoreError> begin_sync_pass(ProjectionStore& store,
                                                  const auth::Principal& principal,
                                                  std::uint64_t noted_generation)
    BRACKWEN_EXCLUDES(store.sessions(), store.connection());

// The check of every guarded operation: superseded when the profile's state
// is missing, its generation is not the pass generation, or it is stale.
Result<void, StoreError> check_pass_current(const ProjectionSessions& sessions,
                                            const std::string& profile_key,
                                            std::uint64_t pass_generation);

}  // namespace brackwen::projection
