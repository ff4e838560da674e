/*
 * Detects whether the Human's stored session changed during an action. `capture_session_guard`
 * requires the principal's token in the stored session and keeps its fingerprint;
 * `check_session_unchanged` reads again and compares, and `lock_unchanged_session` does so while
 * holding the session lock. Each also has a coroutine form that runs it on a thread pool.
 */
#include "runtime/agents/session_guard.h"

#include "local-ipc/run_blocking.h"

namespace brackwen::agents {

namespace {

AgentsError session_changed() { return AgentsError(AgentsErrorCode::kSessionChanged); }

struct SessionState {
  SessionExpiry expires_at;
  ipc::SessionFingerprint fingerprint;
};

Result<SessionState, AgentsError> read_human_session_state(const std::filesystem::path& config_dir,
                                                           const auth::Principal& principal,
                                                           const Clock& clock) {
  auto snapshot = ipc::read_session_with_fingerprint(config_dir, principal.origin, clock);
  // A failed read, no session and another token all give the same error, so a caller cannot tell
  // them apart.
  if (!snapshot.ok() || !snapshot->session || snapshot->session->token != principal.token) {
    return fail(session_changed());
  }
  return SessionState{snapshot->session->expires_at, snapshot->fingerprint};
}

}  // namespace

Result<SessionGuard, AgentsError> capture_session_guard(const std::filesystem::path& config_dir,
                                                        const auth::Principal& principal,
                                                        const Clock& clock) {
  auto state = read_human_session_state(config_dir, principal, clock);
  if (!state.ok()) return fail(std::move(state).error());
  return SessionGuard{config_dir, principal, state->fingerprint};
}

Result<SessionExpiry, AgentsError> check_session_unchanged(const SessionGuard& guard,
                                                           const Clock& clock) {
  auto state = read_human_session_state(guard.config_dir, guard.principal, clock);
  if (!state.ok()) return fail(std::move(state).error());
  // The same token is not enough: a fingerprint other than the captured one also counts as a
  // change.
  if (state->fingerprint != guard.fingerprint) return fail(session_changed());
  return state->expires_at;
}

Result<ipc::UniqueFd, AgentsError> lock_unchanged_session(const SessionGuard& guard,
                                                          const Clock& clock) {
  // The lock comes before the check; in the other order the session could change between the two.
  // Failing to get the lock is reported as a changed session too.
  auto lock = ipc::try_lock_session(guard.config_dir, guard.principal.origin);
  if (!lock.ok()) return fail(session_changed());
  auto same = check_session_unchanged(guard, clock);
  if (!same.ok()) return fail(std::move(same).error());
  // The lock passes to the caller; on the error return above it is dropped with the local.
  return std::move(*lock);
}

boost::asio::awaitable<Result<SessionGuard, AgentsError>> capture_session_guard(
    boost::asio::thread_pool& blocking, std::filesystem::path config_dir, auth::Principal principal,
    const Clock& clock) {
  // The lambda captures by reference: `config_dir` and `principal` are parameters by value and
  // live in the coroutine until the await is over, but `clock` must be kept alive by the caller.
  auto capturing = ipc::run_blocking(
      blocking, [&] { return capture_session_guard(config_dir, principal, clock); });
  auto captured = co_await std::move(capturing);
  co_return captured;
}

boost::asio::awaitable<Result<SessionExpiry, AgentsError>> check_session_unchanged(
    boost::asio::thread_pool& blocking, const SessionGuard& guard, const Clock& clock) {
  // Here `guard` is a reference as well, so the caller must keep it and `clock` alive until the
  // coroutine has finished.
  auto checking =
      ipc::run_blocking(blocking, [&] { return check_session_unchanged(guard, clock); });
  auto checked = co_await std::move(checking);
  co_return checked;
}

boost::asio::awaitable<Result<ipc::UniqueFd, AgentsError>> lock_unchanged_session(
    boost::asio::thread_pool& blocking, const SessionGuard& guard, const Clock& clock) {
  auto locking = ipc::run_blocking(blocking, [&] { return lock_unchanged_session(guard, clock); });
  auto locked = co_await std::move(locking);
  co_return locked;
}

}  // namespace brackwen::agents
