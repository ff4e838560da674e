#include "runtime/agents/session_guard.h"

namespace brackwen::agents {

namespace {

AgentsError session_changed() { return AgentsError("session_changed"); }

struct SessionState {
  SessionExpiry expires_at;
  ipc::SessionFingerprint fingerprint;
};

Result<SessionState, AgentsError> read_human_session_state(const std::filesystem::path& config_dir,
                                                           const auth::Principal& principal,
                                                           const Clock& clock) {
  auto snapshot = ipc::read_session_with_fingerprint(config_dir, principal.origin, clock);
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
  if (state->fingerprint != guard.fingerprint) return fail(session_changed());
  return state->expires_at;
}

}  // namespace brackwen::agents
