// The Human-session guard of the operations that act for a Human: the saved
// session must be live and hold the request's token when the operation
// starts, and must not have changed (sign-out, sign-in, another account)
// before each step that commits something. Any change is "session_changed",
// never waited for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/session.h"
#include "runtime/agents/agents_error.h"
#include "runtime/auth/principal.h"

namespace brackwen::agents {

struct SessionGuard {
  std::filesystem::path config_dir;
  auth::Principal principal;
  ipc::SessionFingerprint fingerprint;
};

using SessionExpiry = std::chrono::sys_time<std::chrono::nanoseconds>;

// Blocking (file reads).
Result<SessionGuard, AgentsError> capture_session_guard(const std::filesystem::path& config_dir,
                                                        const auth::Principal& principal,
                                                        const Clock& clock);
// The session's expiry while it is unchanged. Blocking.
Result<SessionExpiry, AgentsError> check_session_unchanged(const SessionGuard& guard,
                                                           const Clock& clock);
// Takes the saved session's lock without waiting, then checks that the
// session is unchanged: a lock held elsewhere is "session_changed" too. The
// lock lives as long as the descriptor. Blocking.
Result<ipc::UniqueFd, AgentsError> lock_unchanged_session(const SessionGuard& guard,
                                                          const Clock& clock);

// The same three for a caller on an event loop: the files are read and
// locked on `blocking`.
boost::asio::awaitable<Result<SessionGuard, AgentsError>> capture_session_guard(
    boost::asio::thread_pool& blocking, std::filesystem::path config_dir, auth::Principal principal,
    const Clock& clock);
boost::asio::awaitable<Result<SessionExpiry, AgentsError>> check_session_unchanged(
    boost::asio::thread_pool& blocking, const SessionGuard& guard, const Clock& clock);
boost::asio::awaitable<Result<ipc::UniqueFd, AgentsError>> lock_unchanged_session(
    boost::asio::thread_pool& blocking, const SessionGuard& guard, const Clock& clock);

}  // namespace brackwen::agents
