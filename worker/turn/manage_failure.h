// How a management operation fails, and what each failure becomes at the
// process boundary: an exit status and, for a few, the bytes the Daemon
// reads on standard output.
#pragma once

#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/manage_error_code.h"
#include "local-ipc/worker_protocol.h"

namespace brackwen::worker {

using ipc::ManageErrorCode;

enum class FailureKind {
  kCode,  // a ManageErrorCode, named to the Daemon
  kUnavailable,
  kRejected,
  kConnectionNotFound,
  kChanged,
  kSessionChanged,
  kJcodeModelSettingsRequired,
  kInvalidJcodeEnvFile,
};

struct ManageFailure {
  FailureKind kind = FailureKind::kUnavailable;
  ManageErrorCode code = ManageErrorCode::kWorkspaceInvalid;  // with kCode only

  static ManageFailure of(ManageErrorCode c) { return {FailureKind::kCode, c}; }
  static ManageFailure unavailable() { return {FailureKind::kUnavailable}; }
  static ManageFailure rejected() { return {FailureKind::kRejected}; }
  static ManageFailure connection_not_found() { return {FailureKind::kConnectionNotFound}; }
  static ManageFailure changed() { return {FailureKind::kChanged}; }
  static ManageFailure session_changed() { return {FailureKind::kSessionChanged}; }

  bool operator==(const ManageFailure&) const = default;
};

template <class T>
using ManageResult = Result<T, ManageFailure>;

// An exit status with the bytes to write before it is final.
struct CommandOutcome {
  ipc::WorkerExit status = ipc::WorkerExit::kFailure;
  std::string output;
  bool operator==(const CommandOutcome&) const = default;
};

// The column of `manage`: a code is its name as a JSON string with status 2.
CommandOutcome manage_failure_outcome(const ManageFailure& failure);
// The column of `set`: `changed` is "settings_changed" and a newline with
// status 1; a code is status 1 without output.
CommandOutcome set_failure_outcome(const ManageFailure& failure);

// The code's name between double quotes, no newline.
std::string manage_error_code_json(ManageErrorCode code);

}  // namespace brackwen::worker
