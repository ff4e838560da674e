// The reasons the worker's `manage` command names when it refuses an action
// (exit status 2, the reason as JSON on standard output). The position of a
// kind in the list is its index, by which the managed-Agent routes map it to
// their own error.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "local-ipc/result.h"

namespace brackwen::records {

enum class ManageErrorKind : std::uint8_t {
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

// The names, by index.
inline constexpr std::array<std::string_view, 29> kManageErrorKindNames = {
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

// The worker's whole output: a JSON string holding the name, or an object
// whose one member is named so and holds null; blanks around it allowed.
Result<ManageErrorKind, Error> read_manage_error_kind(std::string_view text);
// Exact byte comparison. An unknown name is a reading error that lists the
// expected names (and does not quote the one given).
Result<ManageErrorKind, Error> manage_error_kind_from_name(std::string_view name);

}  // namespace brackwen::records
