/*
 * Maps each failure kind to one fixed text, which dispatch_harness puts into the RunError that
 * stops or fails a turn.
 */
#include "worker/turn/harness_error.h"

namespace brackwen::worker {

// The text depends on the kind alone, not on the harness: a jcode turn that times out also reports
// "isolated Codex turn timed out". The dispatch tests compare several of these texts literally, so
// rewording one means changing them too. The views refer to string literals and stay valid for the
// whole program.
std::string_view harness_error_text(HarnessError error) {
  switch (error) {
    case HarnessError::kUnsupported:
      return "isolated Codex turns require macOS";
    case HarnessError::kInvalidProvider:
      return "Codex requires a private provider file outside the workspace and state";
    case HarnessError::kModelSettings:
      return "Check the local Jcode model in TOLVE Desktop: Overview \u2192 Model configuration";
    case HarnessError::kInvalidPrompt:
      return "invalid bounded Codex prompt";
    case HarnessError::kInvalidState:
      return "invalid or mismatched private Codex turn state";
    case HarnessError::kInvalidSession:
      return "no matching confirmed Codex session in this state";
    case HarnessError::kBusy:
      return "a Codex turn is already running in this state";
    case HarnessError::kIsolation:
      return "could not launch Codex with the required isolation";
    case HarnessError::kWorkspaceRequired:
      return "workspace-read requires a locally authorized committed worktree";
    case HarnessError::kToolUnavailable:
      return "the isolated Codex workspace-read tool is unavailable";
    case HarnessError::kJcodeStockRequired:
      return "the configured Jcode executable is missing, unreadable or not safe to run";
    case HarnessError::kRelay:
      return "could not start the isolated Codex model relay";
    case HarnessError::kExecution:
      return "the configured agent harness did not return a successful turn";
    case HarnessError::kTimedOut:
      return "isolated Codex turn timed out";
  }
  // Reached only by a number outside the enumerators, which reads like kExecution. With no default
  // label, compilers can warn when a new kind lacks a case.
  return "the configured agent harness did not return a successful turn";
}

}  // namespace brackwen::worker
