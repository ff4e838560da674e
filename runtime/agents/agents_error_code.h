// The codes Agent management answers with, the store's among them (it
// passes a store error on with its code). A code leaves the Daemon as its
// name; the status it leaves with is the Daemon's choice
// (daemon/error_status.cpp), so a new code needs a name here and a status
// there, or the Daemon does not compile.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brackwen::agents {

// In the order of their names, so that the last enumerator below ties the
// enumerators to the table.
enum class AgentsErrorCode : std::uint8_t {
  // The values are implicit and count up from 0, since each serves as an index into the name
  // table. An explicit value or a gap would shift the names after it.
  kActorMismatch,
  kAgentAccessMismatch,
  kAgentAuthorizationDenied,
  kAgentBaselineInvalid,
  kAgentBaselineMismatch,
  kAgentBaselineNoCommit,
  kAgentConnectionLimit,
  kAgentCreationConflict,
  kAgentCredentialUnavailable,
  kAgentDescriptionMismatch,
  kAgentGrantExpired,
  kAgentGrantMismatch,
  kAgentGrantRevoked,
  kAgentHarnessMismatch,
  kAgentHarnessUnsupported,
  kAgentIdConflict,
  kAgentLimitReached,
  kAgentManagementRejected,
  kAgentManagementUnconfirmed,
  kAgentNameMismatch,
  // Answered by the settings route when `set` exits with 3: the worker has no such Agent. It
  // differs from kConnectionNotFound, which that route gives for a connection already recorded as
  // revoked or tombstoned.
  kAgentNotManaged,
  kAgentNotMentionable,
  kAgentNotRevoked,
  kAgentProjectMismatch,
  kAgentRemovalIncomplete,
  kAgentRepoNotPrimary,
  kAgentRepoUnsupported,
  kAgentRevocationIncomplete,
  kAgentRuntimeLocationUnsafe,
  kAgentSettingsUnavailable,
  // Says the outcome is unknown, not that nothing happened: the worker may have applied the
  // settings before its run or its answer failed.
  kAgentSettingsUnconfirmed,
  kAgentTopicMismatch,
  kAgentWorkspaceConflict,
  kAgentWorkspaceInvalid,
  kAgentWorktreeUnavailable,
  // Also the fallback of `agents_code_of` for a store code that its switch does not list.
  kCacheError,
  kCacheMiss,
  kConnectionNotFound,
  kDeviceIdStorageError,
  kIdempotencyConflict,
  kInsufficientScope,
  kInvalidAgentAdoption,
  kInvalidAgentDescription,
  kInvalidAgentHarness,
  kInvalidAgentName,
  kInvalidAgentSettings,
  kInvalidCodexEnvFile,
  kInvalidCursor,
  kInvalidJcodeEnvFile,
  kInvalidResponse,
  kInvalidRoom,
  kInvalidTopicId,
  kJcodeModelSettingsRequired,
  kMobileSyncExpired,
  kNetworkError,
  kNotFound,
  kRuntimeAlreadyOnline,
  kRuntimeDeviceConflict,
  kRuntimeUnavailable,
  kSessionChanged,
  // The settings route gives this only for exit status 1 together with the exact
  // "settings_changed" line.
  kSettingsChanged,
  kSubscriptionConflict,
  kTopicMembershipRequired,
  kTopicNotOpenForAgent,
  kUnauthorized,
  kWorkspaceFullUnsupported,
  // The size check below counts up to this enumerator, so a code whose name sorts after it must
  // take its place in that check.
  kWorkspaceReadUnsupported,
};

// The length comes from the initializers, so a forgotten name makes the table shorter and the size
// check fails. A fixed length would fill the gap with an empty name instead.
inline constexpr auto kAgentsErrorCodeNames = std::to_array<std::string_view>({
    "actor_mismatch",
    "agent_access_mismatch",
    "agent_authorization_denied",
    "agent_baseline_invalid",
    "agent_baseline_mismatch",
    "agent_baseline_no_commit",
    "agent_connection_limit",
    "agent_creation_conflict",
    "agent_credential_unavailable",
    "agent_description_mismatch",
    "agent_grant_expired",
    "agent_grant_mismatch",
    "agent_grant_revoked",
    "agent_harness_mismatch",
    "agent_harness_unsupported",
    "agent_id_conflict",
    "agent_limit_reached",
    "agent_management_rejected",
    "agent_management_unconfirmed",
    "agent_name_mismatch",
    "agent_not_managed",
    "agent_not_mentionable",
    "agent_not_revoked",
    "agent_project_mismatch",
    "agent_removal_incomplete",
    "agent_repo_not_primary",
    "agent_repo_unsupported",
    "agent_revocation_incomplete",
    "agent_runtime_location_unsafe",
    "agent_settings_unavailable",
    "agent_settings_unconfirmed",
    "agent_topic_mismatch",
    "agent_workspace_conflict",
    "agent_workspace_invalid",
    "agent_worktree_unavailable",
    "cache_error",
    "cache_miss",
    "connection_not_found",
    "device_id_storage_error",
    "idempotency_conflict",
    "insufficient_scope",
    "invalid_agent_adoption",
    "invalid_agent_description",
    "invalid_agent_harness",
    "invalid_agent_name",
    "invalid_agent_settings",
    "invalid_codex_env_file",
    "invalid_cursor",
    "invalid_jcode_env_file",
    "invalid_response",
    "invalid_room",
    "invalid_topic_id",
    "jcode_model_settings_required",
    "mobile_sync_expired",
    "network_error",
    "not_found",
    "runtime_already_online",
    "runtime_device_conflict",
    "runtime_unavailable",
    "session_changed",
    "settings_changed",
    "subscription_conflict",
    "topic_membership_required",
    "topic_not_open_for_agent",
    "unauthorized",
    "workspace_full_unsupported",
    "workspace_read_unsupported",
});

// The last value is 66, so 67 names are required. This compares counts only; it does not tell
// whether a name stands at its own enumerator's index.
static_assert(kAgentsErrorCodeNames.size() ==
                  static_cast<std::size_t>(AgentsErrorCode::kWorkspaceReadUnsupported) + 1,
              "one name per code, in the enumerators' order");
// The search looks for a neighbouring pair whose left name is greater than or equal to the right
// one, so finding none means strictly rising order. Neither check reads the enumerators' spelling:
// a new enumerator must go where its name sorts.
static_assert(std::ranges::adjacent_find(kAgentsErrorCodeNames, std::ranges::greater_equal()) ==
                  kAgentsErrorCodeNames.end(),
              "names sorted, none twice");

// The index is not checked at run time, so `code` must be one of the enumerators, not a number
// cast from outside. The view refers to a string literal and stays valid for the whole program.
constexpr std::string_view agents_error_code_name(AgentsErrorCode code) {
  return kAgentsErrorCodeNames[static_cast<std::size_t>(code)];
}

}  // namespace brackwen::agents
