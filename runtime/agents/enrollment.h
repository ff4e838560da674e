// Enrollment of one Agent for the signed-in Human: a new Agent, the
// adoption of a connection whose credential file the Human supplies, or the
// completion of an earlier attempt. Nothing is rolled back: what the remote
// service or the worker accepted stays, and the same request repeated
// converges on it (the device identifier and the launch key are stable, and
// a credential written once is found again).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "runtime/agents/agents_error.h"
#include "runtime/agents/agents_state.h"
#include "runtime/agents/remote_human.h"
#include "runtime/agents/session_guard.h"
#include "runtime/projection/store_gateway.h"
#include "runtime/records/enrollment_grants.h"
#include "runtime/records/enrollment_request.h"

namespace brackwen::agents {

inline constexpr std::chrono::seconds kEnrollmentDeadline{90};
inline constexpr std::size_t kCreationReplyLimit = 16384;

// What the checks of the request alone and the first session read give.
struct EnrollmentStart {
  records::EnrollmentRequest request;  // normalised; adoption members taken out
  std::string adopted_connection;      // empty unless adopting
  std::string supplied_credential;     // empty unless adopting
  std::string access_mode;
  SessionGuard guard;
};

// The request's own checks (no lock yet) and the session snapshot: 400
// refusals of the request, 409 "session_changed" without a live session of
// the caller. Reads the session file.
Result<EnrollmentStart, AgentsError> start_enrollment(
    records::EnrollmentRequest request, const auth::Principal& principal,
    const std::optional<std::filesystem::path>& config_dir, const Clock& clock);

// The rest of the flow, from the Human session's lock on; the caller holds
// the Agents lock. Answers the EnrollmentReply.
boost::asio::awaitable<Result<nlohmann::ordered_json, AgentsError>> run_agent_enrollment(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store, RemoteContext context,
    EnrollmentStart start);

// The enrollment's view of one connection's grant against the request: the
// errors of the conflict check, or the grant.
Result<void, AgentsError> check_enrollment_grant_against(const records::EnrollmentGrant& grant,
                                                         const records::EnrollmentOptions& options,
                                                         bool device_required,
                                                         bool already_enrolled, bool removed,
                                                         json::Timestamp now);

}  // namespace brackwen::agents
