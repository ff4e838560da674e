#include "worker/turn/manage_failure.h"

namespace brackwen::worker {

std::string manage_error_code_json(ManageErrorCode code) {
  std::string out = "\"";
  out += ipc::manage_error_code_name(code);
  out += '"';
  return out;
}

CommandOutcome manage_failure_outcome(const ManageFailure& failure) {
  switch (failure.kind) {
    case FailureKind::kCode:
      return {kExitRejected, manage_error_code_json(failure.code)};
    case FailureKind::kUnavailable:
      return {kExitFailure, {}};
    case FailureKind::kRejected:
      return {kExitRejected, {}};
    case FailureKind::kConnectionNotFound:
      return {3, {}};
    case FailureKind::kSessionChanged:
      return {4, {}};
    case FailureKind::kJcodeModelSettingsRequired:
      return {5, {}};
    case FailureKind::kInvalidJcodeEnvFile:
      return {6, {}};
    case FailureKind::kChanged:
      return {7, {}};
  }
  return {kExitFailure, {}};
}

CommandOutcome set_failure_outcome(const ManageFailure& failure) {
  switch (failure.kind) {
    case FailureKind::kRejected:
      return {kExitRejected, {}};
    case FailureKind::kConnectionNotFound:
      return {3, {}};
    case FailureKind::kChanged:
      return {kExitFailure, "settings_changed\n"};
    default:
      return {kExitFailure, {}};
  }
}

}  // namespace brackwen::worker
