// The rules an Agent grant, its subscription and the worker's answers must
// meet before Agent management acts on them. Plain functions; "now" is the
// caller's, read once per check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"
#include "runtime/agents/agents_error.h"
#include "runtime/records/enrollment_grants.h"
#include "runtime/records/enrollment_request.h"

namespace brackwen::agents {

// The five scopes of an enrolled Agent, in the order they are requested.
inline constexpr std::string_view kEnrollmentScopes[] = {
    "conversation.read", "event.ack", "event.read", "message.send", "topic.read"};
inline constexpr std::string_view kTopicMessageCreated = "topic.message.created";
inline constexpr std::string_view kDmMessageCreated = "dm.agent.message.created";
inline constexpr std::string_view kReadOnlyAccess = "read-only";

// True when present and `now` is at or after it.
bool grant_expired(const records::Grant& grant, json::Timestamp now);

// Revoked: 403 "agent_grant_revoked"; no expiry: 502 unconfirmed; expired:
// 403 "agent_grant_expired".
Result<void, AgentsError> check_grant_for_agent(const records::Grant& grant, json::Timestamp now);

// The Topic is the given one and the scopes are exactly the five.
bool grant_has_required_scopes(const records::Grant& grant, std::string_view topic_id);

// check_grant_for_agent, then the scopes and the device (the options'
// device when the grant has one; none only when not required): else 403
// "agent_grant_mismatch".
Result<void, AgentsError> check_grant_for_enrollment(const records::Grant& grant,
                                                     const records::EnrollmentOptions& options,
                                                     bool device_required, json::Timestamp now);

// Name and description byte-equal to the request's, and the scopes.
bool grant_matches_request(const records::EnrollmentGrant& grant,
                           const records::EnrollmentOptions& options);

// The earlier of the session's and the grant's expiry (the session's when
// equal): 409 "session_changed" for an expired session, 502 for a grant
// without expiry, 403 "agent_grant_expired" for an expired grant.
Result<json::Timestamp, AgentsError> publish_deadline(const records::Grant& grant,
                                                      json::Timestamp session_expiry,
                                                      json::Timestamp now);

// No webhook; types exactly the Topic event, or it and the DM event.
bool subscription_covers_agent_events(const records::InboxSubscription& subscription);
// The same, for a subscription the service may have left out.
bool subscription_matches_agent_events(
    const std::optional<records::InboxSubscription>& subscription);
bool types_include_dm_events(const std::vector<std::string>& types);

// True when the reply's `items` holds an object with this `id` and `type`
// "agent"; a reply that is not JSON is unconfirmed.
Result<bool, AgentsError> mentions_include_agent(std::string_view reply_json,
                                                 std::string_view connection_id);

// The access mode for the harness and workspace flags, or the manage error
// ("agent_harness_unsupported", "workspace_full_unsupported",
// "workspace_read_unsupported", all 400). An empty harness is jcode.
Result<std::string, AgentsError> workspace_access_for_harness(std::string_view harness,
                                                              bool workspace_read,
                                                              bool workspace_full);

}  // namespace brackwen::agents
