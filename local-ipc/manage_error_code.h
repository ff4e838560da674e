// The reasons a management command of the worker names when it refuses an
// action, shared by the worker (which writes them) and the Daemon (which
// reads them). A code travels as its name; its position in the list is its
// number, so the order never changes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brackwen::ipc {

enum class ManageErrorCode : std::uint8_t {
  kWorkspaceInvalid,
  kWorkspaceConflict,
  kRuntimeLocationUnsafe,
  kWorktreeUnavailable,
  kWorkspaceReadUnsupported,
  kWorkspaceFullUnsupported,
  kRepoNotPrimary,
  kRepoUnsupported,
  kBaselineInvalid,
  kBaselineNoCommit,
  kInvalidName,
  kInvalidDescription,
  kHarnessUnsupported,
  kInvalidHarness,
  kInvalidCodexEnvFile,
  kIdConflict,
  kNameMismatch,
  kDescriptionMismatch,
  kTopicMismatch,
  kProjectMismatch,
  kBaselineMismatch,
  kHarnessMismatch,
  kAccessMismatch,
  kLimitReached,
  kCredentialUnavailable,
  kGrantMismatch,
  kAuthorizationDenied,
  kTopicNotOpen,
  kSubscriptionConflict,
};

inline constexpr std::array<std::string_view, 29> kManageErrorCodeNames = {
    "workspace_invalid",
    "workspace_conflict",
    "runtime_location_unsafe",
    "worktree_unavailable",
    "workspace_read_unsupported",
    "workspace_full_unsupported",
    "repo_not_primary",
    "repo_unsupported",
    "baseline_invalid",
    "baseline_no_commit",
    "invalid_name",
    "invalid_description",
    "harness_unsupported",
    "invalid_harness",
    "invalid_codex_env_file",
    "id_conflict",
    "name_mismatch",
    "description_mismatch",
    "topic_mismatch",
    "project_mismatch",
    "baseline_mismatch",
    "harness_mismatch",
    "access_mismatch",
    "limit_reached",
    "credential_unavailable",
    "grant_mismatch",
    "authorization_denied",
    "topic_not_open",
    "subscription_conflict",
};

constexpr std::string_view manage_error_code_name(ManageErrorCode code) {
  return kManageErrorCodeNames[static_cast<std::size_t>(code)];
}

}  // namespace brackwen::ipc
