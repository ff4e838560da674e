#include "runtime/daemon/error_status.h"

#include <algorithm>
#include <iterator>

namespace brackwen::daemon {

namespace {

struct CodeStatus {
  std::string_view code;
  std::uint16_t status;
};

// Sorted by code (byte order) for the binary search below. Every code the
// store and Agent management return, each with the one status it leaves
// with.
constexpr CodeStatus kStatuses[] = {
    {"actor_mismatch", 403},
    {"agent_access_mismatch", 409},
    {"agent_authorization_denied", 403},
    {"agent_baseline_invalid", 400},
    {"agent_baseline_mismatch", 409},
    {"agent_baseline_no_commit", 400},
    {"agent_connection_limit", 409},
    {"agent_creation_conflict", 409},
    {"agent_credential_unavailable", 409},
    {"agent_description_mismatch", 409},
    {"agent_grant_expired", 403},
    {"agent_grant_mismatch", 403},
    {"agent_grant_revoked", 403},
    {"agent_harness_mismatch", 409},
    {"agent_harness_unsupported", 400},
    {"agent_id_conflict", 409},
    {"agent_limit_reached", 409},
    {"agent_management_rejected", 400},
    {"agent_management_unconfirmed", 502},
    {"agent_name_mismatch", 409},
    {"agent_not_managed", 404},
    {"agent_not_mentionable", 403},
    {"agent_not_revoked", 409},
    {"agent_project_mismatch", 409},
    {"agent_removal_incomplete", 500},
    {"agent_repo_not_primary", 400},
    {"agent_repo_unsupported", 400},
    {"agent_revocation_incomplete", 500},
    {"agent_runtime_location_unsafe", 409},
    {"agent_settings_unavailable", 500},
    {"agent_settings_unconfirmed", 500},
    {"agent_topic_mismatch", 409},
    {"agent_workspace_conflict", 409},
    {"agent_workspace_invalid", 400},
    {"agent_worktree_unavailable", 409},
    {"cache_error", 500},
    {"cache_miss", 404},
    {"connection_not_found", 404},
    {"device_id_storage_error", 503},
    {"idempotency_conflict", 409},
    {"insufficient_scope", 403},
    {"invalid_agent_adoption", 400},
    {"invalid_agent_description", 400},
    {"invalid_agent_harness", 400},
    {"invalid_agent_name", 400},
    {"invalid_agent_settings", 400},
    {"invalid_codex_env_file", 400},
    {"invalid_cursor", 400},
    {"invalid_jcode_env_file", 400},
    {"invalid_response", 502},
    {"invalid_room", 400},
    {"invalid_topic_id", 400},
    {"jcode_model_settings_required", 400},
    {"mobile_sync_expired", 410},
    {"network_error", 502},
    {"not_found", 404},
    {"runtime_already_online", 409},
    {"runtime_device_conflict", 409},
    {"runtime_unavailable", 503},
    {"session_changed", 409},
    {"settings_changed", 409},
    {"subscription_conflict", 409},
    {"topic_membership_required", 403},
    {"topic_not_open_for_agent", 403},
    {"unauthorized", 401},
    {"workspace_full_unsupported", 400},
    {"workspace_read_unsupported", 400},
};

static_assert(std::ranges::is_sorted(kStatuses, {}, &CodeStatus::code));

std::uint16_t status_of(std::string_view code) {
  const auto* found = std::ranges::lower_bound(kStatuses, code, {}, &CodeStatus::code);
  if (found != std::end(kStatuses) && found->code == code) return found->status;
  return 500;
}

}  // namespace

std::uint16_t store_error_status(const projection::StoreError& error) {
  return status_of(projection::store_error_code(error));
}

std::uint16_t agents_error_status(std::string_view code) { return status_of(code); }

}  // namespace brackwen::daemon
