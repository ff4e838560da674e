/*
 * Turns a management failure into an exit status and output bytes, with one mapping for `manage`
 * and another for `set`.
 */
#include "worker/turn/manage_failure.h"

namespace brackwen::worker {

using ipc::WorkerExit;

// The name is quoted without escaping, so it must not contain a quote or backslash.
std::string manage_error_code_json(ManageErrorCode code) {
  std::string out = "\"";
  out += ipc::manage_error_code_name(code);
  out += '"';
  return out;
}

// Only kCode produces output; the other kinds are told apart by status alone.
CommandOutcome manage_failure_outcome(const ManageFailure& failure) {
  switch (failure.kind) {
    case FailureKind::kCode:
      return {WorkerExit::kRejected, manage_error_code_json(failure.code)};
    case FailureKind::kUnavailable:
      return {WorkerExit::kFailure, {}};
    case FailureKind::kRejected:
      return {WorkerExit::kRejected, {}};
    case FailureKind::kConnectionNotFound:
      return {WorkerExit::kConnectionNotFound, {}};
    case FailureKind::kSessionChanged:
      return {WorkerExit::kSessionChanged, {}};
    case FailureKind::kJcodeModelSettingsRequired:
      return {WorkerExit::kJcodeModelSettingsRequired, {}};
    case FailureKind::kInvalidJcodeEnvFile:
      return {WorkerExit::kInvalidJcodeEnvFile, {}};
    case FailureKind::kChanged:
      return {WorkerExit::kSettingsChanged, {}};
  }
  return {WorkerExit::kFailure, {}};
}

// Coarser than the mapping above: a changed session is status 4 there but 1 here.
CommandOutcome set_failure_outcome(const ManageFailure& failure) {
  switch (failure.kind) {
    case FailureKind::kRejected:
      return {WorkerExit::kRejected, {}};
    case FailureKind::kConnectionNotFound:
      return {WorkerExit::kConnectionNotFound, {}};
    case FailureKind::kChanged:
      // The status is the general failure, so only this output distinguishes changed settings.
      return {WorkerExit::kFailure, "settings_changed\n"};
    // A new kind lands here without a compiler warning.
    default:
      return {WorkerExit::kFailure, {}};
  }
}

}  // namespace brackwen::worker
