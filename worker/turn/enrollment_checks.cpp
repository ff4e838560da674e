#include "worker/turn/enrollment_checks.h"

namespace brackwen::worker {

EnrollmentChecks unavailable_enrollment_checks() {
  EnrollmentChecks checks;
  checks.jcode = [](const JcodeProcessCheck&) -> Result<void, HarnessError> {
    return fail(HarnessError::kUnsupported);
  };
  checks.probe = [](const EnrollmentProbeRequest&) -> ManageResult<void> {
    return fail(ManageFailure::unavailable());
  };
  return checks;
}

}  // namespace brackwen::worker
