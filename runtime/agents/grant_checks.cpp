/*
 * Judges grants, subscriptions, mention replies and workspace flags, answering with a bool, a
 * value or an AgentsError. The enrollment check runs the plain agent check first and then adds
 * topic, scopes and device, while publish_deadline applies the expiry rules itself. Nothing is
 * kept between calls, and time enters only as the `now` argument.
 */
#include "runtime/agents/grant_checks.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "local-ipc/json_strict.h"

namespace brackwen::agents {

bool grant_expired(const records::Grant& grant, json::Timestamp now) {
  // A grant without an expiry yields false here, so callers must refuse that case themselves. With
  // an expiry of 100, 99 is still good and 100 is expired.
  return grant.expires_at && now >= *grant.expires_at;
}

Result<void, AgentsError> check_grant_for_agent(const records::Grant& grant, json::Timestamp now) {
  if (grant.revoked_at) return fail(AgentsError(AgentsErrorCode::kAgentGrantRevoked));
  // This must come before grant_expired, which answers false for a missing expiry and would let
  // the grant through.
  if (!grant.expires_at) return fail(management_unconfirmed());
  if (grant_expired(grant, now)) return fail(AgentsError(AgentsErrorCode::kAgentGrantExpired));
  return {};
}

bool grant_has_required_scopes(const records::Grant& grant, std::string_view topic_id) {
  // Equal counts plus every required scope found means an exact match in any order, because the
  // required scopes are distinct. A repeated scope fills one of the five places, so another is not
  // found.
  if (grant.topic_id != topic_id || grant.scopes.size() != std::size(kEnrollmentScopes)) {
    return false;
  }
  return std::all_of(
      std::begin(kEnrollmentScopes), std::end(kEnrollmentScopes), [&](std::string_view scope) {
        return std::find(grant.scopes.begin(), grant.scopes.end(), scope) != grant.scopes.end();
      });
}

Result<void, AgentsError> check_grant_for_enrollment(const records::Grant& grant,
                                                     const records::EnrollmentOptions& options,
                                                     bool device_required, json::Timestamp now) {
  if (auto usable = check_grant_for_agent(grant, now); !usable.ok()) return usable;
  // A device on the grant must match even when none is required.
  const bool device_ok = grant.device ? grant.device->id == options.device_id : !device_required;
  if (!grant_has_required_scopes(grant, options.topic_id) || !device_ok) {
    return fail(AgentsError(AgentsErrorCode::kAgentGrantMismatch));
  }
  return {};
}

bool grant_matches_request(const records::EnrollmentGrant& grant,
                           const records::EnrollmentOptions& options) {
  return grant.name == options.name && grant.description == options.description &&
         grant_has_required_scopes(grant.grant, options.topic_id);
}

Result<json::Timestamp, AgentsError> publish_deadline(const records::Grant& grant,
                                                      json::Timestamp session_expiry,
                                                      json::Timestamp now) {
  // The session is judged first, so when both have expired the answer is kSessionChanged.
  if (session_expiry <= now) return fail(AgentsError(AgentsErrorCode::kSessionChanged));
  if (!grant.expires_at) return fail(management_unconfirmed());
  if (*grant.expires_at <= now) return fail(AgentsError(AgentsErrorCode::kAgentGrantExpired));
  // Both are later than `now` here, so the deadline is too.
  return std::min(session_expiry, *grant.expires_at);
}

bool subscription_covers_agent_events(const records::InboxSubscription& subscription) {
  if (!subscription.webhook_url.empty()) return false;
  const auto& types = subscription.types;
  if (types.size() == 1) return types[0] == kTopicMessageCreated;
  if (types.size() != 2) return false;
  // Two copies of the same type match neither order and are refused.
  return (types[0] == kTopicMessageCreated && types[1] == kDmMessageCreated) ||
         (types[0] == kDmMessageCreated && types[1] == kTopicMessageCreated);
}

bool subscription_matches_agent_events(
    const std::optional<records::InboxSubscription>& subscription) {
  return subscription && subscription_covers_agent_events(*subscription);
}

bool types_include_dm_events(const std::vector<std::string>& types) {
  return std::find(types.begin(), types.end(), kDmMessageCreated) != types.end();
}

Result<bool, AgentsError> mentions_include_agent(std::string_view reply_json,
                                                 std::string_view connection_id) {
  const auto value = ipc::parse_json_strict(reply_json);
  if (!value) return fail(management_unconfirmed());
  // Valid JSON of another shape means the agent is not mentioned; only text that fails to parse is
  // an error.
  if (!value->is_object()) return false;
  const auto items = value->find("items");
  if (items == value->end() || !items->is_array()) return false;
  return std::any_of(items->begin(), items->end(), [&](const auto& item) -> bool {
    if (!item.is_object()) return false;
    const auto id = item.find("id");
    const auto type = item.find("type");
    // Each is_string test guards its get, which throws on another JSON type.
    return id != item.end() && id->is_string() &&
           id->template get<std::string>() == connection_id && type != item.end() &&
           type->is_string() && type->template get<std::string>() == "agent";
  });
}

Result<std::string, AgentsError> workspace_access_for_harness(std::string_view harness,
                                                              bool workspace_read,
                                                              bool workspace_full) {
  if (!harness.empty() && harness != "jcode") {
    return fail(AgentsError(AgentsErrorCode::kAgentHarnessUnsupported));
  }
  // With both flags set, the full-access error wins.
  if (workspace_full) return fail(AgentsError(AgentsErrorCode::kWorkspaceFullUnsupported));
  if (workspace_read) return fail(AgentsError(AgentsErrorCode::kWorkspaceReadUnsupported));
  return std::string(kReadOnlyAccess);
}

}  // namespace brackwen::agents
