/*
 * Builds the errors of the checkout code, either with the blocked prefix or straight from the
 * platform layer, and decides which of them survive when a step substitutes its own message.
 */
#include "worker/worktree/worktree_error.h"

#include <fmt/format.h>

namespace brackwen::worktree {

std::string_view block_code_name(BlockCode code) {
  switch (code) {
    case BlockCode::kRuntimeLocationUnsafe:
      return "runtime_location_unsafe";
    case BlockCode::kWorktreeUnavailable:
      return "worktree_unavailable";
    case BlockCode::kRepoNotPrimary:
      return "repo_not_primary";
    case BlockCode::kRepoUnsupported:
      return "repo_unsupported";
    case BlockCode::kBaselineInvalid:
      return "baseline_invalid";
    case BlockCode::kBaselineNoCommit:
      return "baseline_no_commit";
  }
  // Reached only by a value outside the enumerators, such as a cast 4.
  return "unknown";
}

std::string WorktreeError::describe() const {
  if (!block) return fmt::format("{} ({})", message, ipc::io_kind_name(kind));
  // Doubled braces print as single ones, giving "BaselineBlock { code: repo_not_primary, message:
  // ... }".
  return fmt::format("BaselineBlock {{ code: {}, message: {} }}", block_code_name(*block), message);
}

WorktreeError blocked(std::string_view detail) {
  return WorktreeError{ipc::IoKind::kOther, fmt::format("{}{}", kBlockedPrefix, detail), {}};
}

WorktreeError baseline_block(BlockCode code, std::string_view detail, ipc::IoKind kind) {
  return WorktreeError{kind, fmt::format("{}{}", kBlockedPrefix, detail), code};
}

WorktreeError not_registered_checkout_error() { return blocked(kNotRegistered); }

WorktreeError from_io(const ipc::IoError& error) {
  // Adds no prefix and no block code, so describe() appends the kind to the text.
  return WorktreeError{error.kind, error.describe(), {}};
}

bool passes_through(const WorktreeError& error) {
  // Only the kind counts, whichever step made the error.
  return error.kind == ipc::IoKind::kInvalidData || error.kind == ipc::IoKind::kTimedOut ||
         error.kind == ipc::IoKind::kInterrupted;
}

WorktreeError replace_unless_passing(WorktreeError error, WorktreeError replacement) {
  return passes_through(error) ? std::move(error) : std::move(replacement);
}

}  // namespace brackwen::worktree
